// The one-way send.
#include "runtime/oneway.h"

#include <cstring>

#include "portability/queues.h"
#include "runtime/attach.h"
#include "runtime/elements.h"
#include "runtime/request_state.h"

ReturnCode sendOneWay(const CPRB& given, bool atExit) {
  AttachState& state = attachState();
  InfoPool* pool = requestPool();
  CPRB block = given;
  if (!(block.orv_flags & CPRB_FLAG_PLATFORM_COPY)) block.orvpid_origin = uint16_t(state.processId);
  uint32_t size = CPRB_LENGTH + uint32_t(block.orvqparml) + block.orvqdatal;
  uint32_t message = 0;
  if (ReturnCode rc = messageAllocate(&message, size)) {
    REQUEST_LOG('E', rc, "ZAVEL/NT");
    return rc;
  }
  uint32_t rc = messageGive(message, state.routerOwner);
  if (rc == 5 || rc == 303) {
    REQUEST_LOG('E', RC_NOT_LOADED, "ZAVEL/NT");
    messageRelease(message);
    return RC_OK;
  }
  if (rc != 0) {
    if (!atExit) REQUEST_FATAL(rc);
    REQUEST_LOG('E', rc, "OS ERROR");
    messageRelease(message);
    return RC_OS;
  }
  if (pool->lanOptions[LAN_OPTION_ACCESS_CONTROL]) block.orv_flags |= CPRB_FLAG_ACCESS_CONTROL;
  block.orv_flags |= CPRB_FLAG_PLATFORM_COPY;
  uint8_t* bytes = static_cast<uint8_t*>(pointerAt(message));
  if (block.orvqparml) memcpy(bytes + CPRB_LENGTH, given.orvqparm, block.orvqparml);
  if (block.orvqdatal)
    memcpy(bytes + CPRB_LENGTH + block.orvqparml, given.orvqdata, block.orvqdatal);
  block.orvqparm = block.orvqparml ? bytes + CPRB_LENGTH : nullptr;
  block.orvqdata = block.orvqdatal ? bytes + CPRB_LENGTH + block.orvqparml : nullptr;
  block.orvrparm = nullptr;
  block.orvrdata = nullptr;
  block.orvrparml = block.orvrdatal = 0;
  block.orvelement = bytes;
  CprbImage image{};
  imageOf(block, &image);
  memcpy(bytes, &image, sizeof image);
  rc = DosWriteQueue(state.routerQueue, ROUTER_ONE_WAY, size, message, MESSAGE_PRIORITY);
  if (rc == 337 || (rc != 0 && atExit)) {
    REQUEST_LOG('E', rc, "ZAVEL/NT");
    messageRelease(message);
    return rc == 337 ? RC_OK : RC_OS;
  }
  if (rc != 0) REQUEST_FATAL(rc);
  bool toSelf = block.orvpid_dest == uint16_t(state.processId) &&
                memcmp(block.orvdest_pc_id, pool->workstationId, 2) == 0;
  if (!toSelf) messageRelease(message);
  return RC_OK;
}

