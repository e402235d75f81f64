// "SP", "QE" and "TP" to "HUB     " in an attached window process: the checks of the three
// functions, a window told of each post of a registered semaphore in its list (also a post
// from another process) with the counter and the item, "QE" against that counter, lists
// that grow only by new items and shrink by taken ones (an item of "HUB     " also given
// with its code swapped), the ends of an entry, and the table's 100 entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/objects.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "portability/winqueue.h"
#include "runtime/attach.h"
#include "runtime/registered_semaphores.h"
#include "runtime/requests.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testenv.h"

namespace {

constexpr ReturnCode RESULT_PARAMETER_SHORT = returnCode('P', '3');
constexpr ReturnCode RESULT_LIST_FULL = returnCode('P', '5');
constexpr ReturnCode RESULT_COUNTER_PASSED = returnCode('P', '7');
constexpr uint32_t WINDOW_PROCESS = 3;
constexpr uint32_t NOTIFY = 0x1234;  // the message the notifications carry
constexpr uint32_t NOTED = 0x0500;   // the procedure's own mark that a notification came

PlatformObjects objects;

ProcessInfoBlock* processInfo() {
  ProcessInfoBlock* process = nullptr;
  EXPECT_EQ(DosGetInfoBlocks(nullptr, &process), 0u);
  return process;
}

const auto* platformEnvironment = ::testing::AddGlobalTestEnvironment(
    new AttachedApplication(&objects, [] { processInfo()->processType = WINDOW_PROCESS; }));

std::string item(const char* code, const char* name) {
  WaitItem i{functionCode(code[0], code[1]), {}};
  memcpy(i.name, name, 8);
  return std::string(reinterpret_cast<const char*>(&i), sizeof i);
}

// A request item that no sender will ever match.
std::string quietItem(int n) {
  char name[9];
  snprintf(name, sizeof name, "QUIET%03d", n);
  return item("XY", name);
}

struct Answer {
  uint16_t result;
  ReturnCode retcode;
  ReturnCode servrc;
  std::string reply;
};

struct Call {
  const char* code;
  uint32_t window;
  uint32_t message = NOTIFY;
  std::string data;
  uint16_t parameterLength = 8;
  uint16_t replyRoom = 10;
};

Answer call(const Call& c) {
  CPRB block{};
  block.orvfunct = functionCode(c.code[0], c.code[1]);
  memcpy(block.orvserver, "HUB     ", 8);
  memset(block.orvresource_origin, ' ', 8);
  uint32_t parameter[2] = {c.window, c.message};
  char reply[16] = {};
  std::string data = c.data;
  block.orvqparml = c.parameterLength;
  block.orvqparm = parameter;
  block.orvqdatal = uint16_t(data.size());
  block.orvqdata = data.data();
  block.orvrdatal = c.replyRoom;
  block.orvrdata = reply;
  uint16_t result = RMTREQ32(&block, nullptr);
  return {result, block.orvretcode, block.orvservrc, std::string(reply, block.orvreplddlen)};
}

std::string counter(uint16_t value) { return std::string(reinterpret_cast<char*>(&value), 2); }

// A registered semaphore: a manual-reset host event and its slot item "Sn" of "HUB     ".
struct Source {
  HostHandle event = hostCreateEvent(nullptr, true, false, nullptr);
  std::string slot;
  Source() {
    CPRB block{};
    block.orvfunct = functionCode('A', 'S');
    memcpy(block.orvserver, "HUB     ", 8);
    memset(block.orvresource_origin, ' ', 8);
    char name[2] = {};
    block.orvqdatal = 4;
    block.orvqdata = &event;
    block.orvrdatal = 2;
    block.orvrdata = name;
    EXPECT_EQ(RMTREQ32(&block, nullptr), 0);
    slot.assign(name, 2);
  }
  ~Source() {
    CPRB block{};
    block.orvfunct = functionCode('D', 'S');
    memcpy(block.orvserver, "HUB     ", 8);
    memset(block.orvresource_origin, ' ', 8);
    block.orvqdatal = 2;
    block.orvqdata = slot.data();
    EXPECT_EQ(RMTREQ32(&block, nullptr), 0);
    hostCloseHandle(event);
  }
  std::string waitItem() const { return item(slot.c_str(), "HUB     "); }
  // Posted as the process's own semaphore of the slot, so that its post count says so.
  uint32_t post() const { return DosPostEventSem(registered()); }
  HEV registered() const { return registeredSemaphore(uint32_t(uint8_t(slot[1]) - '0')); }
  uint32_t expectedFirst(uint16_t count) const {
    return uint32_t(functionCode(slot[0], slot[1])) << 16 | count;
  }
};

struct Notice {
  uint32_t window, message, first, second;
};
std::vector<Notice> notices;
std::vector<HEV> resetOnNotice;

// Resets the sources before it returns, so that the entry's next wait waits for a new post.
uint32_t procedure(uint32_t window, uint32_t message, uint32_t first, uint32_t second) {
  if (message == NOTIFY) {
    notices.push_back({window, message, first, second});
    uint32_t posts = 0;
    for (HEV h : resetOnNotice) DosResetEventSem(h, &posts);
    WinPostMsg(window, NOTED, 0, 0);
  }
  return 0;
}

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    notices.clear();
    resetOnNotice.clear();
    ASSERT_EQ(winCreateWindow(procedure, &window), 0u);
  }
  void TearDown() override {
    winDestroyWindow(window);
  }
  // Runs the window until `count` notifications have come in all.
  void awaitNotices(size_t count) {
    QueueMessage m;
    while (notices.size() < count && WinGetMsg(0, &m, window, 0, 0) == 1) {
    }
    ASSERT_EQ(notices.size(), count);
  }
  uint32_t window = 0;
};

// Waits until a freed entry's thread has ended, so that the entry can be taken again.
void awaitFreeEntry(uint32_t window) {
  for (;;) {
    Answer a = call({"SP", window, 0x7FFF, quietItem(999)});
    if (a.servrc == RC_OK) {
      EXPECT_EQ(call({"TP", window, 0x7FFF, ""}).servrc, RC_OK);
      return;
    }
    ASSERT_EQ(a.servrc, RC_P9);
    DosSleep(10);
  }
}

TEST_F(Notifications, OnlyAWindowProcessMayAsk) {
  processInfo()->processType = 2;
  for (const char* code : {"SP", "QE", "TP"}) {
    SCOPED_TRACE(code);
    Answer a = call({code, window, NOTIFY, quietItem(1)});
    EXPECT_EQ(a.result, apiResult(RC_P8));
    EXPECT_EQ(a.servrc, RC_P8);
  }
  processInfo()->processType = WINDOW_PROCESS;
}

TEST_F(Notifications, ChecksOfTheThreeFunctions) {
  uint32_t gone = 0;
  ASSERT_EQ(winCreateWindow(procedure, &gone), 0u);
  ASSERT_EQ(winDestroyWindow(gone), 0u);
  std::string one = quietItem(1);
  struct Case {
    const char* what;
    Call call;
    ReturnCode servrc;
    ReturnCode retcode = RC_OK;
  };
  const Case cases[] = {
      {"SP parameter 7 bytes", {"SP", window, NOTIFY, one, 7}, RESULT_PARAMETER_SHORT},
      {"SP no items", {"SP", window, NOTIFY, ""}, RC_P2},
      {"SP 15 bytes", {"SP", window, NOTIFY, one + "12345"}, RC_P2},
      {"SP 1,030 bytes", {"SP", window, NOTIFY, std::string(1030, 'x')}, RC_P2},
      {"SP window 0", {"SP", 0, NOTIFY, one}, RC_P4},
      {"SP window gone", {"SP", gone, NOTIFY, one}, RC_P4},
      {"QE reply area 9 bytes", {"QE", window, NOTIFY, counter(0), 8, 9}, RESULT_PARAMETER_SHORT},
      {"QE parameter 7 bytes", {"QE", window, NOTIFY, counter(0), 7}, RESULT_PARAMETER_SHORT},
      {"QE counter 1 byte", {"QE", window, NOTIFY, "x"}, RC_P2},
      {"QE no entry", {"QE", window, NOTIFY, counter(0)}, RC_P4},
      {"QE window gone", {"QE", gone, NOTIFY, counter(0)}, RC_P4},
      {"TP parameter 7 bytes", {"TP", window, NOTIFY, "", 7}, RESULT_PARAMETER_SHORT},
      {"TP 15 bytes", {"TP", window, NOTIFY, one + "12345"}, RC_OK, RC_P2},
      {"TP 1,030 bytes", {"TP", window, NOTIFY, std::string(1030, 'x')}, RC_P2},
      {"TP no entry", {"TP", window, NOTIFY, ""}, RC_P4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = call(c.call);
    EXPECT_EQ(a.servrc, c.servrc);
    EXPECT_EQ(a.retcode, c.retcode);
    EXPECT_EQ(a.result, apiResult(c.servrc | c.retcode));
    EXPECT_EQ(a.reply, "");
  }
}

// First of the tests that make entries: in a run of the whole program, entries that later
// tests free are taken again only once their threads have ended.
TEST_F(Notifications, OneHundredEntriesThenP9) {
  for (uint32_t m = 0; m < 100; ++m)
    ASSERT_EQ(call({"SP", window, 0x2000 + m, quietItem(int(m))}).servrc, RC_OK) << m;
  Answer full = call({"SP", window, 0x2100, quietItem(1)});
  EXPECT_EQ(full.result, apiResult(RC_P9));
  EXPECT_EQ(full.servrc, RC_P9);
  uint32_t gone = 0;
  ASSERT_EQ(winCreateWindow(procedure, &gone), 0u);
  ASSERT_EQ(winDestroyWindow(gone), 0u);
  EXPECT_EQ(call({"SP", gone, NOTIFY, quietItem(1)}).servrc, RC_P9) << "a full table first";
  // Existing entries still take items.
  EXPECT_EQ(call({"SP", window, 0x2000, quietItem(500)}).servrc, RC_OK);
  for (uint32_t m = 0; m < 100; ++m)
    EXPECT_EQ(call({"TP", window, 0x2000 + m, ""}).servrc, RC_OK) << m;
  ASSERT_NO_FATAL_FAILURE(awaitFreeEntry(window));
}

TEST_F(Notifications, EachPostOfARegisteredSemaphoreIsSentToTheWindow) {
  Source source;
  resetOnNotice.push_back(source.registered());
  const uint32_t hub = 'H' | 'U' << 8 | 'B' << 16 | ' ' << 24;
  // A traced process has its entry threads wait through RMTREQ32; the answers are the same.
  for (uint16_t traceLevel : {0, 1}) {
    SCOPED_TRACE(traceLevel);
    attachState().traceLevel = traceLevel;
    notices.clear();
    ASSERT_EQ(call({"SP", window, NOTIFY, quietItem(1) + source.waitItem()}).servrc, RC_OK);
    EXPECT_EQ(call({"QE", window, NOTIFY, counter(0)}).servrc, RC_OK) << "none sent yet";
    for (uint16_t n = 1; n <= 2; ++n) {
      SCOPED_TRACE(n);
      ASSERT_EQ(source.post(), 0u);
      ASSERT_NO_FATAL_FAILURE(awaitNotices(n));
      const Notice& got = notices.back();
      EXPECT_EQ(got.window, window);
      EXPECT_EQ(got.first, source.expectedFirst(n));
      EXPECT_EQ(got.second, hub);
      Answer last = call({"QE", window, NOTIFY, counter(n)});
      EXPECT_EQ(last.servrc, RC_OK);
      EXPECT_EQ(last.reply, source.waitItem());
      Answer passed = call({"QE", window, NOTIFY, counter(uint16_t(n - 1))});
      EXPECT_EQ(passed.result, apiResult(RESULT_COUNTER_PASSED));
      EXPECT_EQ(passed.servrc, RESULT_COUNTER_PASSED);
      EXPECT_EQ(passed.reply, "");
    }
    // Another message of the same window is an entry of its own.
    EXPECT_EQ(call({"QE", window, NOTIFY + 1, counter(0)}).servrc, RC_P4);
    EXPECT_EQ(call({"TP", window, NOTIFY, ""}).servrc, RC_OK);
    EXPECT_EQ(call({"QE", window, NOTIFY, counter(2)}).servrc, RC_P4);
  }
  attachState().traceLevel = 0;
}

TEST_F(Notifications, APostFromAnotherProcessReachesTheWindow) {
  Source source;
  resetOnNotice.push_back(source.registered());
  ASSERT_EQ(call({"SP", window, NOTIFY, source.waitItem()}).servrc, RC_OK);
  // The entry's thread waits in its send until this thread runs the window again.
  std::string out;
  ASSERT_EQ(testRun({testProgram("semprobe"), "post", "#" + std::to_string(source.registered())}, &out), 0);
  EXPECT_EQ(out, "open 0\npost 0\n");
  ASSERT_NO_FATAL_FAILURE(awaitNotices(1));
  EXPECT_EQ(notices[0].first, source.expectedFirst(1));
  EXPECT_EQ(call({"TP", window, NOTIFY, source.waitItem()}).servrc, RC_OK);
  EXPECT_EQ(call({"QE", window, NOTIFY, counter(1)}).servrc, RC_P4);
}

TEST_F(Notifications, ListsGrowByNewItemsAndEndWhenTheLastIsTaken) {
  Source first, later;
  resetOnNotice = {first.registered(), later.registered()};
  std::string a = quietItem(1), b = quietItem(2);
  ASSERT_EQ(call({"SP", window, NOTIFY, a + first.waitItem()}).servrc, RC_OK);
  // The second set holds one item already listed and two new ones.
  ASSERT_EQ(call({"SP", window, NOTIFY, first.waitItem() + b + later.waitItem()}).servrc, RC_OK);
  ASSERT_EQ(later.post(), 0u);
  ASSERT_NO_FATAL_FAILURE(awaitNotices(1));
  EXPECT_EQ(notices[0].first, later.expectedFirst(1));

  // An item of "HUB     " is taken off also when given with its code swapped.
  std::string swapped = item((std::string{first.slot[1], first.slot[0]}).c_str(), "HUB     ");
  EXPECT_EQ(call({"TP", window, NOTIFY, swapped + a}).servrc, RC_OK);
  EXPECT_EQ(call({"TP", window, NOTIFY, quietItem(3)}).servrc, RC_OK) << "not listed";
  EXPECT_EQ(call({"TP", window, NOTIFY, b}).servrc, RC_OK);
  EXPECT_EQ(call({"QE", window, NOTIFY, counter(1)}).servrc, RC_OK) << "one item is left";
  EXPECT_EQ(call({"TP", window, NOTIFY, later.waitItem()}).servrc, RC_OK);
  EXPECT_EQ(call({"QE", window, NOTIFY, counter(1)}).servrc, RC_P4) << "the empty list ended it";
}

TEST_F(Notifications, AListHoldsAtMost102Items) {
  std::string full;
  for (int i = 0; i < 102; ++i) full += quietItem(i);
  ASSERT_EQ(call({"SP", window, NOTIFY, full}).servrc, RC_OK);
  EXPECT_EQ(call({"SP", window, NOTIFY, quietItem(5) + quietItem(101)}).servrc, RC_OK)
      << "nothing new";
  Answer more = call({"SP", window, NOTIFY, quietItem(5) + quietItem(200)});
  EXPECT_EQ(more.result, apiResult(RESULT_LIST_FULL));
  EXPECT_EQ(more.servrc, RESULT_LIST_FULL);
  // One taken off makes room for one.
  EXPECT_EQ(call({"TP", window, NOTIFY, quietItem(7)}).servrc, RC_OK);
  EXPECT_EQ(call({"SP", window, NOTIFY, quietItem(200) + quietItem(201)}).servrc, RESULT_LIST_FULL);
  EXPECT_EQ(call({"SP", window, NOTIFY, quietItem(201)}).servrc, RESULT_LIST_FULL)
      << "the first of the two was appended";
  EXPECT_EQ(call({"TP", window, NOTIFY, ""}).servrc, RC_OK);
}

TEST_F(Notifications, ASetForAWindowThatIsGoneEndsItsEntry) {
  uint32_t other = 0;
  ASSERT_EQ(winCreateWindow(procedure, &other), 0u);
  ASSERT_EQ(call({"SP", other, NOTIFY, quietItem(1)}).servrc, RC_OK);
  ASSERT_EQ(winDestroyWindow(other), 0u);
  EXPECT_EQ(call({"SP", other, NOTIFY, quietItem(2)}).servrc, RC_P4);
  EXPECT_EQ(call({"TP", other, NOTIFY, ""}).servrc, RC_P4);
}

}  // namespace
