// Events, mutexes and waits on several words, with the words in a file of the run directory
// that this test and its syncprobe children map shared.
#include "host/sync.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.h"
#include "host/namespace.h"
#include "host/objects.h"
#include "tests/support/testenv.h"

extern char** environ;

namespace {

// A wait that a sound implementation always ends much earlier; the checks that a waiter
// has been released poll for at most GUARD_MS, so a lost wake-up fails instead of hiding
// behind a time-out.
constexpr int64_t LONG_WAIT = 120000;
constexpr int GUARD_MS = 30000;

struct ProbeResult {
  uint32_t rc;
  uint32_t which;
};

struct Arena {
  HostEventWord ready;
  HostEventWord release;
  HostEventWord events[HOST_WAIT_MAX];
  HostMutexWord mutexes[4];
  ProbeResult results[4];
};

// The shared file, mapped here; the probes map it again by its path. This process joins
// the namespace first: the first process of a namespace nobody holds wipes its directory.
class SharedArena {
 public:
  explicit SharedArena(const char* name) : path_(testRunDir() + "/" + name + ".sync") {
    EXPECT_EQ(hostAttach(), 0u);
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, sizeof(Arena)), 0);
    void* map = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(map, MAP_FAILED);
    arena_ = static_cast<Arena*>(map);
    hostEventInit(&arena_->ready, false, false);
    hostEventInit(&arena_->release, true, false);
    for (auto& e : arena_->events) hostEventInit(&e, false, false);
    for (auto& m : arena_->mutexes) EXPECT_EQ(hostMutexInit(&m), 0u);
  }
  ~SharedArena() {
    munmap(arena_, sizeof(Arena));
    unlink(path_.c_str());
  }
  Arena* operator->() { return arena_; }
  const std::string& path() const { return path_; }
  std::string offset(const void* p) const {
    return std::to_string(static_cast<const char*>(p) - reinterpret_cast<const char*>(arena_));
  }

 private:
  std::string path_;
  Arena* arena_ = nullptr;
};

// A running syncprobe; its result lands in results[slot].
struct Probe {
  pid_t pid = -1;
  uint32_t slot = 0;
  int exitCode = -1;  // 128 + signal after a signal
};

Probe startProbe(SharedArena& arena, uint32_t slot, std::vector<std::string> args) {
  std::vector<std::string> argv = {testProgram("syncprobe"), arena.path(),
                                   arena.offset(&arena->results[slot])};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  Probe probe;
  probe.slot = slot;
  arena->results[slot] = {UINT32_MAX, UINT32_MAX};
  EXPECT_EQ(posix_spawn(&probe.pid, raw[0], nullptr, nullptr, raw.data(), environ), 0);
  return probe;
}

bool hasEnded(Probe& probe) {
  int status = 0;
  if (waitpid(probe.pid, &status, WNOHANG) != probe.pid) return false;
  probe.pid = -1;
  probe.exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return true;
}

// Polls until the condition holds: used to know a waiter is asleep or released, never to
// time anything.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < GUARD_MS; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits for a probe that must end by itself and returns its exit code; one that does not
// end is killed and gives -1.
int finish(Probe& probe) {
  if (eventually([&] { return hasEnded(probe); })) return probe.exitCode;
  kill(probe.pid, SIGKILL);
  waitpid(probe.pid, nullptr, 0);
  probe.pid = -1;
  return -1;
}

void killProbe(Probe& probe) {
  kill(probe.pid, SIGKILL);
  EXPECT_EQ(finish(probe), 128 + SIGKILL);
}

// Runs a probe to its end and returns the result it wrote.
ProbeResult runProbe(SharedArena& arena, std::vector<std::string> args) {
  Probe probe = startProbe(arena, 3, std::move(args));
  EXPECT_EQ(finish(probe), 0);
  return arena->results[3];
}

std::string ms(int64_t v) { return std::to_string(v); }

// ---- event semantics ----------------------------------------------------------------

enum EventOp { SET, RESET, WAIT_POLL, IS_SET };
struct EventStep {
  EventOp op;
  uint32_t expect;  // wait result, or 1/0 for the boolean results
};
struct EventCase {
  const char* name;
  bool manualReset;
  bool initialState;
  std::vector<EventStep> steps;
};

TEST(HostSync, EventManualAndAutoReset) {
  const EventCase cases[] = {
      {"manual stays set for every waiter", true, true,
       {{IS_SET, 1}, {WAIT_POLL, 0}, {WAIT_POLL, 0}, {IS_SET, 1}}},
      {"manual reset clears it", true, true,
       {{RESET, 1}, {IS_SET, 0}, {WAIT_POLL, HOST_WAIT_TIMEOUT}, {RESET, 0}}},
      {"manual set reports the earlier state", true, false,
       {{WAIT_POLL, HOST_WAIT_TIMEOUT}, {SET, 0}, {SET, 1}, {WAIT_POLL, 0}}},
      {"auto is consumed by one wait", false, true,
       {{WAIT_POLL, 0}, {IS_SET, 0}, {WAIT_POLL, HOST_WAIT_TIMEOUT}}},
      {"auto sets do not count", false, false,
       {{SET, 0}, {SET, 1}, {WAIT_POLL, 0}, {WAIT_POLL, HOST_WAIT_TIMEOUT}}},
      {"auto reset before the wait", false, false,
       {{SET, 0}, {RESET, 1}, {WAIT_POLL, HOST_WAIT_TIMEOUT}, {RESET, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostEventWord event;
    hostEventInit(&event, c.manualReset, c.initialState);
    for (const auto& step : c.steps) {
      uint32_t got = 0;
      switch (step.op) {
        case SET: got = hostEventSet(&event); break;
        case RESET: got = hostEventReset(&event); break;
        case WAIT_POLL: got = hostEventWait(&event, 0); break;
        case IS_SET: got = hostEventIsSetWord(&event); break;
      }
      EXPECT_EQ(got, step.expect) << "step " << (&step - c.steps.data());
    }
    EXPECT_EQ(event.waiters.load(), 0u);
  }
}

TEST(HostSync, SetWakesWaitersInOtherProcesses) {
  SharedArena arena("wake");
  HostEventWord* manual = &arena->events[0];
  HostEventWord* autoReset = &arena->events[1];
  hostEventInit(manual, true, false);

  // Manual reset: one set releases every waiter and the event stays set.
  Probe a = startProbe(arena, 0, {"wait", arena.offset(manual), ms(LONG_WAIT)});
  Probe b = startProbe(arena, 1, {"wait", arena.offset(manual), ms(LONG_WAIT)});
  ASSERT_TRUE(eventually([&] { return manual->waiters.load() == 2; }));
  EXPECT_FALSE(hostEventSet(manual));
  EXPECT_EQ(finish(a), 0);
  EXPECT_EQ(finish(b), 0);
  EXPECT_EQ(arena->results[0].rc, 0u);
  EXPECT_EQ(arena->results[1].rc, 0u);
  EXPECT_TRUE(hostEventIsSetWord(manual));
  EXPECT_EQ(manual->waiters.load(), 0u);

  // Auto reset: one set releases exactly one waiter and is consumed by it.
  a = startProbe(arena, 0, {"wait", arena.offset(autoReset), ms(LONG_WAIT)});
  b = startProbe(arena, 1, {"wait", arena.offset(autoReset), ms(LONG_WAIT)});
  ASSERT_TRUE(eventually([&] { return autoReset->waiters.load() == 2; }));
  EXPECT_FALSE(hostEventSet(autoReset));
  ASSERT_TRUE(eventually([&] { return hasEnded(a) || hasEnded(b); }));
  Probe& still = a.pid >= 0 ? a : b;
  Probe& ended = a.pid >= 0 ? b : a;
  EXPECT_EQ(arena->results[ended.slot].rc, 0u);
  EXPECT_FALSE(hostEventIsSetWord(autoReset));
  EXPECT_FALSE(hasEnded(still));
  EXPECT_EQ(arena->results[still.slot].rc, UINT32_MAX);
  hostEventSet(autoReset);
  EXPECT_EQ(finish(still), 0);
  EXPECT_EQ(arena->results[still.slot].rc, 0u);
  EXPECT_FALSE(hostEventIsSetWord(autoReset));
  EXPECT_EQ(autoReset->waiters.load(), 0u);
}

// Every time-out gives 258, consumes nothing and leaves no waiter counted, so that the
// next set makes no system call.
TEST(HostSync, TimeOutsLeaveNoWaiters) {
  SharedArena arena("timeout");
  HostEventWord* events = arena->events;
  EXPECT_EQ(hostEventWait(&events[0], 20), HOST_WAIT_TIMEOUT);
  EXPECT_EQ(runProbe(arena, {"wait", arena.offset(&events[0]), "20"}).rc, HOST_WAIT_TIMEOUT);
  EXPECT_EQ(runProbe(arena, {"waitany", arena.offset(&events[0]), "64", "20"}).rc, HOST_WAIT_TIMEOUT);

  HostWaitItem items[8];
  for (int i = 0; i < 8; ++i) items[i] = {HOST_WAIT_EVENT, &events[i]};
  items[7] = {HOST_WAIT_MUTEX, &arena->mutexes[0]};
  for (int i = 0; i < 6; i += 2) hostEventSet(&events[i]);  // 0, 2, 4 set; 1, 3, 5, 6 not
  uint32_t which = 99;
  // Wait for any, with only unset events: the mutex at 7 is held in another process.
  Probe holder = startProbe(arena, 0, {"hold", arena.offset(&arena->mutexes[0]),
                                       arena.offset(&arena->ready), arena.offset(&arena->release)});
  ASSERT_EQ(hostEventWait(&arena->ready, LONG_WAIT), 0u);
  HostWaitItem unset[4] = {items[1], items[3], items[5], items[7]};
  EXPECT_EQ(hostWaitMany(unset, 4, false, 20, &which), HOST_WAIT_TIMEOUT);
  EXPECT_EQ(hostWaitMany(items, 8, true, 20, &which), HOST_WAIT_TIMEOUT);
  EXPECT_EQ(which, 99u);
  hostEventSet(&arena->release);
  EXPECT_EQ(finish(holder), 0);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(hostEventIsSetWord(&events[i]), i % 2 == 0 && i < 6) << i;
    EXPECT_EQ(events[i].waiters.load(), 0u) << i;
  }
  EXPECT_EQ(events[63].waiters.load(), 0u);
}

// ---- mutexes ------------------------------------------------------------------------

TEST(HostSync, MutexIsRecursiveAndOwnedByItsThread) {
  SharedArena arena("recursive");
  HostMutexWord* mutex = &arena->mutexes[0];
  std::string at = arena.offset(mutex);
  ASSERT_EQ(hostMutexLock(mutex, -1), 0u);
  ASSERT_EQ(hostMutexLock(mutex, 0), 0u);
  EXPECT_EQ(mutex->ownerOsTid, static_cast<uint32_t>(gettid()));

  uint32_t otherThread = 0, otherLock = 0;
  std::thread([&] {
    otherThread = hostMutexUnlock(mutex);
    otherLock = hostMutexLock(mutex, 20);
  }).join();
  EXPECT_EQ(otherThread, HOST_ERROR_NOT_OWNER);
  EXPECT_EQ(otherLock, HOST_WAIT_TIMEOUT);
  EXPECT_EQ(runProbe(arena, {"trylock", at, "0"}).rc, HOST_WAIT_TIMEOUT);

  EXPECT_EQ(hostMutexUnlock(mutex), 0u);
  EXPECT_EQ(runProbe(arena, {"trylock", at, "20"}).rc, HOST_WAIT_TIMEOUT);
  EXPECT_EQ(mutex->ownerOsTid, static_cast<uint32_t>(gettid()));
  EXPECT_EQ(hostMutexUnlock(mutex), 0u);
  EXPECT_EQ(mutex->ownerOsTid, 0u);
  EXPECT_EQ(hostMutexUnlock(mutex), HOST_ERROR_NOT_OWNER);
  EXPECT_EQ(runProbe(arena, {"trylock", at, "0"}).rc, 0u);

  // A timed lock of a mutex that another process holds.
  Probe holder = startProbe(arena, 0, {"hold", at, arena.offset(&arena->ready),
                                       arena.offset(&arena->release)});
  ASSERT_EQ(hostEventWait(&arena->ready, LONG_WAIT), 0u);
  EXPECT_EQ(hostMutexLock(mutex, 30), HOST_WAIT_TIMEOUT);
  EXPECT_EQ(hostMutexUnlock(mutex), HOST_ERROR_NOT_OWNER);
  EXPECT_EQ(mutex->ownerOsTid, static_cast<uint32_t>(holder.pid));
  hostEventSet(&arena->release);
  EXPECT_EQ(hostMutexLock(mutex, LONG_WAIT), 0u);
  EXPECT_EQ(finish(holder), 0);
  EXPECT_EQ(arena->results[0].rc, 0u);
  EXPECT_EQ(hostMutexUnlock(mutex), 0u);
}

// The owner is killed while holding the mutex; the next taker, however it waits, gets 128
// and owns it; the taker after that gets 0.
TEST(HostSync, MutexOfKilledOwnerIsAbandonedOnce) {
  struct Case {
    const char* name;
    int64_t timeout;
    bool waitingBeforeKill;
  };
  const Case cases[] = {
      {"taker blocked for ever", -1, true},
      {"taker blocked with a time-out", LONG_WAIT, true},
      {"taker polls after the death", 0, false},
  };
  SharedArena arena("abandon");
  HostMutexWord* mutex = &arena->mutexes[0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe owner = startProbe(arena, 0, {"lock", arena.offset(mutex), arena.offset(&arena->ready)});
    ASSERT_EQ(hostEventWait(&arena->ready, LONG_WAIT), 0u);
    EXPECT_EQ(arena->results[0].rc, 0u);
    uint32_t taken = UINT32_MAX, ownerSeen = 0, tid = 0;
    std::atomic<uint32_t> unlocked = UINT32_MAX;
    auto take = [&] {
      taken = hostMutexLock(mutex, c.timeout);
      tid = static_cast<uint32_t>(gettid());
      ownerSeen = mutex->ownerOsTid;
      unlocked = hostMutexUnlock(mutex);
    };
    std::thread taker;
    if (c.waitingBeforeKill) taker = std::thread(take);
    killProbe(owner);
    if (c.waitingBeforeKill) {
      EXPECT_TRUE(eventually([&] { return unlocked != UINT32_MAX; }));
      taker.join();
    } else {
      take();
    }
    EXPECT_EQ(taken, HOST_WAIT_ABANDONED);
    EXPECT_EQ(ownerSeen, tid);
    EXPECT_EQ(unlocked.load(), 0u);
    EXPECT_EQ(runProbe(arena, {"trylock", arena.offset(mutex), "0"}).rc, 0u);
    EXPECT_EQ(hostMutexLock(mutex, 0), 0u);
    EXPECT_EQ(hostMutexUnlock(mutex), 0u);
  }
}

// ---- waits on several words ---------------------------------------------------------

TEST(HostSync, WaitAnyTakesTheLowestSignalledIndex) {
  // Items 0-5 auto-reset events, 6 a manual-reset event, 7 a mutex.
  struct Case {
    const char* name;
    std::vector<int> setBefore;
    bool mutexHeldElsewhere;
    uint32_t expectRc;
    uint32_t expectWhich;
    std::vector<int> setAfter;
  };
  const Case cases[] = {
      {"two auto events", {5, 3}, true, 0, 3, {5}},
      {"first item", {0, 4}, true, 0, 0, {4}},
      {"manual event is not consumed", {6}, true, 0, 6, {6}},
      {"event before the manual one", {6, 2}, true, 0, 2, {6}},
      {"free mutex when no event is set", {}, false, 0, 7, {}},
      {"set event before a free mutex", {1}, false, 0, 1, {}},
      {"nothing available", {}, true, HOST_WAIT_TIMEOUT, 99, {}},
  };
  SharedArena arena("any");
  HostEventWord* events = arena->events;
  HostMutexWord* mutex = &arena->mutexes[0];
  hostEventInit(&events[6], true, false);
  HostWaitItem items[8];
  for (int i = 0; i < 7; ++i) items[i] = {HOST_WAIT_EVENT, &events[i]};
  items[7] = {HOST_WAIT_MUTEX, mutex};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 7; ++i) hostEventReset(&events[i]);
    for (int i : c.setBefore) hostEventSet(&events[i]);
    Probe holder;
    if (c.mutexHeldElsewhere) {
      holder = startProbe(arena, 0, {"hold", arena.offset(mutex), arena.offset(&arena->ready),
                                     arena.offset(&arena->release)});
      ASSERT_EQ(hostEventWait(&arena->ready, LONG_WAIT), 0u);
    }
    uint32_t which = 99;
    EXPECT_EQ(hostWaitMany(items, 8, false, 0, &which), c.expectRc);
    EXPECT_EQ(which, c.expectWhich);
    for (int i = 0; i < 7; ++i) {
      bool expectSet = std::find(c.setAfter.begin(), c.setAfter.end(), i) != c.setAfter.end();
      EXPECT_EQ(hostEventIsSetWord(&events[i]), expectSet) << i;
    }
    if (c.mutexHeldElsewhere) {
      hostEventSet(&arena->release);
      EXPECT_EQ(finish(holder), 0);
      hostEventReset(&arena->release);
    }
    if (which == 7) {
      EXPECT_EQ(hostMutexUnlock(mutex), 0u);
    }
  }
}

TEST(HostSync, WaitAnyOf64IsWokenFromAnotherProcess) {
  SharedArena arena("many");
  HostEventWord* events = arena->events;
  for (uint32_t k : {63u, 0u, 40u}) {
    SCOPED_TRACE(k);
    Probe waiter = startProbe(arena, 0, {"waitany", arena.offset(&events[0]), "64", ms(LONG_WAIT)});
    ASSERT_TRUE(eventually([&] {
      for (auto& e : arena->events)
        if (e.waiters.load() != 1) return false;
      return true;
    }));
    hostEventSet(&events[k]);
    EXPECT_EQ(finish(waiter), 0);
    EXPECT_EQ(arena->results[0].rc, 0u);
    EXPECT_EQ(arena->results[0].which, k);
    for (auto& e : arena->events) {
      EXPECT_FALSE(hostEventIsSetWord(&e));
      EXPECT_EQ(e.waiters.load(), 0u);
    }
  }
}

// Wait for all holds nothing while it waits: the mutex in the set stays free for others
// and set auto-reset events stay set, until every item can be taken at once.
TEST(HostSync, WaitAllTakesEverythingAtOnceOrNothing) {
  SharedArena arena("all");
  HostEventWord* events = arena->events;
  HostMutexWord* mutex = &arena->mutexes[0];
  std::string mutexAt = arena.offset(mutex);
  HostEventWord* missing = &events[1];  // auto, set last
  HostEventWord* manual = &events[2];   // manual, set
  HostEventWord* autoSet = &events[3];  // auto, set
  hostEventInit(manual, true, true);
  hostEventSet(autoSet);
  // What is available comes before what is missing, so a wait that took items one by one
  // would be holding them while it sleeps.
  HostWaitItem items[4] = {{HOST_WAIT_MUTEX, mutex},
                           {HOST_WAIT_EVENT, autoSet},
                           {HOST_WAIT_EVENT, manual},
                           {HOST_WAIT_EVENT, missing}};
  HostEventWord* letGo = &arena->events[10];
  hostEventInit(letGo, true, false);
  std::atomic<uint32_t> rc = UINT32_MAX;
  uint32_t which = 99, ownerSeen = 0, tid = 0;
  std::thread waiter([&] {
    uint32_t got = hostWaitMany(items, 4, true, LONG_WAIT, &which);
    tid = static_cast<uint32_t>(gettid());
    ownerSeen = mutex->ownerOsTid;
    rc = got;
    hostEventWait(letGo, LONG_WAIT);
    if (got == 0) hostMutexUnlock(mutex);
  });
  ASSERT_TRUE(eventually([&] { return missing->waiters.load() == 1; }));
  EXPECT_EQ(runProbe(arena, {"trylock", mutexAt, "0"}).rc, 0u);
  EXPECT_EQ(hostMutexLock(mutex, 0), 0u);
  EXPECT_EQ(hostMutexUnlock(mutex), 0u);
  EXPECT_TRUE(hostEventIsSetWord(autoSet));
  EXPECT_EQ(autoSet->waiters.load() + manual->waiters.load(), 0u);

  hostEventSet(missing);
  EXPECT_TRUE(eventually([&] { return rc != UINT32_MAX; }));
  EXPECT_EQ(rc.load(), 0u);
  EXPECT_EQ(which, 0u);
  EXPECT_EQ(ownerSeen, tid);
  EXPECT_EQ(runProbe(arena, {"trylock", mutexAt, "0"}).rc, HOST_WAIT_TIMEOUT);
  EXPECT_FALSE(hostEventIsSetWord(missing));
  EXPECT_TRUE(hostEventIsSetWord(manual));
  EXPECT_FALSE(hostEventIsSetWord(autoSet));
  hostEventSet(letGo);
  waiter.join();

  // Every event set but the mutex, last in the set, held in another process: the events
  // taken on the way to it are given back.
  HostWaitItem mutexLast[4] = {items[3], items[2], items[1], items[0]};
  hostEventSet(missing);
  hostEventSet(autoSet);
  Probe holder = startProbe(arena, 0, {"hold", mutexAt, arena.offset(&arena->ready),
                                       arena.offset(&arena->release)});
  ASSERT_EQ(hostEventWait(&arena->ready, LONG_WAIT), 0u);
  EXPECT_EQ(hostWaitMany(mutexLast, 4, true, 30, &which), HOST_WAIT_TIMEOUT);
  EXPECT_TRUE(hostEventIsSetWord(missing));
  EXPECT_TRUE(hostEventIsSetWord(autoSet));
  // Once the holder lets go, the wait takes all.
  hostEventSet(&arena->release);
  EXPECT_EQ(hostWaitMany(mutexLast, 4, true, LONG_WAIT, &which), 0u);
  EXPECT_EQ(finish(holder), 0);
  EXPECT_FALSE(hostEventIsSetWord(missing));
  EXPECT_FALSE(hostEventIsSetWord(autoSet));
  EXPECT_EQ(hostMutexUnlock(mutex), 0u);
}

TEST(HostSync, AbandonedMutexInsideAWaitGivesItsIndex) {
  struct Case {
    const char* name;
    bool waitAll;
  };
  const Case cases[] = {{"wait for any", false}, {"wait for all", true}};
  SharedArena arena("waitabandon");
  HostEventWord* events = arena->events;
  HostMutexWord* mutex = &arena->mutexes[1];
  hostEventInit(&events[2], true, false);
  HostWaitItem items[3] = {{HOST_WAIT_EVENT, &events[0]},
                           {HOST_WAIT_MUTEX, mutex},
                           {HOST_WAIT_EVENT, &events[2]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For any, no event is set; for all, both are, so only the mutex is missing.
    if (c.waitAll) {
      hostEventSet(&events[0]);
      hostEventSet(&events[2]);
    } else {
      hostEventReset(&events[0]);
      hostEventReset(&events[2]);
    }
    Probe owner = startProbe(arena, 0, {"lock", arena.offset(mutex), arena.offset(&arena->ready)});
    ASSERT_EQ(hostEventWait(&arena->ready, LONG_WAIT), 0u);
    std::atomic<uint32_t> rc = UINT32_MAX;
    uint32_t which = 99;
    std::thread waiter([&] {
      uint32_t got = hostWaitMany(items, 3, c.waitAll, LONG_WAIT, &which);
      if (got == HOST_WAIT_ABANDONED) hostMutexUnlock(mutex);
      rc = got;
    });
    if (!c.waitAll) {
      ASSERT_TRUE(eventually([&] { return events[0].waiters.load() == 1; }));
    }
    killProbe(owner);
    EXPECT_TRUE(eventually([&] { return rc != UINT32_MAX; }));
    waiter.join();
    EXPECT_EQ(rc.load(), HOST_WAIT_ABANDONED);
    EXPECT_EQ(which, 1u);
    EXPECT_EQ(hostEventIsSetWord(&events[0]), false);
    EXPECT_EQ(hostEventIsSetWord(&events[2]), c.waitAll);
    EXPECT_EQ(runProbe(arena, {"trylock", arena.offset(mutex), "0"}).rc, 0u);
  }
}

// The locks a thread holds, which decide whether it may be held still at a safe point: one
// per acquisition, however it was taken, and none left by a try that failed, a wait for all
// that gave back what it took, or the namespace's table lock of an object call.
TEST(HostSync, LocksHeldCountsEveryAcquisitionUntilItsRelease) {
  SharedArena arena("held");
  HostMutexWord* a = &arena->mutexes[0];
  HostMutexWord* b = &arena->mutexes[1];
  uint32_t which = 0;
  EXPECT_EQ(hostLocksHeld(), 0u);
  ASSERT_EQ(hostMutexLock(a, -1), 0u);
  ASSERT_EQ(hostMutexLock(a, 0), 0u);
  HostWaitItem takeB{HOST_WAIT_MUTEX, b};
  ASSERT_EQ(hostWaitMany(&takeB, 1, false, 0, &which), 0u);
  EXPECT_EQ(hostLocksHeld(), 3u);

  uint32_t otherHeld = 99;
  std::thread([&] {
    HostMutexWord* free = &arena->mutexes[2];
    HostWaitItem both[2] = {{HOST_WAIT_MUTEX, free}, {HOST_WAIT_MUTEX, b}};
    EXPECT_EQ(hostMutexLock(a, 0), HOST_WAIT_TIMEOUT);
    EXPECT_EQ(hostMutexLock(a, 10), HOST_WAIT_TIMEOUT);
    EXPECT_EQ(hostWaitMany(both, 2, true, 10, &which), HOST_WAIT_TIMEOUT);
    EXPECT_EQ(hostMutexUnlock(b), HOST_ERROR_NOT_OWNER);
    otherHeld = hostLocksHeld();
  }).join();
  EXPECT_EQ(otherHeld, 0u);

  EXPECT_EQ(hostMutexUnlock(b), 0u);
  EXPECT_EQ(hostMutexUnlock(a), 0u);
  EXPECT_EQ(hostLocksHeld(), 1u);
  EXPECT_EQ(hostMutexUnlock(a), 0u);
  EXPECT_EQ(hostMutexUnlock(a), HOST_ERROR_NOT_OWNER);
  EXPECT_EQ(hostLocksHeld(), 0u);

  HostHandle owned = hostCreateMutex("\\SEM32\\TEST\\HELD", true, nullptr);
  ASSERT_NE(owned, HOST_NO_HANDLE);
  EXPECT_EQ(hostLocksHeld(), 1u);
  EXPECT_EQ(hostReleaseMutex(owned), 0u);
  EXPECT_EQ(hostCloseHandle(owned), 0u);
  EXPECT_EQ(hostLocksHeld(), 0u);
}

TEST(HostSync, BadArgumentsAndUninitialisedWords) {
  HostEventWord event, zeroEvent;
  HostMutexWord mutex, zeroMutex, destroyed;
  std::memset(static_cast<void*>(&zeroEvent), 0, sizeof zeroEvent);
  std::memset(static_cast<void*>(&zeroMutex), 0, sizeof zeroMutex);
  hostEventInit(&event, false, true);
  ASSERT_EQ(hostMutexInit(&mutex), 0u);
  ASSERT_EQ(hostMutexInit(&destroyed), 0u);
  hostMutexDestroy(&destroyed);
  HostWaitItem good = {HOST_WAIT_EVENT, &event};
  HostWaitItem many[HOST_WAIT_MAX + 1];
  for (auto& item : many) item = good;
  struct Case {
    const char* name;
    std::vector<HostWaitItem> items;
    uint32_t count;
    bool waitAll;
    uint32_t expect;
  };
  const Case cases[] = {
      {"no items", {good}, 0, false, HOST_ERROR_INVALID_PARAMETER},
      {"too many items", {}, HOST_WAIT_MAX + 1, false, HOST_ERROR_INVALID_PARAMETER},
      {"null word", {good, {HOST_WAIT_EVENT, nullptr}}, 2, false, HOST_ERROR_INVALID_PARAMETER},
      {"unknown kind", {{HostWaitKind(7), &event}}, 1, false, HOST_ERROR_INVALID_PARAMETER},
      {"event never initialised", {good, {HOST_WAIT_EVENT, &zeroEvent}}, 2, false, HOST_ERROR_INVALID_HANDLE},
      {"mutex never initialised", {{HOST_WAIT_MUTEX, &zeroMutex}}, 1, false, HOST_ERROR_INVALID_HANDLE},
      {"mutex destroyed", {{HOST_WAIT_MUTEX, &destroyed}}, 1, true, HOST_ERROR_INVALID_HANDLE},
      {"same word twice for all", {{HOST_WAIT_MUTEX, &mutex}, good, {HOST_WAIT_MUTEX, &mutex}}, 3, true,
       HOST_ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t which = 99;
    const HostWaitItem* items = c.items.empty() ? many : c.items.data();
    EXPECT_EQ(hostWaitMany(items, c.count, c.waitAll, 0, &which), c.expect);
    EXPECT_EQ(which, 99u);
  }
  uint32_t which = 99;
  EXPECT_EQ(hostWaitMany(nullptr, 1, false, 0, &which), HOST_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(hostEventIsSetWord(&event));  // refused calls took nothing
  EXPECT_EQ(hostEventWait(&zeroEvent, 0), HOST_ERROR_INVALID_HANDLE);
  EXPECT_EQ(hostMutexLock(&zeroMutex, 0), HOST_ERROR_INVALID_HANDLE);
  EXPECT_EQ(hostMutexUnlock(&zeroMutex), HOST_ERROR_INVALID_HANDLE);
  EXPECT_EQ(hostMutexLock(&destroyed, 0), HOST_ERROR_INVALID_HANDLE);
  EXPECT_EQ(hostMutexInit(nullptr), HOST_ERROR_INVALID_PARAMETER);
  hostMutexDestroy(&mutex);
}

}  // namespace
