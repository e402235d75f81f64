// The message catalogue that stands in for the message library ORVMSG: numbered texts read
// once per process from $ORV_MSGFILE, else ORVMSG.txt next to the program, else next to the
// library that holds this module; and the formatting of a text with its inserts as
// FormatMessage does it. Thread-safe; nothing here logs or ends the program.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

constexpr uint32_t CATALOGUE_INSERT_COUNT = 10;
constexpr uint32_t ERROR_MR_MID_NOT_FOUND = 317;

struct MessageCatalogue {
  uint32_t error = 0;  // why it could not be read (a Win32 error); 0 when read
  std::unordered_map<uint32_t, std::string> texts;
};

const MessageCatalogue& TheMessageCatalogue();

// %1..%10 take inserts[0..9] (never re-expanded), %% is a percent sign, %0 ends the text
// without its line end; a line end becomes CR LF and, with endWithLine, the text ends with
// CR LF. 0, or 87 for an insert number above 10.
uint32_t FormatCatalogueText(const char* text, const char* const* inserts, bool endWithLine,
                             std::string* out);
