// The byte layouts of the shared-file configuration files as they lie on disk: the records of
// <cfg>.DBD (header, data file, index descriptor, key segment), of <cfg>.PCB, the collating
// table files and the entries of "SERVICES.CFG"; and the entries of the statistics file.
// Plain packed structs, numbers little-endian; read by the server and the utilities alike.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct DbdHeaderRecord {
  char magic[4];          // "DBDP"
  uint16_t unused4;
  uint16_t recordCount;   // records after record 0: file and extension records
  uint16_t fileCount;
  uint8_t crossSystem;    // '1': keep the cross-system sequence index
  uint8_t rest[329];
};

struct DbdIndexDescriptor {
  char name[8];
  uint16_t keyLength;     // 0: a composite key described by an extension record
  uint16_t keyOffset;     // composite: the extension record's number
  uint8_t kind;           // a decimal digit
  uint8_t keyType;        // composite: the number of key segments
  uint16_t unused14;
};

struct DbdFileRecord {
  char name[8];
  char secondName[8];
  char path[64];          // without extension, blank padded
  uint16_t recordLength;
  uint8_t unused82[4];
  uint8_t indexCount;
  uint8_t unused87[2];
  uint16_t segmentLength; // used only when segmentUnset is 0
  uint8_t segmentUnset;
  uint8_t unused92[8];
  DbdIndexDescriptor indexes[15];
};

struct DbdKeySegment {
  uint8_t kind;           // 1, 2, 3; anything else is 0
  uint16_t length;
  uint16_t offset;
  uint8_t keyType;
  uint8_t fill;           // kinds 2 and 3
  uint8_t extra;
  uint16_t unused8;
};

struct PcbRecord {
  char name[8];           // header: "PCBP" and, at 8, the number of views
  char fileName[8];
  char indexName[8];
  char unused24[8];
};

struct StatisticsCounters {
  uint16_t counters[12];  // per class BT, IS, DL, RP, RB, reads: failed, good
};
#pragma pack(pop)

constexpr uint32_t DBD_RECORD_BYTES = 340;
constexpr uint32_t DBD_MAX_INDEXES = 15;
constexpr uint32_t DBD_MAX_SEGMENTS = 34;
// Segment lengths a data file may have: a unit is the segment and its four-byte link word,
// and the server keeps a unit's size in 16 bits.
constexpr uint32_t DBD_MIN_SEGMENT_LENGTH = 44;
constexpr uint32_t DBD_MAX_SEGMENT_LENGTH = 65535 - 4;
constexpr uint32_t PCB_RECORD_BYTES = 32;
constexpr uint32_t PCB_COUNT_OFFSET = 8;
constexpr uint32_t SERVICES_NAME_BYTES = 8;
constexpr uint32_t SERVICES_ENTRY_BYTES = 7;
constexpr uint8_t SERVICES_SECTION_END = 0xFF;
constexpr uint32_t COLLATING_FILE_HEADER = 16;
constexpr uint32_t COLLATING_FILE_BYTES = 16 + 256;
constexpr uint32_t STATISTICS_ID_BYTES = 2;

static_assert(sizeof(DbdHeaderRecord) == DBD_RECORD_BYTES);
static_assert(offsetof(DbdHeaderRecord, recordCount) == 6);
static_assert(offsetof(DbdHeaderRecord, fileCount) == 8);
static_assert(offsetof(DbdHeaderRecord, crossSystem) == 10);
static_assert(sizeof(DbdIndexDescriptor) == 16);
static_assert(offsetof(DbdIndexDescriptor, keyLength) == 8);
static_assert(offsetof(DbdIndexDescriptor, keyOffset) == 10);
static_assert(offsetof(DbdIndexDescriptor, kind) == 12);
static_assert(offsetof(DbdIndexDescriptor, keyType) == 13);
static_assert(sizeof(DbdFileRecord) == DBD_RECORD_BYTES);
static_assert(offsetof(DbdFileRecord, secondName) == 8);
static_assert(offsetof(DbdFileRecord, path) == 16);
static_assert(offsetof(DbdFileRecord, recordLength) == 80);
static_assert(offsetof(DbdFileRecord, indexCount) == 86);
static_assert(offsetof(DbdFileRecord, segmentLength) == 89);
static_assert(offsetof(DbdFileRecord, segmentUnset) == 91);
static_assert(offsetof(DbdFileRecord, indexes) == 100);
static_assert(sizeof(DbdKeySegment) == 10);
static_assert(offsetof(DbdKeySegment, length) == 1);
static_assert(offsetof(DbdKeySegment, offset) == 3);
static_assert(offsetof(DbdKeySegment, keyType) == 5);
static_assert(offsetof(DbdKeySegment, fill) == 6);
static_assert(DBD_MAX_SEGMENTS * sizeof(DbdKeySegment) <= DBD_RECORD_BYTES);
static_assert(sizeof(PcbRecord) == PCB_RECORD_BYTES);
static_assert(offsetof(PcbRecord, fileName) == 8);
static_assert(offsetof(PcbRecord, indexName) == 16);
static_assert(sizeof(StatisticsCounters) == 24);
