// ORVMAP's load and unload: the attach of every module in the documented order when the
// library is loaded, one reaper for the layer, the remaking of a forked child's state, and
// the detach in the documented order at process end. The host leaves the namespace from an
// exit handler of its own, so the detach is an exit handler too, registered after the
// host's and so run before it.
#include "portability/attach.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/namespace.h"
#include "host/process.h"
#include "orv/threads.h"

// Modules of other parts of the library; a module not linked in yet is skipped.
int semaphoresProcessAttach() __attribute__((weak));
int semaphoresRemakeAfterFork(HostPid parent) __attribute__((weak));
int threadsRemakeAfterFork() __attribute__((weak));
int queuesRemakeAfterFork() __attribute__((weak));
void critSecRemakeAfterFork() __attribute__((weak));
void timersRemakeAfterFork() __attribute__((weak));
int threadsProcessAttach() __attribute__((weak));
int queuesProcessAttach() __attribute__((weak));
void threadsRunExitList() __attribute__((weak));
void queuesProcessDetach() __attribute__((weak));
void semaphoresProcessDetach() __attribute__((weak));
void threadsProcessDetach() __attribute__((weak));
bool semaphoresReapProcess(HostPid dead) __attribute__((weak));
bool queuesReapProcess(HostPid dead) __attribute__((weak));

namespace {

struct AttachStep {
  const char* what;
  int (*attach)();
};

// Process attach, in this order; the first failure ends the load.
const AttachStep kAttachSteps[] = {
    {"the atom table", atomsProcessAttach},
    {"the semaphore table", semaphoresProcessAttach},
    {"threads and the exit list", threadsProcessAttach},
    {"the queue handle table", queuesProcessAttach},
    {"the shared memory region", regionProcessAttach},
};

std::atomic<bool> attached{false};
std::atomic<bool> detached{false};
pid_t attachedOsPid = 0;
HostPid attachedPid = 0;  // the platform pid this process's state was made for

// Set in a child made by fork: its state is its parent's until processRemakeAfterFork.
// Only noted here, so that a fork followed by exec costs nothing.
std::atomic<bool> forkedSinceAttach{false};
void noteFork() { forkedSinceAttach.store(true); }

struct RemakeStep {
  const char* what;
  int (*remake)(HostPid parent);
};

int atomsRemake(HostPid) { return atomsRemakeAfterFork(); }
int semaphoresRemake(HostPid parent) { return semaphoresRemakeAfterFork ? semaphoresRemakeAfterFork(parent) : 0; }
int threadsRemake(HostPid) { return threadsRemakeAfterFork ? threadsRemakeAfterFork() : 0; }
int queuesRemake(HostPid) { return queuesRemakeAfterFork ? queuesRemakeAfterFork() : 0; }

// In the attach order, the region last: its use mark is what lets others give to the child.
const RemakeStep kRemakeSteps[] = {
    {"the atom table", atomsRemake},
    {"the semaphore table", semaphoresRemake},
    {"threads and the exit list", threadsRemake},
    {"the queue handle table", queuesRemake},
    {"the shared memory region", regionRemakeAfterFork},
};

[[noreturn]] void failLoad(const char* what, int code) {
  fprintf(stderr, "ORVMAP: the process cannot start: %s could not be set up (code %d)\n", what, code);
  fflush(stderr);
  _exit(1);
}

bool reapProcess(HostPid dead) {
  bool done = true;
  if (semaphoresReapProcess) done = semaphoresReapProcess(dead) && done;
  if (queuesReapProcess) done = queuesReapProcess(dead) && done;
  return regionReapProcess(dead) && done;
}

void processDetach() {
  // Once; and not in a child made by fork, which holds nothing of its parent's.
  if (!attached.load() || detached.exchange(true) || getpid() != attachedOsPid) return;
  if (threadsRunExitList) threadsRunExitList();
  if (queuesProcessDetach) queuesProcessDetach();
  regionProcessDetach();
  if (semaphoresProcessDetach) semaphoresProcessDetach();
  atomsProcessDetach();
  if (threadsProcessDetach) threadsProcessDetach();
}

__attribute__((constructor)) void processAttach() {
  uint32_t rc = hostAttach();
  if (rc != 0) failLoad("the workstation's namespace", static_cast<int>(rc));
  for (const AttachStep& step : kAttachSteps) {
    if (!step.attach) continue;
    int code = step.attach();
    if (code != 0) failLoad(step.what, code);
  }
  attachedOsPid = getpid();
  attachedPid = hostSelfPid();
  attached.store(true);
  atexit(processDetach);
  // After the host's own handler, which has the child leave its parent's namespace attach.
  pthread_atfork(nullptr, nullptr, noteFork);
  hostRegisterReaper(HOST_REAP_PORTABILITY, reapProcess);
  hostReapDead();  // dead processes found at attach wait for this layer's reaper
}

// Unload without process end (the exit handler has already run at a normal end).
__attribute__((destructor)) void processUnload() { processDetach(); }

}  // namespace

// The child has only the thread that forked: no lock of the process is held by another
// thread while this runs, unless the child made threads of its own before its sign-on.
uint32_t processRemakeAfterFork() {
  static uint32_t failure = 0;  // a child whose state could not be made stays refused
  if (!forkedSinceAttach.load(std::memory_order_relaxed)) return failure;
  if (!attached.load() || !forkedSinceAttach.exchange(false)) return failure;
  HostPid parent = attachedPid;
  uint32_t rc = hostAttach();  // a slot and platform pid of the child's own
  if (rc != 0) return failure = rc;
  if (critSecRemakeAfterFork) critSecRemakeAfterFork();
  if (timersRemakeAfterFork) timersRemakeAfterFork();
  for (const RemakeStep& step : kRemakeSteps) {
    int code = step.remake(parent);
    if (code == 0) continue;
    fprintf(stderr, "ORVMAP: this forked process cannot take part: %s could not be made its own (code %d)\n",
            step.what, code);
    fflush(stderr);
    failure = uint32_t(code);
    return failure;
  }
  failure = 0;
  attachedPid = hostSelfPid();
  attachedOsPid = getpid();  // its exit handler, inherited, now does the child's detach
  return 0;
}
