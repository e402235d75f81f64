// SRVINIT32 and GETREQ32: a server's attach under its names, the report of a failed start
// to the loader, and the hand-over of the next request from the process's request queue.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "portability/memory.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/chkcprb.h"
#include "runtime/dispatcher.h"
#include "runtime/elements.h"
#include "runtime/errorlog.h"
#include "runtime/messages.h"
#include "runtime/multiwait.h"
#include "runtime/request_state.h"
#include "runtime/requests.h"
#include "runtime/supervisor_watch.h"

namespace {

constexpr uint32_t MAX_NAMES_TEXT = 4096;
constexpr uint32_t INTAKE_RETRY_MS = 10;
constexpr uint32_t INTAKE_RETRIES = 100;

bool readable(const void* address, uint32_t length) {
  if (address == nullptr) return false;
  PointerCheckRecord record{};
  CHKPTR(address, static_cast<uint16_t>(length), &record);
  return record.readable != 0;
}

// The names text ends within MAX_NAMES_TEXT bytes that can all be read: each page it
// enters is tested before its first byte is.
bool namesTextReadable(const char* text) {
  constexpr uintptr_t PAGE = 4096;
  for (uint32_t i = 0; i < MAX_NAMES_TEXT; ++i) {
    if ((i == 0 || uintptr_t(text + i) % PAGE == 0) &&
        !readable(text + i, uint32_t(PAGE - uintptr_t(text + i) % PAGE)))
      return false;
    if (text[i] == 0) return true;
  }
  return false;
}

void reportFailedStart(uint32_t code) {
  LoaderMessage message{attachState().processId, LOADER_KIND_FAILED, code};
  ORVMESSAGE32("", &message);
}

// The names of the record, each blank-padded to 8; false for an empty or long name.
bool splitNames(const char* text, char names[][8], uint32_t* count, uint32_t capacity) {
  *count = 0;
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p != ';' && *p != 0) {
      if (p - text >= int(MAX_NAMES_TEXT)) return false;
      continue;
    }
    size_t length = size_t(p - start);
    if (length == 0 || length > 8 || *count == capacity) return false;
    memset(names[*count], ' ', 8);
    memcpy(names[*count], start, length);
    ++*count;
    if (*p == 0) return true;
    start = p + 1;
  }
}

uint32_t attachNames(const ServerNames* names, bool* exitListFailed) {
  RequestState& requests = requestState();
  if (names == nullptr) {
    char type = requests.serverAttached ? REGISTER_FURTHER_NAME : REGISTER_SERVER;
    uint32_t rc = attachSerialised(type, nullptr, exitListFailed);
    if (rc == 0) requests.serverAttached = true;
    return rc;
  }
  char list[INFOPOOL_SERVERS][8];
  uint32_t count = 0;
  if (!splitNames(names->names, list, &count, INFOPOOL_SERVERS)) {
    REQUEST_LOG('E', RC_LB, "ZAVEL/NT");
    return RC_LB;
  }
  for (uint32_t i = 0; i < count; ++i) {
    char type = requests.serverAttached ? REGISTER_FURTHER_NAME : REGISTER_SERVER;
    uint32_t rc = attachSerialised(type, list[i], exitListFailed);
    if (rc != 0) return rc;
    requests.serverAttached = true;
  }
  return 0;
}

// One-way messages GETREQ32 handed over and not yet answered, each with the block it went
// into. A server may keep a one-way block across later GETREQ32 calls into other blocks (the
// record server runs a partner's numbered requests in their order), so the message goes at
// the block's RMTRPLY32, or when that very block is handed to GETREQ32 again: the block is
// written over then, and nothing can answer it any more.
struct HeldOneWay {
  uint32_t message;
  const CPRB* block;
};
std::mutex heldLock;
std::vector<HeldOneWay> heldOneWay;

void oneWayHold(uint32_t message, const CPRB* block) {
  if (message == 0) return;
  std::lock_guard<std::mutex> lock(heldLock);
  heldOneWay.push_back({message, block});
}

void oneWayLetGoOfBlock(const CPRB* block) {
  uint32_t message = 0;
  {
    std::lock_guard<std::mutex> lock(heldLock);
    for (size_t i = 0; i < heldOneWay.size() && message == 0; ++i) {
      if (heldOneWay[i].block != block) continue;
      message = heldOneWay[i].message;
      heldOneWay.erase(heldOneWay.begin() + long(i));
    }
  }
  if (message != 0) messageRelease(message);
}

// The element at the head of the request queue, waiting for one.
uint16_t intake(CPRB* block) {
  AttachState& state = attachState();
  uint32_t retries = 0;
  for (;;) {
    // A supervisor killed outright: what its end would have told every waiting server.
    if (supervisorWatchSawEnd()) return apiResult(platformEndNotice(block));
    RequestData request{};
    uint32_t length = 0, address = 0, position = 0;
    uint8_t priority = 0;
    // Where the intake reads what comes in, it deals with all that came before it looks at
    // what is passed on, and waits on the input queue; else it waits for the dispatcher
    // thread to pass something on.
    IntakeRead read = dispatcherIntakeRead(false);
    if (read == INTAKE_ENDED) {
      block->orvservrc = RC_NOT_ATTACHED;
      return apiResult(RC_NOT_ATTACHED);
    }
    bool reads = read == INTAKE_READ;
    uint32_t rc = DosPeekQueue(state.requestQueue, &request, &length, &address, &position,
                               reads ? QUE_NOWAIT : QUE_WAIT, &priority, 0);
    if (reads && rc == 342 && state.attached) {
      if (dispatcherIntakeRead(true) == INTAKE_ENDED) {
        block->orvservrc = RC_NOT_ATTACHED;
        return apiResult(RC_NOT_ATTACHED);
      }
      continue;
    }
    // 337: the queue was closed; 330: it is not this process's (a child forked after the
    // attach that never signed on).
    if (rc == 337 || rc == 330 || !state.attached) {
      block->orvservrc = RC_NOT_ATTACHED;
      return apiResult(RC_NOT_ATTACHED);
    }
    // A queue repaired under the peek (333), or found empty after a wake by its close
    // (342): the next look tells. Anything else, or those again and again, ends the call
    // with the code.
    if (rc != 0) {
      if ((rc == 333 || rc == 342) && ++retries < INTAKE_RETRIES) {
        DosSleep(INTAKE_RETRY_MS);
        continue;
      }
      REQUEST_LOG('E', rc, "OS ERROR");
      block->orvservrc = rc;
      return apiResult(rc);
    }
    retries = 0;
    if (!readWrite(pointerAt(address), CPRB_LENGTH)) {
      if (!supervisorEndMark(address, length)) REQUEST_LOG('E', RC_BAD_ELEMENT, "ZAVEL/NT");
      DosReadQueue(state.requestQueue, &request, &length, &address, position, QUE_NOWAIT,
                   &priority, 0);
      continue;
    }
    uint32_t message = 0;
    if (deliverQueued(block, position, &message) == DELIVERED) {
      oneWayHold(message, block);
      return 0;
    }
  }
}

}  // namespace

bool oneWayAnswered(uint32_t message) {
  {
    std::lock_guard<std::mutex> lock(heldLock);
    size_t i = 0;
    while (i < heldOneWay.size() && heldOneWay[i].message != message) ++i;
    if (i == heldOneWay.size()) return false;
    heldOneWay.erase(heldOneWay.begin() + long(i));
  }
  messageRelease(message);
  return true;
}

DeliverResult deliverQueued(CPRB* block, uint32_t position, uint32_t* message) {
  AttachState& state = attachState();
  RequestData request{};
  uint32_t length = 0, address = 0;
  uint8_t priority = 0;
  *message = 0;
  if (DosReadQueue(state.requestQueue, &request, &length, &address, position, QUE_NOWAIT,
                   &priority, 0) != 0)
    return DELIVER_GONE;
  InfoPool* pool = requestPool();
  if (uint32_t rc = poolLock(pool->poolMutex)) REQUEST_FATAL(rc);
  DeliverResult result = DELIVER_DROPPED;
  const CprbImage* image = static_cast<const CprbImage*>(pointerAt(address));
  if (!readWrite(image, CPRB_LENGTH)) {
    REQUEST_LOG('E', RC_BAD_ELEMENT, "ZAVEL/NT");
  } else if (request.requestWord == ROUTER_ONE_WAY) {
    cprbFromImage(*image, block);
    *message = address;
    result = DELIVERED;
  } else if (image->orvfunct == FUNCTION_TT &&
             memcmp(image->orvresource_origin, SUPERVISOR_NAME, 8) == 0) {
    cprbFromImage(*image, block);
    result = DELIVERED;
  } else {
    const CprbImage* requestMessage = static_cast<const CprbImage*>(pointerAt(length));
    RequestElement* element = elementAt(address);
    if (!readWrite(requestMessage, CPRB_LENGTH) || element == nullptr) {
      REQUEST_LOG('E', RC_BAD_ELEMENT, "ZAVEL/NT");
    } else if (memcmp(requestMessage->orvpc_id, pool->workstationId, 2) == 0 &&
               (requestMessage->orvseq != image->orvseq ||
                requestMessage->orvload_stamp != image->orvload_stamp)) {
      // The requester gave the request up and its element went to another.
      REQUEST_LOG('E', RC_LH, "ZAVEL/NT");
      messageRelease(length);
    } else {
      cprbFromImage(*image, block);
      requestState().receivedMessages[elementIndexOf(element)] = length;
      result = DELIVERED;
    }
  }
  poolUnlock(pool->poolMutex);
  return result;
}

uint16_t SRVINIT32(uint32_t, uint32_t status, uint32_t, const ServerNames* names) {
  processRemakeAfterFork();  // a forked child's sign-on: nothing of it made in its parent's name
  AttachState& state = attachState();
  // The call has no block of its own: its trace records show the process's program name.
  CPRB traced = newRequestBlock<CPRB>(FUNCTION_IN, SUPERVISOR_NAME);
  memcpy(traced.orvresource_origin, state.programName, 8);
  requestTraceHook(TRACE_KIND_SERVER, TRACE_POINT_ENTRY, traced);
  if (names != nullptr &&
      (!readable(names, sizeof(ServerNames)) || names->length < 8 ||
       !namesTextReadable(names->names))) {
    state.traceRecording = true;
    REQUEST_LOG('E', RC_LB, "ZAVEL/NT");
    return apiResult(RC_LB);
  }
  if (uint32_t rc = GETINFOPOOL()) {
    reportFailedStart(rc);
    REQUEST_LOG('E', rc, "ZAVEL/NT");
    return uint16_t(rc);
  }
  if ((status & 0xFFFF) != 0) {
    state.traceRecording = true;
    REQUEST_LOG('E', status & 0xFFFF, "ZAVEL/NT");
    OrvErrorDump("ZAVEL/NT", ERROR_TYPE_ERROR, status & 0xFFFF, 0, __FILE__, __DATE__, __TIME__,
                 uint16_t(__LINE__));
    reportFailedStart(status & 0xFFFF);
    REQUEST_FATAL(status & 0xFFFF);
  }
  if (uint32_t rc = requestAttachLock()) REQUEST_FATAL(rc);
  bool exitListFailed = false;
  uint32_t rc = attachNames(names, &exitListFailed);
  if (rc == RC_NOT_LOADED) rc = START_NOT_LOADED;
  if (rc != 0) {
    if (rc != RC_LB && !exitListFailed) reportFailedStart(rc);
    REQUEST_LOG('E', rc, "ZAVEL/NT");
  }
  FREEINFOPOOL();
  if (rc == 0) {
    memcpy(traced.orvresource_origin, state.registrationName, 8);
    requestTraceHook(TRACE_KIND_SERVER, TRACE_POINT_RETURN, traced);
  }
  requestAttachUnlock();
  return apiResult(rc);
}

uint16_t GETREQ32(CPRB* block, WaitControl* wait) {
  CheckedCall call;  // what its checks find readable, its trace reads without a probe
  if (!readWrite(block, sizeof(CPRB))) return apiResult(RC_LB);
  oneWayLetGoOfBlock(block);
  block->orvverb_type = CALL_STATE_RECEIVE;
  requestTraceHook(TRACE_KIND_SERVER, TRACE_POINT_WAIT_ENTRY, *block);
  block->orvreserved88 = 0;
  block->orvreserved92 = 0;
  AttachState& state = attachState();
  RequestState& requests = requestState();
  if (!state.attached) {
    block->orvservrc = RC_NOT_ATTACHED;
    return apiResult(RC_NOT_ATTACHED);
  }
  if (requests.ending) DosExit(1, 1);
  if (uint32_t rc = GETINFOPOOL()) {
    block->orvservrc = rc;
    return apiResult(rc);
  }
  if (attachLoadStampTest() != 0) {
    block->orvservrc = RC_NOT_ATTACHED;
    FREEINFOPOOL();
    return apiResult(RC_NOT_ATTACHED);
  }
  uint16_t result = 0;
  if (wait != nullptr) {
    bool ok = readable(wait, sizeof(WaitControl));
    uint32_t mode = WAIT_MODE_LIST;
    uint32_t listLength = ok ? wait->listLength : 0;
    if (ok && listLength == 0) {
      ok = wait->selector == WAIT_SELECT_ANY || wait->selector == WAIT_SELECT_REQUESTS;
      if (ok) mode = wait->selector == WAIT_SELECT_ANY ? WAIT_MODE_ANY : WAIT_MODE_REQUESTS;
    } else if (ok) {
      ok = readable(wait->list, listLength);
    }
    if (!ok) {
      block->orvretcode = RC_LB;
      block->orvverb_type = CALL_STATE_COMPLETED;
      FREEINFOPOOL();
      return apiResult(RC_LB);
    }
    // The caller may change its list while the wait runs.
    WaitItem* list = nullptr;
    uint32_t items = listLength / sizeof(WaitItem);
    if (items > 0) {
      list = static_cast<WaitItem*>(malloc(items * sizeof(WaitItem)));
      if (list == nullptr) REQUEST_FATAL(RC_NO_MEMORY);
      memcpy(list, wait->list, items * sizeof(WaitItem));
    }
    HMUX mux = 0;
    SEMRECORD none{};
    if (uint32_t rc = DosCreateMuxWaitSem(nullptr, &mux, 0, &none, DCMW_WAIT_ANY))
      REQUEST_FATAL(rc);
    block->orvservrc = 0;
    uint32_t message = 0;
    ReturnCode rc = multiWait(list, items, mode, block, SEM_INDEFINITE_WAIT, mux, 0, &message);
    DosCloseMuxWaitSem(mux);
    oneWayHold(message, block);
    free(list);
    result = apiResult(rc);
  } else {
    result = intake(block);
  }
  if (result == 0 && block->orvfunct == FUNCTION_ES &&
      memcmp(block->orvresource_origin, SUPERVISOR_NAME, 8) == 0)
    requests.ending = true;
  FREEINFOPOOL();
  requestTraceHook(TRACE_KIND_SERVER, TRACE_POINT_HANDED_OVER, *block);
  return result;
}
