// Sources of the display (see source.h).
#include "trace/display/source.h"

#include <cstring>

#include "host/errors.h"

namespace {

constexpr uint32_t ERROR_INVALID_DATA = 13;

// An abandoned mutex still belongs to the waiter that is told so, hence it counts as locked. After
// a 0 the caller owes one hostReleaseMutex on every path.
uint32_t lockPool(HostHandle mutex) {
  uint32_t rc = hostWaitObject(mutex, -1);
  return rc == HOST_WAIT_ABANDONED ? 0 : rc;
}

// Accepts a pool opened only in part, as livePoolAttach leaves it on failure. The reset at the end
// makes a second call find nothing to close.
void closeHandles(LivePool* pool) {
  if (pool->base) hostUnmapView(pool->base, pool->size);
  if (pool->mapping != HOST_NO_HANDLE) hostCloseHandle(pool->mapping);
  if (pool->mutex != HOST_NO_HANDLE) hostCloseHandle(pool->mutex);
  *pool = LivePool{};
}

}  // namespace

const char* headerMessage(uint32_t verdict) {
  switch (verdict) {
    case HEADER_SOUND: return "";
    case HEADER_BAD_POINTER: return "File header is invalid - error in write pointer";
  }
  return "File header is invalid";
}

// Recognises the identifier, lets the pool code check the numbers, then derives which slots are in
// use and where the oldest is. The geometry is complete only when HEADER_SOUND is returned; on
// another verdict it may hold just a write pointer.
uint32_t checkSourceHeader(const TracePoolHeader& header, uint64_t size, SourceGeometry* geometry) {
  bool trace = std::memcmp(header.identifier, TRACE_POOL_IDENTIFIER, 8) == 0;
  if (!trace && std::memcmp(header.identifier, LOG_POOL_IDENTIFIER, 8) != 0) return HEADER_INVALID;
  // The checks of the pool code, on the copy: nothing below trusts the live header again.
  TracePoolHeader copy = header;
  TracePoolView view{};
  uint32_t fault = tracePoolCheckGeometry(reinterpret_cast<uint8_t*>(&copy), size, &view);
  if (fault == TRACE_POOL_SOUND) {
    // The geometry was checked against the real size, but what is read from here on is the local
    // copy, which holds no more than the header.
    view.size = sizeof copy;
    uint64_t pointer = 0;
    fault = tracePoolWritePointer(view, &pointer);
    if (fault == TRACE_POOL_SOUND) geometry->writePointer = pointer;
  }
  if (fault == TRACE_POOL_POINTERS_DIFFER || fault == TRACE_POOL_POINTER_OUTSIDE) return HEADER_BAD_POINTER;
  if (fault != TRACE_POOL_SOUND) return HEADER_INVALID;
  geometry->trace = trace;
  geometry->records = view.records;
  geometry->recordLength = view.recordLength;
  geometry->wrapped = header.wrap == '1';
  uint64_t end = uint64_t(view.records) * view.recordLength;
  if (geometry->wrapped) {
    geometry->inUse = view.records;
    // In a wrapped pool the next slot to be overwritten holds the oldest record. With 100 records
    // of 128 bytes, a pointer of 1280 gives slot 10; a pointer of 12800 stands at the end and
    // means slot 0.
    geometry->startSlot = geometry->writePointer == end ? 0 : uint32_t(geometry->writePointer / view.recordLength);
  } else {
    // Before the first wrap the slots fill from 0, so the pointer counts the records: 1280 / 128
    // gives 10. The division rounds up.
    geometry->inUse = uint32_t((geometry->writePointer + view.recordLength - 1) / view.recordLength);
    geometry->startSlot = 0;
  }
  std::memcpy(geometry->workgroup, header.workgroup, sizeof geometry->workgroup);
  return HEADER_SOUND;
}

// Each step that fails undoes the earlier ones, so the pool is either fully attached or empty. The
// geometry found here is dropped; sourceOpenLive works it out again from a newer header.
uint32_t livePoolAttach(const char* mappingName, const char* mutexName, LivePool* pool) {
  *pool = LivePool{};
  pool->mapping = hostOpenObject(mappingName, HOST_OBJECT_MAPPING);
  if (pool->mapping == HOST_NO_HANDLE) return hostGetLastError();
  pool->mutex = hostOpenObject(mutexName, HOST_OBJECT_MUTEX);
  if (pool->mutex == HOST_NO_HANDLE) {
    // Fetched before closeHandles, because closing handles may replace the last error.
    uint32_t rc = hostGetLastError();
    closeHandles(pool);
    return rc;
  }
  pool->base = static_cast<uint8_t*>(hostMapView(pool->mapping, &pool->size, nullptr, false));
  if (!pool->base) {
    uint32_t rc = hostGetLastError();
    closeHandles(pool);
    return rc;
  }
  TracePoolHeader copy{};
  SourceGeometry geometry;
  if (uint32_t rc = lockPool(pool->mutex)) {
    closeHandles(pool);
    return rc;
  }
  std::memcpy(&copy, pool->base, sizeof copy);
  hostReleaseMutex(pool->mutex);
  if (checkSourceHeader(copy, pool->size, &geometry) != HEADER_SOUND) {
    closeHandles(pool);
    return ERROR_INVALID_DATA;
  }
  return 0;
}

void livePoolUnwatch(LivePool* pool, HostWindow watching) {
  if (!pool->base || watching == 0 || lockPool(pool->mutex) != 0) return;
  auto* header = reinterpret_cast<TracePoolHeader*>(pool->base);
  uint32_t window = 0;
  std::memcpy(&window, &header->notifyWindow, sizeof window);
  // Compared and cleared in one hold of the mutex, so that another window which has registered
  // itself since is not cut off.
  if (window == watching) std::memset(&header->notifyWindow, 0, sizeof header->notifyWindow);
  hostReleaseMutex(pool->mutex);
}

void livePoolDetach(LivePool* pool, HostWindow watching) {
  if (!pool->base) return;
  // Has to come before closeHandles, as it needs both the mapping and the mutex.
  livePoolUnwatch(pool, watching);
  closeHandles(pool);
}

uint32_t livePoolWatch(LivePool* pool, HostWindow window, uint16_t message, TracePoolHeader* copy) {
  if (!pool->base || pool->size < TRACE_POOL_HEADER_SIZE) return HOST_ERROR_INVALID_HANDLE;
  if (uint32_t rc = lockPool(pool->mutex)) return rc;
  auto* header = reinterpret_cast<TracePoolHeader*>(pool->base);
  // Without a copy to fill, nothing is registered either. Copying and registering share one hold,
  // so for a writer that takes the mutex a record is either in the copied header or added after
  // the window was set; none falls between.
  if (copy) {
    std::memcpy(copy, header, sizeof *copy);
    std::memcpy(&header->notifyMessage, &message, sizeof message);
    std::memcpy(&header->notifyWindow, &window, sizeof window);
  }
  hostReleaseMutex(pool->mutex);
  return 0;
}

uint32_t livePoolCopyHeader(LivePool* pool, TracePoolHeader* copy) {
  if (!pool->base || pool->size < TRACE_POOL_HEADER_SIZE) return HOST_ERROR_INVALID_HANDLE;
  if (uint32_t rc = lockPool(pool->mutex)) return rc;
  std::memcpy(copy, pool->base, sizeof *copy);
  hostReleaseMutex(pool->mutex);
  return 0;
}

uint32_t livePoolCopyImage(LivePool* pool, std::string* image) {
  if (!pool->base || pool->size < TRACE_POOL_HEADER_SIZE) return HOST_ERROR_INVALID_HANDLE;
  if (uint32_t rc = lockPool(pool->mutex)) return rc;
  TracePoolHeader header;
  std::memcpy(&header, pool->base, sizeof header);
  SourceGeometry geometry;
  uint32_t rc = 0;
  if (checkSourceHeader(header, pool->size, &geometry) != HEADER_SOUND) {
    rc = ERROR_INVALID_DATA;
  } else {
    // 100 records of 128 bytes give 128 + 12800 = 12928 bytes. The geometry check has already held
    // this against the mapping's size.
    uint64_t size = TRACE_POOL_HEADER_SIZE + uint64_t(geometry.records) * geometry.recordLength;
    image->assign(reinterpret_cast<const char*>(pool->base), size);
    std::memcpy(image->data(), &header, sizeof header);  // the header that sized the copy
  }
  hostReleaseMutex(pool->mutex);
  return rc;
}

uint32_t sourceOpenFile(const char* linuxPath, DisplaySource* source, uint32_t* verdict) {
  *verdict = HEADER_SOUND;
  // Everything is built in a local source, so a file that fails to open or to check leaves the one
  // on show as it was. On success the mapping passes to *source with the assignment and must not
  // be closed here.
  DisplaySource opened;
  if (uint32_t rc = hostFileMapRead(linuxPath, &opened.file)) return rc;
  TracePoolHeader header{};
  if (opened.file.size >= sizeof header) std::memcpy(&header, opened.file.base, sizeof header);
  *verdict = opened.file.size >= sizeof header ? checkSourceHeader(header, opened.file.size, &opened.geometry)
                                               : uint32_t(HEADER_INVALID);
  if (*verdict != HEADER_SOUND) {
    hostFileMapClose(&opened.file);
    return ERROR_INVALID_DATA;
  }
  opened.kind = SOURCE_FILE;
  opened.header = header;
  opened.base = opened.file.base;
  opened.size = opened.file.size;
  const char* slash = std::strrchr(linuxPath, '/');
  opened.name = slash ? slash + 1 : linuxPath;
  sourceClose(source);
  *source = opened;
  return 0;
}

uint32_t sourceOpenLive(LivePool* pool, uint32_t kind, HostWindow window, uint16_t message,
                        DisplaySource* source, uint32_t* verdict) {
  *verdict = HEADER_SOUND;
  DisplaySource opened;
  // Registers the window before the header is checked, so a bad header has to take the
  // registration back. The pool itself stays attached for its owner.
  if (uint32_t rc = livePoolWatch(pool, window, message, &opened.header)) return rc;
  *verdict = checkSourceHeader(opened.header, pool->size, &opened.geometry);
  if (*verdict != HEADER_SOUND) {
    livePoolUnwatch(pool, window);
    return ERROR_INVALID_DATA;
  }
  opened.kind = kind;
  opened.name = kind == SOURCE_LIVE_TRACE ? "In-memory Trace" : "In-memory Log";
  opened.base = pool->base;
  opened.size = pool->size;
  opened.live = pool;
  sourceClose(source);
  *source = opened;
  return 0;
}

// Closes the file mapping only. A live pool stays attached and its window registered; whoever
// attached it calls livePoolDetach.
void sourceClose(DisplaySource* source) {
  hostFileMapClose(&source->file);
  *source = DisplaySource{};
}

// The out buffer must have room for recordLength bytes. The position is computed in 64 bits and
// tested against both the slot count and the mapped size: slot 3 of 128-byte records starts at 128
// + 384 = 512.
bool sourceRecord(const DisplaySource& source, uint32_t slot, uint8_t* out) {
  const SourceGeometry& g = source.geometry;
  if (!source.base || slot >= g.records) return false;
  uint64_t at = TRACE_POOL_HEADER_SIZE + uint64_t(slot) * g.recordLength;
  if (at + g.recordLength > source.size) return false;
  // One copy of the slot; a writer changing it meanwhile changes what is shown, not how far.
  std::memcpy(out, source.base + at, g.recordLength);
  return true;
}

uint32_t sourceSlotAt(const SourceGeometry& geometry, uint32_t position) {
  if (geometry.records == 0) return 0;
  // With startSlot 10 of 100, position 95 gives 105 % 100 = slot 5. The sum is made in 64 bits so
  // it cannot overflow first.
  return uint32_t((uint64_t(geometry.startSlot) + position) % geometry.records);
}
