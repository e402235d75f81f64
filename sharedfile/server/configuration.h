// What the shared-file server reads before its first request: the switches, the special
// files' directories, the workstation table from "SERVICES.CFG", the file and index
// definitions of <cfg>.DBD, the views of <cfg>.PCB and the collating tables. Each step
// returns 0 or its start-up code (the process's exit code); every count, length and offset
// read from a file is checked before use. Start-up thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sharedfile/server/files.h"

// Start-up codes.
enum StartupCode : uint32_t {
  STARTUP_OK = 0,
  STARTUP_DBD_MISSING = 144,
  STARTUP_PCB_MISSING = 145,
  STARTUP_UNKNOWN_FILE = 147,
  STARTUP_BAD_INDEX = 148,
  STARTUP_BAD_MAGIC = 149,
  STARTUP_FILE_ERROR = 151,
  STARTUP_BAD_SWITCH = 154,
  STARTUP_BAD_RECORD_LENGTH = 155,
  STARTUP_BAD_SERVICES = 157,
  STARTUP_DOUBLE_BYTE = 158,
  STARTUP_NO_MEMORY = 166,
  STARTUP_COLLATING_MISSING = 169,
};

constexpr uint32_t MAX_SLOTS = 243;
constexpr uint32_t MAX_INDEXES = 15;
constexpr uint32_t MAX_KEY_SEGMENTS = 34;
constexpr uint32_t DBD_RECORD_SIZE = 340;
constexpr uint32_t PCB_RECORD_SIZE = 32;
constexpr uint32_t COLLATING_SLOTS = 16;
constexpr uint32_t COLLATING_HEADER_SIZE = 16;
constexpr uint32_t COLLATING_TABLE_SIZE = 256;
constexpr uint32_t BASE_PAGE_BUFFERS = 79;
constexpr uint32_t MAX_PAGE_BUFFERS = 499;
constexpr uint16_t NO_INDEX = 255;
constexpr uint16_t CODE_PAGE_OF_LOCALE = 0;
constexpr uint16_t SINGLE_BYTE_CODE_PAGE = 850;  // any code set the keys do not know as multi-byte
constexpr uint16_t CODE_PAGE_UTF8 = 65001;

struct ServerSettings {
  char configurationName[9] = "CONFIGUR";
  uint16_t minimumWorkstationSlots = 8;
  uint16_t sessionSlots = 0;
  uint16_t traceRingSize = 256;
  uint16_t openFileLimit = 255;
  uint16_t pageBuffers = BASE_PAGE_BUFFERS;
  uint8_t journalMode = 0;
  bool writeStatistics = false;
  bool freeChainCheck = true;
  bool rebuildIndexes = false;
  uint8_t duplicateKeyMode = 0;
  bool noPairWait = false;
  uint16_t takeoverDelay = 0;
  bool pairing = true;
  char instanceSuffix[3] = "##";
  // The code page of double-byte keys (key type '3', allowed only when it has characters of
  // more than one byte); 0 until the start takes the one of the user's locale.
  uint16_t codePage = 0;
  uint8_t mirroringRole = 0;  // set by the pairing; 0 none
};

#pragma pack(push, 1)
struct WorkstationEntry {
  uint16_t id;  // first character in the high byte; 0 empty
  uint8_t listed;
  uint8_t spare;
};
#pragma pack(pop)
static_assert(sizeof(WorkstationEntry) == 4);

struct CollatingSlot {
  uint32_t state = 1;  // 1 not loaded, 0 loaded
  char extension[5] = {};
  uint8_t table[COLLATING_TABLE_SIZE] = {};
  uint16_t checksum = 0;
};

struct KeySegment {
  uint8_t kind;       // 0 plain, 1 indicator, 2 sparse when empty, 3 left out when empty
  uint16_t length;
  uint16_t offset;
  uint8_t collating;  // collating choice
  uint8_t fill;       // byte 6 of the descriptor, kinds 2 and 3
  uint8_t extra;      // byte 7 of the descriptor
};

struct IndexDefinition {
  char name[9];
  uint16_t keyLength;
  uint16_t keyOffset;  // composite: the smallest segment offset
  uint8_t kind;
  uint8_t collating;   // simple key
  uint8_t segmentCount;
  KeySegment segments[MAX_KEY_SEGMENTS];
  char fileName[FILE_NAME_SIZE];  // <path>.IXn
};

struct FileDefinition {
  char name[9];
  uint16_t recordLength;
  uint16_t segmentLength;
  uint8_t indexCount;
  IndexDefinition indexes[MAX_INDEXES];
  HeaderedFile data;  // <path>.DAT
};

struct ViewDefinition {
  char name[9];  // 8 characters, upper case, NUL bytes as blanks
  FileDefinition* file;
  uint16_t fileNumber;
  uint16_t indexNumber;  // NO_INDEX for physical order
  uint16_t positionLength;
  std::unique_ptr<uint8_t[]> positions;  // positionLength bytes per slot, sessions included
};

struct SharedFileConfiguration {
  ServerSettings settings;
  FileLayer* files = nullptr;  // the layer every file is read through
  std::string startDirectory = "";  // where SERVICES.CFG and <cfg> files lie ("" current)
  std::string report;               // the "%s\n\r" text of the last failure

  std::vector<WorkstationEntry> workstations;
  uint32_t slotCount = 0;  // workstation slots + session slots
  bool multiByte = false;
  uint8_t widestCharacter = 1;
  CollatingSlot collating[COLLATING_SLOTS];

  std::vector<std::unique_ptr<FileDefinition>> fileTable;
  std::vector<ViewDefinition> viewTable;
  bool keepCrossSystemIndex = false;
  char crossSystemIndexName[FILE_NAME_SIZE] = {};
  char lockIndexNames[2][FILE_NAME_SIZE] = {};
  uint32_t largestJournalRecord = 1024;
  uint32_t recordBufferSize = 0;
  std::unique_ptr<uint8_t[]> recordBuffer;
};

uint32_t ParseServerSwitches(SharedFileConfiguration* cfg, int argc, const char* const* argv);
uint32_t LoadWorkstationTable(SharedFileConfiguration* cfg);
uint32_t SetLocaleMode(SharedFileConfiguration* cfg);
uint32_t LoadDatabaseDefinitions(SharedFileConfiguration* cfg);
uint32_t LoadViewDefinitions(SharedFileConfiguration* cfg);
// The steps above in their order (without the pairing between the first two).
uint32_t LoadConfiguration(SharedFileConfiguration* cfg, int argc, const char* const* argv);

// Key-type byte to collating choice; on failure *code is the start-up code.
uint8_t ResolveKeyType(SharedFileConfiguration* cfg, uint8_t keyType, const char* name,
                       uint32_t* code);
// 0 loaded, 98 missing, 99 not a collating table (wrong magic or wrong length).
uint32_t LoadCollatingFile(SharedFileConfiguration* cfg, uint32_t slot);
uint16_t CollatingChecksum(const uint8_t* table);
// Directory of a special file from its environment variable, then the file name.
std::string SpecialFilePath(const char* variable, const char* fileName);
// The header checksum of a data file's index definitions, and of one of its index files.
uint16_t DefinitionChecksum(const FileDefinition& file);
uint16_t IndexFileChecksum(const SharedFileConfiguration& cfg, const FileDefinition& file,
                           uint32_t index);
// The widest character of a code page in bytes (1 for single-byte code pages), and the
// length of the character at p of at most available bytes (0: not a character).
uint8_t WidestCharacter(uint16_t codePage);
uint32_t CharacterLength(uint16_t codePage, const uint8_t* p, uint32_t available);
// The code page of the user's locale (LC_ALL, LC_CTYPE, LANG): the double-byte code sets
// and UTF-8 by their numbers, every other one as single-byte.
uint16_t LocaleCodePage();
