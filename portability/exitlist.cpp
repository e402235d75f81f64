// The exit list of the process: routines in ascending order of their order byte, run once
// with the reason of whichever end comes first (normal end, kill, unhandled fault), and the
// unhandled-exception filter that runs it for a fault that no exception frame took.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "host/fault.h"
#include "portability/attach.h"
#include "portability/threads.h"

// The critical section comes from the semaphore module; skipped while it is not linked in.
extern "C" uint32_t DosEnterCritSec() __attribute__((weak));

namespace {

struct ExitListEntry {
  ExitRoutine routine;
  uint32_t order;  // the order byte, kept shifted left by 8
  ExitListEntry* previous;
  ExitListEntry* next;
};

// Orders are unique bytes, so the list never holds more than this.
constexpr uint32_t kExitListMax = 256;

std::atomic<ExitListEntry*> listHead{nullptr};

// The list lock knows its owner, so that the fault filter running on a thread that was
// interrupted inside DosExitList reads the list instead of waiting for itself.
std::atomic<uint32_t> listOwner{0};

class ListLock {
 public:
  ListLock() : self_(hostThreadId()) {
    if (listOwner.load(std::memory_order_acquire) == self_) return;
    uint32_t expected = 0;
    while (!listOwner.compare_exchange_weak(expected, self_, std::memory_order_acquire)) {
      expected = 0;
      sched_yield();
    }
    held_ = true;
  }
  ~ListLock() {
    if (held_) listOwner.store(0, std::memory_order_release);
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  uint32_t self_;
  bool held_ = false;
};

enum ExitCause : uint32_t { CAUSE_NONE = 0, CAUSE_NORMAL = 1, CAUSE_KILL = 2, CAUSE_FAULT = 3 };
enum ListState : uint32_t { LIST_WAITING = 0, LIST_RUNNING = 1, LIST_RAN = 2 };

std::atomic<uint32_t> listState{LIST_WAITING};
std::atomic<uint32_t> listRunner{0};
std::atomic<uint32_t> listCause{CAUSE_NONE};
std::atomic<bool> processEnding{false};

[[noreturn]] void waitForEnd() {
  for (;;) pause();
}

// Takes the right to run the list. When another cause holds it: the same thread goes on
// (an exit routine that ends or faults), a kill that meets a normal end gives way, and
// every other caller waits for the process to end, which the running cause sees to.
bool takeList(ExitCause cause) {
  uint32_t self = hostThreadId();
  uint32_t expected = LIST_WAITING;
  if (listState.compare_exchange_strong(expected, LIST_RUNNING, std::memory_order_acq_rel)) {
    listRunner.store(self, std::memory_order_release);
    listCause.store(cause, std::memory_order_release);
    return true;
  }
  if (expected == LIST_RAN) return false;
  // Running: the runner's id may not be stored yet; it is never the caller's then.
  if (listRunner.load(std::memory_order_acquire) == self) return false;
  if (cause == CAUSE_KILL) {
    while (listCause.load(std::memory_order_acquire) == CAUSE_NONE) sched_yield();
    if (listCause.load(std::memory_order_acquire) == CAUSE_NORMAL) return false;
  }
  waitForEnd();
}

// Runs the list (the caller took it). Returns the number of routines called.
uint32_t runList(ExitCause cause, uint16_t reason) {
  if (cause != CAUSE_NORMAL && DosEnterCritSec) DosEnterCritSec();
  if (cause != CAUSE_FAULT) processEnding.store(true, std::memory_order_release);
  ExitRoutine routines[kExitListMax];
  uint32_t count = 0;
  {
    ListLock lock;
    for (ExitListEntry* e = listHead.load(std::memory_order_acquire); e && count < kExitListMax;
         e = e->next)
      routines[count++] = e->routine;
  }
  // Unlocked: a routine may add, remove or report itself finished.
  for (uint32_t i = 0; i < count; ++i) routines[i](reason);
  listState.store(LIST_RAN, std::memory_order_release);
  return count;
}

uint32_t addRoutine(uint32_t order, ExitRoutine routine) {
  auto* entry = new (std::nothrow) ExitListEntry{routine, order, nullptr, nullptr};
  if (!entry) return 8;
  ListLock lock;
  ExitListEntry* head = listHead.load(std::memory_order_relaxed);
  if (!head || order <= head->order) {
    if (head && head->order == order) {
      delete entry;
      return 183;
    }
    entry->next = head;
    if (head) head->previous = entry;
    listHead.store(entry, std::memory_order_release);
    return 0;
  }
  ExitListEntry* after = head;
  while (after->next && after->next->order <= order) after = after->next;
  if (after->order == order) {
    delete entry;
    return 183;
  }
  entry->previous = after;
  entry->next = after->next;
  if (after->next) after->next->previous = entry;
  after->next = entry;
  return 0;
}

uint32_t removeRoutine(ExitRoutine routine) {
  ExitListEntry* found = nullptr;
  {
    ListLock lock;
    for (ExitListEntry* e = listHead.load(std::memory_order_relaxed); e; e = e->next) {
      if (e->routine != routine) continue;
      found = e;
      break;
    }
    if (!found) return 127;
    if (found->previous)
      found->previous->next = found->next;
    else
      listHead.store(found->next, std::memory_order_release);
    if (found->next) found->next->previous = found->previous;
  }
  delete found;
  return 0;
}

}  // namespace

uint32_t DosExitList(uint32_t actionWord, ExitRoutine routine) {
  uint32_t action = actionWord & 0xFF;
  if (action == EXIT_LIST_DONE) return 0;
  if (!routine || (action != EXIT_LIST_ADD && action != EXIT_LIST_REMOVE)) return 13;
  if (action == EXIT_LIST_ADD) return addRoutine(actionWord & 0xFF00, routine);
  return removeRoutine(routine);
}

uint32_t Dos16ExitList(uint32_t actionWord, ExitRoutine routine) {
  return DosExitList(actionWord, routine);
}

void threadsRunExitList() {
  if (takeList(CAUSE_NORMAL)) runList(CAUSE_NORMAL, 0);
}

bool portabilityProcessEnding() { return processEnding.load(std::memory_order_acquire); }

void exitListAwaitAnEndElsewhere() {
  if (processEnding.load(std::memory_order_acquire) &&
      listRunner.load(std::memory_order_acquire) != hostThreadId())
    waitForEnd();
}

bool exitListRunForKill() {
  if (!takeList(CAUSE_KILL)) return false;
  runList(CAUSE_KILL, 0);
  return true;
}

int exitListUnhandledFilter(HostExceptionPointers* pointers) {
  // An empty list leaves the fault to the default handling, which may not end the process
  // (a handler of its own may recover), so the list stays ready for a later end.
  if (!listHead.load(std::memory_order_acquire)) return 0;
  if (!takeList(CAUSE_FAULT)) return 0;
  uint32_t code = pointers && pointers->record ? pointers->record->code : 0;
  uint16_t reason = (code == HOST_EXCEPTION_ACCESS_VIOLATION || code == HOST_EXCEPTION_DATATYPE_MISALIGNMENT ||
                     code == HOST_EXCEPTION_ARRAY_BOUNDS_EXCEEDED) ? 2 : 1;
  runList(CAUSE_FAULT, reason);
  return 1;  // the host ends the process without further handling
}

// The list is the child's copy, kept: a thread of the parent that held its lock is gone.
void exitListRemakeAfterFork() { listOwner.store(0, std::memory_order_release); }

void exitListProcessAttach() {
  processEnding.store(false, std::memory_order_release);
  hostFaultHandlersInstall();
  hostSetUnhandledFilter(exitListUnhandledFilter);
}
