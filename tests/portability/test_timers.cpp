// Timers: a one-shot timer posts once and is gone, a repeating one posts until stopped
// and never after, stale and foreign timer handles are refused, and only shared event
// semaphores of this process are accepted.
#include <gtest/gtest.h>

#include "portability/semaphores.h"

namespace {

constexpr uint32_t INTERVAL = 10;  // ms

HEV sharedEvent() {
  HEV h = 0;
  EXPECT_EQ(DosCreateEventSem(nullptr, &h, DC_SEM_SHARED, 0), 0u);
  return h;
}

uint32_t takePosts(HEV h) {
  uint32_t count = 0;
  DosResetEventSem(h, &count);
  return count;
}

TEST(Timer, OneShotPostsOnceAndIsGone) {
  HEV h = sharedEvent();
  HTIMER timer = 0;
  ASSERT_EQ(DosAsyncTimer(INTERVAL, h, &timer), 0u);
  EXPECT_EQ(DosWaitEventSem(h, -1), 0u);
  EXPECT_EQ(DosStopTimer(timer), 326u);
  EXPECT_EQ(takePosts(h), 1u);
  EXPECT_EQ(DosWaitEventSem(h, 5 * INTERVAL), 640u);  // a fired one-shot never posts again
  EXPECT_EQ(DosCloseEventSem(h), 0u);
}

TEST(Timer, RepeatingPostsUntilStopped) {
  HEV h = sharedEvent();
  HTIMER timer = 0;
  ASSERT_EQ(DosStartTimer(INTERVAL, h, &timer), 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(DosWaitEventSem(h, -1), 0u);
    EXPECT_GE(takePosts(h), 1u);
  }
  EXPECT_EQ(DosStopTimer(timer), 0u);
  takePosts(h);
  EXPECT_EQ(DosWaitEventSem(h, 5 * INTERVAL), 640u);  // no post after the stop returned
  EXPECT_EQ(DosStopTimer(timer), 326u);
  EXPECT_EQ(DosCloseEventSem(h), 0u);
}

TEST(Timer, StaleHandleDoesNotStopANewTimer) {
  HEV h = sharedEvent();
  HTIMER first = 0, second = 0;
  ASSERT_EQ(DosAsyncTimer(INTERVAL, h, &first), 0u);
  EXPECT_EQ(DosWaitEventSem(h, -1), 0u);
  takePosts(h);
  ASSERT_EQ(DosStartTimer(INTERVAL, h, &second), 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(DosStopTimer(first), 326u);
  EXPECT_EQ(DosWaitEventSem(h, -1), 0u);  // the new timer still runs
  EXPECT_EQ(DosStopTimer(second), 0u);
  EXPECT_EQ(DosCloseEventSem(h), 0u);
}

TEST(Timer, OnlySharedEventSemaphoresOfThisProcess) {
  HEV privateEvent = 0, closed = 0;
  HMTX mx = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &privateEvent, 0, 0), 0u);
  ASSERT_EQ(DosCreateMutexSem(nullptr, &mx, DC_SEM_SHARED, 0), 0u);
  closed = sharedEvent();
  ASSERT_EQ(DosCloseEventSem(closed), 0u);
  HEV h = sharedEvent();
  HostHandle foreign = hostCreateEvent(nullptr, true, false, nullptr);
  HTIMER timer = 0;
  struct Case {
    const char* what;
    uint32_t rc;
    uint32_t expected;
  } cases[] = {
      {"private event", DosAsyncTimer(INTERVAL, privateEvent, &timer), 323},
      {"mutex", DosStartTimer(INTERVAL, mx, &timer), 323},
      {"closed event", DosAsyncTimer(INTERVAL, closed, &timer), 323},
      {"handle 0", DosStartTimer(INTERVAL, 0, &timer), 323},
      {"null timer handle", DosAsyncTimer(INTERVAL, h, nullptr), 324},
      {"stop handle 0", DosStopTimer(0), 326},
      {"stop a host event that is no timer", DosStopTimer(foreign), 326},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  EXPECT_EQ(hostObjectKind(foreign), HOST_OBJECT_EVENT);  // left alone
  hostCloseHandle(foreign);
  // Closing the semaphore under a running timer is harmless; the stop still works.
  ASSERT_EQ(DosStartTimer(INTERVAL, h, &timer), 0u);
  EXPECT_EQ(DosCloseEventSem(h), 0u);
  EXPECT_EQ(DosStopTimer(timer), 0u);
  EXPECT_EQ(DosCloseEventSem(privateEvent), 0u);
  EXPECT_EQ(DosCloseMutexSem(mx), 0u);
}

}  // namespace
