// LOGLIST: lists the shared-file server's journal: the header, every record, the records of
// the units the header shows open, of one workstation, or a chain from a position forward or
// backward; with /D "LOG.DAT" and "LOG2.DAT" side by side, naming the one that is behind.
// The journals are opened for reading only, so the listing can run beside the server. Every
// length read from a journal is checked against the file before it is used.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sharedfile/server/constants.h"
#include "sharedfile/server/definitions.h"
#include "sharedfile/server/journal.h"
#include "sharedfile/utilities/utilities.h"

namespace {

// The head as the listing reads it: the record's head and the first word of its image, the
// record number (for a record without image a zero word).
constexpr uint32_t LISTED_HEAD = sizeof(LogRecordHead) + 4;
// The image and the record number are found by this offset, so a change to LogRecordHead must fail
// the build here and not shift the listing.
static_assert(LISTED_HEAD == 39);

enum ListingKind { LIST_ALL, LIST_OPEN, LIST_STATION, LIST_OPEN_STATION, LIST_HEADER, LIST_FORWARD, LIST_BACKWARD };

// The defaults are the listing without arguments: every record of the first journal. The station
// is two characters, blank padded, and from counts records, not bytes.
struct Settings {
  ListingKind kind = LIST_ALL;
  uint32_t from = 0;      // /R:n
  char station[2] = {' ', ' '};
  uint32_t chainAt = 0;   // /RBD, /RBU
  bool extra = false;     // /A
  bool both = false;      // /D
};

// reading turns true only when the header has passed its checks, and false again when a read fails
// or the journal is found behind or damaged. The file itself stays open until main closes both.
struct JournalState {
  const char* name;
  const char* variable;
  std::string path;
  UtilityFile file;
  LogHeader header{};
  uint64_t size = 0;
  bool reading = false;
};

struct SegmentEntry {
  std::string name;
  uint32_t displayLength;  // 0: shown whole
};

// The state that the listing functions share. position is where the next record is read and moves
// on with each one that is good; failed becomes the exit code 1.
struct Listing {
  Settings settings;
  std::vector<ServicesItem> items;
  JournalState journal[2] = {{"LOG.DAT", SharedFileConstants::JournalPathVariable, {}, {}, {}, 0, false},
                             {"LOG2.DAT", SharedFileConstants::SecondJournalPathVariable, {}, {}, {}, 0, false}};
  uint64_t position = LOG_HEADER_SIZE;
  std::string definitions;   // <cfg>.DBD, empty when the header names no usable configuration
  bool segmentsLoaded = false;
  std::vector<SegmentEntry> segments;
  bool failed = false;
};

// ---- command line ----

int badArgument(int number) {
  PrintMessage(21, {std::to_string(number)});
  return 1;
}

bool isSwitch(const std::string& upper, const char* text) { return upper == text; }

// Takes /RBD:n and /RBU:n. The size limit of 15 leaves ten digits, which cannot overflow the
// 64-bit sum, so the value can be checked against 32 bits afterwards.
int parseChain(Listing* l, const std::string& upper) {
  if (upper.size() < 5 || upper.size() > 15 || upper[4] != ':') return badArgument(1);
  if (upper[3] != 'D' && upper[3] != 'U') return badArgument(1);
  uint64_t at = 0;
  for (size_t i = 5; i < upper.size() && upper[i] >= '0' && upper[i] <= '9'; ++i)
    at = at * 10 + static_cast<uint64_t>(upper[i] - '0');
  // Without digits the value stays 0 and is refused here too, as is any position inside the
  // header.
  if (at < LOG_HEADER_SIZE || at > 0xFFFFFFFFu) return badArgument(1);
  l->settings.chainAt = static_cast<uint32_t>(at);
  l->settings.kind = upper[3] == 'D' ? LIST_FORWARD : LIST_BACKWARD;
  return 0;
}

int parseArguments(Listing* l, int argc, char** argv) {
  int n = argc - 1;
  if (n == 0) return 0;
  if (n >= 4) {
    PrintMessage(22);
    return 1;
  }
  std::string first = UpperCased(argv[1]);
  if (first.size() < 2 || first[0] != '/') return badArgument(1);
  bool chain = first.compare(0, 3, "/RB") == 0;
  // /H, /A and the chain switches stand alone or with /D behind them. With a third argument they
  // fall through to the loop, which does not know them and refuses them.
  if (n <= 2 && (first == "/H" || first == "/A" || chain)) {
    if (n == 2) {
      if (!isSwitch(UpperCased(argv[2]), "/D")) return badArgument(2);
      l->settings.both = true;
    }
    if (chain) return parseChain(l, first);
    if (first == "/H") l->settings.kind = LIST_HEADER;
    else l->settings.extra = true;
    return 0;
  }
  bool open = false, from = false, station = false;
  for (int i = 1; i <= n; ++i) {
    std::string a = UpperCased(argv[i]);
    std::string kept = argv[i];  // the workstation id keeps its case
    // /D counts only as the last argument; elsewhere it is refused at its own position.
    if (a == "/D" && i == n) {
      l->settings.both = true;
    } else if (a == "/O" && !open) {
      open = true;
    } else if (a.compare(0, 3, "/R:") == 0 && !from && a.size() <= 10 && a.size() > 3 &&
               IsAllDigits(a.c_str() + 3) && std::strtoul(a.c_str() + 3, nullptr, 10) != 0) {
      // The limit of ten characters leaves seven digits, so the number always fits 32 bits.
      from = true;
      l->settings.from = static_cast<uint32_t>(std::strtoul(a.c_str() + 3, nullptr, 10));
    } else if (a.compare(0, 3, "/W:") == 0 && !station && a.size() >= 4 && a.size() <= 10) {
      station = true;
      l->settings.station[0] = kept[3];
      // A one-character id is padded with a blank: /W:a is stored as 'a' and ' '.
      l->settings.station[1] = kept.size() > 4 ? kept[4] : ' ';
    } else {
      return badArgument(i);
    }
  }
  l->settings.kind = open ? (station ? LIST_OPEN_STATION : LIST_OPEN) : (station ? LIST_STATION : LIST_ALL);
  return 0;
}

// ---- the journals ----

void dropJournal(Listing* l, int k) {
  l->journal[k].reading = false;
}

int readingCount(const Listing* l) { return (l->journal[0].reading ? 1 : 0) + (l->journal[1].reading ? 1 : 0); }
// Gives 1 also when neither journal is being read, so callers must know that one is left.
int firstReading(const Listing* l) { return l->journal[0].reading ? 0 : 1; }

// The path is printed before the open, so the messages that follow can be matched to a journal. On
// a failure reading stays false, and with /D the other journal can still be listed.
bool openJournalForListing(JournalState* j) {
  j->path = JournalDirectory(j->variable) + j->name;
  std::printf("Log - %s\n", j->path.c_str());
  uint32_t error = OpenUtilityFile(j->path, UTILITY_READ, &j->file);
  if (error) {
    ReportSystemError(error, j->path);
    return false;
  }
  uint32_t done = 0;
  error = ReadUtilityFile(&j->file, 0, &j->header, LOG_HEADER_SIZE, &done);
  if (!error) error = UtilityFileSize(&j->file, &j->size);
  if (error) {
    ReportSystemError(error, j->path);
    return false;
  }
  // The header carries its length twice; a difference counts as damage, like a short header or a
  // wrong magic.
  if (done < LOG_HEADER_SIZE || std::memcmp(j->header.magic, SharedFileConstants::JournalMagic, 4) != 0 ||
      j->header.length != j->header.lengthAgain) {
    PrintLineEnd();
    PrintMessage(28, {j->path});
    return false;
  }
  if (j->header.format != LOG_FORMAT) {
    PrintMessage(401, {j->path});
    return false;
  }
  j->reading = true;
  return true;
}

// Drops the journal that is behind: the first field that differs decides.
void compareJournals(Listing* l) {
  PrintLineEnd();
  const LogHeader& a = l->journal[0].header;
  const LogHeader& b = l->journal[1].header;
  // The order is the order of weight. With equal write counters and sizes 4096 and 8192, journal 1
  // is behind, whatever the later fields hold.
  const uint64_t fields[][2] = {{a.writeCounter, b.writeCounter}, {l->journal[0].size, l->journal[1].size},
                                {a.end, b.end}, {a.lastStop, b.lastStop}, {a.checkpoint, b.checkpoint}};
  // If all five fields are equal, journal 2 is dropped, so a call always leaves one journal fewer.
  int behind = 1;
  for (const auto& f : fields) {
    if (f[0] != f[1]) {
      behind = f[0] < f[1] ? 0 : 1;
      break;
    }
  }
  dropJournal(l, behind);
  PrintMessage(97, {l->journal[behind].name});
}

bool headersDifferBesideTheCounter(const Listing* l) {
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&l->journal[0].header);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&l->journal[1].header);
  // Leaves out the four bytes at offset 32, the write counter; a difference there alone does not
  // drop a journal, and main reports it at the end.
  return std::memcmp(a, b, 32) != 0 || std::memcmp(a + 36, b + 36, LOG_HEADER_SIZE - 36) != 0;
}

enum ReadKind { READ_HEAD, READ_IMAGE, READ_WORD };

// Reads n bytes at the position from every journal being read, compares them while both are
// read, and leaves the bytes of a journal still read in buffer. *done: how many came (the
// fewer of the two). False when no journal is left.
bool readBothJournals(Listing* l, ReadKind kind, uint64_t at, uint8_t* buffer, uint32_t n, uint32_t* done) {
  // Journal 2 gets a buffer of its own only while both are read, so that the two results can be
  // compared; alone it reads straight into the caller's.
  std::vector<uint8_t> second;
  uint32_t got[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    JournalState& j = l->journal[k];
    if (!j.reading) continue;
    uint8_t* into = buffer;
    if (k == 1 && l->journal[0].reading) {
      second.resize(n);
      into = second.data();
    }
    uint32_t error = ReadUtilityFile(&j.file, at, into, n, &got[k]);
    if (error) {
      ReportSystemError(error, j.path);
      // A journal whose read fails is dropped, and the listing goes on with the other one.
      dropJournal(l, k);
    }
  }
  if (readingCount(l) == 0) return false;
  if (readingCount(l) == 2) {
    // Two heads that both start with a zero byte, as an end mark does, are not compared, since the
    // bytes behind the end may differ. For images and words the first test is enough, which also
    // keeps buffer[0] untouched when n is 0.
    bool compared = kind != READ_HEAD || buffer[0] != 0 || second[0] != 0;
    if (compared && (got[0] != got[1] || std::memcmp(buffer, second.data(), n) != 0)) {
      compareJournals(l);
      // The buffer holds journal 1's bytes; if that one was dropped, the caller must get those of
      // journal 2.
      if (l->journal[1].reading) std::memcpy(buffer, second.data(), n);
    } else {
      second.clear();
    }
  } else if (l->journal[1].reading && !second.empty()) {
    std::memcpy(buffer, second.data(), n);  // journal 1 failed its read
  }
  *done = got[firstReading(l)];
  return true;
}

bool readWord(Listing* l, uint64_t at, uint32_t* word) {
  uint32_t done = 0;
  *word = 0;
  if (!readBothJournals(l, READ_WORD, at, reinterpret_cast<uint8_t*>(word), 4, &done)) return false;
  // A short read gives 0, which callers refuse because no record has that length.
  if (done < 4) *word = 0;
  return true;
}

// The smaller size of the journals being read, so a position below it exists in each of them. The
// sizes were taken at the open, so what the server appends later is not listed.
uint64_t journalSize(const Listing* l) {
  uint64_t size = UINT64_MAX;
  for (const JournalState& j : l->journal)
    if (j.reading && j.size < size) size = j.size;
  return size == UINT64_MAX ? 0 : size;
}

// Names and drops every journal still being read, which ends the listing.
void reportDamaged(Listing* l) {
  PrintLineEnd();
  for (int k = 0; k < 2; ++k) {
    if (!l->journal[k].reading) continue;
    PrintMessage(28, {l->journal[k].path});
    dropJournal(l, k);
  }
  l->failed = true;
}

// head and recordNumber read straight from bytes, so they may be used only after readListedRecord
// returned true.
struct ListedRecord {
  uint64_t position = 0;
  std::vector<uint8_t> bytes;  // the whole record
  const LogRecordHead& head() const { return *reinterpret_cast<const LogRecordHead*>(bytes.data()); }
  uint32_t length() const { return static_cast<uint32_t>(bytes.size()); }
  uint32_t recordNumber() const {
    uint32_t n = 0;
    std::memcpy(&n, bytes.data() + sizeof(LogRecordHead), 4);
    return n;
  }
};

// The record at the position. False at the end of the journal (r empty) or on a failure
// (l->failed). The length must fit the smallest record and the journal, the trailing length
// and the CRC must agree.
bool readListedRecord(Listing* l, ListedRecord* r) {
  r->bytes.clear();
  r->position = l->position;
  uint64_t size = journalSize(l);
  if (readingCount(l) == 0) {
    l->failed = true;
    return false;
  }
  if (r->position + 4 > size) return false;  // no end mark: the journal ends here
  uint8_t head[LISTED_HEAD] = {};
  uint32_t done = 0;
  // Near the end fewer bytes than a full head may be left; head is zeroed, so the part not read
  // stays 0.
  uint32_t want = size - r->position < LISTED_HEAD ? static_cast<uint32_t>(size - r->position) : LISTED_HEAD;
  if (!readBothJournals(l, READ_HEAD, r->position, head, want, &done)) {
    l->failed = true;
    return false;
  }
  uint32_t length = 0;
  std::memcpy(&length, head, 4);
  // A zero length is the end mark, which is no failure: failed stays unset and the listing ends
  // normally.
  if (length == 0) return false;
  // The size is asked for again because the comparison in the read may have dropped a journal, and
  // the one left can have another size.
  if (length < LOG_MIN_RECORD || length > journalSize(l) - r->position) {
    reportDamaged(l);
    return false;
  }
  // The head already read is kept and only the rest is fetched. This counts on LOG_MIN_RECORD
  // being no less than LISTED_HEAD; otherwise rest would wrap.
  r->bytes.assign(head, head + LISTED_HEAD);
  r->bytes.resize(length);
  uint32_t rest = length - LISTED_HEAD;
  if (!readBothJournals(l, READ_IMAGE, r->position + LISTED_HEAD, r->bytes.data() + LISTED_HEAD, rest, &done)) {
    l->failed = true;
    return false;
  }
  uint32_t trailing = 0, crc = 0;
  std::memcpy(&crc, r->bytes.data() + length - LOG_RECORD_TAIL, 4);
  std::memcpy(&trailing, r->bytes.data() + length - 4, 4);
  // A short read, a trailing length that differs or a wrong CRC all count as damage, and the bytes
  // are cleared so that no caller prints them.
  if (done < rest || trailing != length || crc != LogRecordCrc(r->bytes.data(), length)) {
    r->bytes.clear();
    reportDamaged(l);
    return false;
  }
  // Moved only after every check: a record at 5000 with length 120 makes 5120 the next position.
  l->position = r->position + length;
  return true;
}

// ---- definitions for the images ----

// The configuration name of the header when it can name a file of the current directory.
std::string definitionsFile(const LogHeader& h) {
  uint32_t n = h.nameLength <= 8 ? h.nameLength : 0;
  std::string name = FieldText(h.name, n);
  if (!IsDefinitionName(name)) return "";
  return name + SharedFileConstants::DatabaseExtension;
}

// The server's rule for the units a record is stored in.
uint32_t displaySegmentLength(const DbdFileRecord& f) {
  uint32_t record = f.recordLength;
  uint32_t segment = (f.segmentUnset == 0 && f.segmentLength != 0) ? f.segmentLength : record;
  // No usable length: loadSegmentLengths stops at such a file. The lower bound also keeps segment
  // - 5 well above 0 in the division below.
  if (record >= 32768 || segment < 44) return UINT32_MAX;
  // 0 means the image is one piece and is shown whole.
  if (f.segmentUnset != 0 || segment == record) return 0;
  // Each unit gives up 5 bytes to its flags and value. More than 200 units are avoided by longer
  // ones: record 10000 with segment 44 would need 10000 / 39 = 256, so the length becomes 10000 /
  // 200 + 5 = 55; record 10001 rounds up to 56.
  if (record / (segment - 5) > 200) return record / 200 + 5 + (record % 200 ? 1 : 0);
  return segment;
}

void loadSegmentLengths(Listing* l) {
  // Set before anything can fail, so the file is tried only once. After a failure the files not
  // loaded have no entry, and their images are shown whole.
  l->segmentsLoaded = true;
  if (l->definitions.empty()) return;
  std::vector<uint8_t> bytes;
  if (ReadWholeFile(l->definitions, &bytes) != 0) return;
  if (bytes.size() < DBD_RECORD_BYTES || std::memcmp(bytes.data(), SharedFileConstants::DatabaseMagic, 4) != 0) return;
  DbdHeaderRecord header;
  std::memcpy(&header, bytes.data(), sizeof header);
  for (uint32_t i = 1; i <= header.fileCount; ++i) {
    if (bytes.size() < (i + 1) * uint64_t{DBD_RECORD_BYTES}) return;
    DbdFileRecord f;
    std::memcpy(&f, &bytes[i * DBD_RECORD_BYTES], sizeof f);
    uint32_t display = displaySegmentLength(f);
    if (display == UINT32_MAX) return;
    l->segments.push_back({std::string(f.name, 8), display});
  }
}

void writeBytes(const uint8_t* at, uint32_t n) {
  std::fwrite(at, 1, n, stdout);
  PrintLineEnd();
}

// The image from the record's offset 39: whole, or unit by unit for a file stored in
// segments (flags byte, 32-bit value, data, then the next unit's number).
void printImage(Listing* l, const ListedRecord& r) {
  if (!l->segmentsLoaded) loadSegmentLengths(l);
  const LogRecordHead& h = r.head();
  uint32_t nameLength = h.fileNameLength <= 8 ? h.fileNameLength : 8;
  // Padded to 8 because the entries hold the full 8-character field of the definitions.
  std::string name = Padded(std::string(h.fileName, nameLength), 8);
  uint32_t display = 0;
  for (const SegmentEntry& e : l->segments) {
    if (e.name == name) {
      display = e.displayLength;
      break;
    }
  }
  const uint8_t* image = r.bytes.data() + LISTED_HEAD;
  // The image lies between the listed head and the tail with the CRC and the trailing length.
  uint32_t left = r.length() - LISTED_HEAD - LOG_RECORD_TAIL;
  if (display == 0) return writeBytes(image, left);
  while (left > 5) {
    uint32_t value = 0;
    std::memcpy(&value, image + 1, 4);
    bool last = image[0] & 0x02;
    // Only the last unit, marked by bit 0x02, carries its data length in the value; the others are
    // full, so with display 55 they hold 50 bytes.
    uint32_t data = last ? value : display - 5;
    // The unit's own length is bounded by what the record holds before it is written.
    if (data > left - 5) data = left - 5;
    writeBytes(image + 5, data);
    // A unit takes 5 bytes in front of its data and 4 behind for the next unit's number. Leaving
    // when data + 9 reaches left keeps the subtraction below from wrapping; with 50 data bytes
    // each step is 59.
    if (last || data + 9 >= left) {
      // What follows the last unit (the after image of a replace) is shown whole.
      if (last && left > display + 4) writeBytes(image + display, left - display);
      return;
    }
    left -= data + 9;
    image += data + 9;
  }
}

// ---- output ----

std::string number10(uint64_t value) { return Padded(std::to_string(value), 10); }

// One header line: message with a column per journal (10 blanks for a journal 1 not read, empty
// for a journal 2 not read).
void headerLine(const Listing* l, uint32_t message, std::string (*column)(const LogHeader&)) {
  std::string a = l->journal[0].reading ? column(l->journal[0].header) : std::string(10, ' ');
  std::string b = l->journal[1].reading ? column(l->journal[1].header) : std::string();
  PrintMessage(message, {a, b});
}

void printJournalHeader(Listing* l) {
  PrintLineEnd();
  if (l->settings.both) PrintMessage(58, {"0          ", "LOG.DAT", "LOG2.DAT"});
  else PrintMessage(58, {"0", "", ""});
  headerLine(l, 59, [](const LogHeader& h) { return number10(h.length); });
  headerLine(l, 60, [](const LogHeader& h) { return Padded(PackedDate(h.identity), 10); });
  headerLine(l, 61, [](const LogHeader& h) { return Padded(PackedTime(h.identity), 10); });
  headerLine(l, 62, [](const LogHeader& h) { return Padded(PackedDate(h.lastStop), 10); });
  headerLine(l, 63, [](const LogHeader& h) { return Padded(PackedTime(h.lastStop), 10); });
  headerLine(l, 92, [](const LogHeader& h) { return number10(h.initialSize); });
  headerLine(l, 64, [](const LogHeader& h) { return number10(h.growth); });
  headerLine(l, 65, [](const LogHeader& h) {
    return Padded(std::string(h.name, h.nameLength <= 8 ? h.nameLength : 0), 10);
  });
  headerLine(l, 66, [](const LogHeader& h) { return number10(h.end); });
  for (uint32_t slot = 0; slot < LOG_SLOTS; ++slot) {
    // Follows the same blank rule as headerLine, which cannot be used here because its column
    // function is a plain pointer and cannot capture the slot.
    auto word = [&](int k) {
      return l->journal[k].reading ? number10(l->journal[k].header.firstRecord[slot])
                                   : std::string(k == 0 ? 10 : 0, ' ');
    };
    // The first slots belong to the items of the services configuration, in their order; the slots
    // behind them are numbered from 0 again.
    if (slot < l->items.size()) {
      PrintMessage(67, {std::string(l->items[slot].text, 7), word(0), word(1)});
    } else {
      PrintMessage(68, {Padded(std::to_string(slot - l->items.size()), 3, 'R'), word(0), word(1)});
    }
  }
  headerLine(l, 69, [](const LogHeader& h) { return number10(h.lengthAgain); });
  if (!l->settings.extra) return;
  headerLine(l, 101, [](const LogHeader& h) { return number10(h.checkpoint); });
  // The status values are packed in the flags word, two bits each down to bit 8 and then one bit:
  // flags 0x8000 shows 2 on this line and 0 on the next ones.
  headerLine(l, 102, [](const LogHeader& h) { return std::to_string((h.flags >> 14) & 3); });
  headerLine(l, 410, [](const LogHeader& h) { return std::to_string((h.flags >> 12) & 3); });
  headerLine(l, 411, [](const LogHeader& h) { return std::to_string((h.flags >> 10) & 3); });
  headerLine(l, 417, [](const LogHeader& h) { return std::to_string((h.flags >> 8) & 3); });
  headerLine(l, 418, [](const LogHeader& h) { return std::to_string((h.flags >> 7) & 1); });
  headerLine(l, 419, [](const LogHeader& h) { return number10(h.mirrorSequence); });
  headerLine(l, 420, [](const LogHeader& h) { return number10(h.mirrorKept); });
  headerLine(l, 103, [](const LogHeader& h) { return number10(h.writeCounter); });
}

void printJournalRecord(Listing* l, const ListedRecord& r, uint32_t ordinal) {
  const LogRecordHead& h = r.head();
  PrintLineEnd();
  // Ordinal 0 comes from a chain listing, which does not start at the first record and so has no
  // number to show.
  if (ordinal != 0) {
    if (!l->settings.both) PrintMessage(58, {std::to_string(ordinal), "", ""});
    else if (readingCount(l) == 2) PrintMessage(109, {std::to_string(ordinal)});
    else PrintMessage(108, {std::to_string(ordinal), l->journal[firstReading(l)].name});
  }
  PrintMessage(93, {PackedDate(h.written)});
  PrintMessage(94, {PackedTime(h.written)});
  PrintMessage(70, {std::to_string(r.position)});
  PrintMessage(59, {std::to_string(h.length), ""});
  PrintMessage(71, {std::to_string(h.kind)});
  PrintMessage(72, {std::to_string(h.previous)});
  // Only a slot behind the items gets this line, with its number counted from there: with 3 items,
  // slot 5 is shown as 2.
  if (h.slot >= l->items.size()) PrintMessage(73, {std::to_string(h.slot - l->items.size())});
  const char* station = reinterpret_cast<const char*>(&h.workstation);
  PrintMessage(74, {std::string(station, 2)});
  PrintMessage(76, {std::string(h.fileName, h.fileNameLength <= 8 ? h.fileNameLength : 8)});
  // The high byte is the first character, so 0x4142 prints as AB.
  char operation[3] = {static_cast<char>(h.operation >> 8), static_cast<char>(h.operation & 0xFF), 0};
  PrintMessage(77, {operation});
  if (h.crossKey != 0) PrintMessage(408, {std::to_string(h.crossKey)});
  if (h.sequence != 0) PrintMessage(409, {std::to_string(h.sequence)});
  PrintMessage(75, {std::to_string(r.recordNumber())});
  // A record of the minimum length has no image.
  if (r.length() > LOG_MIN_RECORD) {
    PrintMessage(78);
    printImage(l, r);
  }
  uint32_t trailing = 0;
  std::memcpy(&trailing, r.bytes.data() + r.length() - 4, 4);
  PrintMessage(69, {std::to_string(trailing), ""});
}

bool ofStation(const Listing* l, const LogRecordHead& h) {
  const char* station = reinterpret_cast<const char*>(&h.workstation);
  return station[0] == l->settings.station[0] && station[1] == l->settings.station[1];
}

// ---- the listings ----

void listRecords(Listing* l) {
  bool station = l->settings.kind == LIST_STATION;
  PrintLineEnd();
  if (station) PrintMessage(56, {std::string(l->settings.station, 2)});
  else PrintMessage(55);
  printJournalHeader(l);
  if (readingCount(l) == 2 && headersDifferBesideTheCounter(l)) compareJournals(l);
  ListedRecord r;
  uint32_t ordinal = 0;
  while (readListedRecord(l, &r)) {
    ++ordinal;
    // The ordinal counts every record, also those of other workstations, so /R:n means the same
    // record with and without /W.
    if (ordinal >= l->settings.from && (!station || ofStation(l, r.head()))) printJournalRecord(l, r, ordinal);
  }
  // With 10 records in the journal /R:11 gives this message and /R:10 still prints the last one.
  // After a damaged record it is left out, because the count is then incomplete.
  if (!l->failed && l->settings.from >= ordinal + 1) {
    PrintLineEnd();
    PrintMessage(91);
  }
}

void listOpenUnits(Listing* l) {
  bool station = l->settings.kind == LIST_OPEN_STATION;
  PrintLineEnd();
  PrintMessage(57);
  printJournalHeader(l);
  if (readingCount(l) == 2 && headersDifferBesideTheCounter(l)) compareJournals(l);
  uint32_t chain[LOG_SLOTS];
  // A working copy, since each entry moves along its chain while the header must stay as it was
  // read.
  std::memcpy(chain, l->journal[firstReading(l)].header.firstRecord, sizeof chain);
  bool any = false;
  for (uint32_t c : chain) any = any || c != 0;
  if (!any) {
    PrintLineEnd();
    PrintMessage(80);
    return;
  }
  ListedRecord r;
  uint32_t ordinal = 0, printed = 0;
  while (readListedRecord(l, &r)) {
    ++ordinal;
    const LogRecordHead& h = r.head();
    if ((station && !ofStation(l, h)) || h.slot >= LOG_SLOTS) continue;
    uint32_t& entry = chain[h.slot];
    // An entry holds the position of the unit's first record and later that of the last one met.
    // With entry 5000, the record at 5000 with previous 0 belongs; then the entry is 5000 still,
    // and a record at 5600 with previous 5000 belongs and makes it 5600. An entry of 0 means the
    // slot has no open unit.
    bool belongs = entry != 0 && ((h.previous != 0 && h.previous == entry) ||
                                  (h.previous == 0 && r.position == entry));
    if (!belongs) continue;
    if (ordinal >= l->settings.from) {
      printJournalRecord(l, r, ordinal);
      ++printed;
    }
    // Moved also for records that /R kept from being printed; otherwise the later records of the
    // chain would no longer match.
    entry = static_cast<uint32_t>(r.position);
  }
  if (printed > 0) return;
  PrintLineEnd();
  PrintMessage(!l->failed && l->settings.from >= ordinal + 1 ? 91 : 80);
}

// The position comes from the command line and may point anywhere, so it is accepted only if the
// lengths at both ends of a record agree.
bool chainStart(Listing* l, uint64_t* start) {
  uint64_t at = l->settings.chainAt;
  uint64_t size = journalSize(l);
  uint32_t length = 0, other = 0;
  if (l->settings.kind == LIST_FORWARD) {
    if (at + 4 > size || !readWord(l, at, &length)) return false;
    if (length < LOG_MIN_RECORD || length > size - at) return false;
    if (!readWord(l, at + length - 4, &other)) return false;
    *start = at;
  } else {
    // Backward, the position is the end of a record, and the four bytes in front of it are its
    // trailing length: at 5000 a length of 200 gives the start 4800, where the same length must
    // stand.
    if (at > size || !readWord(l, at - 4, &length)) return false;
    if (length < LOG_MIN_RECORD || length > at - LOG_HEADER_SIZE) return false;
    *start = at - length;
    if (!readWord(l, *start, &other)) return false;
  }
  return length == other && length != 0;
}

void listChain(Listing* l) {
  if (readingCount(l) == 2 && headersDifferBesideTheCounter(l)) compareJournals(l);
  uint64_t start = 0;
  if (!chainStart(l, &start)) {
    // A chain switch is always the first argument, hence the fixed number.
    PrintMessage(21, {"1"});
    l->failed = true;
    return;
  }
  l->position = start;
  ListedRecord r;
  if (l->settings.kind == LIST_FORWARD) {
    while (readListedRecord(l, &r)) printJournalRecord(l, r, 0);
    return;
  }
  for (;;) {
    if (!readListedRecord(l, &r)) {
      if (!l->failed) reportDamaged(l);  // a chain backward never meets the end mark
      return;
    }
    printJournalRecord(l, r, 0);
    // The record right behind the header is the first one, so nothing is left to read.
    if (r.position == LOG_HEADER_SIZE) return;
    uint32_t before = 0;
    if (!readWord(l, r.position - 4, &before)) {
      l->failed = true;
      return;
    }
    // The length in front is checked before it is used, so the next position cannot fall into the
    // header.
    if (before < LOG_MIN_RECORD || before > r.position - LOG_HEADER_SIZE) {
      reportDamaged(l);
      return;
    }
    // readListedRecord has moved the position forward, so it is set back here to the start of the
    // record in front.
    l->position = r.position - before;
  }
}

int openJournals(Listing* l) {
  // Without /D the first journal is the only one, and its failure ends the run; with /D one usable
  // journal is enough.
  if (!openJournalForListing(&l->journal[0]) && !l->settings.both) return 1;
  if (l->settings.both) {
    openJournalForListing(&l->journal[1]);
    if (readingCount(l) == 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_TIME, "");
  static Listing l;
  ShowBanner();
  // The items come first because the header listing names its slots by them.
  if (ReadServicesCfg(&l.items)) return 1;
  if (parseArguments(&l, argc, argv)) return 1;
  if (openJournals(&l)) return 1;
  // openJournals has made sure that a journal is being read, so firstReading gives a checked
  // header here.
  l.definitions = definitionsFile(l.journal[firstReading(&l)].header);
  switch (l.settings.kind) {
    case LIST_HEADER:
      printJournalHeader(&l);
      if (readingCount(&l) == 2 && headersDifferBesideTheCounter(&l)) compareJournals(&l);
      break;
    case LIST_ALL:
    case LIST_STATION:
      listRecords(&l);
      break;
    case LIST_OPEN:
    case LIST_OPEN_STATION:
      listOpenUnits(&l);
      break;
    case LIST_FORWARD:
    case LIST_BACKWARD:
      listChain(&l);
      break;
  }
  // If both are still read, no comparison found a difference, and the counter is the one header
  // field that was left out; neither journal is dropped for it.
  if (readingCount(&l) == 2 && l.journal[0].header.writeCounter != l.journal[1].header.writeCounter) {
    PrintLineEnd();
    bool firstBehind = l.journal[0].header.writeCounter < l.journal[1].header.writeCounter;
    PrintMessage(97, {firstBehind ? "LOG.DAT" : "LOG2.DAT"});
  }
  for (JournalState& j : l.journal) CloseUtilityFile(&j.file);
  std::fflush(stdout);
  if (l.settings.kind == LIST_HEADER) return 0;
  // A damaged record, a failed read or a refused chain position gives 1, even when records were
  // printed before it.
  return l.failed ? 1 : 0;
}
