// The server's file layer: every data, index, lock, journal and trace file is a
// FileControlBlock addressed in units; at most the open-file limit of them hold a handle
// (the HandleWindow, least recently used closed first, reopened at its position). Every
// operation's result passes through IoErrorHandler, which turns the first failure of a
// request into a trace record, a dump, an alert and the reply "CE" or "EP". On top: the
// 46-byte FileHeader, units, the checked free chain and chained records. Request-loop
// thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/datafiles.h"

constexpr uint32_t FILE_NAME_SIZE = 96;
constexpr int32_t FILE_CLOSED = -1;

enum FileRole : uint8_t {
  FILE_ORDINARY = 0,  // data and index files: in the HandleWindow
  FILE_JOURNAL = 1,   // stays open; written through
  FILE_LOCKS = 2,     // lock index files: stay open, their errors are ignored
  FILE_RESIDENT = 3,  // cross-system index: stays open
};

struct FileControlBlock {
  uint32_t position;  // byte offset of the file pointer
  int32_t handle;     // FILE_CLOSED when closed
  uint16_t unitSize;
  uint8_t role;       // FileRole
  uint8_t readOnly;   // configuration files: read only, shared with every reader
  uint64_t knownSize; // bytes, while the handle is open: a failed append is cut back to it
  char fileName[FILE_NAME_SIZE];  // full path as the system shows it
};

// Preparing a block: handle -1, unit size and position 0, the name copied (cut to fit).
void PrepareFileBlock(FileControlBlock* file, const char* name, uint8_t role = FILE_ORDINARY,
                      bool readOnly = false);

#pragma pack(push, 1)
struct FileHeader {
  int32_t freeHead;        // -1 when empty
  uint32_t freeCount;
  uint32_t rootOrJournal;  // data file: journal end; index file: root page (0 empty)
  uint32_t closedNextUnit; // next unit at the last orderly close
  uint32_t nextUnit;       // first never-used unit; 1 in a new file
  uint8_t isIndex;
  uint8_t state;           // FileState
  uint8_t openCounter;
  uint8_t nameLength;
  char name[8];
  uint16_t segmentLengthPlus2;
  uint8_t indexCount;
  uint16_t checksum;
  uint8_t stampLength;     // 8
  char stamp[8];
};
#pragma pack(pop)
static_assert(sizeof(FileHeader) == 46);
static_assert(offsetof(FileHeader, rootOrJournal) == 8);
static_assert(offsetof(FileHeader, nextUnit) == 16);
static_assert(offsetof(FileHeader, isIndex) == 20);
static_assert(offsetof(FileHeader, state) == 21);
static_assert(offsetof(FileHeader, nameLength) == 23);
static_assert(offsetof(FileHeader, name) == 24);
static_assert(offsetof(FileHeader, segmentLengthPlus2) == 32);
static_assert(offsetof(FileHeader, indexCount) == 34);
static_assert(offsetof(FileHeader, checksum) == 35);
static_assert(offsetof(FileHeader, stampLength) == 37);
static_assert(offsetof(FileHeader, stamp) == 38);

enum FileState : uint8_t { FILE_CLEAN = 0, FILE_CHANGED = 1, FILE_ALL_WRITTEN = 2 };

constexpr const char* DATA_FILE_STAMP = "VRSN0220";
constexpr const char* INDEX_FILE_STAMP = "VROS0221";

// LinkWord values at the start of a data-file unit or a free index page.
constexpr int32_t LINK_LIVE = 0;
constexpr int32_t LINK_CHAIN_END = -1;
constexpr int32_t LINK_DELETED_IN_UNIT = -2;

// A data or index file: its header and block, as the header lies in memory.
struct HeaderedFile {
  FileHeader header;
  FileControlBlock file;
};

// Win32 errors the layer itself reports.
constexpr uint32_t ERROR_SHORT_READ = 222;
constexpr uint32_t ERROR_SHORT_WRITE = 112;
constexpr uint32_t EXIT_FILE_ERROR = 151;

// What the layer tells the rest of the server. Every hook may be null.
struct FileLayerHooks {
  void* context;
  // A trace record of kind 31: low byte of the error, the unit, the file's name.
  void (*traceFileError)(void* context, uint8_t error, uint32_t unit, const char* name);
  // A trace record of kind 31 for a damaged free chain.
  void (*traceFreeChain)(void* context, const char* name, int32_t unit);
  void (*dumpTrace)(void* context);
  // "AN" to "SMGR    ": class '1' or '2', the drive letter of the file.
  void (*sendAlert)(void* context, char alertClass, char drive);
  // Flush, close and reopen the journals in use after a failure on another file.
  void (*reopenJournals)(void* context);
  // A journal failure while the server state byte is 0: the journal answers "E1"/"E2".
  void (*keepJournalError)(void* context, uint32_t error, const FileControlBlock* file);
  // Start-up or after "ES": the text goes to the console and the program ends with 151.
  void (*fatal)(void* context, const char* text);
};

constexpr uint32_t WINDOW_SLOTS = 265;
constexpr uint32_t DEFAULT_OPEN_FILE_LIMIT = 255;
constexpr uint32_t REPLY_DATA_CAPACITY = 256;

struct FileLayer {
  const HostFileMethods* host;
  FileLayerHooks hooks;
  // Windows drive letter to directory; "" maps "C:\X" to "X" in the current directory.
  const char* driveRoot;

  FileControlBlock* window[WINDOW_SLOTS];
  uint32_t windowStart;  // WINDOW_SLOTS minus the limit
  uint32_t windowCount;

  uint32_t lastError;
  bool serving;           // false during start-up and after "ES"
  bool inTick;            // "TT": a failure is traced but the tick answers normally
  bool crossSystemMode;   // free chains kept in descending order
  bool byteSwapped;       // the requester reads numbers most significant byte first
  bool fileSetOpening;    // "GF": a missing file is an error
  uint8_t* serverState;   // the journal's state byte; null reads as 0
  uint16_t transferUnitSize;  // during a one-shot transfer: the file's own unit size

  // The current request's outcome.
  bool failureReported;
  uint32_t returnCode;
  uint8_t replyData[REPLY_DATA_CAPACITY];
  uint32_t replyLength;
  uint32_t replyCapacity;
  // A journal failure kept for "OL" and "EI".
  uint32_t keptJournalCode;
  char keptJournalText[FILE_NAME_SIZE + 8];
  // Set by fatal failures while the hooks cannot end the program (tests).
  uint32_t fatalCode;
  // Called before a data or index file is synced or closed: the journal records of its
  // changes must be durable before its pages may be.
  void (*beforeDataSync)(void* context);
  void* beforeDataSyncContext;
  // The write-ahead rule for every write to a data or index file: its durable journal write
  // count, with the journal's write count in *written (same context). With no sync thread it
  // syncs the journal first; else a write made before the journal's records are durable is
  // held in memory (reads see it) until DrainHeldWrites finds a completed sync covering them.
  uint64_t (*writeAhead)(void* context, uint64_t* written);
  struct HeldWrites* held;  // null while none is held
};

void InitFileLayer(FileLayer* layer, const HostFileMethods* host, uint32_t openFileLimit);
// A new open-file limit (the "/F:n" switch): the files open so far are closed, to be reopened
// at their positions when next used.
void SetOpenFileLimit(FileLayer* layer, uint32_t openFileLimit);
// Clears the outcome before a request; replyCapacity is what the reply data area holds.
void BeginFileRequest(FileLayer* layer, uint32_t replyCapacity);

// Block operations. Each returns the Win32 error (0 on success) after IoErrorHandler saw it.
uint32_t EnsureOpen(FileLayer* layer, FileControlBlock* file);
uint32_t OpenExisting(FileLayer* layer, FileControlBlock* file, uint16_t unitSize);
uint32_t CreateFile(FileLayer* layer, FileControlBlock* file, uint16_t unitSize);
uint32_t CloseFile(FileLayer* layer, FileControlBlock* file);
uint32_t ReadUnits(FileLayer* layer, FileControlBlock* file, void* buffer, uint32_t count);
uint32_t WriteUnits(FileLayer* layer, FileControlBlock* file, const void* buffer,
                    uint32_t count);
uint32_t SeekUnit(FileLayer* layer, FileControlBlock* file, uint32_t unit);
uint32_t SeekAndRead(FileLayer* layer, FileControlBlock* file, uint32_t unit, void* buffer,
                     uint32_t count);
uint32_t FlushFile(FileLayer* layer, FileControlBlock* file);
// Issues the held writes that a completed journal sync covers, in the order they were made;
// a failure is traced and the write stays held (the file's next flush fails with it).
uint32_t DrainHeldWrites(FileLayer* layer);
// Writes held for data and index files (0: every journal record before them was durable).
size_t HeldWriteCount(const FileLayer* layer);
uint32_t FileSizeInUnits(FileLayer* layer, FileControlBlock* file, uint32_t* units,
                         uint32_t* remainder);
bool IsMissingFileError(uint32_t error);

// Creates (or empties) the file and writes the bytes in one piece, then closes it.
uint32_t WriteNewFile(FileLayer* layer, const char* name, const void* bytes, uint32_t size,
                      uint8_t role = FILE_ORDINARY);

// Header and unit operations on data and index files.
uint32_t ReadUnit(FileLayer* layer, HeaderedFile* f, uint32_t unit, void* buffer,
                  uint16_t oneShotSize = 0);
uint32_t WriteUnit(FileLayer* layer, HeaderedFile* f, uint32_t unit, const void* buffer,
                   uint16_t oneShotSize = 0);
uint32_t WriteHeader(FileLayer* layer, HeaderedFile* f);
struct FileIdentity {
  const char* name;  // the definition's name, up to 8 characters
  uint16_t segmentLength;
  uint8_t indexCount;
  uint16_t checksum;
  bool isIndex;
  uint32_t journalEnd;
};
uint32_t CreateHeaderedFile(FileLayer* layer, HeaderedFile* f, uint16_t unitSize,
                            const FileIdentity& identity);
// A missing file gives its error without a failure reply (unless the file set is opening).
uint32_t OpenHeaderedFile(FileLayer* layer, HeaderedFile* f, uint16_t unitSize);
uint32_t CloseHeaderedFile(FileLayer* layer, HeaderedFile* f, uint32_t journalEnd = 0);
// The header is checked before it is used: a damaged one gives "FC" and is never followed.
bool HeaderIsSound(const HeaderedFile* f, uint32_t fileUnits);

// Free-chain purposes, the one byte of "FC" reply data.
enum AllocationPurpose : uint8_t { ALLOC_SINGLE = 1, ALLOC_CHAIN_FIRST = 2, ALLOC_CHAIN_NEXT = 3 };
// A unit from the free chain (checked) or appended. On "FC" the header is left untouched.
uint32_t AllocateUnit(FileLayer* layer, HeaderedFile* f, bool append, uint8_t purpose,
                      uint32_t* unit);
// Walks the free chain from its head to -1: false for a link outside the file or a cycle
// (more links than the file has units). *links gets the number of free units walked.
bool FreeChainWalks(FileLayer* layer, HeaderedFile* f, uint32_t* links = nullptr);
// Returns a unit to the chain; a data-file unit that is not live, deleted or the head is
// left alone (a second free is refused with false).
bool FreeUnit(FileLayer* layer, HeaderedFile* f, uint32_t unit, uint32_t* error);
// A data-file unit that is the last of the file and not on the free chain is cut off (the
// file and its next unit shrink) instead of freed; false when it is not the last.
bool GiveBackLastUnit(FileLayer* layer, HeaderedFile* f, uint32_t unit, uint32_t* error);
uint32_t WriteLinkWord(FileLayer* layer, HeaderedFile* f, uint32_t unit, int32_t link);
// Marks the header changed: state 0 -> 1 writes the header at once.
uint32_t MarkFileChanged(FileLayer* layer, HeaderedFile* f, bool writeNow = true);

// Records of a data file. A file whose defined record length fits its segment keeps each
// record in one unit; a longer one keeps chains of units. A failed write gives the units
// back and leaves the header and the file as they were.
uint32_t WriteNewRecord(FileLayer* layer, HeaderedFile* f, uint32_t definedLength,
                        const void* record, uint32_t length, uint32_t* recordNumber);
// Reads record n into buffer (capacity bytes); *length gets its length. A chain that leaves
// the file, loops or outgrows the definition is refused (error 1392), never followed.
uint32_t ReadRecord(FileLayer* layer, HeaderedFile* f, uint32_t definedLength,
                    uint32_t recordNumber, void* buffer, uint32_t capacity, uint32_t* length);
// How many units a record of the given length takes, and their images (LinkWords 0) laid out
// in the given units, as WriteNewRecord writes them.
uint32_t RecordUnitCount(const HeaderedFile* f, uint32_t definedLength, uint32_t length);
void LayOutRecordUnits(const HeaderedFile* f, uint32_t definedLength, const void* record,
                       uint32_t length, const uint32_t* units, uint32_t count, uint8_t* images);
// Writes count unit images to the given units, one write per run of consecutive unit numbers,
// so that a record's units are torn by a crash in as few places as the free chain allows.
uint32_t WriteUnitRuns(FileLayer* layer, HeaderedFile* f, const uint8_t* images,
                       const uint32_t* units, uint32_t count);
// The units of record n, first to last (a chain is checked as ReadRecord checks it).
uint32_t RecordUnits(FileLayer* layer, HeaderedFile* f, uint32_t definedLength,
                     uint32_t recordNumber, uint32_t* units, uint32_t capacity, uint32_t* count);
// Frees every unit of record n.
uint32_t FreeRecord(FileLayer* layer, HeaderedFile* f, uint32_t definedLength,
                    uint32_t recordNumber);
constexpr uint32_t ERROR_FILE_CORRUPT = 1392;

// The system call's path for a name in the system's form: a drive letter and its colon
// become the layer's driveRoot, backslashes slashes, "." and ".." resolved. False when it
// does not fit or climbs above its start (the root, or the current directory).
bool LocalPathOf(const FileLayer* layer, const char* name, char* path, size_t size);
// Deletes the file of a closed block; a missing file is no error.
uint32_t DeleteClosedFile(FileLayer* layer, const FileControlBlock* file);
// Reports a failure that the layer did not see (a check of the caller): same steps as for
// an operation's error.
uint32_t ReportFileError(FileLayer* layer, FileControlBlock* file, uint32_t error);
