// "II", "LI", "CR", "RT" and the "ES" check, on the InfoPool's server table.
#include "runtime/server_table_functions.h"

#include <cstddef>
#include <cstring>

#include "runtime/attach.h"
#include "runtime/chkcprb.h"
#include "runtime/elements.h"
#include "runtime/lookups.h"
#include "runtime/request_state.h"
#include "runtime/server_status.h"
#include "runtime/supervisor_functions.h"

namespace {

constexpr uint16_t ROUTER_DATA_LENGTH = 32;  // a router's registration data
constexpr ReturnCode RC_P3 = returnCode('P', '3');
constexpr uint16_t CHANGE_PARAMETER_LENGTH = 12;
constexpr uint32_t CHANGE_NOT_FOUND = 0x0000FFFF;
constexpr uint16_t OPTIONS_REPLY_LENGTH = 12;

constexpr uint16_t STATUS_ENTRY_SIZE = sizeof(ServerStatusEntry);

uint16_t answer(CPRB* block, ReturnCode code) {
  block->orvservrc = code;
  return apiResult(code);
}

uint16_t refuse(CPRB* block, ReturnCode code) {
  block->orvretcode = code;
  return apiResult(code);
}

bool allZero(const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The send tests the reply areas of a block with a notification only when the reply is
// collected; these functions write them at once, so they test them first.
bool replyAreasRefused(CPRB* block, RequestControl* control, uint16_t* result) {
  if (control == nullptr || control->notification == nullptr) return false;
  ReturnCode rc = CHKCPRB(block, nullptr, REQUEST_AREAS_LIMIT, CHECK_WAIT_LIST);
  if (rc == RC_OK) return false;
  *result = refuse(block, rc);
  return true;
}

// Every used entry is counted; those that fit the reply data are written in order.
uint16_t statusList(CPRB* block) {
  if (block->orvrparml < 2) return answer(block, RC_P3);
  const InfoPool* pool = requestPool();
  uint8_t* out = static_cast<uint8_t*>(block->orvrdata);
  uint32_t counted = 0, written = 0;
  for (const ServerEntry& entry : pool->servers) {
    if (entry.kind == SERVER_FREE) continue;
    ++counted;
    if ((written + 1) * STATUS_ENTRY_SIZE > block->orvrdatal) continue;
    ServerStatusEntry status{};
    status.kind = entry.kind;
    memcpy(status.target, entry.target, 8);
    memcpy(status.name, entry.name, 8);
    memcpy(status.workstationId, entry.workstationId, 2);
    status.platform = entry.platform;
    status.state = entry.state;
    status.processId = entry.processId;
    memcpy(out + written * STATUS_ENTRY_SIZE, &status, STATUS_ENTRY_SIZE);
    ++written;
  }
  block->orvreplddlen = uint16_t(written * STATUS_ENTRY_SIZE);
  uint16_t needed = uint16_t(counted * STATUS_ENTRY_SIZE);
  memcpy(block->orvrparm, &needed, sizeof needed);
  block->orvrepldplen = sizeof needed;
  if (block->orvrdatal == 0) return answer(block, 0);  // a size query
  if (block->orvrdatal < STATUS_ENTRY_SIZE || written < counted) return answer(block, RC_P3);
  return answer(block, 0);
}

uint16_t workstationAndSuffix(CPRB* block) {
  const InfoPool* pool = requestPool();
  uint16_t due = allZero(pool->suffix, sizeof pool->suffix) ? 2 : 10;
  if (block->orvrdatal < due) return answer(block, RC_P3);
  uint8_t* out = static_cast<uint8_t*>(block->orvrdata);
  memcpy(out, pool->workstationId, 2);
  if (due == 10) memcpy(out + 2, pool->suffix, 8);
  block->orvreplddlen = due;
  return answer(block, 0);
}

}  // namespace

uint16_t serverStatusFunction(CPRB* block, RequestControl* control) {
  uint16_t refused = 0;
  if (replyAreasRefused(block, control, &refused)) return refused;
  if (block->orvqparml < 1) return refuse(block, RC_PARAMETER_SHORT);
  switch (static_cast<const char*>(block->orvqparm)[0]) {
    case 'T':
      return statusList(block);
    case 'L':
      return workstationAndSuffix(block);
    default:
      return answer(block, RC_P2);
  }
}

// The option bytes of lanOptions as flags, the system manager's option letters and its id.
uint16_t networkOptionsFunction(CPRB* block, RequestControl* control) {
  uint16_t refused = 0;
  if (replyAreasRefused(block, control, &refused)) return refused;
  if (block->orvrdatal < OPTIONS_REPLY_LENGTH) return refuse(block, RC_P2);
  const InfoPool* pool = requestPool();
  static const uint8_t OPTION_FLAGS[6] = {0x08, 0x10, 0x40, 0x80, 0x20, 0x04};
  static const struct {
    char letter;
    uint8_t flag;
  } MANAGER_LETTERS[6] = {{'A', 0x80}, {'O', 0x40}, {'M', 0x20},
                          {'F', 0x10}, {'S', 0x08}, {'R', 0x04}};
  uint8_t reply[OPTIONS_REPLY_LENGTH] = {};
  for (int i = 0; i < 6; ++i)
    if (pool->lanOptions[i] != 0) reply[0] |= OPTION_FLAGS[i];
  for (const auto& option : MANAGER_LETTERS)
    if (memchr(pool->managerOptions, option.letter, sizeof pool->managerOptions))
      reply[2] |= option.flag;
  bool manager = !allZero(pool->managerId, sizeof pool->managerId);
  uint16_t length = 4;
  if (manager) {
    reply[3] = 0x01;
    memcpy(reply + 4, pool->managerId, 8);
    length = OPTIONS_REPLY_LENGTH;
  }
  memcpy(block->orvrdata, reply, length);
  block->orvreplddlen = length;
  return answer(block, 0);
}

// The first used entry whose target is the name gets the parameter's workstation.
uint16_t changeWorkstationFunction(CPRB* block, RequestControl*) {
  if (block->orvqparml != CHANGE_PARAMETER_LENGTH) return refuse(block, RC_PARAMETER_SHORT);
  const char* parameter = static_cast<const char*>(block->orvqparm);
  InfoPool* pool = requestPool();
  if (uint32_t rc = poolLock(pool->poolMutex)) REQUEST_FATAL(rc);
  bool changed = false;
  for (ServerEntry& entry : pool->servers)
    if (entry.kind != SERVER_FREE && memcmp(entry.target, parameter, 8) == 0) {
      memcpy(entry.workstationId, parameter + 8, 2);
      changed = true;
      break;
    }
  poolUnlock(pool->poolMutex);
  if (!changed) {
    block->orvservrc = CHANGE_NOT_FOUND;
    return uint16_t(CHANGE_NOT_FOUND);
  }
  return answer(block, 0);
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
  if (block->orvqdatal == ROUTER_DATA_LENGTH) {
    // The 32 bytes go into the six 12-byte slots in pieces of 6, 6, 4, 6, 6 and 4; the rest
    // of each slot stays 0, which is how "SI" hands them to the communication servers.
    static const uint8_t pieces[6] = {6, 6, 4, 6, 6, 4};
    const uint8_t* data = static_cast<const uint8_t*>(block->orvqdata);
    memset(pool->routerData, 0, sizeof pool->routerData);
    for (int slot = 0; slot < 6; data += pieces[slot], ++slot)
      memcpy(pool->routerData[slot], data, pieces[slot]);
  }
  poolUnlock(pool->poolMutex);
  block->orvservrc = 0;
  return 0;
}

// Checked here, answered by the supervisor.
uint16_t endServerFunction(CPRB* block, RequestControl* control) {
  uint16_t data = block->orvqdatal, parameter = block->orvqparml;
  if (data != 0 && data != 2 && data != 8) return refuse(block, RC_UNEXPECTED_DATA);
  if (parameter > 2) return refuse(block, RC_PARAMETER_SHORT);
  return sendToSupervisor(block, control);
}
