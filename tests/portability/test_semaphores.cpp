// Event and mutex semaphores: codes in one process, argument checks, the limits of the
// SemTable, stale handles, the refused close of a mutex another thread holds, and with real
// processes: opens across processes (also as the last close takes the name away), a holder
// killed with a mutex and its reset, reaping of killed holders, a table holder killed
// mid-change and a process that ends while its threads are still at work.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.h"
#include "host/fault.h"
#include "host/process.h"
#include "portability/semaphores.h"
#include "tests/portability/semprobe.h"

namespace {

HEV event(const char* name = nullptr, uint32_t attributes = 0, uint32_t posted = 0) {
  HEV h = 0;
  EXPECT_EQ(DosCreateEventSem(name, &h, attributes, posted), 0u) << (name ? name : "(unnamed)");
  return h;
}

HMTX mutex(const char* name = nullptr, uint32_t attributes = 0, uint32_t owned = 0) {
  HMTX h = 0;
  EXPECT_EQ(DosCreateMutexSem(name, &h, attributes, owned), 0u) << (name ? name : "(unnamed)");
  return h;
}

std::string hexHandle(uint32_t handle) { return "#" + std::to_string(handle); }

// Waits for a child's READY post.
void awaitReady(HEV ready) {
  ASSERT_EQ(DosWaitEventSem(ready, -1), 0u);
  uint32_t count = 0;
  DosResetEventSem(ready, &count);
}

TEST(EventSemaphore, PostResetAndQueryCodes) {
  HEV h = event();
  uint32_t count = 99;
  EXPECT_EQ(DosResetEventSem(h, &count), 300u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DosQueryEventSem(h, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DosPostEventSem(h), 0u);
  EXPECT_EQ(DosPostEventSem(h), 299u);
  EXPECT_EQ(DosQueryEventSem(h, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(DosWaitEventSem(h, 0), 0u);
  EXPECT_EQ(DosResetEventSem(h, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(DosResetEventSem(h, &count), 300u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DosWaitEventSem(h, 0), 640u);
  EXPECT_EQ(DosWaitEventSem(h, 5), 640u);
  EXPECT_EQ(DosCloseEventSem(h), 0u);
}

TEST(EventSemaphore, CreatedPostedHasCountOne) {
  HEV h = event(nullptr, 0, 1);
  uint32_t count = 0;
  EXPECT_EQ(DosQueryEventSem(h, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(DosWaitEventSem(h, -1), 0u);
  EXPECT_EQ(DosCloseEventSem(h), 0u);
}

TEST(EventSemaphore, OpensCountAndLastCloseEndsIt) {
  HEV h = event("\\SEM32\\COUNTED");
  HEV again = 0;
  EXPECT_EQ(DosOpenEventSem("\\SEM32\\COUNTED", &again), 0u);
  EXPECT_EQ(again, h);
  EXPECT_EQ(semOpenRecords(h), 1);  // one record per process, with an open count
  EXPECT_EQ(DosCloseEventSem(h), 0u);
  EXPECT_EQ(DosPostEventSem(h), 0u);
  EXPECT_EQ(DosCloseEventSem(h), 0u);
  EXPECT_EQ(DosPostEventSem(h), 6u);
  EXPECT_EQ(DosOpenEventSem("\\SEM32\\COUNTED", &again), 187u);
  EXPECT_EQ(semTableProblems(), "");
}

TEST(MutexSemaphore, NestedRequestsNeedAsManyReleases) {
  HMTX h = mutex();
  EXPECT_EQ(DosRequestMutexSem(h, -1), 0u);
  EXPECT_EQ(DosRequestMutexSem(h, 0), 0u);
  uint32_t pid = 0, tid = 0, count = 0;
  EXPECT_EQ(DosQueryMutexSem(h, &pid, &tid, &count), 0u);
  EXPECT_EQ(pid, hostSelfPid());
  EXPECT_EQ(tid, hostThreadId());
  EXPECT_EQ(count, 2u);

  uint32_t otherRelease = 0, otherRequest = 0, otherQuery = 0, otherCount = 0;
  std::thread other([&] {
    otherRelease = DosReleaseMutexSem(h);
    otherRequest = DosRequestMutexSem(h, 0);
    uint32_t p, t;
    otherQuery = DosQueryMutexSem(h, &p, &t, &otherCount);
  });
  other.join();
  EXPECT_EQ(otherRelease, 288u);
  EXPECT_EQ(otherRequest, 640u);
  EXPECT_EQ(otherQuery, 0u);
  EXPECT_EQ(otherCount, 2u);

  EXPECT_EQ(DosReleaseMutexSem(h), 0u);
  EXPECT_EQ(DosReleaseMutexSem(h), 0u);
  EXPECT_EQ(DosReleaseMutexSem(h), 288u);
  EXPECT_EQ(DosQueryMutexSem(h, &pid, &tid, &count), 0u);
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(tid, 0u);
  EXPECT_EQ(count, 0u);

  // Free again: another thread takes it at once.
  std::thread taker([&] {
    otherRequest = DosRequestMutexSem(h, 0);
    otherRelease = DosReleaseMutexSem(h);
  });
  taker.join();
  EXPECT_EQ(otherRequest, 0u);
  EXPECT_EQ(otherRelease, 0u);
  EXPECT_EQ(DosCloseMutexSem(h), 0u);
}

TEST(MutexSemaphore, CreatedOwnedBelongsToCreator) {
  HMTX h = mutex(nullptr, 0, 1);
  uint32_t pid = 0, tid = 0, count = 0;
  EXPECT_EQ(DosQueryMutexSem(h, &pid, &tid, &count), 0u);
  EXPECT_EQ(pid, hostSelfPid());
  EXPECT_EQ(count, 1u);
  uint32_t otherRequest = 0;
  std::thread([&] { otherRequest = DosRequestMutexSem(h, 0); }).join();
  EXPECT_EQ(otherRequest, 640u);
  EXPECT_EQ(DosReleaseMutexSem(h), 0u);
  EXPECT_EQ(DosCloseMutexSem(h), 0u);
}

TEST(MutexSemaphore, TheLastCloseOfAMutexAnotherThreadHoldsIsRefusedAndBothEndAbandoned) {
  HMTX before = mutex(), held = mutex();
  std::atomic<bool> holding{false}, closed{false};
  std::thread holder([&] {
    EXPECT_EQ(DosRequestMutexSem(before, -1), 0u);
    EXPECT_EQ(DosRequestMutexSem(held, -1), 0u);
    holding.store(true);
    while (!closed.load()) std::this_thread::yield();
  });  // ends holding both
  while (!holding.load()) std::this_thread::yield();
  EXPECT_EQ(DosCloseMutexSem(held), 301u);
  closed.store(true);
  holder.join();
  // The mutex taken before the refused one is marked abandoned at the holder's end too.
  EXPECT_EQ(DosRequestMutexSem(before, 2000), 105u);
  EXPECT_EQ(DosRequestMutexSem(held, 2000), 105u);
  EXPECT_EQ(DosCloseMutexSem(held), 0u);  // its holder is gone
  EXPECT_EQ(DosCloseMutexSem(before), 0u);
}

TEST(MutexSemaphore, HolderKilledGivesOwnerDiedForEveryLaterCall) {
  HMTX h = mutex("\\SEM32\\HELD");
  HEV ready = event("\\SEM32\\HELD_READY");
  SemProbe holder({"hold", "\\SEM32\\HELD", "\\SEM32\\HELD_READY"});
  awaitReady(ready);
  holder.kill();
  EXPECT_EQ(DosRequestMutexSem(h, -1), 105u);
  EXPECT_EQ(DosRequestMutexSem(h, -1), 105u);
  EXPECT_EQ(DosReleaseMutexSem(h), 105u);
  uint32_t pid = 0, tid = 0, count = 0;
  EXPECT_EQ(DosQueryMutexSem(h, &pid, &tid, &count), 105u);
  // Another thread is not blocked by it either: the mutex itself is free.
  uint32_t other = 0;
  std::thread([&] { other = DosRequestMutexSem(h, 0); }).join();
  EXPECT_EQ(other, 105u);

  // The reset makes this thread the owner once; afterwards the mutex works as before.
  ASSERT_EQ(DosResetMutexOwnerDied(h), 0u);
  EXPECT_EQ(DosQueryMutexSem(h, &pid, &tid, &count), 0u);
  EXPECT_EQ(pid, hostSelfPid());
  EXPECT_EQ(count, 1u);
  std::thread([&] { other = DosRequestMutexSem(h, 0); }).join();
  EXPECT_EQ(other, 640u);  // held by this thread
  EXPECT_EQ(DosReleaseMutexSem(h), 0u);
  EXPECT_EQ(DosReleaseMutexSem(h), 288u);  // not owned any more
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(DosRequestMutexSem(h, -1), 0u);
    EXPECT_EQ(DosReleaseMutexSem(h), 0u);
  }
  // On a sound mutex it is a plain request.
  ASSERT_EQ(DosResetMutexOwnerDied(h), 0u);
  EXPECT_EQ(DosReleaseMutexSem(h), 0u);
  EXPECT_EQ(DosResetMutexOwnerDied(0), 6u);
  EXPECT_EQ(DosCloseMutexSem(h), 0u);
  EXPECT_EQ(DosCloseEventSem(ready), 0u);
}

TEST(SemaphoreSharing, OpenAcrossProcessesByNameAndHandle) {
  struct Case {
    const char* name;
    uint32_t attributes;
    const char* opener;  // "name" or "handle"
    const char* expected;
  } cases[] = {
      {nullptr, 0, "handle", "open 6\n"},               // unnamed, not shared
      {nullptr, DC_SEM_SHARED, "handle", "open 0\n"},   // unnamed, shared
      {"\\SEM32\\SHARED_BY_NAME", 0, "name", "open 0\n"},
      {"\\SEM32\\SHARED_BY_HANDLE", 0, "handle", "open 0\n"},
  };
  for (const Case& c : cases) {
    HEV h = event(c.name, c.attributes);
    std::string target = std::string(c.opener) == "name" ? c.name : hexHandle(h);
    EXPECT_EQ(semProbeRun({"open", "event", target}), c.expected) << target;
    EXPECT_EQ(semProbeRun({"open", "mutex", target}), "open 6\n") << target;
    EXPECT_EQ(DosCloseEventSem(h), 0u);
  }
  EXPECT_EQ(semProbeRun({"open", "event", "\\SEM32\\NO_SUCH"}), "open 187\n");
  EXPECT_EQ(semTableProblems(), "");
}

// A name opened while another process's last close takes it away is either opened or not
// found (187), never "invalid handle" for the semaphore that just went.
TEST(SemaphoreSharing, OpeningANameAsItsLastCloseRemovesItFindsItOrNot) {
  const char* name = "\\SEM32\\CHURNED";
  SemProbe churn({"churn", name, "20000"});
  std::map<uint32_t, int> codes;
  while (hostChildWait(&churn.child, 0) == HOST_WAIT_TIMEOUT) {
    HEV h = 0;
    uint32_t rc = DosOpenEventSem(name, &h);
    ++codes[rc];
    if (rc == 0) EXPECT_EQ(DosCloseEventSem(h), 0u);
  }
  EXPECT_EQ(churn.child.exitCode, 0);
  codes.erase(0);
  codes.erase(187);
  EXPECT_TRUE(codes.empty()) << "code " << codes.begin()->first << " " << codes.begin()->second << " times";
  EXPECT_EQ(semTableProblems(), "");
}

TEST(SemaphoreSharing, PostFromAnotherProcessWakesTheWaiter) {
  HEV h = event("\\SEM32\\CROSS_POST");
  uint32_t waited = 99;
  std::thread waiter([&] { waited = DosWaitEventSem(h, -1); });
  EXPECT_EQ(semProbeRun({"post", "\\SEM32\\CROSS_POST"}), "open 0\npost 0\n");
  waiter.join();
  EXPECT_EQ(waited, 0u);
  uint32_t count = 0;
  EXPECT_EQ(DosResetEventSem(h, &count), 0u);
  EXPECT_EQ(count, 1u);
  // The child's open ended with it.
  EXPECT_EQ(semOpenRecords(h), 1);
  EXPECT_EQ(DosCloseEventSem(h), 0u);
}

TEST(SemTable, FullTableGives290AndFreesOnClose) {
  std::vector<HEV> made;
  uint32_t rc = 0;
  for (int i = 0; i < 5000 && rc == 0; ++i) {
    HEV h = 0;
    rc = DosCreateEventSem(nullptr, &h, 0, 0);
    if (rc == 0) made.push_back(h);
  }
  EXPECT_EQ(rc, 290u);
  const uint32_t used = 4095 - uint32_t(made.size());  // semaphores that were there before
  EXPECT_LT(used, 16u);
  for (HEV h : made) {
    EXPECT_GE(semHandleIndex(h), 1u);
    EXPECT_LE(semHandleIndex(h), 4095u);
  }
  HMTX m = 0;
  EXPECT_EQ(DosCreateMutexSem(nullptr, &m, 0, 0), 290u);
  EXPECT_EQ(DosCloseEventSem(made.back()), 0u);
  made.pop_back();
  EXPECT_EQ(DosCreateMutexSem(nullptr, &m, 0, 0), 0u);
  EXPECT_EQ(DosCloseMutexSem(m), 0u);
  for (HEV h : made) EXPECT_EQ(DosCloseEventSem(h), 0u);
  EXPECT_EQ(semTableProblems(), "");
}

TEST(SemTable, StaleHandleDoesNotReachTheNextSemaphore) {
  HEV old = event(nullptr, DC_SEM_SHARED);
  EXPECT_EQ(DosCloseEventSem(old), 0u);
  // Create until the freed record is reused (other free records may come first).
  std::vector<HEV> others;
  HEV fresh = event(nullptr, DC_SEM_SHARED);
  while (semHandleIndex(fresh) != semHandleIndex(old) && others.size() < SEM_RECORDS) {
    others.push_back(fresh);
    fresh = event(nullptr, DC_SEM_SHARED);
  }
  for (HEV h : others) EXPECT_EQ(DosCloseEventSem(h), 0u);
  ASSERT_EQ(semHandleIndex(fresh), semHandleIndex(old));
  EXPECT_NE(fresh, old);
  EXPECT_EQ(DosPostEventSem(old), 6u);
  uint32_t count = 0;
  EXPECT_EQ(DosResetEventSem(old, &count), 6u);
  EXPECT_EQ(DosCloseEventSem(old), 6u);
  EXPECT_EQ(GetNTEventHandle(old), old);
  EXPECT_EQ(semProbeRun({"post", hexHandle(old)}), "open 6\npost 6\n");
  EXPECT_EQ(DosQueryEventSem(fresh, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DosWaitEventSem(fresh, 0), 640u);
  EXPECT_EQ(semProbeRun({"post", hexHandle(fresh)}), "open 0\npost 0\n");
  EXPECT_EQ(DosWaitEventSem(fresh, 0), 0u);
  EXPECT_EQ(DosCloseEventSem(fresh), 0u);
}

TEST(SemTable, KilledHoldersAreReaped) {
  HEV ready = event("\\SEM32\\REAP_READY");
  // The child is the semaphore's only holder: it goes with the child.
  {
    SemProbe owner({"own", "\\SEM32\\REAP_OWN", "\\SEM32\\REAP_READY"});
    awaitReady(ready);
    HEV seen = 0;
    ASSERT_EQ(DosOpenEventSem("\\SEM32\\REAP_OWN", &seen), 0u);
    EXPECT_EQ(DosCloseEventSem(seen), 0u);
    owner.kill();
    EXPECT_EQ(DosOpenEventSem("\\SEM32\\REAP_OWN", &seen), 187u);
    EXPECT_EQ(semOpenRecords(seen), 0);
  }
  // The child shares the semaphore: only its open record goes.
  {
    HEV h = event("\\SEM32\\REAP_SHARED");
    SemProbe keeper({"keep", "\\SEM32\\REAP_SHARED", "\\SEM32\\REAP_READY"});
    awaitReady(ready);
    EXPECT_EQ(semOpenRecords(h), 2);
    keeper.kill();
    hostReapDead();
    EXPECT_EQ(semOpenRecords(h), 1);
    EXPECT_EQ(DosPostEventSem(h), 0u);
    EXPECT_EQ(DosCloseEventSem(h), 0u);
  }
  EXPECT_EQ(DosCloseEventSem(ready), 0u);
  EXPECT_EQ(semTableProblems(), "");
}

TEST(SemTable, HolderKilledMidChangeIsMended) {
  for (const char* stage : {"locked", "taken", "unlinking", "freeing"}) {
    HEV h = event("\\SEM32\\MENDED");
    SemProbe dying({"die", stage, "\\SEM32\\MENDED"});
    EXPECT_EQ(dying.finish(), 128 + SIGKILL) << stage;
    HEV more = 0;
    EXPECT_EQ(DosCreateEventSem(nullptr, &more, 0, 0), 0u) << stage;
    hostReapDead();
    EXPECT_EQ(semTableProblems(), "") << stage;
    EXPECT_EQ(semOpenRecords(h), 1) << stage;
    EXPECT_EQ(DosPostEventSem(h), 0u) << stage;
    EXPECT_EQ(semProbeRun({"post", "\\SEM32\\MENDED"}), "open 0\npost 299\n") << stage;
    EXPECT_EQ(DosCloseEventSem(more), 0u);
    EXPECT_EQ(DosCloseEventSem(h), 0u);
    EXPECT_EQ(semTableProblems(), "") << stage;
  }
}

// A process ends while its other threads are still at their semaphores: the end must not
// pull the table from under them.
TEST(SemTable, AProcessEndsCleanlyWhileItsThreadsAreAtTheirSemaphores) {
  for (int run = 0; run < 20; ++run) {
    std::string out;
    ASSERT_EQ(testRun({testProgram("semprobe"), "busy-exit"}, &out), 0) << "run " << run << ": " << out;
  }
}

TEST(SemaphoreArguments, CodesOfEveryCall) {
  HEV ev = event("\\SEM32\\ARGS_EVENT");
  HMTX mx = mutex();
  HEV h = 0;
  uint32_t n = 0, p = 0, t = 0;
  struct Case {
    const char* what;
    uint32_t rc;
    uint32_t expected;
  } cases[] = {
      {"create event, null handle", DosCreateEventSem(nullptr, nullptr, 0, 0), 87},
      {"create mutex, null handle", DosCreateMutexSem(nullptr, nullptr, 0, 0), 87},
      {"create event, name taken", DosCreateEventSem("\\SEM32\\ARGS_EVENT", &h, 0, 0), 285},
      {"create mutex, name of an event", DosCreateMutexSem("\\SEM32\\ARGS_EVENT", &h, 0, 0), 8},
      {"open, null handle", DosOpenEventSem("\\SEM32\\ARGS_EVENT", nullptr), 87},
      {"open, unknown name", DosOpenEventSem("\\SEM32\\ARGS_NONE", &h), 187},
      {"open event as mutex", DosOpenMutexSem("\\SEM32\\ARGS_EVENT", &h), 6},
      {"close event as mutex", DosCloseMutexSem(ev), 6},
      {"close mutex as event", DosCloseEventSem(mx), 6},
      {"post a mutex", DosPostEventSem(mx), 6},
      {"post handle 0", DosPostEventSem(0), 6},
      {"post handle 4096", DosPostEventSem(4096), 6},
      {"post handle -1", DosPostEventSem(0xFFFFFFFF), 6},
      {"reset, null count", DosResetEventSem(ev, nullptr), 87},
      {"query, null count", DosQueryEventSem(ev, nullptr), 87},
      {"query a mutex as event", DosQueryEventSem(mx, &n), 6},
      {"wait on a mutex as event", DosWaitEventSem(mx, 0), 6},
      {"request an event", DosRequestMutexSem(ev, 0), 6},
      {"release an event", DosReleaseMutexSem(ev), 6},
      {"release a free mutex", DosReleaseMutexSem(mx), 288},
      {"query mutex, null owner", DosQueryMutexSem(mx, nullptr, &t, &n), 87},
      {"query mutex, null thread", DosQueryMutexSem(mx, &p, nullptr, &n), 87},
      {"query mutex, null count", DosQueryMutexSem(mx, &p, &t, nullptr), 87},
      {"release mex of a mutex", ReleaseMexHandle(mx), 6},
      {"16-bit clear", DosSemClear(nullptr), 1},
      {"16-bit set", DosSemSet(nullptr), 1},
      {"16-bit wait", DosSemWait(nullptr, -1), 1},
      {"16-bit RAM clear", DosFSRamSemClear(nullptr), 1},
      {"16-bit RAM request", DosFSRamSemRequest(nullptr, 0), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  EXPECT_EQ(CreateMexHandle(HOST_NO_HANDLE), 0u);
  EXPECT_EQ(DosCloseEventSem(ev), 0u);
  EXPECT_EQ(DosCloseMutexSem(mx), 0u);
  EXPECT_EQ(semTableProblems(), "");
}

TEST(MexHandle, WrapsAHostEventAsASharedEventSemaphore) {
  HostHandle raw = hostCreateEvent(nullptr, true, false, nullptr);
  ASSERT_NE(raw, HOST_NO_HANDLE);
  uint32_t h = CreateMexHandle(raw);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(GetNTEventHandle(h), raw);
  EXPECT_EQ(DosPostEventSem(h), 0u);
  bool set = false;
  EXPECT_EQ(hostEventIsSet(raw, &set), 0u);
  EXPECT_TRUE(set);
  EXPECT_EQ(semProbeRun({"post", hexHandle(h)}), "open 0\npost 299\n");
  uint32_t count = 0;
  EXPECT_EQ(DosResetEventSem(h, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ReleaseMexHandle(h), 0u);
  EXPECT_EQ(hostObjectKind(raw), HOST_OBJECT_FREE);  // the wrapped event went with it
}

TEST(CriticalSection, NestingAndCodes) {
  EXPECT_EQ(DosExitCritSec(), 485u);
  EXPECT_EQ(DosEnterCritSec(), 0u);
  uint32_t rc = 0;
  uint32_t entered = 1;
  while (rc == 0 && entered < 70000) {
    rc = DosEnterCritSec();
    if (rc == 0) ++entered;
  }
  EXPECT_EQ(rc, 484u);
  EXPECT_EQ(entered, 65535u);
  for (uint32_t i = 0; i < entered; ++i) ASSERT_EQ(DosExitCritSec(), 0u);
  EXPECT_EQ(DosExitCritSec(), 485u);
}

TEST(CriticalSection, OtherThreadsStopAtTheirNextWait) {
  HEV posted = event(nullptr, 0, 1);
  std::atomic<bool> left{false};
  std::atomic<bool> sawLeft{false};
  std::atomic<bool> started{false};
  ASSERT_EQ(DosEnterCritSec(), 0u);
  std::thread other([&] {
    started = true;
    EXPECT_EQ(DosWaitEventSem(posted, -1), 0u);  // a safe point: held here until the exit
    sawLeft = left.load();
  });
  while (!started) std::this_thread::yield();
  // Not a time check: the other thread only gets a head start to reach its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  left = true;
  EXPECT_EQ(DosExitCritSec(), 0u);
  other.join();
  EXPECT_TRUE(sawLeft);
  EXPECT_EQ(DosCloseEventSem(posted), 0u);
}

// A thread that holds a mutex goes on past its safe points, so that the section's holder can
// have the mutex; once it let the mutex go it stops at its next wait like any other.
TEST(CriticalSection, AThreadHoldingAMutexGoesOnUntilItLetsItGo) {
  HEV posted = event(nullptr, 0, 1);
  HMTX lock = 0;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &lock, 0, 0), 0u);
  HEV taken = event(nullptr, 0, 0);
  std::atomic<int> stage{0};
  std::atomic<bool> left{false};
  std::atomic<bool> sawLeft{false};
  std::thread other([&] {
    EXPECT_EQ(DosRequestMutexSem(lock, -1), 0u);
    EXPECT_EQ(DosPostEventSem(taken), 0u);
    while (stage.load() == 0) std::this_thread::yield();
    EXPECT_EQ(DosWaitEventSem(posted, -1), 0u);  // a safe point passed, the mutex held
    stage = 2;
    EXPECT_EQ(DosReleaseMutexSem(lock), 0u);
    EXPECT_EQ(DosWaitEventSem(posted, -1), 0u);  // held here until the exit
    sawLeft = left.load();
  });
  ASSERT_EQ(DosWaitEventSem(taken, -1), 0u);
  ASSERT_EQ(DosEnterCritSec(), 0u);
  stage = 1;
  EXPECT_EQ(DosRequestMutexSem(lock, 10000), 0u);
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(DosReleaseMutexSem(lock), 0u);
  // Not a time check: the other thread only gets a head start to reach its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  left = true;
  EXPECT_EQ(DosExitCritSec(), 0u);
  other.join();
  EXPECT_TRUE(sawLeft);
  EXPECT_EQ(DosCloseMutexSem(lock), 0u);
  EXPECT_EQ(DosCloseEventSem(taken), 0u);
  EXPECT_EQ(DosCloseEventSem(posted), 0u);
}

}  // namespace
