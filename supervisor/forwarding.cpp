// Forwarding requests (see forwarding.h).
#include "supervisor/forwarding.h"

#include <cstring>

#include "portability/queues.h"
#include "runtime/codes.h"
#include "runtime/elements.h"
#include "supervisor/hub_log.h"
#include "supervisor/hub_state.h"
#include "supervisor/queue_checks.h"

namespace {
constexpr FunctionCode FUNCTION_SD = functionCode('S', 'D');
constexpr uint32_t ERROR_QUE_OWNER_GONE = 337;
}  // namespace

WorkstationEntry* workstationEntry(InfoPool* pool, const char* id) {
  uint16_t count = pool->workstationCount;  // packed: read once, by value
  if (count > INFOPOOL_WORKSTATIONS) count = INFOPOOL_WORKSTATIONS;
  for (uint16_t i = 0; i < count; ++i)
    if (memcmp(pool->workstations[i].id, id, 2) == 0) return &pool->workstations[i];
  return nullptr;
}

uint16_t communicationServerFor(const InfoPool* pool, const char* workstationId) {
  const WorkstationEntry* station = workstationEntry(const_cast<InfoPool*>(pool), workstationId);
  char route = station ? station->route : ROUTE_NONE;
  uint16_t lan = pool->lanRouter, other = pool->otherRouter;  // packed: by value
  return route == ROUTE_LAN ? lan : other;
}

uint32_t sendForwarding(uint16_t server, const Forwarding& what) {
  HubState& hub = hubState();
  InfoPool* pool = hub.pool;
  if (server >= INFOPOOL_SERVERS || pool->servers[server].kind == SERVER_FREE)
    return ERROR_QUE_OWNER_GONE;
  const ServerEntry& router = pool->servers[server];
  uint32_t record = 0;
  if (GaltAllocPool(&record, ELEMENT_RANGE_ROUTER) != RC_OK) HUB_FATAL(LOG_PLATFORM, RC_LG);
  RequestElement* element = sharedPointer<RequestElement>(record);
  CprbImage block = newRequestBlock<CprbImage>(FUNCTION_SD, router.name);
  block.orvverb_type = CALL_STATE_IN_PROGRESS;
  memcpy(block.orvresource_origin, SUPERVISOR_NAME, 8);
  memcpy(block.orvpc_id, pool->workstationId, 2);
  memcpy(block.orvdest_pc_id, pool->workstationId, 2);
  block.orvpid_origin = static_cast<uint16_t>(hub.processId);
  block.orvpid_dest = static_cast<uint16_t>(router.processId);
  // The workstation id of the parameter is kept in the element itself, which every process
  // of the workstation sees; a router element has no notification to keep there.
  element->notifyWindow = 0;
  element->notifyMessage = 0;
  memcpy(&element->notifyMessage, what.workstationId, 2);
  if (what.kind == ELEMENT_REPLY) element->notifyWindow = what.platformCode;
  block.orvqparm = sharedAddressOf(&element->notifyMessage);
  block.orvqparml = 2;
  block.orvqdata = what.message;
  block.orvqdatal = static_cast<uint16_t>(what.length);
  block.orvelement = record;
  // The receiver takes a request whose message names another sequence number or load
  // stamp than its element for one given up: the "SD" carries those of its message's head.
  const CprbImage* head = sharedPointer<const CprbImage>(what.message);
  block.orvseq = what.carried ? what.sequence : head->orvseq;
  block.orvload_stamp = what.carried ? what.loadStamp : head->orvload_stamp;
  element->cprb = block;
  element->kind = what.kind;
  element->routing.requesterPid = static_cast<uint16_t>(hub.processId);
  element->routing.serverIndex = server;
  element->routing.requesterCprb = what.carried ? sharedAddressOf(what.carried) : 0;
  element->routing.message = what.message;
  element->routing.messageLength = static_cast<uint16_t>(what.length);
  memcpy(element->routing.targetWorkstation, pool->workstationId, 2);
  // The communication server answers the "SD" and brings back the reply of what it carries.
  noteGiven(element, router.processId);
  if (what.carried) noteGiven(what.carried, router.processId);
  uint32_t rc = DosWriteQueue(router.requestQueue, 1, what.message, record, what.priority);
  if (rc != 0) GaltFreePool(&record);
  // Its GETREQ32 may be the reader of its input queue, asleep on that one.
  if (rc == 0) DosWriteQueue(router.inputQueue, 0, 0, 0, 0);
  return rc;
}
