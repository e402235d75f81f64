// "II", "LI", "CR", "RT" and the "ES" check, on the InfoPool's server table.
#include "runtime/server_table_functions.h"

#include <cstring>

#include "runtime/attach.h"
#include "runtime/elements.h"
#include "runtime/lookups.h"
#include "runtime/request_state.h"
#include "runtime/supervisor_functions.h"

namespace {

constexpr uint16_t ROUTER_DATA_LENGTH = 32;  // a router's registration data

}  // namespace

uint16_t serverStatusFunction(CPRB* block, RequestControl* control) {
  return supervisorFunctionNotSupported(block, control);
}

uint16_t networkOptionsFunction(CPRB* block, RequestControl* control) {
  return supervisorFunctionNotSupported(block, control);
}

uint16_t changeWorkstationFunction(CPRB* block, RequestControl* control) {
  return supervisorFunctionNotSupported(block, control);
}

// The caller's own entry becomes the link router "LAN     ", or the other one.
uint16_t registerRouterFunction(CPRB* block, RequestControl*) {
  InfoPool* pool = requestPool();
  int16_t index = 0;
  uint16_t found = FINDPID(block->orvpc_id, block->orvpid_origin, &index);
  if (found != LOOKUP_EXACT) {
    block->orvservrc = RC_L5;
    return found;
  }
  if (block->orvqdatal != 0 && block->orvqdatal != ROUTER_DATA_LENGTH) {
    block->orvretcode = RC_UNEXPECTED_DATA;
    return apiResult(RC_UNEXPECTED_DATA);
  }
  if (uint32_t rc = poolLock(pool->poolMutex)) REQUEST_FATAL(rc);
  bool lan = memcmp(pool->servers[index].name, "LAN     ", 8) == 0;
  if (lan)
    pool->lanRouter = uint16_t(index);
  else
    pool->otherRouter = uint16_t(index);
  if (block->orvqdatal == ROUTER_DATA_LENGTH)
    memcpy(pool->routerData, block->orvqdata, ROUTER_DATA_LENGTH);
  poolUnlock(pool->poolMutex);
  block->orvservrc = 0;
  return 0;
}

uint16_t endServerFunction(CPRB* block, RequestControl* control) {
  return sendToSupervisor(block, control);
}
