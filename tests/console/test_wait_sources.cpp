// The keyboard and mouse of a text process as wait sources: keys and mouse records fed into
// the virtual console wake their watchers; timer 0 writes the configured key when it runs
// out or is stopped, and without a keyboard source it still starts and answers "P6".
#include <gtest/gtest.h>

#include "portability/console.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/codes.h"
#include "runtime/cprb.h"
#include "runtime/numbered_timers.h"
#include "runtime/wait_sources.h"

namespace {

// Feeds the watchers through consoleWriteInput or a timer 0 request, then waits on the keyboard or
// mouse event and checks the key or the readiness that results. The attach state, timers and
// sources belong to the process, so the fixture sets up a text process with wake key 'x' before
// each test and tears it down afterwards. Tests reset an event before the step that should post
// it, since an older post would satisfy the wait. The waits are bounded, so a watcher that stays
// silent gives a failure instead of a hang.
constexpr uint32_t TEXT_WINDOW = 2;
// The low two bytes spell the code in ASCII: 0x50 0x33 is "P3", and 0x50 0x36 in the next constant
// is "P6".
constexpr uint32_t RC_P3 = 0x01005033;
constexpr uint32_t RC_P6 = 0x01005036;
constexpr int32_t GENEROUS_MS = 60000;

// Sends a T0 request for timer 0 and returns the call's result; the service code is left in the
// block. Zero minutes and zero seconds stop the timer. The buffers are static because the block
// still points to them after the return, and each call overwrites them.
uint16_t timerZero(uint16_t minutes, uint16_t seconds, CPRB* block) {
  static char parameter[2] = {' ', ' '};
  static uint8_t data[4];
  // Both numbers go high byte first: 60 minutes and 0 seconds become 00 3C 00 00.
  data[0] = uint8_t(minutes >> 8), data[1] = uint8_t(minutes);
  data[2] = uint8_t(seconds >> 8), data[3] = uint8_t(seconds);
  *block = CPRB{};
  block->orvfunct = functionCode('T', '0');
  block->orvqparml = 2;
  block->orvqparm = parameter;
  block->orvqdatal = 4;
  block->orvqdata = data;
  return timerFunction(block, nullptr);
}

void resetEvent(uint32_t event) {
  uint32_t posts = 0;
  DosResetEventSem(event, &posts);
}

class WaitSources : public ::testing::Test {
 protected:
  void SetUp() override {
    consoleUseTerminal(false);
    KeyRecord k;
    do KbdCharIn(&k, KBD_NOWAIT, 0);
    while (k.status != 0);
    AttachState& state = attachState();
    state.processType = TEXT_WINDOW;
    state.attached = true;
    state.wakeChar = 'x';
    state.wakeScan = 45;
  }
  void TearDown() override {
    attachState().attached = false;  // as a detach does: the key thread then ends unheard
    timersTeardown();
    closeWaitSources();
  }
  // Runs a source's start function with sourceMutex held, and releases it before the test goes on
  // to wait for the watcher.
  bool start(bool (*source)()) {
    EXPECT_EQ(DosRequestMutexSem(sourceMutex(), SEM_INDEFINITE_WAIT), 0u);
    bool exists = source();
    DosReleaseMutexSem(sourceMutex());
    return exists;
  }
};

TEST_F(WaitSources, FedKeysMakeTheKeyboardReadyAndWakeItsWatcher) {
  ASSERT_TRUE(start(startKeyboardSource));
  EXPECT_TRUE(keyboardSourceExists());
  // Starts at 1 so that the zero checked below must have been written by keyboardReadiness.
  uint32_t error = 1;
  EXPECT_EQ(keyboardReadiness(&error), SOURCE_NOT_READY);
  EXPECT_EQ(error, 0u);
  // The reset has to come before the keys are fed; done afterwards it could wipe out the very post
  // the wait needs.
  resetEvent(keyboardEvent());
  ConsoleInputRecord keys[] = {consoleKey(true, 'A', 30, 'a', 0), consoleKey(false, 'A', 30, 'a', 0)};
  consoleWriteInput(keys, 2);
  EXPECT_EQ(keyboardReadiness(&error), SOURCE_READY);
  EXPECT_EQ(DosWaitEventSem(keyboardEvent(), GENEROUS_MS), 0u);
  KeyRecord k = {};
  ASSERT_EQ(KbdCharIn(&k, KBD_NOWAIT, 0), 0u);
  EXPECT_EQ(k.character, 'a') << "the watcher leaves the key to the reader";
}

TEST_F(WaitSources, AFedMouseRecordWakesTheMouseWatcher) {
  ASSERT_TRUE(start(startMouseSource));
  EXPECT_TRUE(mouseSourceExists());
  resetEvent(mouseEvent());
  ConsoleInputRecord click = {};
  click.type = CONSOLE_MOUSE_EVENT;
  click.buttonState = CONSOLE_LEFT_BUTTON;
  consoleWriteInput(&click, 1);
  EXPECT_EQ(DosWaitEventSem(mouseEvent(), GENEROUS_MS), 0u);
  // The watcher's poll took the event: the woken wait still finds it, once.
  EXPECT_EQ(mouseReadiness(), SOURCE_READY);
  EXPECT_EQ(mouseReadiness(), SOURCE_NOT_READY);
}

TEST_F(WaitSources, TimerZeroWritesTheConfiguredKeyWhenItRunsOut) {
  resetEvent(keyboardEvent());
  CPRB block;
  ASSERT_EQ(timerZero(0, 1, &block), 0);
  EXPECT_EQ(block.orvservrc, 0u);
  // The test never started the source itself; the timer request did.
  EXPECT_TRUE(keyboardSourceExists());
  EXPECT_EQ(timerReadiness(0), TIMER_INVALID) << "timer 0 of a text process is no wait source";
  ASSERT_EQ(DosWaitEventSem(keyboardEvent(), GENEROUS_MS), 0u);
  KeyRecord k = {};
  ASSERT_EQ(KbdCharIn(&k, KBD_NOWAIT, 0), 0u);
  EXPECT_EQ(k.character, 'x');
  EXPECT_EQ(k.scanCode, 45);
}

TEST_F(WaitSources, StoppingTimerZeroWritesTheKeyAndAStartAfterAStopIsServed) {
  auto awaitKey = [] {
    EXPECT_EQ(DosWaitEventSem(keyboardEvent(), GENEROUS_MS), 0u);
    KeyRecord k = {};
    EXPECT_EQ(KbdCharIn(&k, KBD_NOWAIT, 0), 0u);
    EXPECT_EQ(k.character, 'x');
    resetEvent(keyboardEvent());
  };
  CPRB block;
  // An hour cannot run out during the test, so the key awaited below can only come from the stop.
  ASSERT_EQ(timerZero(60, 0, &block), 0);
  resetEvent(keyboardEvent());
  ASSERT_EQ(timerZero(0, 0, &block), 0);
  awaitKey();
  EXPECT_FALSE(timerRunning(0));
  // Stopped and started again at once: whichever way the old wake goes, the new run fires.
  ASSERT_EQ(timerZero(60, 0, &block), 0);
  ASSERT_EQ(timerZero(0, 0, &block), 0);
  ASSERT_EQ(timerZero(0, 1, &block), 0);
  // 12000 sleeps of 5 ms allow at least 60 seconds for a timer of one second, and the loop leaves
  // as soon as the timer is no longer running.
  for (int i = 0; i < 12000 && timerRunning(0); ++i) DosSleep(5);
  EXPECT_FALSE(timerRunning(0)) << "the new run of timer 0 was served";
}

TEST_F(WaitSources, TimerZeroWithoutAKeyboardSourceStartsAndAnswersP6) {
  // Marks the keyboard source as refused before the timer asks for it, which leads to the P6
  // answer.
  keyboardSourceRefused();
  CPRB block;
  EXPECT_EQ(timerZero(60, 0, &block), apiResult(RC_P6));
  EXPECT_EQ(block.orvservrc, RC_P6);
  EXPECT_FALSE(keyboardSourceExists());
  EXPECT_TRUE(timerRunning(0));
  // The P6 start did take effect: a second start finds the timer running and gets P3.
  EXPECT_EQ(timerZero(60, 0, &block), apiResult(RC_P3)) << "timer 0 stayed started";
}

TEST_F(WaitSources, OutsideTextProcessesTimerZeroIsAnOrdinaryTimer) {
  // Replaces the process type set by SetUp, so the same request now gives a timer that can be
  // waited for, where a text process gets TIMER_INVALID.
  attachState().processType = 4;
  CPRB block;
  EXPECT_EQ(timerZero(60, 0, &block), 0);
  EXPECT_FALSE(keyboardSourceExists());
  EXPECT_EQ(timerReadiness(0), TIMER_RUNNING);
  EXPECT_FALSE(start(startKeyboardSource)) << "a detached process has no keyboard source";
}

}  // namespace
