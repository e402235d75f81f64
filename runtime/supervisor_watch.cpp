// The watch of the supervisor's end (see supervisor_watch.h).
#include "runtime/supervisor_watch.h"

#include <atomic>

#include "host/fault.h"
#include "host/process.h"
#include "host/process_watch.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/dispatcher.h"

namespace {

constexpr uint32_t WATCH_STACK = 16384;
constexpr uint32_t WATCH_END_WAIT_MS = 1000;

HostProcessWatch* watch = nullptr;
uint32_t watchedSupervisor = 0;
uint32_t watchedEnd = 0;
uint32_t watchedQueue = 0;
std::atomic<bool> sawEnd{false};
HostPid watcherProcess = 0;  // a forked copy has the state but not the thread
std::atomic<bool> stopping{false}, running{false};
std::atomic<uint32_t> watchThreadId{0};

void watchSupervisor(uintptr_t) {
  watchThreadId.store(hostThreadId());
  HostPid ended[1];
  while (!stopping.load()) {
    if (hostWatchWait(watch, -1, ended, 1) == 0) continue;
    if (!stopping.load()) {
      sawEnd.store(true);
      // Already posted when the supervisor ran its own end first: nothing more to do.
      DosPostEventSem(watchedEnd);
      DosWriteQueue(watchedQueue, 0, 0, 0, 0);
      dispatcherWakeReader();
    }
    break;
  }
  running.store(false);
}

}  // namespace

uint32_t supervisorWatchStart(uint32_t supervisorPid, uint32_t endEvent, uint32_t requestQueue) {
  if (watch && watcherProcess == hostSelfPid() && watchedSupervisor == supervisorPid &&
      watchedEnd == endEvent && watchedQueue == requestQueue && running.load())
    return 0;
  supervisorWatchStop();
  sawEnd.store(false);
  if (supervisorPid == 0 || supervisorPid > 0xFFFF || supervisorPid == hostSelfPid()) return 0;
  watch = hostWatchOpenOne(HostPid(supervisorPid));
  // Gone already: the next call meets it gone.
  if (!watch) return 0;
  watchedSupervisor = supervisorPid;
  watchedEnd = endEvent;
  watchedQueue = requestQueue;
  watcherProcess = hostSelfPid();
  stopping.store(false);
  running.store(true);
  watchThreadId.store(0);
  uint32_t thread = 0;
  if (uint32_t rc = DosCreateThread(&thread, watchSupervisor, 0, 0, WATCH_STACK)) {
    running.store(false);
    hostWatchClose(watch);
    watch = nullptr;
    return rc;
  }
  return 0;
}

void supervisorWatchStop() {
  if (!watch) return;
  // A forked copy has the watch's descriptors but not its thread: nothing to wait for.
  if (watcherProcess == hostSelfPid()) {
    stopping.store(true);
    hostWatchWake(watch);
    while (running.load()) DosSleep(1);
    // Its end to the last step: a sign-on that follows at once would otherwise find the
    // thread's stack still in use and the process would keep one more.
    for (uint32_t waited = 0; !hostThreadGone(watchThreadId.load()) && waited < WATCH_END_WAIT_MS; ++waited)
      DosSleep(1);
  }
  hostWatchClose(watch);
  watch = nullptr;
  watchedSupervisor = 0;
  watchedEnd = 0;
  watchedQueue = 0;
  running.store(false);
}

bool supervisorWatchSawEnd() { return sawEnd.load(); }
