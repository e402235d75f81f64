// The statements of a description for the financial printer server: "printer" rows of
// TES.CFG and "form" records of "DEVR3Q8.TAB", and the bytes of both files. The files are
// written when the description has at least one "printer" statement.
#pragma once
#include <string>
#include <vector>

struct DescribedPrinter {
  std::string workstation;  // 2 characters, blank-padded
  std::string suffix;       // 2 characters
  unsigned port;            // 0 to 4
  char startKey;            // ' ', 'A' or 'B'
};

struct DescribedForm {
  std::string id;    // 8 characters, blank-padded
  std::string data;  // 11 or 13 bytes
};

struct PrinterDescription {
  std::vector<DescribedPrinter> printers;
  std::vector<DescribedForm> forms;
};

// -1 when words is not a printer statement; 0 when it is refused (the reason in *why);
// 1 when taken.
int parsePrinterStatement(const std::vector<std::string>& words, PrinterDescription* printers,
                          std::string* why);
std::string printerConfigImage(const PrinterDescription& printers);
std::string formTableImage(const PrinterDescription& printers);
