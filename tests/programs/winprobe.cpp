// Child for the window message-queue tests. Prints what its calls returned and exits 0
// when it ran (2 on bad usage, 3 when a step it needs failed).
//   winprobe post WINDOW MESSAGE FIRST SECOND   posts; prints "post RESULT LASTERROR"
//   winprobe send WINDOW MESSAGE FIRST SECOND   sends, prints "send RESULT LASTERROR", then
//                                               posts a quit message to WINDOW
//   winprobe serve WINDOW                       makes a window whose procedure answers
//                                               FIRST * SECOND, posts its handle to WINDOW
//                                               (message 0x401) and serves it until quit
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "portability/winqueue.h"

namespace {

uint32_t number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

uint32_t multiply(uint32_t, uint32_t, uint32_t first, uint32_t second) { return first * second; }

int serve(uint32_t window) {
  uint32_t mine = 0;
  if (winCreateWindow(multiply, &mine) != 0) return 3;
  if (!WinPostMsg(window, 0x401, mine, 0)) return 3;
  QueueMessage m;
  while (WinGetMsg(0, &m, 0, 0, 0) == 1) WinDispatchMsg(0, &m);
  winDestroyWindow(mine);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "post") == 0) {
    uint32_t r = WinPostMsg(number(argv[2]), number(argv[3]), number(argv[4]), number(argv[5]));
    std::printf("post %u %u\n", r, WinGetLastError(0));
    return 0;
  }
  if (argc == 6 && std::strcmp(argv[1], "send") == 0) {
    uint32_t window = number(argv[2]);
    uint32_t r = WinSendMsg(window, number(argv[3]), number(argv[4]), number(argv[5]));
    std::printf("send %u %u\n", r, r ? 0 : WinGetLastError(0));
    std::fflush(stdout);
    WinPostMsg(window, WINDOW_MESSAGE_QUIT, 0, 0);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(number(argv[2]));
  return 2;
}
