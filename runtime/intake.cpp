// SRVINIT32 and GETREQ32: a server's attach under its names, the report of a failed start
// to the loader, and the hand-over of the next request from the process's request queue.
#include <cstring>

#include "portability/memory.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/dispatcher.h"
#include "runtime/elements.h"
#include "runtime/messages.h"
#include "runtime/request_state.h"
#include "runtime/requests.h"

namespace {

constexpr uint32_t MAX_NAMES_TEXT = 4096;
// Without a wait control every element is handed over in turn, notices included.
constexpr uint32_t TAKE_HEAD = 0;

bool readable(const void* address, uint32_t length) {
  if (address == nullptr) return false;
  PointerCheckRecord record{};
  CHKPTR(address, static_cast<uint16_t>(length), &record);
  return record.readable != 0;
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

uint32_t attachNames(const ServerNames* names) {
  RequestState& requests = requestState();
  if (names == nullptr) {
    char type = requests.serverAttached ? REGISTER_FURTHER_NAME : REGISTER_SERVER;
    uint32_t rc = attachSerialised(type, nullptr);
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
    uint32_t rc = attachSerialised(type, list[i]);
    if (rc != 0) return rc;
    requests.serverAttached = true;
  }
  return 0;
}

struct Taken {
  uint32_t requestWord;
  uint32_t length;
  uint32_t address;
};

// Reads the element at position and checks it under poolMutex: false when it is dropped.
bool takeElement(CPRB* block, uint32_t position, Taken* taken) {
  AttachState& state = attachState();
  RequestData request{};
  uint8_t priority = 0;
  if (DosReadQueue(state.requestQueue, &request, &taken->length, &taken->address, position,
                   QUE_NOWAIT, &priority, 0) != 0)
    return false;
  taken->requestWord = request.requestWord;
  InfoPool* pool = requestPool();
  if (uint32_t rc = poolLock(pool->poolMutex)) REQUEST_FATAL(rc);
  bool ok = false;
  const CprbImage* image = static_cast<const CprbImage*>(pointerAt(taken->address));
  if (!readWrite(image, CPRB_LENGTH)) {
    REQUEST_LOG('E', RC_BAD_ELEMENT, "ZAVEL/NT");
  } else if (taken->requestWord == ROUTER_ONE_WAY) {
    cprbFromImage(*image, block);
    ok = true;
  } else if (image->orvfunct == FUNCTION_TT &&
             memcmp(image->orvresource_origin, SUPERVISOR_NAME, 8) == 0) {
    cprbFromImage(*image, block);
    ok = true;
  } else {
    const CprbImage* message = static_cast<const CprbImage*>(pointerAt(taken->length));
    RequestElement* element = elementAt(taken->address);
    if (!readWrite(message, CPRB_LENGTH) || element == nullptr) {
      REQUEST_LOG('E', RC_BAD_ELEMENT, "ZAVEL/NT");
    } else if (memcmp(message->orvpc_id, pool->workstationId, 2) == 0 &&
               (message->orvseq != image->orvseq ||
                message->orvload_stamp != image->orvload_stamp)) {
      // The requester gave the request up and its element went to another.
      REQUEST_LOG('E', RC_LH, "ZAVEL/NT");
      messageRelease(taken->length);
    } else {
      cprbFromImage(*image, block);
      requestState().receivedMessages[elementIndexOf(element)] = taken->length;
      ok = true;
    }
  }
  poolUnlock(pool->poolMutex);
  return ok;
}

// The next element of the request queue that scanType takes, waiting for one.
uint16_t intake(CPRB* block, uint32_t scanType) {
  AttachState& state = attachState();
  for (;;) {
    RequestData request{};
    uint32_t length = 0, address = 0, position = 0;
    uint8_t priority = 0;
    // Wait until the queue holds something, then look for what may be taken.
    uint32_t rc = DosPeekQueue(state.requestQueue, &request, &length, &address, &position,
                               QUE_WAIT, &priority, 0);
    if (rc == 337 || !state.attached) {
      block->orvservrc = RC_NOT_ATTACHED;
      return apiResult(RC_NOT_ATTACHED);
    }
    if (rc != 0) continue;
    if (!readWrite(pointerAt(address), CPRB_LENGTH)) {
      REQUEST_LOG('E', RC_BAD_ELEMENT, "ZAVEL/NT");
      DosReadQueue(state.requestQueue, &request, &length, &address, position, QUE_NOWAIT,
                   &priority, 0);
      continue;
    }
    ResourceKey key{functionCode('#', '#'), {'#', '#', '#', '#', '#', '#', '#', '#'}};
    char workstation[2] = {0, 0};
    if (scanType != TAKE_HEAD)
      rc = queueScan(state.requestQueue, &position, &key, workstation, scanType);
    if (rc != 0) {
      // Nothing this wait takes yet: wait for the next element to arrive.
      DosSleep(10);
      continue;
    }
    Taken taken{};
    if (!takeElement(block, position, &taken)) continue;
    return 0;
  }
}

}  // namespace

uint16_t SRVINIT32(uint32_t, uint32_t status, uint32_t, const ServerNames* names) {
  AttachState& state = attachState();
  if (names != nullptr &&
      (!readable(names, 8) || names->length < 8 || !readable(names->names, 1))) {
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
    reportFailedStart(status & 0xFFFF);
    REQUEST_FATAL(status & 0xFFFF);
  }
  if (uint32_t rc = requestAttachLock()) REQUEST_FATAL(rc);
  uint32_t rc = attachNames(names);
  if (rc == RC_NOT_LOADED) rc = START_NOT_LOADED;
  if (rc != 0) {
    if (rc != RC_LB && rc != START_NO_RESOURCES) reportFailedStart(rc);
    REQUEST_LOG('E', rc, "ZAVEL/NT");
  }
  FREEINFOPOOL();
  requestAttachUnlock();
  return apiResult(rc);
}

uint16_t GETREQ32(CPRB* block, WaitControl* wait) {
  if (!readWrite(block, sizeof(CPRB))) return apiResult(RC_LB);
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
  uint32_t scanType = TAKE_HEAD;
  if (wait != nullptr) {
    // The selector forms; a wait on a list of sources is not served here.
    bool ok = readable(wait, sizeof(WaitControl)) && wait->listLength == 0 &&
              (wait->selector == WAIT_SELECT_ANY || wait->selector == WAIT_SELECT_REQUESTS);
    if (!ok) {
      block->orvretcode = RC_LB;
      block->orvverb_type = CALL_STATE_COMPLETED;
      FREEINFOPOOL();
      return apiResult(RC_LB);
    }
    block->orvservrc = 0;
    if (wait->selector == WAIT_SELECT_REQUESTS) scanType = SCAN_REQUESTS_ONLY;
  }
  uint16_t result = intake(block, scanType);
  if (result == 0 && block->orvfunct == FUNCTION_ES &&
      memcmp(block->orvresource_origin, SUPERVISOR_NAME, 8) == 0)
    requests.ending = true;
  FREEINFOPOOL();
  requestTraceHook(TRACE_KIND_SERVER, TRACE_POINT_HANDED_OVER, *block);
  return result;
}
