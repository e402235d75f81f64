// Preloaded into a real program by the death tests (LD_PRELOAD), so that it dies at a
// chosen moment in a way that runs no exit list. ORV_DEATH names the way:
//   segv         once the file ORV_DEATH_TRIGGER exists: a fault on a thread of its own with
//                the default action back in place, so no handler of the platform sees it
//   thread-exit  once the file exists: _exit from a thread of its own
//   group        the process leads a process group of its own, for the test to kill whole
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char* trigger = nullptr;
bool segv = false;

void* dieWhenTriggered(void*) {
  while (access(trigger, F_OK) != 0) usleep(1000);
  if (segv) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGSEGV);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    volatile uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = 1;
  }
  _exit(3);
}

__attribute__((constructor)) void armDeath() {
  const char* way = std::getenv("ORV_DEATH");
  if (!way) return;
  if (std::strcmp(way, "group") == 0) {
    setpgid(0, 0);
    return;
  }
  trigger = std::getenv("ORV_DEATH_TRIGGER");
  if (!trigger) return;
  segv = std::strcmp(way, "segv") == 0;
  if (!segv && std::strcmp(way, "thread-exit") != 0) return;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, dieWhenTriggered, nullptr) == 0) pthread_detach(thread);
}

}  // namespace
