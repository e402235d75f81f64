// The multi-source wait of an attached process fed through its own input queue, as the
// router would feed it: GETREQ32 with a list takes the element or pending registration
// notice that matches when it arrives, "WM" answers with the first ready source, a posted
// cancel event, its time limit or the end of the platform, "AA" reports what is ready now,
// and lists of a bad length are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "portability/console.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/elements.h"
#include "runtime/multiwait.h"
#include "runtime/numbered_timers.h"
#include "runtime/registered_semaphores.h"
#include "runtime/registrations.h"
#include "runtime/requests.h"
#include "runtime/wait_sources.h"
#include "supervisor/infopool_create.h"
#include "tests/road/registration_support.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testenv.h"

namespace {

// Exercises the wait calls of one attached process against its real queues, semaphores and timers.
// Elements put into the input queue travel through the dispatcher to the request queue, where
// GETREQ32, "WM" or "AA" finds them. Supervisor functions go through a helper that builds the
// block and copies the reply out. Where a wake-up must come during a wait, the wait runs on a
// second thread and its answer is read after the join. The process is attached once for the suite,
// so several tests put back the shared state they change, such as aliases and pending notices.
PlatformObjects objects;
// The system's refusal of a mux-wait member beyond the most it takes.
constexpr uint32_t SEM_MUXWAIT_FULL = 100;

// The name must have at least eight characters, padded with blanks: eight bytes are copied without
// looking for a terminator.
WaitItem item(const char* code, const char* name) {
  WaitItem w{functionCode(code[0], code[1]), {}};
  memcpy(w.name, name, 8);
  return w;
}

// Gives the letters in reading order, "QC", where a replied parameter holds the same code in
// memory order, as "CQ".
std::string codeText(uint16_t code) { return {functionFirst(code), functionSecond(code)}; }

// Owns copies of the reply, so it stays usable after the buffers of the call are gone. A refusal
// shows up in either retcode or servrc, and result is the code the call itself returned.
struct Answer {
  uint16_t result = 0;
  uint32_t retcode = 0, servrc = 0;
  std::string parameter;  // the replied parameter (the code in memory order, then the origin)
  std::vector<uint8_t> data;
};

class MultiWait : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A fatal assertion inside open() leaves only that function, so this wrapper is what stops the
    // set-up before it attaches.
    ASSERT_NO_FATAL_FAILURE(objects.open());
    ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);
  }
  static void TearDownTestSuite() { objects.close(); }

  // Writes a one-way message into this process's input queue, as the router would.
  void deliver(const char* code, const char* origin, std::vector<uint8_t> data = {},
               uint8_t flags = 0, const char* eventId = "  ") {
    uint32_t size = CPRB_LENGTH + uint32_t(data.size());
    uint32_t message = 0;
    ASSERT_EQ(messageAllocate(&message, size), RC_OK);
    // Messages are named by 32-bit addresses, hence the step through uintptr_t to get a pointer.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(uintptr_t(message));
    CprbImage block{};
    block.orvcprblen = CPRB_LENGTH;
    block.orvverb_type = CALL_STATE_ONE_WAY;
    block.orvfunct = functionCode(code[0], code[1]);
    memcpy(block.orvresource_origin, origin, 8);
    memcpy(block.orvpc_id, "7 ", 2);
    memcpy(block.orv_event_id, eventId, 2);
    block.orv_flags = flags;
    block.orvqdatal = uint16_t(data.size());
    // The data lies directly behind the block in the same allocation. With three bytes of data the
    // message is CPRB_LENGTH + 3 long, and this address points at the first of the three.
    block.orvqdata = message + CPRB_LENGTH;
    block.orvelement = message;
    memcpy(bytes, &block, sizeof block);
    if (!data.empty()) memcpy(bytes + CPRB_LENGTH, data.data(), data.size());
    // Once queued, the message belongs to whoever reads the queue, so it is not released here.
    ASSERT_EQ(DosWriteQueue(attachState().inputQueue, 3, size, message, 15), 0u);
  }

  // Waits until the dispatcher has passed count elements to the request queue.
  void awaitQueued(uint32_t count) {
    // The count is the queue's total, so elements left from before count as well. A failing query
    // also ends the loop.
    uint32_t queued = 0;
    while (DosQueryQueue(attachState().requestQueue, &queued) == 0 && queued < count) DosSleep(5);
  }

  // A supervisor function of this process through RMTREQ32.
  Answer hub(const char* code, std::vector<uint8_t> parameter, std::vector<uint8_t> data,
             uint16_t parameterRoom = 10, uint16_t dataRoom = 200) {
    // The extra byte keeps both vectors from being empty, so the reply pointers are valid even for
    // a room of zero.
    std::vector<uint8_t> replyParameter(parameterRoom + 1, 0), replyData(dataRoom + 1, 0);
    CPRB block{};
    block.orvcprblen = CPRB_LENGTH;
    block.orvlevel = CPRB_LEVEL;
    block.orvfunct = functionCode(code[0], code[1]);
    block.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
    memcpy(block.orvserver, "HUB     ", 8);
    memcpy(block.orvpc_id, "7 ", 2);
    memcpy(block.orvdest_pc_id, "7 ", 2);
    block.orvtimeout = -1;
    block.orvqparml = uint16_t(parameter.size());
    // An empty vector may return any pointer from data(), so absent input is passed explicitly as
    // null with length zero.
    block.orvqparm = parameter.empty() ? nullptr : parameter.data();
    block.orvqdatal = uint16_t(data.size());
    block.orvqdata = data.empty() ? nullptr : data.data();
    block.orvrparml = parameterRoom;
    block.orvrparm = replyParameter.data();
    block.orvrdatal = dataRoom;
    block.orvrdata = replyData.data();
    Answer a;
    a.result = RMTREQ32(&block, nullptr);
    a.retcode = block.orvretcode;
    a.servrc = block.orvservrc;
    // The lengths written by the call bound these copies, not the room offered, so a short reply
    // gives a short text. They must not exceed the room.
    a.parameter.assign(reinterpret_cast<char*>(replyParameter.data()), block.orvrepldplen);
    a.data.assign(replyData.begin(), replyData.begin() + block.orvreplddlen);
    return a;
  }

  // Lays the items end to end as the call expects them, ten bytes each: a two-byte code and an
  // eight-byte name. The guard avoids a memcpy from the null pointer an empty vector may have.
  static std::vector<uint8_t> bytesOf(const std::vector<WaitItem>& items) {
    std::vector<uint8_t> out(items.size() * sizeof(WaitItem));
    if (!items.empty()) memcpy(out.data(), items.data(), out.size());
    return out;
  }

  // Each number takes two bytes, high byte first: limit(0, 0, 60) gives 'T', 0, 0, 0, 0, 0, 60.
  // Ranges are not checked here, so tests can also build limits that must be refused.
  static std::vector<uint8_t> limit(uint16_t hours, uint16_t minutes, uint16_t seconds) {
    return {'T', uint8_t(hours >> 8), uint8_t(hours), uint8_t(minutes >> 8), uint8_t(minutes),
            uint8_t(seconds >> 8), uint8_t(seconds)};
  }

  // The vector starts as five 'S'. The handle then overwrites the last four in the machine's byte
  // order, which leaves the leading 'S' as the marker.
  static std::vector<uint8_t> cancelBy(HEV event) {
    std::vector<uint8_t> p(5, 'S');
    memcpy(p.data() + 1, &event, 4);
    return p;
  }

  // The control only points at the items, so they must outlive the call. A temporary list in the
  // argument does, as it lives until the full expression ends.
  static uint16_t getWithList(CPRB* block, const std::vector<WaitItem>& items) {
    WaitControl control{};
    control.listLength = uint16_t(items.size() * sizeof(WaitItem));
    control.list = items.data();
    return GETREQ32(block, &control);
  }
};

TEST_F(MultiWait, AListTakesTheElementThatMatchesWhenItArrives) {
  CPRB block{};
  // Starts at a value other than success, so a call that never stored its result cannot pass for
  // one that worked.
  uint16_t result = 0xFFFF;
  // The order of the wait and the deliveries does not matter: the element must be taken whether it
  // arrives before or after the wait starts.
  std::thread server([&] { result = getWithList(&block, {item("QB", "SENDER02")}); });
  deliver("QA", "SENDER01");
  deliver("QB", "SENDER02", {1, 2, 3});
  server.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(codeText(block.orvfunct), "QB");
  EXPECT_EQ(std::string(block.orvresource_origin, 8), "SENDER02");
  ASSERT_EQ(block.orvqdatal, 3);
  EXPECT_EQ(static_cast<uint8_t*>(block.orvqdata)[2], 3);
  // The element that matched nothing is still there for the next intake.
  CPRB next{};
  // Besides showing that "QA" was passed over, this takes it out of the queue, so later tests do
  // not find it.
  EXPECT_EQ(GETREQ32(&next, nullptr), 0);
  EXPECT_EQ(codeText(next.orvfunct), "QA");
}

TEST_F(MultiWait, AListTakesAPendingRegistrationNoticeAndLeavesItPending) {
  // The registration flag sends this notice to the registration table instead of the request
  // queue, so the loop below polls the table and does not count queued elements.
  deliver("ZN", "NOTICE01", {7, 8}, CPRB_FLAG_REGISTRATION, "EV");
  while (registrationIndexOf("NOTICE01", "7 ") < 0) DosSleep(5);
  // The wildcard name goes first and the exact name second. The second round succeeds only because
  // the first left the notice pending. The item's code is the notice's event id, "EV", not "ZN".
  for (const char* name : {"NOTICE##", "NOTICE01"}) {
    CPRB block{};
    ASSERT_EQ(getWithList(&block, {item("QZ", "NOBODY  "), item("EV", name)}), 0);
    EXPECT_EQ(codeText(block.orvfunct), "EV");
    EXPECT_EQ(std::string(block.orvresource_origin, 8), "NOTICE01");
    EXPECT_EQ(block.orvverb_type, CALL_STATE_ONE_WAY);
    ASSERT_EQ(block.orvqdatal, 2);
    EXPECT_EQ(static_cast<uint8_t*>(block.orvqdata)[1], 8);
  }
  // Being taken does not remove the notice, so it has to be cleared by hand.
  registrationClear();
}

TEST_F(MultiWait, BadWaitControlsAreRefused) {
  struct Case {
    const char* what;
    uint16_t length;
    // With length 0 the value is a selector. The last case pairs length 10 with 0, so the control
    // promises one item while its list address is null.
    uintptr_t selectorOrList;
  };
  const Case cases[] = {
      {"selector 2", 0, 2},
      {"selector 255", 0, 255},
      {"list not readable", 10, 0},
  };
  for (const Case& c : cases) {
    CPRB block{};
    WaitControl control{};
    control.listLength = c.length;
    control.selector = c.selectorOrList;
    EXPECT_EQ(GETREQ32(&block, &control), apiResult(RC_LB)) << c.what;
    EXPECT_EQ(block.orvretcode, RC_LB) << c.what;
  }
}

TEST_F(MultiWait, SelectorZeroTakesANoticeAndLeavesOtherOneWayElements) {
  deliver("QA", "SENDER01");
  deliver("&&", "SENDER05");
  // Both elements have to be queued before the call. Then "&&" is chosen although "QA" came first,
  // which shows that the selector filters and does not just take the oldest.
  awaitQueued(2);
  CPRB block{};
  WaitControl control{};
  control.selector = WAIT_SELECT_ANY;
  ASSERT_EQ(GETREQ32(&block, &control), 0);
  EXPECT_EQ(codeText(block.orvfunct), "&&");
  CPRB next{};
  EXPECT_EQ(GETREQ32(&next, nullptr), 0);
  EXPECT_EQ(codeText(next.orvfunct), "QA");
}

TEST_F(MultiWait, WaitAnswersWithTheFirstReadySource) {
  deliver("QC", "SENDER03", {'a', 'b', 'c', 'd'});
  awaitQueued(1);
  // The first item matches nothing, so the answer must come from the second. The reply has the
  // code low byte first, "CQ", then the sender's real name in place of the "SENDER##" pattern.
  Answer a = hub("WM", {}, bytesOf({item("QZ", "NOBODY  "), item("QC", "SENDER##")}));
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.parameter, "CQSENDER03");
  EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "abcd");

  // An item without '#' gives its own name; data longer than the area is cut with "P2".
  deliver("QC", "SENDER03", {'a', 'b', 'c', 'd'});
  awaitQueued(1);
  // Four bytes meet a room of two: "ab" is returned together with the error code, so a caller gets
  // usable data even though the result is not 0.
  a = hub("WM", {}, bytesOf({item("QC", "SENDER03")}), 10, 2);
  EXPECT_EQ(a.result, apiResult(RC_P2));
  EXPECT_EQ(a.servrc, RC_P2);
  EXPECT_EQ(a.parameter, "CQSENDER03");
  EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "ab");
}

TEST_F(MultiWait, WaitTakesAnElementUnderTheItemsOwnNameUnlessThatNameHoldsAHash) {
  InfoPool* pool = attachState().pool;
  ASSERT_NE(pool, nullptr);
  // The alias table is in the pool that the process is attached to, so the entry and the count are
  // saved here and put back at the end.
  AliasEntry saved = pool->aliases[0];
  uint16_t savedCount = pool->aliasCount;
  pool->aliases[0] = AliasEntry{};
  pool->aliases[0].inUse = 1;
  memcpy(pool->aliases[0].name, "ALIASED ", 8);
  memcpy(pool->aliases[0].target, "SENDERB1", 8);
  // Raises the count only if needed, so that it covers entry 0 and never hides entries already
  // there.
  if (pool->aliasCount < 1) pool->aliasCount = 1;
  struct Case {
    const char* code;
    const char* name;
    const char* answer;
  };
  const Case cases[] = {
      {"QD", "ALIASED ", "DQALIASED "},
      {"##", "ALIASED ", "DQALIASED "},  // a "##" code still takes the item's name
      {"QD", "SENDERB#", "DQSENDERB1"},
  };
  for (const Case& c : cases) {
    // The element always comes from "SENDERB1", the alias's target. An item naming "ALIASED " is
    // answered with that alias, while the pattern "SENDERB#" cannot serve as an answer and is
    // replaced by the sender's name.
    deliver("QD", "SENDERB1");
    awaitQueued(1);
    Answer a = hub("WM", {}, bytesOf({item(c.code, c.name)}));
    EXPECT_EQ(a.result, 0) << c.code << " " << c.name;
    EXPECT_EQ(a.parameter, c.answer) << c.code << " " << c.name;
  }
  pool->aliases[0] = saved;
  pool->aliasCount = savedCount;
}

TEST_F(MultiWait, WaitWithAPostedCancelEventAnswersCN) {
  HEV cancel = 0;
  // The last argument creates the event already posted, so the wait finds it ready on its first
  // look.
  ASSERT_EQ(DosCreateEventSem(nullptr, &cancel, 0, 1), 0u);
  // The same event serves both rounds without being posted again, so a wait must not reset the
  // cancel event it reports. The first round also shows that a cancel works without a list.
  for (bool withList : {false, true}) {
    Answer a = hub("WM", cancelBy(cancel), withList ? bytesOf({item("QZ", "NOBODY  ")})
                                                    : std::vector<uint8_t>{});
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.parameter, "NCHUB     ");
  }
  DosCloseEventSem(cancel);
}

TEST_F(MultiWait, WaitWithATimeLimitAnswersTE) {
  // Nothing sends "QZ" from "NOBODY", so only the one-second limit can end this wait. Running out
  // of time is a normal answer, with a result and service code of 0.
  Answer a = hub("WM", limit(0, 0, 1), bytesOf({item("QZ", "NOBODY  ")}));
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.servrc, 0u);
  EXPECT_EQ(a.parameter, "ETHUB     ");
}

TEST_F(MultiWait, ACancelEventPostedDuringTheWaitEndsIt) {
  HEV cancel = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &cancel, 0, 0), 0u);
  Answer a;
  std::thread waiter([&] { a = hub("WM", cancelBy(cancel), bytesOf({item("QZ", "NOBODY  ")})); });
  // An event stays posted until it is reset, so the test holds even if this post comes before the
  // waiter has begun to wait.
  DosPostEventSem(cancel);
  waiter.join();
  EXPECT_EQ(a.parameter, "NCHUB     ");
  DosCloseEventSem(cancel);
}

// The wait is started on a timer that is not running. If a stopped timer counted as ready, the
// waiter could return without any expiry; it should end only after the start below and one second
// more.
TEST_F(MultiWait, AWaitOnAStoppedTimerLastsUntilItIsStartedAndHasFired) {
  Answer a;
  std::thread waiter([&] { a = hub("WM", {}, bytesOf({item("T3", "HUB     ")})); });
  // Every second: minutes 0, seconds 1.
  Answer started = hub("T3", {' ', ' '}, {0, 0, 0, 1});
  EXPECT_EQ(started.result, 0);
  waiter.join();
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.parameter, "3THUB     ");
  // A timer reported as fired is stopped.
  EXPECT_FALSE(timerRunning(3));
  if (!textProcess()) {
    // Timer 0 counts as fired whenever it is not running.
    Answer zero = hub("WM", {}, bytesOf({item("0T", "HUB     ")}));
    EXPECT_EQ(zero.parameter, "0THUB     ");
  }
}

TEST_F(MultiWait, RegisteredSemaphoresWakeAWaitAndAreReportedReady) {
  // Twelve registered events: slots "S1" to "S<".
  std::vector<HEV> events(12);
  std::vector<std::string> names;
  for (HEV& event : events) {
    ASSERT_EQ(DosCreateEventSem(nullptr, &event, DC_SEM_SHARED, 0), 0u);
    // "AS" takes the host's handle of the event in four bytes, not the semaphore handle the
    // portability layer gave out, hence the conversion and the narrowing.
    uint32_t host = uint32_t(GetNTEventHandle(event));
    std::vector<uint8_t> handle(4);
    memcpy(handle.data(), &host, 4);
    Answer added = hub("AS", {}, handle, 10, 2);
    ASSERT_EQ(added.result, 0);
    names.emplace_back(added.data.begin(), added.data.end());
  }
  // Slot numbers go on past '9' in character order: '0' is 48, so slot 12 is character 60, which
  // is '<'.
  ASSERT_EQ(names[11], "S<");
  // Copies the slot's two letters into the code as they stand, 'S' first in memory, without
  // functionCode. The answers give the code the other way round, as in "2S".
  auto slotItem = [](const std::string& name) {
    WaitItem w{};
    memcpy(&w.code, name.data(), 2);
    memcpy(w.name, "HUB     ", 8);
    return w;
  };
  Answer a;
  std::thread waiter([&] { a = hub("WM", {}, bytesOf({slotItem(names[0]), slotItem(names[1])})); });
  // Posts the second event of the two, so the answer must name slot 2 and not simply the first
  // item of the list.
  DosPostEventSem(events[1]);
  waiter.join();
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.parameter, "2SHUB     ");

  DosPostEventSem(events[11]);
  // Slot 1 is listed but not posted, so only slot 12 may appear, as one entry of ten bytes.
  Answer ready = hub("AA", {}, bytesOf({slotItem(names[0]), slotItem(names[11])}), 10, 100);
  EXPECT_EQ(ready.result, 0);
  EXPECT_EQ(std::string(ready.data.begin(), ready.data.end()), "<SHUB     ");
  for (HEV event : events) DosCloseEventSem(event);
}

TEST_F(MultiWait, AListOfMoreSourcesThanOneWaitTakesIsRefusedWithItsCode) {
  // All 64 registered slots, none posted: with the end of the platform and the wait's own
  // event more than one wait of the system takes.
  std::vector<HEV> events(REGISTERED_SEMAPHORE_SLOTS);
  std::vector<WaitItem> items;
  for (HEV& event : events) {
    ASSERT_EQ(DosCreateEventSem(nullptr, &event, DC_SEM_SHARED, 0), 0u);
    uint32_t host = uint32_t(GetNTEventHandle(event));
    std::vector<uint8_t> handle(4);
    memcpy(handle.data(), &host, 4);
    Answer added = hub("AS", {}, handle, 10, 2);
    ASSERT_EQ(added.result, 0);
    WaitItem w{};
    memcpy(&w.code, added.data.data(), 2);
    memcpy(w.name, "HUB     ", 8);
    items.push_back(w);
  }
  // The 64 slots plus the two further events make 66 sources. The system's own refusal code is
  // expected unchanged in both the service code and the result.
  Answer a = hub("WM", {}, bytesOf(items));
  EXPECT_EQ(a.servrc, SEM_MUXWAIT_FULL);
  EXPECT_EQ(a.result, SEM_MUXWAIT_FULL);
  // The process goes on waiting on shorter lists.
  DosPostEventSem(events[63]);
  // A refused wait must leave nothing behind that spoils the next one, so a single posted slot has
  // to be reported normally. Only the origin is compared, from the third character on.
  Answer b = hub("WM", {}, bytesOf({items[63]}));
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.parameter.substr(2), "HUB     ");
  for (HEV event : events) DosCloseEventSem(event);
}

TEST_F(MultiWait, BadWaitRequestsAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> parameter;
    // Zero does not mean an empty list here: it selects the single "R5" item put in below.
    uint32_t items;
    uint32_t extraBytes;
    uint16_t parameterRoom;
    uint32_t retcode, servrc;
  };
  const Case cases[] = {
      {"list of 15 bytes", {}, 1, 5, 10, RC_UNEXPECTED_DATA, 0},
      {"list of 1,030 bytes", {}, 103, 0, 10, 0, RC_P2},
      {"reply parameter of 9 bytes", {}, 1, 0, 9, 0, RC_P3},
      {"60 seconds", limit(0, 0, 60), 1, 0, 10, 0, RC_P2},
      {"60 minutes", limit(0, 60, 0), 1, 0, 10, 0, RC_P2},
      {"25 hours", limit(25, 0, 0), 1, 0, 10, 0, RC_P2},
      {"reply slot 5 not in use", {}, 0, 0, 10, 0, RC_P4},
  };
  for (const Case& c : cases) {
    std::vector<WaitItem> items(c.items, item("QZ", "NOBODY  "));
    if (c.items == 0) items = {item("R5", "HUB     ")};
    std::vector<uint8_t> data = bytesOf(items);
    // Adds a piece of an item when extraBytes is set: one item of 10 bytes and 5 blanks give 15,
    // no whole number of items. In the next case 103 items give 1,030 bytes, which is refused for
    // its size.
    data.resize(data.size() + c.extraBytes, ' ');
    Answer a = hub("WM", c.parameter, data, c.parameterRoom);
    EXPECT_EQ(a.retcode, c.retcode) << c.what;
    EXPECT_EQ(a.servrc, c.servrc) << c.what;
    // The result comes from the return code if there is one, otherwise from the service code: the
    // 15-byte list gives apiResult(RC_UNEXPECTED_DATA), the 60 seconds apiResult(RC_P2).
    EXPECT_EQ(a.result, apiResult(c.retcode ? c.retcode : c.servrc)) << c.what;
  }
}

TEST_F(MultiWait, TheEndOfThePlatformWakesEveryWait) {
  Answer early;
  // This wait has no list, limit or cancel event, so the end of the platform is what has to wake
  // it.
  std::thread waiter([&] { early = hub("WM", {}, {}); });
  // The event is left posted, and that is how the waits started further down see the end without
  // another post.
  ASSERT_EQ(DosPostEventSem(objects.created.pool->endEvent), 0u);
  waiter.join();
  EXPECT_EQ(early.retcode, RC_NOT_LOADED);
  EXPECT_EQ(early.result, apiResult(RC_NOT_LOADED));
  // The reply parameter is filled in even though the call fails, so a caller can tell the end by
  // the code as well as by the return code.
  EXPECT_EQ(early.parameter, "SEHUB     ");
  // Waits that start after the end, with and without a list.
  for (bool withList : {false, true}) {
    Answer late = hub("WM", {}, withList ? bytesOf({item("QZ", "NOBODY  ")})
                                         : std::vector<uint8_t>{});
    EXPECT_EQ(late.retcode, RC_NOT_LOADED) << withList;
    EXPECT_EQ(late.parameter, "SEHUB     ") << withList;
  }
  CPRB block{};
  // GETREQ32 has no reply parameter and reports the end through the function code in the caller's
  // block, which reads "ES" here.
  EXPECT_EQ(getWithList(&block, {item("QZ", "NOBODY  ")}), apiResult(RC_NOT_LOADED));
  EXPECT_EQ(block.orvretcode, RC_NOT_LOADED);
  EXPECT_EQ(codeText(block.orvfunct), "ES");
}

TEST_F(MultiWait, ReadySourcesReportsWhatIsReadyNowAsFarAsItFits) {
  deliver("QD", "SENDERA1");
  deliver("QD", "SENDERA2");
  deliver("QE", "SENDERA3");
  // "AA" reports only what is there at the moment of the call, so all three elements must have
  // reached the request queue first.
  awaitQueued(3);
  std::vector<uint8_t> list = bytesOf({item("QD", "SENDER##"), item("QE", "SENDERA3")});
  // Ten bytes hold exactly one entry. The first match is returned whole and RC_P3 says that more
  // was ready.
  Answer one = hub("AA", {}, list, 10, 10);
  EXPECT_EQ(one.result, apiResult(RC_P3));
  EXPECT_EQ(one.servrc, RC_P3);
  ASSERT_EQ(one.data.size(), 10u);
  EXPECT_EQ(std::string(one.data.begin(), one.data.end()), std::string("DQSENDERA1"));

  // The pattern item matches two elements and the exact item one, so the area receives three
  // entries, 30 of its 100 bytes.
  Answer all = hub("AA", {}, list, 10, 100);
  EXPECT_EQ(all.result, 0);
  EXPECT_EQ(std::string(all.data.begin(), all.data.end()),
            std::string("DQSENDERA1DQSENDERA2EQSENDERA3"));
  // Nothing was taken: the queue still holds all three.
  uint32_t queued = 0;
  ASSERT_EQ(DosQueryQueue(attachState().requestQueue, &queued), 0u);
  // Exactly three, so this also relies on the queue having been empty when the test began.
  EXPECT_EQ(queued, 3u);
}

TEST_F(MultiWait, ReadySourcesWithoutAListReportsAWaitingKeyWithNoKeyboardSourceStarted) {
  consoleUseTerminal(false);
  // A precondition: with a keyboard source already running, the test would not show that "AA"
  // looks at the console itself.
  ASSERT_FALSE(keyboardSourceExists());
  // The process type is changed just for the one call and put back before any check, so the rest
  // of the process does not go on as a text window.
  uint32_t type = attachState().processType;
  attachState().processType = 2;  // a text window
  ConsoleInputRecord keys[] = {consoleKey(true, 'A', 30, 'a', 0), consoleKey(false, 'A', 30, 'a', 0)};
  consoleWriteInput(keys, 2);
  Answer ready = hub("AA", {}, {}, 10, 200);
  attachState().processType = type;
  KeyRecord k = {};
  // Reporting the key does not take it, so it is read here, without waiting, to keep it from later
  // readers of the console.
  KbdCharIn(&k, KBD_NOWAIT, 0);
  EXPECT_EQ(ready.result, 0);
  std::vector<std::string> items;
  // Splits the reply into entries of ten bytes. Without a list other sources may be reported too,
  // so the key is searched for among the entries and not expected to stand alone.
  for (size_t at = 0; at + 10 <= ready.data.size(); at += 10)
    items.emplace_back(ready.data.begin() + long(at), ready.data.begin() + long(at) + 10);
  EXPECT_NE(std::find(items.begin(), items.end(), "BKHUB     "), items.end());
}

TEST_F(MultiWait, BadReadySourcesRequestsAreRefused) {
  struct Case {
    const char* what;
    uint32_t listBytes;
    uint16_t room;
    uint32_t retcode, servrc;
  };
  const Case cases[] = {
      {"list of 15 bytes", 15, 100, RC_UNEXPECTED_DATA, 0},
      {"area of 9 bytes", 10, 9, 0, RC_P3},
      {"area of 1,030 bytes", 10, 1030, 0, RC_P2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.listBytes, ' ');
    // The first ten bytes form a valid item, "QZ" in memory order and its name, so each case fails
    // only for its list length or the size of its area.
    memcpy(data.data(), "ZQNOBODY  ", 10);
    Answer a = hub("AA", {}, data, 10, c.room);
    EXPECT_EQ(a.retcode, c.retcode) << c.what;
    EXPECT_EQ(a.servrc, c.servrc) << c.what;
  }
}

// A timer stopped while a wait is on it posts its expiry event to wake the wait; the next
// passes must not keep finding it posted, so the time limit still ends the wait.
TEST_F(MultiWait, ATimerStoppedDuringTheWaitLeavesTheTimeLimitToEndIt) {
  // The flag is shared by both threads while the wait runs, so it is atomic. The answer itself
  // needs no lock, as it is read only after the join.
  std::atomic<bool> done{false};
  Answer a;
  std::thread waiter([&] {
    a = hub("WM", limit(0, 0, 1), bytesOf({item("T5", "HUB     ")}));
    done = true;
  });
  // The data is minutes and then seconds, two bytes each, high byte first. Fifty-nine minutes
  // keeps the timer from firing during the test, so any wake-up comes from stopping it.
  EXPECT_EQ(hub("T5", {' ', ' '}, {0, 59, 0, 0}).result, 0);
  // Gives the waiter time to be asleep on the running timer, as the stop has to arrive during the
  // wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Zero minutes and zero seconds stop the timer.
  EXPECT_EQ(hub("T5", {' ', ' '}, {0, 0, 0, 0}).result, 0);
  // Polls for about ten seconds against a limit of one, so a slow machine does not fail the test
  // and a stuck wait does not hang it.
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) hub("T5", {' ', ' '}, {0, 0, 0, 1});  // frees a wait that never ended
  waiter.join();
  EXPECT_EQ(a.parameter, "ETHUB     ");
  if (timerRunning(5)) hub("T5", {' ', ' '}, {0, 0, 0, 0});
}

// Elements for others wake the process's waiters; a wait on no request of its own still
// ends at its time limit while they keep coming.
TEST_F(MultiWait, ElementsForOthersDoNotHoldOffTheTimeLimit) {
  std::atomic<bool> done{false};
  Answer a;
  std::thread waiter([&] {
    a = hub("WM", limit(0, 0, 1), bytesOf({item("T6", "HUB     ")}));
    done = true;
  });
  int fed = 0;
  for (; fed < 1000 && !done; ++fed) {
    deliver("Z1", "TELL####", {'A', 'B', 1, 4, 0, 0});  // applied and dropped by the dispatcher
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!done) hub("T6", {' ', ' '}, {0, 0, 0, 1});  // frees a wait that never ended
  waiter.join();
  EXPECT_EQ(a.parameter, "ETHUB     ");
  // One element goes out about every 10 ms, so a wait of one second ends after roughly 100 of
  // them. Reaching 1,000 means that the stream held off the limit.
  EXPECT_LT(fed, 1000);
  if (timerRunning(6)) hub("T6", {' ', ' '}, {0, 0, 0, 0});
}

// A slot dropped and registered again during a wait names another event: the next pass
// lets the closed one go. The wait ends with the slot not in use ("P4", when the drop's
// wake-up came first) or with the new event, and the process goes on.
TEST_F(MultiWait, ASemaphoreSlotDroppedAndAddedAgainDuringTheWaitWakesItForTheNewEvent) {
  // Uses EXPECT throughout because a fatal assertion needs a function that returns void, and this
  // one returns the slot's name.
  auto addEvent = [&](HEV* event) {
    EXPECT_EQ(DosCreateEventSem(nullptr, event, DC_SEM_SHARED, 0), 0u);
    uint32_t host = uint32_t(GetNTEventHandle(*event));
    std::vector<uint8_t> handle(4);
    memcpy(handle.data(), &host, 4);
    Answer added = hub("AS", {}, handle, 10, 2);
    EXPECT_EQ(added.result, 0);
    return std::string(added.data.begin(), added.data.end());
  };
  HEV first = 0, second = 0;
  std::string name = addEvent(&first);
  WaitItem slot{};
  memcpy(&slot.code, name.data(), 2);
  memcpy(slot.name, "HUB     ", 8);
  Answer a;
  std::thread waiter([&] { a = hub("WM", {}, bytesOf({slot, item("QZ", "NOBODY  ")})); });
  // Lets the waiter settle on the first event, so that the drop below happens under a wait in
  // progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<uint8_t> dropName(name.begin(), name.end());
  EXPECT_EQ(hub("DS", {}, dropName).result, 0);
  DosCloseEventSem(first);
  // The test relies on the freed slot being given out again at once: only with the same name does
  // the waiter's item refer to the new event.
  EXPECT_EQ(addEvent(&second), name);
  // Posts through the handle the registration table holds for the slot, looked up by its number:
  // "S1" gives '1' - '0' = 1.
  DosPostEventSem(registeredSemaphore(uint32_t(name[1] - '0')));
  deliver("ZZ", "OTHERSRV");  // wakes the wait for another pass
  waiter.join();
  // The answer has the slot's letters in the opposite order from the registered name, so "S1" is
  // expected as "1S".
  std::string expected = std::string(1, name[1]) + name[0] + "HUB     ";
  bool newEvent = a.result == 0 && a.parameter == expected;
  bool slotGone = a.result == apiResult(RC_P4) && a.servrc == RC_P4;
  EXPECT_TRUE(newEvent || slotGone) << a.result << " " << a.parameter;
  // Drops the second registration before its event is closed, so the slot does not go on naming a
  // closed event.
  hub("DS", {}, dropName);
  DosCloseEventSem(second);
}

}  // namespace
