// The SemTable and the process's SemHandleMap; event and mutex semaphores; the wrappers of
// host events; the 16-bit stubs; process attach, detach and reaping of the semaphore table.
#include "portability/semaphores.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/fault.h"
#include "host/process.h"
#include "portability/atoms.h"
#include "portability/region.h"
#include "portability/attach.h"

namespace {

constexpr uint32_t SEM_MAX_GENERATION = 0xFFFF;

struct SemHandleEntry {
  uint32_t openRecord;  // 0 when this process does not have the handle open
  uint32_t handle;      // the full handle, generation included
  uint32_t kindFlags;
  HostHandle object;
  HostHandle mapping;   // muxwait member record
  MuxWaitRecord* view;
};

// Per-process state. Allocated once and never freed: detach and late thread exits may run
// after the library's static objects are gone.
struct SemProcess {
  std::shared_mutex mapLock;  // SemHandleMap; taken before the table mutex
  SemHandleEntry map[SEM_RECORDS];
  std::mutex pendingLock;
  std::vector<HostPid> pendingReaps;
  std::atomic<SemMessageWait> messageWait{nullptr};
};

SemProcess* proc = nullptr;
SemTable* table = nullptr;
HostHandle tableMutex = HOST_NO_HANDLE;
HostHandle tableMapping = HOST_NO_HANDLE;
HostPid selfPid = 0;
// Table mutex depth of this thread, and whether it is inside the wait for it: a reap must
// not touch a table not yet mended.
thread_local int tableDepth = 0;
thread_local bool inTableWait = false;

// Set once the process detaches: later calls are refused, while a call still under way on
// another thread finds the table where it was.
std::atomic<bool> detachedAtExit{false};

bool ready() { return table && proc && !detachedAtExit.load(); }

SemHandleEntry& entryOf(uint32_t handle) { return proc->map[semHandleIndex(handle)]; }

bool handleInRange(uint32_t handle) {
  return semHandleIndex(handle) != 0 && semHandleGeneration(handle) <= SEM_MAX_GENERATION;
}

// ---- the table mutex --------------------------------------------------------------------

void tableMend();

// "ORVSEM_SHARED_MUTEX" is robust: a holder that died mid-change leaves the table to the
// next taker, which rebuilds the chains before going on.
uint32_t tableLock() {
  inTableWait = true;
  uint32_t rc = hostWaitObject(tableMutex, -1);
  inTableWait = false;
  if (rc != 0 && rc != HOST_WAIT_ABANDONED) return rc;
  ++tableDepth;
  if (rc == HOST_WAIT_ABANDONED) tableMend();
  return 0;
}

void runPendingReaps() {
  std::vector<HostPid> dead;
  {
    std::lock_guard<std::mutex> hold(proc->pendingLock);
    dead.swap(proc->pendingReaps);
  }
  for (HostPid pid : dead) semaphoresReapProcess(pid);  // a failure leaves it to a later reap
}

void tableUnlock() {
  --tableDepth;
  hostReleaseMutex(tableMutex);
  if (tableDepth == 0) runPendingReaps();
}

// ---- records ----------------------------------------------------------------------------

SemRecord& sem(int32_t index) { return table->semaphores[index]; }
SemOpenRecord& opened(int32_t index) { return table->opens[index]; }

void initHeader() {
  SemTableHeader& h = table->header;
  h.semFreeHead = -1;
  h.semFreeTail = -1;
  h.openFreeHead = -1;
  h.openFreeTail = -1;
  h.openHighWater = 1;
  h.semHighWater = 1;
}

// A record from a free chain, else from the high-water mark below the limit; 0 when full.
// nextFree reads the chain link of a free record.
template <typename NextFree>
int32_t takeRecord(int32_t& freeHead, int32_t& freeTail, int32_t& highWater, int32_t limit,
                   NextFree nextFree) {
  int32_t i = freeHead;
  if (i > 0 && i < highWater) {
    int32_t next = nextFree(i);
    freeHead = next > 0 ? next : -1;
    if (next <= 0) freeTail = -1;
    return i;
  }
  if (highWater >= 1 && highWater < limit) return highWater++;
  return 0;
}

int32_t takeSemRecord() {
  SemTableHeader& h = table->header;
  return takeRecord(h.semFreeHead, h.semFreeTail, h.semHighWater, int32_t(SEM_RECORDS),
                    [](int32_t i) { return sem(i).head; });
}

int32_t takeOpenRecord() {
  SemTableHeader& h = table->header;
  return takeRecord(h.openFreeHead, h.openFreeTail, h.openHighWater, int32_t(SEM_OPEN_RECORDS),
                    [](int32_t o) { return opened(o).next; });
}

// A freed record starts a new life: its generation changes, so old handles stop matching.
void freeSemRecord(int32_t i) {
  SemRecord& s = sem(i);
  s.generation = uint16_t(s.generation + 1);
  s.tail = -1;
  s.nameAtom = 0;
  semStore(&s, offsetof(SemRecord, ownerProcess), 0);
  semStore(&s, offsetof(SemRecord, ownerThread), 0);
  semStore(&s, offsetof(SemRecord, count), 0);
  semStore(&s, offsetof(SemRecord, ownerDied), 0);
  s.head = -1;
  SemTableHeader& h = table->header;
  if (h.semFreeTail > 0) sem(h.semFreeTail).head = i;
  else h.semFreeHead = i;
  h.semFreeTail = i;
}

void freeOpenRecord(int32_t o) {
  SemOpenRecord& r = opened(o);
  r.semaphore = 0;
  r.previous = -1;
  r.next = -1;
  r.openCount = 0;
  r.processId = 0;
  r.win32Handle = 0;
  r.muxwaitMapping = 0;
  r.muxwaitView = 0;
  SemTableHeader& h = table->header;
  if (h.openFreeTail > 0) opened(h.openFreeTail).next = o;
  else h.openFreeHead = o;
  h.openFreeTail = o;
}

// Deletes a semaphore's name only while the atom still names this semaphore: after a
// crash or a reuse the atom may already belong to someone else.
void deleteAtomIfOurs(int16_t atom, uint32_t handle) {
  if (atom > 0) atomDeleteIfValue(uint16_t(atom), handle);
}

// Unlinks an open record from its semaphore and frees it; the semaphore ends with its last
// open record (table mutex held).
void dropOpenRecord(int32_t o) {
  SemOpenRecord& r = opened(o);
  uint32_t handle = uint32_t(r.semaphore);
  int32_t i = int32_t(semHandleIndex(handle));
  SemRecord& s = sem(i);
  int32_t previous = r.previous, next = r.next;
  if (previous > 0) opened(previous).next = next;
  else s.head = next;
  if (next > 0) opened(next).previous = previous;
  else s.tail = previous;
  freeOpenRecord(o);
  if (s.head <= 0) {
    deleteAtomIfOurs(s.nameAtom, handle);
    freeSemRecord(i);
  }
}

// After a holder of the table mutex died: keep every open record that names a semaphore
// of its own generation, relink each semaphore's chain from them, free every semaphore
// left without one, and rebuild both free chains. Safe whatever step the holder was at.
void tableMend() {
  SemTableHeader& h = table->header;
  if (h.semHighWater < 1 || h.semHighWater > int32_t(SEM_RECORDS)) h.semHighWater = SEM_RECORDS;
  if (h.openHighWater < 1 || h.openHighWater > int32_t(SEM_OPEN_RECORDS)) h.openHighWater = SEM_OPEN_RECORDS;
  for (int32_t i = 1; i < h.semHighWater; ++i) {
    sem(i).head = -1;
    sem(i).tail = -1;
  }
  for (int32_t o = 1; o < h.openHighWater; ++o) {
    SemOpenRecord& r = opened(o);
    if (r.semaphore == 0) continue;
    uint32_t handle = uint32_t(r.semaphore);
    int32_t i = int32_t(semHandleIndex(handle));
    if (!handleInRange(handle) || i >= h.semHighWater || semHandleGeneration(handle) != sem(i).generation) {
      r.semaphore = 0;
      continue;
    }
    SemRecord& s = sem(i);
    r.next = -1;
    r.previous = s.tail;
    if (s.tail > 0) opened(s.tail).next = o;
    else s.head = o;
    s.tail = o;
  }
  h.openFreeHead = h.openFreeTail = -1;
  for (int32_t o = 1; o < h.openHighWater; ++o)
    if (opened(o).semaphore == 0) freeOpenRecord(o);
  h.semFreeHead = h.semFreeTail = -1;
  for (int32_t i = 1; i < h.semHighWater; ++i) {
    SemRecord& s = sem(i);
    if (s.head > 0) continue;
    deleteAtomIfOurs(s.nameAtom, semMakeHandle(uint32_t(i), s.generation));
    freeSemRecord(i);
  }
}

// ---- handle map -------------------------------------------------------------------------

uint32_t lookupLocked(uint32_t handle, uint32_t allowedKinds, SemRef* ref) {
  if (!ready() || !handleInRange(handle)) return HOST_ERROR_INVALID_HANDLE;
  const SemHandleEntry& e = entryOf(handle);
  if (e.openRecord == 0 || e.handle != handle) return HOST_ERROR_INVALID_HANDLE;
  if ((e.kindFlags & allowedKinds & SEM_KIND_MASK) == 0) return HOST_ERROR_INVALID_HANDLE;
  if ((allowedKinds & SEM_KIND_SHARED) && !(e.kindFlags & SEM_KIND_SHARED)) return HOST_ERROR_INVALID_HANDLE;
  if (ref) {
    ref->handle = handle;
    ref->index = semHandleIndex(handle);
    ref->openRecord = e.openRecord;
    ref->kindFlags = e.kindFlags;
    ref->object = e.object;
    ref->view = e.view;
  }
  return 0;
}

std::string hostObjectName(const char* name, const char* suffix) {
  std::string converted = name;
  for (char& c : converted)
    if (c == '\\') c = '_';
  return converted + suffix;
}

// Creation errors of the system as this layer reports them.
uint32_t createError(uint32_t error) {
  if (error == HOST_ERROR_FILE_NOT_FOUND) return 187;
  if (error == HOST_ERROR_NOT_ENOUGH_MEMORY || error == HOST_ERROR_INVALID_PARAMETER ||
      error == HOST_ERROR_INVALID_NAME || error == 187)
    return error;
  return HOST_ERROR_NOT_ENOUGH_MEMORY;
}

struct HostObjects {
  HostHandle object = HOST_NO_HANDLE;
  HostHandle mapping = HOST_NO_HANDLE;
  MuxWaitRecord* view = nullptr;
  uint64_t viewSize = 0;
};

// Enters an open record in this process's handle map.
void fillEntry(SemHandleEntry& e, int32_t record, uint32_t handle, uint32_t kindFlags,
               const HostObjects& o) {
  e.openRecord = uint32_t(record);
  e.handle = handle;
  e.kindFlags = kindFlags;
  e.object = o.object;
  e.mapping = o.mapping;
  e.view = o.view;
}

void closeObjects(HostObjects& o) {
  if (o.view) hostUnmapView(o.view, o.viewSize);
  if (o.mapping) hostCloseHandle(o.mapping);
  if (o.object) hostCloseHandle(o.object);
  o = HostObjects();
}

// The host objects of a new semaphore; 285 when the name is taken.
uint32_t createObjects(const char* name, uint32_t kind, bool initial, HostObjects* out) {
  std::string hostName = name ? hostObjectName(name, "") : std::string();
  const char* n = name ? hostName.c_str() : nullptr;
  bool existed = false;
  HostObjects o;
  if (kind == SEM_KIND_EVENT) o.object = hostCreateEvent(n, true, initial, &existed);
  else o.object = hostCreateMutex(n, kind == SEM_KIND_MUXWAIT ? true : initial, &existed);
  if (!o.object) return createError(hostGetLastError());
  if (existed) {
    closeObjects(o);
    return 285;
  }
  if (kind == SEM_KIND_MUXWAIT) {
    std::string memName = name ? hostObjectName(name, "_MEM") : std::string();
    o.mapping = hostCreateMapping(name ? memName.c_str() : nullptr, sizeof(MuxWaitRecord), &existed);
    if (!o.mapping) {
      uint32_t error = createError(hostGetLastError());
      closeObjects(o);
      return error;
    }
    if (existed) {
      closeObjects(o);
      return 285;
    }
    o.view = static_cast<MuxWaitRecord*>(hostMapView(o.mapping, &o.viewSize, nullptr, false));
    if (!o.view || o.viewSize < sizeof(MuxWaitRecord)) {
      o.view = nullptr;
      closeObjects(o);
      return HOST_ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  *out = o;
  return 0;
}

// Enters a new semaphore with its first open record and its initial post count or owner,
// all before its name is visible (map lock held exclusively).
uint32_t enterSemaphore(const char* name, uint32_t kindFlags, bool initial, const HostObjects& o,
                        uint32_t* handle) {
  if (tableLock()) return 290;
  int32_t i = takeSemRecord();
  int32_t r = i ? takeOpenRecord() : 0;
  if (i && !r) freeSemRecord(i);
  if (!i || !r) {
    tableUnlock();
    return 290;
  }
  uint32_t h = semMakeHandle(uint32_t(i), sem(i).generation);
  uint16_t atom = 0;
  if (name) {
    bool segment = false;
    atom = atomAddSemaphore(name, h, &segment);
    if (!atom) {
      freeOpenRecord(r);
      freeSemRecord(i);
      tableUnlock();
      return segment ? 285 : 290;
    }
  }
  SemOpenRecord& rec = opened(r);
  rec.kindFlags = int32_t(kindFlags);
  rec.previous = -1;
  rec.next = -1;
  rec.openCount = 1;
  rec.processId = selfPid;
  rec.win32Handle = o.object;
  rec.muxwaitMapping = o.mapping;
  rec.muxwaitView = 0;
  rec.semaphore = int32_t(h);
  SemRecord& s = sem(i);
  s.nameAtom = int16_t(atom);
  bool owned = initial && (kindFlags & SEM_KIND_MUTEX);
  semStore(&s, offsetof(SemRecord, ownerProcess), owned ? selfPid : 0);
  semStore(&s, offsetof(SemRecord, ownerThread), owned ? int32_t(hostThreadId()) : 0);
  semStore(&s, offsetof(SemRecord, count), initial && (kindFlags & (SEM_KIND_MUTEX | SEM_KIND_EVENT)) ? 1 : 0);
  semStore(&s, offsetof(SemRecord, ownerDied), 0);
  s.tail = r;
  s.head = r;
  tableUnlock();
  fillEntry(entryOf(h), r, h, kindFlags, o);
  *handle = h;
  return 0;
}

// Closes this process's open record of a semaphore whatever its open count (map lock held
// exclusively); the host objects go first, as the last close of a holder does.
// At process end the host objects and the view stay: other threads may still be at them.
void closeEntry(uint32_t handle, bool keepObjects = false) {
  SemHandleEntry e = entryOf(handle);
  entryOf(handle) = SemHandleEntry();
  HostObjects o;
  o.object = e.object;
  o.mapping = e.mapping;
  o.view = e.view;
  o.viewSize = sizeof(MuxWaitRecord);
  if (!keepObjects) closeObjects(o);
  if (tableLock() != 0) return;
  SemOpenRecord& r = opened(int32_t(e.openRecord));
  if (uint32_t(r.semaphore) == handle && r.processId == selfPid) dropOpenRecord(int32_t(e.openRecord));
  tableUnlock();
}

int32_t* field(SemRecord* record, size_t offset) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(record) + offset);
}

constexpr uint32_t ERROR_SEM_BUSY = 301;

bool heldByOtherThread(SemRecord* record) {
  int32_t thread = __atomic_load_n(field(record, offsetof(SemRecord, ownerThread)), __ATOMIC_SEQ_CST);
  int32_t process = __atomic_load_n(field(record, offsetof(SemRecord, ownerProcess)), __ATOMIC_SEQ_CST);
  // A mutex marked owner-died has no holder, although its last holder's thread may still be
  // seen for a moment after it was joined.
  int32_t died = __atomic_load_n(field(record, offsetof(SemRecord, ownerDied)), __ATOMIC_SEQ_CST);
  return process == int32_t(selfPid) && thread != 0 && died == 0 &&
         uint32_t(thread) != hostThreadId() && !hostThreadGone(uint32_t(thread));
}

}  // namespace

// ---- inside ORVMAP ----------------------------------------------------------------------

int32_t semLoad(SemRecord* record, size_t offset) {
  return __atomic_load_n(field(record, offset), __ATOMIC_SEQ_CST);
}
void semStore(SemRecord* record, size_t offset, int32_t value) {
  __atomic_store_n(field(record, offset), value, __ATOMIC_SEQ_CST);
}
int32_t semAdd(SemRecord* record, size_t offset, int32_t delta) {
  return __atomic_add_fetch(field(record, offset), delta, __ATOMIC_SEQ_CST);
}
int32_t semExchange(SemRecord* record, size_t offset, int32_t value) {
  return __atomic_exchange_n(field(record, offset), value, __ATOMIC_SEQ_CST);
}

SemRecord* semRecord(uint32_t index) { return &table->semaphores[index & SEM_INDEX_MASK]; }

uint32_t semLookup(uint32_t handle, uint32_t allowedKinds, SemRef* ref) {
  if (!ready()) return HOST_ERROR_INVALID_HANDLE;
  std::shared_lock<std::shared_mutex> hold(proc->mapLock);
  return lookupLocked(handle, allowedKinds, ref);
}

void semMapHoldShared() {
  if (proc) proc->mapLock.lock_shared();
}
void semMapReleaseShared() {
  if (proc) proc->mapLock.unlock_shared();
}
uint32_t semLookupHeld(uint32_t handle, uint32_t allowedKinds, SemRef* ref) {
  return lookupLocked(handle, allowedKinds, ref);
}

void semSetMessageWait(SemMessageWait wait) {
  if (proc) proc->messageWait.store(wait);
}

SemMessageWait semMessageWait() { return proc ? proc->messageWait.load() : nullptr; }

uint32_t semCreate(const char* name, uint32_t kind, uint32_t attributes, bool initial,
                   uint32_t* handle, SemRef* ref) {
  threadListAdd();
  if (!handle) return HOST_ERROR_INVALID_PARAMETER;
  if (!ready()) return HOST_ERROR_NOT_ENOUGH_MEMORY;
  if (name && !*name) name = nullptr;
  // Segments' names share the atom table: a live segment's name is refused as a duplicate.
  uint32_t value = 0;
  if (name && atomFind(name, &value) && value == 0 && segmentNameHeld(name)) return 285;
  HostObjects o;
  if (uint32_t rc = createObjects(name, kind, initial, &o)) return rc;
  uint32_t kindFlags = kind | ((name || (attributes & DC_SEM_SHARED)) ? SEM_KIND_SHARED : 0);
  std::unique_lock<std::shared_mutex> hold(proc->mapLock);
  uint32_t h = 0;
  if (uint32_t rc = enterSemaphore(name, kindFlags, initial, o, &h)) {
    hold.unlock();
    closeObjects(o);
    return rc;
  }
  if (ref) lookupLocked(h, kind, ref);
  *handle = h;
  return 0;
}

uint32_t semOpen(const char* name, uint32_t kind, uint32_t* handle) {
  threadListAdd();
  if (!handle) return HOST_ERROR_INVALID_PARAMETER;
  if (!ready()) return HOST_ERROR_INVALID_HANDLE;
  if (name && !*name) name = nullptr;
  for (int attempt = 0;; ++attempt) {
    uint32_t h = *handle;
    if (name) {
      uint32_t value = 0;
      // A segment's name (value 0) names no semaphore.
      if (!atomFind(name, &value) || value == 0) return 187;
      h = value;
    }
    if (!handleInRange(h)) return HOST_ERROR_INVALID_HANDLE;
    std::unique_lock<std::shared_mutex> hold(proc->mapLock);
    SemHandleEntry& e = entryOf(h);
    if (e.openRecord && e.handle == h) {
      if ((e.kindFlags & SEM_KIND_MASK) != kind) return HOST_ERROR_INVALID_HANDLE;
      opened(int32_t(e.openRecord)).openCount++;
      *handle = h;
      return 0;
    }
    if (uint32_t rc = tableLock()) return rc;
    int32_t i = int32_t(semHandleIndex(h));
    SemRecord& s = sem(i);
    int32_t first = s.head;
    bool inUse = i < table->header.semHighWater && s.generation == semHandleGeneration(h) &&
                 first > 0 && first < table->header.openHighWater &&
                 uint32_t(opened(first).semaphore) == h;
    if (!inUse || (uint32_t(opened(first).kindFlags) & SEM_KIND_MASK) != kind ||
        !(opened(first).kindFlags & SEM_KIND_SHARED)) {
      // The name was looked up before the table lock: a last close in between took it
      // away with its semaphore (both under this lock), so the name is asked again.
      uint32_t now = 0;
      bool nameGone = name && (!atomFind(name, &now) || now != h);
      tableUnlock();
      if (nameGone) continue;
      return HOST_ERROR_INVALID_HANDLE;
    }
    // A holder that died and was not reaped yet must not keep the semaphore alive.
    HostPid holder = HostPid(opened(first).processId);
    if (holder != selfPid && !hostProcessAlive(holder) && attempt == 0) {
      tableUnlock();
      hold.unlock();
      hostReapDead();
      continue;
    }
    HostObjects o;
    o.object = opened(first).win32Handle;
    uint32_t kindFlags = uint32_t(opened(first).kindFlags);
    uint32_t rc = hostDuplicateHandle(o.object);
    if (rc) o.object = HOST_NO_HANDLE;
    // Its host object gone, the semaphore is at its last close (or the reap of its last
    // holder) and only the records are left to drop: a name no longer names it.
    if (rc && name) rc = 187;
    if (rc == 0 && kind == SEM_KIND_MUXWAIT) {
      o.mapping = opened(first).muxwaitMapping;
      rc = hostDuplicateHandle(o.mapping);
      if (rc) o.mapping = HOST_NO_HANDLE;
      if (rc == 0) o.view = static_cast<MuxWaitRecord*>(hostMapView(o.mapping, &o.viewSize, nullptr, false));
      if (rc == 0 && (!o.view || o.viewSize < sizeof(MuxWaitRecord))) {
        o.view = nullptr;
        rc = HOST_ERROR_NOT_ENOUGH_MEMORY;
      }
    }
    int32_t r = 0;
    if (rc == 0 && !(r = takeOpenRecord())) rc = 290;
    if (rc) {
      tableUnlock();
      hold.unlock();
      closeObjects(o);
      return rc;
    }
    SemOpenRecord& rec = opened(r);
    rec.kindFlags = int32_t(kindFlags);
    rec.previous = s.tail;
    rec.next = -1;
    rec.openCount = 1;
    rec.processId = selfPid;
    rec.win32Handle = o.object;
    rec.muxwaitMapping = o.mapping;
    rec.muxwaitView = 0;
    rec.semaphore = int32_t(h);
    opened(s.tail).next = r;
    s.tail = r;
    tableUnlock();
    fillEntry(e, r, h, kindFlags, o);
    *handle = h;
    return 0;
  }
}

uint32_t semClose(uint32_t handle, uint32_t kind) {
  threadListAdd();
  if (!ready()) return HOST_ERROR_INVALID_HANDLE;
  std::unique_lock<std::shared_mutex> hold(proc->mapLock);
  SemRef ref;
  if (uint32_t rc = lookupLocked(handle, kind, &ref)) return rc;
  SemHandleEntry& e = entryOf(handle);
  SemOpenRecord& rec = opened(int32_t(e.openRecord));
  // The last close of a mutex that another live thread of this process holds would take the
  // mutex from under it (and off that thread's robust list): it is refused, as in use.
  if (rec.openCount == 1 && kind == SEM_KIND_MUTEX && heldByOtherThread(semRecord(ref.index)))
    return ERROR_SEM_BUSY;
  if (--rec.openCount > 0) return 0;
  closeEntry(handle);
  return 0;
}

uint32_t semPost(uint32_t handle, uint32_t allowedKinds) {
  if (!ready()) return HOST_ERROR_INVALID_HANDLE;
  std::shared_lock<std::shared_mutex> hold(proc->mapLock);
  SemRef ref;
  if (lookupLocked(handle, allowedKinds, &ref)) return HOST_ERROR_INVALID_HANDLE;
  semAdd(semRecord(ref.index), offsetof(SemRecord, count), 1);
  bool set = false;
  if (hostEventIsSet(ref.object, &set)) return HOST_ERROR_INVALID_HANDLE;
  if (set) return ERROR_ALREADY_POSTED;
  uint32_t rc = hostSetEvent(ref.object);
  if (rc) return rc == ERROR_TOO_MANY_POSTS ? ERROR_TOO_MANY_POSTS : uint32_t(HOST_ERROR_INVALID_HANDLE);
  return 0;
}

bool semNameHeld(uint32_t handle) {
  if (!ready() || !handleInRange(handle) || tableLock() != 0) return false;
  int32_t i = int32_t(semHandleIndex(handle));
  const SemRecord& s = sem(i);
  bool held = i < table->header.semHighWater && s.generation == semHandleGeneration(handle) &&
              s.head > 0 && s.head < table->header.openHighWater &&
              uint32_t(opened(s.head).semaphore) == handle;
  tableUnlock();
  return held;
}

void semMutexOwnerDied(uint32_t handle) {
  if (!ready()) return;
  std::shared_lock<std::shared_mutex> hold(proc->mapLock);
  SemRef ref;
  if (lookupLocked(handle, SEM_KIND_MUTEX, &ref) == 0)
    semStore(semRecord(ref.index), offsetof(SemRecord, ownerDied), 1);
}

void semMutexTaken(uint32_t handle) {
  if (!ready()) return;
  std::shared_lock<std::shared_mutex> hold(proc->mapLock);
  SemRef ref;
  if (lookupLocked(handle, SEM_KIND_MUTEX, &ref) != 0) return;
  SemRecord* s = semRecord(ref.index);
  semStore(s, offsetof(SemRecord, ownerProcess), selfPid);
  semStore(s, offsetof(SemRecord, ownerThread), int32_t(hostThreadId()));
  semAdd(s, offsetof(SemRecord, count), 1);
}

// ---- process attach, detach and reaping ---------------------------------------------------

// Closes every open record of a dead process; the layer's reaper calls it. A reap that
// comes while this thread is at the table is held back until the table mutex is given up,
// so it never sees a table being mended.
bool semaphoresReapProcess(HostPid dead) {
  if (dead == 0 || dead == selfPid) return true;
  if (!ready()) return false;
  if (tableDepth > 0 || inTableWait) {
    // This thread lets the table go before it returns to the reaper's caller.
    std::lock_guard<std::mutex> hold(proc->pendingLock);
    proc->pendingReaps.push_back(dead);
    return true;
  }
  if (tableLock() != 0) return false;
  const int32_t high = table->header.openHighWater;
  for (int32_t o = 1; o < high && o < int32_t(SEM_OPEN_RECORDS); ++o)
    if (opened(o).semaphore != 0 && opened(o).processId == dead) dropOpenRecord(o);
  tableUnlock();
  return true;
}

int semaphoresProcessAttach() {
  if (table && proc) return 0;
  selfPid = hostSelfPid();
  if (!selfPid) return -2;
  if (!proc) proc = new SemProcess();
  bool existed = false;
  tableMutex = hostCreateMutex(SEM_TABLE_MUTEX_NAME, false, &existed);
  if (!tableMutex) return -2;
  tableMapping = hostCreateMapping(SEM_TABLE_NAME, SEM_TABLE_SIZE, &existed);
  if (!tableMapping) return -2;
  uint64_t viewSize = 0;
  void* view = hostMapView(tableMapping, &viewSize, nullptr, false);
  if (!view || viewSize < SEM_TABLE_SIZE) return -2;
  table = static_cast<SemTable*>(view);
  // Whoever finds the header unset sets it, under the mutex: the creator, or the first
  // process that got the mutex before the creator did.
  if (tableLock() != 0) {
    table = nullptr;
    return -2;
  }
  if (table->header.semHighWater == 0) initHeader();
  tableUnlock();
  threadListAdd();
  return 0;
}

// The map is the parent's: each semaphore it had open gets an open record of the child's
// own beside the parent's, with its host objects opened again, so that the child keeps its
// handles and its end closes only what is its. The parent's record stays as it is.
int semaphoresRemakeAfterFork(HostPid parent) {
  if (!table || !proc) return 0;
  selfPid = hostSelfPid();
  if (!selfPid) return -2;
  SemProcess* before = proc;  // its locks may be held by threads the child does not have
  proc = new SemProcess();
  tableDepth = 0;
  inTableWait = false;
  for (HostHandle h : {tableMutex, tableMapping})
    if (hostDuplicateHandle(h) != 0) return -2;
  if (tableLock() != 0) return -2;
  for (uint32_t m = 1; m < SEM_RECORDS; ++m) {
    const SemHandleEntry& e = before->map[m];
    if (!e.openRecord) continue;
    const SemOpenRecord& theirs = opened(int32_t(e.openRecord));
    int32_t i = int32_t(semHandleIndex(e.handle));
    // Closed by the parent since the fork: not the child's either.
    if (uint32_t(theirs.semaphore) != e.handle || HostPid(theirs.processId) != parent ||
        sem(i).generation != semHandleGeneration(e.handle))
      continue;
    HostObjects o;
    o.object = e.object;
    o.mapping = e.mapping;
    o.view = e.view;
    if (hostDuplicateHandle(o.object) != 0) continue;
    if (o.mapping && hostDuplicateHandle(o.mapping) != 0) {
      hostCloseHandle(o.object);
      continue;
    }
    int32_t r = takeOpenRecord();
    if (!r) {
      closeObjects(o);  // the view is the child's copy of the parent's: unmapped with them
      continue;
    }
    SemRecord& s = sem(i);
    SemOpenRecord& rec = opened(r);
    rec = theirs;
    rec.previous = s.tail;
    rec.next = -1;
    rec.processId = selfPid;
    opened(s.tail).next = r;
    s.tail = r;
    fillEntry(proc->map[m], r, e.handle, e.kindFlags, o);
  }
  tableUnlock();
  threadListAdd();
  return 0;
}

void semaphoresProcessDetach() {
  if (!ready()) return;
  timersProcessDetach();
  // The table stays mapped and the host objects open: a thread still running at exit may be
  // in a call on them, and the host's detach ends this process's holds.
  detachedAtExit.store(true);
  std::unique_lock<std::shared_mutex> hold(proc->mapLock);
  for (uint32_t i = 1; i < SEM_RECORDS; ++i)
    if (proc->map[i].openRecord) closeEntry(proc->map[i].handle, true);
}

// ---- event semaphores -------------------------------------------------------------------

uint32_t DosCreateEventSem(const char* name, HEV* handle, uint32_t attributes, uint32_t posted) {
  return semCreate(name, SEM_KIND_EVENT, attributes, posted != 0, handle, nullptr);
}

uint32_t DosOpenEventSem(const char* name, HEV* handle) { return semOpen(name, SEM_KIND_EVENT, handle); }

uint32_t DosCloseEventSem(HEV handle) { return semClose(handle, SEM_KIND_EVENT); }

uint32_t DosPostEventSem(HEV handle) {
  threadListAdd();
  return semPost(handle, SEM_KIND_EVENT);
}

uint32_t DosResetEventSem(HEV handle, uint32_t* postCount) {
  threadListAdd();
  if (!postCount) return HOST_ERROR_INVALID_PARAMETER;
  if (!ready()) return HOST_ERROR_INVALID_HANDLE;
  std::shared_lock<std::shared_mutex> hold(proc->mapLock);
  SemRef ref;
  if (lookupLocked(handle, SEM_KIND_EVENT, &ref)) return HOST_ERROR_INVALID_HANDLE;
  bool set = false;
  if (hostEventIsSet(ref.object, &set)) return HOST_ERROR_INVALID_HANDLE;
  if (!set) {
    *postCount = 0;
    return 300;
  }
  if (hostResetEvent(ref.object)) return HOST_ERROR_INVALID_HANDLE;
  *postCount = uint32_t(semExchange(semRecord(ref.index), offsetof(SemRecord, count), 0));
  return 0;
}

uint32_t DosWaitEventSem(HEV handle, int32_t timeout) {
  critSecSafePoint();
  SemRef ref;
  if (semLookup(handle, SEM_KIND_EVENT, &ref)) return HOST_ERROR_INVALID_HANDLE;
  uint32_t rc = hostWaitObject(ref.object, semTimeout(timeout));
  if (rc == 0) return 0;
  if (rc == HOST_WAIT_TIMEOUT) return 640;
  return HOST_ERROR_INVALID_HANDLE;
}

uint32_t DosQueryEventSem(HEV handle, uint32_t* postCount) {
  threadListAdd();
  if (!postCount) return HOST_ERROR_INVALID_PARAMETER;
  SemRef ref;
  if (semLookup(handle, SEM_KIND_EVENT, &ref)) return HOST_ERROR_INVALID_HANDLE;
  bool set = false;
  if (uint32_t rc = hostEventIsSet(ref.object, &set))
    return rc == HOST_ERROR_INVALID_HANDLE ? rc : HOST_ERROR_INVALID_PARAMETER;
  *postCount = set ? uint32_t(semLoad(semRecord(ref.index), offsetof(SemRecord, count))) : 0;
  return 0;
}

// ---- mutex semaphores -------------------------------------------------------------------

uint32_t DosCreateMutexSem(const char* name, HMTX* handle, uint32_t attributes, uint32_t owned) {
  return semCreate(name, SEM_KIND_MUTEX, attributes, owned != 0, handle, nullptr);
}

uint32_t DosOpenMutexSem(const char* name, HMTX* handle) { return semOpen(name, SEM_KIND_MUTEX, handle); }

uint32_t DosCloseMutexSem(HMTX handle) { return semClose(handle, SEM_KIND_MUTEX); }

uint32_t DosRequestMutexSem(HMTX handle, int32_t timeout) {
  critSecSafePoint();
  SemRef ref;
  if (semLookup(handle, SEM_KIND_MUTEX, &ref)) return HOST_ERROR_INVALID_HANDLE;
  SemRecord* s = semRecord(ref.index);
  uint32_t rc = hostWaitObject(ref.object, semTimeout(timeout));
  if (rc == HOST_WAIT_TIMEOUT) return 640;
  if (rc == HOST_WAIT_ABANDONED) {
    semMutexOwnerDied(handle);
    hostReleaseMutex(ref.object);
    return 105;
  }
  if (rc != 0) return 103;
  if (semLoad(s, offsetof(SemRecord, ownerDied))) {
    hostReleaseMutex(ref.object);
    return 105;
  }
  // The handle may have been closed by another thread during the wait.
  if (semLookup(handle, SEM_KIND_MUTEX, nullptr)) {
    hostReleaseMutex(ref.object);
    return HOST_ERROR_INVALID_HANDLE;
  }
  semMutexTaken(handle);
  return 0;
}

uint32_t DosReleaseMutexSem(HMTX handle) {
  threadListAdd();
  SemRef ref;
  if (semLookup(handle, SEM_KIND_MUTEX, &ref)) return HOST_ERROR_INVALID_HANDLE;
  SemRecord* s = semRecord(ref.index);
  if (semLoad(s, offsetof(SemRecord, ownerDied))) return 105;
  // The test wait of 0 succeeds only for the owner (or on a free mutex, count 0).
  uint32_t rc = hostWaitObject(ref.object, 0);
  if (rc == HOST_WAIT_TIMEOUT) return HOST_ERROR_NOT_OWNER;
  if (rc == HOST_WAIT_ABANDONED) {
    semStore(s, offsetof(SemRecord, ownerDied), 1);
    hostReleaseMutex(ref.object);
    return 105;
  }
  if (rc != 0) return HOST_ERROR_INVALID_HANDLE;
  uint32_t result = 0;
  if (semLoad(s, offsetof(SemRecord, ownerDied))) {
    result = 105;
  } else if (semLoad(s, offsetof(SemRecord, count)) > 0) {
    // The test acquisition still holds the mutex, so no new owner can be overwritten here.
    hostReleaseMutex(ref.object);
    if (semAdd(s, offsetof(SemRecord, count), -1) == 0) {
      semStore(s, offsetof(SemRecord, ownerProcess), 0);
      semStore(s, offsetof(SemRecord, ownerThread), 0);
    }
  } else {
    result = HOST_ERROR_NOT_OWNER;
  }
  hostReleaseMutex(ref.object);
  return result;
}

uint32_t DosResetMutexOwnerDied(HMTX handle) {
  critSecSafePoint();
  SemRef ref;
  if (semLookup(handle, SEM_KIND_MUTEX, &ref)) return HOST_ERROR_INVALID_HANDLE;
  SemRecord* s = semRecord(ref.index);
  uint32_t rc = hostWaitObject(ref.object, -1);
  if (rc != 0 && rc != HOST_WAIT_ABANDONED) return 103;
  if (semLookup(handle, SEM_KIND_MUTEX, nullptr)) {
    hostReleaseMutex(ref.object);
    return HOST_ERROR_INVALID_HANDLE;
  }
  if (rc == HOST_WAIT_ABANDONED || semLoad(s, offsetof(SemRecord, ownerDied))) {
    // The dead holder's request count goes with it: the caller holds it once.
    semStore(s, offsetof(SemRecord, count), 0);
    semStore(s, offsetof(SemRecord, ownerDied), 0);
  }
  semMutexTaken(handle);
  return 0;
}

uint32_t DosQueryMutexSem(HMTX handle, uint32_t* ownerProcess, uint32_t* ownerThread,
                          uint32_t* requestCount) {
  threadListAdd();
  if (!ownerProcess || !ownerThread || !requestCount) return HOST_ERROR_INVALID_PARAMETER;
  SemRef ref;
  if (semLookup(handle, SEM_KIND_MUTEX, &ref)) return HOST_ERROR_INVALID_HANDLE;
  SemRecord* s = semRecord(ref.index);
  uint32_t rc = hostWaitObject(ref.object, 0);
  if (rc != 0 && rc != HOST_WAIT_TIMEOUT && rc != HOST_WAIT_ABANDONED) return HOST_ERROR_INVALID_HANDLE;
  if (rc == HOST_WAIT_ABANDONED) semStore(s, offsetof(SemRecord, ownerDied), 1);
  *ownerProcess = uint32_t(semLoad(s, offsetof(SemRecord, ownerProcess)));
  *ownerThread = uint32_t(semLoad(s, offsetof(SemRecord, ownerThread)));
  *requestCount = uint32_t(semLoad(s, offsetof(SemRecord, count)));
  if (rc != HOST_WAIT_TIMEOUT) hostReleaseMutex(ref.object);
  return semLoad(s, offsetof(SemRecord, ownerDied)) ? 105 : 0;
}

// ---- wrapped host events ----------------------------------------------------------------

uint32_t CreateMexHandle(HostHandle event) {
  threadListAdd();
  if (!ready() || event == HOST_NO_HANDLE) return 0;
  HostObjects o;
  o.object = event;
  std::unique_lock<std::shared_mutex> hold(proc->mapLock);
  uint32_t h = 0;
  if (enterSemaphore(nullptr, SEM_KIND_EVENT | SEM_KIND_SHARED, false, o, &h)) return 0;
  return h;
}

uint32_t ReleaseMexHandle(HEV handle) { return semClose(handle, SEM_KIND_EVENT); }

HostHandle GetNTEventHandle(uint32_t handle) {
  SemRef ref;
  if (semLookup(handle, SEM_KIND_EVENT, &ref)) return handle;
  return ref.object;
}

// ---- 16-bit semaphores ------------------------------------------------------------------

uint32_t DosFSRamSemClear(void*) { return 1; }
uint32_t DosFSRamSemRequest(void*, int32_t) { return 1; }
uint32_t DosSemClear(void*) { return 1; }
uint32_t DosSemSet(void*) { return 1; }
uint32_t DosSemWait(void*, int32_t) { return 1; }
