// The shared memory region: one host mapping ("ORV_SHARED_REGION") at the same base below
// 4 GB in every process, SegmentControl ("ORV_MEMCTRL_MAPNAME": the SegmentRecords and,
// behind them, the RegionSettings) and the table of every process's segment uses
// ("ORV_MEMUSE_MAPNAME", the MappedSegment lists). All of it changes only under
// "ORV_SHARED_MEM_SEM" (regionLock); a segment is mapped in a process by bookkeeping alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "host/process.h"

constexpr const char* REGION_MUTEX_NAME = "ORV_SHARED_MEM_SEM";
constexpr const char* REGION_CONTROL_NAME = "ORV_MEMCTRL_MAPNAME";
constexpr const char* REGION_USES_NAME = "ORV_MEMUSE_MAPNAME";
constexpr const char* REGION_MAPPING_NAME = "ORV_SHARED_REGION";

constexpr const char* REGION_REGISTRY_KEY = "SOFTWARE\\QEX\\ZAVEL\\4.0";
constexpr const char* REGION_REGISTRY_VALUE = "SharedMemAddress";
constexpr uint32_t REGION_DEFAULT_BASE = 0x50000000;
constexpr uint32_t REGION_DEFAULT_SIZE = 0x2000000;  // 32 MB
constexpr uint32_t REGION_UNIT = 65536;
constexpr uint32_t REGION_UNITS_MAX = REGION_DEFAULT_SIZE / REGION_UNIT;  // 512
constexpr uint32_t REGION_PAGE = 4096;
constexpr uint32_t REGION_SETTINGS_READY = 0x4F52564D;  // "MVRO": the creator finished

// Load failure codes of the region attach.
constexpr int REGION_LOAD_MAPPING_FAILED = -1;
constexpr int REGION_LOAD_MUTEX_FAILED = -3;

enum SegmentState : uint8_t {
  SEGMENT_FREE = 0,
  SEGMENT_ALLOCATED = 1,
  SEGMENT_SPARE = 2,
};

constexpr int16_t SEGMENT_CHAIN_END = -1;
constexpr uint16_t SEGMENT_NO_PREVIOUS = 0xFFFF;

#pragma pack(push, 1)
struct SegmentRecord {
  uint16_t start;     // first 64 KB unit, counted from the region base
  uint16_t length;    // units
  uint32_t byteSize;  // as the allocating call asked
  int16_t next;       // next in address order, or next spare; -1 ends
  uint16_t previous;  // previous in address order; 0xFFFF none
  int16_t nameAtom;   // 0 unnamed
  int16_t flags;      // 0 for segments of DosAllocSharedMem
  uint8_t mapCount;   // processes that have the segment mapped
  uint8_t state;      // SegmentState
  uint8_t padding[2];
};

// Seen by every process: kept in the control mapping right behind the last record.
struct RegionSettings {
  uint32_t base;
  uint16_t spareHead;  // first spare record; the record count when none is left
  uint32_t size;
  uint32_t ready;      // REGION_SETTINGS_READY once the creator has set everything up
  uint16_t usesEnd;    // no use entry at or above this index has been live: scans stop here
  uint32_t changes;    // odd while a holder of the region lock may change the tables
};

// One use of a segment by one process (or, with selector 0, the mark that the process
// holds the library). An entry is live while process is not 0.
struct MappedSegment {
  uint16_t process;   // platform process id
  uint16_t selector;  // high 16 bits of the segment's address
  uint32_t useCount;
};
#pragma pack(pop)

static_assert(sizeof(SegmentRecord) == 20);
static_assert(offsetof(SegmentRecord, start) == 0);
static_assert(offsetof(SegmentRecord, length) == 2);
static_assert(offsetof(SegmentRecord, byteSize) == 4);
static_assert(offsetof(SegmentRecord, next) == 8);
static_assert(offsetof(SegmentRecord, previous) == 10);
static_assert(offsetof(SegmentRecord, nameAtom) == 12);
static_assert(offsetof(SegmentRecord, flags) == 14);
static_assert(offsetof(SegmentRecord, mapCount) == 16);
static_assert(offsetof(SegmentRecord, state) == 17);
static_assert(sizeof(RegionSettings) == 20);
static_assert(offsetof(RegionSettings, changes) == 16);
static_assert(offsetof(RegionSettings, spareHead) == 4);
static_assert(offsetof(RegionSettings, size) == 6);
static_assert(offsetof(RegionSettings, ready) == 10);
static_assert(offsetof(RegionSettings, usesEnd) == 14);
static_assert(sizeof(MappedSegment) == 8);
static_assert(offsetof(MappedSegment, selector) == 2);
static_assert(offsetof(MappedSegment, useCount) == 4);

constexpr uint32_t REGION_USE_ENTRIES = 4096;
constexpr uint64_t REGION_USES_SIZE = REGION_USE_ENTRIES * sizeof(MappedSegment);
// The control mapping: (size / 65,536) records, then the settings.
constexpr uint64_t regionControlSize(uint32_t regionSize) {
  return uint64_t(regionSize / REGION_UNIT) * sizeof(SegmentRecord) + sizeof(RegionSettings);
}

// ---- Inside ORVMAP (memory.cpp) ----

// True once this process has the region mapped.
bool regionAttached();
// Where the region lies; the platform's own programs ask it to tell shared memory from their own.
ORV_EXPORT uint32_t regionBase();
ORV_EXPORT uint32_t regionSize();
// True when [address, address + length) touches the region.
bool regionOverlaps(uint64_t address, uint64_t length);

// Takes "ORV_SHARED_MEM_SEM" (repairing the tables when its owner died). false when the
// region is not attached or the wait failed. Not recursive.
bool regionLock();
void regionUnlock();

// A consistent read of the tables without the lock: begin gives false while a holder of
// the lock may be changing them; what was read between a begin and a valid end with the
// same ticket was read from tables that did not change meanwhile. Readers make no writes.
bool regionReadBegin(uint32_t* ticket);
bool regionReadValid(uint32_t ticket);

// Everything below: region lock held (or inside a consistent read, for the lookups).
int segmentCount();
SegmentRecord* segmentRecord(int index);
// The allocated segment of a selector, -1 when none.
int segmentBySelector(uint16_t selector);
// The allocated segment that carries a name atom, -1 when none.
int segmentByAtom(int16_t atom);
uint16_t segmentSelector(int index);
// First fit along the address chain from record 0: a free block of at least units, -1.
int segmentFirstFit(uint32_t units);
// Turns the free block into an allocated segment of units (splitting off the rest); its
// map count is 0 until segmentUseAdd counts the first process in.
void segmentClaim(int index, uint16_t units, uint32_t byteSize, int16_t atom);
// The allocated segment whose units hold address, -1 when none.
int segmentContaining(uint64_t address);
// This process's (or another's) use of a selector, nullptr when none.
MappedSegment* segmentUse(HostPid process, uint16_t selector);
// True when a new use entry can be added.
bool segmentUseRoom();
// Adds a use with count 1 and counts the process into the segment's map count.
MappedSegment* segmentUseAdd(HostPid process, int index);
// Ends a process's use entry as the last DosFreeMem does: map count down; at 0 the block
// is freed (name atom deleted) and merged with its free neighbours.
void segmentUseEnd(MappedSegment* use);
// True when a live process holds the library (it can be given segments).
bool regionHolder(HostPid process);

// Whether a live segment carries this name (region lock taken here). A segment's name left
// over by one that is gone is deleted on the way, as an allocation would.
bool segmentNameHeld(const char* name);
