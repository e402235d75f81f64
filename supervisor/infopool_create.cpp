// The supervisor's creation of the InfoPool and SRIUBUFF.
#include "supervisor/infopool_create.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "portability/memory.h"
#include "portability/semaphores.h"
#include "runtime/codes.h"
#include "runtime/link_road.h"
#include "supervisor/hub_log.h"

namespace {

constexpr uint32_t kSegmentFlags = PAG_COMMIT | PAG_READ | PAG_WRITE;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;

constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;

// A segment that processes of an earlier load still hold is taken over by name: they find
// the new load stamp and attach again. Every allocation's result goes into the error log,
// a success too, so that a start can be followed there. A pool that went away meanwhile is
// made afresh; SRIUBUFF, which the pool's processes map beside it, must then be there.
uint32_t allocateSegment(uint32_t* address, const char* name, uint32_t size, bool isPool) {
  uint32_t rc = DosAllocSharedMem(address, name, size, kSegmentFlags);
  if (rc != ERROR_ALREADY_EXISTS) {
    HUB_LOG(LOG_OS_ERROR, rc);
    return rc == ERROR_NOT_ENOUGH_MEMORY ? START_NO_RESOURCES : rc;
  }
  rc = DosGetNamedSharedMem(address, name, PAG_READ | PAG_WRITE);
  if (!isPool) {
    if (rc != 0) HUB_FATAL(LOG_OS_ERROR, rc);
    return 0;
  }
  HUB_LOG(LOG_OS_ERROR, rc);
  if (rc != ERROR_FILE_NOT_FOUND) return rc;
  rc = DosAllocSharedMem(address, name, size, kSegmentFlags);
  if (rc != 0) HUB_FATAL(LOG_OS_ERROR, rc);
  return 0;
}

void* pointerOf(uint32_t address) { return reinterpret_cast<void*>(uintptr_t(address)); }

constexpr uint32_t ERROR_OWNER_DIED = 105;
constexpr int32_t EARLIER_HOLDER_WAIT_MS = 30000;

// A pool taken over from an earlier load may have one of its processes inside it: the
// earlier load's pool mutex is taken before the pool is made anew and released after, so
// that no holder sees its bytes change under it. A mutex that nobody has open any more has
// no holder. The handle to release and close, or 0; the wait's code when it failed.
uint32_t holdEarlierPoolMutex(const InfoPool* pool, HMTX* held) {
  *held = 0;
  HMTX mutex = pool->poolMutex;
  if (mutex == 0 || DosOpenMutexSem(nullptr, &mutex) != 0) return 0;
  uint32_t rc = DosRequestMutexSem(mutex, EARLIER_HOLDER_WAIT_MS);
  if (rc == ERROR_OWNER_DIED) rc = DosResetMutexOwnerDied(mutex);
  if (rc != 0) {
    DosCloseMutexSem(mutex);
    return rc;
  }
  *held = mutex;
  return 0;
}

void releaseEarlierPoolMutex(HMTX held) {
  if (held == 0) return;
  DosReleaseMutexSem(held);
  DosCloseMutexSem(held);
}

// Processes compare their stamp with the pool's to see a restarted supervisor, so two loads
// must never share one. The stamp is the second that begins after the pool's name was
// taken, and creation waits until it has begun: a later load takes the name later still,
// so its stamp is at least one greater.
uint32_t newLoadStamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto stamp = duration_cast<seconds>(now.time_since_epoch()) + seconds(1);
  while (system_clock::now().time_since_epoch() < stamp)
    std::this_thread::sleep_until(system_clock::time_point(stamp));
  return static_cast<uint32_t>(stamp.count());
}

// The pool's handle fields are unaligned: each handle is created into a local first.
uint32_t createSemaphores(InfoPool* pool) {
  HMTX mutex = 0;
  uint32_t rc = DosCreateMutexSem(nullptr, &mutex, DC_SEM_SHARED, 0);
  pool->poolMutex = mutex;
  if (rc != 0) return rc;
  mutex = 0;
  rc = DosCreateMutexSem(nullptr, &mutex, DC_SEM_SHARED, 0);
  pool->bufferMutex = mutex;
  if (rc != 0) return rc;
  pool->bufferReserved = 0;
  pool->bufferUseCount = 1;  // the supervisor's own use, held while it runs
  HEV event = 0;
  rc = DosCreateEventSem(nullptr, &event, DC_SEM_SHARED, 0);
  pool->endEvent = event;
  return rc;
}

void setInitialValues(InfoPool* pool, const InfoPoolStart& start) {
  pool->loaded = 0;
  size_t idLength = strnlen(start.workstationId, 2);
  memset(pool->workstationId, ' ', 2);
  memcpy(pool->workstationId, start.workstationId, idLength);
  pool->optionC = start.optionC;
  pool->optionP = start.optionP;
  pool->traceLevel = start.traceLevel;
  pool->lanRouter = NO_ROUTER;
  pool->otherRouter = NO_ROUTER;
  pool->sequence = 0;
  pool->loadStamp = newLoadStamp();
  pool->activeCount = 0;
  pool->serverCapacity = INFOPOOL_SERVERS;
  pool->aliasCount = 0;
  pool->elementCount = INFOPOOL_ELEMENTS;
  pool->routerElementFirst = ROUTER_ELEMENT_FIRST;
  pool->nextRouterElement = ROUTER_ELEMENT_FIRST;
  pool->nextRequesterElement = 0;
  for (ServerEntry& entry : pool->servers) {
    entry.kind = SERVER_FREE;
    entry.processId = 0;
    entry.state = 0;
  }
  for (WorkstationEntry& entry : pool->workstations) {
    memset(entry.id, ' ', 2);
    entry.up = 0;
    entry.route = ROUTE_NONE;
  }
}

uint32_t createElementEvents(InfoPool* pool) {
  for (RequestElement& element : pool->elements) {
    HEV event = 0;
    uint32_t rc = DosCreateEventSem(nullptr, &event, DC_SEM_SHARED, 1);
    element.routing.event = event;
    if (rc != 0) return rc;
    element.allocated = 0;
  }
  return 0;
}

}  // namespace

uint32_t createInfoPool(const InfoPoolStart& start, CreatedPool* created) {
  *created = CreatedPool();
  uint32_t poolAddress = 0, bufferAddress = 0, givenAddress = 0;
  uint32_t rc = allocateSegment(&poolAddress, INFOPOOL_NAME, INFOPOOL_SIZE, true);
  if (rc != 0) return rc;
  HMTX earlier = 0;
  if ((rc = holdEarlierPoolMutex(static_cast<InfoPool*>(pointerOf(poolAddress)), &earlier)) != 0) {
    DosFreeMem(pointerOf(poolAddress));
    return rc;
  }
  created->pool = static_cast<InfoPool*>(pointerOf(poolAddress));
  memset(created->pool, 0, INFOPOOL_SIZE);
  rc = allocateSegment(&bufferAddress, SRIUBUFF_NAME, SRIUBUFF_SIZE, false);
  if (rc == 0) {
    created->sriuBuffer = pointerOf(bufferAddress);
    rc = allocateSegment(&givenAddress, GIVEN_REQUESTS_NAME, sizeof(GivenRequests), false);
  }
  if (rc == 0) {
    // Notes of an earlier load name its elements' requests, not this load's.
    created->given = static_cast<GivenRequests*>(pointerOf(givenAddress));
    memset(created->given, 0, sizeof(GivenRequests));
    rc = createSemaphores(created->pool);
  }
  if (rc == 0) {
    setInitialValues(created->pool, start);
    rc = createElementEvents(created->pool);
  }
  releaseEarlierPoolMutex(earlier);
  if (rc != 0) destroyInfoPool(created);
  return rc;
}

void destroyInfoPool(CreatedPool* created) {
  if (InfoPool* pool = created->pool) {
    for (RequestElement& element : pool->elements)
      if (element.routing.event) DosCloseEventSem(element.routing.event);
    if (pool->endEvent) DosCloseEventSem(pool->endEvent);
    if (pool->bufferMutex) DosCloseMutexSem(pool->bufferMutex);
    if (pool->poolMutex) DosCloseMutexSem(pool->poolMutex);
    DosFreeMem(pool);
  }
  if (created->sriuBuffer) DosFreeMem(created->sriuBuffer);
  if (created->given) DosFreeMem(created->given);
  *created = CreatedPool();
}
