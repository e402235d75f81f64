// Test child of the supervisor's tests, one line on standard output for each thing it sees.
//   hubprobe serve NAME INRC   a server under NAME: answers the supervisor's "IN" with server
//                              return code INRC ("0" or two letters), every other request
//                              with 0; prints "up", then "FC from ORIGIN" for each request and
//                              notice; ends after "ES" from the supervisor.
//   hubprobe hold NAME         the same server, but the first request from another process is
//                              held: prints "element ELEMENT held" (its address, hex) and
//                              answers it once the next such request has come (its data
//                              echoed, server code 0), then answers that one.
//   hubprobe once NAME         the server of serve, but it ends once it has answered one request
//                              from another process (server code "OK").
//   hubprobe wake              writes the router's wake-up element, prints "woken RC".
//   hubprobe forge NAME        attaches as an application and puts on the router queue a
//                              reply "XY" to an "IN" for NAME that claims the supervisor as
//                              its requester; prints "forged RC".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "portability/queues.h"
#include "runtime/attach.h"
#include "runtime/elements.h"
#include "runtime/requests.h"

namespace {

std::string codeText(FunctionCode code) { return {functionFirst(code), functionSecond(code)}; }

void echoData(CPRB& block) {
  uint16_t length = block.orvqdatal < block.orvrdatal ? block.orvqdatal : block.orvrdatal;
  if (length) memcpy(block.orvrdata, block.orvqdata, length);
  block.orvrepldplen = 0;
  block.orvreplddlen = length;
}

int serve(const char* name, const char* initCode, bool hold = false, bool once = false) {
  char names[16] = {};
  snprintf(names, sizeof names, "%s", name);
  ServerNames record{sizeof names, names};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) {
    printf("srvinit %u\n", rc);
    return 1;
  }
  printf("up\n");
  ReturnCode initReply = strcmp(initCode, "0") == 0 ? 0 : returnCode(initCode[0], initCode[1]);
  CPRB held{};
  bool holding = false;
  for (;;) {
    CPRB block{};
    if (uint16_t rc = GETREQ32(&block, nullptr)) {
      printf("getreq %u\n", rc);
      return 1;
    }
    printf("%s from %.8s\n", codeText(block.orvfunct).c_str(), block.orvresource_origin);
    if (block.orvverb_type == CALL_STATE_ONE_WAY) continue;
    bool fromSupervisor = memcmp(block.orvresource_origin, "HUB     ", 8) == 0;
    if (hold && !fromSupervisor) {
      if (!holding) {
        held = block;
        holding = true;
        printf("element %08X held\n", unsigned(uintptr_t(held.orvelement)));
        continue;
      }
      hold = false;
      held.orvservrc = 0;
      echoData(held);
      printf("answered %u\n", unsigned(RMTRPLY32(&held)));
    }
    block.orvservrc = fromSupervisor && block.orvfunct == FUNCTION_IN ? initReply : 0;
    if (block.orvfunct == FUNCTION_IN && block.orvqparml == 8)
      printf("parameter %.6s\n", static_cast<const char*>(block.orvqparm) + 2);
    block.orvrepldplen = 0;
    block.orvreplddlen = 0;
    if (once && !fromSupervisor) block.orvservrc = returnCode('O', 'K');
    RMTRPLY32(&block);
    if (fromSupervisor && block.orvfunct == FUNCTION_ES) return 0;
    if (once && !fromSupervisor) return 0;
  }
}

int wake() {
  uint32_t owner = 0, queue = 0;
  uint32_t rc = DosOpenQueue(&owner, &queue, ROUTER_QUEUE_NAME);
  if (rc == 0) rc = DosWriteQueue(queue, 4, 1, 0, 0);
  printf("woken %u\n", rc);
  return rc == 0 ? 0 : 1;
}

int forge(const char* name) {
  if (uint32_t rc = attachSerialised(REGISTER_APPLICATION, nullptr)) {
    printf("attach %u\n", rc);
    return 1;
  }
  uint32_t record = 0;
  if (GaltAllocPool(&record, ELEMENT_RANGE_REQUESTER) != 0) return 1;
  auto* element = reinterpret_cast<RequestElement*>(uintptr_t(record));
  InfoPool* pool = attachState().pool;
  CprbImage block{};
  block.orvcprblen = CPRB_LENGTH;
  block.orvlevel = CPRB_LEVEL;
  block.orvfunct = FUNCTION_IN;
  block.orvverb_type = CALL_STATE_COMPLETED;
  block.orvservrc = returnCode('X', 'Y');
  memcpy(block.orvresource_origin, "HUB     ", 8);
  memcpy(block.orvpc_id, pool->workstationId, 2);
  memcpy(block.orvdest_pc_id, pool->workstationId, 2);
  memset(block.orvserver, ' ', 8);
  memcpy(block.orvserver, name, strnlen(name, 8));
  block.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  for (const ServerEntry& entry : pool->servers)
    if (entry.kind != 0 && memcmp(entry.name, block.orvserver, 8) == 0)
      block.orvpid_dest = static_cast<uint16_t>(entry.processId);
  block.orvelement = record;
  element->cprb = block;
  uint32_t owner = 0, queue = 0;
  uint32_t rc = DosOpenQueue(&owner, &queue, ROUTER_QUEUE_NAME);
  if (rc == 0) rc = DosWriteQueue(queue, 2, 0, record, 0);
  printf("forged %u\n", rc);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (what == "hold" && argc == 3) return serve(argv[2], "0", true);
  if (what == "once" && argc == 3) return serve(argv[2], "0", false, true);
  if (what == "wake") return wake();
  if (what == "forge" && argc == 3) return forge(argv[2]);
  fprintf(stderr, "usage: hubprobe serve NAME INRC | hold NAME | once NAME | wake | forge NAME\n");
  return 2;
}
