// Numbered messages of the utilities and the report of system errors by message.
#include <cstdio>
#include <cstring>

#include "host/errors.h"
#include "runtime/catalogue.h"
#include "sharedfile/utilities/utilities.h"

namespace {

constexpr const char* MESSAGE_LIBRARY = "ORVMSG.DLL";
constexpr size_t MESSAGE_BUFFER = 160;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;

// Written by length and not as a format, so a percent sign in an insert prints as it is.
void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

void PrintMessage(uint32_t number, std::initializer_list<std::string> inserts) {
  const MessageCatalogue& catalogue = TheMessageCatalogue();
  if (catalogue.error != 0) {
    // Without the catalogue no numbered text can be had, so this one is built in.
    std::printf("System error %u loading library %s\r\n", catalogue.error, MESSAGE_LIBRARY);
    return;
  }
  const char* pointers[CATALOGUE_INSERT_COUNT];
  size_t given = 0;
  for (const std::string& insert : inserts) {
    if (given == CATALOGUE_INSERT_COUNT) break;
    pointers[given++] = insert.c_str();
  }
  // Unused places point to empty text, so a message with more inserts than were given never meets
  // an unset pointer.
  for (size_t i = given; i < CATALOGUE_INSERT_COUNT; ++i) pointers[i] = "";
  auto found = catalogue.texts.find(number);
  uint32_t error = ERROR_MR_MID_NOT_FOUND;
  std::string text;
  if (found != catalogue.texts.end())
    error = FormatCatalogueText(found->second.c_str(), pointers, true, &text);
  // A text of 159 bytes prints; one of 160 is refused with 122 and none of it is shown.
  if (error == 0 && text.size() >= MESSAGE_BUFFER) error = ERROR_INSUFFICIENT_BUFFER;
  if (error != 0) {
    std::printf("System error %u formatting message.\r\n", error);
    return;
  }
  writeOut(text);
}

void PrintLineEnd() { std::fputs("\r\n", stdout); }

// The result is 0 for no error and 1 for any other code, after its message.
int ReportSystemError(uint32_t error, const std::string& fileName) {
  switch (error) {
    case 0:
      return 0;
    case HOST_ERROR_FILE_NOT_FOUND:
    case 110:  // open failed
      PrintMessage(23, {fileName});
      break;
    case HOST_ERROR_PATH_NOT_FOUND:
    case 15: {  // invalid drive
      size_t slash = fileName.rfind('\\');
      // C:\DATA\A.DAT is reported as C:\DATA; a name without a backslash is shown whole.
      PrintMessage(24, {slash == std::string::npos ? fileName : fileName.substr(0, slash)});
      break;
    }
    case HOST_ERROR_TOO_MANY_OPEN_FILES:
      PrintMessage(26);
      break;
    case HOST_ERROR_SHARING_VIOLATION:
      PrintMessage(25, {fileName});
      break;
    case HOST_ERROR_DISK_FULL:
      PrintMessage(27);
      break;
    default:
      PrintMessage(29, {fileName});
      break;
  }
  return 1;
}

void ShowReturnCode(uint32_t code) {
  // The mask leaves at most four hex digits, which fit the buffer. No leading zeros are added: 31
  // prints as 1F, 8 as 8.
  char text[8];
  std::snprintf(text, sizeof text, "%X", code & 0xFFFF);
  text[2] = '\0';
  PrintMessage(90, {text});
}
