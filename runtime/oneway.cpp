// RMTAREQ32 and the one-way send.
#include "runtime/oneway.h"

#include <cstring>

#include "portability/memory.h"
#include "portability/queues.h"
#include "runtime/attach.h"
#include "runtime/chkcprb.h"
#include "runtime/elements.h"
#include "runtime/link_road.h"
#include "runtime/lookups.h"
#include "runtime/oneshot_timer.h"
#include "runtime/request_state.h"
#include "runtime/requests.h"

namespace {

// Checks a one-way request, decides where it goes and puts it into a shared message that travels
// without a reply. RMTAREQ32 validates the caller's block, obtains the info pool and stamps the
// sender's identity, then hands over to toSupervisor or toServer. The first picks a handler by
// function code, the second settles the workstation and checks that it can be reached. Apart from
// the timer arming, both ways end in sendOneWay, which builds the message and offers it to a link
// router or writes it to the router queue. The routing helpers read the pool, so they must run
// between GETINFOPOOL and FREEINFOPOOL.
ReturnCode fail(CPRB* block, ReturnCode rc) {
  block->orvretcode = rc;
  block->orvverb_type = CALL_STATE_ONE_WAY;
  return rc;
}

bool isSupervisorName(const char* name) { return memcmp(name, SUPERVISOR_NAME, 8) == 0; }

// Process ids are cut to their low 16 bits, the width in which a block carries them.
uint32_t self() { return attachState().processId & 0xFFFF; }

// ---- Functions to "HUB     " ----

ReturnCode toSupervisorProcess(CPRB* block) {
  // The supervisor is addressed by the process that owns the router, so whatever process id the
  // caller put here is overwritten.
  block->orvpid_dest = uint16_t(attachState().routerOwner);
  return sendOneWay(*block);
}

ReturnCode registration(CPRB* block) {
  // Fewer than 6 data bytes are accepted only when the block already carries the registration
  // flag.
  if (block->orvqdatal < 6 && !(block->orv_flags & CPRB_FLAG_REGISTRATION))
    return RC_UNEXPECTED_DATA;
  return sendOneWay(*block);
}

// Handled inside this process: no message is built, and the timer's own code becomes the result of
// the request.
ReturnCode armTimer(CPRB* block) {
  if (block->orvqdatal != 0 || block->orvrdatal != 0) return RC_UNEXPECTED_DATA;
  if (block->orvqparml < 2) return RC_PARAMETER_SHORT;
  uint16_t value = 0;
  memcpy(&value, block->orvqparm, 2);
  return oneShotTimerArm(value);
}

ReturnCode handOver(CPRB* block) {
  if (block->orvqdatal != 0 || block->orvrdatal != 0) return RC_UNEXPECTED_DATA;
  if (block->orvqparml < 3) return RC_PARAMETER_SHORT;
  return sendOneWay(*block);
}

ReturnCode registrationQuery(CPRB* block) {
  if (block->orvqdatal < 7) return RC_UNEXPECTED_DATA;
  return toSupervisorProcess(block);
}

ReturnCode registrationNotice(CPRB* block) {
  block->orv_flags |= CPRB_FLAG_REGISTRATION;
  return sendOneWay(*block);
}

struct SupervisorOneWayRow {
  FunctionCode code;
  ReturnCode (*run)(CPRB* block);
};

// toSupervisor runs each row whose code matches and does not stop at the first, so a code must be
// listed once; listed twice, its request would be carried out twice.
const SupervisorOneWayRow SUPERVISOR_ONE_WAY[] = {
    {FUNCTION_IS, toSupervisorProcess},
    {FUNCTION_RESOURCES_UP, toSupervisorProcess},
    {FUNCTION_RESOURCES_DOWN, toSupervisorProcess},
    {FUNCTION_Z1, registration},
    {FUNCTION_Z3, registration},
    {FUNCTION_Z4, armTimer},
    {FUNCTION_Z5, handOver},
    {FUNCTION_Z7, registrationQuery},
    {FUNCTION_ZN, registrationNotice},
};

// Under access control only this workstation's servers may address the supervisor.
ReturnCode supervisorAccess(const CPRB& block) {
  InfoPool* pool = requestPool();
  // The check applies only with access control on and no manager filter set. "IS" is exempt as
  // well, whoever sends it.
  if (!pool->lanOptions[LAN_OPTION_ACCESS_CONTROL] || pool->managerFilter != 0 ||
      block.orvfunct == FUNCTION_IS)
    return RC_OK;
  int16_t index = 0;
  // A process without an exact server entry gets RC_L5; one whose entry is of the application type
  // gets RC_LJ.
  if (FINDPID(pool->workstationId, self(), &index) != LOOKUP_EXACT) return RC_L5;
  return pool->servers[index].type == REGISTER_APPLICATION ? RC_LJ : RC_OK;
}

ReturnCode toSupervisor(CPRB* block) {
  // The supervisor of this workstation, unless the caller names another. A "ZN" handed over
  // to a server names the server's process, and with it its workstation.
  const char* dest = block->orvdest_pc_id;
  // Two blanks and two zero bytes both count as no workstation named.
  bool named = !(dest[0] == ' ' && dest[1] == ' ') && !(dest[0] == 0 && dest[1] == 0);
  bool handedOver = block->orvfunct == FUNCTION_ZN && (block->orv_flags & CPRB_FLAG_HAND_OVER) &&
                    block->orvpid_dest != 0 && named;
  if (!(block->orv_flags & CPRB_FLAG_DESTINATION) && !handedOver)
    memcpy(block->orvdest_pc_id, requestPool()->workstationId, 2);
  ReturnCode rc = supervisorAccess(*block);
  if (rc == RC_OK) {
    // RC_P1 stands unless a row of the table takes the function code.
    rc = RC_P1;
    for (const SupervisorOneWayRow& row : SUPERVISOR_ONE_WAY)
      if (row.code == block->orvfunct) rc = row.run(block);
  }
  // The service code is set on success too, while orvretcode keeps the 0 that RMTAREQ32 stored
  // unless something failed.
  block->orvservrc = rc;
  if (rc != RC_OK) block->orvretcode = rc;
  return rc;
}

// ---- Any other server ----

ReturnCode toServer(CPRB* block) {
  InfoPool* pool = requestPool();
  // A destination the caller names is kept: only a server sought by name takes the
  // workstation of the first routable entry, which may be a local one of the same name.
  if (!(block->orv_flags & (CPRB_FLAG_PLATFORM_COPY | CPRB_FLAG_DESTINATION))) {
    int16_t index = 0;
    // index is where the search starts and where it reports its hit, so it must be moved past an
    // entry that is not routable or the same one would be found again.
    while (FINDSRV(block->orvserver, &index, LOOKUP_BY_NAME) != LOOKUP_NOT_FOUND) {
      const ServerEntry& entry = pool->servers[index];
      if (entry.kind == SERVER_ROUTABLE) {
        memcpy(block->orvdest_pc_id, entry.workstationId, 2);
        // The entry's target replaces the requested name, except where the comparison reports a
        // pattern; then the caller's name travels on.
        if (MOREGENERAL(block->orvserver, entry.target, 8) != LOOKUP_PATTERN)
          memcpy(block->orvserver, entry.target, 8);
        break;
      }
      ++index;
    }
  }
  if (!isLocalWorkstation(block->orvdest_pc_id)) {
    if (pool->lanRouter == NO_ROUTER && pool->otherRouter == NO_ROUTER) return fail(block, RC_LE);
    const WorkstationEntry* station = nullptr;
    // The count is read from the shared pool, so it is capped at the array's size before it bounds
    // the loop.
    uint16_t count = pool->workstationCount;
    if (count > INFOPOOL_WORKSTATIONS) count = INFOPOOL_WORKSTATIONS;
    for (uint16_t i = 0; i < count && station == nullptr; ++i)
      if (memcmp(pool->workstations[i].id, block->orvdest_pc_id, 2) == 0)
        station = &pool->workstations[i];
    if (station == nullptr) return fail(block, RC_L3);
    if (station->up != 1) return fail(block, RC_L2);
  }
  ReturnCode rc = sendOneWay(*block);
  if (rc != RC_OK) fail(block, rc);
  return rc;
}

// The link router that carries a one-way request to workstation id past the router, as
// the router would hand it on: 0 when the router's part is wanted or no route leads there.
uint32_t oneWayCarrier(const char* id) {
  InfoPool* pool = requestPool();
  const WorkstationEntry* station = workstationOf(id);
  // A result of 0 is no error: sendOneWay then takes the ordinary way through the router.
  if (routerPartWanted(pool) || station == nullptr || station->route == ROUTE_NONE) return 0;
  uint16_t router = linkRouterFor(station);
  return router < INFOPOOL_SERVERS ? pool->servers[router].processId : 0;
}

}  // namespace

ReturnCode sendOneWay(const CPRB& given, bool atExit) {
  AttachState& state = attachState();
  InfoPool* pool = requestPool();
  // The work is done on a copy, so the caller's block keeps its own flags and area addresses.
  CPRB block = given;
  if (!(block.orv_flags & CPRB_FLAG_PLATFORM_COPY)) block.orvpid_origin = uint16_t(state.processId);
  // The message holds the block, then the parameter, then the data, without gaps: a 3-byte
  // parameter puts the data at CPRB_LENGTH + 3.
  uint32_t size = CPRB_LENGTH + uint32_t(block.orvqparml) + block.orvqdatal;
  uint32_t message = 0;
  if (ReturnCode rc = messageAllocate(&message, size)) {
    REQUEST_LOG('E', rc, "ZAVEL/NT");
    return rc;
  }
  // For another workstation its link router may take it itself (carryPastRouter).
  bool local = memcmp(block.orvdest_pc_id, pool->workstationId, 2) == 0;
  uint32_t carrier = local ? 0 : oneWayCarrier(block.orvdest_pc_id);
  bool added = false;
  // added records whether this call gave the carrier its access, which decides below whether it
  // may be taken back. If the giving fails, the router's way is used.
  if (carrier != 0 && DosGiveSharedMemUndoable(message, carrier, PAG_READ | PAG_WRITE, &added) != 0)
    carrier = 0;
  // While a carrier is in play the router is not given the message; that is made up for below if
  // the carrier declines.
  uint32_t rc = carrier != 0 ? 0 : messageGive(message, state.routerOwner);
  if (rc == 5 || rc == 303) {
    // The router's process has gone: nothing can travel.
    REQUEST_LOG('E', RC_NOT_LOADED, "ZAVEL/NT");
    messageRelease(message);
    return RC_NOT_LOADED;
  }
  if (rc != 0) {
    // During process exit a failure is logged and returned instead of ending the process a second
    // way.
    if (!atExit) REQUEST_FATAL(rc);
    REQUEST_LOG('E', rc, "OS ERROR");
    messageRelease(message);
    return RC_OS;
  }
  if (pool->lanOptions[LAN_OPTION_ACCESS_CONTROL]) block.orv_flags |= CPRB_FLAG_ACCESS_CONTROL;
  block.orv_flags |= CPRB_FLAG_PLATFORM_COPY;
  uint8_t* bytes = static_cast<uint8_t*>(pointerAt(message));
  // The bytes come from given, because the addresses in block are about to be turned to the
  // message.
  if (block.orvqparml) memcpy(bytes + CPRB_LENGTH, given.orvqparm, block.orvqparml);
  if (block.orvqdatal)
    memcpy(bytes + CPRB_LENGTH + block.orvqparml, given.orvqdata, block.orvqdatal);
  block.orvqparm = block.orvqparml ? bytes + CPRB_LENGTH : nullptr;
  block.orvqdata = block.orvqdatal ? bytes + CPRB_LENGTH + block.orvqparml : nullptr;
  // No reply comes back, so the reply areas are cleared and the receiver sees none of the sender's
  // addresses.
  block.orvrparm = nullptr;
  block.orvrdata = nullptr;
  block.orvrparml = block.orvrdatal = 0;
  block.orvelement = bytes;
  CprbImage image{};
  imageOf(block, &image);
  if (!local) {
    // Beyond this workstation the areas are found by their offsets in the message.
    image.orvqparm = CPRB_LENGTH;
    image.orvqdata = CPRB_LENGTH + uint32_t(block.orvqparml);
  }
  // The block must be in place before the message is offered to anyone, since the receiver may
  // read it at once.
  memcpy(bytes, &image, sizeof image);
  if (carrier != 0 && carryPastRouter(carrier, ROUTER_ONE_WAY, size, message)) {
    messageRelease(message);
    return RC_OK;
  }
  if (carrier != 0) {
    // Not taken: the router's way, and the link router must not hold what it never saw.
    if (added) DosTakeBackSharedMem(message, carrier);
    // The router was passed over earlier and needs access now, before its queue entry names this
    // message.
    if ((rc = messageGive(message, state.routerOwner)) != 0) {
      REQUEST_LOG('E', RC_NOT_LOADED, "ZAVEL/NT");
      messageRelease(message);
      return RC_NOT_LOADED;
    }
  }
  rc = DosWriteQueue(state.routerQueue, ROUTER_ONE_WAY, size, message, MESSAGE_PRIORITY);
  if (rc == 337 || (rc != 0 && atExit)) {
    REQUEST_LOG('E', rc, "ZAVEL/NT");
    messageRelease(message);
    return rc == 337 ? RC_NOT_LOADED : RC_OS;
  }
  if (rc != 0) REQUEST_FATAL(rc);
  // A message to this very process stays mapped, because the receiving side reads it through the
  // same mapping; otherwise the sender's hold ends here.
  bool toSelf = block.orvpid_dest == uint16_t(state.processId) && local;
  if (!toSelf) messageRelease(message);
  return RC_OK;
}

uint16_t RMTAREQ32(CPRB* block, RequestControl*) {
  ReturnCode rc = CHKCPRB(block, nullptr, REQUEST_AREAS_LIMIT, CHECK_ONE_WAY);
  // On RC_LB the block is not written to, unlike the other failures, which are also stored in it
  // through fail.
  if (rc == RC_LB) return apiResult(RC_LB);
  if (rc != RC_OK) return apiResult(fail(block, rc));
  requestTraceHook(TRACE_KIND_REQUESTER, TRACE_POINT_ENTRY, *block);
  if ((rc = checkBeforeSend(*block)) != RC_OK) {
    if (rc == RC_BAD_NAME_OR_LENGTHS) REQUEST_LOG('E', rc, "ZAVEL/NT");
    return apiResult(fail(block, rc));
  }
  AttachState& state = attachState();
  // An "IS" to the supervisor may be sent before the attach. The blank-name default is applied
  // further down, so the name must be spelled out to count here.
  bool announce = block->orvfunct == FUNCTION_IS && isSupervisorName(block->orvserver);
  if (!announce && !state.attached) return apiResult(fail(block, RC_NOT_ATTACHED));
  if ((rc = GETINFOPOOL()) != 0) return apiResult(fail(block, rc));
  // From here on the pool is held, and each way out has to give it back.
  if (attachLoadStampTest() != 0) {
    FREEINFOPOOL();
    return apiResult(fail(block, RC_NOT_ATTACHED));
  }
  block->orvretcode = 0;
  block->orvservrc = 0;
  block->orvverb_type = CALL_STATE_ONE_WAY;
  // The flag would let the block keep its own origin, so it is cleared for a process that may not
  // use it. This must come before the stamping below and before sendOneWay, which both test it.
  if ((block->orv_flags & CPRB_FLAG_PLATFORM_COPY) && !mayKeepPlatformCopy())
    block->orv_flags &= uint8_t(~CPRB_FLAG_PLATFORM_COPY);
  if (!(block->orv_flags & CPRB_FLAG_PLATFORM_COPY)) {
    block->orvlevel = CPRB_LEVEL;
    block->orvcprblen = CPRB_LENGTH;
    block->orvservnamlen = CPRB_SERVER_NAME_LENGTH;
    memcpy(block->orvpc_id, requestPool()->workstationId, 2);
  }
  // With neither a process nor a server named, the request goes to the supervisor.
  if (block->orvpid_dest == 0 && isBlankName(block->orvserver))
    memcpy(block->orvserver, SUPERVISOR_NAME, 8);
  rc = isSupervisorName(block->orvserver) ? toSupervisor(block) : toServer(block);
  requestTraceHook(TRACE_KIND_REQUESTER, TRACE_POINT_RETURN, *block);
  FREEINFOPOOL();
  return apiResult(rc);
}
