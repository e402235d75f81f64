// lanping SERVER DEST BYTES [TIMEOUT [fork]]: signs on, sends one echo request of BYTES bytes
// to SERVER (on workstation DEST, or found by name when DEST is "-"), and prints "echo N" when
// the N bytes came back whole, else "code XX" with the two letters of orvretcode (or
// "code 0xNNNNNNNN"; "server ..." for orvservrc, "short N" for a cut echo). With "fork" the
// program forks first, with the platform loaded and nobody signed on: the child does all
// that and prints its line (its error output goes with it), then the parent prints
// "child failed" when the child did not end with 0, and does the same as the child.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/requests.h"
#include "tests/programs/sign_on.h"
#include "tools/echo/echo_block.h"

namespace {

void printCode(const char* what, uint32_t code) {
  char first = char((code >> 8) & 0xFF), second = char(code & 0xFF);
  if (first >= 0x21 && first <= 0x7E && second >= 0x21 && second <= 0x7E)
    std::printf("%s %c%c\n", what, first, second);
  else
    std::printf("%s 0x%08X\n", what, code);
}

// A forked child ends without its parent's exit handlers, which are not its own.
bool forkedChild = false;

int end(int rc) {
  std::fflush(stdout);
  if (forkedChild) _exit(rc);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string server = argv[1], destination = argv[2];
  size_t bytes = std::strtoul(argv[3], nullptr, 10);
  int16_t timeout = argc > 4 ? int16_t(std::atoi(argv[4])) : 10;
  if (argc > 5 && std::strcmp(argv[5], "fork") == 0) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) return 3;
    forkedChild = child == 0;
    if (forkedChild) dup2(1, 2);
    if (child > 0) {
      int status = 0;
      if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("child failed\n");
    }
  }
  CPRB block;
  if (signOn(&block) != 0) {
    printCode("sign-on", block.orvretcode);
    return end(1);
  }
  std::vector<char> out(bytes), back(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = char('a' + i % 26);
  fillRequest(&block, server.c_str(), FUNCTION_ECHO, timeout, out.data(), uint16_t(bytes),
              back.data(), uint16_t(bytes));
  if (destination != "-") {
    block.orv_flags |= CPRB_FLAG_DESTINATION;
    block.orvdest_pc_id[0] = destination[0];
    block.orvdest_pc_id[1] = destination.size() > 1 ? destination[1] : ' ';
  }
  RMTREQ32(&block, nullptr);
  int rc = 1;
  if (block.orvretcode != 0)
    printCode("code", block.orvretcode);
  else if (block.orvservrc != 0)
    printCode("server", block.orvservrc);
  else if (block.orvreplddlen != bytes || (bytes && std::memcmp(out.data(), back.data(), bytes) != 0))
    std::printf("short %u\n", block.orvreplddlen);
  else {
    std::printf("echo %zu\n", bytes);
    rc = 0;
  }
  fillRequest(&block, "HUB", FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  RMTREQ32(&block, nullptr);
  return end(rc);
}
