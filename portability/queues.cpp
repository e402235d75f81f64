// Queues: the header and slots live in the queue's host mapping and change only under the
// queue's robust mutex; the per-process handle table has its own lock, a leaf that is never
// held across a host call. Every list change publishes a filled slot in one store, so a
// holder that dies half-way leaves a queue that the next taker repairs from its links.
#include "portability/queues.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "host/errors.h"
#include "host/objects.h"
#include "host/process.h"
#include "host/sync.h"
#include "portability/attach.h"
#include "portability/semaphores.h"

namespace {

constexpr uint32_t NO_ERROR = 0;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_QUE_PROC_NOT_OWNED = 330;
constexpr uint32_t ERROR_QUE_DUPLICATE = 332;
constexpr uint32_t ERROR_QUE_ELEMENT_NOT_EXIST = 333;
constexpr uint32_t ERROR_QUE_NO_MEMORY = 334;
constexpr uint32_t ERROR_QUE_INVALID_NAME = 335;
constexpr uint32_t ERROR_QUE_INVALID_HANDLE = 337;
constexpr uint32_t ERROR_QUE_PAST_END = 340;  // peek after the last element
constexpr uint32_t ERROR_QUE_EMPTY = 342;
constexpr uint32_t ERROR_QUE_NAME_NOT_EXIST = 343;

constexpr int16_t NONE = -1;

void shedAfterReaps();
// Priorities below this are searched from the tail, the others from the head.
constexpr uint32_t PRIORITY_SEARCH_SPLIT = 8;

// ---- names ------------------------------------------------------------------------------

struct QueueNames {
  char mapping[HOST_OBJECT_NAME_MAX + 1];
  char mutex[HOST_OBJECT_NAME_MAX + 1];
  char event[HOST_OBJECT_NAME_MAX + 1];
};

// The queue name up to its first blank, with '/' and '\' as '_', and each object's suffix.
bool makeNames(const char* name, QueueNames* names) {
  if (!name) return false;
  char base[HOST_OBJECT_NAME_MAX + 1];
  size_t n = 0;
  for (; name[n] && name[n] != ' '; ++n) {
    if (n + sizeof "_FILEMAP" >= sizeof base) return false;  // the longest suffix must fit
    base[n] = (name[n] == '/' || name[n] == '\\') ? '_' : name[n];
  }
  base[n] = '\0';
  auto join = [&](char* out, const char* suffix) {
    std::memcpy(out, base, n);
    std::strcpy(out + n, suffix);
  };
  join(names->mapping, "_FILEMAP");
  join(names->mutex, "_MUTEX");
  join(names->event, "_EVENT");
  return true;
}

// ---- the handle table -------------------------------------------------------------------

struct QueueHandleEntry {
  QueueMapping* view;  // entryFree() when free, entryShed() once shed; nullptr while being made or unmade
  uint64_t viewSize;
  HostHandle mapping;
  HostHandle mutex;
  HostHandle event;
  int32_t nextFree;
  // The queue incarnation this handle was made on: a queue taken over by a new creator
  // is another queue for it.
  uint32_t ownerPid;
  uint32_t ownerHandle;
  uint32_t users;    // calls in progress; the objects are released when the last one ends
  bool closing;      // DosCloseQueue or detach began; no new calls
  std::atomic<bool> ownerGone;  // a call found the owner gone: 337 until closed
  // The owner is gone: the objects go once no call uses them, so that a dead owner's queue
  // leaves the run directory, and the number stays taken until DosCloseQueue.
  bool shedding;
};

QueueMapping* entryFree() { return reinterpret_cast<QueueMapping*>(~uintptr_t(0)); }
QueueMapping* entryShed() { return reinterpret_cast<QueueMapping*>(~uintptr_t(1)); }

struct QueueHandleTable {
  std::mutex lock;
  QueueHandleEntry entries[QUEUE_HANDLES + 1];  // entry 0 unused
  uint32_t highWater = 0;
  uint32_t freeHead = 0;  // 0: none
};

QueueHandleTable table;

// A handle number for a queue being made; 0 when the table is full.
uint32_t entryReserve() {
  std::lock_guard<std::mutex> hold(table.lock);
  uint32_t h = table.freeHead;
  if (h != 0) table.freeHead = static_cast<uint32_t>(table.entries[h].nextFree);
  else if (table.highWater < QUEUE_HANDLES) h = ++table.highWater;
  else return 0;
  QueueHandleEntry& e = table.entries[h];
  e.view = nullptr;
  e.mapping = e.mutex = e.event = HOST_NO_HANDLE;
  e.nextFree = 0;
  e.ownerPid = e.ownerHandle = 0;
  e.users = 0;
  e.closing = true;
  e.shedding = false;
  e.ownerGone.store(false);
  return h;
}

void entryUnreserve(uint32_t h) {
  std::lock_guard<std::mutex> hold(table.lock);
  QueueHandleEntry& e = table.entries[h];
  e.view = entryFree();
  e.nextFree = static_cast<int32_t>(table.freeHead);
  table.freeHead = h;
}

struct QueueObjects {
  HostHandle mapping = HOST_NO_HANDLE;
  HostHandle mutex = HOST_NO_HANDLE;
  HostHandle event = HOST_NO_HANDLE;
  QueueMapping* view = nullptr;
  uint64_t viewSize = 0;  // as mapped: a mapping that is no queue may be smaller
};

void releaseObjects(QueueObjects* objects) {
  if (objects->view) hostUnmapView(objects->view, objects->viewSize);
  if (objects->event) hostCloseHandle(objects->event);
  if (objects->mutex) hostCloseHandle(objects->mutex);
  if (objects->mapping) hostCloseHandle(objects->mapping);
  *objects = QueueObjects();
}

void entryPublish(uint32_t h, const QueueObjects& objects, uint32_t ownerPid, uint32_t ownerHandle) {
  std::lock_guard<std::mutex> hold(table.lock);
  QueueHandleEntry& e = table.entries[h];
  e.view = objects.view;
  e.viewSize = objects.viewSize;
  e.mapping = objects.mapping;
  e.mutex = objects.mutex;
  e.event = objects.event;
  e.ownerPid = ownerPid;
  e.ownerHandle = ownerHandle;
  e.closing = false;
}

// The entry of a handle in use, counted as busy until entryRelease; nullptr for a bad one.
QueueHandleEntry* entryAcquire(uint32_t h) {
  std::lock_guard<std::mutex> hold(table.lock);
  if (h == 0 || h > table.highWater) return nullptr;
  QueueHandleEntry& e = table.entries[h];
  if (e.view == entryFree() || e.view == entryShed() || e.view == nullptr || e.closing) return nullptr;
  ++e.users;
  return &e;
}

uint32_t entryNumber(const QueueHandleEntry* e) { return static_cast<uint32_t>(e - table.entries); }

// Ends a call; the last call on a closing handle releases its objects and frees the number,
// the last on a shedding one releases them and keeps the number.
void entryRelease(QueueHandleEntry* e) {
  QueueObjects objects;
  {
    std::lock_guard<std::mutex> hold(table.lock);
    if (--e->users != 0 || !(e->closing || e->shedding)) return;
    objects.view = e->view;
    objects.viewSize = e->viewSize;
    objects.mapping = e->mapping;
    objects.mutex = e->mutex;
    objects.event = e->event;
    e->view = nullptr;
  }
  releaseObjects(&objects);
  std::lock_guard<std::mutex> hold(table.lock);
  e->mapping = e->mutex = e->event = HOST_NO_HANDLE;
  if (!e->closing) {
    e->view = entryShed();
    return;
  }
  e->view = entryFree();
  e->nextFree = static_cast<int32_t>(table.freeHead);
  table.freeHead = entryNumber(e);
}

// A call on e found its owner gone: 337 from now on, and the objects go with the last call.
void entryShedOwnerGone(QueueHandleEntry* e) {
  std::lock_guard<std::mutex> hold(table.lock);
  e->ownerGone.store(true);
  e->shedding = true;
}

// DosCloseQueue of a handle that has shed its objects (or is shedding them): the number is
// free again. False when h is no such handle.
bool entryCloseShed(uint32_t h) {
  std::lock_guard<std::mutex> hold(table.lock);
  if (h == 0 || h > table.highWater) return false;
  QueueHandleEntry& e = table.entries[h];
  if (!e.shedding || e.closing) return false;
  if (e.view == nullptr) {
    e.closing = true;  // the shedding call frees the number
    return true;
  }
  if (e.view != entryShed()) return false;
  e.closing = true;
  e.view = entryFree();
  e.nextFree = static_cast<int32_t>(table.freeHead);
  table.freeHead = h;
  return true;
}

// A handle whose queue still has its owner, for a call on it; nullptr (337) otherwise.
QueueHandleEntry* liveEntryAcquire(uint32_t h) {
  QueueHandleEntry* e = entryAcquire(h);
  if (e && e->ownerGone.load()) {
    entryRelease(e);
    return nullptr;
  }
  return e;
}

// Marks a handle closing; false when another close got there first.
bool entryBeginClose(QueueHandleEntry* e) {
  std::lock_guard<std::mutex> hold(table.lock);
  if (e->closing) return false;
  e->closing = true;
  return true;
}

// True when this process's handle h is the live owner's handle of the queue on mapping.
bool ownHandleOf(uint32_t h, HostHandle mapping) {
  std::lock_guard<std::mutex> hold(table.lock);
  if (h == 0 || h > table.highWater) return false;
  const QueueHandleEntry& e = table.entries[h];
  return e.view != entryFree() && e.view != entryShed() && e.view != nullptr && !e.closing &&
         e.mapping == mapping &&
         e.ownerHandle == h && e.ownerPid == hostSelfPid();
}

// ---- the queue in its mapping (caller holds the queue mutex) ---------------------------

bool slotIndex(int32_t i) { return i >= 1 && i < static_cast<int32_t>(QUEUE_SLOTS); }

// Stops the compiler from moving a store across a publication point: a holder killed
// between two statements must leave them done in this order.
void publishPoint() { std::atomic_signal_fence(std::memory_order_seq_cst); }

bool ownerClosed(const QueueHeader& h) { return h.ownerPid == 0 && h.ownerHandle == 0; }

// Rebuilds the list from the head along the next links (stopping at anything out of
// place), then the back links, the count and the free chain from every other used slot.
void queueRepair(QueueMapping* q) {
  QueueHeader& h = q->header;
  if (h.nextNewSlot < 1 || h.nextNewSlot > static_cast<int16_t>(QUEUE_SLOTS)) h.nextNewSlot = QUEUE_SLOTS;
  bool linked[QUEUE_SLOTS] = {};
  int16_t previous = NONE;
  int16_t length = 0;
  for (int16_t i = h.head; slotIndex(i) && i < h.nextNewSlot && !linked[i] && q->slots[i].writerPid != 0;
       i = q->slots[i].next) {
    linked[i] = true;
    q->slots[i].previous = previous;
    previous = i;
    ++length;
  }
  if (previous == NONE) h.head = NONE;
  else q->slots[previous].next = NONE;
  h.tail = previous;
  h.count = ownerClosed(h) ? 0 : length;
  h.freeHead = h.freeTail = NONE;
  for (int16_t i = 1; i < h.nextNewSlot; ++i) {
    if (linked[i]) continue;
    QueueElement& s = q->slots[i];
    s.writerPid = 0;
    s.previous = s.next = NONE;
    if (h.freeTail == NONE) h.freeHead = i;
    else q->slots[h.freeTail].next = i;
    h.freeTail = i;
  }
}

// The cheap checks that every call relies on before following links.
bool headerSound(const QueueHeader& h) {
  auto endOk = [](int16_t a, int16_t b) { return (a == NONE && b == NONE) || (slotIndex(a) && slotIndex(b)); };
  return h.nextNewSlot >= 1 && h.nextNewSlot <= static_cast<int16_t>(QUEUE_SLOTS) && endOk(h.head, h.tail) &&
         endOk(h.freeHead, h.freeTail) && h.count >= 0 && h.count <= static_cast<int16_t>(QUEUE_ELEMENTS_MAX);
}

// Takes the queue mutex. An owner that died inside (128) may have left a change half
// made: the list is rebuilt before anything else looks at it.
uint32_t queueLock(HostHandle mutex, QueueMapping* q) {
  uint32_t rc = hostWaitObject(mutex, -1);
  if (rc == HOST_WAIT_ABANDONED || (rc == 0 && !headerSound(q->header))) {
    queueRepair(q);
    rc = 0;
  }
  return rc;
}

void queueInit(QueueMapping* q, uint32_t type, uint32_t ownerPid, uint32_t ownerHandle) {
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  QueueHeader& h = q->header;
  h.head = h.tail = NONE;
  h.nextNewSlot = 1;
  h.freeHead = h.freeTail = NONE;
  h.count = 0;
  h.ownerPid = ownerPid;
  h.ownerHandle = ownerHandle;
  h.noWaitEvent = 0;
  h.type = type;
  publishPoint();
  h.magic = QUEUE_MAGIC;
}

// Ends a queue whose owner closed it or died: openers and writers see it gone, a waiting
// reader wakes.
void queueMarkClosed(QueueMapping* q, HostHandle event) {
  q->header.count = 0;
  q->header.ownerPid = 0;
  q->header.ownerHandle = 0;
  hostSetEvent(event);
}

// The element after which a new one goes (NONE: at the head); -2 when a link is broken.
constexpr int32_t BROKEN = -2;
int32_t insertionPoint(const QueueMapping* q, uint32_t priority) {
  const QueueHeader& h = q->header;
  switch (h.type & 3) {
    case QUE_FIFO:
      return h.tail;
    case QUE_PRIORITY:
      break;
    default:  // LIFO, and 3 behaves as LIFO
      return NONE;
  }
  if (h.head == NONE) return NONE;
  uint32_t steps = 0;
  if (priority < PRIORITY_SEARCH_SPLIT) {
    for (int32_t i = h.tail; i != NONE; i = q->slots[i].previous) {
      if (!slotIndex(i) || ++steps > QUEUE_SLOTS) return BROKEN;
      if (q->slots[i].priority >= priority) return i;
    }
    return NONE;
  }
  int32_t last = NONE;
  for (int32_t i = h.head; i != NONE; i = q->slots[i].next) {
    if (!slotIndex(i) || ++steps > QUEUE_SLOTS) return BROKEN;
    if (q->slots[i].priority < priority) return last;
    last = i;
  }
  return last;
}

// A free slot (from the free chain first), NONE when the queue is full.
int16_t takeSlot(QueueMapping* q) {
  QueueHeader& h = q->header;
  if (h.freeHead != NONE) {
    int16_t s = h.freeHead;
    int16_t next = q->slots[s].next;
    h.freeHead = slotIndex(next) ? next : NONE;
    if (h.freeHead == NONE) h.freeTail = NONE;
    return s;
  }
  if (h.nextNewSlot < static_cast<int16_t>(QUEUE_SLOTS)) return h.nextNewSlot++;
  return NONE;
}

// Links a filled slot after `after`; the store into the neighbour's (or head's) link
// publishes it.
void linkSlot(QueueMapping* q, int16_t s, int16_t after) {
  QueueHeader& h = q->header;
  int16_t before = after == NONE ? h.head : q->slots[after].next;
  q->slots[s].previous = after;
  q->slots[s].next = before;
  publishPoint();
  if (after == NONE) h.head = s;
  else q->slots[after].next = s;
  publishPoint();
  if (before == NONE) h.tail = s;
  else q->slots[before].previous = s;
  ++h.count;
}

// Unlinks an element (the store into its neighbour's link removes it) and appends its
// slot to the free chain.
void unlinkSlot(QueueMapping* q, int16_t s) {
  QueueHeader& h = q->header;
  QueueElement& e = q->slots[s];
  if (e.previous == NONE) h.head = e.next;
  else q->slots[e.previous].next = e.next;
  publishPoint();
  if (e.next == NONE) h.tail = e.previous;
  else q->slots[e.next].previous = e.previous;
  publishPoint();
  e.writerPid = 0;
  e.previous = e.next = NONE;
  if (h.freeTail == NONE) h.freeHead = s;
  else q->slots[h.freeTail].next = s;
  h.freeTail = s;
  if (h.count > 0) --h.count;
}

// Signals the event semaphore named by a no-wait read, holding it open meanwhile; a
// semaphore that ended since (stale handle) is ignored.
void postNoWaitEvent(HostHandle event) {
  if (event == HOST_NO_HANDLE || hostDuplicateHandle(event) != 0) return;
  hostSetEvent(event);
  hostCloseHandle(event);
}

// The host event behind an event semaphore, 0 for anything that is not an event.
HostHandle noWaitEventOf(uint32_t eventSem) {
  if (eventSem == 0) return HOST_NO_HANDLE;
  HostHandle event = static_cast<HostHandle>(GetNTEventHandle(eventSem));
  return hostObjectKind(event) == HOST_OBJECT_EVENT ? event : HOST_NO_HANDLE;
}

// ---- owner liveness -----------------------------------------------------------------------

// True while the queue on mapping has an owner that is alive. An owner id equal to ours
// belongs to us only if our table holds that owner handle on this mapping; otherwise it
// was an earlier process that had our id.
bool ownerAlive(uint32_t ownerPid, uint32_t ownerHandle, HostHandle mapping) {
  if (ownerPid == 0) return false;
  if (ownerPid == hostSelfPid()) return ownHandleOf(ownerHandle, mapping);
  return ownerPid <= 0xFFFF && hostProcessAlive(static_cast<HostPid>(ownerPid));
}

bool ownerAlive(const QueueHeader& h, HostHandle mapping) {
  return !ownerClosed(h) && ownerAlive(h.ownerPid, h.ownerHandle, mapping);
}

// ---- read and peek ------------------------------------------------------------------------

struct ReadResult {
  RequestData* request;
  uint32_t* length;
  uint32_t* address;
  uint8_t* priority;
};

void storeElement(const QueueElement& e, const ReadResult& out, bool peek) {
  if (peek) {
    uint16_t halves[2] = {static_cast<uint16_t>(e.writerPid), static_cast<uint16_t>(e.request)};
    std::memcpy(out.request, halves, sizeof halves);
  } else {
    out.request->processId = e.writerPid;
    out.request->requestWord = e.request;
  }
  *out.length = e.length;
  *out.address = e.address;
  *out.priority = static_cast<uint8_t>(e.priority);
}

bool callerOwns(const QueueHeader& h, uint32_t handle) {
  return h.ownerPid == hostSelfPid() && h.ownerHandle == handle;
}

uint32_t readOrPeek(uint32_t handle, const ReadResult& out, uint32_t* elementCode, bool peek,
                    uint32_t wait, uint32_t eventSem) {
  if (wait > QUE_NOWAIT) return ERROR_INVALID_PARAMETER;
  if (!out.request || !out.length || !out.address || !out.priority || !elementCode)
    return ERROR_INVALID_PARAMETER;
  shedAfterReaps();
  QueueHandleEntry* e = liveEntryAcquire(handle);
  if (!e) return ERROR_QUE_INVALID_HANDLE;
  QueueMapping* q = e->view;
  QueueHeader& h = q->header;
  bool noWait = wait == QUE_NOWAIT;
  HostHandle semEvent = noWait ? noWaitEventOf(eventSem) : HOST_NO_HANDLE;
  uint32_t rc = queueLock(e->mutex, q);
  if (rc != 0) {
    entryRelease(e);
    return ERROR_QUE_INVALID_HANDLE;
  }
  auto finish = [&](uint32_t result, bool locked) {
    if (locked) hostReleaseMutex(e->mutex);
    entryRelease(e);
    return result;
  };
  if (!callerOwns(h, handle)) return finish(ERROR_QUE_PROC_NOT_OWNED, true);
  int32_t code = static_cast<int32_t>(*elementCode);
  if (*elementCode != 0 && (!slotIndex(code) || code >= h.nextNewSlot || q->slots[code].writerPid == 0))
    return finish(ERROR_QUE_ELEMENT_NOT_EXIST, true);
  if (noWait) h.noWaitEvent = semEvent;

  // Writers go on while we wait: the event first, then the mutex again. The host's wait
  // for both at once polls a busy mutex in slices, and a writer sets the event while it
  // holds the mutex, so every wake-up would cost a slice. Another reader may empty the
  // queue between the two, so an empty queue that is still ours is waited for again.
  while (h.head == NONE && !noWait && callerOwns(h, handle)) {
    hostResetEvent(e->event);
    hostReleaseMutex(e->mutex);
    rc = hostWaitObject(e->event, -1);
    if (rc != 0) return finish(ERROR_QUE_INVALID_HANDLE, false);
    if (queueLock(e->mutex, q) != 0) return finish(ERROR_QUE_INVALID_HANDLE, false);
  }

  int32_t chosen = NONE;
  if (h.head != NONE) {
    if (code == 0) chosen = h.head;
    else if (!peek) chosen = code;
    else if (q->slots[code].writerPid == 0) return finish(ERROR_QUE_ELEMENT_NOT_EXIST, true);
    else if ((chosen = q->slots[code].next) == NONE) return finish(ERROR_QUE_PAST_END, true);
    if (!slotIndex(chosen)) {
      queueRepair(q);
      return finish(ERROR_QUE_ELEMENT_NOT_EXIST, true);
    }
  }
  if (chosen == NONE) {
    // Empty: a no-wait read, or a waiting one that the owner's close woke.
    if (noWait) {
      if (semEvent) hostResetEvent(semEvent);
      h.noWaitEvent = semEvent;
    }
    return finish(ERROR_QUE_EMPTY, true);
  }
  storeElement(q->slots[chosen], out, peek);
  if (peek) {
    *elementCode = static_cast<uint32_t>(chosen);
  } else {
    unlinkSlot(q, static_cast<int16_t>(chosen));
    if (h.head == NONE) {
      hostResetEvent(e->event);
      if (noWait && semEvent) hostResetEvent(semEvent);
    }
  }
  return finish(NO_ERROR, true);
}

// A write to a queue whose owner has ended: the queue is marked closed and the element
// comes out again, unless the owner read it before it ended. True when taken back.
bool takeBackFromDead(QueueHandleEntry* e, int16_t s, uint32_t request, uint32_t address) {
  QueueMapping* q = e->view;
  if (queueLock(e->mutex, q) != 0) return false;
  const QueueElement& slot = q->slots[s];
  bool same = q->header.ownerPid == e->ownerPid && q->header.ownerHandle == e->ownerHandle;
  bool ours = same && slot.writerPid == hostSelfPid() && slot.request == request &&
              slot.address == address;
  if (ours) unlinkSlot(q, s);
  if (same) queueMarkClosed(q, e->event);
  hostReleaseMutex(e->mutex);
  return ours;
}

}  // namespace

// ---- the calls ------------------------------------------------------------------------------

uint32_t DosCreateQueue(uint32_t* handle, uint32_t queueType, const char* name) {
  if (!handle) return ERROR_INVALID_PARAMETER;
  QueueNames names;
  if (!makeNames(name, &names)) return ERROR_QUE_NO_MEMORY;
  HostPid self = hostSelfPid();
  if (self == 0) return ERROR_QUE_NO_MEMORY;
  uint32_t h = entryReserve();
  if (h == 0) return ERROR_QUE_NO_MEMORY;
  QueueObjects objects;
  auto fail = [&](uint32_t rc) {
    releaseObjects(&objects);
    entryUnreserve(h);
    return rc;
  };
  bool existed = false;
  objects.mapping = hostCreateMapping(names.mapping, QUEUE_MAPPING_SIZE, &existed);
  if (!objects.mapping)
    return fail(hostGetLastError() == 6 ? ERROR_QUE_INVALID_NAME : ERROR_QUE_NO_MEMORY);
  objects.view = static_cast<QueueMapping*>(hostMapView(objects.mapping, &objects.viewSize, nullptr, false));
  if (!objects.view) return fail(existed ? ERROR_QUE_INVALID_NAME : ERROR_QUE_NO_MEMORY);
  if (objects.viewSize < QUEUE_MAPPING_SIZE) return fail(ERROR_QUE_INVALID_NAME);
  QueueMapping* q = objects.view;
  // The queue's mutex and event, those not open yet made anew, and the mutex taken: 0, or
  // the code to fail with.
  auto makeLockAndEvent = [&]() -> uint32_t {
    bool mutexExisted = false, eventExisted = false;
    if (!objects.mutex) {
      objects.mutex = hostCreateMutex(names.mutex, false, &mutexExisted);
      if (!objects.mutex) return hostGetLastError() == 6 ? ERROR_QUE_DUPLICATE : ERROR_QUE_NO_MEMORY;
    }
    if (!objects.event) {
      objects.event = hostCreateEvent(names.event, true, false, &eventExisted);
      if (!objects.event) return hostGetLastError() == 6 ? ERROR_QUE_DUPLICATE : ERROR_QUE_NO_MEMORY;
    }
    if (mutexExisted || eventExisted) return ERROR_QUE_DUPLICATE;
    // Not queueLock: the mapping is all zeroes or a closed queue, which would be "repaired"
    // slot by slot just before queueInit clears it again.
    return hostWaitObject(objects.mutex, -1) == 0 ? 0 : ERROR_QUE_NO_MEMORY;
  };
  bool ownerDied = false;
  if (existed) {
    if (q->header.magic != QUEUE_MAGIC) return fail(ERROR_QUE_INVALID_NAME);
    objects.mutex = hostOpenObject(names.mutex, HOST_OBJECT_MUTEX);
    objects.event = hostOpenObject(names.event, HOST_OBJECT_EVENT);
    if ((!objects.mutex || !objects.event) && ownerClosed(q->header)) {
      // A closed queue whose mapping (and maybe one of its objects) an opener still holds a
      // moment: what went with the close is made anew, and the name is free.
      if (uint32_t rc = makeLockAndEvent()) return fail(rc);
    } else {
      if (!objects.mutex || !objects.event) return fail(ERROR_QUE_INVALID_NAME);
      if (queueLock(objects.mutex, q) != 0) return fail(ERROR_QUE_INVALID_NAME);
      // A queue is taken over only once its owner closed it or ended.
      if (ownerAlive(q->header, objects.mapping)) {
        hostReleaseMutex(objects.mutex);
        return fail(ERROR_QUE_DUPLICATE);
      }
      ownerDied = !ownerClosed(q->header);
    }
  } else if (uint32_t rc = makeLockAndEvent()) {
    return fail(rc);
  }
  queueInit(q, queueType, self, h);
  hostResetEvent(objects.event);
  // A writer that dies between its unlock and its set leaves the reader woken by its reap.
  hostEventSetAtHolderReap(objects.event);
  // Published before the mutex goes: an open by another thread of this process asks our
  // table whether the owner lives, and must find the handle there.
  entryPublish(h, objects, self, h);
  hostReleaseMutex(objects.mutex);
  if (ownerDied) hostReapDead();
  *handle = h;
  return NO_ERROR;
}

uint32_t DosOpenQueue(uint32_t* ownerPid, uint32_t* handle, const char* name) {
  if (!ownerPid || !handle) return ERROR_INVALID_PARAMETER;
  QueueNames names;
  if (!makeNames(name, &names)) return ERROR_QUE_NAME_NOT_EXIST;
  QueueObjects objects;
  auto fail = [&](uint32_t rc) {
    releaseObjects(&objects);
    return rc;
  };
  objects.mapping = hostOpenObject(names.mapping, HOST_OBJECT_MAPPING);
  if (!objects.mapping) return fail(ERROR_QUE_NAME_NOT_EXIST);
  objects.view = static_cast<QueueMapping*>(hostMapView(objects.mapping, &objects.viewSize, nullptr, false));
  if (!objects.view || objects.viewSize < QUEUE_MAPPING_SIZE) return fail(ERROR_QUE_NAME_NOT_EXIST);
  QueueMapping* q = objects.view;
  if (q->header.magic != QUEUE_MAGIC || ownerClosed(q->header)) return fail(ERROR_QUE_NAME_NOT_EXIST);
  objects.mutex = hostOpenObject(names.mutex, HOST_OBJECT_MUTEX);
  objects.event = hostOpenObject(names.event, HOST_OBJECT_EVENT);
  if (!objects.mutex || !objects.event) return fail(ERROR_QUE_NAME_NOT_EXIST);
  uint32_t h = entryReserve();
  if (h == 0) return fail(ERROR_QUE_NO_MEMORY);
  if (queueLock(objects.mutex, q) != 0) {
    entryUnreserve(h);
    return fail(ERROR_QUE_NAME_NOT_EXIST);
  }
  QueueHeader& header = q->header;
  bool live = header.magic == QUEUE_MAGIC && header.ownerPid != 0 && header.ownerHandle != 0 &&
              ownerAlive(header, objects.mapping);
  bool died = !live && header.magic == QUEUE_MAGIC && !ownerClosed(header);
  if (died) queueMarkClosed(q, objects.event);
  uint32_t owner = header.ownerPid, ownerHandle = header.ownerHandle;
  hostReleaseMutex(objects.mutex);
  if (!live) {
    entryUnreserve(h);
    releaseObjects(&objects);
    if (died) hostReapDead();
    return ERROR_QUE_NAME_NOT_EXIST;
  }
  entryPublish(h, objects, owner, ownerHandle);
  *ownerPid = owner;
  *handle = h;
  return NO_ERROR;
}

uint32_t DosWriteQueue(uint32_t handle, uint32_t request, uint32_t length, uint32_t address,
                       uint32_t priority) {
  shedAfterReaps();
  QueueHandleEntry* e = liveEntryAcquire(handle);
  if (!e) return ERROR_QUE_INVALID_HANDLE;
  QueueMapping* q = e->view;
  QueueHeader& h = q->header;
  if (queueLock(e->mutex, q) != 0) {
    entryRelease(e);
    return ERROR_QUE_INVALID_HANDLE;
  }
  // The owner closed the queue or a new creator took it over: the handle answers 337 from
  // now on, and keeps its number until DosCloseQueue.
  if (ownerClosed(h) || h.ownerPid != e->ownerPid || h.ownerHandle != e->ownerHandle) {
    hostReleaseMutex(e->mutex);
    entryShedOwnerGone(e);
    entryRelease(e);
    return ERROR_QUE_INVALID_HANDLE;
  }
  int32_t after = insertionPoint(q, priority);
  if (after == BROKEN) {
    queueRepair(q);
    after = insertionPoint(q, priority);
  }
  int16_t s = takeSlot(q);
  if (s == NONE || after == BROKEN) {
    hostReleaseMutex(e->mutex);
    entryRelease(e);
    return ERROR_QUE_NO_MEMORY;
  }
  QueueElement& slot = q->slots[s];
  slot.request = request;
  slot.writerPid = hostSelfPid();
  slot.length = length;
  slot.address = address;
  slot.priority = priority;
  linkSlot(q, s, static_cast<int16_t>(after));
  postNoWaitEvent(h.noWaitEvent);
  hostReleaseMutex(e->mutex);
  // Set after the unlock, so the woken reader finds the mutex free rather than spin on it;
  // a reader that took the element meanwhile just finds the queue empty and waits again.
  // A writer killed between the two is reaped, and its reap sets the event for it.
  uint32_t woken = 0;
  hostSetEventWaking(e->event, &woken);
  // A thread of the owner's asleep on the queue shows that it lives. Else the owner is
  // asked after, a system call made outside the lock; one that has ended gets the element
  // taken back, unless it took it before: it ended just after the write.
  if (woken == 0 && !ownerAlive(e->ownerPid, e->ownerHandle, e->mapping)) {
    bool takenBack = takeBackFromDead(e, s, request, address);
    entryShedOwnerGone(e);
    entryRelease(e);
    hostReapDead();
    return takenBack ? ERROR_QUE_INVALID_HANDLE : NO_ERROR;
  }
  entryRelease(e);
  return NO_ERROR;
}

uint32_t DosReadQueue(uint32_t handle, RequestData* request, uint32_t* length, uint32_t* address,
                      uint32_t elementCode, uint32_t wait, uint8_t* priority, uint32_t eventSem) {
  return readOrPeek(handle, {request, length, address, priority}, &elementCode, false, wait, eventSem);
}

uint32_t DosPeekQueue(uint32_t handle, RequestData* request, uint32_t* length, uint32_t* address,
                      uint32_t* elementCode, uint32_t wait, uint8_t* priority, uint32_t eventSem) {
  return readOrPeek(handle, {request, length, address, priority}, elementCode, true, wait, eventSem);
}

uint32_t DosQueryQueue(uint32_t handle, uint32_t* count) {
  if (!count) return ERROR_INVALID_PARAMETER;
  QueueHandleEntry* e = entryAcquire(handle);
  if (!e) return ERROR_QUE_INVALID_HANDLE;
  uint32_t rc = ERROR_QUE_INVALID_HANDLE;
  if (!e->ownerGone.load() && queueLock(e->mutex, e->view) == 0) {
    *count = static_cast<uint32_t>(e->view->header.count);
    hostReleaseMutex(e->mutex);
    rc = NO_ERROR;
  }
  entryRelease(e);
  return rc;
}

uint32_t DosCloseQueue(uint32_t handle) {
  QueueHandleEntry* e = entryAcquire(handle);
  if (!e) return entryCloseShed(handle) ? NO_ERROR : ERROR_QUE_INVALID_HANDLE;
  if (!entryBeginClose(e)) {
    entryRelease(e);
    return ERROR_QUE_INVALID_HANDLE;
  }
  QueueMapping* q = e->view;
  if (queueLock(e->mutex, q) == 0) {
    if (callerOwns(q->header, handle)) queueMarkClosed(q, e->event);
    hostReleaseMutex(e->mutex);
  }
  entryRelease(e);
  return NO_ERROR;
}

// ---- reaping ------------------------------------------------------------------------------

// Ends the queues of dead owners that this process holds (dead's, or with 0 those of every
// owner that is gone), so that no later process that gets a dead one's id passes for their
// owner, and lets their objects go. A mutex that stays busy is left to the liveness test of
// the queue's next call.
namespace {

void shedQueuesOfDead(HostPid dead) {
  HostPid self = hostSelfPid();
  uint32_t highWater;
  {
    std::lock_guard<std::mutex> hold(table.lock);
    highWater = table.highWater;
  }
  for (uint32_t h = 1; h <= highWater; ++h) {
    QueueHandleEntry* e = entryAcquire(h);
    if (!e) continue;
    QueueMapping* q = e->view;
    // A handle of an incarnation that was closed or taken over is as good as gone.
    uint32_t owner = e->ownerPid;
    bool other = q->header.ownerPid != owner || q->header.ownerHandle != e->ownerHandle;
    bool gone = dead ? owner == dead
                     : other || (owner != self && owner <= 0xFFFF && !hostProcessAlive(HostPid(owner)));
    if (e->ownerGone.load() || !gone) {
      entryRelease(e);
      continue;
    }
    uint32_t rc = hostWaitObject(e->mutex, 1000);
    if (rc == HOST_WAIT_ABANDONED) queueRepair(q);
    if (rc == 0 || rc == HOST_WAIT_ABANDONED) {
      QueueHeader& h = q->header;
      if (h.ownerPid == owner && h.ownerHandle == e->ownerHandle) queueMarkClosed(q, e->event);
      hostReleaseMutex(e->mutex);
      entryShedOwnerGone(e);
    }
    entryRelease(e);
  }
}

// Reaps seen so far by this process's queue calls.
std::atomic<uint32_t> reapsSeen{0};

// A reap anywhere in the namespace may have ended owners of queues held here: the first
// call after it looks. One load when nothing changed.
void shedAfterReaps() {
  uint32_t count = hostReapCount();
  uint32_t seen = reapsSeen.load(std::memory_order_relaxed);
  if (count == seen || !reapsSeen.compare_exchange_strong(seen, count)) return;
  shedQueuesOfDead(0);
}

}  // namespace

bool queuesReapProcess(HostPid dead) {
  shedQueuesOfDead(dead);
  return true;
}

// ---- process attach and detach ----------------------------------------------------------------

// The handle table is statically empty, so calls work even before the attach runs.
int queuesProcessAttach() { return 0; }

// The handles are the child's copies: it goes on using them (it owns none of the queues,
// their owner is its parent), holding their objects in its own name. Calls that were under
// way on the parent's other threads are not the child's.
int queuesRemakeAfterFork() {
  new (&table.lock) std::mutex();
  for (uint32_t h = 1; h <= table.highWater; ++h) {
    QueueHandleEntry& e = table.entries[h];
    e.users = 0;
    if (e.view == entryFree() || e.view == entryShed() || e.view == nullptr) continue;
    for (HostHandle object : {e.mapping, e.mutex, e.event})
      if (object) hostDuplicateHandle(object);
    if (e.closing) {  // a close the parent had begun: finished here for the child's copy
      e.users = 1;
      entryRelease(&e);
    }
  }
  return 0;
}

void queuesProcessDetach() {
  uint32_t highWater;
  {
    std::lock_guard<std::mutex> hold(table.lock);
    highWater = table.highWater;
  }
  for (uint32_t h = 1; h <= highWater; ++h) DosCloseQueue(h);
}
