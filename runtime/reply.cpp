// RMTRPLY32: the checks of a server's reply against its element, the results recorded in
// element and message, the reply a router process brings back from another workstation,
// the re-send of a reply "OC", the answers that arm the one-shot timer, and the element
// written to the router queue.
#include <cstring>

#include "portability/memory.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/chkcprb.h"
#include "runtime/dispatcher.h"
#include "runtime/elements.h"
#include "runtime/link_road.h"
#include "runtime/lookups.h"
#include "runtime/multiwait.h"
#include "runtime/oneshot_timer.h"
#include "runtime/request_state.h"
#include "runtime/requests.h"

namespace {

const char MANAGER_NAME[8] = {'S', 'M', 'G', 'R', ' ', ' ', ' ', ' '};
constexpr uint32_t RESEND_PAUSE_MS = 2;

ReturnCode fail(CPRB* block, ReturnCode rc) {
  block->orvretcode = rc;
  block->orvverb_type = CALL_STATE_COMPLETED;
  return rc;
}

bool fromSupervisor(const CPRB& block) {
  return memcmp(block.orvresource_origin, SUPERVISOR_NAME, 8) == 0;
}

bool isLinkRouter() {
  InfoPool* pool = requestPool();
  uint32_t self = attachState().processId & 0xFFFF;
  for (uint16_t index : {pool->lanRouter, pool->otherRouter})
    if (index < INFOPOOL_SERVERS && pool->servers[index].processId == self) return true;
  return false;
}

// The reply a router process brings back, in a fresh message of this process's own: its
// block and the replied areas. 0 in *message when none could be had.
ReturnCode fillReplyMessage(const CPRB& block, RequestElement& element, uint32_t* message) {
  uint32_t size = CPRB_LENGTH + uint32_t(block.orvrepldplen) + block.orvreplddlen;
  if (ReturnCode rc = messageAllocate(message, size)) return rc;
  uint8_t* bytes = static_cast<uint8_t*>(pointerAt(*message));
  CPRB copy = block;
  copy.orvrparm = copy.orvrepldplen ? bytes + CPRB_LENGTH : nullptr;
  copy.orvrdata = copy.orvreplddlen ? bytes + CPRB_LENGTH + copy.orvrepldplen : nullptr;
  copy.orvqparm = copy.orvqdata = nullptr;
  copy.orvqparml = copy.orvqdatal = 0;
  copy.orvelement = &element;
  CprbImage image{};
  imageOf(copy, &image);
  memcpy(bytes, &image, sizeof image);
  if (block.orvrepldplen) memcpy(bytes + CPRB_LENGTH, block.orvrparm, block.orvrepldplen);
  if (block.orvreplddlen)
    memcpy(bytes + CPRB_LENGTH + block.orvrepldplen, block.orvrdata, block.orvreplddlen);
  return RC_OK;
}

// The filled message named by the element, whose requester holds it already.
void nameReplyMessage(const CPRB& block, RequestElement& element, uint32_t message) {
  uint32_t size = CPRB_LENGTH + uint32_t(block.orvrepldplen) + block.orvreplddlen;
  element.routing.message = message;
  element.routing.messageLength = uint16_t(size);
  element.cprb.orvrparm = message + CPRB_LENGTH;
  element.cprb.orvrdata = message + CPRB_LENGTH + block.orvrepldplen;
}

// The filled message given to the element's requester and named by the element.
ReturnCode giveReplyMessage(const CPRB& block, RequestElement& element, uint32_t message) {
  uint32_t given = messageGive(message, element.routing.requesterPid);
  if (given != 0) {
    messageRelease(message);
    return given == 5 || given == 303 ? RC_L5 : given;
  }
  nameReplyMessage(block, element, message);
  return RC_OK;
}

// A link router's reply message for a requester here, filled and given before poolMutex is
// taken: the allocation takes the region's lock, scans the elements and clears its pages,
// and the give asks whether the requester lives (a system call); the pool's lock, wanted by
// every request of the workstation, must not wait on them. The requester is read without the
// lock: replyLocked names the message only when the element still has that requester, and
// whatever it does not take is taken back and let go after the lock.
struct PreparedReply {
  uint32_t message = 0;  // 0 when there is none, or once the element took it
  uint32_t givenTo = 0;  // the process the message was given to, 0 when not given
  bool added = false;    // the give made that process a use of its own, to take back
};

PreparedReply prepareReplyMessage(const CPRB& block) {
  PreparedReply prepared;
  if (!(block.orv_flags & CPRB_FLAG_PLATFORM_COPY) || block.orvverb_type == CALL_STATE_ONE_WAY ||
      !isLocalWorkstation(block.orvpc_id) || !mayKeepPlatformCopy())
    return prepared;
  RequestElement* element = elementAt(addressOf(block.orvelement));
  if (element == nullptr || fillReplyMessage(block, *element, &prepared.message) != RC_OK)
    return PreparedReply{};
  uint32_t requester = element->routing.requesterPid;
  if (requester != 0 &&
      DosGiveSharedMemUndoable(prepared.message, requester, PAG_READ | PAG_WRITE, &prepared.added) == 0)
    prepared.givenTo = requester;
  return prepared;
}

// What the element did not take of a prepared reply; after poolMutex.
void dropPrepared(const PreparedReply& prepared) {
  if (prepared.message == 0) return;
  if (prepared.added) DosTakeBackSharedMem(prepared.message, prepared.givenTo);
  messageRelease(prepared.message);
}

// A reply whose router part would be only the post of the requester's element event, made
// here rather than after one more hand-over: one that this link router brought back from the
// workstation it carried the request to, or one that a server here gives a requester here
// whose request it was given (the router's check of the reply's writer). The supervisor's
// own requests, the system manager's replies (the supervisor reads them) and every reply
// while the supervisor traces its router go its way still. The event is this process's own
// handle of the element's, opened at the attach; 0 when the reply goes through the router.
uint32_t requesterEventHere(const CPRB& block, const RequestElement& element, int index, bool platformCopy) {
  InfoPool* pool = requestPool();
  AttachState& state = attachState();
  uint32_t self = state.processId & 0xFFFF;
  const CprbImage& sent = element.cprb;
  if (pool->traceLevel != 0 || index < 0 || uint32_t(index) >= ROUTER_ELEMENT_FIRST ||
      element.kind != ELEMENT_REQUEST || memcmp(block.orvserver, MANAGER_NAME, 8) == 0 ||
      memcmp(sent.orvresource_origin, SUPERVISOR_NAME, 8) == 0)
    return 0;
  if (!platformCopy) {
    GivenRequests* given = givenRequests();
    if (!isLocalWorkstation(sent.orvdest_pc_id) || given == nullptr || self == state.routerOwner ||
        !mayAnswer(given, pool, element, self, state.routerOwner))
      return 0;
    return state.poolSemaphores.elementEvents[index];
  }
  if (isLocalWorkstation(sent.orvdest_pc_id)) return 0;
  // Carried by this process: the request went to a workstation that it routes.
  uint16_t router = linkRouterFor(workstationOf(sent.orvdest_pc_id));
  if (router >= INFOPOOL_SERVERS || pool->servers[router].processId != self) return 0;
  return state.poolSemaphores.elementEvents[index];
}

// The carry queue of the link router that re-issued the request a server here answers,
// opened before poolMutex (the first use opens it): the reply goes straight to it, past the
// router, whose part would be to hand it on to that link router. The link router checks
// its writer as the router would. Not while the supervisor traces its router.
struct DirectReply {
  uint32_t queue = 0;      // 0: the router's way
  uint32_t requester = 0;  // the link router, as the element named it before the lock
};

DirectReply directReplyQueue(const CPRB& block) {
  InfoPool* pool = requestPool();
  RequestElement* element = elementAt(addressOf(block.orvelement));
  if (element == nullptr || pool->traceLevel != 0 || (block.orv_flags & CPRB_FLAG_PLATFORM_COPY) ||
      block.orvverb_type == CALL_STATE_ONE_WAY || isLocalWorkstation(block.orvpc_id))
    return {};
  uint32_t requester = element->routing.requesterPid;
  if (!isLinkRouterProcess(pool, requester)) return {};
  return {linkCarryQueue(requester), requester};
}

// "OC": the request goes on to the server of the block's name as a new request. 0 when it
// went, RC_L5 when no server has that name (the requester is then answered with it), or
// the failure that ends the reply.
ReturnCode resend(CPRB* block, RequestElement& element, uint32_t message) {
  AttachState& state = attachState();
  InfoPool* pool = requestPool();
  if (memcmp(block->orvserver, state.registrationName, 8) != 0 &&
      memcmp(block->orvserver, SUPERVISOR_NAME, 8) != 0) {
    int16_t index = 0;
    if (SEARCHLTABLE(block->orvserver, pool->workstationId, 0, &index, LOOKUP_BY_NAME) ==
        LOOKUP_NOT_FOUND) {
      REQUEST_LOG('E', RC_L5, "ZAVEL/NT");
      return RC_L5;
    }
    if (!readWrite(pointerAt(message), CPRB_LENGTH)) {
      REQUEST_LOG('E', RC_LB, "ZAVEL/NT");
      return fail(block, RC_LB);
    }
    element.routing.serverIndex = uint16_t(index);
    uint32_t target = pool->servers[index].processId;
    bool requester = element.routing.requesterPid == (state.processId & 0xFFFF);
    if (target != (state.processId & 0xFFFF)) {
      messageGive(message, target);
      if (!requester) messageRelease(message);
    }
  }
  DosSleep(RESEND_PAUSE_MS);
  uint32_t rc = DosWriteQueue(state.routerQueue, ROUTER_REQUEST, message, addressOf(&element),
                              MESSAGE_PRIORITY);
  if (rc == 337) {
    REQUEST_LOG('E', RC_NOT_LOADED, "ZAVEL/NT");
    return RC_NOT_LOADED;
  }
  if (rc != 0) REQUEST_FATAL(rc);
  return RC_OK;
}

uint16_t firstValue(const void* area) {
  uint16_t value = 0;
  memcpy(&value, area, 2);
  return value;
}

// The answer to the timer's "TT" stays here: it re-arms the timer (0 stops it).
uint16_t answerTimer(CPRB* block) {
  if (!oneShotTimerRunning()) return apiResult(RC_P2);
  if (block->orvqparml != 2 || block->orvrparml != 2) return apiResult(fail(block, RC_LB));
  ReturnCode rc = oneShotTimerArm(firstValue(block->orvrparm));
  block->orvservrc = rc;
  return apiResult(rc);
}

// A reply too long for a requester on another workstation: it travels back without its
// areas and with the code a local requester gets, so that the requester does not wait out
// its time-out. The server's hold on the message goes as with any reply.
uint32_t answerTooLong(RequestElement& element, uint32_t message, int index) {
  CprbImage* inMessage = static_cast<CprbImage*>(pointerAt(message));
  for (CprbImage* image : {&element.cprb, inMessage}) {
    if (image == inMessage && !readWrite(inMessage, CPRB_LENGTH)) continue;
    image->orvretcode = RC_BAD_NAME_OR_LENGTHS;
    image->orvverb_type = CALL_STATE_COMPLETED;
    image->orvrepldplen = image->orvreplddlen = 0;
  }
  uint32_t self = attachState().processId & 0xFFFF;
  bool keepsHold = element.routing.requesterPid == self;
  uint32_t rc = DosWriteQueue(attachState().routerQueue, ROUTER_REPLY, message, addressOf(&element),
                              MESSAGE_PRIORITY);
  if (!keepsHold) messageRelease(message);
  requestState().receivedMessages[index] = 0;
  if (rc != 0) REQUEST_LOG('E', rc == 337 ? RC_NOT_LOADED : rc, "ZAVEL/NT");
  return apiResult(RC_LB);
}

// The steps after the load-stamp test; poolMutex held.
// *prepared: the reply message filled and given before the lock (see prepareReplyMessage),
// its message 0 once taken. *releaseAfter: this process's hold on the message, let go after the lock.
uint32_t replyLocked(CPRB* block, bool* answerQueued, uint32_t* postEvent, PreparedReply* prepared,
                     const DirectReply& direct, uint32_t* releaseAfter) {
  AttachState& state = attachState();
  uint32_t self = state.processId & 0xFFFF;
  FunctionCode code = block->orvfunct;
  bool notice = code == FUNCTION_RESOURCES_UP || code == FUNCTION_RESOURCES_DOWN ||
                code == FUNCTION_Z9;
  // A notice's block names its own message; one that names an element is a request.
  if (block->orvverb_type == CALL_STATE_ONE_WAY ||
      (notice && elementAt(addressOf(block->orvelement)) == nullptr)) {
    // A one-way message is this process's own once handed over: nothing travels back. It
    // goes now; the block forgets it, so that a second reply cannot release a segment used
    // again.
    if (block->orvelement && elementAt(addressOf(block->orvelement)) == nullptr)
      oneWayAnswered(addressOf(block->orvelement));
    block->orvelement = nullptr;
    block->orvqparm = block->orvqdata = nullptr;
    block->orvqparml = block->orvqdatal = 0;
    return 0;
  }
  block->orvverb_type = CALL_STATE_COMPLETED;
  RequestElement* element = elementAt(addressOf(block->orvelement));
  if (element == nullptr || !readWrite(element, sizeof(RequestElement))) {
    REQUEST_LOG('E', RC_LB, "ZAVEL/NT");
    return apiResult(fail(block, RC_LB));
  }
  int index = elementIndexOf(element);
  RequestState& requests = requestState();
  uint32_t received = requests.receivedMessages[index];
  bool platformCopy = (block->orv_flags & CPRB_FLAG_PLATFORM_COPY) != 0;
  bool localOrigin = isLocalWorkstation(block->orvpc_id);
  if (localOrigin && (block->orvseq != element->cprb.orvseq ||
                      block->orvload_stamp != element->cprb.orvload_stamp)) {
    REQUEST_LOG('E', RC_LH, "ZAVEL/NT");
    if (!platformCopy && received) messageRelease(received);
    requests.receivedMessages[index] = 0;
    return apiResult(fail(block, RC_LH));
  }
  uint32_t message = element->routing.message;
  bool requester = localOrigin && block->orvpid_origin == self;
  if (element->cprb.orvrdatal < block->orvreplddlen ||
      element->cprb.orvrparml < block->orvrepldplen) {
    REQUEST_LOG('E', RC_BAD_NAME_OR_LENGTHS, "ZAVEL/NT");
    block->orvretcode = RC_BAD_NAME_OR_LENGTHS;
    if (!localOrigin) return answerTooLong(*element, message, index);
    if (!platformCopy && !requester) messageRelease(message);
    requests.receivedMessages[index] = 0;
    uint32_t record[1] = {addressOf(element)};
    GaltFreePool(record);
    return apiResult(RC_LB);
  }
  if (platformCopy && !mayKeepPlatformCopy()) {
    block->orv_flags &= uint8_t(~CPRB_FLAG_PLATFORM_COPY);
    platformCopy = false;
  }
  if (platformCopy) {
    uint32_t built = 0;
    if (prepared->message != 0 && prepared->givenTo != 0 &&
        prepared->givenTo == element->routing.requesterPid) {
      built = prepared->message;
      prepared->message = 0;
      nameReplyMessage(*block, *element, built);
    } else {
      ReturnCode rc = fillReplyMessage(*block, *element, &built);
      if (rc == RC_OK) rc = giveReplyMessage(*block, *element, built);
      if (rc != RC_OK) return apiResult(fail(block, rc));
    }
    message = built;
  }
  if (localOrigin && memcmp(block->orvserver, MANAGER_NAME, 8) == 0)
    messageGive(message, state.routerOwner);
  if (block->orvservrc == RC_OC) {
    ReturnCode rc = resend(block, *element, message);
    if (rc != RC_L5) {
      requests.receivedMessages[index] = 0;
      return apiResult(rc);
    }
    // Nobody to send it on to: the requester learns so instead of waiting out its time.
    block->orvretcode = RC_L5;
  }

  CprbImage* inMessage = static_cast<CprbImage*>(pointerAt(message));
  if (!readWrite(inMessage, CPRB_LENGTH)) {
    REQUEST_LOG('E', RC_LB, "ZAVEL/NT");
    return apiResult(fail(block, RC_LB));
  }
  for (CprbImage* image : {&element->cprb, inMessage}) {
    image->orvreplddlen = block->orvreplddlen;
    image->orvrepldplen = block->orvrepldplen;
    image->orvverb_type = CALL_STATE_COMPLETED;
    image->orvservrc = block->orvservrc;
    image->orvretcode = block->orvretcode;
    image->orv_flags = block->orv_flags;
    image->orvreg_level = block->orvreg_level;
    memcpy(image->orv_event_id, block->orv_event_id, 2);
  }
  if (!localOrigin) {
    inMessage->orvrparm = CPRB_LENGTH;
    inMessage->orvrdata = CPRB_LENGTH + uint32_t(element->cprb.orvrparml);
  }
  requestTraceHook(TRACE_KIND_SERVER, TRACE_POINT_REPLY_RETURN, *block);

  // A router process that re-issued a request of another workstation and serves it itself
  // holds the message once: the reply travels back in it, so that hold stays. Read before
  // the write, after which the router may free the element.
  bool keepsHold = requester || (!localOrigin && element->routing.requesterPid == self);
  uint32_t rc = 0;
  bool noAnswer = isLinkRouter() && fromSupervisor(*block) && localOrigin &&
                  (code == functionCode('S', 'D') || code == functionCode('B', 'D')) &&
                  block->orvservrc == 0;
  uint32_t event = localOrigin ? requesterEventHere(*block, *element, index, platformCopy) : 0;
  if (event != 0) {
    *postEvent = event;
    *answerQueued = false;
  } else if (noAnswer) {
    uint32_t record[1] = {addressOf(element)};
    GaltFreePool(record);
    *answerQueued = false;
  } else {
    bool passed = false;
    if (direct.queue != 0 && !localOrigin && element->kind == ELEMENT_REQUEST &&
        element->routing.requesterPid == direct.requester) {
      passed = writeKeptQueue(direct.queue, ROUTER_REPLY, message, addressOf(element)) == 0;
    }
    if (!passed)
      rc = DosWriteQueue(state.routerQueue, ROUTER_REPLY, message, addressOf(element),
                         MESSAGE_PRIORITY);
  }
  if (!keepsHold) *releaseAfter = message;
  requests.receivedMessages[index] = 0;
  if (rc == 337) {
    REQUEST_LOG('E', RC_NOT_LOADED, "ZAVEL/NT");
    return apiResult(RC_NOT_LOADED);
  }
  if (rc != 0) REQUEST_FATAL(rc);
  return 0;
}

}  // namespace

uint16_t RMTRPLY32(CPRB* block) {
  CheckedCall call;  // what its checks find readable, its trace reads without a probe
  // A block this process has answered already: its request is gone (its message, where its
  // areas point, went with the first answer), whatever its areas look like now.
  if (readWrite(block, sizeof(CPRB)) && block->orvverb_type == CALL_STATE_COMPLETED &&
      block->orvelement != nullptr) {
    REQUEST_LOG('E', RC_LH, "ZAVEL/NT");
    return apiResult(fail(block, RC_LH));
  }
  ReturnCode rc = CHKCPRB(block, nullptr, REPLY_AREAS_LIMIT, CHECK_REPLY);
  if (rc == RC_LB) return apiResult(RC_LB);
  if (rc != RC_OK) return apiResult(fail(block, rc));
  requestTraceHook(TRACE_KIND_SERVER, TRACE_POINT_REPLY_ENTRY, *block);
  block->orvreserved88 = 0;
  block->orvreserved92 = 0;
  // A reply that leaves the workstation shows as a requester call too.
  if (requestPool() != nullptr && !isLocalWorkstation(block->orvpc_id))
    requestTraceHook(TRACE_KIND_REQUESTER, TRACE_POINT_ENTRY, *block);
  AttachState& state = attachState();
  if (block->orvverb_type == CALL_STATE_RECEIVE) {
    if (state.traceLevel >= 1) REQUEST_LOG('E', RC_LB, "ZAVEL/NT");
    return apiResult(RC_LB);
  }
  if (!state.attached) return apiResult(fail(block, RC_NOT_ATTACHED));
  if ((rc = GETINFOPOOL()) != 0) return apiResult(fail(block, rc));
  // The timer is armed under the dispatcher lock, which is never taken after poolMutex.
  bool supervisor = fromSupervisor(*block);
  if (supervisor && block->orvfunct == FUNCTION_TT) {
    uint16_t result = attachLoadStampTest() != 0 ? apiResult(fail(block, RC_NOT_ATTACHED))
                                                 : answerTimer(block);
    FREEINFOPOOL();
    return result;
  }
  if (supervisor && block->orvfunct == FUNCTION_IN && block->orvrparml == 2 &&
      block->orvservrc == 0 && block->orvrparm && firstValue(block->orvrparm) != 0) {
    if ((rc = oneShotTimerArm(firstValue(block->orvrparm))) != 0) {
      FREEINFOPOOL();
      return apiResult(fail(block, rc));
    }
  }
  InfoPool* pool = requestPool();
  PreparedReply prepared = prepareReplyMessage(*block);
  DirectReply direct = directReplyQueue(*block);
  if ((rc = poolLock(pool->poolMutex)) != 0) REQUEST_FATAL(rc);
  uint16_t result;
  bool answerQueued = true;
  uint32_t postEvent = 0, releaseAfter = 0;
  if (attachLoadStampTest() != 0)
    result = apiResult(fail(block, RC_NOT_ATTACHED));
  else
    result = uint16_t(replyLocked(block, &answerQueued, &postEvent, &prepared, direct, &releaseAfter));
  poolUnlock(pool->poolMutex);
  dropPrepared(prepared);  // what no element took
  if (releaseAfter != 0) messageRelease(releaseAfter);
  if (postEvent != 0) {
    uint32_t rc = DosPostEventSem(postEvent);
    if (rc != 0 && rc != ERROR_TOO_MANY_POSTS && rc != ERROR_ALREADY_POSTED)
      REQUEST_LOG('E', rc, "OS ERROR");
  }
  // The rest of the slice to the router and requester; a carried forwarding woke nobody.
  if (answerQueued) yieldUnlessQueued(state.requestQueue, state.inputQueue);
  FREEINFOPOOL();
  return result;
}
