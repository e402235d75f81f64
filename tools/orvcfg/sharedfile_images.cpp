// Shared-file configuration images (see sharedfile_images.h).
#include "tools/orvcfg/sharedfile_images.h"

#include <cstring>

namespace {

// Lays out the shared-file configuration files as byte strings in memory. The database and view
// images are sized up front, zero-filled and then filled by offset; the others grow by appending.
// The put helpers check no bounds, so the string must already reach past the field being written,
// and text longer than its field is cut.
void putPadded(std::string* image, size_t at, size_t width, const std::string& text, char pad) {
  for (size_t i = 0; i < width; ++i) (*image)[at + i] = i < text.size() ? text[i] : pad;
}

// Low byte first: 340 (0x0154) is stored as 54 01, and bits above the lowest 16 are dropped.
void put16(std::string* image, size_t at, uint32_t value) {
  (*image)[at] = static_cast<char>(value & 0xFF);
  (*image)[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

constexpr size_t DBD_RECORD = 340;
constexpr size_t PCB_RECORD = 32;

}  // namespace

std::string servicesImage(const std::vector<SfServicesSection>& sections) {
  std::string image = "&SER";
  for (const SfServicesSection& section : sections) {
    std::string name(8, ' ');
    putPadded(&name, 0, 8, section.server, ' ');
    image += name;
    for (const std::string& id : section.stations) {
      std::string entry(7, ' ');
      putPadded(&entry, 0, 2, id, ' ');
      image += entry;
    }
    // No station count is stored, so this byte marks where the section's 7-byte entries stop.
    image += static_cast<char>(0xFF);
  }
  return image;
}

std::string databaseImage(const SharedFileDescription& description) {
  size_t n = description.files.size();
  std::vector<std::string> extensions;
  // Record 0 is the header, so file i sits at (i + 1) * 340. Extension records are appended later,
  // once their number is known.
  std::string image((n + 1) * DBD_RECORD, '\0');
  std::memcpy(&image[0], "DBDP", 4);
  put16(&image, 8, static_cast<uint32_t>(n));
  image[10] = description.keepCrossSystemIndex ? '1' : '0';
  for (size_t i = 0; i < n; ++i) {
    const SfFile& file = description.files[i];
    size_t r = (i + 1) * DBD_RECORD;
    putPadded(&image, r, 8, file.name, ' ');
    putPadded(&image, r + 8, 8, "", ' ');
    putPadded(&image, r + 16, 64, file.path, ' ');
    put16(&image, r + 80, file.recordLength);
    image[r + 86] = static_cast<char>(file.indexes.size());
    put16(&image, r + 89, file.segmentLength);
    image[r + 91] = 0;
    // Fifteen descriptors of 16 bytes from offset 100 end exactly at 340; a sixteenth would run
    // into the next record.
    for (size_t u = 0; u < file.indexes.size() && u < 15; ++u) {
      const SfIndex& index = file.indexes[u];
      size_t d = r + 100 + 16 * u;
      putPadded(&image, d, 8, index.name, ' ');
      image[d + 12] = index.kind;
      if (index.segments.empty()) {
        put16(&image, d + 8, index.keyLength);
        put16(&image, d + 10, index.keyOffset);
        image[d + 13] = static_cast<char>(index.keyType);
        continue;
      }
      // A composite index stores key length 0, its extension's number (from 0, across all files)
      // where a simple key has its offset, and the segment count in place of the key type.
      put16(&image, d + 8, 0);
      put16(&image, d + 10, static_cast<uint32_t>(extensions.size()));
      image[d + 13] = static_cast<char>(index.segments.size());
      std::string extension(DBD_RECORD, '\0');
      // 34 segments of 10 bytes fill the 340-byte record exactly.
      for (size_t j = 0; j < index.segments.size() && j < 34; ++j) {
        const SfSegment& s = index.segments[j];
        size_t at = 10 * j;
        extension[at] = static_cast<char>(s.kind);
        put16(&extension, at + 1, s.length);
        put16(&extension, at + 3, s.offset);
        extension[at + 5] = static_cast<char>(s.keyType);
        extension[at + 6] = static_cast<char>(s.fill);
      }
      extensions.push_back(extension);
    }
  }
  for (const std::string& extension : extensions) image += extension;
  // Two files with one composite index between them give 3 here, while the count at offset 8 stays
  // 2.
  put16(&image, 6, static_cast<uint32_t>(n + extensions.size()));
  return image;
}

std::string viewImage(const std::vector<SfView>& views) {
  std::string image((views.size() + 1) * PCB_RECORD, '\0');
  std::memcpy(&image[0], "PCBP", 4);
  put16(&image, 6, static_cast<uint32_t>(views.size()));  // kept by DEFMERGE beside the count
  put16(&image, 8, static_cast<uint32_t>(views.size()));
  for (size_t i = 0; i < views.size(); ++i) {
    size_t r = (i + 1) * PCB_RECORD;
    putPadded(&image, r, 8, views[i].name, ' ');
    putPadded(&image, r + 8, 8, views[i].file, ' ');
    putPadded(&image, r + 16, 8, views[i].index, ' ');
    putPadded(&image, r + 24, 8, "", ' ');
  }
  return image;
}

std::string collatingImage(const uint8_t table[256]) {
  std::string image(16, ' ');
  std::memcpy(&image[0], "&SEQ", 4);
  image.append(reinterpret_cast<const char*>(table), 256);
  return image;
}

std::string collatingFileName(const std::string& configuration, char suffix) {
  return configuration + ".SE" + suffix;
}
