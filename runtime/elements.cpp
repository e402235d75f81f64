// The element pool, the sequence counter and request messages.
#include "runtime/elements.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/process.h"
#include "portability/memory.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/request_state.h"

namespace {

InfoPool* usedPool = nullptr;
uint32_t ownRouterQueue = 0;  // the supervisor's, when this process is the supervisor
ElementErrorLog errorLog = nullptr;
ElementsEntriesGone entriesGone = nullptr;
// Requester blocks by element index; private addresses stay in this process.
CPRB* requesterBlocks[INFOPOOL_ELEMENTS] = {};

void logError(char errorClass, uint32_t code, const char* category) {
  if (errorLog) errorLog(errorClass, code, category);
}

// The fatal error-log entry ends the process through its exit list.
void fatal(uint32_t rc) { REQUEST_FATAL(rc); }

void lock(uint32_t mutex) {
  uint32_t rc = poolLock(mutex);
  if (rc != 0) fatal(rc);
}

void unlock(uint32_t mutex) {
  uint32_t rc = poolUnlock(mutex);
  if (rc != 0) fatal(rc);
}

uint32_t now() { return static_cast<uint32_t>(std::time(nullptr)); }

// Index of the element at address, or -1 when it is none of the pool's.
int64_t elementIndex(const InfoPool* pool, uint32_t address) {
  int64_t offset = int64_t(address) - int64_t(addressOf(pool->elements));
  if (offset < 0 || offset % sizeof(RequestElement) != 0) return -1;
  int64_t index = offset / int64_t(sizeof(RequestElement));
  return index < int64_t(INFOPOOL_ELEMENTS) ? index : -1;
}

// Bounds the pool's own fields give, cut to the table.
void rangeOf(const InfoPool* pool, bool requester, uint32_t* first, uint32_t* end) {
  uint32_t count = pool->elementCount, split = pool->routerElementFirst;
  if (count > INFOPOOL_ELEMENTS) count = INFOPOOL_ELEMENTS;
  if (split > count) split = count;
  *first = requester ? 0 : split;
  *end = requester ? split : count;
}

void freeElement(RequestElement& element) {
  element.allocated = 0;
  element.cprb.orvseq = 0;
  element.cprb.orvload_stamp = 0;
}

void take(InfoPool* pool, uint32_t index, bool requester, uint32_t end, uint32_t first,
          uint32_t* record) {
  RequestElement& element = pool->elements[index];
  element.allocated = 1;
  element.allocTime = now();
  // A reclaim must not judge the new occupant by the last one's workstation and time-out.
  memcpy(element.cprb.orvpc_id, pool->workstationId, 2);
  element.cprb.orvtimeout = 0;
  // Named at once, so that an element of a requester that dies before sending is freed.
  if (requester) element.routing.requesterPid = hostSelfPid();
  uint32_t next = index + 1 >= end ? first : index + 1;
  if (requester)
    pool->nextRequesterElement = next;
  else
    pool->nextRouterElement = next;
  record[0] = addressOf(&element);
}

// Under poolMutex: takes a free element of [first, end) searching from start; false if none.
bool search(InfoPool* pool, bool requester, uint32_t first, uint32_t end, uint32_t* record) {
  if (first >= end) return false;
  uint32_t start = requester ? pool->nextRequesterElement : pool->nextRouterElement;
  if (start < first || start >= end) start = first;
  for (uint32_t n = 0; n < end - first; ++n) {
    uint32_t index = start + n < end ? start + n : first + (start + n - end);
    if (pool->elements[index].allocated == 0) {
      take(pool, index, requester, end, first, record);
      return true;
    }
  }
  return false;
}

// Under poolMutex: frees requester elements of other workstations older than twice their
// time-out; returns how many, and the lowest in *lowest.
uint32_t reclaim(InfoPool* pool, uint32_t first, uint32_t end, uint32_t* lowest) {
  int64_t current = now();
  uint32_t count = 0;
  for (uint32_t index = first; index < end; ++index) {
    RequestElement& element = pool->elements[index];
    int64_t age = current - int64_t(element.allocTime);
    if (age <= 2 * int64_t(element.cprb.orvtimeout)) continue;
    if (memcmp(element.cprb.orvpc_id, pool->workstationId, 2) == 0) continue;
    element.cprb.orvverb_type = CALL_STATE_IN_PROGRESS;
    element.allocated = 0;
    element.cprb.orvseq = 0;
    element.cprb.orvload_stamp = 0;
    if (count++ == 0) *lowest = index;
  }
  return count;
}

// Under poolMutex: frees the requester elements of processes that are gone (all of them when
// dead is 0, else only dead's) and brings the search starts back into their ranges.
void freeElementsOfDead(InfoPool* pool, HostPid dead) {
  uint32_t first, end;
  rangeOf(pool, true, &first, &end);
  for (uint32_t index = first; index < end; ++index) {
    RequestElement& element = pool->elements[index];
    HostPid requester = element.routing.requesterPid;
    if (!element.allocated || requester == 0) continue;
    if (dead ? requester != dead : hostProcessAlive(requester)) continue;
    freeElement(element);
    requesterBlocks[index] = nullptr;
  }
  if (pool->nextRequesterElement < first || pool->nextRequesterElement >= end)
    pool->nextRequesterElement = first;
  rangeOf(pool, false, &first, &end);
  if (pool->nextRouterElement < first || pool->nextRouterElement >= end)
    pool->nextRouterElement = first;
}

// Under poolMutex: server entries of this workstation held by processes that are gone. With
// a hand-over (gone), the active entries of dead are only marked not active and copied there,
// as its exit list would have before its "**"; returns how many. For every gone process
// (dead 0, after a holder of poolMutex died) the announced entries stay for their holder's
// reap, which announces their end: a server killed inside the lock would go without "**".
uint32_t clearEntriesOfDead(InfoPool* pool, HostPid dead, ServerEntry* gone = nullptr) {
  uint32_t count = 0;
  for (ServerEntry& entry : pool->servers) {
    uint32_t holder = entry.processId;
    if (entry.kind == SERVER_FREE || holder == 0 || holder > 0xFFFF ||
        memcmp(entry.workstationId, pool->workstationId, 2) != 0)
      continue;
    if (dead ? holder != dead : hostProcessAlive(HostPid(holder))) continue;
    if (dead == 0 && attachEntryAnnounced(entry)) continue;
    if (gone && attachEntryAnnounced(entry)) {
      entry.state = 0;
      gone[count++] = entry;
      continue;
    }
    attachClearEntry(&entry);
  }
  return count;
}

// Under poolMutex: whether dead holds entries whose end the supervisor is to announce, while
// a supervisor lives that will reap dead itself (its watch sees every end at once).
bool entriesLeftToSupervisor(const InfoPool* pool, HostPid dead) {
  const ServerEntry& supervisor = pool->servers[0];
  if (pool->loaded != 1 || pool->stopping || supervisor.processId == 0 || supervisor.processId > 0xFFFF ||
      supervisor.processId == dead || !hostProcessAlive(HostPid(supervisor.processId)))
    return false;
  for (const ServerEntry& entry : pool->servers)
    if (entry.kind != SERVER_FREE && entry.processId == dead && attachEntryAnnounced(entry) &&
        memcmp(entry.workstationId, pool->workstationId, 2) == 0)
      return true;
  return false;
}

// A request ended for its requester as if its server had answered.
struct EndedRequest {
  uint32_t element;
  uint32_t message;
};

// Under poolMutex, before dead's entries are cleared: every request that dead was to answer
// (taken, queued, or sent by the supervisor) and had not answered gets "L5", or "L2" when
// it was carried for another workstation, and the state of an answered request. Elements
// not fully sent yet (no sequence number) are left to their sender, which finds dead gone.
// Without a router queue (routed false) only requests of local requesters are ended, which
// are woken directly.
uint32_t endRequestsToDead(InfoPool* pool, HostPid dead, bool routed, EndedRequest* ended) {
  // While the workstation stops, the supervisor's end answers what is left.
  if (pool->stopping) return 0;
  uint32_t count = 0, end = pool->elementCount;
  if (end > INFOPOOL_ELEMENTS) end = INFOPOOL_ELEMENTS;
  for (uint32_t index = 0; index < end; ++index) {
    RequestElement& element = pool->elements[index];
    CprbImage& block = element.cprb;
    uint16_t server = element.routing.serverIndex;
    if (!element.allocated || element.kind == ELEMENT_ONE_WAY || block.orvseq == 0 ||
        block.orvverb_type == CALL_STATE_COMPLETED || server >= INFOPOOL_SERVERS ||
        element.routing.requesterPid == dead)
      continue;
    const ServerEntry& entry = pool->servers[server];
    if (entry.kind == SERVER_FREE || entry.processId != dead ||
        memcmp(entry.workstationId, pool->workstationId, 2) != 0)
      continue;
    if (!routed && (index >= ROUTER_ELEMENT_FIRST || memcmp(block.orvpc_id, pool->workstationId, 2) != 0))
      continue;
    bool here = memcmp(element.routing.targetWorkstation, block.orvdest_pc_id, 2) == 0;
    block.orvretcode = here ? RC_L5 : RC_L2;
    block.orvverb_type = CALL_STATE_COMPLETED;
    block.orvrepldplen = 0;
    block.orvreplddlen = 0;
    ended[count++] = {addressOf(&element), element.routing.message};
  }
  return count;
}

// The router queue this process writes: its own handle, or the supervisor's.
uint32_t routerQueueForReaps() {
  uint32_t own = attachState().routerQueue;
  return own ? own : ownRouterQueue;
}

// The ended requests go to the router as replies, so that each completes as an answer
// would: the requester wakes here or on its workstation, the supervisor's own are freed.
// Without the router's queue a local requester is woken directly.
void completeEnded(InfoPool* pool, const EndedRequest* ended, uint32_t count) {
  uint32_t routerQueue = routerQueueForReaps();
  for (uint32_t i = 0; i < count; ++i) {
    if (routerQueue && DosWriteQueue(routerQueue, ROUTER_REPLY, ended[i].message,
                                     ended[i].element, MESSAGE_PRIORITY) == 0)
      continue;
    int64_t index = elementIndex(pool, ended[i].element);
    if (index >= 0 && index < int64_t(ROUTER_ELEMENT_FIRST))
      DosPostEventSem(pool->elements[index].routing.event);
  }
}

// In the supervisor the end of dead is announced for each of its active entries, as its exit
// list would have. Another process leaves the entries to the supervisor's reap (the layer's
// reap stays undone) and ends only what waits for dead.
bool reapDead(HostPid dead) {
  InfoPool* pool = usedPool;
  if (pool == nullptr || dead == 0) return true;
  if (poolLock(pool->poolMutex) != 0) return false;
  static EndedRequest ended[INFOPOOL_ELEMENTS];  // reaps run one at a time in a process
  static ServerEntry gone[INFOPOOL_SERVERS];
  // While the workstation stops, its end announces and answers what is left.
  ElementsEntriesGone announce = pool->stopping ? nullptr : entriesGone;
  uint32_t count = endRequestsToDead(pool, dead, routerQueueForReaps() != 0, ended);
  freeElementsOfDead(pool, dead);
  bool leftToSupervisor = !announce && entriesLeftToSupervisor(pool, dead);
  uint32_t goneCount = 0;
  if (!leftToSupervisor) goneCount = clearEntriesOfDead(pool, dead, announce ? gone : nullptr);
  poolUnlock(pool->poolMutex);
  completeEnded(pool, ended, count);
  if (announce && goneCount) announce(gone, goneCount);
  return !leftToSupervisor;
}

}  // namespace

uint32_t poolLock(uint32_t mutex) {
  uint32_t rc = DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT);
  if (rc != 105) return rc;
  // The holder ended inside: take the lock over and mend what it may have left half done.
  if ((rc = DosResetMutexOwnerDied(mutex)) != 0) return rc;
  InfoPool* pool = usedPool;
  if (pool && mutex == pool->poolMutex) {
    freeElementsOfDead(pool, 0);
    clearEntriesOfDead(pool, 0);
  }
  // bufferMutex guards the SRIUBUFF use count alone, which one store changes.
  logError('E', 105, "OS 105");
  return 0;
}

uint32_t poolUnlock(uint32_t mutex) { return DosReleaseMutexSem(mutex); }

void elementsSetErrorLog(ElementErrorLog log) { errorLog = log; }

void elementsSetRouterQueue(uint32_t routerQueue) { ownRouterQueue = routerQueue; }

void elementsSetEntriesGone(ElementsEntriesGone gone) { entriesGone = gone; }

void elementsUsePool(InfoPool* pool) {
  usedPool = pool;
  static bool reaperRegistered = false;
  if (pool && !reaperRegistered) {
    hostRegisterReaper(HOST_REAP_RUNTIME, reapDead);
    reaperRegistered = true;
  }
}

ReturnCode GaltAllocPool(uint32_t* record, uint32_t range) {
  InfoPool* pool = usedPool;
  if (pool == nullptr || record == nullptr) return RC_LG;
  bool requester = range == ELEMENT_RANGE_REQUESTER;
  uint32_t first, end;
  rangeOf(pool, requester, &first, &end);
  lock(pool->poolMutex);
  if (search(pool, requester, first, end, record)) {
    unlock(pool->poolMutex);
    return RC_OK;
  }
  if (requester) {
    uint32_t lowest = 0;
    uint32_t count = reclaim(pool, first, end, &lowest);
    if (count) take(pool, lowest, true, end, first, record);
    unlock(pool->poolMutex);
    char category[16] = "";
    if (count) snprintf(category, sizeof category, "%u", count);
    logError('E', RC_LG, category);
    return count ? RC_OK : RC_LG;
  }
  unlock(pool->poolMutex);
  logError('E', RC_LG, "");
  for (uint32_t retry = 0; retry < ROUTER_RANGE_RETRIES; ++retry) {
    DosSleep(ROUTER_RANGE_WAIT_MS);
    lock(pool->poolMutex);
    bool found = search(pool, false, first, end, record);
    unlock(pool->poolMutex);
    if (found) return RC_OK;
  }
  return RC_LG;
}

ReturnCode GaltFreePool(uint32_t* record) {
  InfoPool* pool = usedPool;
  if (pool == nullptr || record == nullptr) return RC_OK;
  int64_t index = elementIndex(pool, record[0]);
  if (index < 0) return RC_OK;  // not an element: nothing of the pool is touched
  lock(pool->poolMutex);
  freeElement(pool->elements[index]);
  requesterBlocks[index] = nullptr;
  unlock(pool->poolMutex);
  return RC_OK;
}

uint16_t seq_num(void* counter) {
  if (counter == nullptr) return 0;
  InfoPool* pool = usedPool;
  if (pool) lock(pool->poolMutex);
  uint16_t value;
  memcpy(&value, counter, sizeof value);
  ++value;
  memcpy(counter, &value, sizeof value);
  if (pool) unlock(pool->poolMutex);
  return value;
}

ReturnCode ORVDosAllocSharedMem(uint32_t* address, const char* name, uint32_t size,
                                uint32_t flags) {
  uint32_t rc = DosAllocSharedMem(address, name, size, flags);
  if (rc == 0) return RC_OK;
  char category[24];
  snprintf(category, sizeof category, "OS %li", long(rc));
  logError('E', rc, category);
  return rc == 8 ? RC_NO_MEMORY : RC_OS;
}

uint32_t requestMessageSize(const CPRB& block, bool localTarget) {
  uint32_t request = uint32_t(block.orvqparml) + block.orvqdatal;
  uint32_t reply = uint32_t(block.orvrparml) + block.orvrdatal;
  if (localTarget && reply > request) return CPRB_LENGTH + reply;
  return CPRB_LENGTH + request;
}

ReturnCode messageAllocate(uint32_t* address, uint32_t size) {
  InfoPool* pool = usedPool;
  if (pool == nullptr) return ORVDosAllocSharedMem(address, nullptr, size, MESSAGE_FLAGS);
  // At most one block per element can be kept aside, since each names one address only.
  uint32_t asideCount = 0;
  uint32_t aside[INFOPOOL_ELEMENTS];
  ReturnCode rc;
  for (;;) {
    uint32_t candidate = 0;
    // The region's own lock serialises the allocations, and the candidate is this
    // process's alone from then on: no other allocation can be given it meanwhile, so
    // neither the allocation nor the address test is made under a lock of the pool.
    rc = ORVDosAllocSharedMem(&candidate, nullptr, size, MESSAGE_FLAGS);
    if (rc != RC_OK) break;
    bool named = false;
    for (const RequestElement& element : pool->elements)
      if (element.allocated && element.routing.message == candidate) named = true;
    if (!named) {
      *address = candidate;
      break;
    }
    if (asideCount == INFOPOOL_ELEMENTS) {  // cannot happen while the pool holds 500
      DosFreeMem(cprb_detail::nativeAddress(candidate));
      rc = RC_NO_MEMORY;
      break;
    }
    aside[asideCount++] = candidate;
  }
  for (uint32_t i = 0; i < asideCount; ++i) DosFreeMem(cprb_detail::nativeAddress(aside[i]));
  return rc;
}

uint32_t messageGive(uint32_t message, uint32_t processId) {
  return DosGiveSharedMem(message, processId, PAG_READ | PAG_WRITE);
}

uint32_t messageRelease(uint32_t message) { return DosFreeMem(cprb_detail::nativeAddress(message)); }

void elementSetRequesterBlock(uint32_t element, CPRB* block) {
  if (usedPool == nullptr) return;
  int64_t index = elementIndex(usedPool, element);
  if (index >= 0) requesterBlocks[index] = block;
}

CPRB* elementRequesterBlock(uint32_t element) {
  if (usedPool == nullptr) return nullptr;
  int64_t index = elementIndex(usedPool, element);
  return index >= 0 ? requesterBlocks[index] : nullptr;
}
