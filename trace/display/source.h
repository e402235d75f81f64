// What ORVPDT shows: a trace or log file mapped read-only, or a live pool of the running
// trace writer, with the geometry taken from a header copy that passed one check. Every
// record is read through sourceRecord, which copies one slot of that geometry and never
// reaches past it, whatever a writer does to the header meanwhile.
#pragma once
#include <cstdint>
#include <string>

#include "host/filemaps.h"
#include "host/msgqueue.h"
#include "host/objects.h"
#include "trace/pool.h"

enum SourceKind : uint32_t {
  SOURCE_FILE = 1,
  SOURCE_LIVE_TRACE = 2,
  SOURCE_LIVE_LOG = 4,
  SOURCE_NONE = 8,
};

// The header check's verdicts, each with its message.
enum HeaderVerdict : uint32_t {
  HEADER_SOUND = 0,
  HEADER_INVALID = 1,      // "File header is invalid"
  HEADER_BAD_POINTER = 2,  // "File header is invalid - error in write pointer"
};
const char* headerMessage(uint32_t verdict);

struct SourceGeometry {
  bool trace = false;  // identifier "ORVTRACE"
  uint32_t records = 0;
  uint32_t recordLength = 0;
  bool wrapped = false;
  uint64_t writePointer = 0;
  uint32_t inUse = 0;      // records in use
  uint32_t startSlot = 0;  // the oldest record's slot
  char workgroup[8] = {};
};

// Checks a header copy against the size bytes that hold the pool: the identifier, N and L
// within the mapping, the Write Pointer equal to its copy, a multiple of L and within N x L.
uint32_t checkSourceHeader(const TracePoolHeader& header, uint64_t size, SourceGeometry* geometry);

// A live pool as the display holds it: the mapping and mutex opened by name, mapped whole.
struct LivePool {
  HostHandle mapping = HOST_NO_HANDLE;
  HostHandle mutex = HOST_NO_HANDLE;
  uint8_t* base = nullptr;
  uint64_t size = 0;
};
// Opens, maps and checks a pool under its mutex: 0, a Win32 error, or 13 for a bad header.
uint32_t livePoolAttach(const char* mappingName, const char* mutexName, LivePool* pool);
// Clears the notification window when it is still the one watching.
void livePoolUnwatch(LivePool* pool, HostWindow watching);
// The same, then lets go.
void livePoolDetach(LivePool* pool, HostWindow watching);
// Under the pool's mutex: copies the header and names the window that is told of new
// records. A failed wait gives its code and changes nothing.
uint32_t livePoolWatch(LivePool* pool, HostWindow window, uint16_t message, TracePoolHeader* copy);
// Under the pool's mutex: a copy of the header alone.
uint32_t livePoolCopyHeader(LivePool* pool, TracePoolHeader* copy);
// Under the pool's mutex: the whole pool image, header and slots (128 + N x L of the header
// copied in the same hold), into image. 13 when that header does not hold.
uint32_t livePoolCopyImage(LivePool* pool, std::string* image);

struct DisplaySource {
  uint32_t kind = SOURCE_NONE;
  std::string name;  // for the title
  TracePoolHeader header{};
  SourceGeometry geometry;
  const uint8_t* base = nullptr;  // the header's first byte in the mapping
  uint64_t size = 0;
  HostFileMap file{nullptr, 0, -1};
  LivePool* live = nullptr;  // owned by whoever attached it
};

// Opens a file as a source: 0, a Win32 error (32 when a writer holds it), or 13 with
// *verdict the header's fault.
uint32_t sourceOpenFile(const char* linuxPath, DisplaySource* source, uint32_t* verdict);
// A live pool as a source; the header is copied and watched under its mutex.
uint32_t sourceOpenLive(LivePool* pool, uint32_t kind, HostWindow window, uint16_t message,
                        DisplaySource* source, uint32_t* verdict);
void sourceClose(DisplaySource* source);

// The record of a slot, recordLength bytes copied into out; false for a slot outside.
bool sourceRecord(const DisplaySource& source, uint32_t slot, uint8_t* out);
// The slot of the record at a position in record order (0 the oldest).
uint32_t sourceSlotAt(const SourceGeometry& geometry, uint32_t position);
