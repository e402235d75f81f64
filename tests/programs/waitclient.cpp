// Test child of the death tests: an application that waits for a reply that never comes.
//   waitclient SERVER
// Signs on, prints "in RC" and "sent", then sends one echo request to SERVER without a
// time-out and prints "send RC" should it ever end.
#include <cstdio>

#include "runtime/requests.h"
#include "tools/echo/echo_block.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: waitclient SERVER\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CPRB block;
  char reply[6];
  fillRequest(&block, "HUB", FUNCTION_IN, 0, nullptr, 0, nullptr, 0);
  block.orvrparm = reply;
  block.orvrparml = sizeof reply;
  std::printf("in %u\n", RMTREQ32(&block, nullptr));
  std::printf("sent\n");
  char out[8] = "waiting", back[8] = {};
  fillRequest(&block, argv[1], FUNCTION_ECHO, -1, out, sizeof out, back, sizeof back);
  std::printf("send %u\n", RMTREQ32(&block, nullptr));
  return 0;
}
