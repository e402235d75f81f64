// GETRPLY32: the wait for a reply, the copy of the reply into the caller's block and
// areas, and the release of the request's element and message.
#include <cstring>

#include "host/clock.h"
#include "host/process.h"
#include "portability/semaphores.h"
#include "runtime/attach.h"
#include "runtime/chkcprb.h"
#include "runtime/dispatcher.h"
#include "runtime/elements.h"
#include "runtime/registrations.h"
#include "runtime/request_state.h"
#include "runtime/requests.h"

namespace {

constexpr int64_t LONGEST_TIMEOUT_SECONDS = 32767;
constexpr uint32_t WAIT_INTERRUPTED = 95;
constexpr uint32_t WAIT_TIMED_OUT = 640;
constexpr uint32_t SEM_TIMED_OUT = 121;

enum class WaitEnd { Reply, TimedOut, Detached, SupervisorGone };

// A supervisor or server that was killed posts nothing: the wait looks at them this often.
constexpr int64_t LIVENESS_CHECK_MS = 250;

ReturnCode fail(CPRB* block, ReturnCode rc) {
  block->orvretcode = rc;
  block->orvverb_type = CALL_STATE_COMPLETED;
  return rc;
}

uint16_t resultOf(const CPRB& block) {
  return apiResult(block.orvretcode != 0 ? block.orvretcode : block.orvservrc);
}

// The request's server has died and not been reaped yet: the reap here ends the request
// (its reply is on its way to this element's event). False when the server lives.
bool reapedDeadServer(const RequestElement& element) {
  InfoPool* pool = requestPool();
  uint16_t server = element.routing.serverIndex;
  if (pool == nullptr || server >= INFOPOOL_SERVERS) return false;
  uint32_t holder = pool->servers[server].processId;
  if (holder == 0 || holder > 0xFFFF || hostProcessAlive(HostPid(holder))) return false;
  hostReapDead();
  return true;
}

// Waits on the wake-up event and the element's event for waitMs (-1 for ever), counted on
// the clock, so that interrupted waits and stray wake-ups use up the time-out too. A stray
// wake-up (the process stays attached) counts as a time-out; its post stays set, so the
// slice after it waits on the element's event alone. Nothing is made for the wait.
WaitEnd waitForReply(const RequestElement& element, int64_t waitMs) {
  AttachState& state = attachState();
  HEV events[2] = {state.events[WAKE_UP_EVENT], element.routing.event};
  // Waits are scaled for tests; the clock is not: the elapsed time is brought back to
  // the time-out's own scale.
  double scale = waitMs > 0 ? double(hostScaledTimeout(waitMs)) / double(waitMs) : 1.0;
  const uint64_t start = hostMonotonicMs();
  auto elapsed = [&] { return int64_t(double(hostMonotonicMs() - start) / scale); };
  int64_t deadline = waitMs;
  bool reaped = false, wakeUpGone = false, wakeUpSkipped = false;
  for (;;) {
    int64_t left = deadline < 0 ? -1 : deadline - elapsed();
    if (left < 0 && deadline >= 0) left = 0;
    int64_t slice = left < 0 || left > LIVENESS_CHECK_MS ? LIVENESS_CHECK_MS : left;
    uint32_t first = wakeUpGone || wakeUpSkipped ? 1 : 0;
    wakeUpSkipped = false;
    uint32_t which = 0;
    uint32_t rc = semWaitAnyEvent(events + first, 2 - first, int32_t(slice), &which);
    if (rc == 0 && which + first == 1) return WaitEnd::Reply;
    if (rc == 0) {
      if (!state.attached) return WaitEnd::Detached;
      wakeUpSkipped = true;
    } else if (rc == 6 && first == 0) {
      // A wake-up event this process no longer holds leaves the element's event alone.
      wakeUpGone = true;
      continue;
    } else if (rc != WAIT_INTERRUPTED && rc != WAIT_TIMED_OUT && rc != SEM_TIMED_OUT) {
      REQUEST_FATAL(rc);
    }
    if (rc == WAIT_TIMED_OUT || rc == SEM_TIMED_OUT) {
      if (!hostProcessAlive(HostPid(state.routerOwner))) return WaitEnd::SupervisorGone;
      if (!reaped && reapedDeadServer(element)) {
        // The router completes the ended request: a wait about to end waits for that.
        reaped = true;
        if (deadline >= 0 && deadline - elapsed() < LIVENESS_CHECK_MS)
          deadline = elapsed() + LIVENESS_CHECK_MS;
        continue;
      }
    }
    if (deadline >= 0 && elapsed() >= deadline) return WaitEnd::TimedOut;
  }
}

// Returns the message the slot held for its request (0 when none or not that request's).
uint32_t releaseSlot(int slot, uint32_t element) {
  if (slot < 0) return 0;
  uint32_t lock = attachState().replyIdMutex;
  DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT);
  ReplyIdSlot& entry = requestState().replyIds[slot];
  uint32_t message = 0;
  if (entry.element == element) {
    message = entry.sentMessage;
    entry = ReplyIdSlot{};
  }
  DosReleaseMutexSem(lock);
  return message;
}

void freeRequest(uint32_t elementAddress, uint32_t message) {
  uint32_t record[1] = {elementAddress};
  GaltFreePool(record);
  if (message && messageRelease(message) != 0 && attachState().traceLevel >= 1)
    REQUEST_LOG('E', RC_LB, "ZAVEL/NT");
}

// A reply area of the element lies inside the element's message.
bool insideMessage(const RequestElement& element, uint32_t address, uint32_t length) {
  uint64_t first = uint64_t(element.routing.message) + CPRB_LENGTH;
  uint64_t last = uint64_t(element.routing.message) + element.routing.messageLength;
  return address >= first && uint64_t(address) + length <= last;
}

void copyReply(CPRB* block, RequestElement& element) {
  CprbImage& reply = element.cprb;
  if (block->orvrdatal < reply.orvreplddlen) {
    reply.orvreplddlen = block->orvrdatal;
    reply.orvretcode = RC_REPLY_CUT;
  }
  if (block->orvrparml < reply.orvrepldplen) {
    reply.orvrepldplen = block->orvrparml;
    reply.orvretcode = RC_REPLY_CUT;
  }
  uint16_t parameter = reply.orvrepldplen, data = reply.orvreplddlen;
  if (data && (!readWrite(block->orvrdata, data) || !insideMessage(element, reply.orvrdata, data))) {
    REQUEST_LOG('E', RC_REPLY_DATA_COPY, "ZAVEL/NT");
    reply.orvretcode = RC_REPLY_DATA_COPY;
    data = 0;
  }
  if (parameter &&
      (!readWrite(block->orvrparm, parameter) || !insideMessage(element, reply.orvrparm, parameter))) {
    REQUEST_LOG('E', RC_REPLY_CUT, "ZAVEL/NT");
    reply.orvretcode = RC_REPLY_CUT;
    parameter = 0;
  }
  if (parameter) memcpy(block->orvrparm, pointerAt(reply.orvrparm), parameter);
  if (data) memcpy(block->orvrdata, pointerAt(reply.orvrdata), data);
  block->orvrepldplen = parameter;
  block->orvreplddlen = data;
}

// The identity of the request, for a reply collected later.
void copyIdentity(CPRB* block, const CprbImage& e) {
  block->orvcprblen = e.orvcprblen;
  block->orvfunct = e.orvfunct;
  block->orvservnamlen = e.orvservnamlen;
  block->orvpid_origin = e.orvpid_origin;
  block->orvpid_dest = e.orvpid_dest;
  block->orvreserved78 = e.orvreserved78;
  block->orvseq = e.orvseq;
  block->orvfields_meaningful = e.orvfields_meaningful;
  memcpy(block->orvfirst_pc_origin, e.orvfirst_pc_origin, 2);
  memcpy(block->orvfirst_res_origin, e.orvfirst_res_origin, 8);
  memcpy(block->orvserver, e.orvserver, 8);
  memcpy(block->orvresource_origin, e.orvresource_origin, 8);
  memcpy(block->orvpc_id, e.orvpc_id, 2);
  memcpy(block->orvdest_pc_id, e.orvdest_pc_id, 2);
}

// A one-way block of function as the registration's other side would send it to this
// process: the origin and destination fields are the ones given.
template <typename Block>
void fillReversed(Block& b, FunctionCode function, const char* origin, const char* server,
                  const char* workstation, const char* destination, uint16_t originPid) {
  b.orvcprblen = CPRB_LENGTH;
  b.orvverb_type = CALL_STATE_ONE_WAY;
  b.orvfunct = function;
  b.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  memcpy(b.orvresource_origin, origin, 8);
  memcpy(b.orvserver, server, 8);
  memcpy(b.orvpc_id, workstation, 2);
  memcpy(b.orvdest_pc_id, destination, 2);
  b.orvpid_origin = originPid;
  b.orvpid_dest = uint16_t(attachState().processId);
}

// A registration request's reply updates the process's registration table.
void applyRegistrationReply(const CPRB& block, const CprbImage& e) {
  bool add = !(e.orv_flags & CPRB_FLAG_WITHDRAW);
  if (e.orv_event_id[0] == 'P' && e.orv_event_id[1] == 'C') {
    if (!add) {
      // The withdrawal shows in the trace as the "Z3" that would have brought it.
      CPRB withdrawal = blockOf(e);
      fillReversed(withdrawal, FUNCTION_Z3, e.orvserver, e.orvresource_origin, e.orvdest_pc_id,
                   e.orvpc_id, e.orvpid_dest);
      requestTraceHook(TRACE_KIND_ONE_WAY, TRACE_POINT_ENTRY, withdrawal);
    }
    registrationApply(add, e.orvreg_level, "  ", "  ", block.orvserver, block.orvdest_pc_id, "PC",
                      true);
  } else {
    CprbImage notice{};
    fillReversed(notice, FUNCTION_ZN, block.orvserver, block.orvresource_origin,
                 block.orvdest_pc_id, block.orvpc_id, block.orvpid_origin);
    memcpy(notice.orv_event_id, e.orv_event_id, 2);
    notice.orv_flags = e.orv_flags;
    registrationNotice(add, notice, nullptr);
  }
  // A waiter may be waiting for what was just registered.
  if (add) dispatcherWakeWaiters();
}

}  // namespace

uint16_t GETRPLY32(CPRB* block, RequestControl* control) {
  CheckedCall call;  // what its checks find readable, its trace reads without a probe
  ReturnCode rc = CHKCPRB(block, control, REPLY_AREAS_LIMIT, CHECK_COLLECT);
  if (rc == RC_LB) return apiResult(RC_LB);
  if (rc != RC_OK) return apiResult(fail(block, rc));
  requestTraceHook(TRACE_KIND_REQUESTER, TRACE_POINT_WAIT_ENTRY, *block);
  block->orvretcode = 0;
  block->orvservrc = 0;
  block->orvreserved88 = 0;
  block->orvreserved92 = 0;
  AttachState& state = attachState();
  if (!state.attached) {
    block->orvservrc = RC_NOT_ATTACHED;
    block->orvverb_type = CALL_STATE_COMPLETED;
    return apiResult(RC_NOT_ATTACHED);
  }
  ReplyNotification* notification = control->notification;
  bool later = control->element == nullptr;
  int slot = -1;
  uint32_t elementAddress = 0;
  uint16_t slotSeq = 0;
  if (later) {
    if ((rc = GETINFOPOOL()) != 0) return apiResult(fail(block, rc));
    char first = notification->replyId[0], second = notification->replyId[1];
    char slotChar = first == 'R' ? second : first;
    int number = slotChar - '0';
    if ((first == 0 && second == 0) || number < 1 || number > int(REPLY_ID_SLOTS)) {
      FREEINFOPOOL();
      return apiResult(fail(block, RC_LL));
    }
    slot = number - 1;
    elementAddress = requestState().replyIds[slot].element;
    slotSeq = requestState().replyIds[slot].seq;
  } else {
    if (notification->replyId[0] != 0 || notification->replyId[1] != 0) {
      REQUEST_LOG('E', RC_LB, "ZAVEL/NT");
      return apiResult(fail(block, RC_LB));
    }
    elementAddress = addressOf(control->element);
  }
  control->element = nullptr;
  auto leave = [&](uint16_t result) {
    requestTraceHook(TRACE_KIND_REQUESTER, TRACE_POINT_REPLY_RETURN, *block);
    if (later) FREEINFOPOOL();
    return result;
  };
  RequestElement* element = elementAt(elementAddress);
  if (element == nullptr) return leave(apiResult(fail(block, RC_LL)));
  if ((element->cprb.orvseq == 0 && element->cprb.orvload_stamp == 0) ||
      element->routing.requesterPid != (attachState().processId & 0xFFFF) ||
      (later && element->cprb.orvseq != slotSeq)) {
    // Freed by a too-long reply, perhaps taken since: the message is still this process's.
    if (uint32_t message = releaseSlot(slot, elementAddress)) messageRelease(message);
    return leave(apiResult(fail(block, RC_LL)));
  }
  // A reply too long for the areas frees the element while this process waits; whoever
  // takes it next must not lose it to this request's time-out.
  const uint16_t sentSeq = element->cprb.orvseq;
  const uint32_t sentStamp = element->cprb.orvload_stamp;
  const uint32_t sentMessage = element->routing.message;
  auto stillOurs = [&] {
    return element->cprb.orvseq == sentSeq && element->cprb.orvload_stamp == sentStamp;
  };
  int64_t timeout = block->orvtimeout, waitMs;
  if (timeout == TIMEOUT_NO_WAIT) waitMs = 0;
  else if (timeout == TIMEOUT_FOREVER) waitMs = -1;
  else if (timeout == TIMEOUT_DEFAULT) waitMs = int64_t(state.defaultTimeout) * 1000;
  else if (timeout > 0 && timeout <= LONGEST_TIMEOUT_SECONDS) waitMs = timeout * 1000;
  else {
    REQUEST_LOG('E', RC_LB, "ZAVEL/NT");
    return leave(apiResult(fail(block, RC_LB)));
  }

  WaitEnd end = waitForReply(*element, waitMs);
  uint32_t message = element->routing.message;
  if (end == WaitEnd::Detached) {
    fail(block, RC_NOT_ATTACHED);
    freeRequest(elementAddress, message);
    return leave(apiResult(RC_NOT_ATTACHED));
  }
  if (end == WaitEnd::SupervisorGone) {
    // Nobody is left to answer: the request ends as it would in the supervisor's exit routine.
    releaseSlot(slot, elementAddress);
    fail(block, RC_NOT_LOADED);
    freeRequest(elementAddress, message);
    return leave(apiResult(RC_NOT_LOADED));
  }
  if (end == WaitEnd::TimedOut) {
    block->orvverb_type = CALL_STATE_COMPLETED;
    if (notification->waitMode == REPLY_WAIT_KEEP_REQUEST) {
      REQUEST_LOG('E', RC_L8, "ZAVEL/NT");
      block->orvretcode = RC_L8;
      return leave(apiResult(RC_L8));
    }
    releaseSlot(slot, elementAddress);
    block->orvretcode = RC_L8;
    if (stillOurs())
      freeRequest(elementAddress, message);
    else if (sentMessage)
      messageRelease(sentMessage);
    return leave(apiResult(RC_L8));
  }
  releaseSlot(slot, elementAddress);
  CprbImage& reply = element->cprb;
  if (reply.orvretcode == RC_LG) {
    block->orvretcode = RC_LG;
    block->orvservrc = reply.orvservrc;
    block->orvseq = reply.orvseq;
    block->orvverb_type = CALL_STATE_COMPLETED;
  } else {
    if (message) copyReply(block, *element);
    block->orvretcode = reply.orvretcode;
    block->orvservrc = reply.orvservrc;
    block->orvseq = reply.orvseq;
    block->orvverb_type = CALL_STATE_COMPLETED;
    if (later) copyIdentity(block, reply);
    if (reply.orv_flags & CPRB_FLAG_REGISTRATION) applyRegistrationReply(*block, reply);
  }
  freeRequest(elementAddress, message);
  return leave(resultOf(*block));
}
