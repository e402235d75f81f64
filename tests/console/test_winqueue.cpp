// Window message queues: posts and sends between threads and between real processes,
// the order and filters of WinGetMsg, quit, dispatch, windows that end, and the wait of
// WinWaitMuxWaitSem that a message wakes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "portability/semaphores.h"
#include "portability/winqueue.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"

namespace {

// Gives its windows one procedure that multiplies the two parameters, so a send can be checked by
// its product: 6 and 7 give 42 whether the call was direct, crossed threads or crossed processes.
// A window belongs to the thread that created it, and WinGetMsg on that thread returns posted
// messages but runs the procedure for sent ones without returning them. Tests with a second
// process start winprobe on a helper thread, so the test thread is free to wait for messages
// meanwhile.
uint32_t multiply(uint32_t, uint32_t, uint32_t first, uint32_t second) { return first * second; }

uint32_t makeWindow() {
  uint32_t w = 0;
  EXPECT_EQ(winCreateWindow(multiply, &w), 0u);
  EXPECT_NE(w, 0u);
  return w;
}

// Waits until a message passes the filters. Window 0 accepts the messages of any window of the
// thread, and a range of 0 to 0 accepts any message number.
QueueMessage getMessage(uint32_t window = 0, uint32_t first = 0, uint32_t last = 0, uint32_t* rc = nullptr) {
  QueueMessage m = {};
  uint32_t r = WinGetMsg(0, &m, window, first, last);
  if (rc) *rc = r;
  return m;
}

std::string number(uint32_t n) { return std::to_string(n); }

// Runs a probe beside the test; when it fails, `rescue` is called so that a wait of the
// test for what the probe should have done ends.
struct ProbeRun {
  std::thread runner;
  std::string out;
  int rc = -1;
  ProbeRun(std::vector<std::string> args, std::function<void()> rescue) {
    args.insert(args.begin(), testProgram("winprobe"));
    // The arguments and rescue are copied into the thread because the constructor's parameters end
    // before it does. It also holds this, so the object must stay in place until finish has joined
    // it.
    runner = std::thread([this, args, rescue] {
      rc = testRun(args, &out);
      // This runs on the helper thread while the test thread may be blocked, so rescue has to use
      // calls that work from another thread, such as WinPostMsg or DosPostEventSem.
      if (rc != 0) rescue();
    });
  }
  std::string finish() {
    // The join comes first: the helper thread writes rc and out without a lock, and they may be
    // read only once it has ended.
    runner.join();
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
};

TEST(WindowQueue, WinGetMsgTakesMessagesInOrderThroughItsFilters) {
  uint32_t a = makeWindow(), b = makeWindow();
  ASSERT_EQ(WinPostMsg(a, 0x401, 1, 10), 1u);
  ASSERT_EQ(WinPostMsg(b, 0x404, 4, 40), 1u);
  ASSERT_EQ(WinPostMsg(a, 0x402, 2, 20), 1u);
  ASSERT_EQ(WinPostMsg(a, 0x403, 3, 30), 1u);
  // The window filter passes over 0x401, which was posted earlier to the other window, and leaves
  // it queued.
  QueueMessage m = getMessage(b);
  EXPECT_EQ(m.window, b);
  EXPECT_EQ(m.message, 0x404u);
  // A range of one number picks the last message posted; 0x401 and 0x402 remain and come out below
  // in posting order.
  m = getMessage(0, 0x403, 0x403);
  EXPECT_EQ(m.message, 0x403u);
  EXPECT_EQ(m.secondParameter, 30u);
  for (uint32_t want : {0x401u, 0x402u}) {
    uint32_t rc = 0;
    m = getMessage(0, 0, 0, &rc);
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(m.window, a);
    EXPECT_EQ(m.message, want);
    EXPECT_EQ(m.firstParameter, want - 0x400);
    // Dispatching runs multiply and hands back its result: 1 times 10, then 2 times 20.
    EXPECT_EQ(WinDispatchMsg(0, &m), m.firstParameter * m.secondParameter);
  }
  ASSERT_EQ(WinPostMsg(a, WINDOW_MESSAGE_QUIT, 0, 0), 1u);
  uint32_t rc = 1;
  m = getMessage(0, 0, 0, &rc);
  EXPECT_EQ(rc, 0u) << "a quit message ends the loop";
  EXPECT_EQ(m.message, WINDOW_MESSAGE_QUIT);
}

TEST(WindowQueue, WindowsThatDoNotExistRefuseMessages) {
  uint32_t w = makeWindow();
  EXPECT_EQ(WinIsWindow(0, w), 1u);
  EXPECT_EQ(WinIsWindow(0, 0), 0u);
  ASSERT_EQ(winDestroyWindow(w), 0u);
  EXPECT_EQ(WinIsWindow(0, w), 0u);
  EXPECT_EQ(WinPostMsg(w, 0x400, 0, 0), 0u);
  EXPECT_EQ(WinGetLastError(0), 1400u);
  // The procedure would have returned 6, so 0 shows it was not run.
  EXPECT_EQ(WinSendMsg(w, 0x400, 2, 3), 0u);
  EXPECT_EQ(WinGetLastError(0), 1400u);
  // A fresh thread: windows of other tests in this process may still live on this one.
  uint32_t got = 0;
  std::thread([&] {
    QueueMessage m;
    got = WinGetMsg(0, &m, 0, 0, 0);
  }).join();
  EXPECT_EQ(got, 0xFFFFFFFFu) << "a thread without windows gets nothing";
  EXPECT_EQ(winDestroyWindow(w), 1400u);
}

TEST(WindowQueue, SendRunsTheProcedureOnTheWindowsThread) {
  uint32_t mine = makeWindow();
  EXPECT_EQ(WinSendMsg(mine, 0x400, 6, 7), 42u) << "the own thread's window is called directly";
  std::atomic<uint32_t> other{0};
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    // Created inside the thread, because the creating thread is the one that must serve the
    // window.
    uint32_t w = makeWindow();
    other = w;
    QueueMessage m;
    // The body is empty because the sends are answered inside WinGetMsg; the quit message posted
    // below ends the loop.
    while (WinGetMsg(0, &m, 0, 0, 0) == 1) {
    }
    winDestroyWindow(w);
  });
  while (other == 0) std::this_thread::yield();
  EXPECT_EQ(WinSendMsg(other, 0x400, 5, 9), 45u);
  EXPECT_EQ(WinSendMsg(other, 0x400, 3, 3), 9u);
  WinPostMsg(other, WINDOW_MESSAGE_QUIT, 0, 0);
  owner.join();
}

TEST(WindowQueue, APostFromAnotherProcessWakesTheWindowsThread) {
  uint32_t w = makeWindow();
  // If the probe fails, the posted 0x999 lets getMessage return, and the comparisons below then
  // fail instead of the test hanging.
  ProbeRun probe({"post", number(w), "1025", "77", "88"}, [w] { WinPostMsg(w, 0x999, 0, 0); });
  QueueMessage m = getMessage();
  EXPECT_EQ(m.window, w);
  EXPECT_EQ(m.message, 1025u);
  EXPECT_EQ(m.firstParameter, 77u);
  EXPECT_EQ(m.secondParameter, 88u);
  EXPECT_EQ(probe.finish(), "post 1 0\n");
}

TEST(WindowQueue, SendsCrossProcessesBothWays) {
  uint32_t w = makeWindow();
  // The probe sends to our window while we wait in WinGetMsg, which runs the procedure.
  {
    // The loop below needs a quit message to end and this thread posts none itself; rescue
    // supplies one when the probe fails.
    ProbeRun probe({"send", number(w), "1026", "6", "7"}, [w] { WinPostMsg(w, WINDOW_MESSAGE_QUIT, 0, 0); });
    QueueMessage m;
    while (WinGetMsg(0, &m, 0, 0, 0) == 1) ADD_FAILURE() << "a sent message is not returned: " << m.message;
    EXPECT_EQ(probe.finish(), "send 42 0\n");
  }
  // Our send to the probe's window.
  ProbeRun server({"serve", number(w)}, [w] { WinPostMsg(w, 0x401, 0, 0); });
  // The probe reports its own window number in the first parameter of 0x401. The rescue post
  // carries 0 there, which the assertion below catches.
  QueueMessage hello = getMessage(w, 0x401, 0x401);
  uint32_t theirs = hello.firstParameter;
  ASSERT_NE(theirs, 0u);
  EXPECT_EQ(WinIsWindow(0, theirs), 1u);
  EXPECT_EQ(WinSendMsg(theirs, 1027, 12, 11), 132u);
  ASSERT_EQ(WinPostMsg(theirs, WINDOW_MESSAGE_QUIT, 0, 0), 1u);
  // Waits for the probe to end, so that its window is gone before the checks that follow.
  server.finish();
  EXPECT_EQ(WinIsWindow(0, theirs), 0u);
  EXPECT_EQ(WinSendMsg(theirs, 1027, 1, 1), 0u);
  EXPECT_EQ(WinGetLastError(0), 1400u);
}

// Owns a multiple wait over two unnamed shared event semaphores with user values 10 and 11, so the
// value returned tells which member ended a wait. The destructor closes the multiple wait before
// the events it refers to.
struct Mux {
  HEV events[2] = {};
  HMUX mux = 0;
  explicit Mux(uint32_t attributes) {
    SEMRECORD members[2];
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(DosCreateEventSem(nullptr, &events[i], DC_SEM_SHARED, 0), 0u);
      members[i] = {events[i], uint32_t(10 + i)};
    }
    EXPECT_EQ(DosCreateMuxWaitSem(nullptr, &mux, 2, members, attributes), 0u);
  }
  ~Mux() {
    DosCloseMuxWaitSem(mux);
    for (HEV e : events) DosCloseEventSem(e);
  }
};

TEST(WindowQueue, WinWaitMuxWaitSemWakesForAMessageFromAnotherProcess) {
  uint32_t w = makeWindow();
  for (uint32_t attributes : {DC_SEM_SHARED | DCMW_WAIT_ANY, DC_SEM_SHARED | DCMW_WAIT_ALL}) {
    Mux m(attributes);
    uint32_t user = 0;
    // A time-out of 0 only polls; 640 means that neither a member nor a message is ready.
    EXPECT_EQ(WinWaitMuxWaitSem(m.mux, 0, &user), 640u) << "nothing yet";
    // When the probe fails, a member's post ends the wait with its own value.
    ProbeRun probe({"post", number(w), "1030", "1", "2"}, [&] {
      // Both events are posted because under DCMW_WAIT_ALL one alone would not end the wait.
      DosPostEventSem(m.events[0]);
      DosPostEventSem(m.events[1]);
    });
    ASSERT_EQ(WinWaitMuxWaitSem(m.mux, -1, &user), 0u);
    // A message gives 2, the number of members, not a member's own value. It ends the wait under
    // DCMW_WAIT_ALL too, although no member has been posted.
    EXPECT_EQ(user, 2u) << "attributes " << attributes;
    probe.finish();
    EXPECT_EQ(WinWaitMuxWaitSem(m.mux, -1, &user), 0u) << "the message is still waiting";
    EXPECT_EQ(user, 2u);
    QueueMessage got = getMessage();
    EXPECT_EQ(got.message, 1030u);
    EXPECT_EQ(WinWaitMuxWaitSem(m.mux, 0, &user), 640u) << "taken by WinGetMsg";
    ASSERT_EQ(DosPostEventSem(m.events[1]), 0u);
    if (attributes & DCMW_WAIT_ALL) {
      ASSERT_EQ(DosPostEventSem(m.events[0]), 0u);
    }
    ASSERT_EQ(WinWaitMuxWaitSem(m.mux, -1, &user), 0u);
    // Waiting for any, event 1 alone is enough and gives its value 11; waiting for all, event 0 is
    // needed as well and the first member's 10 comes back.
    EXPECT_EQ(user, (attributes & DCMW_WAIT_ALL) ? 10u : 11u) << "a member still ends the wait";
  }
}

}  // namespace
