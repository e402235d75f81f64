// Test child of the soak tests: a server under one or more names.
//   soakserver NAMES MODE   NAMES "A" or "A;B"; MODE "echo" answers every request with its
//                           own data and prints "FC from ORIGIN" for each notice, "quiet"
//                           answers alike and prints nothing more, "hold" keeps every
//                           request unanswered and prints "held N" as it takes the Nth,
//                           "stall" takes none after its start, so that requests stay
//                           queued, "mute" takes none at all, not even the supervisor's
//                           "IN", "late" answers each request once the workstation's
//                           directory holds the file "answer", "long" answers every request
//                           with one byte more data than its reply area holds. Prints
//                           "up" once registered; ends after answering "ES" from the
//                           supervisor.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/requests.h"

namespace {

uint16_t copyArea(void* to, uint16_t room, const void* from, uint16_t length) {
  uint16_t n = std::min(room, length);
  if (n > 0 && to && from) std::memmove(to, from, n);
  return n;
}

// "late" answers once the file "answer" is in the workstation's directory (a minute at most),
// so that a test decides when, however slowly its probes run.
void awaitAnswerFile() {
  const char* home = std::getenv("ORV_HOME");
  std::string file = std::string(home ? home : ".") + "/answer";
  for (int i = 0; i < 6000 && access(file.c_str(), F_OK) != 0; ++i) usleep(10000);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc == 3 ? argv[2] : "";
  if (mode != "echo" && mode != "quiet" && mode != "hold" && mode != "stall" &&
      mode != "mute" && mode != "long" && mode != "late") {
    std::fprintf(stderr, "usage: soakserver NAMES echo|quiet|hold|stall|mute|long|late\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string names = argv[1];
  ServerNames record{static_cast<uint32_t>(std::max<size_t>(names.size() + 1, 8)), names.c_str()};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) {
    std::printf("srvinit %u\n", rc);
    return 1;
  }
  std::printf("up\n");
  while (mode == "mute") pause();
  int held = 0;
  for (;;) {
    CPRB block{};
    if (uint16_t rc = GETREQ32(&block, nullptr)) {
      std::printf("getreq %u\n", rc);
      return 1;
    }
    bool fromSupervisor = std::memcmp(block.orvresource_origin, "HUB     ", 8) == 0;
    if (block.orvverb_type == CALL_STATE_ONE_WAY) {
      if (mode == "echo")
        std::printf("%c%c from %.8s\n", functionFirst(block.orvfunct), functionSecond(block.orvfunct),
                    block.orvresource_origin);
      continue;
    }
    bool stop = fromSupervisor && block.orvfunct == FUNCTION_ES;
    bool supervisor = fromSupervisor && (stop || block.orvfunct == FUNCTION_IN);
    if (mode == "hold" && !supervisor) {
      std::printf("held %d\n", ++held);
      continue;
    }
    block.orvservrc = 0;
    block.orvrepldplen = 0;
    block.orvreplddlen = 0;
    if (!supervisor) {
      block.orvrepldplen = copyArea(block.orvrparm, block.orvrparml, block.orvqparm, block.orvqparml);
      block.orvreplddlen = copyArea(block.orvrdata, block.orvrdatal, block.orvqdata, block.orvqdatal);
    }
    if (!supervisor && mode == "late") awaitAnswerFile();
    if (!supervisor && mode == "long") {
      static char longer[0x10000];
      block.orvrdatal = uint16_t(block.orvrdatal + 1);
      block.orvrdata = longer;
      block.orvreplddlen = block.orvrdatal;
    }
    RMTRPLY32(&block);
    if (stop) return 0;
    if (mode == "stall" && block.orvfunct == FUNCTION_IN) {
      std::printf("stalled\n");
      for (;;) pause();
    }
  }
}
