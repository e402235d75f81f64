// RMTREQ32: the checks, the supervisor functions carried out in the caller's process, the
// route to a server, the send with its element and message, and the re-issue of a request
// that a router process brings from another workstation.
#include <cstring>
#include <ctime>

#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/chkcprb.h"
#include "runtime/elements.h"
#include "runtime/link_road.h"
#include "runtime/lookups.h"
#include "runtime/request_state.h"
#include "runtime/requests.h"
#include "runtime/signon.h"
#include "runtime/supervisor_functions.h"

namespace {

constexpr uint32_t SEND_RETRY_MS = 500;
const char MANAGER_NAME[8] = {'S', 'M', 'G', 'R', ' ', ' ', ' ', ' '};

ReturnCode fail(CPRB* block, ReturnCode rc) {
  block->orvretcode = rc;
  block->orvverb_type = CALL_STATE_COMPLETED;
  return rc;
}

bool isSupervisorName(const char* name) { return memcmp(name, SUPERVISOR_NAME, 8) == 0; }

uint32_t self() { return attachState().processId & 0xFFFF; }

// The fields RMTREQ32 sets in every block that is no platform copy.
void fillOwnFields(CPRB* block) {
  block->orvcprblen = CPRB_LENGTH;
  block->orvlevel = CPRB_LEVEL;
  block->orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  block->orvrepldplen = 0;
  block->orvreplddlen = 0;
  memcpy(block->orvpc_id, requestPool()->workstationId, 2);
  block->orvpid_origin = uint16_t(self());
}

// ---- Reply ids ----

int takeReplyId(uint32_t element, const ReplyNotification* notification) {
  RequestState& requests = requestState();
  uint32_t lock = attachState().replyIdMutex;
  DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT);
  int slot = -1;
  for (uint32_t i = 0; i < REPLY_ID_SLOTS && slot < 0; ++i)
    if (requests.replyIds[i].element == 0) {
      requests.replyIds[i] = ReplyIdSlot{element, notification->window, notification->message};
      slot = int(i);
    }
  DosReleaseMutexSem(lock);
  return slot;
}

void releaseReplyId(int slot) {
  uint32_t lock = attachState().replyIdMutex;
  DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT);
  requestState().replyIds[slot] = ReplyIdSlot{};
  DosReleaseMutexSem(lock);
}

// ---- The send ----

struct Target {
  uint16_t serverIndex;  // the server's entry, or the link router's for a remote one
  uint16_t namedIndex;   // the entry found by name when no destination was named
  bool local;
  char workstation[2];
};

struct SendResult {
  ReturnCode code;  // the failure, or 0
  uint16_t result;  // the call's result when the send went through
};

// Builds the element's block and the message, gives it and queues the element. A failure
// frees what was taken; with a notification the reply is collected later.
SendResult sendOnce(CPRB* block, RequestControl* control, const Target& target) {
  AttachState& state = attachState();
  InfoPool* pool = requestPool();
  uint32_t record[1] = {0};
  if (GaltAllocPool(record, ELEMENT_RANGE_REQUESTER) != RC_OK) {
    REQUEST_LOG('E', RC_LG, "ZAVEL/NT");
    return {fail(block, RC_LG), 0};
  }
  uint32_t elementAddress = record[0];
  RequestElement& element = *elementAt(elementAddress);
  uint32_t posts = 0;
  constexpr uint32_t ALREADY_RESET = 300;
  uint32_t reset = DosResetEventSem(element.routing.event, &posts);
  if (reset != 0 && reset != ALREADY_RESET) {
    // Not opened at the attach (its field was written over then): opened now, as the
    // supervisor has put it right, or the element is not used.
    HEV event = element.routing.event;
    if (DosOpenEventSem(nullptr, &event) != 0 ||
        ((reset = DosResetEventSem(event, &posts)) != 0 && reset != ALREADY_RESET)) {
      REQUEST_LOG('E', RC_LG, "ZAVEL/NT");
      GaltFreePool(record);
      return {fail(block, RC_LG), 0};
    }
    int index = elementIndexOf(&element);
    if (index >= 0 && uint32_t(index) < ROUTER_ELEMENT_FIRST)
      state.poolSemaphores.elementEvents[index] = event;
  }
  control->element = &element;

  int slot = -1;
  ReplyNotification* notification = control->notification;
  auto undo = [&](ReturnCode rc, uint32_t message) -> SendResult {
    if (message) messageRelease(message);
    if (slot >= 0) releaseReplyId(slot);
    GaltFreePool(record);
    control->element = nullptr;
    return {fail(block, rc), 0};
  };
  if (notification) {
    slot = takeReplyId(elementAddress, notification);
    if (slot < 0) return undo(RC_P9, 0);
    notification->replyId[0] = 'R';
    notification->replyId[1] = char('0' + slot + 1);
  }

  CPRB copy = *block;
  copy.orvretcode = 0;
  copy.orvverb_type = CALL_STATE_IN_PROGRESS;
  copy.orvelement = &element;
  copy.orvseq = seq_num(&pool->sequence);
  copy.orvload_stamp = pool->loadStamp;
  copy.orvpid_origin = uint16_t(self());
  if (!(copy.orv_flags & CPRB_FLAG_DESTINATION)) memcpy(copy.orvdest_pc_id, target.workstation, 2);
  block->orvseq = copy.orvseq;
  if (slot >= 0) requestState().replyIds[slot].seq = copy.orvseq;
  element.kind = ELEMENT_REQUEST;
  element.routing.requesterPid = uint16_t(self());
  element.routing.serverIndex = target.serverIndex;
  element.routing.requesterCprb = 0;  // the block's address stays in this process
  elementSetRequesterBlock(elementAddress, block);
  memcpy(element.routing.targetWorkstation, target.workstation, 2);
  element.notifyWindow = notification ? notification->window : 0;
  element.notifyMessage = notification ? notification->message : 0;

  uint32_t size = requestMessageSize(copy, target.local);
  uint32_t message = 0;
  if (ReturnCode rc = messageAllocate(&message, size)) {
    REQUEST_LOG('E', rc, "ZAVEL/NT");
    return undo(rc, 0);
  }
  const ServerEntry& entry = pool->servers[target.serverIndex];
  uint32_t given = messageGive(message, entry.processId);
  if (given == 5 || given == 303) return undo(target.local ? RC_L5 : RC_LE, message);
  if (given != 0) REQUEST_FATAL(given);

  uint8_t* bytes = static_cast<uint8_t*>(pointerAt(message));
  element.routing.message = message;
  if (slot >= 0 && target.local) requestState().replyIds[slot].sentMessage = message;
  element.routing.messageLength = uint16_t(size);
  copy.orvqparm = copy.orvqparml ? bytes + CPRB_LENGTH : nullptr;
  copy.orvqdata = copy.orvqdatal ? bytes + CPRB_LENGTH + copy.orvqparml : nullptr;
  copy.orvrparm = target.local && copy.orvrparml ? bytes + CPRB_LENGTH : nullptr;
  copy.orvrdata = target.local && copy.orvrdatal ? bytes + CPRB_LENGTH + copy.orvrparml : nullptr;
  if (pool->lanOptions[LAN_OPTION_ACCESS_CONTROL]) copy.orv_flags |= CPRB_FLAG_ACCESS_CONTROL;
  // A server found by name travels under the target of its own entry, never under that of
  // the link router carrying it: the far workstation would give the request to its router.
  if (!(copy.orv_flags & CPRB_FLAG_DESTINATION)) {
    const char* named = pool->servers[target.namedIndex].target;
    if (MOREGENERAL(copy.orvserver, named, 8) != LOOKUP_PATTERN) memcpy(copy.orvserver, named, 8);
  }
  copy.orv_flags &= uint8_t(~CPRB_FLAG_PLATFORM_COPY);

  CprbImage image{};
  imageOf(copy, &image);
  element.cprb = image;
  if (!target.local) {
    image.orvqparm = CPRB_LENGTH;
    image.orvqdata = CPRB_LENGTH + uint32_t(copy.orvqparml);
  }
  memcpy(bytes, &image, sizeof image);
  if (block->orvqparml) memcpy(bytes + CPRB_LENGTH, block->orvqparm, block->orvqparml);
  if (block->orvqdatal)
    memcpy(bytes + CPRB_LENGTH + block->orvqparml, block->orvqdata, block->orvqdatal);

  // For another workstation its link router may take it itself, holding the message already.
  uint32_t rc = 0;
  if (target.local || !carryPastRouter(entry.processId, ROUTER_REQUEST, message, elementAddress))
    rc = DosWriteQueue(state.routerQueue, ROUTER_REQUEST, message, elementAddress, MESSAGE_PRIORITY);
  if (rc == 337) {
    REQUEST_LOG('E', RC_NOT_LOADED, "ZAVEL/NT");
    return undo(RC_NOT_LOADED, message);
  }
  if (rc != 0) {
    REQUEST_LOG('E', rc, "OS ERROR");
    return undo(RC_OS, message);
  }
  if (!target.local) messageRelease(message);

  if (notification) {
    control->element = nullptr;
    return {RC_OK, 0};
  }
  ReplyNotification own{};
  own.length = sizeof own;
  control->notification = &own;
  uint16_t result = GETRPLY32(block, control);
  control->element = nullptr;
  control->notification = nullptr;
  return {RC_OK, result};
}

// A re-issued request goes straight into its server's input queue, as the router would
// write it, when nothing of the router's part is wanted: the supervisor does not trace, no
// access control asks the router to judge the request's claims, and its server is not the
// supervisor. False when it must go the router's way, as does one whose write fails (the
// router answers it then).
bool passRouter(const RequestElement& element, uint32_t message, uint32_t server) {
  InfoPool* pool = requestPool();
  GivenRequests* given = givenRequests();
  if (given == nullptr || routerPartWanted(pool) || server == attachState().routerOwner)
    return false;
  uint32_t queue = serverInputQueue(server);
  if (queue == 0) return false;
  // Noted first: the server may answer before the write returns.
  noteGivenTo(given, pool, element, server);
  if (writeKeptQueue(queue, ROUTER_REQUEST, message, addressOf(&element)) == 0) return true;
  noteGivenTo(given, pool, element, 0);  // given to nobody: the router gives it
  return false;
}

// The re-issue of a platform copy by a router process: a local element of its own carries
// the remote requester's block; a target that is not here travels back as a reply.
ReturnCode forwardedSend(CPRB* block, RequestControl* control) {
  AttachState& state = attachState();
  InfoPool* pool = requestPool();
  // A copy's reply areas were not tested, but its message holds them: areas beyond the
  // limit would not fit the element's 16-bit message length.
  if (uint32_t(block->orvrparml) + block->orvrdatal > REQUEST_AREAS_LIMIT) return fail(block, RC_L0);
  uint32_t record[1] = {0};
  if (GaltAllocPool(record, ELEMENT_RANGE_REQUESTER) != RC_OK) {
    REQUEST_LOG('E', RC_LG, "ZAVEL/NT");
    return fail(block, RC_LG);
  }
  uint32_t elementAddress = record[0];
  RequestElement& element = *elementAt(elementAddress);
  control->element = &element;
  CPRB copy = *block;
  copy.orvelement = &element;
  copy.orvseq = seq_num(&pool->sequence);
  copy.orvload_stamp = pool->loadStamp;
  element.kind = ELEMENT_REQUEST;
  element.routing.requesterPid = uint16_t(self());
  element.routing.serverIndex = 0;
  element.routing.requesterCprb = 0;
  memcpy(element.routing.targetWorkstation, pool->workstationId, 2);
  uint32_t size = requestMessageSize(copy, true);
  uint32_t message = 0;
  if (ReturnCode rc = messageAllocate(&message, size)) {
    GaltFreePool(record);
    control->element = nullptr;
    return fail(block, rc);
  }
  int16_t index = 0;
  uint32_t requestWord = ROUTER_REQUEST;
  if (SEARCHLTABLE(copy.orvserver, copy.orvdest_pc_id, 0, &index, LOOKUP_BY_NAME) ==
      LOOKUP_NOT_FOUND) {
    block->orvretcode = RC_L5;
    block->orvverb_type = CALL_STATE_COMPLETED;
    requestWord = ROUTER_REPLY;
  } else {
    const ServerEntry& entry = pool->servers[index];
    uint32_t given = messageGive(message, entry.processId);
    if (given == 5 || given == 303) {
      ReturnCode gone = isLocalWorkstation(copy.orvdest_pc_id) ? RC_L5 : RC_L2;
      REQUEST_LOG('E', gone, "ZAVEL/NT");
      block->orvretcode = gone;
      block->orvverb_type = CALL_STATE_COMPLETED;
      requestWord = ROUTER_REPLY;
    } else if (given != 0) {
      REQUEST_FATAL(given);
    } else {
      element.routing.serverIndex = uint16_t(index);
      copy.orvpid_dest = uint16_t(entry.processId);
      if (MOREGENERAL(copy.orvserver, entry.target, 8) != LOOKUP_PATTERN)
        memcpy(copy.orvserver, entry.target, 8);
    }
  }
  uint8_t* bytes = static_cast<uint8_t*>(pointerAt(message));
  element.routing.message = message;
  element.routing.messageLength = uint16_t(size);
  copy.orvqparm = copy.orvqparml ? bytes + CPRB_LENGTH : nullptr;
  copy.orvqdata = copy.orvqdatal ? bytes + CPRB_LENGTH + copy.orvqparml : nullptr;
  copy.orvrparm = copy.orvrparml ? bytes + CPRB_LENGTH : nullptr;
  copy.orvrdata = copy.orvrdatal ? bytes + CPRB_LENGTH + copy.orvrparml : nullptr;
  if (pool->lanOptions[LAN_OPTION_ACCESS_CONTROL]) copy.orv_flags |= CPRB_FLAG_ACCESS_CONTROL;
  copy.orvverb_type = block->orvverb_type;
  copy.orvretcode = block->orvretcode;
  copy.orv_flags &= uint8_t(~CPRB_FLAG_PLATFORM_COPY);
  CprbImage image{};
  imageOf(copy, &image);
  element.cprb = image;
  // The server's block names the requester's element on the other workstation.
  image.orvelement = addressOf(block->orvelement);
  image.orvseq = block->orvseq;
  image.orvload_stamp = block->orvload_stamp;
  memcpy(bytes, &image, sizeof image);
  if (block->orvqparml) memcpy(bytes + CPRB_LENGTH, block->orvqparm, block->orvqparml);
  if (block->orvqdatal)
    memcpy(bytes + CPRB_LENGTH + block->orvqparml, block->orvqdata, block->orvqdatal);
  if (requestWord == ROUTER_REQUEST && passRouter(element, message, copy.orvpid_dest)) {
    control->element = nullptr;
    return RC_OK;
  }
  uint32_t rc = DosWriteQueue(state.routerQueue, requestWord, message, elementAddress,
                              MESSAGE_PRIORITY);
  control->element = nullptr;
  if (rc == 0) return RC_OK;
  // Nobody reads the queue the element and message were for: neither is kept.
  messageRelease(message);
  GaltFreePool(record);
  if (rc == 337) {
    REQUEST_LOG('E', RC_NOT_LOADED, "ZAVEL/NT");
    fail(block, RC_NOT_LOADED);
    return RC_OK;
  }
  REQUEST_LOG('E', rc, "OS ERROR");
  return fail(block, RC_OS);
}

// Finds the target and sends, retrying while no element is free within the time-out.
// Returns the call's 16-bit result.
uint16_t route(CPRB* block, RequestControl* control) {
  InfoPool* pool = requestPool();
  if (block->orv_flags & CPRB_FLAG_PLATFORM_COPY) {
    // A failure that travels back as a reply is also the call's result.
    ReturnCode rc = forwardedSend(block, control);
    return apiResult(rc != RC_OK ? rc : block->orvretcode);
  }
  Target target{};
  int16_t index = 0;
  bool found = false;
  if (!(block->orv_flags & CPRB_FLAG_DESTINATION)) {
    while (FINDSRV(block->orvserver, &index, LOOKUP_BY_NAME) != LOOKUP_NOT_FOUND) {
      if (pool->servers[index].kind == SERVER_ROUTABLE) {
        found = true;
        break;
      }
      ++index;
    }
    if (!found) return apiResult(fail(block, RC_L1));
    memcpy(block->orvdest_pc_id, pool->servers[index].workstationId, 2);
    block->orvpid_dest = uint16_t(pool->servers[index].processId);
    target.namedIndex = uint16_t(index);
  } else {
    found = SEARCHLTABLE(block->orvserver, block->orvdest_pc_id, 0, &index, LOOKUP_BY_NAME) !=
            LOOKUP_NOT_FOUND;
    if (!found && isLocalWorkstation(block->orvdest_pc_id)) return apiResult(fail(block, RC_L1));
  }
  target.local = isLocalWorkstation(block->orvdest_pc_id);
  memcpy(target.workstation, block->orvdest_pc_id, 2);
  if (!target.local) {
    if (pool->lanRouter == NO_ROUTER && pool->otherRouter == NO_ROUTER)
      return apiResult(fail(block, RC_LE));
    const WorkstationEntry* workstation = workstationOf(block->orvdest_pc_id);
    if (workstation == nullptr) return apiResult(fail(block, RC_L3));
    if (workstation->up != 1) return apiResult(fail(block, RC_L2));
    // The link router's entry is judged: a far server's entry here is made from the
    // configuration and nothing keeps its state current; the far workstation judges its own.
    index = int16_t(linkRouterFor(workstation));
    if (uint16_t(index) >= INFOPOOL_SERVERS) return apiResult(fail(block, RC_LE));
  }
  if (pool->servers[index].state != 1) return apiResult(fail(block, RC_L5));
  target.serverIndex = uint16_t(index);

  int16_t timeout = block->orvtimeout;
  time_t start = time(nullptr);
  SendResult sent{};
  for (;;) {
    sent = sendOnce(block, control, target);
    if (sent.code != RC_LG) break;
    int64_t elapsed = int64_t(time(nullptr) - start);
    if (timeout != TIMEOUT_FOREVER && elapsed >= timeout) break;
    DosSleep(SEND_RETRY_MS);
    elapsed = int64_t(time(nullptr) - start);
    // What remains, and at least a second: 0 would mean the workstation default.
    if (timeout != TIMEOUT_FOREVER) block->orvtimeout = int16_t(timeout - elapsed > 1 ? timeout - elapsed : 1);
  }
  block->orvtimeout = timeout;
  return sent.code != RC_OK ? apiResult(sent.code) : sent.result;
}

// ---- Supervisor functions in the caller's process ----

// Under access control only registered servers may use most supervisor functions.
ReturnCode supervisorAccess(const CPRB& block) {
  InfoPool* pool = requestPool();
  if (!pool->lanOptions[LAN_OPTION_ACCESS_CONTROL] || pool->managerFilter != 0 ||
      (block.orv_flags & CPRB_FLAG_ACCESS_CONTROL))
    return RC_OK;
  FunctionCode code = block.orvfunct;
  if (code == FUNCTION_IN || code == FUNCTION_EJ || code == FUNCTION_LI) return RC_OK;
  int16_t index = 0;
  if (FINDPID(pool->workstationId, self(), &index) != LOOKUP_EXACT) return RC_L5;
  return pool->servers[index].type == REGISTER_APPLICATION ? RC_LJ : RC_OK;
}

uint16_t supervisorRequest(CPRB* block, RequestControl* control) {
  InfoPool* pool = requestPool();
  if (memcmp(block->orvpc_id, block->orvdest_pc_id, 2) != 0 &&
      (block->orv_flags & CPRB_FLAG_PLATFORM_COPY)) {
    ReturnCode rc = forwardedSend(block, control);
    // A failure that travels back as a reply is also the call's result.
    if (rc == RC_OK) rc = block->orvretcode;
    block->orvservrc = rc;
    return apiResult(rc);
  }
  fillOwnFields(block);
  memcpy(block->orvdest_pc_id, pool->workstationId, 2);
  block->orvpid_dest = uint16_t(attachState().routerOwner);
  if (ReturnCode rc = supervisorAccess(*block)) return apiResult(fail(block, rc));
  return runSupervisorFunction(block, control);
}

// A request "SF" to the system manager that ended in one of these ways drops its filter.
void afterManagerSignOff(const CPRB& block) {
  if (block.orvfunct != functionCode('S', 'F') || memcmp(block.orvserver, MANAGER_NAME, 8) != 0)
    return;
  ReturnCode rc = block.orvretcode, server = block.orvservrc;
  bool cleared = rc == 0 && (server == 0 || server == returnCode('P', '3') ||
                             server == returnCode('U', '3') || server == returnCode('U', '5'));
  cleared = cleared || rc == RC_L2 || rc == returnCode('L', '4') || rc == RC_L5 ||
            rc == returnCode('L', 'K');
  if (!cleared) return;
  InfoPool* pool = requestPool();
  pool->managerFilter = 0;
  memset(pool->managerId, 0, sizeof pool->managerId);
}

}  // namespace

uint16_t sendToSupervisor(CPRB* block, RequestControl* control) { return route(block, control); }

uint16_t RMTREQ32(CPRB* block, RequestControl* control) {
  processRemakeAfterFork();  // a forked child's sign-on: nothing of it made in its parent's name
  CheckedCall call;  // what its checks find readable, its trace reads without a probe
  ReturnCode rc = CHKCPRB(block, control, REQUEST_AREAS_LIMIT, CHECK_SEND);
  // Bit 0 spares a block its reply-area tests: it goes before the block check trusts it.
  // Only a router process re-issues copies, and only of blocks from other workstations;
  // the first check has shown the block readable, the second then tests it whole.
  if (rc != RC_LB && (block->orv_flags & CPRB_FLAG_PLATFORM_COPY) && requestPool() != nullptr &&
      (!mayKeepPlatformCopy() || isLocalWorkstation(block->orvpc_id))) {
    block->orv_flags &= uint8_t(~CPRB_FLAG_PLATFORM_COPY);
    if (rc == RC_OK) rc = CHKCPRB(block, control, REQUEST_AREAS_LIMIT, CHECK_SEND);
  }
  if (rc == RC_LB) {
    REQUEST_LOG('E', RC_LB, "ZAVEL/NT");
    return apiResult(RC_LB);
  }
  if (rc != RC_OK) {
    REQUEST_LOG('E', rc, "ZAVEL/NT");
    return apiResult(fail(block, rc));
  }
  RequestControl own{};
  own.length = REQUEST_CONTROL_NOTIFICATION_END;
  // A control too short to hold a notification address is the caller's wait for the reply.
  if (control == nullptr || control->length < REQUEST_CONTROL_NOTIFICATION_END) control = &own;
  block->orvretcode = 0;
  block->orvservrc = 0;
  block->orvreserved88 = 0;
  block->orvreserved92 = 0;
  block->orvverb_type = CALL_STATE_IN_PROGRESS;
  requestTraceHook(TRACE_KIND_REQUESTER, TRACE_POINT_ENTRY, *block);
  AttachState& state = attachState();
  bool toHub = isSupervisorName(block->orvserver);
  bool signOnCall = block->orvfunct == FUNCTION_IN && toHub;
  if (!signOnCall && !state.attached) return apiResult(fail(block, RC_NOT_ATTACHED));
  if ((rc = checkBeforeSend(*block)) != RC_OK) {
    if (rc == RC_BAD_NAME_OR_LENGTHS) REQUEST_LOG('E', rc, "ZAVEL/NT");
    return apiResult(fail(block, rc));
  }
  // The time-out is judged here, after the block's own checks: a refusal is written.
  if (block->orvtimeout < TIMEOUT_FOREVER) {
    fail(block, RC_LB);
    requestTraceHook(TRACE_KIND_REQUESTER, TRACE_POINT_RETURN, *block);
    return apiResult(RC_LB);
  }
  if (block->orvtimeout == TIMEOUT_DEFAULT) block->orvtimeout = int16_t(state.defaultTimeout);
  const int16_t given = block->orvtimeout;
  if ((rc = GETINFOPOOL()) != 0) return apiResult(fail(block, rc));
  uint16_t result = 0;
  bool signOn = block->orvfunct == FUNCTION_IN, signOff = block->orvfunct == FUNCTION_EJ;
  if (!signOn && !signOff && attachLoadStampTest() != 0) {
    fail(block, RC_NOT_ATTACHED);
    if (state.attached) {
      signOffInProcess();
      DosSleep(STALE_SIGN_OFF_PAUSE_MS);
    }
    FREEINFOPOOL();
    return apiResult(RC_NOT_ATTACHED);
  }
  bool local = !(block->orv_flags & CPRB_FLAG_DESTINATION) ||
               isLocalWorkstation(block->orvdest_pc_id);
  // A reply collected later is traced by the GETRPLY32 that collects it.
  bool traceReturn = true;
  if (toHub && local) {
    result = supervisorRequest(block, control);
    block->orvverb_type = CALL_STATE_COMPLETED;
    // The first sign-on learns its own and the supervisor's process ids only in the attach.
    if (signOnCall && block->orvpid_origin == 0) block->orvpid_origin = uint16_t(self());
    if (signOnCall && block->orvpid_dest == 0) block->orvpid_dest = uint16_t(state.routerOwner);
  } else {
    if (!(block->orv_flags & CPRB_FLAG_PLATFORM_COPY)) fillOwnFields(block);
    result = route(block, control);
    if (!(block->orv_flags & CPRB_FLAG_PLATFORM_COPY)) afterManagerSignOff(*block);
    traceReturn = control->notification == nullptr;
  }
  if (traceReturn) requestTraceHook(TRACE_KIND_REQUESTER, TRACE_POINT_RETURN, *block);
  block->orvtimeout = given;
  FREEINFOPOOL();
  return result;
}
