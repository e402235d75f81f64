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
#include "supervisor/hub_log.h"
#include "supervisor/hub_messages.h"
#include "supervisor/hub_state.h"
#include "supervisor/hub_trace.h"

namespace {

constexpr ReturnCode RC_LK = returnCode('L', 'K');
constexpr ReturnCode RC_U5 = returnCode('U', '5');
constexpr ReturnCode RC_UNKNOWN_ROUTER_CODE = 0x01000C02;
constexpr uint32_t ERROR_QUE_EMPTY = 342;
constexpr uint32_t ERROR_QUE_OWNER_GONE = 337;
constexpr uint32_t ERROR_GIVE_NO_PROCESS = 5;
constexpr uint32_t ERROR_GIVE_PROCESS_GONE = 303;
constexpr uint32_t ERROR_ALREADY_POSTED = 299;
constexpr uint32_t ERROR_TOO_MANY_POSTS = 298;
constexpr uint32_t TRACE_POINT_IN = 1;
constexpr uint32_t TRACE_POINT_ANSWER = 129;
constexpr uint8_t FLAG_SENT_UNDER_ACCESS_CONTROL = 0x80;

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

// The element a queue entry names, or null when the address is no element of the pool.
RequestElement* elementAt(InfoPool* pool, uint32_t address) {
  uint32_t first = sharedAddressOf(pool->elements);
  if (address < first) return nullptr;
  uint32_t offset = address - first;
  if (offset % sizeof(RequestElement) != 0 || offset / sizeof(RequestElement) >= INFOPOOL_ELEMENTS)
    return nullptr;
  return &pool->elements[offset / sizeof(RequestElement)];
}

// A request that cannot be delivered goes back to its requester as if the server had replied.
void answer(RequestElement* element, uint32_t message, uint32_t priority, ReturnCode code) {
  element->cprb.orvretcode = code;
  element->cprb.orvverb_type = CALL_STATE_COMPLETED;
  HUB_LOG(LOG_PLATFORM, code);
  hubTraceElement(TRACE_ROUTER, TRACE_POINT_ANSWER, element);
  RouteReply(element, message, priority);
}

void RouteRequest(RequestElement* element, uint32_t message, uint32_t priority, uint32_t writer) {
  InfoPool* pool = hubState().pool;
  if (ReturnCode refused = CheckAccess(pool, element, writer)) {
    answer(element, message, priority, refused);
    return;
  }
  if (!isLocal(pool, element->cprb.orvdest_pc_id)) {
    // Requests for other workstations travel through a communication server, which this
    // router does not reach yet.
    answer(element, message, priority, RC_LE);
    return;
  }
  uint16_t index = element->routing.serverIndex;
  uint32_t queue = index < INFOPOOL_SERVERS ? pool->servers[index].inputQueue : 0;
  uint32_t rc = DosWriteQueue(queue, ROUTER_REQUEST, message, sharedAddressOf(element), priority);
  if (rc == ERROR_QUE_OWNER_GONE || queue == 0) {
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
void InspectManagerReply(RequestElement* element) {
  InfoPool* pool = hubState().pool;
  const CprbImage& block = element->cprb;
  if (!sameName(block.orvserver, MANAGER_NAME) || block.orvretcode != 0 ||
      (block.orvservrc != 0 && block.orvservrc != RC_U5))
    return;
  uint32_t need = 0, optionsAt = 0;
  if (block.orvfunct == FUNCTION_SN) need = 70, optionsAt = 60;
  if (block.orvfunct == FUNCTION_SO) need = 72, optionsAt = 62;
  uint32_t message = element->routing.message;
  uint32_t data = block.orvrdata;
  uint64_t messageEnd = uint64_t(message) + element->routing.messageLength;
  bool inside = data >= message && uint64_t(data) + need <= messageEnd;
  if (need == 0 || block.orvreplddlen < need || !inside) return;
  const uint8_t* bytes = sharedPointer<const uint8_t>(data);
  memcpy(pool->managerId, bytes, sizeof pool->managerId);
  memcpy(pool->managerOptions, bytes + optionsAt, sizeof pool->managerOptions);
  if (memchr(pool->managerOptions, 'F', strnlen(pool->managerOptions, sizeof pool->managerOptions)))
    pool->managerFilter = 1;
  if (ReleaseMessage(message) != 0) HUB_LOG(LOG_PLATFORM, RC_LB);
}

// Finds the entry of name on workstation, exactly or by pattern; -1 none.
int entryOf(const char* name, const char* workstationId) {
  int16_t index = 0;
  if (SEARCHLTABLE(name, workstationId, 0, &index, LOOKUP_BY_NAME) == LOOKUP_NOT_FOUND) return -1;
  return index;
}

// Gives a one-way message to the entry's process and writes it into its input queue.
void deliverOneWay(ServerEntry& entry, uint32_t message, uint32_t size, uint32_t priority) {
  uint32_t rc = GiveMessage(message, entry.processId, PAG_READ | PAG_WRITE);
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
  DosSleep(0);
}

// A one-way message must hold its block, parameter and data inside the segment it names.
bool oneWayFits(uint32_t message, uint32_t size) {
  if (size < CPRB_LENGTH) return false;
  uint32_t length = size, flags = 0;
  if (DosQueryMem(sharedPointer<void>(message), &length, &flags) != 0 || length < size ||
      (flags & PAG_FREE) || !(flags & PAG_READ))
    return false;
  const CprbImage* block = sharedPointer<const CprbImage>(message);
  return uint32_t(CPRB_LENGTH) + block->orvqparml + block->orvqdatal <= size;
}

void RouteOneWay(uint32_t message, uint32_t size, uint32_t priority) {
  HubState& hub = hubState();
  InfoPool* pool = hub.pool;
  if (!oneWayFits(message, size)) {
    HUB_LOG(LOG_PLATFORM, RC_BAD_ELEMENT);
    return;
  }
  CprbImage* block = sharedPointer<CprbImage>(message);
  if (!isLocal(pool, block->orvdest_pc_id)) {
    // Workstations are reached through a communication server, which this router does not
    // reach yet: the request is dropped as for a workstation without a route.
    if (ReleaseMessage(message) != 0) HUB_FATAL(LOG_OS_ERROR, RC_LB);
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
  if (!toSupervisor && ReleaseMessage(message) != 0) HUB_FATAL(LOG_OS_ERROR, RC_LB);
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
      // Forwarding requests are not sent yet; one that comes back is only freed.
      uint32_t record = sharedAddressOf(element);
      GaltFreePool(&record);
      return;
    }
    uint32_t rc = DosWriteQueue(hub.supervisorQueue, ROUTER_REPLY, message,
                                sharedAddressOf(element), priority);
    if (rc != 0) {
      HUB_LOG(LOG_OS_ERROR, rc);
      block.orvretcode = RC_OS;
    }
    return;
  }
  if (isLocal(pool, block.orvpc_id)) {
    InspectManagerReply(element);
    hubTraceElement(TRACE_ROUTER, TRACE_POINT_ANSWER, element);
    uint32_t rc = DosPostEventSem(element->routing.event);
    if (rc != 0 && rc != ERROR_TOO_MANY_POSTS && rc != ERROR_ALREADY_POSTED)
      HUB_FATAL(LOG_OS_ERROR, rc);
    return;
  }
  // A requester on another workstation is reached through a communication server, which
  // this router does not reach yet: the reply is dropped and its element freed.
  HUB_LOG(LOG_PLATFORM, RC_LE);
  uint32_t record = sharedAddressOf(element);
  GaltFreePool(&record);
}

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
      RequestElement* element = elementAt(pool, address);
      if (element == nullptr || !element->allocated) {
        HUB_LOG(LOG_PLATFORM, RC_BAD_ELEMENT);
        continue;
      }
      hubTraceElement(TRACE_ROUTER, TRACE_POINT_IN, element);
      if (code == ROUTER_REQUEST)
        RouteRequest(element, length, priority, request.processId);
      else
        RouteReply(element, length, priority);
    } else if (code == ROUTER_ONE_WAY) {
      RouteOneWay(address, length, priority);
    } else {
      HUB_LOG(LOG_PLATFORM, RC_UNKNOWN_ROUTER_CODE);
    }
  }
}

// The router never reads the wake-up element's byte, and a private address has no place
// in a queue: the element names none.
void WakeRouter() { DosWriteQueue(hubState().routerQueue, ROUTER_WAKE_UP, 1, 0, 0); }
