// The server's journals "LOG.DAT" and, in journal mode 2 and 3, "LOG2.DAT": the 1,024-byte
// header, records appended behind it, reading, kind marks, reset, checkpoint, end of a unit
// and shutdown. Every record carries a CRC32C, so a torn or stale record ends the end scan
// and is never read as one. Every write goes to each journal in use; a journal that fails is
// dropped, and comes back in step when the journals reopen after a failure on another file.
// Request-loop thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sharedfile/server/configuration.h"
#include "sharedfile/server/files.h"

constexpr uint32_t LOG_HEADER_SIZE = 1024;
constexpr uint32_t LOG_HALF_HEADER = 512;
constexpr uint32_t LOG_SLOTS = 243;
constexpr uint32_t LOG_HALF_SLOTS = 118;  // slots whose word lies in the first 512 bytes
constexpr uint8_t LOG_FORMAT = 0x27;
constexpr uint32_t LOG_RESET_SIZE = 204800;

#pragma pack(push, 1)
struct LogHeader {
  uint16_t length;          // 1,024
  uint8_t format;           // 0x27
  char magic[4];            // "&LOG"
  uint8_t nameLength;       // 0: not yet taken
  char name[8];
  uint32_t identity;        // packed date and time the file was made
  uint32_t lastStop;        // packed date and time of the last shutdown or recovery
  uint32_t checkpoint;
  uint32_t end;
  uint32_t writeCounter;
  uint16_t growth;          // units of 256 bytes
  uint16_t flags;
  uint32_t firstRecord[LOG_SLOTS];  // of each slot's open unit; 0 none
  uint32_t mirrorKept;
  uint32_t mirrorSequence;
  uint16_t initialSize;     // units of 256 bytes
  uint16_t lengthAgain;     // 1,024
};

// A record: this head, the image area, the CRC32C and the length again. The CRC covers every
// byte before it except the kind byte, which is rewritten in place.
struct LogRecordHead {
  uint32_t length;
  uint8_t kind;             // LogKind
  uint8_t slot;
  uint16_t workstation;     // first character first
  uint8_t fileNameLength;   // 0: no image
  char fileName[8];
  uint16_t operation;       // first letter in the high byte
  uint32_t previous;        // of the same unit; 0 for its first record
  uint32_t crossKey;
  uint32_t sequence;
  uint32_t written;         // packed date and time
};
#pragma pack(pop)
static_assert(sizeof(LogHeader) == 1024);
static_assert(offsetof(LogHeader, identity) == 16);
static_assert(offsetof(LogHeader, checkpoint) == 24);
static_assert(offsetof(LogHeader, end) == 28);
static_assert(offsetof(LogHeader, writeCounter) == 32);
static_assert(offsetof(LogHeader, growth) == 36);
static_assert(offsetof(LogHeader, flags) == 38);
static_assert(offsetof(LogHeader, firstRecord) == 40);
static_assert(offsetof(LogHeader, firstRecord) + 4 * LOG_HALF_SLOTS == 512);
static_assert(offsetof(LogHeader, mirrorKept) == 1012);
static_assert(offsetof(LogHeader, initialSize) == 1020);
static_assert(sizeof(LogRecordHead) == 35);
static_assert(offsetof(LogRecordHead, fileNameLength) == 8);
static_assert(offsetof(LogRecordHead, operation) == 17);
static_assert(offsetof(LogRecordHead, previous) == 19);
static_assert(offsetof(LogRecordHead, crossKey) == 23);
static_assert(offsetof(LogRecordHead, sequence) == 27);
static_assert(offsetof(LogRecordHead, written) == 31);

constexpr uint32_t LOG_RECORD_TAIL = 8;  // CRC32C and the length again
// The smallest record: the head, a zero record number, the tail.
constexpr uint32_t LOG_MIN_RECORD = sizeof(LogRecordHead) + 4 + LOG_RECORD_TAIL;
static_assert(LOG_MIN_RECORD == 47);

enum LogKind : uint8_t { LOG_ORDINARY = 0, LOG_BACKED_OUT = 1, LOG_BACKOUT_LAST = 2, LOG_PREPARED = 3 };
constexpr uint16_t LOG_FLAG_RESET = 0x4000, LOG_FLAG_AFTER_RESET = 0x8000;
constexpr uint16_t LOG_FLAG_NO_RESET = 0x0800 | 0x2000;
constexpr uint8_t LOG_RECEIVING_MODE_SHIFT = 10, LOG_SENDING_MODE_SHIFT = 12;
enum PartnerJournalMode : uint8_t { PARTNER_MODE_OFF = 0, PARTNER_MODE_ARMED = 1, PARTNER_MODE_ACTIVE = 2 };

// Journal start-up codes.
enum JournalCode : uint32_t {
  JOURNAL_MISSING = 150,
  JOURNAL_OTHER_CONFIGURATION = 153,
  JOURNAL_BAD_FORMAT = 168,
  JOURNAL2_MISSING = 173,
  JOURNAL1_BAD_HEADER = 174,
  JOURNAL2_BAD_HEADER = 175,
  JOURNAL_RESET_UNFINISHED = 176,
};

struct Journal {
  FileLayer* files = nullptr;
  // Closed until opened: a second journal that is not in use is never flushed or closed,
  // which with a zero handle would act on descriptor 0.
  FileControlBlock file[2] = {{0, FILE_CLOSED}, {0, FILE_CLOSED}};
  bool inUse[2] = {false, false};
  // A journal dropped after a failure while the journals are open, and the write counter
  // then: the journal dropped last holds every write made before no journal was in use.
  bool dropped[2] = {false, false};
  uint32_t droppedAt[2] = {0, 0};
  LogHeader header = {};
  // The end the header on disk gave at the start, before the records behind it were taken in.
  uint32_t headerEnd = 0;
  uint64_t fileSize = 0;
  uint32_t pendingError = 0;     // kept from "TT" for the next request
  bool resetWanted = false;
  uint8_t mode = 0;              // journal mode: bit 0 automatic reset, bit 1 two journals
  uint32_t chainEnd[LOG_SLOTS] = {};
  uint32_t maxRecordLength = 0;
  uint8_t serverState = 0;
  uint32_t startupCode = 0;
  // The last record read or written: head, image, tail.
  std::vector<uint8_t> record;
  // Cross-system mode: the current request's unit id and sequence go into the records it
  // writes (crossKey 0 takes requestKey); recordWritten sees each record after it is
  // written (in record), so the cross-system index follows the journal. partnerModeShift
  // is the flag bit of the partner side's 2-bit mode (0: none), armed becoming active when
  // a unit writes its first record.
  uint32_t requestKey = 0;
  uint32_t requestSequence = 0;
  uint8_t partnerModeShift = 0;
  void* crossContext = nullptr;
  uint32_t (*recordWritten)(void* context, uint32_t position) = nullptr;
  // Before a slot's unit ends ("ET" commit, "RB" backout): writes the end record of a
  // partner unit.
  uint32_t (*unitEnding)(void* context, uint32_t slot, uint16_t operation) = nullptr;
  // After a reset: nothing the cross-system index points at is left.
  uint32_t (*emptied)(void* context) = nullptr;
  // Recovery backed out the slot's partner unit: its end record goes into the journal before
  // the unit's word is cleared, so that no crash leaves it closed but not ended.
  uint32_t (*unitBackedOut)(void* context, uint32_t slot, uint16_t workstation, uint32_t unit) = nullptr;
  // A primary of a mirroring pair numbers its records (offset 27) and hands each one it
  // wrote to the mirroring; the backup takes the numbers from the records it is sent.
  bool numberRecords = false;
  uint32_t mirrorSequence = 0;  // the last number given or taken
  void (*mirrorRecordWritten)(void* context, const uint8_t* record, uint32_t length,
                              uint32_t position) = nullptr;
  void* mirrorContext = nullptr;
  // The journals are not written through. written counts the writes handed to them; a sync
  // that began after the w-th write has ended makes the first w durable (durable), and the
  // journal end then (durableEnd) is the end that a header written without a sync may say:
  // the start-up scan finds the records behind it.
  uint64_t written = 0;
  uint64_t durable = 0;
  uint32_t durableEnd = LOG_HEADER_SIZE;
  // The sync thread, once started; null: syncs run in the calling thread.
  struct JournalSyncer* syncer = nullptr;
  // Unit ends cleared in the header in memory whose header has not gone to disk: it goes
  // only once the unit's records are durable (ticket: the write count at the end), and until
  // then every header written keeps the slot's word (a unit closed on disk before all its
  // records are would be redone in part). The unit is committed by its end record; the
  // header only spares the next start the walk from the word.
  struct PendingEnd {
    uint32_t slot;
    uint64_t ticket;
    uint32_t word;
  };
  std::vector<PendingEnd> pendingEnds;
  bool endQueued = false;    // the current request ended a unit (cleared by its caller)
  // A unit's first record wants a header with its word, not synced: it is written before the
  // next sync, so that the units that begin between two syncs share one write of it.
  bool headerOwed = false;
  bool owedHalf = true;      // every owed word lies in the first 512 bytes
};

// Local date and time in the journal's packed form.
uint32_t PackedNow();
uint32_t Crc32c(const void* bytes, size_t n, uint32_t crc = 0);
// The CRC a whole record of the given length carries in the 4 bytes before its trailing
// length (length at least LOG_MIN_RECORD).
uint32_t LogRecordCrc(const uint8_t* record, uint32_t length);

// The bytes of a fresh journal: header (no configuration name yet, checkpoint and end 1,024)
// and an empty record area, initial × 256 bytes in all; empty when the sizes are not usable.
std::vector<uint8_t> JournalImage(uint16_t initialSize, uint16_t growth, uint32_t identity);
// A fresh journal for a fresh file set, written as JournalImage gives it.
uint32_t CreateJournalFile(FileLayer* layer, const char* path, uint16_t initialSize,
                           uint16_t growth);

// Opens and checks the journals of the configuration and finds the true end; the start-up
// code is returned and kept in startupCode.
uint32_t JournalOpen(Journal* j, FileLayer* layer, const SharedFileConfiguration& cfg);
bool JournalUsable(const Journal* j);
// Requests of an updating class are refused while no journal is in use: this is the code.
uint32_t RefuseUnjournaled(const Journal* j, uint8_t requestClass);

// Appends a record for the slot (image: record number and record bytes, or null for an end
// record). *position gets where it went. 0, or "E1"/"E2" when no journal took it.
uint32_t WriteLogRecord(Journal* j, uint32_t slot, uint16_t workstation, uint16_t operation,
                        const char* fileName, const void* image, uint32_t imageLength,
                        uint32_t crossKey, uint32_t* position);
// Appends a record as the partner's journal holds it (the mirroring backup): it must be whole
// (length, CRC) and name a slot; written at the end with its end mark, the journal grown as
// WriteLogRecord grows it. j->record keeps it. 0, "LB" for a record that is not sound.
uint32_t AppendLogRecord(Journal* j, const uint8_t* record, uint32_t length, uint32_t* position);
// Reads the record at the position into j->record, checked; "LB" when it fails the checks.
uint32_t ReadLogRecord(Journal* j, uint32_t position);
uint32_t ReadLogRecordBefore(Journal* j, uint32_t position);
inline const LogRecordHead* RecordHead(const Journal* j) {
  return reinterpret_cast<const LogRecordHead*>(j->record.data());
}
inline const uint8_t* RecordImage(const Journal* j) { return j->record.data() + sizeof(LogRecordHead); }
inline uint32_t RecordImageLength(const Journal* j) {
  return RecordHead(j)->length - sizeof(LogRecordHead) - LOG_RECORD_TAIL;
}
// Rewrites a record's kind byte in place.
uint32_t WriteRecordKind(Journal* j, uint32_t position, uint8_t kind);
// Writes bytes at the position of every journal in use (the write counter counts it).
uint32_t WriteJournalBytes(Journal* j, uint32_t position, const void* bytes, uint32_t n);
// Writes the header and makes it durable, with every write before it.
uint32_t WriteLogHeader(Journal* j, bool half);
// The header of a unit's first record or of its end: written, not synced; it says the end
// that a completed sync covers, so that it never points past records that may be lost. The
// next sync makes it durable.
uint32_t WriteLogHeaderLater(Journal* j, bool half);
// The header the units begun since the last one want, if any, written now (not synced):
// every sync of the journals is preceded by it.
uint32_t WriteOwedHeader(Journal* j);
// Everything written to the journals so far is durable on return.
uint32_t FlushJournals(Journal* j);
// The unit ends whose records are durable go into a header written now, not synced (*wrote:
// one was); 0, or the code of a journal dropped on the way.
uint32_t WriteDurableEnds(Journal* j, bool* wrote = nullptr);
// Before a data or index file is synced: the journal records that describe its changes are
// durable first (the write-ahead rule).
void JournalBarrier(void* journal);
// The file layer's write-ahead check (FileLayer::writeAhead): the journal writes durable, and
// in *written all of them; with no sync thread it syncs the journal first.
uint64_t JournalWriteAhead(void* journal, uint64_t* written);
void CloseJournals(Journal* j);
// After a failure on another file: every journal of the open journals is flushed, closed and
// opened again. A dropped one that opens comes back in step: the record area of a journal
// that stayed in use (or, when none did, of the one dropped last) is copied into it, and the
// header in memory is written to all. True when a dropped journal came back.
bool ReopenJournals(Journal* j);
// The journals in use, the journal status a cross-system partner is told: bit 0 journal 1,
// bit 1 journal 2.
uint8_t JournalStatus(const Journal* j);
uint32_t ResetJournal(Journal* j);
// The operations whose record ends a unit ("ET", "CB", "CP" commit, "RB" backout), and those
// whose record changes a record of a data file; recovery, the mirroring backup and the
// request that ends a unit all read a journal by these.
bool EndsUnit(uint16_t operation);
bool ChangesRecord(uint16_t operation);
// Closes the slot's unit. With an operation, the end record (operation, no image) of an open
// unit is written first: the unit is committed once that record is durable, and the header
// that clears its first-record word goes later, without a sync of its own.
uint32_t EndOfUnit(Journal* j, uint32_t slot, uint16_t workstation = 0, uint16_t operation = 0);

// Takes a journal error kept by "TT"; 0 when none.
uint32_t TakePendingJournalError(Journal* j);
