// Events on a futex word and robust recursive mutexes, both living in shared mappings, and
// waits on several of them at once. Futex calls are never private: the words are shared
// between processes. Every wait works to an absolute CLOCK_MONOTONIC deadline.
#include "host/sync.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "host/clock.h"
#include "host/control.h"
#include "host/errors.h"

namespace {

// Marks an initialised event in its reserved word, so a zeroed word is refused with 6.
constexpr uint32_t EVENT_READY = 0x45564e54;  // "EVNT"
// How long a wait that holds mutexes sleeps before it tries them again.
constexpr int64_t MUTEX_SLICE_NS = 2'000'000;
constexpr uint32_t NOT_YET = UINT32_MAX;

// ---- thread identity ----------------------------------------------------------------

thread_local uint32_t cachedTid = 0;

void forgetTidInChild() { cachedTid = 0; }

uint32_t selfTid() {
  static const bool registered = (pthread_atfork(nullptr, nullptr, forgetTidInChild), true);
  (void)registered;
  if (cachedTid == 0) cachedTid = static_cast<uint32_t>(gettid());
  return cachedTid;
}

// ---- deadlines --------------------------------------------------------------------------

// How long a mutex waiter spins before it sleeps: rounds of a try, each after up to so many
// pauses while the lock word shows a holder (some microseconds in all).
constexpr int MUTEX_SPIN_ROUNDS = 20;
constexpr int MUTEX_SPIN_PAUSES = 50;

// The longest a mutex waiter sleeps before it looks again.
constexpr int64_t MUTEX_WAIT_SLICE_NS = 100'000'000;

struct Deadline {
  bool forever;
  timespec at;
};

timespec monotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec addNs(timespec t, int64_t ns) {
  t.tv_sec += ns / 1'000'000'000;
  t.tv_nsec += ns % 1'000'000'000;
  if (t.tv_nsec >= 1'000'000'000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1'000'000'000;
  }
  return t;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A negative time-out waits for ever; a positive one is scaled and counted from now.
Deadline deadlineAfter(int64_t timeoutMs) {
  if (timeoutMs < 0) return {true, {}};
  int64_t ms = hostScaledTimeout(timeoutMs);
  if (ms < 0) return {true, {}};
  timespec at = monotonicNow();
  at.tv_sec += ms / 1000;
  return {false, addNs(at, (ms % 1000) * 1'000'000)};
}

bool deadlinePassed(const Deadline& d) { return !d.forever && !before(monotonicNow(), d.at); }

// ---- futex calls ------------------------------------------------------------------------

uint32_t* futexAddress(std::atomic<uint32_t>* word) { return reinterpret_cast<uint32_t*>(word); }

// Sleeps while *word == expect, until woken or the absolute deadline (nullptr: for ever).
int futexWait(std::atomic<uint32_t>* word, uint32_t expect, const timespec* deadline) {
  long rc = syscall(SYS_futex, futexAddress(word), FUTEX_WAIT_BITSET, expect, deadline, nullptr,
                    FUTEX_BITSET_MATCH_ANY);
  return rc == 0 ? 0 : errno;
}

// The number of threads woken.
uint32_t futexWake(std::atomic<uint32_t>* word, int count) {
  long woken = syscall(SYS_futex, futexAddress(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
  return woken > 0 ? uint32_t(woken) : 0;
}

// A futex error that retrying cannot cure.
bool futexBroken(int err) { return err == EFAULT || err == EINVAL || err == ENOSYS; }

// ---- events -----------------------------------------------------------------------------

bool eventReady(const HostEventWord* event) {
  return event && __atomic_load_n(&event->reserved, __ATOMIC_ACQUIRE) == EVENT_READY;
}

// A manual-reset event is only looked at; an auto-reset one is consumed by the taker.
bool takeEvent(HostEventWord* event) {
  if (event->manualReset) return event->state.load() == 1;
  uint32_t expect = 1;
  return event->state.compare_exchange_strong(expect, 0);
}

// The set is seen either by the waiter's load of state or by this load of waiters: both
// sides use sequentially consistent operations, so no wake-up is lost.
uint32_t wakeWaiters(HostEventWord* event) {
  if (event->waiters.load() == 0) return 0;
  return futexWake(&event->state, event->manualReset ? INT_MAX : 1);
}

// ---- mutexes ----------------------------------------------------------------------------

// The kind glibc records for a process-shared robust recursive mutex; a word showing any
// other kind was never initialised here (or was destroyed). Known once probed; not a
// function-local static, for the reason given at spinnerLimit.
std::atomic<int> knownMutexKind{-1};

int readyMutexKind() {
  int known = knownMutexKind.load(std::memory_order_relaxed);
  if (known >= 0) return known;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_t probe;
  pthread_mutex_init(&probe, &attr);
  pthread_mutexattr_destroy(&attr);
  int kind = probe.__data.__kind;
  pthread_mutex_destroy(&probe);
  knownMutexKind.store(kind, std::memory_order_relaxed);
  return kind;
}

bool mutexReady(const HostMutexWord* mutex) {
  return mutex && __atomic_load_n(&mutex->mutex.__data.__kind, __ATOMIC_RELAXED) == readyMutexKind();
}

// glibc keeps the owner's thread id and the recursion depth in the mutex itself; both are
// stable while the caller owns it.
// By the owner the lock recorded: the thread id inside the pthread word is the C library's
// own, which need not be the one this process is told by gettid.
bool ownedByCaller(const HostMutexWord* mutex) {
  return __atomic_load_n(&mutex->ownerOsTid, __ATOMIC_RELAXED) == selfTid() &&
         __atomic_load_n(&mutex->mutex.__data.__count, __ATOMIC_RELAXED) > 0;
}

// See hostLocksHeld.
thread_local uint32_t locksHeld = 0;

uint32_t lockDepth(const HostMutexWord* mutex) {
  return __atomic_load_n(&mutex->mutex.__data.__count, __ATOMIC_RELAXED);
}

// Completes an acquisition from the result of a pthread lock call. An owner that died is
// reported once, to the next taker, who owns the mutex and has made it consistent again.
uint32_t finishLock(HostMutexWord* mutex, int rc) {
  bool abandoned = false;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&mutex->mutex);
    abandoned = true;
    rc = 0;
  }
  if (rc == EBUSY || rc == ETIMEDOUT) return HOST_WAIT_TIMEOUT;
  if (rc == ENOTRECOVERABLE) return HOST_ERROR_INVALID_HANDLE;
  if (rc != 0) return hostErrorFromErrno(rc);
  ++locksHeld;
  if (lockDepth(mutex) == 1) {
    __atomic_store_n(&mutex->ownerOsTid, selfTid(), __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&mutex->abandoned, 0, __ATOMIC_SEQ_CST)) abandoned = true;
  }
  return abandoned ? HOST_WAIT_ABANDONED : 0;
}

uint32_t tryLock(HostMutexWord* mutex) { return finishLock(mutex, pthread_mutex_trylock(&mutex->mutex)); }

uint32_t unlockOwned(HostMutexWord* mutex) {
  if (lockDepth(mutex) == 1) __atomic_store_n(&mutex->ownerOsTid, 0, __ATOMIC_RELAXED);
  if (pthread_mutex_unlock(&mutex->mutex) != 0) return HOST_ERROR_NOT_OWNER;
  if (locksHeld > 0) --locksHeld;
  return 0;
}

// ---- waits on several words -------------------------------------------------------------

HostEventWord* eventOf(const HostWaitItem& item) { return static_cast<HostEventWord*>(item.word); }
HostMutexWord* mutexOf(const HostWaitItem& item) { return static_cast<HostMutexWord*>(item.word); }

// Takes one item without waiting: 0, 128 (abandoned mutex), 258 (not available) or an error.
uint32_t takeItem(const HostWaitItem& item) {
  if (item.kind == HOST_WAIT_MUTEX) return tryLock(mutexOf(item));
  if (takeEvent(eventOf(item))) return 0;
  return HOST_WAIT_TIMEOUT;
}

uint32_t checkItems(const HostWaitItem* items, uint32_t count, bool waitAll) {
  if (!items || count == 0 || count > HOST_WAIT_MAX) return HOST_ERROR_INVALID_PARAMETER;
  for (uint32_t i = 0; i < count; ++i) {
    if (!items[i].word) return HOST_ERROR_INVALID_PARAMETER;
    if (items[i].kind == HOST_WAIT_EVENT) {
      if (!eventReady(eventOf(items[i]))) return HOST_ERROR_INVALID_HANDLE;
    } else if (items[i].kind == HOST_WAIT_MUTEX) {
      if (!mutexReady(mutexOf(items[i]))) return HOST_ERROR_INVALID_HANDLE;
    } else {
      return HOST_ERROR_INVALID_PARAMETER;
    }
    // Waiting for all of a set that names one word twice could never be satisfied.
    if (waitAll)
      for (uint32_t j = 0; j < i; ++j)
        if (items[j].word == items[i].word) return HOST_ERROR_INVALID_PARAMETER;
  }
  return 0;
}

// Wait for any: the lowest index that can be taken now.
uint32_t takeAny(const HostWaitItem* items, uint32_t count, uint32_t* which) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t rc = takeItem(items[i]);
    if (rc == HOST_WAIT_TIMEOUT) continue;
    *which = i;
    return rc;
  }
  return NOT_YET;
}

// Gives back what a failed wait for all had taken; a mutex taken as abandoned stays marked
// so that its next taker still hears of it.
void giveBack(const HostWaitItem* items, uint32_t upTo, uint64_t abandonedMask) {
  for (uint32_t i = 0; i < upTo; ++i) {
    if (items[i].kind == HOST_WAIT_EVENT) {
      HostEventWord* event = eventOf(items[i]);
      if (event->manualReset) continue;
      event->state.store(1);
      wakeWaiters(event);
    } else {
      HostMutexWord* mutex = mutexOf(items[i]);
      if (abandonedMask & (uint64_t(1) << i)) __atomic_store_n(&mutex->abandoned, 1, __ATOMIC_SEQ_CST);
      unlockOwned(mutex);
    }
  }
}

// Wait for all: takes every item at once or nothing. When not yet, *sleepOn gets the events
// to wait for, and *pollMutex says a mutex was busy.
uint32_t takeAll(const HostWaitItem* items, uint32_t count, uint32_t* which, uint64_t* sleepOn,
                 bool* pollMutex) {
  uint64_t missing = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (items[i].kind == HOST_WAIT_EVENT && eventOf(items[i])->state.load() == 0)
      missing |= uint64_t(1) << i;
  if (missing) {
    *sleepOn = missing;
    return NOT_YET;
  }
  uint64_t abandonedMask = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t rc = takeItem(items[i]);
    if (rc == HOST_WAIT_ABANDONED) {
      abandonedMask |= uint64_t(1) << i;
      continue;
    }
    if (rc == 0) continue;
    giveBack(items, i, abandonedMask);
    if (rc != HOST_WAIT_TIMEOUT) return rc;
    if (items[i].kind == HOST_WAIT_EVENT) *sleepOn = uint64_t(1) << i;
    else *pollMutex = true;
    return NOT_YET;
  }
  if (abandonedMask) {
    *which = static_cast<uint32_t>(__builtin_ctzll(abandonedMask));
    return HOST_WAIT_ABANDONED;
  }
  *which = 0;
  return 0;
}

// One sleep: on the events in mask (each expected reset), for a mutex slice at most when
// pollMutex, and never past the deadline. Returns 0 or an errno that retrying cannot cure.
int sleepOnce(const HostWaitItem* items, uint32_t count, uint64_t mask, bool pollMutex,
              const Deadline& deadline) {
  timespec until = deadline.at;
  bool forever = deadline.forever;
  if (pollMutex) {
    timespec slice = addNs(monotonicNow(), MUTEX_SLICE_NS);
    if (forever || before(slice, until)) until = slice;
    forever = false;
  }
  futex_waitv vec[HOST_WAIT_MAX];
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!(mask & (uint64_t(1) << i))) continue;
    HostEventWord* event = eventOf(items[i]);
    event->waiters.fetch_add(1);
    vec[n++] = {0, reinterpret_cast<uint64_t>(futexAddress(&event->state)), FUTEX_32, 0};
  }
  bool anySet = false;
  for (uint32_t k = 0; k < n; ++k)
    if (reinterpret_cast<std::atomic<uint32_t>*>(vec[k].uaddr)->load() != 0) anySet = true;
  int err = 0;
  if (n == 0) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
  } else if (!anySet) {
    long rc = syscall(SYS_futex_waitv, vec, n, 0, forever ? nullptr : &until, CLOCK_MONOTONIC);
    if (rc < 0 && futexBroken(errno)) err = errno;
  }
  for (uint32_t i = 0; i < count; ++i)
    if (mask & (uint64_t(1) << i)) eventOf(items[i])->waiters.fetch_sub(1);
  return err;
}

// A wake-up meant for one waiter of an auto-reset event may have reached this wait, which
// then took something else: hand it on to another waiter of that event.
void passOnWakes(const HostWaitItem* items, uint32_t count, uint64_t mask) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!(mask & (uint64_t(1) << i))) continue;
    HostEventWord* event = eventOf(items[i]);
    if (!event->manualReset && event->state.load() == 1 && event->waiters.load() > 0)
      futexWake(&event->state, 1);
  }
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// ---- the spin before a sleep on events ------------------------------------------------------

// A thread that waits for an event spins a while first: a hand-over between processes that
// answer within microseconds then costs no sleep and no wake-up. How long adapts per thread
// to what its waits have been: waits that ended soon after a sleep began lengthen the spin,
// waits that outlasted it shorten it, down to nothing for a thread whose events come late.
constexpr int64_t EVENT_SPIN_MAX_NS = 40'000;
constexpr int64_t EVENT_SPIN_START_NS = 10'000;
thread_local int64_t eventSpinNs = EVENT_SPIN_START_NS;

int64_t nowNs() {
  timespec t = monotonicNow();
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A spin pays only while the thread it waits for has a CPU of its own. So that spinners
// never outnumber the CPUs, a spinner holds an entry of the namespace's board (a board of
// the process outside one), at most half the CPUs it may run on; with none free it sleeps
// at once. A process kept to one CPU never spins: the one it waits for needs that CPU.
std::atomic<int64_t> processSpinEnds[CONTROL_SPINNERS];

// Known once computed. Not a function-local static: its guard, held by a thread that
// computes it at the moment another forks, would stay held in the child for ever, and
// every wait of the child would hang on it.
std::atomic<int32_t> knownSpinnerLimit{-1};

uint32_t spinnerLimit() {
  int32_t known = knownSpinnerLimit.load(std::memory_order_relaxed);
  if (known >= 0) return uint32_t(known);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  long cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                   : sysconf(_SC_NPROCESSORS_ONLN);
  long half = cpus / 2;
  if (half < 1) half = cpus > 1 ? 1 : 0;
  int32_t limit = int32_t(half < long(CONTROL_SPINNERS) ? half : long(CONTROL_SPINNERS));
  knownSpinnerLimit.store(limit, std::memory_order_relaxed);
  return uint32_t(limit);
}

std::atomic<int64_t>* claimSpin(int64_t now, int64_t until) {
  HostNamespace* ns = hostNamespaceIfAttached();
  std::atomic<int64_t>* board = ns ? ns->control->header.spinEnds : processSpinEnds;
  for (uint32_t i = 0; i < spinnerLimit(); ++i) {
    int64_t end = board[i].load(std::memory_order_relaxed);
    if (end > now) continue;
    if (board[i].compare_exchange_strong(end, until)) return &board[i];
  }
  return nullptr;
}

struct SpinClaim {
  std::atomic<int64_t>* entry;
  int64_t until;
  ~SpinClaim() {
    if (entry) entry->compare_exchange_strong(until, 0);
  }
};

// Spins until ready() or the thread's spin time has passed: true when ready.
template <typename Ready>
bool spinUntil(Ready ready, int64_t* started) {
  *started = nowNs();
  if (eventSpinNs <= 0) return false;
  int64_t until = *started + eventSpinNs;
  SpinClaim claim{claimSpin(*started, until), until};
  if (!claim.entry) return ready();
  for (int i = 1;; ++i) {
    if (ready()) {
      eventSpinNs = eventSpinNs + eventSpinNs / 4 < EVENT_SPIN_MAX_NS ? eventSpinNs + eventSpinNs / 4 : EVENT_SPIN_MAX_NS;
      return true;
    }
    cpuRelax();
    // No yield in between: spinners never outnumber half the CPUs, and on a busy machine a
    // yield gives the CPU to other work for a whole slice, where the wake-up is due anyway.
    if (i % 32 == 0 && nowNs() >= until) return false;
  }
}

// After a wait that slept: one that ended within twice the longest spin would have been
// caught by a longer spin; one that did not tells the thread to spin less.
void learnFromSleep(int64_t started) {
  int64_t waited = nowNs() - started;
  if (waited < 2 * EVENT_SPIN_MAX_NS) {
    int64_t longer = eventSpinNs * 2 + 1000;
    eventSpinNs = longer < EVENT_SPIN_MAX_NS ? longer : EVENT_SPIN_MAX_NS;
  } else {
    eventSpinNs /= 2;
    if (eventSpinNs < 500) eventSpinNs = 0;
  }
}

}  // namespace

// ---- events -----------------------------------------------------------------------------

void hostEventInit(HostEventWord* event, bool manualReset, bool initialState) {
  if (!event) return;
  event->state.store(initialState ? 1 : 0);
  event->waiters.store(0);
  event->manualReset = manualReset ? 1 : 0;
  __atomic_store_n(&event->reserved, EVENT_READY, __ATOMIC_RELEASE);
}

bool hostEventSet(HostEventWord* event) {
  if (!eventReady(event)) return false;
  bool wasSet = event->state.exchange(1) == 1;
  wakeWaiters(event);
  return wasSet;
}

uint32_t hostEventSetWaking(HostEventWord* event) {
  if (!eventReady(event)) return 0;
  event->state.exchange(1);
  return wakeWaiters(event);
}

bool hostEventReset(HostEventWord* event) {
  if (!eventReady(event)) return false;
  return event->state.exchange(0) == 1;
}

bool hostEventIsSetWord(const HostEventWord* event) {
  return eventReady(event) && event->state.load() == 1;
}

uint32_t hostEventWait(HostEventWord* event, int64_t timeoutMs) {
  if (!eventReady(event)) return HOST_ERROR_INVALID_HANDLE;
  if (takeEvent(event)) return 0;
  if (timeoutMs == 0) return HOST_WAIT_TIMEOUT;
  int64_t started = 0;
  if (spinUntil([event] { return takeEvent(event); }, &started)) return 0;
  struct Learn {
    int64_t started;
    ~Learn() { learnFromSleep(started); }
  } learn{started};
  Deadline deadline = deadlineAfter(timeoutMs);
  for (;;) {
    event->waiters.fetch_add(1);
    int err = 0;
    if (event->state.load() == 0) err = futexWait(&event->state, 0, deadline.forever ? nullptr : &deadline.at);
    event->waiters.fetch_sub(1);
    // Try once more even after a time-out, so a wake-up that arrived with it is not lost.
    if (takeEvent(event)) return 0;
    if (futexBroken(err)) return hostErrorFromErrno(err);
    if (err == ETIMEDOUT || deadlinePassed(deadline)) return HOST_WAIT_TIMEOUT;
  }
}

// ---- mutexes ----------------------------------------------------------------------------

uint32_t hostMutexInit(HostMutexWord* mutex) {
  if (!mutex) return HOST_ERROR_INVALID_PARAMETER;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&mutex->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) return hostErrorFromErrno(rc);
  __atomic_store_n(&mutex->ownerOsTid, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&mutex->abandoned, 0, __ATOMIC_SEQ_CST);
  return 0;
}

// A held lock is usually let go within a few hundred instructions: a waiter looks for that
// a little while before it sleeps, so a hand-over costs no sleep and no wake-up.
// When the holder is itself waiting for a CPU (more runnable threads than CPUs) the spin
// only takes a CPU from it: a thread whose spins fail spins less, one whose spins succeed
// more again.
thread_local int mutexSpinRounds = MUTEX_SPIN_ROUNDS;

int spinThenTryLock(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_trylock(mutex);
  if (rc != EBUSY) return rc;
  int rounds = mutexSpinRounds;
  for (int round = 0; rc == EBUSY && round < rounds; ++round) {
    for (int i = 0; i < MUTEX_SPIN_PAUSES && __atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED) != 0; ++i)
      cpuRelax();
    rc = pthread_mutex_trylock(mutex);
  }
  if (rc == EBUSY) mutexSpinRounds = rounds > 1 ? rounds / 2 : 1;
  else if (rounds < MUTEX_SPIN_ROUNDS) mutexSpinRounds = rounds + 1;
  return rc;
}

int hostRobustMutexLock(pthread_mutex_t* mutex, int64_t timeoutMs) {
  int rc = spinThenTryLock(mutex);
  if (rc != EBUSY) return rc;
  Deadline deadline = deadlineAfter(timeoutMs);
  // The wait is cut into short ones. A waiter woken by an unlock and killed before it took
  // the mutex passes the wake-up to no one when a newcomer took the mutex meanwhile, and
  // the other waiters would sleep on though the mutex is free again.
  for (;;) {
    timespec at = addNs(monotonicNow(), MUTEX_WAIT_SLICE_NS);
    if (!deadline.forever && before(deadline.at, at)) at = deadline.at;
    rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &at);
    if (rc != ETIMEDOUT || deadlinePassed(deadline)) return rc;
  }
}

uint32_t hostMutexLock(HostMutexWord* mutex, int64_t timeoutMs) {
  if (!mutexReady(mutex)) return HOST_ERROR_INVALID_HANDLE;
  if (timeoutMs == 0) return tryLock(mutex);
  return finishLock(mutex, hostRobustMutexLock(&mutex->mutex, timeoutMs));
}

uint32_t hostMutexUnlock(HostMutexWord* mutex) {
  if (!mutexReady(mutex)) return HOST_ERROR_INVALID_HANDLE;
  if (!ownedByCaller(mutex)) return HOST_ERROR_NOT_OWNER;
  return unlockOwned(mutex);
}

void hostMutexDestroy(HostMutexWord* mutex) {
  if (!mutexReady(mutex)) return;
  pthread_mutex_destroy(&mutex->mutex);
  std::memset(static_cast<void*>(mutex), 0, sizeof *mutex);
}

// ---- waits on several words -------------------------------------------------------------

uint32_t hostWaitMany(const HostWaitItem* items, uint32_t count, bool waitAll, int64_t timeoutMs,
                      uint32_t* which) {
  uint32_t rc = checkItems(items, count, waitAll);
  if (rc != 0) return rc;
  uint32_t index = 0;
  bool anyMutex = false;
  uint64_t events = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i].kind == HOST_WAIT_MUTEX) anyMutex = true;
    else events |= uint64_t(1) << i;
  }
  Deadline deadline = {true, {}};
  bool started = false;
  uint64_t slept = 0;
  // A wait for any of events alone spins first (see spinUntil).
  bool spun = !waitAll && !anyMutex && timeoutMs != 0;
  int64_t spinStart = 0;
  if (spun) {
    uint32_t taken = NOT_YET;
    if (spinUntil([&] { return (taken = takeAny(items, count, &index)) != NOT_YET; }, &spinStart)) {
      if (which && (taken == 0 || taken == HOST_WAIT_ABANDONED)) *which = index;
      return taken;
    }
  }
  struct Learn {
    bool spun;
    int64_t started;
    ~Learn() {
      if (spun) learnFromSleep(started);
    }
  } learn{spun, spinStart};
  for (;;) {
    uint64_t sleepOn = 0;
    bool pollMutex = false;
    if (waitAll) {
      rc = takeAll(items, count, &index, &sleepOn, &pollMutex);
    } else {
      rc = takeAny(items, count, &index);
      sleepOn = events;
      pollMutex = anyMutex;
    }
    passOnWakes(items, count, slept);
    if (rc != NOT_YET) {
      if (which && (rc == 0 || rc == HOST_WAIT_ABANDONED)) *which = index;
      return rc;
    }
    if (timeoutMs == 0) return HOST_WAIT_TIMEOUT;
    if (!started) {
      deadline = deadlineAfter(timeoutMs);
      started = true;
    } else if (deadlinePassed(deadline)) {
      return HOST_WAIT_TIMEOUT;
    }
    int err = sleepOnce(items, count, sleepOn, pollMutex, deadline);
    if (err != 0) return hostErrorFromErrno(err);
    slept = sleepOn;
  }
}

uint32_t hostLocksHeld() { return locksHeld; }

void hostLockCounted(bool taken) {
  if (taken) ++locksHeld;
  else if (locksHeld > 0) --locksHeld;
}
