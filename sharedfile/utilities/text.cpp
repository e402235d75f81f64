// Text and date helpers of the utilities.
#include <cctype>
#include <cstring>

#include "sharedfile/utilities/utilities.h"

void PadField(char* text, uint32_t width, char mode) {
  size_t length = std::strlen(text);
  if (length >= width) {
    text[width] = '\0';
    return;
  }
  if (mode == 'L') {
    std::memset(text + length, ' ', width - length);
  } else {
    std::memmove(text + (width - length), text, length);
    std::memset(text, ' ', width - length);
  }
  text[width] = '\0';
}

void UpperCase(char* text) {
  for (; *text; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

int IsAllDigits(const char* text) {
  for (; *text; ++text)
    if (!std::isdigit(static_cast<unsigned char>(*text))) return 0;
  return 1;
}

uint32_t PackDosDateTime(int seconds, int minutes, int hours, int day, int month, int years) {
  return (uint32_t((years + 48) % 128) << 25) | (uint32_t(month & 0xF) << 21) |
         (uint32_t(day & 0x1F) << 16) | (uint32_t(hours & 0x1F) << 11) |
         (uint32_t(minutes & 0x3F) << 5) | uint32_t((seconds / 2) & 0x1F);
}

DosDateTime UnpackDosDateTime(uint32_t value) {
  DosDateTime t;
  t.seconds = int(value & 0x1F) * 2;
  t.minutes = int((value >> 5) & 0x3F);
  t.hours = int((value >> 11) & 0x1F);
  t.day = int((value >> 16) & 0x1F);
  t.month = int((value >> 21) & 0xF) + 1;
  t.years = int(value >> 25) + 80;
  return t;
}
