// The utilities' common library: the banner every utility prints first, and small text and
// date helpers. Nothing here ends the program; callers decide their exit codes.
#pragma once
#include <cstdint>

constexpr uint32_t BANNER_SLOT_SIZE = 80;

// "\n%s" for each 80-byte slot of the banner block, then "\n".
void PrintBanner();
// PrintBanner, then CR LF.
void ShowBanner();

// Mode 'L' appends blanks up to width; any other mode moves the text right behind blanks.
// The text is NUL-terminated at width (its buffer holds width + 1 bytes).
void PadField(char* text, uint32_t width, char mode);
void UpperCase(char* text);
// 1 when every character is a decimal digit (also for an empty text).
int IsAllDigits(const char* text);

struct DosDateTime {
  int seconds, minutes, hours, day, month, years;  // years since 1900
};
// month counted from 0 here; the unpacked month counts from 1.
uint32_t PackDosDateTime(int seconds, int minutes, int hours, int day, int month, int years);
DosDateTime UnpackDosDateTime(uint32_t value);
