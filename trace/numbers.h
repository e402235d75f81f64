// Fixed-width numbers in the text fields of trace records and pool headers: written
// right-aligned and zero-filled (the last digits of the value, hexadecimal in upper case);
// read digit by digit, and checked where a value is about to size or place something.
#pragma once
#include <cstdint>

void OrvNumberToDec(uint64_t value, char* text, uint32_t width);
void OrvNumberToHex(uint64_t value, char* text, uint32_t width);
// Digits only, no validation (a hexadecimal letter may be of either case).
uint64_t OrvDecToNumber(const char* text, uint32_t width);
uint64_t OrvHexToNumber(const char* text, uint32_t width);
// The same, false when a character is not a digit of the base.
bool traceDecField(const char* text, uint32_t width, uint64_t* value);
bool traceHexField(const char* text, uint32_t width, uint64_t* value);
