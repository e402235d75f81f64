#include "sharedfile/server/journal.h"

#include <cstring>
#include <ctime>

#include "sharedfile/server/constants.h"
#include "sharedfile/server/journalsync.h"
#include "sharedfile/server/requests.h"

namespace {

uint32_t journalCode(int k) { return k == 0 ? uint32_t{REPLY_E1} : uint32_t{REPLY_E2}; }

void markDropped(Journal* j, int k) {
  j->inUse[k] = false;
  j->dropped[k] = true;
  j->droppedAt[k] = j->header.writeCounter;
}

// A journal that failed is flushed, closed and not written again until the journals reopen.
uint32_t dropJournal(Journal* j, int k) {
  FlushFile(j->files, &j->file[k]);
  CloseFile(j->files, &j->file[k]);
  markDropped(j, k);
  return journalCode(k);
}

int readingJournal(const Journal* j) { return j->inUse[0] ? 0 : (j->inUse[1] ? 1 : -1); }

// Writes to every journal in use; the first drop's code, or 0.
uint32_t writeAll(Journal* j, uint32_t position, const void* bytes, uint32_t n) {
  j->header.writeCounter++;
  j->written++;
  uint32_t result = 0;
  for (int k = 0; k < 2; ++k) {
    if (!j->inUse[k]) continue;
    uint32_t error = SeekUnit(j->files, &j->file[k], position);
    if (error == 0) error = WriteUnits(j->files, &j->file[k], bytes, n);
    if (error && !result) result = dropJournal(j, k);
  }
  if (!JournalUsable(j) && !result) result = REPLY_E1;
  return result;
}

uint32_t readFrom(Journal* j, int k, uint32_t position, void* bytes, uint32_t n) {
  return SeekAndRead(j->files, &j->file[k], position, bytes, n);
}

uint32_t recordCrc(const uint8_t* r, uint32_t length) { return LogRecordCrc(r, length); }

// A record image in the buffer whose lengths and CRC agree.
bool recordIsWhole(const uint8_t* r, uint32_t n) {
  uint32_t crc = 0, trailing = 0;
  std::memcpy(&crc, r + n - LOG_RECORD_TAIL, 4);
  std::memcpy(&trailing, r + n - 4, 4);
  return trailing == n && crc == recordCrc(r, n);
}

bool headerLengthsSound(const LogHeader& h) {
  return h.length == LOG_HEADER_SIZE && h.lengthAgain == LOG_HEADER_SIZE;
}
bool headerFormatSound(const LogHeader& h) {
  return h.format == LOG_FORMAT && std::memcmp(h.magic, SharedFileConstants::JournalMagic, 4) == 0;
}

uint32_t openJournal(Journal* j, int k, const char* fileName) {
  std::string path = SpecialFilePath(k == 0 ? SharedFileConstants::JournalPathVariable
                                            : SharedFileConstants::SecondJournalPathVariable,
                                     fileName);
  PrepareFileBlock(&j->file[k], path.c_str(), FILE_JOURNAL);
  uint32_t error = OpenExisting(j->files, &j->file[k], 1);
  if (error == 0) j->inUse[k] = true;
  return error;
}

uint32_t takeFileSize(Journal* j) {
  int k = readingJournal(j);
  if (k < 0) return REPLY_E1;
  uint32_t bytes = 0;
  uint32_t error = FileSizeInUnits(j->files, &j->file[k], &bytes, nullptr);
  if (error) return error;
  j->fileSize = bytes;
  return 0;
}

// Takes in every whole record behind the header's end position: a record shorter than the
// smallest, past the file, or whose lengths or CRC disagree ends the scan.
void scanEnd(Journal* j, int k) {
  std::vector<uint8_t> r;
  uint32_t position = j->header.end;
  j->headerEnd = position;
  while (position + 4 <= j->fileSize) {
    uint32_t n = 0;
    if (readFrom(j, k, position, &n, 4)) break;
    if (n < LOG_MIN_RECORD || n > j->fileSize - position || n > j->maxRecordLength) break;
    r.resize(n);
    if (readFrom(j, k, position, r.data(), n)) break;
    if (!recordIsWhole(r.data(), n)) break;
    position += n;
  }
  j->header.end = position;
}

// Two journals whose counters differ: a crash fell between the writes of one operation. The
// later header that is sound wins; its tail and header are copied to the other journal.
uint32_t alignJournals(Journal* j, const LogHeader& second) {
  bool secondLater = second.writeCounter > j->header.writeCounter;
  int from = secondLater ? 1 : 0, to = 1 - from;
  uint32_t start = j->header.end < second.end ? j->header.end : second.end;
  if (secondLater) j->header = second;
  scanEnd(j, from);
  uint32_t stop = j->header.end + 4;
  std::vector<uint8_t> tail(stop > start ? stop - start : 0);
  if (!tail.empty() && readFrom(j, from, start, tail.data(), static_cast<uint32_t>(tail.size()))) {
    return secondLater ? JOURNAL2_BAD_HEADER : JOURNAL1_BAD_HEADER;
  }
  uint32_t error = 0;
  if (!tail.empty()) {
    error = SeekUnit(j->files, &j->file[to], start);
    if (!error) error = WriteUnits(j->files, &j->file[to], tail.data(), static_cast<uint32_t>(tail.size()));
  }
  if (!error) error = SeekUnit(j->files, &j->file[to], 0);
  if (!error) error = WriteUnits(j->files, &j->file[to], &j->header, LOG_HEADER_SIZE);
  if (!error) return 0;
  return to == 0 ? JOURNAL1_BAD_HEADER : JOURNAL2_BAD_HEADER;
}

uint32_t failOpen(Journal* j, uint32_t code) {
  CloseJournals(j);
  j->startupCode = code;
  return code;
}

}  // namespace

uint32_t LogRecordCrc(const uint8_t* r, uint32_t length) {
  uint8_t zero = 0;
  uint32_t crc = Crc32c(r, 4);
  crc = Crc32c(&zero, 1, crc);  // the kind byte is rewritten in place: it counts as 0
  return Crc32c(r + 5, length - LOG_RECORD_TAIL - 5, crc);
}

uint32_t Crc32c(const void* bytes, size_t n, uint32_t crc) {
  static uint32_t table[256];
  static bool made = false;
  if (!made) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      table[i] = c;
    }
    made = true;
  }
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t PackedNow() {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  uint32_t year = t.tm_year + 1900 >= 1980 ? static_cast<uint32_t>(t.tm_year + 1900 - 1980) : 0;
  return (year << 25) | (static_cast<uint32_t>(t.tm_mon) << 21) |
         (static_cast<uint32_t>(t.tm_mday) << 16) | (static_cast<uint32_t>(t.tm_hour) << 11) |
         (static_cast<uint32_t>(t.tm_min) << 5) | static_cast<uint32_t>(t.tm_sec / 2);
}

std::vector<uint8_t> JournalImage(uint16_t initialSize, uint16_t growth, uint32_t identity) {
  if (initialSize < LOG_HEADER_SIZE / 256 + 1 || growth == 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(initialSize) * 256, 0);
  LogHeader h{};
  h.length = h.lengthAgain = LOG_HEADER_SIZE;
  h.format = LOG_FORMAT;
  std::memcpy(h.magic, SharedFileConstants::JournalMagic, 4);
  h.identity = identity;
  h.checkpoint = h.end = LOG_HEADER_SIZE;
  h.growth = growth;
  h.initialSize = initialSize;
  std::memcpy(bytes.data(), &h, sizeof h);
  return bytes;
}

uint32_t CreateJournalFile(FileLayer* layer, const char* path, uint16_t initialSize,
                           uint16_t growth) {
  std::vector<uint8_t> bytes = JournalImage(initialSize, growth, PackedNow());
  if (bytes.empty()) return 87;
  return WriteNewFile(layer, path, bytes.data(), static_cast<uint32_t>(bytes.size()), FILE_JOURNAL);
}

bool JournalUsable(const Journal* j) { return j->inUse[0] || j->inUse[1]; }

uint32_t RefuseUnjournaled(const Journal* j, uint8_t requestClass) {
  bool updating = requestClass == CLASS_BATCH || requestClass == CLASS_ONLINE ||
                  requestClass == CLASS_FILE;
  if (!updating || JournalUsable(j)) return 0;
  return (j->mode & 2) && j->startupCode == JOURNAL2_MISSING ? uint32_t{REPLY_E2} : uint32_t{REPLY_E1};
}

uint32_t JournalOpen(Journal* j, FileLayer* layer, const SharedFileConfiguration& cfg) {
  j->files = layer;
  j->mode = cfg.settings.journalMode;
  j->inUse[0] = j->inUse[1] = false;
  j->dropped[0] = j->dropped[1] = false;
  j->pendingError = 0;
  j->resetWanted = false;
  std::memset(j->chainEnd, 0, sizeof j->chainEnd);
  uint32_t largest = cfg.largestJournalRecord > cfg.recordBufferSize ? cfg.largestJournalRecord
                                                                     : cfg.recordBufferSize;
  // Room for a replace of the largest record: two images beside the fixed part.
  j->maxRecordLength = 2 * largest + 2 * 65536 / 256 * 4 + LOG_MIN_RECORD + 8;
  // A journal that is there but cannot be opened is a file error, not a missing journal.
  if (uint32_t error = openJournal(j, 0, SharedFileConstants::JournalFile)) {
    return failOpen(j, IsMissingFileError(error) ? uint32_t{JOURNAL_MISSING} : EXIT_FILE_ERROR);
  }
  bool two = (j->mode & 2) != 0;
  if (uint32_t error = two ? openJournal(j, 1, SharedFileConstants::SecondJournalFile) : 0) {
    return failOpen(j, IsMissingFileError(error) ? uint32_t{JOURNAL2_MISSING} : EXIT_FILE_ERROR);
  }
  LogHeader second{};
  if (two) {
    if (readFrom(j, 1, 0, &second, sizeof second) || !headerLengthsSound(second)) {
      return failOpen(j, JOURNAL2_BAD_HEADER);
    }
  }
  if (readFrom(j, 0, 0, &j->header, sizeof j->header) || !headerLengthsSound(j->header)) {
    return failOpen(j, JOURNAL1_BAD_HEADER);
  }
  if (!headerFormatSound(j->header) || (two && !headerFormatSound(second))) {
    return failOpen(j, JOURNAL_BAD_FORMAT);
  }
  const char* name = cfg.settings.configurationName;
  size_t nameLength = strnlen(name, 8);
  for (const LogHeader* h : {&j->header, two ? &second : nullptr}) {
    if (!h || h->nameLength == 0) continue;
    if (h->nameLength != nameLength || std::memcmp(h->name, name, nameLength) != 0) {
      return failOpen(j, JOURNAL_OTHER_CONFIGURATION);
    }
  }
  if (takeFileSize(j)) return failOpen(j, JOURNAL1_BAD_HEADER);
  if (two && second.writeCounter != j->header.writeCounter) {
    uint32_t code = alignJournals(j, second);
    if (code) return failOpen(j, code);
  }
  j->header.nameLength = static_cast<uint8_t>(nameLength);
  std::memset(j->header.name, ' ', sizeof j->header.name);
  std::memcpy(j->header.name, name, nameLength);
  if ((j->header.flags & LOG_FLAG_RESET) && !(j->header.flags & LOG_FLAG_AFTER_RESET) &&
      j->header.checkpoint == 0) {
    return failOpen(j, JOURNAL_RESET_UNFINISHED);
  }
  scanEnd(j, 0);
  // The count goes on across openings: a sync thread compares it with what it covered.
  j->durable = j->written;
  j->pendingEnds.clear();
  j->durableEnd = j->header.end;
  layer->beforeDataSync = JournalBarrier;
  layer->writeAhead = JournalWriteAhead;
  layer->beforeDataSyncContext = j;
  j->startupCode = 0;
  return 0;
}

uint32_t TakePendingJournalError(Journal* j) {
  uint32_t code = j->pendingError;
  j->pendingError = 0;
  return code;
}

namespace {

// A header written: what it covers of the owed one is owed no more.
void headerWritten(Journal* j, uint32_t n) {
  if (n == LOG_HEADER_SIZE || j->owedHalf) {
    j->headerOwed = false;
    j->owedHalf = true;
  }
}

}  // namespace

uint32_t WriteLogHeader(Journal* j, bool half) {
  // The records it counts are durable before it, so that it says the true end.
  if (uint32_t code = FlushJournals(j)) return code;
  uint32_t n = half ? LOG_HALF_HEADER : LOG_HEADER_SIZE;
  if (uint32_t code = writeAll(j, 0, &j->header, n)) return code;
  headerWritten(j, n);
  return FlushJournals(j);
}

namespace {

// The header as it may reach the disk now, as writeAll writes it (the counter one up): the
// end a completed sync covers, and the words of units whose end is not durable yet.
void diskImage(const Journal* j, LogHeader* image) {
  *image = j->header;
  image->writeCounter++;
  if (image->end > j->durableEnd) image->end = j->durableEnd;
  for (const Journal::PendingEnd& e : j->pendingEnds) {
    if (image->firstRecord[e.slot] == 0) image->firstRecord[e.slot] = e.word;
  }
}

bool halfWillDo(const Journal* j, bool half) {
  for (const Journal::PendingEnd& e : j->pendingEnds) half = half && e.slot < LOG_HALF_SLOTS;
  return half;
}

}  // namespace

uint32_t WriteLogHeaderLater(Journal* j, bool half) {
  if (j->syncer) TakeSyncResults(j);
  LogHeader image;
  diskImage(j, &image);
  uint32_t n = halfWillDo(j, half) ? LOG_HALF_HEADER : LOG_HEADER_SIZE;
  uint32_t code = writeAll(j, 0, &image, n);
  headerWritten(j, n);
  return code;
}

uint32_t WriteOwedHeader(Journal* j) {
  if (!j->headerOwed || !JournalUsable(j)) return 0;
  return WriteLogHeaderLater(j, j->owedHalf);
}

uint32_t WriteDurableEnds(Journal* j, bool* wrote) {
  if (wrote) *wrote = false;
  if (j->pendingEnds.empty()) return 0;
  if (j->syncer) TakeSyncResults(j);
  uint64_t covered = 0;
  bool half = true;
  auto& ends = j->pendingEnds;
  for (size_t i = 0; i < ends.size();) {
    if (ends[i].ticket <= j->durable) {
      covered = ends[i].ticket > covered ? ends[i].ticket : covered;
      half = half && ends[i].slot < LOG_HALF_SLOTS;
      ends[i] = ends.back();
      ends.pop_back();
    } else {
      ++i;
    }
  }
  if (covered == 0) return 0;
  LogHeader image;
  diskImage(j, &image);
  // It carries the words of units begun since the last header too.
  uint32_t n = halfWillDo(j, half && j->owedHalf) ? LOG_HALF_HEADER : LOG_HEADER_SIZE;
  uint32_t code = writeAll(j, 0, &image, n);
  headerWritten(j, n);
  if (wrote) *wrote = true;
  return code;
}

void JournalBarrier(void* journal) {
  Journal* j = static_cast<Journal*>(journal);
  if (JournalUsable(j) && j->durable < j->written) FlushJournals(j);
}

uint64_t JournalWriteAhead(void* journal, uint64_t* written) {
  Journal* j = static_cast<Journal*>(journal);
  *written = j->written;
  if (!JournalUsable(j)) return j->written;  // nothing a sync could cover
  if (!j->syncer) {
    // The caller's thread syncs: the records first, then the write.
    if (j->durable < j->written) FlushJournals(j);
    *written = j->written;
    return j->written;
  }
  // No sync is asked for here: the unit's end asks for one, and an idle loop for the rest.
  return SyncedWrites(j);
}

namespace {

// Writes j->record (a whole record and four zero bytes behind it) at the journal end and
// grows the file as needed; the record becomes the slot's chain end.
uint32_t appendRecord(Journal* j, uint32_t slot, uint32_t* position) {
  uint32_t n = static_cast<uint32_t>(j->record.size()) - 4;
  const uint8_t* r = j->record.data();
  uint32_t at = j->header.end;
  uint32_t zero = 0;
  // A record the request fails with must not stay where the next start's end scan would
  // take it in: a journal that took it before the other failed gets the end mark back.
  auto failed = [&](uint32_t code) {
    if (JournalUsable(j)) writeAll(j, at, &zero, 4);
    return code;
  };
  // The record and the end mark in one write.
  if (uint32_t code = writeAll(j, at, r, n + 4)) return failed(code);
  if (at + static_cast<uint64_t>(n) + 4 > j->fileSize) {
    uint64_t step = static_cast<uint64_t>(j->header.growth ? j->header.growth : 1) * 256;
    while (at + static_cast<uint64_t>(n) + 4 > j->fileSize) j->fileSize += step;
    if (uint32_t code = writeAll(j, static_cast<uint32_t>(j->fileSize - 4), &zero, 4)) return failed(code);
    // With the sync thread the next sync makes the new size durable with the records in it,
    // before any reply or data write that needs them: the loop does not wait for it here.
    if (j->syncer) SyncSoon(j);
    else if (uint32_t code = FlushJournals(j)) return failed(code);
  }
  if ((j->mode & 1) && j->fileSize > LOG_RESET_SIZE) j->resetWanted = true;
  j->chainEnd[slot] = at;
  j->header.end = at + n;
  j->record.resize(n);
  if (position) *position = at;
  return 0;
}

}  // namespace

uint32_t WriteLogRecord(Journal* j, uint32_t slot, uint16_t workstation, uint16_t operation,
                        const char* fileName, const void* image, uint32_t imageLength,
                        uint32_t crossKey, uint32_t* position) {
  if (uint32_t code = TakePendingJournalError(j)) return code;
  if (!JournalUsable(j)) return REPLY_E1;
  if (slot >= LOG_SLOTS) return REPLY_LB;
  uint32_t zeroImage = 0;
  if (!image || imageLength == 0) {
    image = &zeroImage;
    imageLength = 4;
  }
  uint32_t n = static_cast<uint32_t>(sizeof(LogRecordHead)) + imageLength + LOG_RECORD_TAIL;
  if (n > j->maxRecordLength) return REPLY_LB;
  if (j->header.firstRecord[slot] == 0) {
    // The slot's last unit ends on disk before a header shows the next one there: a header
    // with the new word, durable before the old end record, would hide the old unit.
    for (const Journal::PendingEnd& e : j->pendingEnds) {
      if (e.slot != slot) continue;
      if (j->syncer && e.ticket > j->durable) TakeSyncResults(j);
      if (e.ticket > j->durable)
        if (uint32_t code = FlushJournals(j)) return code;
      break;
    }
    j->header.firstRecord[slot] = j->header.end;
    if (j->partnerModeShift &&
        ((j->header.flags >> j->partnerModeShift) & 3) == PARTNER_MODE_ARMED) {
      j->header.flags = static_cast<uint16_t>((j->header.flags & ~(3u << j->partnerModeShift)) |
                                              (PARTNER_MODE_ACTIVE << j->partnerModeShift));
    }
    j->headerOwed = true;
    j->owedHalf = j->owedHalf && slot < LOG_HALF_SLOTS;
  }
  j->record.assign(n + 4, 0);
  uint8_t* r = j->record.data();
  LogRecordHead head{};
  head.length = n;
  head.kind = LOG_ORDINARY;
  head.slot = static_cast<uint8_t>(slot);
  head.workstation = workstation;
  size_t nameLength = fileName ? strnlen(fileName, 8) : 0;
  head.fileNameLength = static_cast<uint8_t>(nameLength);
  std::memset(head.fileName, ' ', sizeof head.fileName);
  if (nameLength) std::memcpy(head.fileName, fileName, nameLength);
  head.operation = operation;
  head.previous = j->chainEnd[slot];
  head.crossKey = crossKey ? crossKey : j->requestKey;
  // A partner's request numbers its own records; a primary of a pair numbers the others.
  head.sequence = j->requestSequence;
  if (j->numberRecords && head.sequence == 0) head.sequence = ++j->mirrorSequence;
  head.written = PackedNow();
  std::memcpy(r, &head, sizeof head);
  std::memcpy(r + sizeof head, image, imageLength);
  uint32_t crc = recordCrc(r, n);
  std::memcpy(r + n - LOG_RECORD_TAIL, &crc, 4);
  std::memcpy(r + n - 4, &n, 4);
  uint32_t at = 0;
  if (uint32_t code = appendRecord(j, slot, &at)) return code;
  if (position) *position = at;
  if (j->mirrorRecordWritten) j->mirrorRecordWritten(j->mirrorContext, j->record.data(), n, at);
  return j->recordWritten ? j->recordWritten(j->crossContext, at) : 0;
}

uint32_t AppendLogRecord(Journal* j, const uint8_t* record, uint32_t length, uint32_t* position) {
  if (!JournalUsable(j)) return REPLY_E1;
  if (length < LOG_MIN_RECORD || length > j->maxRecordLength || !recordIsWhole(record, length))
    return REPLY_LB;
  uint32_t slot = reinterpret_cast<const LogRecordHead*>(record)->slot;
  if (slot >= LOG_SLOTS) return REPLY_LB;
  j->record.assign(record, record + length);
  j->record.resize(length + 4, 0);
  return appendRecord(j, slot, position);
}

uint32_t ReadLogRecord(Journal* j, uint32_t position) {
  int k = readingJournal(j);
  if (k < 0) return REPLY_E1;
  uint32_t end = j->header.end, n = 0;
  if (position < LOG_HEADER_SIZE || position >= end || end - position < 4) return REPLY_LB;
  if (readFrom(j, k, position, &n, 4)) return dropJournal(j, k);
  if (n < LOG_MIN_RECORD || n > j->maxRecordLength || n > end - position) return REPLY_LB;
  j->record.resize(n);
  if (readFrom(j, k, position, j->record.data(), n)) return dropJournal(j, k);
  return recordIsWhole(j->record.data(), n) ? 0u : uint32_t{REPLY_LB};
}

uint32_t ReadLogRecordBefore(Journal* j, uint32_t position) {
  int k = readingJournal(j);
  if (k < 0) return REPLY_E1;
  uint32_t n = 0;
  if (position > j->header.end + 4 || position < LOG_HEADER_SIZE + LOG_MIN_RECORD) return REPLY_LB;
  if (readFrom(j, k, position - 4, &n, 4)) return dropJournal(j, k);
  if (n < LOG_MIN_RECORD || n > j->maxRecordLength || n > position - LOG_HEADER_SIZE) {
    return REPLY_LB;
  }
  return ReadLogRecord(j, position - n);
}

uint32_t WriteRecordKind(Journal* j, uint32_t position, uint8_t kind) {
  return writeAll(j, position + 4, &kind, 1);
}

uint32_t WriteJournalBytes(Journal* j, uint32_t position, const void* bytes, uint32_t n) {
  return writeAll(j, position, bytes, n);
}

namespace {

uint32_t syncJournals(Journal* j) {
  if (j->syncer) return SyncThroughSyncer(j);
  if (uint32_t code = WriteOwedHeader(j)) return code;
  uint64_t written = j->written;
  uint32_t end = j->header.end;
  uint32_t result = 0;
  for (int k = 0; k < 2; ++k) {
    if (!j->inUse[k]) continue;
    if (FlushFile(j->files, &j->file[k]) && !result) result = dropJournal(j, k);
  }
  if (!JournalUsable(j) && !result) result = REPLY_E1;
  if (!result || JournalUsable(j)) {
    j->durable = written;
    j->durableEnd = end;
  }
  return result;
}

}  // namespace

uint32_t FlushJournals(Journal* j) {
  if (uint32_t code = syncJournals(j)) return code;
  // The units ended meanwhile: their records are durable now, so their header may go.
  bool wrote = false;
  uint32_t code = WriteDurableEnds(j, &wrote);
  uint32_t synced = wrote && JournalUsable(j) ? syncJournals(j) : 0;
  return code ? code : synced;
}

void CloseJournals(Journal* j) {
  WriteOwedHeader(j);
  // No sync of the thread's may still be on its way to a handle closed here.
  if (j->syncer && JournalUsable(j)) SyncThroughSyncer(j);
  for (int k = 0; k < 2; ++k) {
    if (j->file[k].handle != FILE_CLOSED) {
      FlushFile(j->files, &j->file[k]);
      CloseFile(j->files, &j->file[k]);
    }
    j->inUse[k] = false;
    j->dropped[k] = false;
  }
}

namespace {

// Copies the bytes [from, to) of journal `source` into journal k.
uint32_t copyJournalBytes(Journal* j, int source, int k, uint32_t from, uint32_t to) {
  std::vector<uint8_t> bytes(65536);
  for (uint32_t at = from; at < to;) {
    uint32_t n = to - at < bytes.size() ? to - at : static_cast<uint32_t>(bytes.size());
    if (uint32_t error = readFrom(j, source, at, bytes.data(), n)) return error;
    uint32_t error = SeekUnit(j->files, &j->file[k], at);
    if (!error) error = WriteUnits(j->files, &j->file[k], bytes.data(), n);
    if (error) return error;
    at += n;
  }
  return 0;
}

// Journal k, opened again after it was dropped, takes the record area and end mark of the
// journal `source` (itself when it holds them already) and the file size of the others.
uint32_t bringInStep(Journal* j, int source, int k) {
  uint32_t end = j->header.end, zero = 0;
  uint32_t error = source == k ? 0 : copyJournalBytes(j, source, k, LOG_HEADER_SIZE, end + 4);
  if (!error) error = SeekUnit(j->files, &j->file[k], end);
  if (!error) error = WriteUnits(j->files, &j->file[k], &zero, 4);
  if (!error && j->fileSize >= end + 8) error = SeekUnit(j->files, &j->file[k], static_cast<uint32_t>(j->fileSize - 4));
  if (!error && j->fileSize >= end + 8) error = WriteUnits(j->files, &j->file[k], &zero, 4);
  return error;
}

}  // namespace

bool ReopenJournals(Journal* j) {
  if (j->syncer && JournalUsable(j)) SyncThroughSyncer(j);
  int count = (j->mode & 2) ? 2 : 1;
  bool returning[2] = {false, false};
  for (int k = 0; k < count; ++k) {
    // Journals that are closed stay closed.
    if (!j->inUse[k] && !j->dropped[k]) continue;
    FileControlBlock& f = j->file[k];
    if (f.handle != FILE_CLOSED) {
      FlushFile(j->files, &f);
      CloseFile(j->files, &f);
    }
    if (OpenExisting(j->files, &f, 1) != 0) {
      if (j->inUse[k]) markDropped(j, k);
      continue;
    }
    returning[k] = !j->inUse[k];
  }
  // The journal that holds every write: one still in use, else the returning one dropped last.
  int source = j->inUse[0] ? 0 : (count > 1 && j->inUse[1] ? 1 : -1);
  for (int k = 0; source < 0 && k < count; ++k) {
    int other = 1 - k;
    if (returning[k] && !(other < count && returning[other] && j->droppedAt[other] > j->droppedAt[k])) source = k;
  }
  if (source < 0) return false;
  bool cameBack = false;
  for (int k : {source, 1 - source}) {
    if (k >= count || !returning[k]) continue;
    if (j->inUse[source] || k == source) {
      if (bringInStep(j, source, k) == 0) {
        j->inUse[k] = true;
        j->dropped[k] = false;
        cameBack = true;
        continue;
      }
    }
    CloseFile(j->files, &j->file[k]);
  }
  if (!cameBack) return false;
  WriteLogHeader(j, false);
  return (returning[0] && j->inUse[0]) || (returning[1] && j->inUse[1]);
}

uint8_t JournalStatus(const Journal* j) {
  return static_cast<uint8_t>((j->inUse[0] ? 1 : 0) | (j->inUse[1] ? 2 : 0));
}

uint32_t ResetJournal(Journal* j) {
  // Units ended in the old generation are closed on disk before it is erased.
  if (uint32_t code = FlushJournals(j)) return code;
  uint32_t oldEnd = j->header.end;
  j->header.checkpoint = j->header.end = j->headerEnd = LOG_HEADER_SIZE;
  j->header.flags = static_cast<uint16_t>((j->header.flags & 0x3FFF) | LOG_FLAG_RESET);
  // An empty journal has no record to number from: the header keeps the last number.
  j->header.mirrorSequence = j->mirrorSequence;
  // The old generation is erased before the header says the journal is empty, so that no
  // stale record behind the new end can be taken for a new one.
  std::vector<uint8_t> zeros(65536, 0);
  for (uint32_t at = LOG_HEADER_SIZE; at < oldEnd + 4;) {
    uint32_t n = oldEnd + 4 - at < zeros.size() ? oldEnd + 4 - at : static_cast<uint32_t>(zeros.size());
    if (uint32_t code = writeAll(j, at, zeros.data(), n)) return code;
    at += n;
  }
  // WriteLogHeader makes the zeros durable before it.
  if (uint32_t code = WriteLogHeader(j, true)) return code;
  uint64_t size = static_cast<uint64_t>(j->header.initialSize) * 256;
  if (size < LOG_HEADER_SIZE + 4) size = LOG_HEADER_SIZE + 4;
  for (int k = 0; k < 2; ++k) {
    if (!j->inUse[k]) continue;
    uint32_t error = EnsureOpen(j->files, &j->file[k]);
    if (!error) error = j->files->host->truncate(j->file[k].handle, size);
    if (error) dropJournal(j, k);
    else j->file[k].knownSize = size;
  }
  j->fileSize = size;
  j->durableEnd = LOG_HEADER_SIZE;
  j->resetWanted = false;
  if (!JournalUsable(j)) return REPLY_E1;
  return j->emptied ? j->emptied(j->crossContext) : 0;
}

bool EndsUnit(uint16_t operation) {
  return operation == RequestCode('E', 'T') || operation == RequestCode('R', 'B') ||
         operation == RequestCode('C', 'B') || operation == RequestCode('C', 'P');
}

bool ChangesRecord(uint16_t operation) {
  return operation == RequestCode('I', 'S') || operation == RequestCode('D', 'L') ||
         operation == RequestCode('R', 'P');
}

uint32_t EndOfUnit(Journal* j, uint32_t slot, uint16_t workstation, uint16_t operation) {
  if (slot >= LOG_SLOTS) return 0;
  if (operation && j->header.firstRecord[slot] != 0) {
    if (uint32_t code = WriteLogRecord(j, slot, workstation, operation, nullptr, nullptr, 0, 0, nullptr))
      return code;
  }
  j->chainEnd[slot] = 0;
  if (j->header.firstRecord[slot] == 0) return 0;
  // The reply waits for the sync that covers the end record; the header that closes the
  // unit goes once that sync is done (WriteDurableEnds) and is made durable by the next.
  j->pendingEnds.push_back({slot, j->written, j->header.firstRecord[slot]});
  j->header.firstRecord[slot] = 0;
  j->endQueued = true;
  return 0;
}
