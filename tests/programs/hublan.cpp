// Stand-in communication server of the supervisor's tests: signs on as "LAN     ", registers
// with "RT", reports workstation 02 up ("&&" from "HUB     " of 02, as the LAN server) and
// prints one line for each forwarding request "SD" and notice "BD" it is given:
//   "SD kind=K param=PP carried=FC from NAME srv=HHHHHHHH priority=P" and
//   "BD FC NAME priority=P", P the priority the element was queued at.
// What it does with a carried request depends on its function code:
//   "EC" replies to the requester's element with server return code 0x4F4B;
//   "FG" refuses the "SD" with server return code -1, "F7" with 7;
//   "HD" leaves it outstanding and reports workstation 02 down ("**");
//   "QU" leaves it outstanding and ends the program (its exit reports it gone).
// Anything else is answered with 0 and nothing more. Prints "up" once 02 is reported.
// "hublan stall" stops itself (SIGSTOP) right after "up", at a point where it holds no lock:
// stopped from outside at any moment it could hold one its queue's writers then wait for.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "portability/queues.h"
#include "runtime/attach.h"
#include "runtime/elements.h"
#include "runtime/requests.h"

namespace {

constexpr uint8_t FLAG_FROM_LAN_ROUTER = 0x04;

std::string codeText(FunctionCode code) { return {functionFirst(code), functionSecond(code)}; }

// A notice about workstation 02, one way through the router as the runtime sends one.
void workstationNotice(FunctionCode code) {
  InfoPool* pool = attachState().pool;
  uint32_t message = 0;
  if (messageAllocate(&message, CPRB_LENGTH) != 0) return;
  CprbImage block{};
  block.orvcprblen = CPRB_LENGTH;
  block.orvlevel = CPRB_LEVEL;
  block.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  block.orvfunct = code;
  block.orvverb_type = CALL_STATE_ONE_WAY;
  block.orv_flags = FLAG_FROM_LAN_ROUTER;
  memcpy(block.orvresource_origin, "HUB     ", 8);
  memcpy(block.orvserver, "HUB     ", 8);
  memcpy(block.orvpc_id, "02", 2);
  memcpy(block.orvdest_pc_id, pool->workstationId, 2);
  block.orvpid_origin = uint16_t(attachState().processId);
  block.orvelement = message;
  memcpy(reinterpret_cast<void*>(uintptr_t(message)), &block, sizeof block);
  uint32_t rc = messageGive(message, attachState().routerOwner);
  uint32_t owner = 0, queue = 0;
  if (rc == 0) rc = DosOpenQueue(&owner, &queue, ROUTER_QUEUE_NAME);
  if (rc == 0) rc = DosWriteQueue(queue, 3, CPRB_LENGTH, message, 15);
  if (rc != 0) printf("notice %u\n", rc);
  if (queue) DosCloseQueue(queue);
  messageRelease(message);
}

// The requester's element gets its reply from "the other workstation".
void replyToRequester(const CprbImage& carried, uint32_t message) {
  auto* element = reinterpret_cast<RequestElement*>(uintptr_t(carried.orvelement));
  element->cprb.orvservrc = 0x4F4B;
  element->cprb.orvretcode = 0;
  element->cprb.orvrepldplen = 0;
  element->cprb.orvreplddlen = 0;
  element->cprb.orvverb_type = CALL_STATE_COMPLETED;
  uint32_t owner = 0, queue = 0;
  uint32_t rc = DosOpenQueue(&owner, &queue, ROUTER_QUEUE_NAME);
  if (rc == 0) rc = DosWriteQueue(queue, 2, message, carried.orvelement, 0);
  if (rc != 0) printf("reply %u\n", rc);
  if (queue) DosCloseQueue(queue);
}

int serve(bool stall) {
  char names[16] = "LAN";
  ServerNames record{sizeof names, names};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) {
    printf("srvinit %u\n", rc);
    return 1;
  }
  bool registered = false;
  for (;;) {
    // The priority the element was queued at: GETREQ32 takes the head of the queue.
    RequestData head{};
    uint32_t headLength = 0, headAddress = 0, position = 0;
    uint8_t priority = 0;
    DosPeekQueue(attachState().requestQueue, &head, &headLength, &headAddress, &position, QUE_WAIT,
                 &priority, 0);
    CPRB block{};
    if (uint16_t rc = GETREQ32(&block, nullptr)) {
      printf("getreq %u\n", rc);
      return 1;
    }
    bool fromSupervisor = memcmp(block.orvresource_origin, "HUB     ", 8) == 0;
    if (block.orvverb_type == CALL_STATE_ONE_WAY) continue;
    FunctionCode code = block.orvfunct;
    block.orvservrc = 0;
    block.orvrepldplen = 0;
    block.orvreplddlen = 0;
    if (code == functionCode('S', 'D') && block.orvqdatal >= CPRB_LENGTH && block.orvqparml == 2) {
      const auto* parameter = static_cast<const char*>(block.orvqparm);
      CprbImage carried{};
      memcpy(&carried, block.orvqdata, sizeof carried);
      uint32_t message = uint32_t(uintptr_t(block.orvqdata));
      auto* element = reinterpret_cast<const RequestElement*>(block.orvelement);
      printf("SD kind=%u param=%.2s carried=%s from %.8s srv=%08X priority=%u\n", element->kind,
             parameter, codeText(carried.orvfunct).c_str(), carried.orvresource_origin,
             carried.orvservrc, priority);
      std::string what = codeText(carried.orvfunct);
      if (element->kind == ELEMENT_REQUEST) {
        if (what == "EC") replyToRequester(carried, message);
        if (what == "FG") block.orvservrc = 0xFFFFFFFF;
        if (what == "F7") block.orvservrc = 7;
        if (what == "HD") {
          workstationNotice(FUNCTION_RESOURCES_DOWN);
          continue;
        }
        if (what == "QU") exit(0);
      }
    } else if (code == functionCode('B', 'D') && block.orvqdatal >= CPRB_LENGTH) {
      CprbImage notice{};
      memcpy(&notice, block.orvqdata, sizeof notice);
      printf("BD %s %.8s priority=%u\n", codeText(notice.orvfunct).c_str(),
             notice.orvresource_origin, priority);
    }
    RMTRPLY32(&block);
    if (fromSupervisor && code == FUNCTION_IN && !registered) {
      CPRB rt{};
      memcpy(rt.orvserver, "HUB     ", 8);
      memset(rt.orvresource_origin, ' ', 8);
      rt.orvfunct = FUNCTION_RT;
      if (uint16_t rc = RMTREQ32(&rt, nullptr)) printf("rt %u %08X\n", rc, rt.orvservrc);
      registered = true;
      workstationNotice(FUNCTION_RESOURCES_UP);
      printf("up\n");
      if (stall) raise(SIGSTOP);
    }
    if (fromSupervisor && code == FUNCTION_ES) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return serve(argc == 2 && strcmp(argv[1], "stall") == 0);
}
