// Server "ROADECHO" of the request tests, run under orvload. By function code:
//   "EC" answers with its request parameter and data (as much as the reply areas hold);
//   "FL" fills both reply areas whole with the bytes 0, 1, 2, ...;
//   "NA" is never answered (it leaves the file "roadecho.held" in ORV_HOME, so that a test
//   knows the request is held); "SL" answers after the u16 in its parameter in milliseconds
//   and keeps its RMTRPLY32's result, which "LR" answers with;
//   "S2" calls SRVINIT32 again under its own name and answers with that result;
//   "RT" registers the server with the supervisor as a link router;
//   "OC" is answered "OC" (passed on as a new request to this server) every other time,
//   and echoed in between;
//   "KL" ends the process at once by SIGKILL, before answering;
//   "PW" is answered as the withdrawal of the requester's "PC" registration;
//   "R*" is answered with server return code 0x01002A2A and "RF" with 0x000000FF.
// The supervisor's "IN" is answered with server return code 0; "ES" from it ends the server.
// With the argument "manager" it also serves as "SMGR".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "portability/threads.h"
#include "runtime/requests.h"
#include "supervisor/service/service_wrapper.h"
#include "tests/programs/wake_self.h"

namespace {

const char SUPERVISOR[8] = {'H', 'U', 'B', ' ', ' ', ' ', ' ', ' '};
std::atomic<bool> stopRequested{false};
uint16_t lastSlowReply = 0;
bool passedOn = false;

bool fromSupervisor(const CPRB& block) {
  return memcmp(block.orvresource_origin, SUPERVISOR, 8) == 0;
}

uint16_t copyArea(void* to, uint16_t room, const void* from, uint16_t length) {
  uint16_t n = std::min(room, length);
  if (n > 0 && to && from) memmove(to, from, n);
  return n;
}

void fill(void* area, uint16_t length) {
  uint8_t* bytes = static_cast<uint8_t*>(area);
  for (uint16_t i = 0; i < length; ++i) bytes[i] = uint8_t(i);
}

void answerWith(CPRB* block, uint16_t value) {
  block->orvreplddlen = copyArea(block->orvrdata, block->orvrdatal, &value, sizeof value);
}

uint16_t registerAsRouter() {
  CPRB block{};
  block.orvfunct = functionCode('R', 'T');
  memcpy(block.orvserver, SUPERVISOR, 8);
  memset(block.orvresource_origin, ' ', 8);
  return RMTREQ32(&block, nullptr);
}

// Answers one block; false when the server is to end after it.
bool serve(CPRB* block) {
  block->orvservrc = 0;
  block->orvrepldplen = 0;
  block->orvreplddlen = 0;
  FunctionCode code = block->orvfunct;
  if (fromSupervisor(*block)) {
    if (code == FUNCTION_ES) {
      RMTRPLY32(block);
      return false;
    }
    RMTRPLY32(block);
    return true;
  }
  if (code == functionCode('N', 'A')) {
    if (const char* home = getenv("ORV_HOME")) {
      std::string mark = std::string(home) + "/roadecho.held";
      int fd = open(mark.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    return true;
  }
  if (code == functionCode('K', 'L')) raise(SIGKILL);
  if (code == functionCode('F', 'L')) {
    fill(block->orvrparm, block->orvrparml);
    fill(block->orvrdata, block->orvrdatal);
    block->orvrepldplen = block->orvrparml;
    block->orvreplddlen = block->orvrdatal;
  } else if (code == functionCode('S', 'L')) {
    uint16_t ms = 0;
    if (block->orvqparml >= 2) memcpy(&ms, block->orvqparm, 2);
    DosSleep(ms);
  } else if (code == functionCode('L', 'R')) {
    answerWith(block, lastSlowReply);
  } else if (code == functionCode('S', '2')) {
    char names[] = "ROADECHO";
    ServerNames record{sizeof names, names};
    answerWith(block, SRVINIT32(0, 0, 0, &record));
  } else if (code == functionCode('O', 'C') && !passedOn) {
    passedOn = true;
    block->orvservrc = RC_OC;
  } else if (code == functionCode('R', 'T')) {
    answerWith(block, registerAsRouter());
  } else if (code == functionCode('R', '*')) {
    block->orvservrc = 0x01002A2A;
  } else if (code == functionCode('R', 'F')) {
    block->orvservrc = 0xFF;
  } else if (code == functionCode('P', 'W')) {
    block->orv_flags |= CPRB_FLAG_REGISTRATION | CPRB_FLAG_WITHDRAW;
    memcpy(block->orv_event_id, "PC", 2);
    block->orvreg_level = 3;
  } else {
    if (code == functionCode('O', 'C')) passedOn = false;
    block->orvrepldplen =
        copyArea(block->orvrparm, block->orvrparml, block->orvqparm, block->orvqparml);
    block->orvreplddlen =
        copyArea(block->orvrdata, block->orvrdatal, block->orvqdata, block->orvqdatal);
  }
  uint16_t result = RMTRPLY32(block);
  if (code == functionCode('S', 'L')) lastSlowReply = result;
  return true;
}

}  // namespace

void ServiceStop() {
  stopRequested = true;
  wakeSelf("ROADECHO", functionCode('E', 'C'));
}

int ServerMain(int argc, char** argv) {
  char names[] = "ROADECHO;SMGR";
  // "manager": also the system manager's name.
  if (argc < 2 || strcmp(argv[1], "manager") != 0) names[8] = 0;
  ServerNames record{sizeof names, names};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) return rc;
  for (;;) {
    CPRB block{};
    if (uint16_t rc = GETREQ32(&block, nullptr)) return rc;
    if (!serve(&block) || stopRequested) return 0;
  }
}
