// Printer statements (see printer_statements.h):
//   printer ID SUFFIX PORT [A|B]   a TES.CFG row: workstation ID, server "PRR3Q8" SUFFIX,
//                                  port 0 to 4, the start key of a shared printer
//   form NAME HEX                  a form of "DEVR3Q8.TAB": 1 to 8 letters, digits, '_' or
//                                  '-', and 11 or 13 bytes of form data in hexadecimal (the
//                                  same length for every form)
#include "tools/orvcfg/printer_statements.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "tools/orvcfg/description.h"

namespace {

// Checks printer and form statements into a PrinterDescription, and later builds the images of
// TES.CFG and DEVR3Q8.TAB from it. The image functions test nothing themselves: field widths,
// counts and the common length of form data hold because printer and form refused everything else.
constexpr size_t TES_RECORD = 50;
constexpr size_t TES_HEADER = 50;
constexpr size_t MAX_PRINTER_ROWS = 250;
constexpr size_t FORM_HEADER = 16;
constexpr size_t MAX_FORMS = 1000;

// Low byte first: 300 (0x012C) is stored as 2C 01. The image must already reach at + 1, as nothing
// is appended.
void put16(std::string& image, size_t at, size_t value) {
  image[at] = char(value & 0xFF);
  image[at + 1] = char((value >> 8) & 0xFF);
}

bool printer(const std::vector<std::string>& w, PrinterDescription* d, std::string* why) {
  if (w.size() < 4 || w.size() > 5) {
    *why = "expected \"printer ID SUFFIX PORT [A|B]\"";
    return false;
  }
  DescribedPrinter row;
  if (!parseWorkstationId(w[1], &row.workstation)) {
    *why = "not a workstation id (1 or 2 digits or upper-case letters): " + w[1];
    return false;
  }
  // Exactly 2 characters are needed, since "PRR3Q8" and the suffix together fill an 8-byte field.
  // The casts are there because isprint is undefined for negative char values.
  if (w[2].size() != 2 || !std::isprint(static_cast<unsigned char>(w[2][0])) ||
      !std::isprint(static_cast<unsigned char>(w[2][1])) || w[2].find(' ') != std::string::npos) {
    *why = "suffix is not 2 printable characters: " + w[2];
    return false;
  }
  row.suffix = w[2];
  if (w[3].size() != 1 || w[3][0] < '0' || w[3][0] > '4') {
    *why = "not a printer port from 0 to 4: " + w[3];
    return false;
  }
  row.port = unsigned(w[3][0] - '0');
  row.startKey = ' ';
  if (w.size() == 5) {
    if (w[4] != "A" && w[4] != "B") {
      *why = "start key is not A or B: " + w[4];
      return false;
    }
    row.startKey = w[4][0];
  }
  if (d->printers.size() == MAX_PRINTER_ROWS) {
    *why = "more than 250 printer rows";
    return false;
  }
  d->printers.push_back(row);
  return true;
}

bool form(const std::vector<std::string>& w, PrinterDescription* d, std::string* why) {
  if (w.size() != 3) {
    *why = "expected \"form NAME HEX\"";
    return false;
  }
  DescribedForm entry;
  if (w[1].size() > 8) {
    *why = "form name longer than 8 characters: " + w[1];
    return false;
  }
  for (char c : w[1]) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
      *why = "form name with a character other than letters, digits, '_' and '-': " + w[1];
      return false;
    }
  }
  // Relies on the length test above: for a longer name, 8 - size would wrap to a huge count.
  entry.id = w[1] + std::string(8 - w[1].size(), ' ');
  const std::string& hex = w[2];
  // With the digits checked first, strtoul below converts every pair. 22 digits give 11 bytes and
  // 26 give 13.
  if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
      (hex.size() != 22 && hex.size() != 26)) {
    *why = "form data is not 11 or 13 bytes in hexadecimal: " + hex;
    return false;
  }
  for (size_t i = 0; i < hex.size(); i += 2)
    entry.data += char(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  // formTableImage takes the record size from the first form, so one of another length would shift
  // the records after it.
  if (!d->forms.empty() && d->forms.front().data.size() != entry.data.size()) {
    *why = "form data of another length than the first form's: " + w[1];
    return false;
  }
  if (d->forms.size() == MAX_FORMS) {
    *why = "more than 1000 forms";
    return false;
  }
  d->forms.push_back(entry);
  return true;
}

}  // namespace

// Returns 1 for a good statement, 0 for a bad one with *why set, and -1 for a keyword that is not
// handled here, with *why untouched.
int parsePrinterStatement(const std::vector<std::string>& words, PrinterDescription* printers,
                          std::string* why) {
  if (words.empty()) return -1;
  if (words[0] == "printer") return printer(words, printers, why) ? 1 : 0;
  if (words[0] == "form") return form(words, printers, why) ? 1 : 0;
  return -1;
}

std::string printerConfigImage(const PrinterDescription& d) {
  std::string image(TES_HEADER, '\0');
  image.replace(0, 4, "&TES");
  put16(image, 4, d.printers.size());
  for (const DescribedPrinter& row : d.printers) {
    // Each replacement below is exactly as long as the field it covers, which keeps the record at
    // 50 bytes. Two rows make an image of 150 bytes.
    std::string record(TES_RECORD, ' ');
    record.replace(0, 7, row.workstation + "     ");
    record.replace(7, 8, "PRR3Q8" + row.suffix);
    // The device id ends with the port number; a blank before a single digit reads as '0'.
    record.replace(15, 8, "FPRPORT" + std::to_string(row.port));
    // "FPRPORT3" fills offsets 15 to 22, so this overwrites its T and leaves "FPRPOR 3".
    record[21] = ' ';
    record[23] = row.startKey;
    image += record;
  }
  return image;
}

std::string formTableImage(const PrinterDescription& d) {
  // Without forms the shorter length is assumed, and the image is a header and a zero block with a
  // count of 0.
  size_t dataLength = d.forms.empty() ? 11 : d.forms.front().data.size();
  size_t recordSize = 8 + 2 + dataLength;  // 21 or 23
  std::string image(FORM_HEADER, '\0');
  put16(image, 1, recordSize);
  put16(image, 10, recordSize);
  put16(image, 14, d.forms.size());
  // A zero block as long as one form's data precedes the records, so they begin at offset 27 or
  // 29. Two forms of 11 bytes give 27 + 2 * 21 = 69 bytes.
  image += std::string(recordSize == 21 ? 11 : 13, '\0');
  for (const DescribedForm& form : d.forms) image += form.id + std::string(2, '\0') + form.data;
  return image;
}
