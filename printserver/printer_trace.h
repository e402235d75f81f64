// The printer server's trace file "prr3q8.txt" in the current directory, written only while
// the trace is on: stamped text lines, blocks in hexadecimal, and card, account and print
// data masked so that it never lands in the file in the clear. The file is 0600; it is
// opened and closed for every line, so nothing of it stays open.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr const char* PRINTER_TRACE_FILE = "prr3q8.txt";

// Creates the file empty (options "/D" and "/T").
void traceCreate();
// A line of text formatted as printf does; nothing while the trace is off.
void traceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// 1 to 5,000 bytes in lines of 16, each byte "%02.02x "; other lengths write nothing.
void traceBlock(const void* data, size_t length);
// The same shape for data that must not be shown (print data, stripe tracks, MICR lines):
// every byte is written "** ".
void traceMaskedBlock(size_t length);
// The files of the current directory matching a pattern ("*.pch"), under a heading.
void traceFileList(const char* pattern, const char* heading);
bool traceIsOn();
