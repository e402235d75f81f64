// The TOPA memory calls: argument checks and the segment calls on SegmentControl and the
// use table (region.h), private memory through the host's address-space calls. Inside the
// region, what a process may touch is what its uses say, whatever the host mapping allows.
#include "portability/memory.h"

#include <algorithm>
#include <cstring>

#include "host/memory.h"
#include "host/process.h"
#include "portability/atoms.h"
#include "portability/region.h"
#include "portability/semaphores.h"

namespace {

constexpr uint32_t NO_ERROR = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;

constexpr uint32_t kAccess = PAG_READ | PAG_WRITE | PAG_EXECUTE;
constexpr uint32_t kSharedAllocFlags = 0x35F;
constexpr uint32_t kPrivateAllocFlags = 0x5F;
constexpr uint32_t kSetMemFlags = 0x43F;
constexpr uint8_t kMapCountMax = 255;

class RegionHold {
 public:
  RegionHold() : held_(regionLock()) {}
  ~RegionHold() {
    if (held_) regionUnlock();
  }
  RegionHold(const RegionHold&) = delete;
  RegionHold& operator=(const RegionHold&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

bool badShareFlags(uint32_t flags) { return flags >= 16 || (flags & kAccess) == 0; }

uint32_t segmentAddress(int index) {
  return regionBase() + uint32_t(segmentRecord(index)->start) * REGION_UNIT;
}

// The allocated segment named by an address (its selector), -1 when none.
int segmentOfAddress(uint64_t address) {
  if (!regionOverlaps(address, 0)) return -1;
  return segmentBySelector(static_cast<uint16_t>(address >> 16));
}

// Region lock held (or a consistent read): [start, end) of the pages of a segment that the
// caller has mapped and that holds address; false when no such segment holds it.
bool mappedRangeAt(uint64_t address, uint64_t* start, uint64_t* end) {
  int i = segmentContaining(address);
  if (i < 0) return false;
  const SegmentRecord* r = segmentRecord(i);
  uint64_t from = regionBase() + uint64_t(r->start) * REGION_UNIT;
  uint64_t pages = (uint64_t(r->byteSize) + REGION_PAGE - 1) / REGION_PAGE;
  uint64_t to = from + pages * REGION_PAGE;
  if (address < from || address >= to || !segmentUse(hostSelfPid(), segmentSelector(i))) return false;
  *start = from;
  *end = to;
  return true;
}

// Region lock held: the first mapped segment of the caller that starts above address.
uint64_t nextMappedStart(uint64_t address) {
  HostPid self = hostSelfPid();
  uint64_t next = uint64_t(regionBase()) + regionSize();
  for (int i = 0; i < segmentCount(); ++i) {
    const SegmentRecord* r = segmentRecord(i);
    if (r->state != SEGMENT_ALLOCATED) continue;
    uint64_t from = regionBase() + uint64_t(r->start) * REGION_UNIT;
    if (from > address && from < next && segmentUse(self, segmentSelector(i))) next = from;
  }
  return next;
}

// The region as a process of the Win32 design saw it: its mapped segments committed and
// shared, everything else reserved without access.
bool describeRegion(uint64_t address, HostMemInfo* info) {
  RegionHold hold;
  if (!hold.held()) return false;
  uint64_t page = address & ~uint64_t(REGION_PAGE - 1);
  uint64_t start = 0, end = 0;
  info->baseAddress = page;
  if (mappedRangeAt(address, &start, &end)) {
    info->allocationBase = start;
    info->regionSize = end - page;
    info->state = HOST_MEM_COMMIT;
    info->protection = HOST_PAGE_READWRITE;
    info->type = HOST_MEM_MAPPED;
  } else {
    info->allocationBase = regionBase();
    info->regionSize = nextMappedStart(address) - page;
    info->state = HOST_MEM_RESERVE;
    info->protection = HOST_PAGE_NOACCESS;
    info->type = HOST_MEM_PRIVATE;
  }
  return true;
}

// Region lock held (or a consistent read): true when mapped segments of the caller cover
// [from, to) without a gap.
bool regionCovered(uint64_t from, uint64_t to) {
  while (from < to) {
    uint64_t start = 0, end = 0;
    if (!mappedRangeAt(from, &start, &end) || end <= from) return false;
    from = end;
  }
  return true;
}

constexpr int CONSISTENT_READ_TRIES = 16;

// The same without the lock, from a consistent read of the tables; the lock only when no
// such read could be had (a change that goes on, or the tables of a holder that died).
bool regionCoveredNow(uint64_t from, uint64_t to) {
  for (int attempt = 0; attempt < CONSISTENT_READ_TRIES; ++attempt) {
    uint32_t ticket = 0;
    if (!regionReadBegin(&ticket)) continue;
    bool covered = regionCovered(from, to);
    if (regionReadValid(ticket)) return covered;
  }
  RegionHold hold;
  return hold.held() && regionCovered(from, to);
}

uint32_t protectionOf(uint32_t flags) {
  if ((flags & kAccess) == 0) return HOST_PAGE_EXECUTE_READWRITE;  // default protection
  bool execute = flags & PAG_EXECUTE;
  if (flags & PAG_WRITE) return execute ? HOST_PAGE_EXECUTE_READWRITE : HOST_PAGE_READWRITE;
  if (flags & PAG_READ) return execute ? HOST_PAGE_EXECUTE_READ : HOST_PAGE_READ;
  return HOST_PAGE_EXECUTE;
}

uint64_t pagesOf(uint32_t size) { return (uint64_t(size) + REGION_PAGE - 1) / REGION_PAGE; }

void* nativeAt(uint32_t address) { return reinterpret_cast<void*>(uintptr_t(address)); }

// Region lock taken here: claims the segment and the caller's use of it.
uint32_t allocateSegment(uint32_t* address, const char* name, uint32_t size) {
  bool named = name != nullptr;
  // Semaphores' names share the atom table (value: the handle). A live semaphore's name is
  // refused; the semaphore table is asked before the region lock, never under it.
  uint32_t staleSemaphore = 0;
  if (named) {
    uint32_t value = 0;
    if (atomFind(name, &value) && value != 0) {
      if (semNameHeld(value)) return ERROR_ALREADY_EXISTS;
      staleSemaphore = value;
    }
  }
  RegionHold hold;
  if (!hold.held()) return ERROR_NOT_ENOUGH_MEMORY;
  uint16_t atom = 0;
  if (named) {
    uint32_t value = 0;
    uint16_t existing = atomFind(name, &value);
    if (existing != 0) {
      if (segmentByAtom(static_cast<int16_t>(existing)) >= 0) return ERROR_ALREADY_EXISTS;
      if (value != 0 && value != staleSemaphore) return ERROR_ALREADY_EXISTS;  // a new semaphore's
      atomDeleteIfValue(existing, value);  // left over by an owner that is gone
    }
  }
  if (!segmentUseRoom()) return ERROR_NOT_ENOUGH_MEMORY;
  if (named && (atom = atomAdd(name, 0, false)) == 0)
    return atomFind(name, nullptr) ? ERROR_ALREADY_EXISTS : ERROR_NOT_ENOUGH_MEMORY;
  uint64_t pages = pagesOf(size);
  uint64_t units = (pages + 15) / 16;
  int index = units <= uint64_t(segmentCount()) ? segmentFirstFit(static_cast<uint32_t>(units)) : -1;
  if (index < 0) {
    atomDelete(atom);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  segmentClaim(index, static_cast<uint16_t>(units), size, static_cast<int16_t>(atom));
  segmentUseAdd(hostSelfPid(), index);
  *address = segmentAddress(index);
  // Others may open a named segment as soon as the lock is let go: it is cleared before.
  if (named) std::memset(nativeAt(*address), 0, pages * REGION_PAGE);
  return NO_ERROR;
}

}  // namespace

bool segmentNameHeld(const char* name) {
  RegionHold hold;
  if (!hold.held()) return false;
  uint32_t value = 0;
  uint16_t atom = atomFind(name, &value);
  if (atom == 0 || value != 0) return false;
  if (segmentByAtom(static_cast<int16_t>(atom)) >= 0) return true;
  atomDeleteIfValue(atom, 0);
  return false;
}

uint32_t DosAllocSharedMem(uint32_t* address, const char* name, uint32_t size, uint32_t flags) {
  if (!address || (flags & ~kSharedAllocFlags) || (flags & kAccess) == 0 || size == 0)
    return ERROR_INVALID_PARAMETER;
  bool named = name != nullptr;
  bool shareable = flags & (OBJ_GIVEABLE | OBJ_GETTABLE);
  if (named == shareable) return ERROR_INVALID_PARAMETER;
  uint32_t rc = allocateSegment(address, name, size);
  // An unnamed segment is the caller's alone until it gives it: it is cleared outside the
  // lock, so that no byte of an earlier owner reaches it and nobody waits for the clearing.
  if (rc == NO_ERROR && !named) std::memset(nativeAt(*address), 0, pagesOf(size) * REGION_PAGE);
  return rc;
}

uint32_t DosGiveSharedMem(uint32_t address, uint32_t processId, uint32_t flags) {
  bool added = false;
  return DosGiveSharedMemUndoable(address, processId, flags, &added);
}

uint32_t DosGiveSharedMemUndoable(uint32_t address, uint32_t processId, uint32_t flags,
                                  bool* added) {
  *added = false;
  if (badShareFlags(flags)) return ERROR_INVALID_PARAMETER;
  // The target's get does the work here, so each of its failures is the give's 5.
  if (processId == 0 || processId > 0xFFFF) return ERROR_ACCESS_DENIED;
  HostPid target = static_cast<HostPid>(processId);
  // Asked before the lock, as it costs a system call. A target that ends after the answer
  // lost its library mark by the time the lock is had, or loses this use with it later.
  bool targetLives = hostProcessAlive(target);
  RegionHold hold;
  if (!hold.held()) return ERROR_ACCESS_DENIED;
  int index = segmentOfAddress(address);
  if (index < 0 || segmentRecord(index)->nameAtom != 0) return ERROR_ACCESS_DENIED;
  if (!regionHolder(target) || !targetLives) return ERROR_ACCESS_DENIED;
  if (segmentUse(target, segmentSelector(index))) return NO_ERROR;
  if (segmentRecord(index)->mapCount >= kMapCountMax || !segmentUseAdd(target, index))
    return ERROR_ACCESS_DENIED;
  *added = true;
  return NO_ERROR;
}

uint32_t DosTakeBackSharedMem(uint32_t address, uint32_t processId) {
  if (processId == 0 || processId > 0xFFFF) return ERROR_ACCESS_DENIED;
  RegionHold hold;
  if (!hold.held()) return ERROR_ACCESS_DENIED;
  int index = segmentOfAddress(address);
  if (index < 0 || segmentRecord(index)->nameAtom != 0) return ERROR_ACCESS_DENIED;
  MappedSegment* use = segmentUse(static_cast<HostPid>(processId), segmentSelector(index));
  if (!use) return ERROR_ACCESS_DENIED;
  if (use->useCount > 1) {
    --use->useCount;
    return NO_ERROR;
  }
  segmentUseEnd(use);
  return NO_ERROR;
}

uint32_t DosGetSharedMem(uint32_t address, uint32_t flags) {
  if (badShareFlags(flags)) return ERROR_INVALID_PARAMETER;
  RegionHold hold;
  if (!hold.held()) return ERROR_ACCESS_DENIED;
  int index = segmentOfAddress(address);
  if (index < 0 || segmentRecord(index)->nameAtom != 0) return ERROR_ACCESS_DENIED;
  if (segmentUse(hostSelfPid(), segmentSelector(index))) return NO_ERROR;
  // A segment that cannot be mapped here is refused as the open of its mapping would be.
  if (segmentRecord(index)->mapCount >= kMapCountMax || !segmentUseAdd(hostSelfPid(), index))
    return ERROR_ACCESS_DENIED;
  return NO_ERROR;
}

uint32_t DosGetNamedSharedMem(uint32_t* address, const char* name, uint32_t flags) {
  if (badShareFlags(flags) || !address) return ERROR_INVALID_PARAMETER;
  *address = 0;
  if (!name) return ERROR_INVALID_PARAMETER;
  RegionHold hold;
  if (!hold.held()) return ERROR_INVALID_NAME;
  uint16_t atom = atomFind(name, nullptr);
  if (atom == 0) return ERROR_FILE_NOT_FOUND;
  int index = segmentByAtom(static_cast<int16_t>(atom));
  if (index < 0) return ERROR_INVALID_NAME;
  MappedSegment* use = segmentUse(hostSelfPid(), segmentSelector(index));
  if (use) {
    ++use->useCount;
  } else if (segmentRecord(index)->mapCount >= kMapCountMax || !segmentUseAdd(hostSelfPid(), index)) {
    return ERROR_INVALID_NAME;
  }
  *address = segmentAddress(index);
  return NO_ERROR;
}

uint32_t DosFreeMem(void* address) {
  uint64_t a = reinterpret_cast<uint64_t>(address);
  if (!regionOverlaps(a, 0)) return hostMemRelease(address) == 0 ? NO_ERROR : ERROR_ACCESS_DENIED;
  RegionHold hold;
  if (!hold.held()) return ERROR_ACCESS_DENIED;
  MappedSegment* use = segmentUse(hostSelfPid(), static_cast<uint16_t>(a >> 16));
  if (!use) return ERROR_ACCESS_DENIED;
  if (use->useCount > 1) {
    --use->useCount;
    return NO_ERROR;
  }
  segmentUseEnd(use);
  return NO_ERROR;
}

uint32_t DosAllocMem(void** address, uint32_t size, uint32_t flags) {
  if (!address || (flags & ~kPrivateAllocFlags) || (flags & kAccess) == 0 || size == 0)
    return ERROR_INVALID_PARAMETER;
  void* p = hostMemReserve(nullptr, size);
  if (!p) return ERROR_NOT_ENOUGH_MEMORY;
  if ((flags & PAG_COMMIT) && hostMemCommit(p, size, HOST_PAGE_EXECUTE_READWRITE) != 0) {
    hostMemRelease(p);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *address = p;
  return NO_ERROR;
}

uint32_t DosSetMem(void* address, uint32_t size, uint32_t flags) {
  bool commit = flags & PAG_COMMIT, decommit = flags & PAG_DECOMMIT;
  bool access = flags & (kAccess | PAG_DEFAULT);
  if ((flags & ~kSetMemFlags) || (commit && !access) || (decommit && access) || size == 0 || !address)
    return ERROR_INVALID_PARAMETER;
  uint64_t a = reinterpret_cast<uint64_t>(address);
  if (regionOverlaps(a, 0)) return NO_ERROR;
  HostMemInfo info;
  if (hostMemQuery(address, &info) != 0) return ERROR_ACCESS_DENIED;
  uint64_t end = (a + size + REGION_PAGE - 1) & ~uint64_t(REGION_PAGE - 1);
  bool inOneRegion = end <= info.baseAddress + info.regionSize;
  if (commit && inOneRegion && info.state != HOST_MEM_COMMIT)
    return hostMemCommit(address, size, protectionOf(flags)) == 0 ? NO_ERROR : ERROR_ACCESS_DENIED;
  if (decommit && inOneRegion && info.state != HOST_MEM_RESERVE)
    return hostMemDecommit(address, size) == 0 ? NO_ERROR : ERROR_ACCESS_DENIED;
  return ERROR_ACCESS_DENIED;
}

uint32_t DosQueryMem(const void* address, uint32_t* length, uint32_t* flags) {
  if (!length || !flags || *length == 0) return ERROR_INVALID_PARAMETER;
  uint64_t a = reinterpret_cast<uint64_t>(address);
  HostMemInfo info;
  if (regionOverlaps(a, 0) ? !describeRegion(a, &info) : hostMemQuery(address, &info) != 0)
    return ERROR_INVALID_PARAMETER;
  uint64_t available = info.baseAddress + info.regionSize - a;
  if (*length > available) *length = static_cast<uint32_t>(available);
  uint32_t f = 0;
  if (info.state == HOST_MEM_COMMIT) {
    f |= PAG_COMMIT;
    f |= info.protection == HOST_PAGE_EXECUTE ? HOST_PAGE_EXECUTE_READ : info.protection;
  }
  if (info.state == HOST_MEM_FREE) f |= PAG_FREE;
  if (info.type == HOST_MEM_MAPPED) f |= PAG_SHARED;
  if (info.state != HOST_MEM_FREE && a - info.allocationBase < REGION_PAGE) f |= PAG_BASE;
  *flags = f;
  return NO_ERROR;
}

uint32_t Dos16SizeSeg(uint16_t selector, uint32_t* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  RegionHold hold;
  if (!hold.held()) return ERROR_ACCESS_DENIED;
  int index = segmentBySelector(selector);
  if (index < 0) return ERROR_ACCESS_DENIED;
  *size = segmentRecord(index)->byteSize;
  return NO_ERROR;
}

uint32_t CHKPTR(const void* address, uint16_t length, PointerCheckRecord* record) {
  if (!record) return ERROR_INVALID_PARAMETER;
  uint64_t from = reinterpret_cast<uint64_t>(address), to = from + length;
  bool readable = true, writable = true;
  if (length != 0 && regionOverlaps(from, length)) {
    uint64_t base = regionBase(), end = base + regionSize();
    uint64_t inFrom = std::max(from, base), inTo = std::min(to, end);
    readable = writable = regionCoveredNow(inFrom, inTo);
    // The parts outside the region are the host's to judge.
    bool r = true, w = true;
    if (readable && from < inFrom) hostMemProbe(address, inFrom - from, &r, &w);
    readable = readable && r;
    writable = writable && w;
    if (readable && to > inTo) hostMemProbe(reinterpret_cast<const void*>(inTo), to - inTo, &r, &w);
    readable = readable && r;
    writable = writable && w;
  } else {
    hostMemProbe(address, length, &readable, &writable);
  }
  if (readable) record->readable = record->readableToo = 1;
  if (writable) record->writable = 1;
  return writable ? NO_ERROR : 1;
}
