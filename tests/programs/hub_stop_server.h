// The body of the stop tests' servers hubsrva, hubsrvb and hubsrvc (one program per name,
// since a workstation runs each program once). Each answers any request with server return
// code 0, except "NA", which it never answers (it creates $ORV_HOME/NA.LOG when one came).
// On the supervisor's "ES" it appends a line of its name and the stop's sequence number to
// $ORV_HOME/STOPS.LOG (the order the supervisor sent them in), replies and ends. Arguments:
//   hold  after writing its name, waits for the file $ORV_HOME/GO before it replies;
//   deaf  leaves the supervisor's "ES" unanswered and goes on serving.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "portability/threads.h"
#include "runtime/requests.h"
#include "supervisor/service/service_wrapper.h"
#include "tests/programs/wake_self.h"

namespace {

std::atomic<bool> stopRequested{false};

std::string homeFile(const char* name) {
  const char* home = getenv("ORV_HOME");
  return std::string(home ? home : ".") + "/" + name;
}

void noteStop(uint16_t sequence) {
  std::string line = std::string(HUB_STOP_SERVER_NAME) + " " + std::to_string(sequence) + "\n";
  int fd = open(homeFile("STOPS.LOG").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) {
  }
  close(fd);
}

bool fromSupervisor(const CPRB& block) { return memcmp(block.orvresource_origin, "HUB     ", 8) == 0; }

}  // namespace

void ServiceStop() {
  stopRequested = true;
  wakeSelf(HUB_STOP_SERVER_NAME, functionCode('E', 'C'));
}

int ServerMain(int argc, char** argv) {
  bool hold = argc > 1 && strcmp(argv[1], "hold") == 0;
  bool deaf = argc > 1 && strcmp(argv[1], "deaf") == 0;
  char names[] = HUB_STOP_SERVER_NAME;
  ServerNames record{sizeof names, names};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) return rc;
  while (!stopRequested) {
    CPRB block{};
    if (uint16_t rc = GETREQ32(&block, nullptr)) return rc;
    block.orvservrc = 0;
    block.orvrepldplen = 0;
    block.orvreplddlen = 0;
    bool stop = block.orvfunct == FUNCTION_ES && fromSupervisor(block);
    if (stop) {
      noteStop(block.orvseq);
      while (hold && access(homeFile("GO").c_str(), F_OK) != 0) DosSleep(20);
    }
    if (stop && deaf) continue;
    if (block.orvfunct == functionCode('N', 'A') && !fromSupervisor(block)) {
      close(open(homeFile("NA.LOG").c_str(), O_WRONLY | O_CREAT, 0600));
      continue;
    }
    RMTRPLY32(&block);
    if (stop) return 0;
  }
  return 0;
}
