// The print formatter: the data of a write becomes the bytes for a financial printer while
// the port's print position, spacing, tab racks and end-of-document state follow it. Every
// sequence is bounded by the data's end, every write by the output's capacity: arbitrary
// data never reads or writes outside the two buffers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "printserver/printer_state.h"

// The output of one write: the port's print buffer or any other room.
struct PrintOutput {
  uint8_t* data;
  size_t capacity;
  size_t length;
};

// What the formatter needs beyond the port: the control set and the server's options.
struct FormatterSettings {
  bool controlSetB = false;     // "OP" printer type '4'
  bool lineEndOnly05 = false;   // "/X"
  bool noEodAtEnd = false;      // "/S"
};

FormatterSettings formatterSettings(const PortRecord& port);

// The line, cpi and lpi counters back to the form's start (at "DF").
void resetPrintPosition(PortRecord& port);

// Formats length bytes of data into out (appending). Returns 0 or the condition that ended
// it: 0x1011 end of document, 0x1010 warning line, 0x1018 line truncated (also a sequence
// cut by the data's end). A full buffer keeps the rest of the data in port.print.overflow
// and ends the document.
uint16_t parseData(PortRecord& port, const FormatterSettings& settings, PrintOutput& out,
                   const uint8_t* data, size_t length);

// End of document: state at least 2, no document, transaction count 0; returns 0x1011.
uint16_t assertEOD(PortRecord& port);

// Positioning messages (false when out has no room): the 11-byte tab message to a line and
// step offset, the 10-byte position message, the 3-byte step message.
bool makeTabMsg(PrintOutput& out, uint8_t line, uint8_t steps);
bool makePosnMsg(PrintOutput& out, uint8_t line, uint8_t steps);
bool makeESKJMsg(PrintOutput& out, uint8_t steps);
// The positioning put in front of a write's data on a cut form or passbook: to the form's
// initial line at the first write and after an ejected form, back to the print line after a
// stripe read or encode. Returns false without room.
bool checkPrintLine(PortRecord& port, PrintOutput& out);
