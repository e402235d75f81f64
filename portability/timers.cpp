// Timers that post a shared event semaphore of this process: one thread per timer waits
// on the timer's stop event for the interval and posts at each time-out. The timer handle
// is the stop event; only a handle in this process's list of live timers is stopped.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/errors.h"
#include "portability/attach.h"
#include "portability/semaphores.h"

namespace {

// Never freed: detach may run after the library's static objects are gone.
struct TimerState {
  std::mutex lock;
  std::condition_variable threadEnded;
  std::vector<HostHandle> live;  // stop events of running timers, opened for the list
  uint32_t threads = 0;
};

TimerState*& timersHolder() {
  static TimerState* s = new TimerState();
  return s;
}

TimerState& timers() { return *timersHolder(); }

// Removes a timer from the live list; the caller then owns the list's open of its event.
bool takeLive(HostHandle stop) {
  TimerState& t = timers();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = std::find(t.live.begin(), t.live.end(), stop);
  if (it == t.live.end()) return false;
  t.live.erase(it);
  return true;
}

// Posts while the timer is live, under the list lock, so that no post follows a stop. A
// one-shot timer leaves the list with its post. False when the thread should end.
bool postIfLive(HostHandle stop, HEV semaphore, bool repeat) {
  TimerState& t = timers();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = std::find(t.live.begin(), t.live.end(), stop);
  if (it == t.live.end()) return false;
  semPost(semaphore, SEM_KIND_EVENT | SEM_KIND_SHARED);
  if (repeat) return true;
  t.live.erase(it);
  hostCloseHandle(stop);
  return false;
}

// The thread holds an open of its own on the stop event, so the event outlives a stop.
void timerThread(HostHandle stop, HEV semaphore, uint32_t interval, bool repeat) {
  threadListAdd();
  for (;;) {
    if (hostWaitObject(stop, interval) != HOST_WAIT_TIMEOUT) break;
    critSecSafePoint();
    if (!postIfLive(stop, semaphore, repeat)) break;
  }
  hostCloseHandle(stop);
  TimerState& t = timers();
  std::lock_guard<std::mutex> hold(t.lock);
  --t.threads;
  t.threadEnded.notify_all();
}

uint32_t startTimer(uint32_t interval, HEV semaphore, HTIMER* timer, bool repeat) {
  threadListAdd();
  // The semaphore is checked before anything is made, so a refused start leaves nothing.
  if (semLookup(semaphore, SEM_KIND_EVENT | SEM_KIND_SHARED, nullptr)) return 323;
  if (!timer) return 324;
  HostHandle stop = hostCreateEvent(nullptr, true, false, nullptr);
  if (!stop) return 324;
  if (hostDuplicateHandle(stop)) {
    hostCloseHandle(stop);
    return 324;
  }
  TimerState& t = timers();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    t.live.push_back(stop);
    ++t.threads;
  }
  try {
    std::thread(timerThread, stop, semaphore, interval, repeat).detach();
  } catch (...) {
    takeLive(stop);
    {
      std::lock_guard<std::mutex> hold(t.lock);
      --t.threads;
    }
    hostCloseHandle(stop);
    hostCloseHandle(stop);
    return 324;
  }
  *timer = stop;
  return 0;
}

}  // namespace

uint32_t DosAsyncTimer(uint32_t interval, HEV semaphore, HTIMER* timer) {
  return startTimer(interval, semaphore, timer, false);
}

uint32_t DosStartTimer(uint32_t interval, HEV semaphore, HTIMER* timer) {
  return startTimer(interval, semaphore, timer, true);
}

uint32_t DosStopTimer(HTIMER timer) {
  threadListAdd();
  if (!takeLive(timer)) return 326;
  uint32_t rc = hostSetEvent(timer);
  hostCloseHandle(timer);
  return rc ? 326 : 0;
}

// The running timers are the parent's, on threads the child does not have: stopping one
// from the child would stop the parent's. The child starts with none.
void timersRemakeAfterFork() { timersHolder() = new TimerState(); }

void timersProcessDetach() {
  TimerState& t = timers();
  std::vector<HostHandle> live;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    live.swap(t.live);
  }
  for (HostHandle stop : live) {
    hostSetEvent(stop);
    hostCloseHandle(stop);
  }
  // The threads run library code: they must be gone before it is unloaded.
  std::unique_lock<std::mutex> hold(t.lock);
  t.threadEnded.wait_for(hold, std::chrono::seconds(5), [&] { return t.threads == 0; });
}
