// The shared memory region: its set-up at process attach, the region lock with the repair
// of tables left half-changed by a process that died holding it, the block work of
// SegmentControl (first fit, split, merge, spare chain) and the per-process segment uses.
//
// Writes that change which units a record covers are ordered so that a change cut short
// leaves a gap (units covered by no record), never an overlap: the repair refills gaps.
#include "portability/region.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "host/errors.h"
#include "host/eventlog.h"
#include "host/memory.h"
#include "host/objects.h"
#include "host/registry.h"
#include "host/sync.h"
#include "portability/atoms.h"
#include "portability/attach.h"
#include "runtime/messages.h"

namespace {

constexpr uint64_t kFourGB = 1ull << 32;
// A Java VM keeps 2 to 4 GB for its heap and class data (its lowest heap base is 2 GB), so
// a region chosen without a registry value stays below, where a VM that loads the platform
// never meets it.
constexpr uint64_t kChosenRegionEnd = 1ull << 31;
constexpr uint64_t kMargin = 32ull << 20;  // the region ends this far below a free block's top

struct Region {
  bool attached = false;
  HostHandle mutex = HOST_NO_HANDLE;
  HostHandle control = HOST_NO_HANDLE;
  HostHandle uses = HOST_NO_HANDLE;
  HostHandle mapping = HOST_NO_HANDLE;
  SegmentRecord* records = nullptr;
  int count = 0;  // records = 64 KB units of the region
  RegionSettings* settings = nullptr;
  MappedSegment* useTable = nullptr;
  uint8_t* base = nullptr;
};
Region region;

// One thread of this process at a time works on the tables; the host mutex then orders the
// processes. A reaper that finds the tables busy in this process leaves the dead process
// to the thread that holds them (it may be the reaper's own thread, inside a host call).
std::mutex localLock;
thread_local bool lockHeld = false;
std::mutex pendingLock;
std::vector<HostPid> pendingReaps;

void segmentRepair();

uint32_t* changeCounter() { return &region.settings->changes; }

// The tables may change from here until changeEnd: lock-free readers retry meanwhile. A
// holder that died left the counter odd; the next holder keeps it so until it lets go.
void changeBegin() {
  uint32_t c = __atomic_load_n(changeCounter(), __ATOMIC_RELAXED);
  if (!(c & 1)) __atomic_store_n(changeCounter(), c + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void changeEnd() {
  uint32_t c = __atomic_load_n(changeCounter(), __ATOMIC_RELAXED);
  if (c & 1) __atomic_store_n(changeCounter(), c + 1, __ATOMIC_RELEASE);
}

// Where scans of the use table stop: raised before an entry above it goes live, never
// lowered while the tables live, so a change cut short leaves it high rather than low.
uint32_t usesEnd() {
  uint32_t end = __atomic_load_n(&region.settings->usesEnd, __ATOMIC_RELAXED);
  return end < REGION_USE_ENTRIES ? end : REGION_USE_ENTRIES;
}

void usesReach(uint32_t index) {
  if (index >= usesEnd()) __atomic_store_n(&region.settings->usesEnd, uint16_t(index + 1), __ATOMIC_RELAXED);
}

// Region lock held: past every live entry, whatever the tables held before.
void usesRecount() {
  uint32_t end = 0;
  for (uint32_t i = 0; i < REGION_USE_ENTRIES; ++i)
    if (region.useTable[i].process != 0) end = i + 1;
  if (end > usesEnd()) __atomic_store_n(&region.settings->usesEnd, uint16_t(end), __ATOMIC_RELAXED);
}

// Region lock held: the mark that lets other processes give segments to this one.
bool addHolderMark(HostPid process) {
  for (uint32_t i = 0; i < REGION_USE_ENTRIES; ++i) {
    MappedSegment& use = region.useTable[i];
    if (use.process != 0) continue;
    usesReach(i);
    use.selector = 0;
    use.useCount = 0;
    use.process = process;
    return true;
  }
  return false;
}

bool takeHostMutex() {
  uint32_t rc = hostWaitObject(region.mutex, -1);
  if (rc == HOST_WAIT_ABANDONED) {
    changeBegin();
    // The owner died inside a change: make the tables whole before going on.
    segmentRepair();
    return true;
  }
  if (rc == 0) changeBegin();
  return rc == 0;
}

void releaseProcessUses(HostPid process) {
  for (uint32_t i = 0, end = usesEnd(); i < end; ++i) {
    MappedSegment& use = region.useTable[i];
    if (use.process != process) continue;
    if (use.selector == 0) {
      use.process = 0;
      use.useCount = 0;
    } else {
      segmentUseEnd(&use);
    }
  }
}

void runPendingReaps() {
  for (;;) {
    std::vector<HostPid> work;
    {
      std::lock_guard<std::mutex> hold(pendingLock);
      work.swap(pendingReaps);
    }
    if (work.empty()) return;
    for (HostPid dead : work) releaseProcessUses(dead);
  }
}

// ---- records -------------------------------------------------------------------------------

uint32_t unitsOfRegion() { return region.settings->size / REGION_UNIT; }

bool validIndex(int index) { return index >= 0 && index < region.count; }

void clearRecord(SegmentRecord& r) {
  std::memset(&r, 0, sizeof r);
  r.previous = SEGMENT_NO_PREVIOUS;
}

void initialiseRecords() {
  SegmentRecord* r = region.records;
  std::memset(r, 0, sizeof(SegmentRecord) * region.count);
  r[0].start = 0;
  r[0].length = static_cast<uint16_t>(region.count);
  r[0].next = SEGMENT_CHAIN_END;
  r[0].previous = SEGMENT_NO_PREVIOUS;
  r[0].state = SEGMENT_FREE;
  for (int i = 1; i < region.count; ++i) {
    r[i].state = SEGMENT_SPARE;
    r[i].previous = SEGMENT_NO_PREVIOUS;
    r[i].next = static_cast<int16_t>(i + 1);
  }
  region.settings->spareHead = 1;
}

void pushSpare(int index) {
  SegmentRecord& r = region.records[index];
  clearRecord(r);
  r.state = SEGMENT_SPARE;
  r.next = static_cast<int16_t>(region.settings->spareHead);
  region.settings->spareHead = static_cast<uint16_t>(index);
}

// A spare record taken off the chain, -1 when none is left.
int popSpare() {
  int index = region.settings->spareHead;
  if (!validIndex(index) || index == 0 || region.records[index].state != SEGMENT_SPARE) return -1;
  region.settings->spareHead = static_cast<uint16_t>(region.records[index].next);
  return index;
}

// Frees an allocated block that no process maps any more and merges it with its free
// neighbours: back along previous to the first free one, which absorbs every following one.
// Its bytes stay until the next owner's allocation clears them: a hole punched here would
// change the mapping of every process and flush their address translations.
void segmentFree(int index) {
  SegmentRecord* r = region.records;
  int16_t atom = r[index].nameAtom;
  r[index].state = SEGMENT_FREE;
  r[index].nameAtom = 0;
  r[index].byteSize = 0;
  r[index].flags = 0;
  r[index].mapCount = 0;
  atomDeleteIfValue(static_cast<uint16_t>(atom), 0);
  int first = index;
  for (int guard = 0; guard < region.count; ++guard) {
    int previous = r[first].previous;
    if (!validIndex(previous) || r[previous].state != SEGMENT_FREE) break;
    first = previous;
  }
  for (int guard = 0; guard < region.count; ++guard) {
    int next = r[first].next;
    if (!validIndex(next) || r[next].state != SEGMENT_FREE) break;
    uint16_t length = r[next].length;
    int16_t after = r[next].next;
    r[first].next = after;
    if (validIndex(after)) r[after].previous = static_cast<uint16_t>(first);
    pushSpare(next);  // its units are now a gap until the length below takes them
    r[first].length = static_cast<uint16_t>(r[first].length + length);
  }
}

// ---- repair ----------------------------------------------------------------------------------

struct Block {
  uint16_t start;
  uint16_t length;
  int index;  // -1: a free block still without a record
  bool allocated;
};

// Rebuilds the address chain from what each record says it covers: gaps become free
// blocks, neighbouring free blocks merge, record 0 heads the chain, the rest are spares.
void rebuildChain() {
  SegmentRecord* r = region.records;
  const int n = region.count;
  const uint32_t units = unitsOfRegion();
  std::vector<int> live;
  for (int i = 0; i < n; ++i) {
    if ((r[i].state == SEGMENT_FREE || r[i].state == SEGMENT_ALLOCATED) && r[i].length > 0 &&
        uint32_t(r[i].start) + r[i].length <= units)
      live.push_back(i);
  }
  std::stable_sort(live.begin(), live.end(), [&](int a, int b) {
    if (r[a].start != r[b].start) return r[a].start < r[b].start;
    return r[a].state == SEGMENT_ALLOCATED && r[b].state != SEGMENT_ALLOCATED;
  });
  std::vector<Block> blocks;
  uint32_t pos = 0;
  auto addFree = [&](uint32_t start, uint32_t end, int index) {
    if (end <= start) return;
    if (!blocks.empty() && !blocks.back().allocated &&
        uint32_t(blocks.back().start) + blocks.back().length == start) {
      blocks.back().length = static_cast<uint16_t>(blocks.back().length + (end - start));
      return;
    }
    blocks.push_back({static_cast<uint16_t>(start), static_cast<uint16_t>(end - start), index, false});
  };
  for (int i : live) {
    uint32_t start = r[i].start, end = start + r[i].length;
    if (r[i].state == SEGMENT_FREE) {
      if (end <= pos) continue;
      addFree(std::max(start, pos), end, start >= pos ? i : -1);
      pos = end;
      continue;
    }
    if (start < pos) {  // overlaps what is placed: a free block gives way, a segment not
      if (blocks.empty() || blocks.back().allocated) continue;
      Block& last = blocks.back();
      if (start <= last.start) blocks.pop_back();
      else last.length = static_cast<uint16_t>(start - last.start);
    }
    addFree(pos, start, -1);
    blocks.push_back({static_cast<uint16_t>(start), r[i].length, i, true});
    pos = end;
  }
  addFree(pos, units, -1);

  std::vector<char> used(n, 0);
  for (const Block& b : blocks)
    if (b.index >= 0) used[b.index] = 1;
  for (Block& b : blocks) {
    if (b.index >= 0) continue;
    int pick = 0;
    while (pick < n && used[pick]) ++pick;
    b.index = pick;
    used[pick] = 1;
  }
  if (blocks[0].index != 0) {  // first fit starts at record 0
    int other = blocks[0].index;
    std::swap(r[0], r[other]);
    for (Block& b : blocks)
      if (b.index == 0) b.index = other;
    used[other] = used[0];
    blocks[0].index = 0;
    used[0] = 1;
  }
  for (size_t k = 0; k < blocks.size(); ++k) {
    const Block& b = blocks[k];
    SegmentRecord& rec = r[b.index];
    if (!b.allocated) {
      clearRecord(rec);
      rec.state = SEGMENT_FREE;
    }
    rec.start = b.start;
    rec.length = b.length;
    rec.next = k + 1 < blocks.size() ? static_cast<int16_t>(blocks[k + 1].index) : SEGMENT_CHAIN_END;
    rec.previous = k > 0 ? static_cast<uint16_t>(blocks[k - 1].index) : SEGMENT_NO_PREVIOUS;
  }
  int spareHead = n;
  for (int i = n - 1; i >= 0; --i) {
    if (used[i]) continue;
    clearRecord(r[i]);
    r[i].state = SEGMENT_SPARE;
    r[i].next = spareHead == n ? SEGMENT_CHAIN_END : static_cast<int16_t>(spareHead);
    spareHead = i;
  }
  region.settings->spareHead = static_cast<uint16_t>(spareHead);
}

// The uses are the truth about who maps what: a use of no segment goes, each segment's map
// count is recounted, and a segment that no process uses any more is freed.
void segmentRepair() {
  rebuildChain();
  usesRecount();
  for (uint32_t i = 0, end = usesEnd(); i < end; ++i) {
    MappedSegment& use = region.useTable[i];
    if (use.process == 0) continue;
    if (use.selector == 0) continue;
    if (segmentBySelector(use.selector) < 0 || use.useCount == 0) {
      use.process = 0;
      use.selector = 0;
      use.useCount = 0;
    }
  }
  bool freed = false;
  for (int i = 0; i < region.count; ++i) {
    SegmentRecord& r = region.records[i];
    if (r.state != SEGMENT_ALLOCATED) continue;
    uint16_t selector = segmentSelector(i);
    uint32_t users = 0;
    for (uint32_t u = 0, end = usesEnd(); u < end; ++u)
      if (region.useTable[u].process != 0 && region.useTable[u].selector == selector) ++users;
    r.mapCount = static_cast<uint8_t>(std::min<uint32_t>(users, 255));
    if (users == 0) {
      atomDeleteIfValue(static_cast<uint16_t>(r.nameAtom), 0);
      r.nameAtom = 0;
      r.byteSize = 0;
      r.state = SEGMENT_FREE;
      freed = true;
    }
  }
  if (freed) rebuildChain();
}

// ---- attach ------------------------------------------------------------------------------

// The base and size a creator takes: the registry's value, else the default base, or with
// no key at all 32 MB below the top of the largest free block below 2 GB.
bool chooseRegion(uint32_t* base, uint32_t* size) {
  *size = REGION_DEFAULT_SIZE;
  if (hostRegKeyExists("HKEY_LOCAL_MACHINE", REGION_REGISTRY_KEY)) {
    uint32_t type = 0, value = 0, length = sizeof value;
    if (hostRegGetValue("HKEY_LOCAL_MACHINE", REGION_REGISTRY_KEY, REGION_REGISTRY_VALUE, &type,
                        &value, &length) == 0 && length == sizeof value)
      *base = value;
    else
      *base = REGION_DEFAULT_BASE;
    return true;
  }
  uint64_t bestStart = 0, bestLength = 0;
  for (uint64_t a = 0; a < kChosenRegionEnd;) {
    HostMemInfo info;
    if (hostMemQuery(reinterpret_cast<const void*>(a), &info) != 0 || info.regionSize == 0) break;
    uint64_t end = std::min(info.baseAddress + info.regionSize, kChosenRegionEnd);
    if (info.state == HOST_MEM_FREE && end - info.baseAddress > bestLength) {
      bestStart = info.baseAddress;
      bestLength = end - info.baseAddress;
    }
    a = end;
  }
  if (bestLength < 2 * kMargin) {
    if (bestLength <= kMargin + REGION_UNIT) return false;
    *size = static_cast<uint32_t>((bestLength - kMargin) & ~uint64_t(REGION_UNIT - 1));
  }
  // Host blocks need not be 64 KB aligned; selectors need the base to be.
  *base = static_cast<uint32_t>((bestStart + bestLength - *size - kMargin) & ~uint64_t(REGION_UNIT - 1));
  return true;
}

void logAddressInUse() {
  OrvLogEvent(HOST_EVENTLOG_ERROR, ORV_EVENT_FREE_TEXT,
              "Shared Memory Cannot Be Allocated as the Address is already in use in this process",
              static_cast<const char*>(nullptr));
}

void* mapWhole(HostHandle mapping, uint64_t expected) {
  uint64_t size = 0;
  void* view = hostMapView(mapping, &size, nullptr, false);
  if (view && size != expected) {
    hostUnmapView(view, size);
    return nullptr;
  }
  return view;
}

HostHandle openOrCreate(const char* name, uint64_t size, bool create, bool* existed) {
  *existed = true;
  if (!create) return hostOpenObject(name, HOST_OBJECT_MAPPING);
  return hostCreateMapping(name, size, existed);
}

// Region mutex held. Opens (or, when nobody finished setting them up, creates) the control
// mapping, the use table and the region's own mapping, and maps the region at its base.
int openTables() {
  uint32_t base = 0, size = 0;
  bool ready = false;
  HostHandle control = hostOpenObject(REGION_CONTROL_NAME, HOST_OBJECT_MAPPING);
  uint64_t controlSize = 0;
  if (control) {
    region.control = control;
    controlSize = hostMappingSize(control);
    if (controlSize < sizeof(RegionSettings) + sizeof(SegmentRecord)) return REGION_LOAD_MAPPING_FAILED;
  } else {
    if (!chooseRegion(&base, &size)) return REGION_LOAD_MAPPING_FAILED;
    bool existed = false;
    controlSize = regionControlSize(size);
    control = hostCreateMapping(REGION_CONTROL_NAME, controlSize, &existed);
    if (!control) return REGION_LOAD_MAPPING_FAILED;
    region.control = control;
    if (hostMappingSize(control) != controlSize) return REGION_LOAD_MAPPING_FAILED;
  }
  uint8_t* view = static_cast<uint8_t*>(mapWhole(control, controlSize));
  if (!view) return REGION_LOAD_MAPPING_FAILED;
  region.records = reinterpret_cast<SegmentRecord*>(view);
  region.settings = reinterpret_cast<RegionSettings*>(view + controlSize - sizeof(RegionSettings));
  region.count = static_cast<int>((controlSize - sizeof(RegionSettings)) / sizeof(SegmentRecord));
  if (region.count > int(REGION_UNITS_MAX)) return REGION_LOAD_MAPPING_FAILED;
  ready = region.settings->ready == REGION_SETTINGS_READY;
  if (ready || region.settings->base != 0) {
    // Set by the creator (one that died before it finished left its choice behind).
    base = region.settings->base;
    size = region.settings->size;
  } else if (base == 0) {
    if (!chooseRegion(&base, &size)) return REGION_LOAD_MAPPING_FAILED;
  }
  if (size != uint32_t(region.count) * REGION_UNIT) return REGION_LOAD_MAPPING_FAILED;
  if (!ready) {
    region.settings->ready = 0;
    region.settings->base = base;
    region.settings->size = size;
  }

  bool existed = false;
  region.uses = openOrCreate(REGION_USES_NAME, REGION_USES_SIZE, !ready, &existed);
  if (!region.uses) return REGION_LOAD_MAPPING_FAILED;
  region.useTable = static_cast<MappedSegment*>(mapWhole(region.uses, REGION_USES_SIZE));
  if (!region.useTable) return REGION_LOAD_MAPPING_FAILED;

  bool regionExisted = false;
  region.mapping = openOrCreate(REGION_MAPPING_NAME, size, !ready, &regionExisted);
  if (!region.mapping) return REGION_LOAD_MAPPING_FAILED;
  if (hostMappingSize(region.mapping) != size) return REGION_LOAD_MAPPING_FAILED;

  // Every shared address must fit the 32-bit fields of the shared records.
  bool placeable = base != 0 && base % REGION_UNIT == 0 && uint64_t(base) + size <= kFourGB;
  uint64_t mapped = 0;
  void* at = placeable ? hostMapView(region.mapping, &mapped, reinterpret_cast<void*>(uintptr_t(base)), false)
                       : nullptr;
  if (!at) {
    // Only a base that is taken (or unusable) is the reported case; other failures fail silently.
    if (!placeable || hostGetLastError() == HOST_ERROR_INVALID_ADDRESS) logAddressInUse();
    return REGION_LOAD_MAPPING_FAILED;
  }
  region.base = static_cast<uint8_t*>(at);

  if (!ready) {
    initialiseRecords();
    std::memset(region.useTable, 0, REGION_USES_SIZE);
    region.settings->usesEnd = 0;
    if (regionExisted) hostDiscardRange(region.base, size);
    region.settings->ready = REGION_SETTINGS_READY;
  }
  return 0;
}

void closeTables() {
  if (region.base) hostUnmapView(region.base, region.settings->size);
  if (region.useTable) hostUnmapView(region.useTable, REGION_USES_SIZE);
  if (region.records) hostUnmapView(region.records, regionControlSize(uint32_t(region.count) * REGION_UNIT));
  for (HostHandle* h : {&region.mapping, &region.uses, &region.control}) {
    if (*h) hostCloseHandle(*h);
    *h = HOST_NO_HANDLE;
  }
  region.base = nullptr;
  region.useTable = nullptr;
  region.records = nullptr;
  region.settings = nullptr;
  region.count = 0;
}

}  // namespace

// ---- process attach and detach ---------------------------------------------------------------

int regionProcessAttach() {
  if (region.attached) return 0;
  bool creator = false;
  HostHandle mutex = hostOpenObject(REGION_MUTEX_NAME, HOST_OBJECT_MUTEX);
  if (!mutex) {
    if (hostGetLastError() != HOST_ERROR_FILE_NOT_FOUND) return REGION_LOAD_MUTEX_FAILED;
    bool existed = false;
    mutex = hostCreateMutex(REGION_MUTEX_NAME, true, &existed);
    if (!mutex) return REGION_LOAD_MUTEX_FAILED;
    creator = !existed;
  }
  bool abandoned = false;
  if (!creator) {
    uint32_t rc = hostWaitObject(mutex, -1);
    if (rc == HOST_WAIT_ABANDONED) {
      abandoned = true;
    } else if (rc != 0) {
      hostCloseHandle(mutex);
      return REGION_LOAD_MUTEX_FAILED;
    }
  }
  region.mutex = mutex;
  int rc = openTables();
  if (rc == 0) {
    changeBegin();
    if (abandoned) segmentRepair();
    usesRecount();
    if (!addHolderMark(hostSelfPid())) rc = REGION_LOAD_MAPPING_FAILED;
    changeEnd();
  }
  hostReleaseMutex(mutex);
  if (rc != 0) {
    closeTables();
    hostCloseHandle(mutex);
    region.mutex = HOST_NO_HANDLE;
    return rc;
  }
  region.attached = true;
  return 0;
}

// The child maps every segment its parent mapped at the fork (the region is one shared
// mapping): it takes uses of its own of the same segments, and the mark that lets other
// processes give it segments. The parent's uses stay the parent's.
int regionRemakeAfterFork(HostPid parent) {
  if (!region.attached) return 0;
  new (&localLock) std::mutex();
  new (&pendingLock) std::mutex();
  new (&pendingReaps) std::vector<HostPid>();  // the parent's pending work is the parent's
  lockHeld = false;
  for (HostHandle h : {region.mutex, region.control, region.uses, region.mapping})
    if (hostDuplicateHandle(h) != 0) return REGION_LOAD_MAPPING_FAILED;
  HostPid self = hostSelfPid();
  if (!regionLock()) return REGION_LOAD_MUTEX_FAILED;
  int rc = addHolderMark(self) ? 0 : REGION_LOAD_MAPPING_FAILED;
  for (uint32_t i = 0, end = usesEnd(); i < end && rc == 0; ++i) {
    MappedSegment theirs = region.useTable[i];
    if (theirs.process != parent || theirs.selector == 0) continue;
    int index = segmentBySelector(theirs.selector);
    if (index < 0) continue;
    MappedSegment* mine = segmentUseAdd(self, index);
    if (!mine) rc = REGION_LOAD_MAPPING_FAILED;
    else mine->useCount = theirs.useCount;
  }
  regionUnlock();
  return rc;
}

void regionProcessDetach() {
  if (!region.attached) return;
  if (regionLock()) {
    releaseProcessUses(hostSelfPid());
    regionUnlock();
  }
  std::lock_guard<std::mutex> hold(localLock);
  region.attached = false;
  // The views stay: a thread still running at exit may read a segment it was given.
  for (HostHandle* h : {&region.mapping, &region.uses, &region.control, &region.mutex}) {
    if (*h) hostCloseHandle(*h);
    *h = HOST_NO_HANDLE;
  }
}

bool regionReapProcess(HostPid dead) {
  if (dead == 0) return true;
  if (!region.attached) return false;
  {
    std::lock_guard<std::mutex> hold(pendingLock);
    pendingReaps.push_back(dead);
  }
  if (lockHeld || !localLock.try_lock()) return true;  // the holder runs it before it lets go
  lockHeld = true;
  if (!region.attached || !takeHostMutex()) {
    // Not done: what this process cannot reap now a later reap does, here or elsewhere.
    {
      std::lock_guard<std::mutex> hold(pendingLock);
      pendingReaps.erase(std::remove(pendingReaps.begin(), pendingReaps.end(), dead), pendingReaps.end());
    }
    lockHeld = false;
    localLock.unlock();
    return false;
  }
  regionUnlock();
  return true;
}

// ---- lock ------------------------------------------------------------------------------------

bool regionLock() {
  if (!region.attached) return false;
  localLock.lock();
  lockHeld = true;
  if (!region.attached || !takeHostMutex()) {
    lockHeld = false;
    localLock.unlock();
    return false;
  }
  return true;
}

void regionUnlock() {
  for (;;) {
    runPendingReaps();
    changeEnd();
    hostReleaseMutex(region.mutex);
    lockHeld = false;
    localLock.unlock();
    {
      std::lock_guard<std::mutex> hold(pendingLock);
      if (pendingReaps.empty()) return;
    }
    // A reaper came while the tables were busy and found them held: its work is ours.
    if (!localLock.try_lock()) return;
    lockHeld = true;
    if (!region.attached || !takeHostMutex()) {
      lockHeld = false;
      localLock.unlock();
      return;
    }
  }
}

bool regionAttached() { return region.attached; }
uint32_t regionBase() { return region.attached ? region.settings->base : 0; }
uint32_t regionSize() { return region.attached ? region.settings->size : 0; }

bool regionOverlaps(uint64_t address, uint64_t length) {
  if (!region.attached) return false;
  uint64_t base = region.settings->base, end = base + region.settings->size;
  if (length == 0) return address >= base && address < end;
  return address < end && address + length > base;
}

bool regionReadBegin(uint32_t* ticket) {
  if (!region.attached) return false;
  *ticket = __atomic_load_n(changeCounter(), __ATOMIC_ACQUIRE);
  return !(*ticket & 1);
}

bool regionReadValid(uint32_t ticket) {
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(changeCounter(), __ATOMIC_RELAXED) == ticket;
}

// ---- segments (region lock held) ---------------------------------------------------------------

namespace {
// Where this process last found a segment by unit and a use by selector: looked at first,
// and believed only when the table still says so.
std::atomic<int16_t> segmentHints[REGION_UNITS_MAX];
std::atomic<uint16_t> useHints[REGION_UNITS_MAX];
}  // namespace

int segmentContaining(uint64_t address) {
  if (!region.attached || !regionOverlaps(address, 0)) return -1;
  uint32_t unit = uint32_t((address - region.settings->base) / REGION_UNIT);
  auto holds = [unit](int i) {
    const SegmentRecord& r = region.records[i];
    return r.state == SEGMENT_ALLOCATED && r.start <= unit && unit < uint32_t(r.start) + r.length;
  };
  std::atomic<int16_t>* hint = unit < REGION_UNITS_MAX ? &segmentHints[unit] : nullptr;
  int guess = hint ? hint->load(std::memory_order_relaxed) : -1;
  if (validIndex(guess) && holds(guess)) return guess;
  for (int i = 0; i < region.count; ++i)
    if (holds(i)) {
      if (hint) hint->store(int16_t(i), std::memory_order_relaxed);
      return i;
    }
  return -1;
}

int segmentCount() { return region.count; }

SegmentRecord* segmentRecord(int index) { return validIndex(index) ? &region.records[index] : nullptr; }

uint16_t segmentSelector(int index) {
  return static_cast<uint16_t>((region.settings->base >> 16) + region.records[index].start);
}

int segmentBySelector(uint16_t selector) {
  uint32_t first = region.settings->base >> 16;
  if (selector < first || selector >= first + unitsOfRegion()) return -1;
  uint16_t start = static_cast<uint16_t>(selector - first);
  for (int i = 0; i < region.count; ++i) {
    const SegmentRecord& r = region.records[i];
    if (r.state == SEGMENT_ALLOCATED && r.start == start) return i;
  }
  return -1;
}

int segmentByAtom(int16_t atom) {
  if (atom == 0) return -1;
  for (int i = 0; i < region.count; ++i) {
    const SegmentRecord& r = region.records[i];
    if (r.state == SEGMENT_ALLOCATED && r.nameAtom == atom) return i;
  }
  return -1;
}

int segmentFirstFit(uint32_t units) {
  int index = 0;
  for (int guard = 0; guard < region.count && validIndex(index); ++guard) {
    const SegmentRecord& r = region.records[index];
    if (r.state == SEGMENT_FREE && r.length >= units) return index;
    index = r.next;
  }
  return -1;
}

void segmentClaim(int index, uint16_t units, uint32_t byteSize, int16_t atom) {
  SegmentRecord* r = region.records;
  uint16_t rest = static_cast<uint16_t>(r[index].length - units);
  int spare = rest > 0 ? popSpare() : -1;
  if (spare >= 0) {
    SegmentRecord& s = r[spare];
    s.start = static_cast<uint16_t>(r[index].start + units);
    s.length = rest;
    s.byteSize = 0;
    s.next = r[index].next;
    s.previous = static_cast<uint16_t>(index);
    s.nameAtom = 0;
    s.flags = 0;
    s.mapCount = 0;
  }
  r[index].length = spare >= 0 ? units : r[index].length;  // no spare: the block goes whole
  r[index].byteSize = byteSize;
  r[index].nameAtom = atom;
  r[index].flags = 0;
  r[index].mapCount = 0;  // counted by the first use
  r[index].state = SEGMENT_ALLOCATED;
  if (spare >= 0) {
    r[spare].state = SEGMENT_FREE;
    if (validIndex(r[spare].next)) r[r[spare].next].previous = static_cast<uint16_t>(spare);
    r[index].next = static_cast<int16_t>(spare);
  }
}

MappedSegment* segmentUse(HostPid process, uint16_t selector) {
  if (process == 0 || selector == 0) return nullptr;
  uint32_t unit = uint32_t(selector) - (region.settings->base >> 16);
  std::atomic<uint16_t>* hint = unit < REGION_UNITS_MAX ? &useHints[unit] : nullptr;
  uint32_t guess = hint ? hint->load(std::memory_order_relaxed) : REGION_USE_ENTRIES;
  if (guess < REGION_USE_ENTRIES) {
    MappedSegment& use = region.useTable[guess];
    if (use.process == process && use.selector == selector) return &use;
  }
  for (uint32_t i = 0, end = usesEnd(); i < end; ++i) {
    MappedSegment& use = region.useTable[i];
    if (use.process == process && use.selector == selector) {
      if (hint) hint->store(uint16_t(i), std::memory_order_relaxed);
      return &use;
    }
  }
  return nullptr;
}

bool segmentUseRoom() {
  uint32_t end = usesEnd();
  for (uint32_t i = 0; i < end; ++i)
    if (region.useTable[i].process == 0) return true;
  return end < REGION_USE_ENTRIES;
}

MappedSegment* segmentUseAdd(HostPid process, int index) {
  for (uint32_t i = 0; i < REGION_USE_ENTRIES; ++i) {
    MappedSegment& use = region.useTable[i];
    if (use.process != 0) continue;
    usesReach(i);
    use.selector = segmentSelector(index);
    use.useCount = 1;
    use.process = process;  // last: the entry is live from here
    region.records[index].mapCount++;
    return &use;
  }
  return nullptr;
}

void segmentUseEnd(MappedSegment* use) {
  int index = segmentBySelector(use->selector);
  use->process = 0;  // first: a change cut short leaves no half-live entry
  use->selector = 0;
  use->useCount = 0;
  if (index < 0) return;
  SegmentRecord& r = region.records[index];
  if (r.mapCount > 0) r.mapCount--;
  if (r.mapCount == 0) segmentFree(index);
}

bool regionHolder(HostPid process) {
  if (process == 0) return false;
  for (uint32_t i = 0, end = usesEnd(); i < end; ++i) {
    const MappedSegment& use = region.useTable[i];
    if (use.process == process && use.selector == 0) return true;
  }
  return false;
}
