// Attachment and per-process state.
#include "runtime/attach.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "host/process.h"
#include "orv/threads.h"
#include "portability/memory.h"
#include "portability/modules.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/dispatcher.h"
#include "runtime/elements.h"
#include "runtime/errorlog.h"
#include "runtime/lookups.h"
#include "runtime/multiwait.h"
#include "runtime/notifications.h"
#include "runtime/numbered_timers.h"
#include "runtime/oneshot_timer.h"
#include "runtime/registrations.h"
#include "runtime/request_state.h"
#include "runtime/signon.h"
#include "runtime/supervisor_watch.h"
#include "runtime/supervisor_functions.h"
#include "runtime/trace_client.h"
#include "runtime/wait_sources.h"

namespace {

AttachState state;
HMTX poolUseMutex = 0;  // private: guards the pool use count
bool exitRoutineAdded = false;
// Set when the teardown's empty element is written: the dispatcher then drains the queues
// and closes them, whatever attachment holds them by then.
std::atomic<bool> dispatcherEndAsked{false};
constexpr uint32_t DISPATCHER_END_WAIT_MS = 10000;

// The end's clean-up runs on a thread of its own while another may be registering a name:
// that thread holds the platform mutex, so it is not stopped, and its "IS" would follow the
// end's "**" (or its entry be made after them and never be announced gone). The clean-up
// closes registration and waits for a registration under way until its "IS" has gone.
std::atomic<uint32_t> registering{0};
std::atomic<bool> registrationClosed{false};
thread_local bool registeringHere = false;
// Bounded: nothing may stop the process ending.
constexpr uint32_t REGISTRATION_END_WAIT_MS = 2000;

bool registrationEnter() {
  registering.fetch_add(1);
  if (registrationClosed.load()) {
    registering.fetch_sub(1);
    return false;
  }
  registeringHere = true;
  return true;
}

void registrationLeave() {
  registeringHere = false;
  registering.fetch_sub(1);
}

void registrationClose() {
  registrationClosed.store(true);
  uint32_t own = registeringHere ? 1 : 0;  // the clean-up of a fault inside the registration
  for (uint32_t waited = 0; registering.load() > own && waited < REGISTRATION_END_WAIT_MS; ++waited)
    DosSleep(1);
}

void* pointerOf(uint32_t address) { return reinterpret_cast<void*>(uintptr_t(address)); }

bool nameMatches(const char* name, const char* tableName) {
  for (int i = 0; i < 8; ++i)
    if (tableName[i] != '#' && tableName[i] != name[i]) return false;
  return true;
}

int firstFree(const InfoPool* pool) {
  int capacity = pool->serverCapacity < INFOPOOL_SERVERS ? pool->serverCapacity : INFOPOOL_SERVERS;
  for (int i = 0; i < capacity; ++i)
    if (pool->servers[i].kind == SERVER_FREE) return i;
  return -1;
}

uint32_t registerLocked(InfoPool* pool, const char* name, const char* workstationId,
                        uint32_t processId, char type, const char* program) {
  int found = -1;
  bool fresh = false;
  if (type == REGISTER_APPLICATION) {
    for (const ServerEntry& entry : pool->servers)
      if (entry.kind != SERVER_FREE && memcmp(entry.workstationId, workstationId, 2) == 0 &&
          memcmp(entry.name, name, 8) == 0 &&
          (entry.type == REGISTER_SERVER || entry.type == REGISTER_FURTHER_NAME))
        return START_ALREADY_REGISTERED;
    found = firstFree(pool);
    fresh = true;
  } else {
    for (int i = 0; i < int(INFOPOOL_SERVERS) && found < 0; ++i) {
      const ServerEntry& entry = pool->servers[i];
      if (entry.kind != SERVER_FREE && memcmp(entry.workstationId, workstationId, 2) == 0 &&
          nameMatches(name, entry.name))
        found = i;
    }
    if (found >= 0 && (pool->servers[found].state == 1 || pool->servers[found].state == 2)) {
      // A holder killed outside its exit list keeps the name only until it is reaped, and
      // the attach's own reap passes over a dead process that another one is reaping.
      uint32_t holder = pool->servers[found].processId;
      if (holder == 0 || holder > 0xFFFF || hostProcessAlive(HostPid(holder)))
        return START_ALREADY_REGISTERED;
      attachClearEntry(&pool->servers[found]);
    }
    if (found < 0) {
      found = firstFree(pool);
      fresh = true;
    }
  }
  if (found < 0) return START_NO_SERVER_ENTRY;
  ServerEntry& entry = pool->servers[found];
  if (entry.kind != SERVER_ROUTABLE) {
    bool routable = type == REGISTER_FURTHER_NAME || (type == REGISTER_SERVER && fresh);
    entry.kind = routable ? SERVER_ROUTABLE : SERVER_LOCAL;
    memcpy(entry.name, name, 8);
    memcpy(entry.workstationId, workstationId, 2);
    entry.platform = '4';
    int16_t alias = 0;
    if (FINDALIAS(name, &alias) == LOOKUP_EXACT)
      memcpy(entry.target, pool->aliases[alias].target, 8);
    else
      memcpy(entry.target, name, 8);
  }
  entry.processId = processId;
  entry.link = 1;
  entry.type = type;
  entry.state = 2;
  memcpy(entry.program, program, 8);
  return 0;
}

void closePoolSemaphores() {
  AttachState::PoolSemaphores& opened = state.poolSemaphores;
  if (!opened.open) return;
  for (uint32_t& event : opened.elementEvents) {
    if (event) DosCloseEventSem(event);
    event = 0;
  }
  for (uint32_t* mutex : {&opened.bufferMutex, &opened.poolMutex}) {
    if (*mutex) DosCloseMutexSem(*mutex);
    *mutex = 0;
  }
  if (opened.endEvent) DosCloseEventSem(opened.endEvent);
  opened.endEvent = 0;
  opened.open = false;
}

// Once per attachment, whatever the number of its names. An element's event that another
// process wrote over in the pool is left unopened here (the requester opens it when it
// takes the element, by then put right by the supervisor): one process's stray write must
// not keep every later process from attaching.
uint32_t openPoolSemaphores(InfoPool* pool) {
  AttachState::PoolSemaphores& opened = state.poolSemaphores;
  if (opened.open && opened.loadStamp == pool->loadStamp) return 0;
  closePoolSemaphores();
  uint32_t unopened = 0;
  for (uint32_t i = 0; i < ROUTER_ELEMENT_FIRST; ++i) {
    HEV event = pool->elements[i].routing.event;
    if (uint32_t rc = DosOpenEventSem(nullptr, &event)) {
      unopened = rc;
      continue;
    }
    opened.elementEvents[i] = event;
  }
  if (unopened != 0) REQUEST_LOG('E', unopened, "ZAVEL/NT");
  opened.open = true;
  opened.loadStamp = pool->loadStamp;
  HMTX buffer = pool->bufferMutex, poolMutex = pool->poolMutex;
  HEV end = pool->endEvent;
  if (uint32_t rc = DosOpenMutexSem(nullptr, &buffer)) return rc;
  opened.bufferMutex = buffer;
  if (uint32_t rc = DosOpenMutexSem(nullptr, &poolMutex)) return rc;
  opened.poolMutex = poolMutex;
  if (uint32_t rc = DosOpenEventSem(nullptr, &end)) return rc;
  opened.endEvent = end;
  return 0;
}

uint32_t createPrivateSemaphores() {
  if (uint32_t rc = DosCreateMutexSem(nullptr, &state.registrationMutex, 0, 0)) return rc;
  if (uint32_t rc = DosCreateMutexSem(nullptr, &state.replyIdMutex, 0, 0)) return rc;
  for (uint32_t& event : state.events)
    if (uint32_t rc = DosCreateEventSem(nullptr, &event, 0, 0)) return rc;
  // Shared, because the repeating timers post only shared events.
  for (auto& pair : state.timerEvents)
    for (uint32_t& event : pair)
      if (uint32_t rc = DosCreateEventSem(nullptr, &event, DC_SEM_SHARED, 0)) return rc;
  return 0;
}

void resetPrivateEvents() {
  uint32_t posts = 0;
  for (uint32_t event : state.events) DosResetEventSem(event, &posts);
  for (auto& pair : state.timerEvents)
    for (uint32_t event : pair) DosResetEventSem(event, &posts);
}

// The first attach of the process: its semaphores, its two queues and the pool use held
// while attached.
uint32_t createOnce() {
  if (state.registrationMutex == 0) {
    if (uint32_t rc = createPrivateSemaphores()) REQUEST_FATAL(rc);
  }
  char inputName[QUEUE_NAME_LENGTH], requestName[QUEUE_NAME_LENGTH];
  create_queues_name(inputName, requestName, state.processId, nullptr);
  uint32_t rc = DosCreateQueue(&state.inputQueue, QUE_FIFO, inputName);
  if (rc == 0) rc = DosCreateQueue(&state.requestQueue, QUE_FIFO, requestName);
  if (rc == 332) return START_ALREADY_REGISTERED;
  if (rc == 334) return START_NO_RESOURCES;
  if (rc != 0) REQUEST_FATAL(rc);
  if ((rc = dispatcherStart()) == START_NO_RESOURCES) return rc;
  if (rc != 0) REQUEST_FATAL(rc);
  registrationClear();
  if (!state.attachmentPoolUse) {
    if ((rc = GETINFOPOOL()) != 0) return rc;
    state.attachmentPoolUse = true;
  }
  state.createdOnce = true;
  return 0;
}

// An attached application that calls SRVINIT32 becomes a server: its one entry turns 'S'.
uint32_t reRegister(InfoPool* pool) {
  size_t length = 8;
  while (length > 0 && state.registrationName[length - 1] == ' ') --length;
  HMTX poolMutex = pool->poolMutex;
  if (uint32_t rc = poolLock(poolMutex)) return rc;
  int found = -1, count = 0;
  for (int i = 0; i < int(INFOPOOL_SERVERS); ++i)
    if (pool->servers[i].kind != SERVER_FREE &&
        memcmp(pool->servers[i].name, state.registrationName, length) == 0) {
      found = i;
      ++count;
    }
  if (count == 1) pool->servers[found].type = REGISTER_SERVER;
  poolUnlock(poolMutex);
  return count > 1 ? START_ALREADY_REGISTERED : 0;
}

void logElementError(char errorClass, uint32_t code, const char* category) {
  requestLog(errorClass, code, category, __FILE__, __LINE__);
}

// The reply ids of an earlier attachment name elements that may be another's by now.
void clearReplyIds() {
  DosRequestMutexSem(state.replyIdMutex, SEM_INDEFINITE_WAIT);
  for (ReplyIdSlot& slot : requestState().replyIds) slot = ReplyIdSlot{};
  DosReleaseMutexSem(state.replyIdMutex);
}

uint32_t attachHoldingUse(char type, const char* name) {
  InfoPool* pool = state.pool;
  if (pool->loaded != 1) return RC_NOT_LOADED;
  // A further name of a live attachment keeps its outstanding requests.
  bool fresh = !state.attached || state.loadStamp != pool->loadStamp;
  state.traceLevel = pool->traceLevel;
  state.defaultTimeout = pool->defaultTimeout;
  state.wakeChar = pool->wakeChar;
  state.wakeScan = pool->wakeScan;
  state.loadStamp = pool->loadStamp;
  uint32_t rc = DosOpenQueue(&state.routerOwner, &state.routerQueue, ROUTER_QUEUE_NAME);
  // The pool says loaded but its router is gone: the platform is ending under us.
  if (rc == 343) {
    OrvLogError(ERROR_CATEGORY_PLATFORM, ERROR_TYPE_FATAL, RC_NOT_LOADED, 1, __FILE__, __DATE__,
                __TIME__, uint16_t(__LINE__));
    return RC_NOT_LOADED;
  }
  if (rc != 0) REQUEST_FATAL(rc);
  memcpy(state.traceWorkstationId, pool->workstationId, 2);
  // A sign-off closed the private semaphores, and the dispatcher may have ended with the
  // queues: what is gone is made again.
  // An attach of another thread that comes while the dispatcher drains waits for its end:
  // the queues it would keep are closed under it.
  if (dispatcherEndAsked.exchange(false)) {
    if (!dispatcherWaitEnd(DISPATCHER_END_WAIT_MS)) return START_NO_RESOURCES;
    state.createdOnce = false;
  }
  uint32_t queued = 0;
  if (state.createdOnce && DosQueryQueue(state.inputQueue, &queued) != 0) state.createdOnce = false;
  if (!state.createdOnce) {
    if ((rc = createOnce()) != 0) return rc;
  } else if (state.registrationMutex == 0) {
    if ((rc = createPrivateSemaphores()) != 0) REQUEST_FATAL(rc);
  } else {
    resetPrivateEvents();
  }
  if (fresh) clearReplyIds();
  if ((rc = openPoolSemaphores(pool)) != 0) REQUEST_FATAL(rc);
  lookupsUsePool(pool);
  elementsUsePool(pool);
  // A process killed outside its exit list still holds its names until a process that uses
  // the pool reaps it; this one does so before it looks for its own name.
  hostReapDead();
  memcpy(state.registrationName, name ? name : state.programName, 8);
  HMTX poolMutex = pool->poolMutex;
  if ((rc = poolLock(poolMutex)) != 0) return rc;
  rc = registerLocked(pool, state.registrationName, pool->workstationId, state.processId & 0xFFFF,
                      type, state.programName);
  poolUnlock(poolMutex);
  if (rc != 0) return rc;
  state.attached = true;
  state.signedOnBefore = true;
  // Without it a supervisor killed outright would leave idle waits asleep for ever.
  if ((rc = supervisorWatchStart(state.routerOwner, pool->endEvent, state.requestQueue)) != 0)
    REQUEST_LOG('E', rc, "OS ERROR");
  return 0;
}

// Tells the supervisor that each name of this process has gone.
void announceEntriesGone(InfoPool* pool) {
  uint32_t self = state.processId & 0xFFFF;
  for (ServerEntry& entry : pool->servers)
    if (entry.kind != SERVER_FREE && entry.processId == self && entry.processId != 0 &&
        attachEntryAnnounced(entry) &&
        memcmp(entry.workstationId, pool->workstationId, 2) == 0)
      announceGone(entry, true);
}

// Frees or deactivates this process's server entries of this workstation.
void clearEntries(InfoPool* pool) {
  HMTX poolMutex = pool->poolMutex;
  bool locked = poolLock(poolMutex) == 0;
  for (ServerEntry& entry : pool->servers) {
    if (entry.kind == SERVER_FREE || entry.processId != (state.processId & 0xFFFF) ||
        memcmp(entry.workstationId, pool->workstationId, 2) != 0)
      continue;
    attachClearEntry(&entry);
  }
  if (locked) poolUnlock(poolMutex);
}

// Releases and closes the process's own mutexes: the sign-on's platform mutex handle (the
// attach mutex), the registration-table and reply-id mutexes and the supervisor-function
// mutexes. A process may end holding any of them.
void closeOwnMutexes() {
  RequestState& requests = requestState();
  for (uint32_t* mutex : {&requests.attachMutex, &state.registrationMutex, &state.replyIdMutex}) {
    if (*mutex == 0) continue;
    DosReleaseMutexSem(*mutex);
    DosCloseMutexSem(*mutex);
    *mutex = 0;
  }
  closeSupervisorFunctionMutexes();
}

// The error-log category of an abnormal end: "->", the 32-bit address of ORVTOPA_Start low
// byte first, "<-".
void logExitReason(uint16_t reason) {
  if (reason == 0 || state.traceLevel < 1) return;
  char category[9] = "->    <-";
  uint32_t address = uint32_t(reinterpret_cast<uintptr_t>(&ORVTOPA_Start));
  for (int i = 0; i < 4; ++i) category[2 + i] = char((address >> (8 * i)) & 0xFF);
  OrvLogError(category, ERROR_TYPE_FATAL, reason, 0, __FILE__, __DATE__, __TIME__,
              uint16_t(__LINE__));
}

// Runs from the exit list when the process ends: the pool must not keep entries of a
// process that is gone, nor poolMutex held by it. Nothing here may stop the process ending.
void cleanUp(uint16_t reason) {
  registrationClose();
  // Logged while the trace client is still attached, so that the record is written.
  logExitReason(reason);
  traceDetach();
  if (!state.attached) {
    if (GETINFOPOOL() == 0) {
      DosSleep(EXIT_CLEAR_WAIT_MS);
      clearEntries(state.pool);
      FREEINFOPOOL();
    } else {
      REQUEST_LOG('E', RC_NOT_LOADED, "ZAVEL/NT");
    }
  } else if (uint32_t rc = GETINFOPOOL()) {
    REQUEST_LOG('E', rc, "ZAVEL/NT");
  } else {
    InfoPool* pool = state.pool;
    poolUnlock(pool->poolMutex);  // in case the process ended holding it
    closeOwnMutexes();
    if (attachLoadStampTest() != 0) {
      // The platform was loaded again: the new pool's entries are not this process's.
      REQUEST_LOG('E', RC_NOT_ATTACHED, "ZAVEL/NT");
    } else {
      closeWaitSources();
      // The supervisor learns of the end from the notices; the entries are cleared here
      // as well, so that none outlives the process whatever the supervisor does.
      announceEntriesGone(pool);  // a notice that fails is logged
      DosSleep(EXIT_CLEAR_WAIT_MS);
      clearEntries(pool);
    }
    FREEINFOPOOL();
  }
  state.attached = false;
  state.signedOnBefore = false;
  DosExitList(EXIT_LIST_DONE, cleanUp);
}

}  // namespace

AttachState& attachState() { return state; }

void attachClearEntry(ServerEntry* entry) {
  entry->state = 0;
  entry->link = 0;
  entry->processId = 0;
  entry->inputQueue = 0;
  entry->requestQueue = 0;
  if (entry->kind != SERVER_ROUTABLE) entry->kind = SERVER_FREE;
}

bool attachProgramName(const char* commandLine, char* name) {
  if (commandLine == nullptr) return false;
  // A first word in quotes (a path with blanks, or an empty name "") ends at the next quote.
  const char* first = commandLine;
  const char* end = commandLine;
  if (*first == '"') {
    end = ++first;
    while (*end && *end != '"') ++end;
  } else {
    while (*end && *end != ' ') ++end;
  }
  const char* start = first;
  for (const char* p = first; p < end; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') start = p + 1;
  const char* dot = end;
  for (const char* p = start; p < end; ++p)
    if (*p == '.') dot = p;
  if (dot == start) return false;
  memset(name, ' ', 8);
  for (int i = 0; i < 8 && start + i < dot; ++i)
    name[i] = static_cast<char>(toupper(static_cast<unsigned char>(start[i])));
  return true;
}

uint32_t attachRegister(InfoPool* pool, const char* name, const char* workstationId,
                        uint32_t processId, char type, const char* program) {
  HMTX poolMutex = pool->poolMutex;
  if (uint32_t rc = poolLock(poolMutex)) return rc;
  uint32_t rc = registerLocked(pool, name, workstationId, processId, type, program);
  poolUnlock(poolMutex);
  return rc;
}

void attachTearDown() {
  // Its thread writes to the request queue and posts the end event, both closed below.
  supervisorWatchStop();
  state.attached = false;
  // Waits with a list end with "EJ": each is woken before its sources are closed.
  waiterSlotsWakeAll();
  // An empty element wakes the dispatcher thread, which ends with the process detached.
  dispatcherEndAsked.store(true);
  dispatcherReadingToThread();
  DosWriteQueue(state.inputQueue, 0, 0, 0, 0);
  DosCloseQueue(state.routerQueue);
  state.routerQueue = 0;
  closeWaitSources();
  notificationsTeardown();
  traceDetach();
  closePoolSemaphores();
  for (uint32_t& event : state.events) {
    DosCloseEventSem(event);
    event = 0;
  }
  timersTeardown();
  oneShotTimerTeardown();
  for (auto& pair : state.timerEvents)
    for (uint32_t& event : pair) {
      if (event) DosCloseEventSem(event);
      event = 0;
    }
  DosCloseMutexSem(state.registrationMutex);
  state.registrationMutex = 0;
  waitersTeardown();
  closeSupervisorFunctionMutexes();
  if (exitRoutineAdded && DosExitList(EXIT_LIST_REMOVE, cleanUp) == 0) exitRoutineAdded = false;
  // The attachment's use of the pool goes with it; a later attach takes one of its own.
  if (state.attachmentPoolUse) {
    state.attachmentPoolUse = false;
    FREEINFOPOOL();
  }
}

uint32_t attachProcess(char type, const char* name) {
  PidRecord self{};
  if (uint32_t rc = DosGetPID(&self)) return rc;
  state.processId = self.processId;
  ThreadInfoBlock* thread = nullptr;
  ProcessInfoBlock* process = nullptr;
  if (DosGetInfoBlocks(&thread, &process) == 0 && process) {
    state.processType = process->processType;
    if (!attachProgramName(process->commandLine, state.programName)) {
      // No name in the command line: the program's file names it.
      char path[1024];
      if (DosQueryModuleName(process->moduleHandle, sizeof path, path) == 0)
        attachProgramName(path, state.programName);
    }
  }
  elementsSetErrorLog(logElementError);
  if (name == nullptr) {
    if (state.attached && attachLoadStampTest() == 0)
      return type == REGISTER_APPLICATION ? 0 : reRegister(state.pool);
    // The pause is for what a sign-off took out; one that found nothing has nothing to wait for.
    if (state.signedOnBefore && signOffInProcess()) DosSleep(STALE_SIGN_OFF_PAUSE_MS);
  }
  uint32_t rc = GETINFOPOOL();
  if (rc != 0) return rc;
  // The process is ending: a name registered now would outlive it unannounced.
  if (!registrationEnter()) {
    FREEINFOPOOL();
    return START_NO_RESOURCES;
  }
  rc = attachHoldingUse(type, name);
  if (rc == 0) rc = announceAttach();
  registrationLeave();
  FREEINFOPOOL();
  return rc;
}

uint32_t attachOpenPlatformMutex(uint32_t* platform) {
  uint32_t rc = DosOpenMutexSem(PLATFORM_MUTEX_NAME, platform);
  if (rc == 187) return START_NOT_LOADED;
  if (rc != 0 && rc != 105) REQUEST_FATAL(rc);
  return 0;
}

uint32_t attachSerialised(char type, const char* name, bool* exitListFailed) {
  // A child made by fork holds its parent's state until the platform makes it its own.
  if (processRemakeAfterFork() != 0) return START_NO_RESOURCES;
  HMTX platform = 0;
  if (attachOpenPlatformMutex(&platform) != 0) return START_NOT_LOADED;
  // Added before the attach, so that a process ending half attached is cleaned up too.
  if (!exitRoutineAdded) {
    uint32_t added = DosExitList(EXIT_ROUTINE_ACTION, cleanUp);
    for (uint32_t tries = 1; added == 8 && tries < EXIT_LIST_TRIES; ++tries) {
      REQUEST_LOG('E', added, "OS ERROR");
      DosSleep(EXIT_LIST_RETRY_MS);
      added = DosExitList(EXIT_ROUTINE_ACTION, cleanUp);
    }
    if (added != 0 && added != 183) {
      DosCloseMutexSem(platform);
      if (exitListFailed) *exitListFailed = true;
      return START_NO_RESOURCES;
    }
    exitRoutineAdded = true;
  }
  uint32_t rc = DosRequestMutexSem(platform, SEM_INDEFINITE_WAIT);
  // A process killed inside its attach leaves the mutex marked for every later taker: the
  // attach takes it over, since what that process left half done is mended where it lies
  // (the pool under poolMutex, its queues by their next user).
  if (rc == 105) rc = DosResetMutexOwnerDied(platform);
  if (rc != 0) REQUEST_FATAL(rc);
  rc = attachProcess(type, name);
  DosReleaseMutexSem(platform);
  DosCloseMutexSem(platform);
  return rc == RC_NOT_LOADED ? START_NOT_LOADED : rc;
}

uint32_t GETINFOPOOL() {
  // Made once, whichever thread comes first.
  static const uint32_t created = DosCreateMutexSem(nullptr, &poolUseMutex, 0, 0);
  if (created != 0) return created;
  if (uint32_t rc = DosRequestMutexSem(poolUseMutex, SEM_INDEFINITE_WAIT)) return rc;
  uint32_t rc = 0;
  if (state.poolUses == 0) {
    uint32_t pool = 0, buffer = 0;
    rc = DosGetNamedSharedMem(&pool, INFOPOOL_NAME, PAG_READ | PAG_WRITE);
    if (rc == 0) {
      rc = DosGetNamedSharedMem(&buffer, SRIUBUFF_NAME, PAG_READ | PAG_WRITE | PAG_EXECUTE);
      if (rc != 0) DosFreeMem(pointerOf(pool));
    }
    if (rc == 0) {
      state.pool = static_cast<InfoPool*>(pointerOf(pool));
      state.sriuBuffer = pointerOf(buffer);
    } else if (rc == 2 || rc == 123) {
      rc = START_NOT_LOADED;
    } else {
      DosReleaseMutexSem(poolUseMutex);
      REQUEST_FATAL(rc);
    }
  }
  if (rc == 0) ++state.poolUses;
  DosReleaseMutexSem(poolUseMutex);
  return rc;
}

uint32_t FREEINFOPOOL() {
  if (poolUseMutex == 0) return 6;
  if (uint32_t rc = DosRequestMutexSem(poolUseMutex, SEM_INDEFINITE_WAIT)) return rc;
  if (state.poolUses > 0 && --state.poolUses == 0) {
    DosFreeMem(state.pool);
    DosFreeMem(state.sriuBuffer);
    state.pool = nullptr;
    state.sriuBuffer = nullptr;
  }
  return DosReleaseMutexSem(poolUseMutex);
}

uint32_t attachLoadStampTest() {
  if (state.pool == nullptr || state.pool->loadStamp != state.loadStamp) return RC_NOT_ATTACHED;
  return 0;
}

void create_queues_name(char* inputName, char* requestName, uint32_t processId, const char*) {
  if (inputName == nullptr || requestName == nullptr) return;
  char digits[8];
  snprintf(digits, sizeof digits, "%x", processId & 0xFFFF);
  snprintf(inputName, QUEUE_NAME_LENGTH, "%s%s.ORV", QUEUE_NAME_PREFIX, digits);
  snprintf(requestName, QUEUE_NAME_LENGTH, "%sZ%.7s.ORV", QUEUE_NAME_PREFIX, digits);
}

uint16_t CHECK_GALT_VERSION() {
  state.traceRecording = true;
  return LIBRARY_VERSION - LIBRARY_BASE_VERSION;
}

void set_pc_id(const char* workstationId) {
  if (workstationId) memcpy(state.traceWorkstationId, workstationId, 2);
}

void ORVTOPA_Start() {}
