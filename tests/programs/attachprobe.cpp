// Child program of the attach tests: attaches as an application, under the name given or
// its program name, prints "attach RC PID" and ends normally (the exit list then runs), or
// waits to be killed when "hang" follows. "server" attaches as a server and ends, "serve"
// attaches as a server and waits to be killed. "fault DIR" makes DIR its current directory
// and sends a fault to the library thread that the attach started. "reattach" tears the
// attachment down and attaches again at once, while the dispatcher still drains, and
// prints "queue RC" for its input queue once the drain is over.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "portability/queues.h"
#include "portability/threads.h"
#include "runtime/attach.h"

namespace {

std::set<long> threadIds() {
  std::set<long> ids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ids.insert(std::strtol(entry->d_name, nullptr, 10));
    closedir(tasks);
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  char name[8];
  const char* given = nullptr;
  if (argc > 1 && strcmp(argv[1], "-") != 0) {
    memset(name, ' ', 8);
    memcpy(name, argv[1], strnlen(argv[1], 8));
    given = name;
  }
  const char* mode = argc > 2 ? argv[2] : "";
  bool serve = strcmp(mode, "serve") == 0;
  bool server = serve || strcmp(mode, "server") == 0;
  bool fault = strcmp(mode, "fault") == 0;
  if (fault && (argc < 4 || chdir(argv[3]) != 0)) return 2;
  std::set<long> before = threadIds();
  uint32_t rc = attachSerialised(server ? REGISTER_SERVER : REGISTER_APPLICATION, given);
  printf("attach %u %u\n", rc, attachState().processId);
  fflush(stdout);
  if (strcmp(mode, "reattach") == 0) {
    attachTearDown();
    DosSleep(100);  // the dispatcher has taken the teardown's element and drains
    rc = attachSerialised(REGISTER_APPLICATION, given);
    DosSleep(1500);
    uint32_t queued = 0;
    printf("reattach %u queue %u\n", rc, DosQueryQueue(attachState().inputQueue, &queued));
    return 0;
  }
  if (fault) {
    // The first thread the attach started is the dispatcher.
    for (long id : threadIds())
      if (!before.count(id)) {
        syscall(SYS_tgkill, getpid(), id, SIGSEGV);
        break;
      }
    for (;;) pause();
  }
  if (serve || strcmp(mode, "hang") == 0)
    for (;;) pause();
  return 0;
}
