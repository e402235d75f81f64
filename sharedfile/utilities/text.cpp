// Text and date helpers of the utilities.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sharedfile/utilities/utilities.h"

// A text of width characters or more is cut at width. With width 5, "AB" becomes "AB" and three
// blanks in mode 'L', and three blanks and "AB" in another mode.
void PadField(char* text, uint32_t width, char mode) {
  size_t length = std::strlen(text);
  if (length >= width) {
    text[width] = '\0';
    return;
  }
  if (mode == 'L') {
    std::memset(text + length, ' ', width - length);
  } else {
    // The old and new places of the text can overlap, hence memmove. The move comes first because
    // the blanks are written over the text's old place.
    std::memmove(text + (width - length), text, length);
    std::memset(text, ' ', width - length);
  }
  text[width] = '\0';
}

void UpperCase(char* text) {
  // The cast matters: toupper is undefined for a negative char other than EOF.
  for (; *text; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

int IsAllDigits(const char* text) {
  for (; *text; ++text)
    if (!std::isdigit(static_cast<unsigned char>(*text))) return 0;
  return 1;
}

// Adding 48 modulo 128 takes 80 off a year from 80 to 207: 124 gives 172 % 128 = 44, which
// unpacking turns back into 124. Seconds are kept in steps of two, so 59 comes back as 58.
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

std::string Padded(const std::string& text, uint32_t width, char mode) {
  // The cut to width keeps the subtractions below from wrapping under zero.
  std::string out = text.substr(0, width);
  if (mode == 'L') return out + std::string(width - out.size(), ' ');
  return std::string(width - out.size(), ' ') + out;
}

std::string UpperCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsDefinitionName(const std::string& name, size_t max) {
  if (name.empty() || name.size() > max) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 127 || std::strchr("\\/:.*?\"<>|", c)) return false;
  }
  return true;
}

std::string FieldText(const char* field, size_t width) {
  // The width is tested before the byte is read, since a full field has no terminator.
  size_t n = 0;
  while (n < width && field[n] != ' ' && field[n] != '\0') ++n;
  return std::string(field, n);
}

std::string GetEnvTrimmed(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return "";
  std::string text = value;
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string JournalDirectory(const char* variable) {
  std::string directory = GetEnvTrimmed(variable);
  // The default also guards back(), which is undefined on an empty string.
  if (directory.empty()) directory = "C:\\";
  if (directory.back() != '\\') directory += '\\';
  return directory;
}

namespace {
std::string packedText(uint32_t value, const char* format) {
  DosDateTime d = UnpackDosDateTime(value);
  struct tm t{};
  t.tm_sec = d.seconds;
  t.tm_min = d.minutes;
  t.tm_hour = d.hours;
  t.tm_mday = d.day;
  t.tm_mon = d.month - 1;  // the unpacked month counts from 1
  t.tm_year = d.years;
  char text[11];
  // strftime returns 0 when text and terminator do not fit, and the array's contents are then
  // unspecified.
  if (std::strftime(text, sizeof text, format, &t) == 0) text[0] = '\0';
  return text;
}
}  // namespace

std::string PackedDate(uint32_t value) { return packedText(value, "%x"); }
std::string PackedTime(uint32_t value) { return packedText(value, "%X"); }
