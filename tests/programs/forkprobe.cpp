// forkprobe ORDERS: forks with the platform loaded and nobody signed on. The parent signs
// on, prints "parent pid N" and then takes one order a line from the fifo ORDERS:
//   child  the child adds an exit routine (it prints "child exit list R"), signs on and
//          prints "child pid N"; its platform pid comes back to the parent
//   kill   DosKillProcess of the child; then "child ended S" with its exit status
//   end    the parent signs off and prints "parent ended"
// A failed step prints what failed and the program ends with 1.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "portability/threads.h"
#include "runtime/requests.h"
#include "tests/programs/sign_on.h"

namespace {

uint16_t ownPid() {
  PidRecord record{};
  DosGetPID(&record);
  return record.processId;
}

void childExitRoutine(uint16_t reason) {
  char line[32];
  int n = snprintf(line, sizeof line, "child exit list %u\n", unsigned(reason));
  ssize_t ignored = write(1, line, size_t(n));
  (void)ignored;
  DosExitList(EXIT_LIST_DONE, childExitRoutine);
}

[[noreturn]] void child(int go, int back) {
  dup2(1, 2);
  char word = 0;
  if (read(go, &word, 1) != 1) _exit(1);
  if (DosExitList(0x80u << 8 | EXIT_LIST_ADD, childExitRoutine) != 0) _exit(1);
  CPRB block;
  if (signOn(&block) != 0) {
    std::printf("child sign-on 0x%08X\n", block.orvretcode);
    std::fflush(stdout);
    _exit(1);
  }
  uint16_t pid = ownPid();
  std::printf("child pid %u\n", unsigned(pid));
  std::fflush(stdout);
  if (write(back, &pid, sizeof pid) != sizeof pid) _exit(1);
  for (;;) DosSleep(1000);
}

int fail(const char* what) {
  std::printf("%s failed\n", what);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int go[2], back[2];
  if (pipe(go) != 0 || pipe(back) != 0) return 3;
  std::fflush(stdout);
  pid_t childOs = fork();
  if (childOs < 0) return 3;
  if (childOs == 0) child(go[0], back[1]);
  CPRB block;
  if (signOn(&block) != 0) return fail("parent sign-on");
  std::printf("parent pid %u\n", unsigned(ownPid()));
  std::fflush(stdout);
  FILE* orders = std::fopen(argv[1], "r");
  if (!orders) return fail("orders");
  uint16_t childPid = 0;
  char line[32];
  while (std::fgets(line, sizeof line, orders)) {
    if (std::strcmp(line, "child\n") == 0) {
      if (write(go[1], "g", 1) != 1 || read(back[0], &childPid, sizeof childPid) != sizeof childPid)
        return fail("child");
    } else if (std::strcmp(line, "kill\n") == 0) {
      if (DosKillProcess(0, childPid) != 0) return fail("kill");
      int status = 0;
      if (waitpid(childOs, &status, 0) != childOs) return fail("wait");
      std::printf("child ended %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
      std::fflush(stdout);
    } else if (std::strcmp(line, "end\n") == 0) {
      fillRequest(&block, "HUB", FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
      RMTREQ32(&block, nullptr);
      std::printf("parent ended\n");
      std::fflush(stdout);
      return 0;
    }
  }
  return fail("orders");
}
