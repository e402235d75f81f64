// ORVMAP's load and unload: the attach of every module in the documented order when the
// library is loaded, one reaper for the layer, and the detach in the documented order at
// process end. The host leaves the namespace from an exit handler of its own, so the
// detach is an exit handler too, registered after the host's and so run before it.
#include "portability/attach.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/namespace.h"
#include "host/process.h"

// Modules of other parts of the library; a module not linked in yet is skipped.
int semaphoresProcessAttach() __attribute__((weak));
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
  attached.store(true);
  atexit(processDetach);
  hostRegisterReaper(HOST_REAP_PORTABILITY, reapProcess);
  hostReapDead();  // dead processes found at attach wait for this layer's reaper
}

// Unload without process end (the exit handler has already run at a normal end).
__attribute__((destructor)) void processUnload() { processDetach(); }

}  // namespace
