// The numbered timers of a process: the lengths, limits and request parameters of "T1" to
// "T8", the time-of-day interval, start and stop as the multi-source wait sees them, "T9"
// armed and fired by hand, a timer that runs out, and timers after the sign-off teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/codes.h"
#include "runtime/numbered_timers.h"

namespace {

// Each test sends requests through timer() and then checks the codes left in the block and the
// state seen by timerReadiness, timerRunning and the start and expiry events. That state sits in
// the process-wide attachState(), so the fixture tears it down after each test, and a timer left
// running does not reach the next one.
constexpr uint32_t RC_P3 = 0x01005033;

// The block as the call left it. Its parameter and data pointers lead into the static buffers of
// timer(), so they hold this call's bytes only until the next call.
struct TimerCall {
  uint16_t result;
  CPRB block;
};

// Each time goes in as two bytes, high byte first, so {60, 1} becomes 00 3C 00 01. A dataLength of
// 0 or more replaces only the stated length, not the bytes.
TimerCall timer(char digit, const std::string& parameter, const std::vector<uint16_t>& times, int dataLength = -1) {
  static std::vector<uint8_t> data;
  static std::string parm;
  data.clear();
  for (uint16_t t : times) {
    data.push_back(uint8_t(t >> 8));
    data.push_back(uint8_t(t));
  }
  parm = parameter;
  TimerCall call{};
  call.block.orvfunct = functionCode('T', digit);
  call.block.orvqparml = uint16_t(parm.size());
  call.block.orvqparm = parm.data();
  call.block.orvqdatal = uint16_t(dataLength >= 0 ? dataLength : int(data.size()));
  call.block.orvqdata = data.data();
  call.result = timerFunction(&call.block, nullptr);
  return call;
}

// A wait without blocking: the event stays posted, and a failed wait also counts as not posted.
bool posted(uint32_t event) { return DosWaitEventSem(event, SEM_IMMEDIATE_RETURN) == 0; }

class Timers : public ::testing::Test {
 protected:
  // A detached process: timer 0 is an ordinary timer.
  void SetUp() override { attachState().processType = PROCESS_TYPE_DETACHED; }
  void TearDown() override { timersTeardown(); }
};

TEST_F(Timers, LengthsLimitsAndParameters) {
  // The minutes form ends at 60:00 (3600 seconds) and the hours form at 24:00:00. Each field also
  // has its own limit, so {0, 60} is refused although a minute in total would fit. The last row
  // needs timer 3 stopped again after the whole-day row.
  struct Case {
    const char* name;
    char digit;
    std::string parameter;
    std::vector<uint16_t> times;
    int dataLength;
    uint32_t retcode, servrc;
    bool running;
  } cases[] = {
      {"an hour in minutes", '1', "  ", {60, 0}, -1, 0, 0, true},
      {"an hour and a second", '1', "  ", {60, 1}, -1, 0, RC_P2, false},
      {"sixty seconds", '2', "  ", {0, 60}, -1, 0, RC_P2, false},
      {"a whole day", '3', "L ", {24, 0, 0}, -1, 0, 0, true},
      {"a day and a second", '3', "L ", {24, 0, 1}, -1, 0, RC_P2, false},
      {"sixty minutes in the hours form", '4', "L ", {0, 60, 0}, -1, 0, RC_P2, false},
      {"sixty seconds in the hours form", '4', "L ", {0, 0, 60}, -1, 0, RC_P2, false},
      {"a time of day", '5', "LT", {12, 0, 0}, -1, 0, 0, true},
      {"the hours form without L", '6', "XT", {1, 0, 0}, -1, 0, RC_P2, false},
      {"a parameter of one byte", '7', " ", {1, 0}, -1, RC_PARAMETER_SHORT, 0, false},
      {"five bytes of data", '8', "  ", {1, 0, 0}, 5, RC_UNEXPECTED_DATA, 0, false},
      {"time 0 while stopped", '3', "  ", {0, 0}, -1, 0, RC_P3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimerCall call = timer(c.digit, c.parameter, c.times, c.dataLength);
    // At most one of the two codes is set in a row, and the result is made from that one.
    uint32_t code = c.retcode ? c.retcode : c.servrc;
    EXPECT_EQ(call.result, apiResult(code));
    EXPECT_EQ(call.block.orvretcode, c.retcode);
    EXPECT_EQ(call.block.orvservrc, c.servrc);
    uint32_t n = uint32_t(c.digit - '0');
    EXPECT_EQ(timerRunning(n), c.running);
    if (c.running) {
      EXPECT_EQ(timer(c.digit, "  ", {5, 0}).block.orvservrc, RC_P3) << "a running timer is not started again";
      // Time 0 succeeds only because the refused second start left the timer running.
      EXPECT_EQ(timer(c.digit, "  ", {0, 0}).result, 0);
    }
  }
}

TEST_F(Timers, TimeOfDayNotLaterThanNowIsTomorrows) {
  // The wanted time comes first, then the present one, both in seconds since midnight: midnight
  // asked for at 01:00 gives 86400 - 3600 = 82800.
  EXPECT_EQ(timeOfDayInterval(43200, 43200), SECONDS_PER_DAY);
  EXPECT_EQ(timeOfDayInterval(43210, 43200), 10u);
  EXPECT_EQ(timeOfDayInterval(0, 3600), SECONDS_PER_DAY - 3600);
  EXPECT_EQ(timeOfDayInterval(SECONDS_PER_DAY, 0), SECONDS_PER_DAY);
}

TEST_F(Timers, StartAndStopAsAWaitSeesThem) {
  for (uint32_t n : {0u, 4u}) {
    SCOPED_TRACE(n);
    char digit = char('0' + n);
    EXPECT_EQ(timerReadiness(n), n == 0 ? TIMER_FIRED : TIMER_STOPPED) << "timer 0 counts as fired when stopped";
    uint32_t posts = 0;
    // Cleared first, so that the post seen below can only come from this start.
    DosResetEventSem(timerStartEvent(n), &posts);
    ASSERT_EQ(timer(digit, "  ", {30, 0}).result, 0);
    EXPECT_EQ(timerReadiness(n), TIMER_RUNNING);
    EXPECT_TRUE(posted(timerStartEvent(n)));
    EXPECT_FALSE(posted(timerExpiryEvent(n)));
    ASSERT_EQ(timer(digit, "  ", {0, 0}).result, 0);
    // Running out posts the same event, so a waiter must look at the readiness to tell the two
    // apart.
    EXPECT_TRUE(posted(timerExpiryEvent(n))) << "a stop wakes a waiter";
    EXPECT_FALSE(timerRunning(n));
  }
  EXPECT_EQ(timerReadiness(NUMBERED_TIMERS), TIMER_INVALID);
}

TEST_F(Timers, TimerNineIsArmedAndFiredByHand) {
  TimerCall shortCall = timer('9', "", {});
  EXPECT_EQ(shortCall.block.orvretcode, RC_PARAMETER_SHORT);
  ASSERT_EQ(timer('9', std::string(1, '\1'), {}).result, 0);
  EXPECT_EQ(timerReadiness(9), TIMER_RUNNING);
  // Built by count, since a "\0" literal would convert to an empty string and be refused as too
  // short.
  ASSERT_EQ(timer('9', std::string(1, '\0'), {}).result, 0);
  EXPECT_EQ(timerReadiness(9), TIMER_FIRED);
  EXPECT_TRUE(posted(timerExpiryEvent(9)));
  // The fired state lasts until it is reported.
  timerReportedFired(9);
  EXPECT_EQ(timerReadiness(9), TIMER_STOPPED);
}

TEST_F(Timers, ATimerThatRunsOutPostsItsExpiryEvent) {
  ASSERT_EQ(timer('5', "  ", {0, 1}).result, 0);
  // The minute is only a ceiling; the wait ends when the one-second timer posts.
  ASSERT_EQ(DosWaitEventSem(timerExpiryEvent(5), 60000), 0u);
  EXPECT_EQ(timerReadiness(5), TIMER_FIRED);
  timerReportedFired(5);
  EXPECT_EQ(timerReadiness(5), TIMER_STOPPED);
  EXPECT_EQ(timer('5', "  ", {1, 0}).result, 0) << "a timer reported fired starts again";
}

TEST_F(Timers, TimersStartAfterTheTeardownClosedTheirEvents) {
  ASSERT_EQ(timer('6', "  ", {10, 0}).result, 0);
  timersTeardown();
  EXPECT_FALSE(timerRunning(6));
  for (auto& pair : attachState().timerEvents)
    for (uint32_t event : pair) EXPECT_EQ(event, 0u);
  // The handles are 0 here, so this start has to create its events anew.
  ASSERT_EQ(timer('6', "  ", {10, 0}).result, 0);
  EXPECT_EQ(timerReadiness(6), TIMER_RUNNING);
  EXPECT_TRUE(posted(timerStartEvent(6)));
}

TEST_F(Timers, ATimerStartsOnPrivateEventsItFindsAndRunsOut) {
  // Zeroes the handles first, so the loop below overwrites no open event.
  timersTeardown();
  for (auto& pair : attachState().timerEvents)
    for (uint32_t& event : pair) ASSERT_EQ(DosCreateEventSem(nullptr, &event, 0, 0), 0u);
  ASSERT_EQ(timer('7', "  ", {0, 1}).result, 0);
  EXPECT_EQ(DosWaitEventSem(timerExpiryEvent(7), 60000), 0u);
  EXPECT_EQ(timerReadiness(7), TIMER_FIRED);
}

}  // namespace
