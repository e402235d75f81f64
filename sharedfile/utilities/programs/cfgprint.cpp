// CFGPRINT: prints the shared-file configuration of the current directory: every data file
// of <cfg>.DBD with its indexes and key segments, then every view of <cfg>.PCB; or one data
// file and its views. Counts and record numbers read from the files are checked against the
// records the files hold.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sharedfile/server/constants.h"
#include "sharedfile/server/definitions.h"
#include "sharedfile/utilities/utilities.h"

namespace {

// Lists a configuration in two passes over files read whole into memory, the definitions first and
// the views after them. main hands one Settings from the argument parser to both passes and goes
// on only while the return code is 0, so a failure in the definitions keeps the views from being
// listed. Each pass tests the magic before it uses the header's count, and tests that a record
// lies within the bytes read before copying it out. The segments of a composite key lie in
// extension records behind the file records and are fetched while their index is printed.
struct Settings {
  std::string configuration = SharedFileConstants::DefaultConfiguration;
  std::string file;  // /D: the start of a data file's name; empty for all
};

int parseArguments(Settings* s, int argc, char** argv) {
  if (argc > 3) {
    PrintMessage(22);
    return 1;
  }
  bool seen[2] = {false, false};
  for (int i = 1; i < argc; ++i) {
    std::string a = UpperCased(argv[i]);
    std::string name = a.size() > 3 ? a.substr(3) : "";
    int which = a.size() > 3 && a[0] == '/' && a[2] == ':' ? (a[1] == 'C' ? 0 : a[1] == 'D' ? 1 : -1) : -1;
    // The test for a negative number comes first because it guards seen[which]. A switch given
    // twice is refused like an unknown one, with its position in the message.
    if (which < 0 || seen[which] || !IsDefinitionName(name)) {
      PrintMessage(21, {std::to_string(i)});
      return 1;
    }
    seen[which] = true;
    (which == 0 ? s->configuration : s->file) = name;
  }
  return 0;
}

// Types 0xF1 to 0xFF give SE1 to SEF from the low four bits, which fills text[4] exactly with its
// terminator. A type that is none of the known ones is shown as 0.
std::string keyTypeText(uint8_t type) {
  if (type == '1') return "1";
  if (type == '3') return "3";
  if (type >= 0xF1) {
    char text[4];
    std::snprintf(text, sizeof text, "SE%X", type & 0x0F);
    return text;
  }
  return "0";
}

struct Definitions {
  std::string name;
  std::vector<uint8_t> bytes;
  uint32_t records = 0;
  uint32_t fileCount = 0;
  // There is no bounds check here: callers compare i with records first.
  const uint8_t* record(uint32_t i) const { return &bytes[i * uint64_t{DBD_RECORD_BYTES}]; }
};

bool damaged(const std::string& file) {
  PrintMessage(28, {file});
  return false;
}

// The segments of a composite index: its extension record, within the file, with at most 34.
bool segmentsOf(const Definitions& d, const DbdIndexDescriptor& x, std::vector<DbdKeySegment>* out) {
  // Extension records follow the header and the file records, and keyOffset counts from the first
  // of them: with 5 files, keyOffset 2 is record 5 + 1 + 2 = 8.
  uint64_t at = uint64_t{d.fileCount} + 1 + x.keyOffset;
  // For a composite index keyType holds the number of segments, so it bounds the copy below.
  if (at >= d.records || x.keyType > DBD_MAX_SEGMENTS) return damaged(d.name);
  out->resize(x.keyType);
  std::memcpy(out->data(), d.record(static_cast<uint32_t>(at)), x.keyType * sizeof(DbdKeySegment));
  return true;
}

bool printFile(const Definitions& d, const DbdFileRecord& f) {
  if (f.indexCount > DBD_MAX_INDEXES) return damaged(d.name);
  PrintLineEnd();
  PrintMessage(33, {std::string(f.name, 8)});
  if (f.secondName[0] != ' ') PrintMessage(34, {std::string(f.secondName, 8)});
  PrintMessage(35, {std::string(f.path, 64)});
  PrintMessage(36, {std::to_string(f.recordLength)});
  // A segment length of 43 or less is not shown; the record length stands in for it. With
  // segmentUnset the line shows 0.
  uint32_t segment = f.segmentUnset != 0 ? 0 : (f.segmentLength > 43 ? f.segmentLength : f.recordLength);
  PrintMessage(37, {std::to_string(segment)});
  PrintMessage(39, {std::to_string(f.indexCount)});
  PrintLineEnd();
  for (uint32_t u = 0; u < f.indexCount; ++u) {
    const DbdIndexDescriptor& x = f.indexes[u];
    PrintMessage(40, {std::string(x.name, 8)});
    std::vector<DbdKeySegment> segments;
    // A keyLength of 0 marks a composite index, whose length must be summed from its segments.
    if (x.keyLength == 0 && !segmentsOf(d, x, &segments)) return false;
    uint32_t keyLength = x.keyLength;
    // Segments of kind 1 are printed below but add nothing to the key length: lengths 4, 2 (kind
    // 1) and 6 give 10.
    for (const DbdKeySegment& s : segments)
      if (s.kind != 1) keyLength += s.length;
    PrintMessage(41, {std::to_string(keyLength)});
    PrintMessage(43, {std::string(1, static_cast<char>(x.kind))});
    if (x.keyLength != 0) {
      PrintMessage(42, {std::to_string(x.keyOffset)});
      PrintMessage(44, {keyTypeText(x.keyType)});
    }
    for (const DbdKeySegment& s : segments) {
      PrintMessage(402, {std::string(1, s.kind >= 1 && s.kind <= 3 ? static_cast<char>('0' + s.kind) : '0')});
      if (s.kind == 2 || s.kind == 3) {
        char fill[5];
        std::snprintf(fill, sizeof fill, "0x%02X", s.fill);
        PrintMessage(403, {fill});
      }
      PrintMessage(404, {std::to_string(s.length)});
      PrintMessage(405, {std::to_string(s.offset)});
      PrintMessage(406, {keyTypeText(s.keyType)});
    }
    PrintLineEnd();
  }
  return true;
}

// This is a prefix test, so CUST also matches CUSTOMER. The start must not be longer than the
// field.
bool startsWith(const char* field, const std::string& start) {
  return std::memcmp(field, start.data(), start.size()) == 0;
}

int listDatabase(const Settings& s) {
  Definitions d;
  d.name = s.configuration + SharedFileConstants::DatabaseExtension;
  if (uint32_t error = ReadWholeFile(d.name, &d.bytes)) return ReportSystemError(error, d.name);
  // The division drops a partial record at the end, so an index below records is backed by whole
  // bytes.
  d.records = static_cast<uint32_t>(d.bytes.size() / DBD_RECORD_BYTES);
  if (d.records == 0 || std::memcmp(d.bytes.data(), SharedFileConstants::DatabaseMagic, 4) != 0) {
    PrintMessage(28, {d.name});
    return 1;
  }
  DbdHeaderRecord header;
  std::memcpy(&header, d.record(0), sizeof header);
  d.fileCount = header.fileCount;
  bool listedOne = false;
  for (uint32_t i = 1; i <= d.fileCount; ++i) {
    // The count is checked record by record, so the files in front of the missing record are still
    // printed.
    if (i >= d.records) {
      PrintMessage(28, {d.name});
      return 1;
    }
    DbdFileRecord f;
    std::memcpy(&f, d.record(i), sizeof f);
    if (!s.file.empty() && !startsWith(f.name, s.file)) continue;
    if (!listedOne) {
      PrintLineEnd();
      PrintMessage(32);
    }
    listedOne = true;
    if (!printFile(d, f)) return 1;
    // With /D only the first file that matches is listed.
    if (!s.file.empty()) break;
  }
  if (!s.file.empty() && !listedOne) {
    PrintMessage(47, {s.file, d.name});
    return 1;
  }
  if (s.file.empty() && !listedOne) {
    PrintLineEnd();
    PrintMessage(32);
  }
  return 0;
}

int listViews(const Settings& s) {
  std::string name = s.configuration + SharedFileConstants::ViewExtension;
  std::vector<uint8_t> bytes;
  if (uint32_t error = ReadWholeFile(name, &bytes)) return ReportSystemError(error, name);
  if (bytes.size() < PCB_RECORD_BYTES || std::memcmp(bytes.data(), SharedFileConstants::ViewMagic, 4) != 0) {
    PrintMessage(28, {name});
    return 1;
  }
  uint16_t count = static_cast<uint16_t>(bytes[PCB_COUNT_OFFSET] | (bytes[PCB_COUNT_OFFSET + 1] << 8));
  PrintLineEnd();
  PrintMessage(45);
  for (uint32_t i = 1; i <= count; ++i) {
    // Record i ends at (i + 1) times the record size, since the header takes place 0.
    if ((i + 1) * uint64_t{PCB_RECORD_BYTES} > bytes.size()) {
      PrintMessage(28, {name});
      return 1;
    }
    PcbRecord v;
    std::memcpy(&v, &bytes[i * PCB_RECORD_BYTES], sizeof v);
    if (!s.file.empty() && !startsWith(v.fileName, s.file)) continue;
    PrintLineEnd();
    PrintMessage(46, {std::string(v.name, 8)});
    PrintMessage(33, {std::string(v.fileName, 8)});
    PrintMessage(40, {std::string(v.indexName, 8)});
  }
  PrintLineEnd();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  ShowBanner();
  int rc = parseArguments(&s, argc, argv);
  if (rc == 0) rc = listDatabase(s);
  if (rc == 0) rc = listViews(s);
  std::fflush(stdout);
  return rc;
}
