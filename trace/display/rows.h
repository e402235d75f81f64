// The display row of a record: 72 characters from its 64-byte header (number, date and time
// in the user's own format, product, level, ..., the return code as stored and as text),
// then the record's data. The 14 header items and the 14 data items that cut a row into
// columns, with their titles. Rows are made from a copy of one record and read nothing else.
#pragma once
#include <cstdint>
#include <string>

constexpr uint32_t ROW_HEADER_WIDTH = 72;
constexpr uint32_t ROW_ITEMS = 14;

// The user's short date: the order of year, month and day ('y', 'm', 'd') and the
// separators of date, time and decimals.
struct DateStyle {
  char order[3] = {'m', 'd', 'y'};
  char dateSeparator = '/';
  char timeSeparator = ':';
  char decimalSeparator = '.';
};
// From the C library's locale (LC_TIME for the date and time, LC_NUMERIC for the decimal
// separator) as the program's environment sets them.
DateStyle dateStyleFromLocale();
// The same from a short date format ("%d.%m.%Y"), a time format and a decimal separator.
DateStyle dateStyleFrom(const char* dateFormat, const char* timeFormat, const char* decimal);

struct RowItem {
  const char* title;
  uint32_t position;  // in the row (header items) or in the data (data items)
  uint32_t width;     // 0: to the end of the data
};
extern const RowItem HEADER_ITEMS[ROW_ITEMS];
extern const RowItem DATA_ITEMS[ROW_ITEMS];
constexpr uint32_t ITEM_RC_HEX = 10;
constexpr uint32_t ITEM_RC_ASCII = 11;
constexpr uint32_t DATA_ITEM_ARROW = 1;  // "--> ", shown with Origin or Destination

// The two characters of a platform code ("0100" and two letters or digits), or of the
// notices "**" and "&&"; false for any other Return Code.
bool returnCodeLetters(const char* returnCode, char* letters);
// The Rc (Ascii) text of an 8-character Return Code: "0", the platform code, "**", "&&", or
// the number in decimal (at most 8 characters, not padded).
std::string returnCodeText(const char* returnCode);
// The row of a record of recordLength (64 or more) bytes.
std::string formatRow(const uint8_t* record, uint32_t recordLength, const DateStyle& style);
// The date and time items alone, as formatRow writes them (8 and 11 characters).
std::string rowDate(const uint8_t* record, const DateStyle& style);
std::string rowTime(const uint8_t* record, const DateStyle& style);
// An item of a row: its characters, cut where the row ends.
std::string rowItem(const std::string& row, const RowItem& item, bool dataItem);

// The record dialog's dump of data: a line per 8 bytes, the offset (4 decimal digits, or
// upper-case hexadecimal ones), ':', each byte as a blank and two lower-case hexadecimal
// digits (three blanks past the end), three blanks, the bytes as characters ('.' for a
// blank or a byte that is not printable, a blank past the end), '\n'.
std::string recordDump(const uint8_t* data, uint32_t length, bool hexAddresses);
