// The trace and log pools: a 128-byte TracePoolHeader and N slots of L bytes, in a named
// mapping that is the pool file itself when the pool has one. Appending (caller holds the
// pool's mutex), the checks every user makes before it trusts a header, and the writer's
// open of a pool (file kept, set aside as ".BAK" when invalid, or made new).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/objects.h"

constexpr uint32_t TRACE_POOL_HEADER_SIZE = 128;
constexpr uint32_t TRACE_RECORD_HEADER_SIZE = 64;
constexpr uint32_t TRACE_RECORD_LENGTH_MIN = 64;
constexpr uint32_t TRACE_RECORD_LENGTH_MAX = 1088;
constexpr uint32_t TRACE_POOL_PATH_MAX = 260;

constexpr const char* TRACE_POOL_MAPPING = "FILEMAP_TRCPOOL.ORV";
constexpr const char* LOG_POOL_MAPPING = "FILEMAP_LOGPOOL.ORV";
constexpr const char* TRACE_POOL_MUTEX = "MUTEX_TRCPOOL.ORV";
constexpr const char* LOG_POOL_MUTEX = "MUTEX_LOGPOOL.ORV";
constexpr const char* TRACE_WRITER_RUNNING_MUTEX = "ORVTRACW.NT_RUNNING_MUTEX";
constexpr const char* TRACE_WRITER_INTERLOCK = "INTERLOCK_SEM_TRCPOOL.ORV";
constexpr const char* TRACE_POOL_IDENTIFIER = "ORVTRACE";
constexpr const char* LOG_POOL_IDENTIFIER = "ORVLOG  ";

#pragma pack(push, 1)
struct TracePoolHeader {
  char identifier[8];
  char recordCount[8];    // N, decimal
  char recordLength[4];   // L, decimal
  char writePointer[8];   // from the end of the header, hexadecimal
  char readPointer[8];    // "00000000"
  char nextWriteNo[4];    // hexadecimal
  char nextReadNo[4];     // "0000"
  uint8_t running;        // 1 while the writer accepts records
  char zero;              // '0'
  uint16_t notifyMessage;
  uint32_t notifyWindow;  // a HostWindow; 0 when no display watches
  char wrap;              // '0', then '1' for good
  uint32_t writePointerCopy;  // labelled "CRC"
  char workgroup[8];
  uint8_t versionMajor;
  uint8_t versionMinor;
  uint8_t reserved[61];
};
#pragma pack(pop)
static_assert(sizeof(TracePoolHeader) == TRACE_POOL_HEADER_SIZE);
static_assert(offsetof(TracePoolHeader, recordCount) == 8);
static_assert(offsetof(TracePoolHeader, recordLength) == 16);
static_assert(offsetof(TracePoolHeader, writePointer) == 20);
static_assert(offsetof(TracePoolHeader, readPointer) == 28);
static_assert(offsetof(TracePoolHeader, nextWriteNo) == 36);
static_assert(offsetof(TracePoolHeader, nextReadNo) == 40);
static_assert(offsetof(TracePoolHeader, running) == 44);
static_assert(offsetof(TracePoolHeader, zero) == 45);
static_assert(offsetof(TracePoolHeader, notifyMessage) == 46);
static_assert(offsetof(TracePoolHeader, notifyWindow) == 48);
static_assert(offsetof(TracePoolHeader, wrap) == 52);
static_assert(offsetof(TracePoolHeader, writePointerCopy) == 53);
static_assert(offsetof(TracePoolHeader, workgroup) == 57);
static_assert(offsetof(TracePoolHeader, versionMajor) == 65);
static_assert(offsetof(TracePoolHeader, versionMinor) == 66);
static_assert(offsetof(TracePoolHeader, reserved) == 67);

// What a header that cannot be trusted is wrong with.
enum TracePoolFault : uint32_t {
  TRACE_POOL_SOUND = 0,
  TRACE_POOL_TOO_SHORT,          // fewer than 128 bytes
  TRACE_POOL_BAD_COUNT,          // Number of Records not digits, or 0
  TRACE_POOL_BAD_LENGTH,         // Record Length not digits, or outside 64 to 1088
  TRACE_POOL_SIZE_PAST_END,      // 128 + N x L runs past the mapping or file
  TRACE_POOL_POINTERS_DIFFER,    // Write Pointer text and its binary copy disagree
  TRACE_POOL_POINTER_OUTSIDE,    // Write Pointer beyond N x L or not a multiple of L
};
const char* tracePoolFaultText(uint32_t fault);

// The geometry a user took from a header it checked; later appends rely on it, never on
// the header's text again, so no copy runs past the view.
struct TracePoolView {
  uint8_t* base;
  uint64_t size;  // bytes of the view
  uint32_t records;
  uint32_t recordLength;
};

inline TracePoolHeader* tracePoolHeader(const TracePoolView& view) {
  return reinterpret_cast<TracePoolHeader*>(view.base);
}

// Checks N and L of the header at base against the size bytes that hold it and fills view.
uint32_t tracePoolCheckGeometry(uint8_t* base, uint64_t size, TracePoolView* view);
// The Write Pointer of a checked pool: TRACE_POOL_POINTERS_DIFFER or _OUTSIDE when damaged.
uint32_t tracePoolWritePointer(const TracePoolView& view, uint64_t* pointer);

// Appends one record of view.recordLength bytes whose Entry Number is filled (pool mutex
// held): 0, or 6 when the pool is damaged. Posts the header's notification when a window is
// named (a failed post is ignored).
uint32_t tracePoolAppend(const TracePoolView& view, const char* record);
// The header's Next Write No, and storing the one after it (FFFF is followed by 0000).
uint16_t tracePoolNextWriteNo(const TracePoolView& view);
void tracePoolAdvanceWriteNo(const TracePoolView& view);

// ---- The writer's side ----

struct TracePoolSetup {
  const char* mappingName;  // TRACE_POOL_MAPPING or LOG_POOL_MAPPING
  const char* identifier;   // TRACE_POOL_IDENTIFIER or LOG_POOL_IDENTIFIER
  const char* path;         // host path of the pool file; empty: no file
  uint32_t records;         // N and L for a new pool
  uint32_t recordLength;
  const char* workgroup;    // 8 characters
};

struct TracePool {
  HostHandle mapping;
  int fd;  // the pool file, -1 when none
  TracePoolView view;
  bool keptFile;  // an existing valid file is in use
};

// Opens (or makes) a pool as the writer does: 0 or a Win32 error number (32 the file is
// in use, 13 it is shorter than a header, 183 a mapping of that name exists). The running
// flag, the notification message and window are 0 afterwards.
uint32_t tracePoolOpen(const TracePoolSetup& setup, TracePool* pool);
void tracePoolClose(TracePool* pool);
