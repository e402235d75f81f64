// Stand-in for the system manager "SMGR    " of the server tests: appends each "AN" alert's
// origin, parameter and request data (when there are any) to ORV_HOME/SMGR.LOG
// ("AN MSREKV## YY0291", "AN RECSRV## YY0421 C") and answers 0. While ORV_HOME/SMGR.HOLD
// exists it holds its answer to an alert, so a test can keep the sender waiting.
// "ES" from the supervisor ends it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "runtime/requests.h"
#include "supervisor/service/service_wrapper.h"
#include "tests/programs/wake_self.h"

namespace {
std::atomic<bool> stopRequested{false};
}

void ServiceStop() {
  stopRequested = true;
  wakeSelf("SMGR    ", functionCode('L', 'G'));
}

int ServerMain(int, char**) {
  char names[] = "SMGR    ";
  ServerNames record{8, names};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) return rc;
  const char* home = getenv("ORV_HOME");
  std::string path = std::string(home ? home : ".") + "/SMGR.LOG";
  std::string hold = std::string(home ? home : ".") + "/SMGR.HOLD";
  for (;;) {
    CPRB block{};
    if (uint16_t rc = GETREQ32(&block, nullptr)) return rc;
    block.orvservrc = 0;
    block.orvrepldplen = 0;
    block.orvreplddlen = 0;
    bool end = block.orvfunct == FUNCTION_ES && std::memcmp(block.orvresource_origin, "HUB     ", 8) == 0;
    if (block.orvfunct == functionCode('A', 'N') && block.orvqparm) {
      if (FILE* f = fopen(path.c_str(), "a")) {
        std::string data(static_cast<const char*>(block.orvqdata ? block.orvqdata : ""),
                         block.orvqdata ? block.orvqdatal : 0);
        fprintf(f, "AN %.8s %.6s%s%s\n", block.orvresource_origin,
                static_cast<const char*>(block.orvqparm), data.empty() ? "" : " ", data.c_str());
        fclose(f);
      }
      while (!stopRequested && access(hold.c_str(), F_OK) == 0) usleep(10000);
    }
    RMTRPLY32(&block);
    if (end || stopRequested) return 0;
  }
}
