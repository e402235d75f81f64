// Fixed-width numbers (see numbers.h).
#include "trace/numbers.h"

namespace {

// Converts between numbers and fixed-width text, with one writer and one reader shared by the
// decimal and hexadecimal functions. No terminating zero is written or looked for: the caller's
// width alone bounds the access. The readers differ in whether a character that is no digit of the
// base ends the conversion.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void toText(uint64_t value, uint32_t base, char* text, uint32_t width) {
  static const char digits[] = "0123456789ABCDEF";
  // Filling from the right drops high digits that do not fit: in decimal with width 4, 12345 gives
  // "2345" and 7 gives "0007".
  for (uint32_t i = width; i > 0; --i) {
    text[i - 1] = digits[value % base];
    value /= base;
  }
}

bool fromText(const char* text, uint32_t width, uint32_t base, bool check, uint64_t* value) {
  uint64_t result = 0;
  for (uint32_t i = 0; i < width; ++i) {
    int digit = digitValue(text[i]);
    if (digit < 0 || digit >= static_cast<int>(base)) {
      if (check) return false;
      // Keeps the low four bits of the distance from '0', so a blank counts as zero: (32 - 48) &
      // 15 = 0.
      digit = (text[i] - '0') & 0xF;
    }
    result = result * base + static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

}  // namespace

void OrvNumberToDec(uint64_t value, char* text, uint32_t width) { toText(value, 10, text, width); }
void OrvNumberToHex(uint64_t value, char* text, uint32_t width) { toText(value, 16, text, width); }

uint64_t OrvDecToNumber(const char* text, uint32_t width) {
  uint64_t value = 0;
  fromText(text, width, 10, false, &value);
  return value;
}

uint64_t OrvHexToNumber(const char* text, uint32_t width) {
  uint64_t value = 0;
  fromText(text, width, 16, false, &value);
  return value;
}

bool traceDecField(const char* text, uint32_t width, uint64_t* value) {
  return fromText(text, width, 10, true, value);
}

bool traceHexField(const char* text, uint32_t width, uint64_t* value) {
  return fromText(text, width, 16, true, value);
}
