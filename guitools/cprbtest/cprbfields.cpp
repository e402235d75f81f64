// The fields of CPRBTEST's request dialog, read and written.
#include "guitools/cprbtest/cprbfields.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

// Converts between the request dialog's texts and the values of the request block, without
// touching a window. The parsers return false or a LengthCheck, and the caller picks the message,
// whose text cprbText takes from this table. The order here must match the CprbText numbers, which
// start at 1. Hexadecimal and decimal input go through one strict digit reader each, so signs and
// stray letters are refused.
const char* const TEXTS[] = {
    "Error registering window class",
    "Window creation failed",
    "Required field has not been completed",
    "Length value too large",
    "Out of Memory",
    "ZAVEL System Verification Program",
    "ZAVEL for Windows NT - System Verification Program",
    "Request Parameter Area",
    "Request Data Area",
    "Reply Parameter Area",
    "Reply Data Area",
    "Length value invalid",
};

bool hexDigits(const QString& text, qsizetype from, uint32_t* value) {
  uint32_t v = 0;
  // Nothing after the prefix is an error, not zero.
  if (from >= text.size()) return false;
  for (qsizetype i = from; i < text.size(); ++i) {
    char16_t c = text[i].unicode();
    if (c > 0x7F || !std::isxdigit(int(c))) return false;
    v = v * 16 + uint32_t(std::isdigit(int(c)) ? c - '0' : (std::tolower(int(c)) - 'a' + 10));
  }
  *value = v;
  return true;
}

// Saturates at limit, so callers pass one more than their maximum and compare afterwards. With
// limit 4097, "99999" runs 9, 99, 999, 4097, 4097 and is then seen as too large.
bool decimalDigits(const QString& text, uint64_t limit, uint64_t* value) {
  QString t = text.trimmed();
  if (t.isEmpty()) return false;
  uint64_t v = 0;
  for (QChar qc : t) {
    char16_t c = qc.unicode();
    if (c < '0' || c > '9') return false;
    // Past the limit the value no longer matters; stop before it can overflow.
    v = std::min<uint64_t>(v * 10 + (c - '0'), limit);
  }
  *value = v;
  return true;
}

}  // namespace

QString cprbText(int number) {
  if (number < 1 || number > int(std::size(TEXTS))) return QString();
  return QString::fromLatin1(TEXTS[number - 1]);
}

bool parseFunctionField(const QString& text, uint16_t* code) {
  uint32_t value = 0;
  // The length alone selects the form: "12" is the two characters 0x3132, while "0012" is the
  // number 0x0012. "0x12" has four characters and fails at the x.
  switch (text.size()) {
    case 2:
      if (text == "  " || text[0].unicode() > 0xFF || text[1].unicode() > 0xFF) return false;
      *code = uint16_t((text[0].unicode() << 8) | text[1].unicode());
      return true;
    case 4:
      if (!hexDigits(text, 0, &value)) return false;
      break;
    case 6:
      if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || !hexDigits(text, 2, &value)) return false;
      break;
    default:
      return false;
  }
  *code = uint16_t(value);
  return true;
}

LengthCheck checkLength(const QString& text, uint16_t* value) {
  uint64_t v = 0;
  if (!decimalDigits(text, AREA_SIZE + 1, &v)) return LengthCheck::Invalid;
  if (v > AREA_SIZE) return LengthCheck::TooLarge;
  *value = uint16_t(v);
  return LengthCheck::Ok;
}

bool parseTimeOut(const QString& text, int16_t* seconds) {
  if (text.trimmed().isEmpty()) {
    *seconds = 0;
    return true;
  }
  uint64_t v = 0;
  if (!decimalDigits(text, 32768, &v) || v > 32767) return false;
  *seconds = int16_t(v);
  return true;
}

bool serverNameField(const QString& text, char name[8]) {
  if (text.size() > 8) return false;
  // The name is a fixed field without a terminating zero: "ABC" becomes ABC and five blanks. On
  // false it may be partly filled.
  std::fill(name, name + 8, ' ');
  bool blank = true;
  for (qsizetype i = 0; i < text.size(); ++i) {
    char16_t c = text[i].unicode();
    if (c > 0xFF) return false;
    name[i] = char(c);
    if (c != ' ') blank = false;
  }
  return !blank;
}

QString elapsedText(uint32_t milliseconds) {
  // 83456 ms gives 8345 hundredths, shown as 01' 23.45".
  uint32_t hundredths = milliseconds / 10;
  return QString::asprintf("%02u' %02u.%02u\"", hundredths / 6000, hundredths / 100 % 60, hundredths % 100);
}

QString returnCodeText(uint32_t code) {
  uint16_t low = uint16_t(code);
  // 0x01004142 has the high half 0x0100 and two alphanumeric bytes, so its first line is "AB";
  // 0x00004142 shows "4142".
  char high = char(low >> 8), second = char(low & 0xFF);
  QString first;
  if (low == 0)
    first = "OK";
  else if ((code >> 16) == 0x0100 && std::isalnum(uint8_t(high)) && std::isalnum(uint8_t(second)))
    first = QString(QChar(high)) + QChar(second);
  else
    first = QString::asprintf("%X", unsigned(low));
  return first + "\n" + QString::asprintf("0x%.8X", unsigned(code));
}

uint32_t hostCodePageFor(uint32_t pcCodePage, uint32_t zNumber) {
  switch (pcCodePage) {
    case 936: return zNumber == 1388 ? 1388 : 935;
    case 949: return 933;
    case 950: return 937;
    default: return 500;
  }
}

bool parseZArgument(const char* arg, uint32_t* number) {
  // The tests run left to right and stop at the terminating zero of a short argument, so nothing
  // beyond it is read.
  if (!arg || (arg[0] != '/' && arg[0] != '-') || (arg[1] != 'z' && arg[1] != 'Z') || arg[2] != ':') return false;
  char* end = nullptr;
  unsigned long n = std::strtoul(arg + 3, &end, 10);
  // A number that is no number (or none) chooses nothing: 935 stays.
  *number = (end == arg + 3 || *end) ? 0 : uint32_t(std::min<unsigned long>(n, UINT32_MAX));
  return true;
}

uint16_t shownReplyLength(uint16_t replied, uint16_t areaLength) {
  return std::min<uint16_t>({replied, areaLength, AREA_SIZE});
}
