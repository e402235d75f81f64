// Test child: makes DIR its current directory and faults inside an exception frame whose
// filter is OrvTermHandler, so the fault is reported and then ends the process.
//   crasher DIR segv|breakpoint
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "host/fault.h"
#include "runtime/messages.h"

namespace {

void fault(const char* kind) {
  if (std::strcmp(kind, "segv") == 0) {
    volatile uintptr_t bad = 16;  // volatile: the compiler must not see the fault coming
    *reinterpret_cast<volatile int*>(bad) = 1;
  } else if (std::strcmp(kind, "breakpoint") == 0) {
#if defined(__x86_64__)
    asm volatile("int3");
#else
    raise(SIGTRAP);
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || chdir(argv[1]) != 0) return 2;
  HostExceptionFrame frame;
  if (HOST_FRAME_ENTER(frame, OrvTermHandler) == 0) {
    fault(argv[2]);
    hostPopFrame(&frame);
    return 0;
  }
  return 3;  // OrvTermHandler never takes the exception
}
