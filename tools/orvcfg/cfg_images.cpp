// File images of a workstation description (see cfg_images.h).
#include "tools/orvcfg/cfg_images.h"

#include <cstring>

namespace {

// The record goes out as its bytes in memory, so its layout, byte order and any padding become the
// file format; a member left unset would put stray bytes in the file.
template <typename Record>
void append(std::string* image, const Record& record) {
  image->append(reinterpret_cast<const char*>(&record), sizeof record);
}

// Blanks the whole field first, then copies at most size bytes: "1" in a two-byte field gives "1
// ", while "ABC" is cut to "AB" without an error. No terminating zero is added.
void copyPadded(char* field, size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

WorkstationField fieldOf(const std::string& id, char platform) {
  WorkstationField field;
  copyPadded(field.id, sizeof field.id, id);
  std::memset(field.unused, ' ', sizeof field.unused);
  field.platform = platform;
  return field;
}

}  // namespace

std::string hubConfigImage(const Description& description) {
  // The braces zero whatever is not assigned below, so the image has no undefined bytes.
  HubConfigFile file{};
  file.wakeScan = description.wakeScan;
  file.wakeChar = description.wakeChar;
  file.defaultTimeout = description.defaultTimeout;
  std::string image;
  append(&image, file);
  return image;
}

std::string networkConfigImage(const Description& description) {
  NetworkHeader header;
  std::memcpy(header.magic, "&LAN", 4);
  // Copied without padding, so lanOptions must hold at least as many bytes as the header field.
  std::memcpy(header.options, description.lanOptions, sizeof header.options);
  std::memset(header.unused, ' ', sizeof header.unused);
  std::string image;
  append(&image, header);
  for (const DescribedSection& section : description.sections) {
    append(&image, fieldOf(section.id, section.platform));
    for (const DescribedServer& server : section.servers) {
      ServerRecord record;
      copyPadded(record.name, sizeof record.name, server.name);
      record.workstation = fieldOf(server.workstation, server.platform);
      append(&image, record);
    }
    // Written even for a section without servers: no counts are stored, and this marker alone
    // separates the server records from the station fields.
    image += SERVERS_END;
    for (const DescribedStation& station : section.stations)
      append(&image, fieldOf(station.id, station.platform));
    image += SECTION_END;
  }
  // An empty suffix leaves no entry at all, so the image then ends with the last section.
  if (!description.suffix.empty()) {
    SuffixEntry entry;
    std::memcpy(entry.keyword, SUFFIX_KEYWORD, sizeof entry.keyword);
    copyPadded(entry.suffix, sizeof entry.suffix, description.suffix);
    append(&image, entry);
  }
  return image;
}

std::string aliasConfigImage(const Description& description) {
  AliasHeader header;
  std::memcpy(header.magic, "&RAL", 4);
  std::memset(header.unused, ' ', sizeof header.unused);
  std::string image;
  append(&image, header);
  for (const DescribedSection& section : description.sections) {
    append(&image, fieldOf(section.id, section.platform));
    for (const DescribedAlias& alias : section.aliases) {
      AliasRecord record;
      copyPadded(record.name, sizeof record.name, alias.name);
      copyPadded(record.target, sizeof record.target, alias.target);
      append(&image, record);
    }
    // A section without aliases still gives its own field and this marker.
    image += SECTION_END;
  }
  return image;
}
