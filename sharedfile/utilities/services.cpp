// The server's section of "SERVICES.CFG", read whole and parsed record by record.
#include <cstring>

#include "sharedfile/server/constants.h"
#include "sharedfile/server/definitions.h"
#include "sharedfile/utilities/utilities.h"

int ReadServicesCfg(std::vector<ServicesItem>* items) {
  items->clear();
  const char* name = SharedFileConstants::ServicesFile;
  std::vector<uint8_t> bytes;
  uint32_t error = ReadWholeFile(name, &bytes);
  if (error == 2 || error == 110) return 0;
  if (error) return ReportSystemError(error, name);
  // Sections follow the magic: an 8-byte name, 7-byte entries, 0xFF. A section cut short
  // is a damaged file, never entries made of the bytes past the end.
  size_t at = 4;
  bool damaged = bytes.size() < 4 || std::memcmp(bytes.data(), SharedFileConstants::ServicesMagic, 4) != 0;
  bool found = false;
  while (!damaged && !found && at < bytes.size()) {
    if (bytes.size() - at < SERVICES_NAME_BYTES) {
      damaged = true;
      break;
    }
    found = std::memcmp(&bytes[at], "RECSRV", 6) == 0;
    at += SERVICES_NAME_BYTES;
    for (;;) {
      if (at >= bytes.size()) {
        damaged = true;
        break;
      }
      if (bytes[at] == SERVICES_SECTION_END) {
        ++at;
        break;
      }
      if (bytes.size() - at < SERVICES_ENTRY_BYTES) {
        damaged = true;
        break;
      }
      if (found && items->size() < MAX_SERVICES_ITEMS) {
        ServicesItem item{};
        std::memcpy(item.text, &bytes[at], SERVICES_ENTRY_BYTES);
        items->push_back(item);
      }
      at += SERVICES_ENTRY_BYTES;
    }
  }
  if (damaged || !found) {
    items->clear();
    PrintMessage(28, {name});
    return 1;
  }
  return 0;
}
