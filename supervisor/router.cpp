// The router (see router.h).
#include "supervisor/router.h"

#include <cstring>

#include "portability/memory.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/codes.h"
#include "runtime/elements.h"
#include "runtime/lookups.h"
#include "supervisor/forwarding.h"
#include "supervisor/hub_log.h"
#include "supervisor/hub_messages.h"
#include "supervisor/hub_state.h"
#include "supervisor/hub_trace.h"
#include "supervisor/queue_checks.h"

namespace {

constexpr ReturnCode RC_LK = returnCode('L', 'K');
constexpr ReturnCode RC_U5 = returnCode('U', '5');
constexpr ReturnCode RC_UNKNOWN_ROUTER_CODE = 0x01000C02;
constexpr uint32_t ERROR_QUE_EMPTY = 342;
constexpr uint32_t ERROR_QUE_OWNER_GONE = 337;
constexpr uint32_t ERROR_QUE_FULL = 334;
constexpr uint32_t ERROR_GIVE_NO_PROCESS = 5;
constexpr uint32_t ERROR_GIVE_PROCESS_GONE = 303;
constexpr uint32_t TRACE_POINT_IN = 1;
constexpr uint32_t TRACE_POINT_ANSWER = 129;
constexpr uint8_t FLAG_SENT_UNDER_ACCESS_CONTROL = 0x80;
constexpr ReturnCode SERVER_RC_REFUSED = 0xFFFFFFFF;  // a communication server's -1

constexpr const char* MANAGER_NAME = "SMGR    ";
constexpr const char* TRUSTED_ORIGIN = "EMUH880";  // 7 characters compared
constexpr FunctionCode FUNCTION_SN = functionCode('S', 'N');
constexpr FunctionCode FUNCTION_SO = functionCode('S', 'O');
constexpr FunctionCode FUNCTION_SD = functionCode('S', 'D');

// Requests that pass the access control whatever the requester.
constexpr FunctionCode SUPERVISOR_OPEN_CODES[] = {FUNCTION_EJ, FUNCTION_IN, FUNCTION_LI};
constexpr FunctionCode MANAGER_OPEN_CODES[] = {
    functionCode('A', 'N'), functionCode('G', 'D'), functionCode('G', 'G'), functionCode('M', 'D'),
    functionCode('M', 'O'), functionCode('R', 'D'), functionCode('R', 'F'), functionCode('R', 'R'),
    functionCode('S', 'F'), functionCode('S', 'N'), functionCode('S', 'O'), functionCode('U', 'N'),
    functionCode('V', 'R')};

template <size_t N>
bool oneOf(FunctionCode code, const FunctionCode (&codes)[N]) {
  for (FunctionCode c : codes)
    if (c == code) return true;
  return false;
}

bool sameName(const char* a, const char* b) { return memcmp(a, b, 8) == 0; }
bool sameId(const char* a, const char* b) { return memcmp(a, b, 2) == 0; }

bool isLocal(const InfoPool* pool, const char* workstationId) {
  return sameId(workstationId, pool->workstationId);
}

// A request that cannot be delivered goes back to its requester as if the server had replied.
void answer(RequestElement* element, uint32_t message, uint32_t priority, ReturnCode code) {
  element->cprb.orvretcode = code;
  element->cprb.orvverb_type = CALL_STATE_COMPLETED;
  HUB_LOG(LOG_PLATFORM, code);
  hubTraceElement(TRACE_ROUTER, TRACE_POINT_ANSWER, element);
  RouteReply(element, message, priority);
}

// A request whose writer cannot speak for its origin: it ends with "LK" where its writer
// waits for it, as a request of this workstation; nothing of it goes anywhere else.
void refuseClaims(RequestElement* element) {
  element->cprb.orvretcode = RC_LK;
  element->cprb.orvverb_type = CALL_STATE_COMPLETED;
  HUB_LOG(LOG_PLATFORM, RC_LK);
  hubTraceElement(TRACE_ROUTER, TRACE_POINT_ANSWER, element);
  if (element < &hubState().pool->elements[ROUTER_ELEMENT_FIRST]) postRequester(*element);
}

void RouteRequest(RequestElement* element, uint32_t message, uint32_t priority, uint32_t writer) {
  InfoPool* pool = hubState().pool;
  // Ended by the reap of its server while it waited here: its reply entry follows.
  if (element->cprb.orvverb_type == CALL_STATE_COMPLETED) return;
  if (ReturnCode refused = CheckAccess(pool, element, writer)) {
    answer(element, message, priority, refused);
    return;
  }
  if (!isLocal(pool, element->cprb.orvdest_pc_id)) {
    const CprbImage& block = element->cprb;
    Forwarding what{ELEMENT_REQUEST, element, message, element->routing.messageLength,
                    element->routing.targetWorkstation, block.orvseq, block.orvload_stamp,
                    priority};
    uint32_t rc = sendForwarding(communicationServerFor(pool, block.orvdest_pc_id), what);
    if (rc == ERROR_QUE_OWNER_GONE) {
      answer(element, message, priority, RC_LE);
    } else if (rc == ERROR_QUE_FULL) {
      HUB_LOG(LOG_OS_ERROR, rc);
      answer(element, message, priority, RC_L5);  // its communication server takes nothing
    } else if (rc != 0) {
      HUB_LOG(LOG_OS_ERROR, rc);
      answer(element, message, priority, RC_OS);
    } else {
      hubTraceElement(TRACE_ROUTER, TRACE_POINT_ANSWER, element);
    }
    return;
  }
  uint16_t index = element->routing.serverIndex;
  uint32_t queue = index < INFOPOOL_SERVERS ? pool->servers[index].inputQueue : 0;
  if (queue != 0) noteGiven(element, pool->servers[index].processId);
  uint32_t rc = DosWriteQueue(queue, ROUTER_REQUEST, message, sharedAddressOf(element), priority);
  if (rc == ERROR_QUE_FULL) {
    HUB_LOG(LOG_OS_ERROR, rc);
    answer(element, message, priority, RC_L5);  // a server that takes nothing is not there
  } else if (rc == ERROR_QUE_OWNER_GONE || queue == 0) {
    bool sameWorkstation = sameId(element->routing.targetWorkstation, element->cprb.orvdest_pc_id);
    answer(element, message, priority, sameWorkstation ? RC_L5 : RC_L2);
  } else if (rc != 0) {
    HUB_LOG(LOG_OS_ERROR, rc);
    answer(element, message, priority, RC_OS);
  } else {
    hubTraceElement(TRACE_ROUTER, TRACE_POINT_ANSWER, element);
  }
}

// The system manager's sign-on replies carry its identification and options.
void readManagerFields(RequestElement* element) {
  InfoPool* pool = hubState().pool;
  const CprbImage& block = element->cprb;
  if (block.orvretcode != 0 || (block.orvservrc != 0 && block.orvservrc != RC_U5)) return;
  uint32_t need = 0, optionsAt = 0;
  if (block.orvfunct == FUNCTION_SN) need = 70, optionsAt = 60;
  if (block.orvfunct == FUNCTION_SO) need = 72, optionsAt = 62;
  uint32_t message = element->routing.message;
  uint32_t data = block.orvrdata;
  uint64_t messageEnd = uint64_t(message) + element->routing.messageLength;
  bool inside = data >= message && uint64_t(data) + need <= messageEnd;
  if (need == 0 || block.orvreplddlen < need || !inside || !areaMapped(data, need, false)) return;
  const uint8_t* bytes = sharedPointer<const uint8_t>(data);
  memcpy(pool->managerId, bytes, sizeof pool->managerId);
  memcpy(pool->managerOptions, bytes + optionsAt, sizeof pool->managerOptions);
  if (memchr(pool->managerOptions, 'F', strnlen(pool->managerOptions, sizeof pool->managerOptions)))
    pool->managerFilter = 1;
}

// Every local reply of the system manager was given to the supervisor as well: the hold is
// let go whatever the reply holds, or each one kept a segment for good.
void InspectManagerReply(RequestElement* element) {
  if (!sameName(element->cprb.orvserver, MANAGER_NAME)) return;
  readManagerFields(element);
  if (ReleaseMessage(element->routing.message) != 0) HUB_LOG(LOG_PLATFORM, RC_LB);
}

// Finds the entry of name on workstation, exactly or by pattern; -1 none.
int entryOf(const char* name, const char* workstationId) {
  int16_t index = 0;
  if (SEARCHLTABLE(name, workstationId, 0, &index, LOOKUP_BY_NAME) == LOOKUP_NOT_FOUND) return -1;
  return index;
}

// Gives a one-way message to the entry's process and writes it into its input queue.
void deliverOneWay(ServerEntry& entry, uint32_t message, uint32_t size, uint32_t priority) {
  GivenMessage given{};
  uint32_t rc = GiveMessageUndoable(message, entry.processId, PAG_READ | PAG_WRITE, &given);
  if (rc == ERROR_GIVE_NO_PROCESS || rc == ERROR_GIVE_PROCESS_GONE) {
    HUB_LOG(LOG_PLATFORM, RC_L5);
    return;
  }
  if (rc != 0) HUB_FATAL(LOG_OS_ERROR, rc);
  CprbImage* block = sharedPointer<CprbImage>(message);
  uint32_t parameters = message + CPRB_LENGTH;
  uint32_t data = parameters + block->orvqparml;
  block->orvqparm = parameters;
  block->orvrparm = parameters;
  block->orvqdata = data;
  block->orvrdata = data;
  block->orvelement = message;
  rc = DosWriteQueue(entry.inputQueue, ROUTER_ONE_WAY, size, message, priority);
  if (rc == ERROR_QUE_OWNER_GONE)
    HUB_LOG(LOG_PLATFORM, RC_L5);
  else if (rc != 0)
    HUB_LOG(LOG_OS_ERROR, rc);
  // Not queued: the process will never know of the message, so it must not hold it.
  if (rc != 0) TakeBackMessage(given);
  DosSleep(0);
}

// A one-way request for another workstation goes to the communication server that reaches
// it; one for a workstation without a route disappears.
void forwardOneWay(const CprbImage* block, uint32_t message, uint32_t size, uint32_t priority) {
  InfoPool* pool = hubState().pool;
  const WorkstationEntry* station = workstationEntry(pool, block->orvdest_pc_id);
  if (station == nullptr || station->route == ROUTE_NONE) return;
  uint16_t server = communicationServerFor(pool, block->orvdest_pc_id);
  if (server >= INFOPOOL_SERVERS || pool->servers[server].kind == SERVER_FREE) {
    HUB_LOG(LOG_PLATFORM, RC_LE);
    return;
  }
  GivenMessage given{};
  uint32_t rc = GiveMessageUndoable(message, pool->servers[server].processId,
                                    PAG_READ | PAG_WRITE, &given);
  if (rc == ERROR_GIVE_NO_PROCESS || rc == ERROR_GIVE_PROCESS_GONE) {
    HUB_LOG(LOG_PLATFORM, RC_LE);
    return;
  }
  if (rc != 0) HUB_FATAL(LOG_OS_ERROR, rc);
  Forwarding what{ELEMENT_ONE_WAY, nullptr, message, size, block->orvdest_pc_id, 0, 0, priority};
  rc = sendForwarding(server, what);
  if (rc == ERROR_QUE_OWNER_GONE)
    HUB_LOG(LOG_PLATFORM, RC_LE);
  else if (rc != 0)
    HUB_LOG(LOG_OS_ERROR, rc);
  if (rc != 0) TakeBackMessage(given);
}

void RouteOneWay(uint32_t message, uint32_t size, uint32_t priority, uint32_t writer) {
  HubState& hub = hubState();
  InfoPool* pool = hub.pool;
  CprbImage* block = queuedOneWay(message, size);
  if (block == nullptr) {
    HUB_LOG(LOG_PLATFORM, RC_BAD_ELEMENT);
    return;
  }
  // Traced once its block is known to be readable, like the elements of the other codes.
  hubTraceBlock(TRACE_ROUTER, TRACE_POINT_IN, block);
  if (ReturnCode refused = writerClaims(pool, *block, writer)) {
    HUB_LOG(LOG_PLATFORM, refused);
    releaseQueued(message);
    return;
  }
  if (!isLocal(pool, block->orvdest_pc_id)) {
    forwardOneWay(block, message, size, priority);
    hubTraceBlock(TRACE_ROUTER, TRACE_POINT_ANSWER, block);
    releaseQueued(message);
    return;
  }
  hubTraceBlock(TRACE_ROUTER, TRACE_POINT_ANSWER, block);
  int target = -1;
  int16_t index = 0;
  if (block->orvpid_dest != 0) {
    if (FINDPID(pool->workstationId, block->orvpid_dest, &index) != LOOKUP_NOT_FOUND) target = index;
  } else {
    target = entryOf(block->orvserver, pool->workstationId);
    if (target >= 0) block->orvpid_dest = static_cast<uint16_t>(pool->servers[target].processId);
  }
  if (target < 0) {
    HUB_LOG(LOG_PLATFORM, RC_L5);
  } else {
    deliverOneWay(pool->servers[target], message, size, priority);
  }
  bool toSupervisor = target >= 0 && pool->servers[target].processId == hub.processId;
  if (!toSupervisor) releaseQueued(message);
}

// A forwarding request that came back refused ends the request it carried, as long as
// that element still carries the same request.
void FailForwardedRequest(const RequestElement* forwarding) {
  InfoPool* pool = hubState().pool;
  const CprbImage& block = forwarding->cprb;
  if (block.orvservrc == 0 || forwarding->kind == ELEMENT_ONE_WAY) return;
  RequestElement* carried = queuedElement(pool, forwarding->routing.requesterCprb);
  if (carried == nullptr || carried->cprb.orvseq != block.orvseq ||
      carried->cprb.orvload_stamp != block.orvload_stamp)
    return;
  ReturnCode code = block.orvservrc == SERVER_RC_REFUSED ? RC_LG : block.orvservrc;
  carried->cprb.orvretcode = code;
  carried->cprb.orvverb_type = CALL_STATE_COMPLETED;
  HUB_LOG(LOG_PLATFORM, code);
  postRequester(*carried);
}

// The reply travels in its message: the codes of the element go into the block at its head,
// so that a reply the supervisor or the router itself gave carries them too.
// False when this process may not write the message.
bool copyCodesIntoMessage(const RequestElement* element, uint32_t message) {
  uint32_t length = CPRB_LENGTH, flags = 0;
  if (message == 0 || DosQueryMem(sharedPointer<void>(message), &length, &flags) != 0 ||
      length < CPRB_LENGTH || (flags & PAG_FREE) || !(flags & PAG_WRITE))
    return false;
  CprbImage* head = sharedPointer<CprbImage>(message);
  const CprbImage& block = element->cprb;
  head->orvretcode = block.orvretcode;
  head->orvservrc = block.orvservrc;
  head->orvverb_type = block.orvverb_type;
  head->orvrepldplen = block.orvrepldplen;
  head->orvreplddlen = block.orvreplddlen;
  return true;
}

// The communication server whose process re-issued a request here, or NO_ROUTER.
uint16_t reissuingRouter(const InfoPool* pool, uint16_t processId) {
  for (uint16_t router : {pool->lanRouter, pool->otherRouter})
    if (router < INFOPOOL_SERVERS && pool->servers[router].processId == processId) return router;
  return NO_ROUTER;
}

// A reply for a requester on another workstation goes back through the communication
// server that reaches it. Without a route it cannot go on; it still goes to the
// communication server that re-issued the request, which holds its message until it has
// carried (or refused) the reply. The router never waits for one.
void forwardReply(RequestElement* element, uint32_t message, uint32_t priority) {
  InfoPool* pool = hubState().pool;
  CprbImage& block = element->cprb;
  const WorkstationEntry* station = workstationEntry(pool, block.orvpc_id);
  uint16_t server = communicationServerFor(pool, block.orvpc_id);
  if (station == nullptr || station->route == ROUTE_NONE) {
    HUB_LOG(LOG_PLATFORM, RC_L2);
    server = reissuingRouter(pool, element->routing.requesterPid);
    if (server == NO_ROUTER) return;
  }
  bool written = copyCodesIntoMessage(element, message);
  uint32_t length = uint32_t(CPRB_LENGTH) + block.orvrparml + block.orvreplddlen;
  memcpy(element->routing.targetWorkstation, block.orvpc_id, 2);
  Forwarding what{ELEMENT_REPLY,       nullptr,        message, length, block.orvpc_id,
                  block.orvseq,        block.orvload_stamp, priority};
  if (!written) what.platformCode = block.orvretcode;
  uint32_t rc = sendForwarding(server, what);
  if (rc == ERROR_QUE_OWNER_GONE)
    HUB_LOG(LOG_PLATFORM, RC_LE);
  else if (rc != 0)
    HUB_LOG(LOG_OS_ERROR, rc);
}

}  // namespace

uint32_t CheckAccess(const InfoPool* pool, const RequestElement* element, uint32_t writerPid) {
  if (pool->lanOptions[LAN_OPTION_ACCESS_CONTROL] == 0) return 0;
  const CprbImage& block = element->cprb;
  FunctionCode code = block.orvfunct;
  bool toManager = sameName(block.orvserver, MANAGER_NAME) && oneOf(code, MANAGER_OPEN_CODES);
  if (isLocal(pool, block.orvpc_id)) {
    if (pool->managerFilter != 0) return 0;
    if (sameName(block.orvserver, SUPERVISOR_NAME) && oneOf(code, SUPERVISOR_OPEN_CODES)) return 0;
    if (toManager) return 0;
    bool found = false;
    for (const ServerEntry& entry : pool->servers) {
      if (entry.kind == SERVER_FREE || entry.processId == 0 || entry.processId != writerPid ||
          !isLocal(pool, entry.workstationId))
        continue;
      if (entry.type != 'A') return 0;
      found = true;
    }
    return found ? RC_LJ : RC_L5;
  }
  if (block.orv_flags & FLAG_SENT_UNDER_ACCESS_CONTROL) return 0;
  if (toManager) return 0;
  return memcmp(block.orvresource_origin, TRUSTED_ORIGIN, 7) == 0 ? 0 : RC_LK;
}

void RouteReply(RequestElement* element, uint32_t message, uint32_t priority) {
  HubState& hub = hubState();
  InfoPool* pool = hub.pool;
  CprbImage& block = element->cprb;
  if (sameName(block.orvresource_origin, SUPERVISOR_NAME) && isLocal(pool, block.orvpc_id)) {
    // Only an element the supervisor itself sent carries a reply for it; one that merely
    // names it as the requester is dropped rather than acted on.
    bool own = element >= &pool->elements[ROUTER_ELEMENT_FIRST] &&
               element->routing.requesterPid == hub.processId;
    if (!own) {
      HUB_LOG(LOG_PLATFORM, RC_FALSE_SUPERVISOR);
      return;
    }
    hubTraceElement(TRACE_ROUTER, TRACE_POINT_ANSWER, element);
    if (block.orvfunct == FUNCTION_ES) {
      int index = entryOf(block.orvserver, block.orvdest_pc_id);
      if (index >= 0 && poolLock(pool->poolMutex) == 0) {
        pool->servers[index].state = 0;
        poolUnlock(pool->poolMutex);
      }
      // The stop's element was kept for this reply; now it may serve another request.
      uint32_t record = sharedAddressOf(element);
      GaltFreePool(&record);
      return;
    }
    if (block.orvfunct == FUNCTION_SD) {
      FailForwardedRequest(element);
      uint32_t record = sharedAddressOf(element);
      GaltFreePool(&record);
      return;
    }
    uint32_t rc = DosWriteQueue(hub.supervisorQueue, ROUTER_REPLY, message,
                                sharedAddressOf(element), priority);
    if (rc != 0) {
      // The supervisor thread never sees it: the element would stay taken for ever.
      HUB_LOG(LOG_OS_ERROR, rc);
      block.orvretcode = RC_OS;
      uint32_t record = sharedAddressOf(element);
      GaltFreePool(&record);
    }
    return;
  }
  if (isLocal(pool, block.orvpc_id)) {
    InspectManagerReply(element);
    hubTraceElement(TRACE_ROUTER, TRACE_POINT_ANSWER, element);
    postRequester(*element);
    return;
  }
  forwardReply(element, message, priority);
  uint32_t record = sharedAddressOf(element);
  GaltFreePool(&record);
}

namespace {

// A request whose requester gave it up before the router read it: its element is free, but
// its server was given the message at the send, and lets go of it only when its GETREQ32
// finds the request gone. The supervisor's own hold goes here. False when it is not such a
// request.
bool passGivenUp(uint32_t address, uint32_t message, uint32_t priority) {
  HubState& hub = hubState();
  InfoPool* pool = hub.pool;
  uint32_t first = sharedAddressOf(pool->elements);
  if (address < first || (address - first) % sizeof(RequestElement) != 0 ||
      (address - first) / sizeof(RequestElement) >= INFOPOOL_ELEMENTS)
    return false;
  const RequestElement& element = pool->elements[(address - first) / sizeof(RequestElement)];
  uint16_t index = element.routing.serverIndex;
  if (element.allocated || element.kind != ELEMENT_REQUEST || index >= INFOPOOL_SERVERS ||
      !isLocal(pool, element.routing.targetWorkstation) || message == 0)
    return false;
  const ServerEntry& entry = pool->servers[index];
  if (entry.kind == SERVER_FREE || entry.inputQueue == 0) return false;
  if (entry.processId == hub.processId) {
    if (ReleaseMessage(message) != 0) HUB_LOG(LOG_PLATFORM, RC_LB);
    return true;
  }
  uint32_t rc = DosWriteQueue(entry.inputQueue, ROUTER_REQUEST, message, address, priority);
  if (rc != 0 && rc != ERROR_QUE_OWNER_GONE) HUB_LOG(LOG_OS_ERROR, rc);
  return true;
}

}  // namespace

void RouterLoop() {
  HubState& hub = hubState();
  InfoPool* pool = hub.pool;
  while (!hub.stopRouter.load()) {
    RequestData request{};
    uint32_t length = 0, address = 0;
    uint8_t priority = 0;
    uint32_t rc = DosReadQueue(hub.routerQueue, &request, &length, &address, 0, QUE_WAIT,
                               &priority, 0);
    if (rc == ERROR_QUE_EMPTY) {
      HUB_LOG(LOG_OS_ERROR, rc);
      continue;
    }
    if (rc != 0) HUB_FATAL(LOG_OS_ERROR, rc);
    if (hub.stopRouter.load()) break;
    uint32_t code = request.requestWord;
    if (code == ROUTER_REQUEST || code == ROUTER_REPLY) {
      RequestElement* element = queuedElement(pool, address);
      if (element == nullptr) {
        if (code != ROUTER_REQUEST || !passGivenUp(address, length, priority))
          HUB_LOG(LOG_PLATFORM, RC_BAD_ELEMENT);
        continue;
      }
      hubTraceElement(TRACE_ROUTER, TRACE_POINT_IN, element);
      if (code == ROUTER_REQUEST && writerClaims(pool, element->cprb, request.processId) != 0)
        refuseClaims(element);
      else if (code == ROUTER_REQUEST && staleRequest(*element, length, request.processId))
        HUB_LOG(LOG_PLATFORM, RC_BAD_ELEMENT);  // delivered once already, or not this request's
      else if (code == ROUTER_REQUEST)
        RouteRequest(element, length, priority, request.processId);
      else if (!replyWriter(pool, *element, request.processId))
        HUB_LOG(LOG_PLATFORM, RC_BAD_ELEMENT);  // its requester waits on for the real one
      else
        RouteReply(element, length, priority);
    } else if (code == ROUTER_ONE_WAY) {
      RouteOneWay(address, length, priority, request.processId);
    } else {
      HUB_LOG(LOG_PLATFORM, RC_UNKNOWN_ROUTER_CODE);
    }
  }
}

// The router never reads the wake-up element's byte, and a private address has no place
// in a queue: the element names none.
void WakeRouter() { DosWriteQueue(hubState().routerQueue, ROUTER_WAKE_UP, 1, 0, 0); }
