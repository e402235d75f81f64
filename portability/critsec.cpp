// The process's critical section and its ThreadList. Threads are never suspended where
// they stand: while one thread holds the section, every other registered thread stops at
// its next safe point (the entry of a blocking call) unless it holds a platform lock, which
// it goes on to let go. A kill's exit list takes the section for good: the threads stopped
// then stay stopped until the process ends.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "host/fault.h"
#include "host/sync.h"
#include "portability/attach.h"
#include "portability/semaphores.h"

// The thread module may not be linked in yet; without it the process never "ends".
bool portabilityProcessEnding() __attribute__((weak));

namespace {

constexpr uint32_t THREAD_LIST_MAX = 129;
constexpr uint32_t NESTING_MAX = 65535;

// Never freed: thread exits may come after the library's static objects are gone.
struct CritSecState {
  std::mutex listLock;
  uint32_t threads[THREAD_LIST_MAX] = {};  // OS thread ids; 0 free
  std::mutex gateLock;
  std::condition_variable gateOpen;
  std::atomic<bool> entered{false};  // read without the lock at every safe point
  uint32_t owner = 0;                // under gateLock
  uint32_t nesting = 0;
};

CritSecState*& stateHolder() {
  static CritSecState* s = new CritSecState();
  return s;
}

CritSecState& state() { return *stateHolder(); }

bool ending() { return portabilityProcessEnding && portabilityProcessEnding(); }

// A thread's place in the ThreadList, given up when the thread ends.
struct ThreadPlace {
  int slot = -1;
  bool tried = false;
  uint32_t tid = 0;
  ~ThreadPlace() {
    if (slot < 0) return;
    CritSecState& s = state();
    std::lock_guard<std::mutex> hold(s.listLock);
    s.threads[slot] = 0;
  }
};
thread_local ThreadPlace place;

}  // namespace

// The list and the section are the parent's, of threads the child does not have.
void critSecRemakeAfterFork() {
  stateHolder() = new CritSecState();  // the old one's locks may be held by those threads
  place.slot = -1;
  place.tried = false;
  threadListAdd();
}

void threadListAdd() {
  if (place.tried) return;
  place.tried = true;
  place.tid = hostThreadId();
  CritSecState& s = state();
  std::lock_guard<std::mutex> hold(s.listLock);
  for (uint32_t i = 0; i < THREAD_LIST_MAX; ++i) {
    if (s.threads[i] == 0) {
      s.threads[i] = place.tid;
      place.slot = int(i);
      return;
    }
  }
}

// The end of the process lets nobody through: the exit list of a kill or a fault takes the
// section and never leaves it, so the other threads stay here while its routines run. A
// thread holding a lock of the pool, the region, a queue or a table goes on, or a routine
// that needs the lock would wait for it for ever.
void critSecSafePoint() {
  threadListAdd();
  CritSecState& s = state();
  if (!s.entered.load(std::memory_order_acquire) || place.slot < 0) return;
  if (hostLocksHeld() > 0) return;
  std::unique_lock<std::mutex> hold(s.gateLock);
  s.gateOpen.wait(hold, [&] { return s.owner == 0 || s.owner == place.tid; });
}

uint32_t DosEnterCritSec() {
  threadListAdd();
  if (ending()) return 0;
  CritSecState& s = state();
  std::unique_lock<std::mutex> hold(s.gateLock);
  if (s.owner == place.tid && s.nesting > 0) {
    if (s.nesting >= NESTING_MAX) return 484;
    ++s.nesting;
    return 0;
  }
  // Another holder: this call is a safe point like any other.
  s.gateOpen.wait(hold, [&] { return s.owner == 0; });
  s.owner = place.tid;
  s.nesting = 1;
  s.entered.store(true, std::memory_order_release);
  return 0;
}

uint32_t DosExitCritSec() {
  threadListAdd();
  if (ending()) return 0;
  CritSecState& s = state();
  std::unique_lock<std::mutex> hold(s.gateLock);
  if (s.nesting > 0 && s.owner != place.tid && place.slot >= 0)
    s.gateOpen.wait(hold, [&] { return s.owner == 0; });
  // Only the thread that entered the section can leave it.
  if (s.nesting == 0 || s.owner != place.tid) return 485;
  if (--s.nesting > 0) return 0;
  s.owner = 0;
  s.entered.store(false, std::memory_order_release);
  s.gateOpen.notify_all();
  return 0;
}
