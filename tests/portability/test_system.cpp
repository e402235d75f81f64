// System values, the date and time (a clock the process may not set reports the refusal;
// no test here ever sets the machine's clock), NETBIOS without a network, and the stubs.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "portability/system.h"

namespace {

// Each test calls the portability layer directly and compares its answers with what Linux itself
// reports: uname for the version, the realtime clock and mktime for the date. The tests share no
// state and need no order. Set calls made in the test process carry a date that must be refused or
// a null pointer. The one with a valid date runs in a forked child that has dropped its
// capabilities and hands the result back as its exit status.
TEST(SystemInfo, ValuesAndRanges) {
  uint32_t values[4];
  // The 0xEE pattern makes untouched bytes visible: with room for 4 bytes, values[1] must keep it.
  std::memset(values, 0xEE, sizeof values);
  ASSERT_EQ(DosQuerySysInfo(5, 5, values, 4), 0u);
  EXPECT_EQ(values[0], 255u);
  EXPECT_EQ(values[1], 0xEEEEEEEEu);
  ASSERT_EQ(DosQuerySysInfo(11, 12, values, sizeof values), 0u);
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  char* end = nullptr;
  unsigned long major = std::strtoul(u.release, &end, 10);
  // The first parse stops at the dot, so end + 1 starts the minor number: a release of "6.8.0"
  // expects 60 and 8.
  unsigned long minor = std::strtoul(end + 1, nullptr, 10);
  EXPECT_EQ(values[0], major * 10);
  EXPECT_EQ(values[1], minor);
  EXPECT_EQ(values[2], 0u);  // the rest of the buffer is cleared
  // Values 11 to 12 take 8 bytes, so 7 is one short. Likewise 1 to 5 would take 20 and the array
  // has 16.
  EXPECT_EQ(DosQuerySysInfo(11, 12, values, 7), 87u);
  EXPECT_EQ(DosQuerySysInfo(5, 5, values, 3), 87u);
  EXPECT_EQ(DosQuerySysInfo(1, 5, values, sizeof values), 87u);
  EXPECT_EQ(DosQuerySysInfo(5, 5, nullptr, 4), 87u);
}

// The clock the call reads: time() reads a coarser one that may still be a second behind.
time_t realtimeSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TEST(DateTimeCalls, GetMatchesTheClock) {
  DateTime when{};
  // The second may turn over during the call, so the reported time need only lie between two
  // readings.
  time_t before = realtimeSeconds();
  ASSERT_EQ(DosGetDateTime(&when), 0u);
  time_t after = realtimeSeconds();
  std::tm local{};
  local.tm_year = when.year - 1900;
  local.tm_mon = when.month - 1;
  local.tm_mday = when.day;
  local.tm_hour = when.hours;
  local.tm_min = when.minutes;
  local.tm_sec = when.seconds;
  // With -1 mktime works out daylight saving itself. It also fills in tm_wday and tm_gmtoff, which
  // the checks below read, so it must run first.
  local.tm_isdst = -1;
  time_t reported = mktime(&local);
  EXPECT_GE(reported, before);
  EXPECT_LE(reported, after);
  EXPECT_LE(when.hundredths, 99u);
  EXPECT_EQ(when.weekday, uint8_t(local.tm_wday));
  // Minutes west of Greenwich count as positive: an offset of 7200 seconds east gives -120.
  EXPECT_EQ(when.timeZone, int16_t(-local.tm_gmtoff / 60));
  EXPECT_EQ(DosGetDateTime(nullptr), 87u);
}

TEST(DateTimeCalls, SetRefusesDatesThatDoNotExist) {
  DateTime when{};
  // A valid present date is the base, so a refusal can only come from the fields each case
  // replaces.
  ASSERT_EQ(DosGetDateTime(&when), 0u);
  struct Case {
    uint8_t day, month, hours, hundredths;
  } cases[] = {{30, 2, 10, 0}, {1, 13, 10, 0}, {0, 1, 10, 0}, {1, 1, 24, 0}, {1, 1, 10, 100}};
  for (const Case& c : cases) {
    DateTime bad = when;
    bad.day = c.day;
    bad.month = c.month;
    bad.hours = c.hours;
    bad.hundredths = c.hundredths;
    EXPECT_EQ(DosSetDateTime(&bad), 87u) << int(c.day) << "." << int(c.month) << " " << int(c.hours);
  }
  EXPECT_EQ(DosSetDateTime(nullptr), 87u);
}

// In a child without any capability, so that the clock is never set.
TEST(DateTimeCalls, SetReportsTheSystemsRefusal) {
  pid_t child = fork();
  // The child leaves through _exit on every path, so it never goes on to run the remaining tests.
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (syscall(SYS_capset, &header, none) != 0) _exit(77);
    __user_cap_data_struct now[2] = {};
    // Reading the sets back proves that nothing effective is left before the clock call is tried;
    // 77 marks a failed preparation, apart from the expected 5.
    if (syscall(SYS_capget, &header, now) != 0 || now[0].effective || now[1].effective) _exit(77);
    DateTime when{};
    DosGetDateTime(&when);
    _exit(int(DosSetDateTime(&when)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 77) << "the child could not give up its capabilities";
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(Netbios, NoNetworkOfThatKind) {
  NetworkControlBlock block{};
  block.command = 0x10;  // a call
  // Ten bytes take in the literal's own terminator; the letters after the inner zero show where
  // the clearing stops.
  std::memcpy(block.reserved, "abc\0defgh", 10);
  EXPECT_EQ(NETBIOS(&block), NRC_BRIDGE);
  EXPECT_EQ(block.returnCode, NRC_BRIDGE);
  EXPECT_EQ(block.commandComplete, NRC_BRIDGE);
  EXPECT_EQ(std::memcmp(block.reserved, "\0\0\0\0defgh", 10), 0);  // cleared up to its first zero
  uint8_t adapters[8] = {5, 1, 2};
  NetworkControlBlock enumerate{};
  enumerate.command = NCBENUM;
  enumerate.buffer = adapters;
  enumerate.length = sizeof adapters;
  EXPECT_EQ(NETBIOS(&enumerate), NRC_GOODRET);
  EXPECT_EQ(adapters[0], 0u);  // no adapters
  EXPECT_EQ(NETBIOS(nullptr), NRC_BRIDGE);
}

TEST(Stubs, AnswerAsTheyAlwaysDid) {
  EXPECT_EQ(DosError(1), 87u);
  EXPECT_EQ(DosGetInfoSeg(nullptr, nullptr), 1u);
  GreInitialize();
  // The offset starts at 9 so that the 0 written by the call can be seen.
  uint16_t selector = 0, offset = 9;
  EXPECT_EQ(DosGetEnv(&selector, &offset), 0u);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(DosBeep(440, 1), 0u);
}

}  // namespace
