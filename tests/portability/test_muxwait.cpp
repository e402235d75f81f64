// Muxwait semaphores: member limits and codes, waits for any and for all over events and
// mutexes, a mutex member whose holder was killed, and waits across processes on a
// muxwait of 64 members.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/fault.h"
#include "host/process.h"
#include "portability/semaphores.h"
#include "tests/portability/semprobe.h"

namespace {

// Creates muxwaits over event and mutex handles and checks the codes of their calls and which
// member ended a wait. The user value that records() gives each member is what a wait hands back,
// so it identifies the member. Mutexes belong to a thread, so whether one is free is asked from a
// second thread, through takenElsewhere(), while MutexHolder keeps one busy. Tests that need
// another process name their semaphores and start a probe program, with a named event telling when
// the probe is ready. Each test closes what it created, since the names and table entries are
// shared with later tests.
HEV event(const char* name = nullptr, uint32_t attributes = 0) {
  HEV h = 0;
  EXPECT_EQ(DosCreateEventSem(name, &h, attributes, 0), 0u);
  return h;
}

// The last argument 0 creates the mutex unowned, so the first request from any thread gets it.
HMTX mutex(const char* name = nullptr, uint32_t attributes = 0) {
  HMTX h = 0;
  EXPECT_EQ(DosCreateMutexSem(name, &h, attributes, 0), 0u);
  return h;
}

// The user value is firstUser plus the member's position, because the size is read before the
// record is added: position 63 gives 163 with the default.
std::vector<SEMRECORD> records(const std::vector<uint32_t>& handles, uint32_t firstUser = 100) {
  std::vector<SEMRECORD> r;
  for (uint32_t h : handles) r.push_back({h, firstUser + uint32_t(r.size())});
  return r;
}

TEST(MuxWait, MemberLimitsAndCodes) {
  std::vector<uint32_t> events;
  // One event more than the 64 a muxwait holds. They are shared, as is the mutex below, so that
  // the mutex is later refused for its kind and not for being private.
  for (int i = 0; i < 65; ++i) events.push_back(event(nullptr, DC_SEM_SHARED));
  HMTX mx = mutex(nullptr, DC_SEM_SHARED);
  HEV privateEvent = event();
  auto all = records(events);
  HMUX mux = 0;

  EXPECT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 65, all.data(), DCMW_WAIT_ANY), 100u);
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 64, all.data(), DCMW_WAIT_ANY), 0u);
  EXPECT_EQ(DosAddMuxWaitSem(mux, &all[64]), 100u);
  SEMRECORD other = {mx, 7};
  EXPECT_EQ(DosAddMuxWaitSem(mux, &other), 100u);  // full comes before the kind
  uint32_t count = 10, attributes = 0;
  std::vector<SEMRECORD> out(64);
  // Room for 10 is too little for 64 members: the call fails with 289 but stores the needed number
  // in count, so the same call succeeds the second time.
  EXPECT_EQ(DosQueryMuxWaitSem(mux, &count, out.data(), &attributes), 289u);
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(DosQueryMuxWaitSem(mux, &count, out.data(), &attributes), 0u);
  EXPECT_EQ(attributes, DCMW_WAIT_ANY);
  EXPECT_EQ(out[63].hsemCur, events[63]);
  EXPECT_EQ(out[63].ulUser, 163u);
  // Deleting closes the gap: the members behind move down one place and keep their user values, so
  // position 10 then holds events[11] with 111.
  EXPECT_EQ(DosDeleteMuxWaitSem(mux, events[10]), 0u);
  EXPECT_EQ(DosDeleteMuxWaitSem(mux, events[10]), 6u);
  count = 64;
  EXPECT_EQ(DosQueryMuxWaitSem(mux, &count, out.data(), &attributes), 0u);
  EXPECT_EQ(count, 63u);
  EXPECT_EQ(out[10].hsemCur, events[11]);
  EXPECT_EQ(out[10].ulUser, 111u);
  // With 63 members there is room, so the checks hidden by the full muxwait show: 292 for the
  // other kind, 284 for a duplicate. The last add fills it up again.
  EXPECT_EQ(DosAddMuxWaitSem(mux, &other), 292u);
  EXPECT_EQ(DosAddMuxWaitSem(mux, &all[11]), 284u);
  EXPECT_EQ(DosAddMuxWaitSem(mux, &all[64]), 0u);
  EXPECT_EQ(DosCloseMuxWaitSem(mux), 0u);

  // Each refused row breaks one rule. The last row is the counterpart: the same private event is
  // accepted once the muxwait is private too.
  struct Case {
    const char* what;
    std::vector<SEMRECORD> members;
    uint32_t attributes;
    uint32_t expected;
  } cases[] = {
      {"duplicate member", {{events[0], 1}, {events[1], 2}, {events[0], 3}}, DCMW_WAIT_ANY, 284},
      {"mutex after events", {{events[0], 1}, {mx, 2}}, DCMW_WAIT_ANY, 292},
      {"private member of a shared muxwait", {{privateEvent, 1}}, DC_SEM_SHARED | DCMW_WAIT_ANY, 292},
      {"private after a shared member", {{events[0], 1}, {privateEvent, 2}}, DCMW_WAIT_ANY, 292},
      {"member not open here", {{events[0], 1}, {4095, 2}}, DCMW_WAIT_ANY, 6},
      {"handle 0 as a member", {{0, 1}}, DCMW_WAIT_ANY, 6},
      {"private members of a private muxwait", {{privateEvent, 1}}, DCMW_WAIT_ANY, 0},
  };
  for (Case& c : cases) {
    HMUX h = 0;
    EXPECT_EQ(DosCreateMuxWaitSem(nullptr, &h, uint32_t(c.members.size()), c.members.data(), c.attributes), c.expected)
        << c.what;
    if (c.expected == 0) {
      EXPECT_EQ(DosCloseMuxWaitSem(h), 0u);
    }
  }
  EXPECT_EQ(semTableProblems(), "");  // refused muxwaits were closed again

  // An empty muxwait takes the kind of its first member.
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 0, all.data(), DCMW_WAIT_ALL), 0u);
  uint32_t user = 0;
  // With no members there is nothing to wait for, list or delete, and all three calls give 286
  // rather than a timeout.
  EXPECT_EQ(DosWaitMuxWaitSem(mux, 0, &user), 286u);
  EXPECT_EQ(DosQueryMuxWaitSem(mux, &count, out.data(), &attributes), 286u);
  EXPECT_EQ(DosDeleteMuxWaitSem(mux, events[0]), 286u);
  // The mutex is now the first member and fixes the kind, so the event after it gets 292.
  EXPECT_EQ(DosAddMuxWaitSem(mux, &other), 0u);
  EXPECT_EQ(DosAddMuxWaitSem(mux, &all[0]), 292u);
  HMUX inner = 0;
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &inner, 0, all.data(), DCMW_WAIT_ANY), 0u);
  SEMRECORD nested = {inner, 1};
  // A muxwait cannot be a member of another one: its handle is refused with 6, like one that is
  // not open.
  EXPECT_EQ(DosAddMuxWaitSem(mux, &nested), 6u);

  // The calls run while the array is being initialised, in the order written. The loop afterwards
  // only compares the stored codes.
  struct Arg {
    const char* what;
    uint32_t rc;
    uint32_t expected;
  } args[] = {
      {"create, null handle", DosCreateMuxWaitSem(nullptr, nullptr, 1, all.data(), DCMW_WAIT_ANY), 87},
      {"create, null members", DosCreateMuxWaitSem(nullptr, &inner, 1, nullptr, DCMW_WAIT_ANY), 87},
      {"add, null record", DosAddMuxWaitSem(mux, nullptr), 87},
      {"wait, null user", DosWaitMuxWaitSem(mux, 0, nullptr), 87},
      {"query, null count", DosQueryMuxWaitSem(mux, nullptr, out.data(), &attributes), 87},
      {"query, null array", DosQueryMuxWaitSem(mux, &count, nullptr, &attributes), 87},
      {"query, null attributes", DosQueryMuxWaitSem(mux, &count, out.data(), nullptr), 87},
      {"add to an event", DosAddMuxWaitSem(events[0], &other), 6},
      {"wait on an event", DosWaitMuxWaitSem(events[0], 0, &user), 6},
      {"close a muxwait as event", DosCloseEventSem(mux), 6},
  };
  for (const Arg& a : args) EXPECT_EQ(a.rc, a.expected) << a.what;

  EXPECT_EQ(DosCloseMuxWaitSem(inner), 0u);
  EXPECT_EQ(DosCloseMuxWaitSem(mux), 0u);
  for (uint32_t h : events) EXPECT_EQ(DosCloseEventSem(h), 0u);
  EXPECT_EQ(DosCloseMutexSem(mx), 0u);
  EXPECT_EQ(DosCloseEventSem(privateEvent), 0u);
  EXPECT_EQ(semTableProblems(), "");
}

// The events are created without automatic reset, so a wait leaves them posted and the posts of c,
// b and a add up over the test.
TEST(MuxWait, WaitForAnyAndAllOverEvents) {
  HEV a = event(), b = event(), c = event();
  auto members = records({a, b, c});
  HMUX any = 0, all = 0;
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &any, 3, members.data(), DCMW_WAIT_ANY), 0u);
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &all, 3, members.data(), DCMW_WAIT_ALL), 0u);
  uint32_t user = 0;
  // A timeout of 0 only polls and gives 640 when the wait is not satisfied. A timeout of -1 waits
  // without limit, so a broken wait would hang here instead of failing.
  EXPECT_EQ(DosWaitMuxWaitSem(any, 0, &user), 640u);
  EXPECT_EQ(DosPostEventSem(c), 0u);
  EXPECT_EQ(DosWaitMuxWaitSem(any, -1, &user), 0u);
  EXPECT_EQ(user, 102u);
  EXPECT_EQ(DosWaitMuxWaitSem(all, 0, &user), 640u);
  EXPECT_EQ(DosPostEventSem(b), 0u);
  EXPECT_EQ(DosWaitMuxWaitSem(any, -1, &user), 0u);
  EXPECT_EQ(user, 101u);  // the lowest member that is posted
  EXPECT_EQ(DosPostEventSem(a), 0u);
  EXPECT_EQ(DosWaitMuxWaitSem(all, -1, &user), 0u);
  EXPECT_EQ(WinWaitMuxWaitSem(all, 0, &user), 0u);  // no message queue yet: the same wait
  for (HMUX h : {any, all}) EXPECT_EQ(DosCloseMuxWaitSem(h), 0u);
  for (HEV h : {a, b, c}) EXPECT_EQ(DosCloseEventSem(h), 0u);
}

// A thread that holds a mutex until told to let it go.
struct MutexHolder {
  HEV taken = 0, letGo = 0;
  std::thread thread;
  // Returns only once the thread has the mutex, because the thread posts taken after its request
  // succeeded. Without that wait a test could get to the mutex first.
  explicit MutexHolder(HMTX h) {
    EXPECT_EQ(DosCreateEventSem(nullptr, &taken, 0, 0), 0u);
    EXPECT_EQ(DosCreateEventSem(nullptr, &letGo, 0, 0), 0u);
    // Request and release have to be on the same thread, since only the owner can release a mutex.
    thread = std::thread([this, h] {
      EXPECT_EQ(DosRequestMutexSem(h, -1), 0u);
      EXPECT_EQ(DosPostEventSem(taken), 0u);
      EXPECT_EQ(DosWaitEventSem(letGo, -1), 0u);
      EXPECT_EQ(DosReleaseMutexSem(h), 0u);
    });
    EXPECT_EQ(DosWaitEventSem(taken, -1), 0u);
  }
  // The order matters: the post lets the thread go on to release the mutex, the join waits for
  // that, and only then can the events it uses be closed.
  ~MutexHolder() {
    DosPostEventSem(letGo);
    thread.join();
    DosCloseEventSem(taken);
    DosCloseEventSem(letGo);
  }
};

// Requests and releases on another thread: 0 when it could take the mutex at once.
uint32_t takenElsewhere(HMTX h) {
  uint32_t rc = 99;
  // A fresh thread is needed because the owner could request its own mutex again and succeed. The
  // immediate join makes rc ready to read.
  std::thread([&] {
    rc = DosRequestMutexSem(h, 0);
    // A mutex that was free is given back at once, so the check leaves it as it was. Otherwise the
    // request's code is returned, such as 640 when held or 105 when its holder died.
    if (rc == 0) rc = DosReleaseMutexSem(h);
  }).join();
  return rc;
}

TEST(MuxWait, WaitForAllTakesEveryMutex) {
  HMTX a = mutex(), b = mutex(), c = mutex();
  auto members = records({a, b, c});
  HMUX all = 0, any = 0;
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &all, 3, members.data(), DCMW_WAIT_ALL), 0u);
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &any, 3, members.data(), DCMW_WAIT_ANY), 0u);
  uint32_t user = 0;
  {
    // Only b is held, so the wait for all must fail although a and c are free.
    MutexHolder holder(b);
    EXPECT_EQ(DosWaitMuxWaitSem(all, 0, &user), 640u);
    // The failed wait kept nothing.
    EXPECT_EQ(takenElsewhere(a), 0u);
    EXPECT_EQ(takenElsewhere(c), 0u);
    EXPECT_EQ(DosWaitMuxWaitSem(any, -1, &user), 0u);
    EXPECT_EQ(user, 100u);
    // The wait for any took a, the lowest free member, for this thread. Were it not released, the
    // wait for all would take it a second time and the count checked below would not be 1.
    EXPECT_EQ(DosReleaseMutexSem(a), 0u);
  }
  // The holder is gone with its scope and has released b, so now all three can be taken together.
  EXPECT_EQ(DosWaitMuxWaitSem(all, -1, &user), 0u);
  uint32_t pid = 0, tid = 0, count = 0;
  for (HMTX h : {a, b, c}) {
    EXPECT_EQ(DosQueryMutexSem(h, &pid, &tid, &count), 0u);
    EXPECT_EQ(pid, hostSelfPid());
    EXPECT_EQ(tid, hostThreadId());
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(takenElsewhere(h), 640u);
  }
  for (HMTX h : {a, b, c}) EXPECT_EQ(DosReleaseMutexSem(h), 0u);
  for (HMTX h : {a, b, c}) EXPECT_EQ(takenElsewhere(h), 0u);
  EXPECT_EQ(DosCloseMuxWaitSem(any), 0u);
  EXPECT_EQ(DosCloseMuxWaitSem(all), 0u);
  for (HMTX h : {a, b, c}) EXPECT_EQ(DosCloseMutexSem(h), 0u);
}

// Runs once for each kind of wait. The live mutex comes first with user value 100, the one whose
// holder is killed second with 101.
TEST(MuxWait, MemberHolderKilled) {
  HEV ready = event("\\SEM32\\MUXHOLD_READY");
  for (uint32_t attributes : {uint32_t(DCMW_WAIT_ANY), uint32_t(DCMW_WAIT_ALL)}) {
    HMTX dead = mutex("\\SEM32\\MUXHOLD");
    HMTX alive = mutex();
    auto members = records({alive, dead});
    HMUX mux = 0;
    ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 2, members.data(), attributes), 0u);
    {
      SemProbe holder({"hold", "\\SEM32\\MUXHOLD", "\\SEM32\\MUXHOLD_READY"});
      // The probe posts this event when it holds the mutex. Killing it earlier would leave no dead
      // owner to find.
      ASSERT_EQ(DosWaitEventSem(ready, -1), 0u);
      uint32_t n = 0;
      // The event is shared by both rounds: left posted, it would let the second round go on
      // before its own probe holds the mutex.
      DosResetEventSem(ready, &n);
      holder.kill();
    }
    uint32_t user = 0, count = 2, attrs = 0;
    SEMRECORD out[2];
    if (attributes == DCMW_WAIT_ANY) {
      // The live member is free and comes first: nothing is abandoned yet.
      EXPECT_EQ(DosWaitMuxWaitSem(mux, -1, &user), 0u);
      EXPECT_EQ(user, 100u);
      EXPECT_EQ(DosReleaseMutexSem(alive), 0u);
      // With the live member removed, only the dead one is left to be examined, and the wait
      // reports 105. From then on adding a member is refused with 105 too.
      EXPECT_EQ(DosDeleteMuxWaitSem(mux, alive), 0u);
      EXPECT_EQ(DosWaitMuxWaitSem(mux, -1, &user), 105u);
      EXPECT_EQ(DosAddMuxWaitSem(mux, &members[0]), 105u);
    } else {
      EXPECT_EQ(DosWaitMuxWaitSem(mux, -1, &user), 105u);
      // The wait released every member it took.
      EXPECT_EQ(takenElsewhere(alive), 0u);
    }
    // The result is lasting: later waits and queries give 105 until the dead member is deleted.
    EXPECT_EQ(DosWaitMuxWaitSem(mux, 0, &user), 105u);
    EXPECT_EQ(DosQueryMuxWaitSem(mux, &count, out, &attrs), 105u);
    EXPECT_EQ(DosRequestMutexSem(dead, 0), 105u);
    EXPECT_EQ(takenElsewhere(dead), 105u);
    // Deleting the member whose holder died clears the mark.
    EXPECT_EQ(DosDeleteMuxWaitSem(mux, dead), 0u);
    // The wait for any had its live member deleted above, the wait for all still has it. After
    // this both muxwaits hold just that one.
    if (attributes == DCMW_WAIT_ANY) {
      EXPECT_EQ(DosAddMuxWaitSem(mux, &members[0]), 0u);
    }
    // The count is both room and result, so it is set again before the query.
    count = 2;
    EXPECT_EQ(DosQueryMuxWaitSem(mux, &count, out, &attrs), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(DosWaitMuxWaitSem(mux, 0, &user), 0u);
    EXPECT_EQ(user, 100u);
    EXPECT_EQ(DosReleaseMutexSem(alive), 0u);
    EXPECT_EQ(DosCloseMuxWaitSem(mux), 0u);
    EXPECT_EQ(DosCloseMutexSem(dead), 0u);
    EXPECT_EQ(DosCloseMutexSem(alive), 0u);
  }
  EXPECT_EQ(DosCloseEventSem(ready), 0u);
}

// A request that finds the killed holder marks the mutex and lets it go; a muxwait that
// then takes it answers 105 too and lets it go, so the mutex stays free to take over.
TEST(MuxWait, AMutexMarkedOwnerDiedWhileTheWaitSleepsIsNotTaken) {
  HEV ready = event("\\SEM32\\MUXDIED_READY");
  HMTX dead = mutex("\\SEM32\\MUXDIED");
  auto members = records({dead});
  HMUX mux = 0;
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 1, members.data(), DCMW_WAIT_ANY), 0u);
  SemProbe holder({"hold", "\\SEM32\\MUXDIED", "\\SEM32\\MUXDIED_READY"});
  ASSERT_EQ(DosWaitEventSem(ready, -1), 0u);
  // Both threads wait without limit on the same mutex, one through the muxwait and one directly,
  // and whichever wakes first must not keep the other from learning of the death.
  uint32_t muxResult = 0, requestResult = 0, user = 0;
  std::thread muxWaiter([&] { muxResult = DosWaitMuxWaitSem(mux, -1, &user); });
  std::thread requester([&] { requestResult = DosRequestMutexSem(dead, -1); });
  // Gives both threads time to fall asleep before the kill. There is no signal for that moment, so
  // a slow machine may start a wait after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  holder.kill();
  muxWaiter.join();
  requester.join();
  EXPECT_EQ(muxResult, 105u);
  EXPECT_EQ(requestResult, 105u);
  // Only when both calls reported the death is the mutex known to be free to take over. The reset
  // makes this thread its owner, which is why the release after it succeeds.
  if (muxResult == 105u && requestResult == 105u) {
    EXPECT_EQ(DosResetMutexOwnerDied(dead), 0u);
    EXPECT_EQ(DosReleaseMutexSem(dead), 0u);
  }
  EXPECT_EQ(DosCloseMuxWaitSem(mux), 0u);
  EXPECT_EQ(DosCloseMutexSem(dead), 0u);
  EXPECT_EQ(DosCloseEventSem(ready), 0u);
}

// Everything is named so that the probe process can open it. User values start at 1000, so member
// 42 gives 1042.
TEST(MuxWait, SixtyFourMembersAcrossProcesses) {
  std::vector<uint32_t> events;
  for (int i = 0; i < 64; ++i) events.push_back(event(("\\SEM32\\MUXMEMBER" + std::to_string(i)).c_str()));
  auto members = records(events, 1000);
  HMUX mux = 0;
  ASSERT_EQ(DosCreateMuxWaitSem("\\SEM32\\MUX64", &mux, 64, members.data(), DCMW_WAIT_ANY), 0u);
  // Another process posts one member; this process's wait returns its user value.
  for (int k : {0, 37, 63}) {
    std::string name = "\\SEM32\\MUXMEMBER" + std::to_string(k);
    EXPECT_EQ(semProbeRun({"post", name}), "open 0\npost 0\n");
    uint32_t user = 0, count = 0;
    EXPECT_EQ(DosWaitMuxWaitSem(mux, -1, &user), 0u);
    EXPECT_EQ(user, 1000u + k);
    // A member left posted would win the following rounds: with member 0 still posted, the wait
    // for member 37 would return 1000 instead of 1037.
    EXPECT_EQ(DosResetEventSem(events[k], &count), 0u);
  }
  // Another process waits on the same muxwait, opened by name; this process posts.
  HEV ready = event("\\SEM32\\MUX64_READY");
  std::string printed;
  // semProbeRun returns the probe's output and so lasts until the probe ends. On its own thread it
  // leaves this one free to post the event the probe waits for.
  std::thread waiter([&] {
    printed = semProbeRun({"muxwait", "\\SEM32\\MUX64", "\\SEM32\\MUXMEMBER", "64", "\\SEM32\\MUX64_READY"});
  });
  EXPECT_EQ(DosWaitEventSem(ready, -1), 0u);
  EXPECT_EQ(DosPostEventSem(events[42]), 0u);
  // The text is written by the other thread, so it may be read only after the join.
  waiter.join();
  EXPECT_EQ(printed, "wait 0\nuser 1042\n");
  EXPECT_EQ(DosCloseMuxWaitSem(mux), 0u);
  for (uint32_t h : events) EXPECT_EQ(DosCloseEventSem(h), 0u);
  EXPECT_EQ(DosCloseEventSem(ready), 0u);
  EXPECT_EQ(semTableProblems(), "");
}

}  // namespace
