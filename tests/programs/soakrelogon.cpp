// Test child of the soak tests: an application that outlives a reload of the platform.
//   soakrelogon GOFILE SERVER
// Signs on and sends one echo request to SERVER, prints "ready", waits until GOFILE
// exists, then sends again, signs on again and sends once more. Each step prints one line:
// "in RC" for a sign-on, "send RC ret X" for a request. Ends with "signoff RC".
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/requests.h"
#include "tools/echo/echo_block.h"

namespace {

constexpr int16_t TIMEOUT_S = 60;

void signOn() {
  CPRB block;
  char reply[6];
  fillRequest(&block, "HUB", FUNCTION_IN, 0, nullptr, 0, nullptr, 0);
  block.orvrparm = reply;
  block.orvrparml = sizeof reply;
  std::printf("in %u\n", RMTREQ32(&block, nullptr));
}

void send(const char* server) {
  char out[16] = "reloaded?", back[16] = {};
  CPRB block;
  fillRequest(&block, server, FUNCTION_ECHO, TIMEOUT_S, out, sizeof out, back, sizeof back);
  uint16_t rc = RMTREQ32(&block, nullptr);
  if (rc == 0 && std::memcmp(out, back, sizeof out) != 0) rc = 0xFFFF;
  std::printf("send %04X ret %08X\n", rc, block.orvretcode);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: soakrelogon GOFILE SERVER\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signOn();
  send(argv[2]);
  std::printf("ready\n");
  while (access(argv[1], F_OK) != 0) usleep(20000);
  send(argv[2]);
  signOn();
  send(argv[2]);
  CPRB block;
  fillRequest(&block, "HUB", FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  std::printf("signoff %u\n", RMTREQ32(&block, nullptr));
  return 0;
}
