// Display rows (see rows.h).
#include "trace/display/rows.h"

#include <langinfo.h>

#include <cstdio>
#include <cstring>

#include "trace/formatter/listing.h"
#include "trace/numbers.h"

// Turns a raw record into one line of text with fixed columns, and cuts such a line back into
// items. formatRow writes the header fields at literal positions that must agree with the tables
// below, then appends the record's data; rowItem reads the tables to find an item again. The date
// and time follow a DateStyle, which dateStyleFrom derives from strftime-like formats and
// dateStyleFromLocale feeds from the locale. recordDump stands apart and works on plain data
// bytes.
const RowItem HEADER_ITEMS[ROW_ITEMS] = {
    {"No.", 0, 5},         {"Date", 5, 8},      {"Time", 13, 11},       {"Product", 24, 9},
    {"Lvl", 33, 3},        {"B", 36, 1},        {"PC", 37, 2},          {"Component", 39, 8},
    {"Fn", 47, 3},         {"E", 50, 1},        {"Rc (Hex)", 51, 8},    {"Rc (Ascii)", 59, 8},
    {"C", 67, 1},          {"Fmt", 68, 4},
};

// Positions count from the first data byte, and each item starts where the one before it ends:
// Origin fills 0 to 17, the arrow 18 to 21, Destination starts at 22.
const RowItem DATA_ITEMS[ROW_ITEMS] = {
    {"Origin", 0, 18}, {"--> ", 18, 4}, {"Destination", 22, 18}, {"Qp", 40, 8},
    {"Qd", 48, 8},     {"Pp", 56, 8},   {"Pd", 64, 8},           {"Dp", 72, 8},
    {"Dd", 80, 8},     {"QpA", 88, 30}, {"QdA", 118, 30},        {"PpA", 148, 30},
    {"PdA", 178, 30},  {"Additional Data", 208, 0},
};

namespace {

// Record header offsets (the trace client's record layout).
constexpr uint32_t AT_ENTRY = 0, AT_DATE = 8, AT_TIME = 14, AT_FUNCTION = 20, AT_PC = 23,
                   AT_BUCKET = 25, AT_FORMAT = 26, AT_PRODUCT = 30, AT_LEVEL = 38,
                   AT_COMPONENT = 42, AT_EVENT = 50, AT_RC = 51, AT_CLASS = 59, AT_HUNDREDTHS = 60;

// Only NUL becomes a blank; other control characters pass through unchanged.
char shown(uint8_t c) { return c == 0 ? ' ' : static_cast<char>(c); }

// Overwrites characters in place, so the row must already be at least at + n long.
void put(std::string* row, uint32_t at, const uint8_t* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) (*row)[at + i] = shown(bytes[i]);
}

// The separator of a format: the first character between two conversions.
char separatorOf(const char* format, char fallback) {
  // Each '%' is skipped with the character after it, and a literal at the very start does not
  // count. "%H:%M:%S" gives ':', while "%T" has no literal and gives the fallback.
  for (const char* p = format; *p; ++p) {
    if (*p == '%') {
      if (p[1]) ++p;
      continue;
    }
    if (p != format) return *p;
  }
  return fallback;
}

}  // namespace

DateStyle dateStyleFrom(const char* dateFormat, const char* timeFormat, const char* decimal) {
  DateStyle style;
  // The shorthands hide the item order and the separator, so they are expanded before either is
  // looked for.
  std::string format = dateFormat ? dateFormat : "";
  // The shorthands of strftime, spelt out.
  for (auto [from, to] : {std::pair{"%D", "%m/%d/%y"}, std::pair{"%F", "%Y-%m-%d"}}) {
    size_t at = format.find(from);
    if (at != std::string::npos) format.replace(at, 2, to);
  }
  char order[3];
  int found = 0;
  for (size_t i = 0; i + 1 < format.size() && found < 3; ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && (format[j] == 'E' || format[j] == 'O' || format[j] == '-')) ++j;
    if (j >= format.size()) break;
    char c = format[j];
    char item = c == 'd' || c == 'e' ? 'd' : c == 'm' || c == 'b' || c == 'h' ? 'm' : c == 'y' || c == 'Y' ? 'y' : 0;
    // memchr looks only at the entries filled so far, so an item that occurs twice keeps its first
    // place. "%d.%m.%Y" gives d, m, y.
    if (item && std::memchr(order, item, found) == nullptr) order[found++] = item;
    i = j;
  }
  // Unless all three items were found, the default order m, d, y stays.
  if (found == 3) std::memcpy(style.order, order, 3);
  style.dateSeparator = separatorOf(format.c_str(), '/');
  style.timeSeparator = separatorOf(timeFormat ? timeFormat : "", ':');
  // The separator has one place in the row, so an empty or multibyte one leaves the '.'.
  if (decimal && decimal[0] && !decimal[1]) style.decimalSeparator = decimal[0];
  return style;
}

DateStyle dateStyleFromLocale() {
  // Reads the locale in force at the call, so setlocale must have run before; in the C locale the
  // result equals the DateStyle defaults.
  return dateStyleFrom(nl_langinfo(D_FMT), nl_langinfo(T_FMT), nl_langinfo(RADIXCHAR));
}

bool returnCodeLetters(const char* rc, char* letters) {
  if (recordPlatformCode(rc, letters)) return true;
  for (const char* special : {"**", "&&"}) {
    char hex[5];
    // The notices are stored as the hexadecimal codes of their characters: "**" is "01002A2A" and
    // "&&" is "01002626".
    std::snprintf(hex, sizeof hex, "%02X%02X", special[0], special[1]);
    if (std::memcmp(rc, "0100", 4) == 0 && std::memcmp(rc + 4, hex, 4) == 0) {
      std::memcpy(letters, special, 2);
      return true;
    }
  }
  return false;
}

std::string returnCodeText(const char* rc) {
  if (std::memcmp(rc, "00000000", 8) == 0) return "0";
  char letters[2];
  if (returnCodeLetters(rc, letters)) return std::string(letters, 2);
  uint64_t value = 0;
  if (!traceHexField(rc, 8, &value)) return std::string(rc, 8);
  // Eight hexadecimal digits can give ten decimal ones, but formatRow has eight columns for them:
  // "0000000C" becomes "12", "FFFFFFFF" is cut from 4294967295 to "42949672".
  std::string text = std::to_string(value);
  return text.size() > 8 ? text.substr(0, 8) : text;
}

std::string rowDate(const uint8_t* r, const DateStyle& style) {
  std::string date;
  for (int i = 0; i < 3; ++i) {
    // The record holds year, month and day as two characters each, in that order. "240309" with
    // order d, m, y and '.' becomes "09.03.24".
    uint32_t at = AT_DATE + (style.order[i] == 'y' ? 0 : style.order[i] == 'm' ? 2 : 4);
    date += shown(r[at]);
    date += shown(r[at + 1]);
    if (i < 2) date += style.dateSeparator;
  }
  return date;
}

std::string rowTime(const uint8_t* r, const DateStyle& style) {
  const char t[] = {shown(r[AT_TIME]), shown(r[AT_TIME + 1]), style.timeSeparator,
                    shown(r[AT_TIME + 2]), shown(r[AT_TIME + 3]), style.timeSeparator,
                    shown(r[AT_TIME + 4]), shown(r[AT_TIME + 5]), style.decimalSeparator,
                    shown(r[AT_HUNDREDTHS]), shown(r[AT_HUNDREDTHS + 1])};
  // The array has no terminating NUL, so its length of 11 is passed along.
  return std::string(t, sizeof t);
}

std::string formatRow(const uint8_t* r, uint32_t recordLength, const DateStyle& style) {
  if (recordLength < 64) return std::string(ROW_HEADER_WIDTH, ' ');
  std::string row(ROW_HEADER_WIDTH, ' ');
  uint64_t entry = 0;
  if (!traceHexField(reinterpret_cast<const char*>(r) + AT_ENTRY, 4, &entry)) entry = 0;
  char number[8];
  // Four hexadecimal digits reach 65535 at most, so the number always fits its five columns:
  // "00FF" shows as "00255".
  std::snprintf(number, sizeof number, "%05u", static_cast<unsigned>(entry));
  std::memcpy(&row[0], number, 5);
  row.replace(5, 8, rowDate(r, style));
  row.replace(13, 11, rowTime(r, style));
  put(&row, 24, r + AT_PRODUCT, 8);
  // The four level characters start at 32, one column before the Lvl item, so the first of them
  // falls in the last column of Product.
  put(&row, 32, r + AT_LEVEL, 4);
  put(&row, 36, r + AT_BUCKET, 1);
  put(&row, 37, r + AT_PC, 2);
  put(&row, 39, r + AT_COMPONENT, 8);
  put(&row, 47, r + AT_FUNCTION, 3);
  put(&row, 50, r + AT_EVENT, 1);
  put(&row, 51, r + AT_RC, 8);
  std::string rc = returnCodeText(reinterpret_cast<const char*>(r) + AT_RC);
  for (size_t i = 0; i < rc.size(); ++i) row[59 + i] = shown(static_cast<uint8_t>(rc[i]));
  put(&row, 67, r + AT_CLASS, 1);
  put(&row, 68, r + AT_FORMAT, 4);
  // The data is appended as stored, NULs and control characters included; a caller that writes
  // text must replace them itself.
  row.append(reinterpret_cast<const char*>(r) + 64, recordLength - 64);
  return row;
}

std::string rowItem(const std::string& row, const RowItem& item, bool dataItem) {
  size_t at = (dataItem ? ROW_HEADER_WIDTH : 0) + item.position;
  // A short record may end before an item begins; substr would throw for a start past the end.
  if (at >= row.size()) return "";
  size_t width = item.width ? item.width : row.size() - at;
  return row.substr(at, width);
}

std::string recordDump(const uint8_t* data, uint32_t length, bool hexAddresses) {
  std::string dump;
  for (uint32_t at = 0; at < length; at += 8) {
    char line[80];
    int n = std::snprintf(line, sizeof line, hexAddresses ? "%04X:" : "%04u:", at % 10000);
    std::string text(line, static_cast<size_t>(n));
    std::string chars;
    // Runs over all eight places even on a short last line, so the character column stays aligned.
    for (uint32_t i = at; i < at + 8; ++i) {
      if (i < length) {
        std::snprintf(line, sizeof line, " %02x", data[i]);
        text += line;
        chars += data[i] > 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.';
      } else {
        text += "   ";
        chars += ' ';
      }
    }
    dump += text + "   " + chars + "\n";
  }
  return dump;
}
