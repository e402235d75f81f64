// The dispatcher thread and the queue scan.
#include "runtime/dispatcher.h"

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>

#include "host/fault.h"
#include "host/process.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/elements.h"
#include "runtime/lookups.h"
#include "runtime/supervisor_watch.h"
#include "runtime/request_state.h"
#include "runtime/trap_frame.h"

namespace {

WaiterSlot waiters[WAITER_SLOTS] = {};
uint32_t waiterEvents[WAITER_SLOTS] = {};
// Guards the slots' in-use bytes and events against a take, release or close at once.
std::mutex waitersGuard;

const char TRACE_WRITER_NAME[8] = {'O', 'R', 'V', 'T', 'R', 'A', 'C', 'W'};

struct QueuedElement {
  uint32_t requestWord;
  uint32_t length;
  uint32_t address;
  uint8_t priority;
};

CprbImage* blockAt(uint32_t address) { return static_cast<CprbImage*>(pointerAt(address)); }

bool isNotice(FunctionCode code) {
  return code == FUNCTION_RESOURCES_UP || code == FUNCTION_RESOURCES_DOWN;
}

bool fromSupervisor(const CprbImage& block) {
  return memcmp(block.orvresource_origin, SUPERVISOR_NAME, 8) == 0;
}

// An area of a one-way message, when it lies inside the message behind the block. The
// element's length comes from whoever wrote the element: the area is probed as well, so
// that a length larger than the message never leads a copy past it.
const uint8_t* messageArea(const QueuedElement& e, uint32_t address, uint16_t length) {
  if (length == 0) return nullptr;
  uint64_t start = address, end = start + length;
  uint64_t first = uint64_t(e.address) + CPRB_LENGTH, last = uint64_t(e.address) + e.length;
  if (e.requestWord != ROUTER_ONE_WAY || start < first || end > last) return nullptr;
  if (!readWrite(pointerAt(address), length)) return nullptr;
  return static_cast<const uint8_t*>(pointerAt(address));
}

// The request data of a one-way message, when it lies inside the message.
const uint8_t* requestDataOf(const QueuedElement& e, const CprbImage& block) {
  return messageArea(e, block.orvqdata, block.orvqdatal);
}

const uint8_t* requestParameterOf(const QueuedElement& e, const CprbImage& block) {
  return messageArea(e, block.orvqparm, block.orvqparml);
}

// A block that is not passed on: a one-way message is this process's to release.
void drop(const QueuedElement& e) {
  if (e.requestWord == ROUTER_ONE_WAY) messageRelease(e.address);
}

uint32_t writeOn(const QueuedElement& e) {
  return DosWriteQueue(attachState().requestQueue, e.requestWord, e.length, e.address,
                       e.priority);
}

void passOn(const QueuedElement& e) {
  uint32_t rc = writeOn(e);
  if (rc != 0) {
    REQUEST_LOG('E', rc, "TOPA    ");
    drop(e);
  }
}

// Takes the element at position out of the request queue; false when it is gone.
bool takeQueued(uint32_t position, QueuedElement* e) {
  RequestData request{};
  uint32_t length = 0, address = 0;
  uint8_t priority = 0;
  if (DosReadQueue(attachState().requestQueue, &request, &length, &address, position, QUE_NOWAIT,
                   &priority, 0) != 0)
    return false;
  *e = QueuedElement{request.requestWord, length, address, priority};
  return true;
}

// Removes the element at position from the request queue and releases its block.
void removeQueued(uint32_t position) {
  QueuedElement e{};
  if (takeQueued(position, &e)) drop(e);
}

// An earlier one-way element of code from the block's origin is withdrawn.
void cancelEarlier(FunctionCode code, const CprbImage& block) {
  ResourceKey key{code, {}};
  memcpy(key.name, block.orvresource_origin, 8);
  char workstation[2] = {block.orvpc_id[0], block.orvpc_id[1]};
  uint32_t position = 0;
  if (queueScan(attachState().requestQueue, &position, &key, workstation, SCAN_CANCEL) == 0)
    removeQueued(position);
}

void handleNotice(const QueuedElement& e, CprbImage& block) {
  if (fromSupervisor(block)) block.orvverb_type = CALL_STATE_IN_PROGRESS;
  bool down = block.orvfunct == FUNCTION_RESOURCES_DOWN;
  if (down) {
    if (fromSupervisor(block))
      registrationClearWorkstation(block.orvpc_id);
    else
      registrationClearResource(block.orvpc_id, block.orvresource_origin);
  }
  if (memcmp(block.orvresource_origin, TRACE_WRITER_NAME, 8) == 0)
    traceSetRequestTrace(!down);
  // Only the newest notice of a resource waits in the request queue; but a name that went
  // and came back (another process signed on under it) keeps its "**" too, or a server
  // that holds something for the process that went would never learn that it ended.
  uint32_t position = 0;
  bool found = false;
  for (FunctionCode code : {FUNCTION_RESOURCES_UP, FUNCTION_RESOURCES_DOWN}) {
    ResourceKey key{code, {}};
    memcpy(key.name, block.orvresource_origin, 8);
    char workstation[2] = {block.orvpc_id[0], block.orvpc_id[1]};
    if (queueScan(attachState().requestQueue, &position, &key, workstation, SCAN_COALESCE) == 0) {
      found = !(code == FUNCTION_RESOURCES_DOWN && !down);
      break;
    }
  }
  if (!found) {
    passOn(e);
    return;
  }
  if (writeOn(e) == 0) {
    removeQueued(position);
    return;
  }
  // The request queue is full: the earlier notice makes room for the newer one, and goes
  // back in should even that fail.
  QueuedElement earlier{};
  bool taken = takeQueued(position, &earlier);
  uint32_t rc = writeOn(e);
  if (rc == 0) {
    if (taken) drop(earlier);
    return;
  }
  REQUEST_LOG('E', rc, "TOPA    ");
  drop(e);
  if (taken) passOn(earlier);
}

void handleRegistration(const QueuedElement& e, const CprbImage& block) {
  bool add = !(block.orv_flags & CPRB_FLAG_WITHDRAW);
  if (block.orv_flags & CPRB_FLAG_REGISTRATION) {
    registrationApply(add, block.orvreg_level, "  ", "  ", block.orvresource_origin,
                      block.orvpc_id, block.orv_event_id, true);
  } else {
    const uint8_t* data = requestDataOf(e, block);
    if (data == nullptr || (block.orvqdatal != 6 && block.orvqdatal != 8)) {
      REQUEST_LOG('E', RC_UNEXPECTED_DATA, "ZAVEL/NT");
    } else {
      char pair1[2] = {char(data[0]), char(data[1])};
      char pair2[2] = {' ', ' '};
      if (block.orvqdatal == 8) {
        pair2[0] = char(data[6]);
        pair2[1] = char(data[7]);
      }
      registrationApply(data[2] != 0, data[3], pair1, pair2, block.orvresource_origin,
                        block.orvpc_id, "PC", false);
    }
  }
  drop(e);
}

void handleZ5(const QueuedElement& e, CprbImage& block) {
  const uint8_t* parameter = requestParameterOf(e, block);
  if (parameter == nullptr || block.orvqparml < 3) {
    REQUEST_LOG('E', RC_PARAMETER_SHORT, "ZAVEL/NT");
    drop(e);
    return;
  }
  int16_t index = 0;
  InfoPool* pool = requestPool();
  if (pool == nullptr ||
      FINDPID(pool->workstationId, attachState().processId & 0xFFFF, &index) != LOOKUP_EXACT) {
    REQUEST_LOG('E', RC_L5, "ZAVEL/NT");
    drop(e);
    return;
  }
  FunctionCode code = FunctionCode(parameter[0] | (parameter[1] << 8));
  if (parameter[2] == '0') {
    cancelEarlier(code, block);
    drop(e);
    return;
  }
  block.orvfunct = code;
  passOn(e);
}

void handleZN(const QueuedElement& e, CprbImage& block) {
  uint8_t flags = block.orv_flags;
  if (!(flags & CPRB_FLAG_REGISTRATION)) {
    REQUEST_LOG('E', RC_BAD_ELEMENT, "ZAVEL/NT");
    drop(e);
    return;
  }
  if (flags & CPRB_FLAG_HAND_OVER) {
    FunctionCode code = FunctionCode(uint8_t(block.orv_event_id[0]) |
                                     (uint8_t(block.orv_event_id[1]) << 8));
    if (flags & CPRB_FLAG_WITHDRAW) {
      cancelEarlier(code, block);
      drop(e);
      return;
    }
    block.orvfunct = code;
    passOn(e);
    return;
  }
  // Only a notice carries its data inside its own message.
  const uint8_t* data = requestDataOf(e, block);
  if (e.requestWord != ROUTER_ONE_WAY || (block.orvqdatal != 0 && data == nullptr)) {
    REQUEST_LOG('E', RC_BAD_ELEMENT, "ZAVEL/NT");
    drop(e);
    return;
  }
  registrationNotice(!(flags & CPRB_FLAG_WITHDRAW), block, data);
  drop(e);
}

void dispatch(const QueuedElement& e) {
  CprbImage& block = *blockAt(e.address);
  switch (block.orvfunct) {
    case FUNCTION_RESOURCES_UP:
    case FUNCTION_RESOURCES_DOWN:
      handleNotice(e, block);
      return;
    case FUNCTION_Z1:
    case FUNCTION_Z3:
      handleRegistration(e, block);
      return;
    case FUNCTION_Z5:
      handleZ5(e, block);
      return;
    case FUNCTION_ZN:
      handleZN(e, block);
      return;
    default:
      if (block.orv_flags & CPRB_FLAG_REGISTRATION) REQUEST_LOG('E', RC_BAD_NAME_OR_LENGTHS, "ZAVEL/NT");
      passOn(e);
  }
}

void wakeWaiters() { dispatcherWakeWaiters(); }

std::atomic<bool> quietEnd{false};
std::atomic<bool> dispatcherEnded{false};
std::atomic<uint32_t> dispatcherThreadId{0};

// Who reads the input queue. The dispatcher thread does, except while the process's
// GETREQ32 intake is the only one waiting for what comes in: then the intake reads and
// dispatches each element itself and the thread sleeps, which spares every request the
// hand-over from one thread to the other. A wait that looks at elements (it holds a waiter
// slot) gives the reading back to the thread at once; the thread hands it to an intake that
// asks, at its next element, once no such wait runs. One read runs at a time, so elements
// are dispatched in the order they came.
struct InputReading {
  std::mutex guard;
  std::condition_variable changed;
  bool intakeReads = false;  // the intake reads, the thread sleeps
  bool intakeAsks = false;   // an intake waits for the thread to hand the reading over
  bool busy = false;         // a read, or the dispatch of what it read, runs
};
// Never destroyed: a thread may still wait on it while the process's exit runs destructors.
alignas(InputReading) unsigned char readingStorage[sizeof(InputReading)];
InputReading* readingState = new (readingStorage) InputReading();
HostPid readingMadeBy = 0;  // a forked child makes its own: its parent's may have been held

bool slotsInUse() {
  std::lock_guard<std::mutex> hold(waitersGuard);
  for (const WaiterSlot& slot : waiters)
    if (slot.inUse) return true;
  return false;
}

// The thread waits for the end of a read only while it reads itself: a wake-up at each of
// the intake's reads would cost a switch to a thread that goes back to sleep.
void readEnds() {
  std::lock_guard<std::mutex> hold(readingState->guard);
  readingState->busy = false;
  if (!readingState->intakeReads) readingState->changed.notify_all();
}

void readingToThread() {
  std::lock_guard<std::mutex> hold(readingState->guard);
  readingState->intakeAsks = false;
  if (!readingState->intakeReads) return;
  readingState->intakeReads = false;
  readingState->changed.notify_all();
}

// Passes what is left on, empties both queues and closes them: the process's queues are
// gone (the owner closed them) or it ends.
void endDispatcher(uint32_t lock) {
  AttachState& state = attachState();
  if (lock != 0) DosReleaseMutexSem(lock);
  // What is left is dropped, and a one-way message released with it: a process that signs
  // on and off again and again must not keep one message per sign-off.
  auto empty = [&state] {
    RequestData request{};
    uint32_t length = 0, address = 0;
    uint8_t priority = 0;
    for (uint32_t queue : {state.inputQueue, state.requestQueue})
      while (DosReadQueue(queue, &request, &length, &address, 0, QUE_NOWAIT, &priority, 0) == 0)
        if (address != 0) drop(QueuedElement{request.requestWord, length, address, priority});
  };
  empty();
  if (!quietEnd.exchange(false)) {
    DosSleep(750);
    empty();
  }
  DosCloseQueue(state.inputQueue);
  DosCloseQueue(state.requestQueue);
  readEnds();
  dispatcherEnded.store(true);
}

enum ReadResult { READ_DONE, READ_NONE, READ_TEARDOWN, READ_CLOSED };

// Reads the next element of the input queue (wait: QUE_WAIT or QUE_NOWAIT) and dispatches
// it under the reply-id lock. An empty element while attached only wakes the reader.
ReadResult readAndDispatch(uint32_t wait) {
  AttachState& state = attachState();
  RequestData request{};
  QueuedElement e{};
  uint32_t rc = DosReadQueue(state.inputQueue, &request, &e.length, &e.address, 0, wait,
                             &e.priority, 0);
  if (rc == 342) return wait == QUE_WAIT ? READ_DONE : READ_NONE;
  e.requestWord = request.requestWord;
  bool empty = rc == 0 && e.address == 0 && e.requestWord == 0;
  // The empty element of the sign-off's teardown: the thread ends with the attachment.
  if (empty && !state.attached) return READ_TEARDOWN;
  if (empty) return READ_DONE;
  if (rc == 337) return READ_CLOSED;
  bool mapped = GETINFOPOOL() == 0;
  uint32_t lock = state.replyIdMutex;
  DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT);
  if (rc != 0) REQUEST_FATAL(rc);
  if (!readWrite(pointerAt(e.address), CPRB_LENGTH)) {
    REQUEST_LOG('E', RC_BAD_ELEMENT, "TOPA    ");
  } else {
    dispatch(e);
    wakeWaiters();
  }
  DosReleaseMutexSem(lock);
  if (mapped) FREEINFOPOOL();
  return READ_DONE;
}

void dispatcherThread(uintptr_t) {
  AttachState& state = attachState();
  dispatcherThreadId.store(hostThreadId());
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(readingState->guard);
      readingState->changed.wait(hold, [] { return !readingState->intakeReads && !readingState->busy; });
      readingState->busy = true;
    }
    ReadResult result = readAndDispatch(QUE_WAIT);
    if (result != READ_DONE) {
      if (result == READ_TEARDOWN) {
        endDispatcher(0);
      } else {
        // The queue was closed under the read: its end is made under the reply-id lock.
        bool mapped = GETINFOPOOL() == 0;
        DosRequestMutexSem(state.replyIdMutex, SEM_INDEFINITE_WAIT);
        if (mapped) FREEINFOPOOL();
        endDispatcher(state.replyIdMutex);
      }
      return;
    }
    bool handOver;
    {
      std::lock_guard<std::mutex> hold(readingState->guard);
      handOver = readingState->intakeAsks;
    }
    handOver = handOver && !slotsInUse();
    {
      std::lock_guard<std::mutex> hold(readingState->guard);
      readingState->busy = false;
      handOver = handOver && readingState->intakeAsks;
      if (handOver) {
        readingState->intakeAsks = false;
        readingState->intakeReads = true;
      }
      readingState->changed.notify_all();
    }
    // The intake that asked sleeps on the request queue, and what it would wake for may
    // have been taken by its call before: an empty element wakes it, and is dropped quietly.
    if (handOver) DosWriteQueue(state.requestQueue, 0, 0, 0, 0);
    yieldUnlessQueued(state.inputQueue);  // the rest of the slice to the main thread
  }
}

bool scanTakes(uint32_t scanType, uint32_t requestWord, ResourceKey* key, const char* workstation,
               const CprbImage& block) {
  char ws[2] = {workstation[0], workstation[1]};
  ResourceKey k = *key;
  bool request = block.orvverb_type == CALL_STATE_IN_PROGRESS;
  bool oneWay = block.orvverb_type == CALL_STATE_ONE_WAY;
  (void)requestWord;
  switch (scanType) {
    case SCAN_REQUEST_OR_MATCH:
      return request || keyMatch(KEY_MATCH_WAIT, &k, ws, block) == 0;
    case SCAN_REQUESTS_ONLY:
      return request;
    case SCAN_REQUEST_OR_NOTICE:
      return request || (isNotice(block.orvfunct) && keyMatch(KEY_MATCH_WAIT, &k, ws, block) == 0);
    case SCAN_ONE_WAY:
      return oneWay && keyMatch(KEY_MATCH_WAIT, &k, ws, block) == 0;
    case SCAN_ONE_WAY_NO_NOTICE:
      return oneWay && !isNotice(block.orvfunct) && keyMatch(KEY_MATCH_WAIT, &k, ws, block) == 0;
    case SCAN_ANY_MATCH:
      if (keyMatch(KEY_MATCH_WAIT, &k, ws, block) != 0) return false;
      key->code = block.orvfunct;
      memcpy(key->name, block.orvresource_origin, 8);
      return true;
    case SCAN_CANCEL:
      return oneWay && !isNotice(block.orvfunct) &&
             keyMatch(KEY_MATCH_DISPATCH, &k, ws, block) == 0;
    case SCAN_COALESCE:
      return keyMatch(KEY_MATCH_DISPATCH, &k, ws, block) == 0;
    default:
      return false;
  }
}

}  // namespace

uint32_t* dispatcherWaiterEvents() { return waiterEvents; }

namespace {

int takeFreeSlot() {
  std::lock_guard<std::mutex> hold(waitersGuard);
  for (uint32_t i = 0; i < WAITER_SLOTS; ++i) {
    WaiterSlot& slot = waiters[i];
    if (slot.inUse) continue;
    if (!slot.exists) {
      if (DosCreateEventSem(nullptr, &slot.event, 0, 1) != 0) return -1;
      slot.exists = 1;
      waiterEvents[i] = slot.event;
    }
    slot.inUse = 1;
    slot.elements = 1;
    slot.closeAtRelease = 0;
    return int(i);
  }
  return -1;
}

}  // namespace

int waiterSlotTake() {
  int slot = takeFreeSlot();
  if (slot >= 0) readingToThread();  // the wait needs elements dispatched while it runs
  return slot;
}

void waiterSlotRelease(int slot) {
  if (slot < 0 || slot >= int(WAITER_SLOTS)) return;
  std::lock_guard<std::mutex> hold(waitersGuard);
  WaiterSlot& s = waiters[slot];
  if (s.closeAtRelease) {
    if (s.exists) DosCloseEventSem(s.event);
    s = WaiterSlot{};
    waiterEvents[slot] = 0;
    return;
  }
  s.inUse = 0;
}

void waiterSlotLooksForElements(int slot, bool elements) {
  if (slot < 0 || slot >= int(WAITER_SLOTS)) return;
  std::lock_guard<std::mutex> hold(waitersGuard);
  waiters[slot].elements = elements ? 1 : 0;
}

uint32_t waiterSlotEvent(int slot) {
  if (slot < 0 || slot >= int(WAITER_SLOTS)) return 0;
  std::lock_guard<std::mutex> hold(waitersGuard);
  return waiters[slot].event;
}

void dispatcherWakeWaiters() {
  std::lock_guard<std::mutex> hold(waitersGuard);
  for (const WaiterSlot& slot : waiters)
    if (slot.inUse && slot.exists && slot.elements) DosPostEventSem(slot.event);
}

void waiterSlotsWakeAll() {
  std::lock_guard<std::mutex> hold(waitersGuard);
  for (const WaiterSlot& slot : waiters)
    if (slot.inUse && slot.exists) DosPostEventSem(slot.event);
}

void waiterSlotsClose() {
  std::lock_guard<std::mutex> hold(waitersGuard);
  for (uint32_t i = 0; i < WAITER_SLOTS; ++i) {
    WaiterSlot& slot = waiters[i];
    // A wait still running holds its slot: a wait taking it now would lose it at that
    // wait's release.
    if (slot.inUse) {
      if (slot.exists) DosPostEventSem(slot.event);
      slot.closeAtRelease = 1;
      continue;
    }
    if (slot.exists) DosCloseEventSem(slot.event);
    slot = WaiterSlot{};
    waiterEvents[i] = 0;
  }
}

uint32_t queueScan(uint32_t queue, uint32_t* position, ResourceKey* key, const char* workstation,
                   uint32_t scanType) {
  uint32_t code = 0;
  for (;;) {
    RequestData request{};
    uint32_t length = 0, address = 0, at = code;
    uint8_t priority = 0;
    uint32_t rc = DosPeekQueue(queue, &request, &length, &address, &at, QUE_NOWAIT, &priority, 0);
    if (rc != 0) return rc;
    if (!readWrite(pointerAt(address), CPRB_LENGTH)) {
      if (!supervisorEndMark(address, length)) REQUEST_LOG('E', RC_BAD_ELEMENT, "TOPA    ");
      DosReadQueue(queue, &request, &length, &address, at, QUE_NOWAIT, &priority, 0);
      continue;  // from the same place: the element after it has moved up
    }
    if (scanTakes(scanType, request.requestWord, key, workstation, *blockAt(address))) {
      *position = at;
      return 0;
    }
    code = at;
  }
}

IntakeRead dispatcherIntakeRead(bool wait) {
  {
    std::lock_guard<std::mutex> hold(readingState->guard);
    if (!readingState->intakeReads || readingState->busy) {
      readingState->intakeAsks = true;
      return INTAKE_WAITS;
    }
    readingState->busy = true;
  }
  // Everything that came is dispatched before the intake hands anything over, so that of
  // the notices of a resource only the newest is handed over, as from the thread.
  ReadResult result = readAndDispatch(wait ? QUE_WAIT : QUE_NOWAIT);
  for (uint32_t n = 0; result == READ_DONE && n < QUEUE_ELEMENTS_MAX; ++n)
    result = readAndDispatch(QUE_NOWAIT);
  if (result == READ_DONE) result = READ_NONE;
  if (result == READ_NONE) {
    readEnds();
    return INTAKE_READ;
  }
  // The teardown's element, or the queue's close, is the thread's to take: it ends the
  // thread with the attachment.
  if (result == READ_TEARDOWN) DosWriteQueue(attachState().inputQueue, 0, 0, 0, 0);
  {
    std::lock_guard<std::mutex> hold(readingState->guard);
    readingState->intakeReads = false;
    readingState->intakeAsks = false;
    readingState->busy = false;
    readingState->changed.notify_all();
  }
  return INTAKE_ENDED;
}

bool dispatcherRequestWaits() {
  dispatcherIntakeRead(false);
  uint32_t queue = attachState().requestQueue;
  for (;;) {
    RequestData request{};
    uint32_t length = 0, address = 0, position = 0;
    uint8_t priority = 0;
    if (DosPeekQueue(queue, &request, &length, &address, &position, QUE_NOWAIT, &priority, 0) != 0)
      return false;
    // A wake-up at the head is no request: gone, the next look tells.
    if (!supervisorEndMark(address, length)) return true;
    DosReadQueue(queue, &request, &length, &address, position, QUE_NOWAIT, &priority, 0);
  }
}

bool dispatcherIntakeReads() {
  std::lock_guard<std::mutex> hold(readingState->guard);
  return readingState->intakeReads;
}

void dispatcherReadingToThread() { readingToThread(); }

void dispatcherWakeReader() { DosWriteQueue(attachState().inputQueue, 0, 0, 0, 0); }

void dispatcherEndQuietly() { quietEnd.store(true); }

// The thread's end is waited for to its last step, so that a new attach does not find its
// stack still in use and the process keeps no more thread stacks than it needs.
bool dispatcherWaitEnd(uint32_t ms) {
  uint32_t waited = 0;
  for (; !dispatcherEnded.load() && waited < ms; ++waited) DosSleep(1);
  for (; dispatcherEnded.load() && !hostThreadGone(dispatcherThreadId.load()) && waited < ms; ++waited)
    DosSleep(1);
  return dispatcherEnded.load();
}

uint32_t dispatcherStart() {
  if (readingMadeBy != hostSelfPid()) {
    readingState = new (readingStorage) InputReading();
    readingMadeBy = hostSelfPid();
  }
  {
    std::lock_guard<std::mutex> hold(readingState->guard);
    readingState->intakeReads = readingState->intakeAsks = readingState->busy = false;
  }
  dispatcherEnded.store(false);
  quietEnd.store(false);
  for (uint32_t attempt = 0; attempt < DISPATCHER_START_TRIES; ++attempt) {
    uint32_t thread = 0;
    uint32_t rc = DosCreateThread(&thread, inTrapFrameThread<dispatcherThread>, 0, 0, DISPATCHER_STACK);
    if (rc == 0) return 0;
    if (rc != 8) return rc;
    REQUEST_LOG('E', rc, "OS ERROR");
    DosSleep(DISPATCHER_RETRY_MS);
  }
  return START_NO_RESOURCES;
}

void yieldUnlessQueued(uint32_t queue, uint32_t alsoQueue) {
  uint32_t waiting = 0;
  if (DosQueryQueue(queue, &waiting) == 0 && waiting > 0) return;
  if (alsoQueue != 0 && DosQueryQueue(alsoQueue, &waiting) == 0 && waiting > 0) return;
  DosSleep(0);
}
