// A workstation whose host hands out process and thread ids past the block's 16 bits: HUB,
// two servers and a client run under the pidshift preload, their host ids shifted so that
// the first process started gets about 65,535, 65,536 or 4,194,303 (the largest Linux id;
// the ones after it wrap). Through sign-on, a request, the "**" that announces a client's
// end, and a server killed while it holds a request (its requester's "L5", the "**" for it),
// everything works as with small ids.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/supervisor/hubtest.h"

using namespace hubtest;

namespace {

constexpr long kShiftLow = 300, kShiftRange = 4194304 - 300;  // as the preload wraps

// The environment that shows every process started from now on an id from about first on.
std::vector<std::string> largeIds(long first) {
  long last = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  long offset = (first - (last + 1)) % kShiftRange;
  if (offset < 0) offset += kShiftRange;
  return {"LD_PRELOAD=" + testProgram("pidshift.so"), "ORV_TEST_PID_OFFSET=" + std::to_string(offset)};
}

// The id the preload shows for a host id.
long shown(long real, const std::vector<std::string>& env) {
  long offset = std::stol(env[1].substr(env[1].find('=') + 1));
  return real < kShiftLow ? real : kShiftLow + (real - kShiftLow + offset) % kShiftRange;
}

class LargeIds : public ::testing::TestWithParam<long> {};

TEST_P(LargeIds, SignOnRequestsAndAServersEnd) {
#ifdef __SANITIZE_ADDRESS__
  // The preload stands in for the C library's calls, where the sanitizer's runtime must come
  // first: the plain build runs these ids.
  GTEST_SKIP() << "the id preload runs in the plain build only";
#endif
  std::vector<std::string> env = largeIds(GetParam());
  Workstation ws("largeids");
  Program hub({ws.hub(), "/1"}, env);
  ASSERT_TRUE(hub.awaitText(BANNER_END)) << hub.seen << "HUB ended " << hub.finish();
  EXPECT_GE(shown(hub.pid, env), GetParam() < 65536 ? GetParam() : 1) << hub.pid;

  Program a({testProgram("hubprobe"), "serve", "PROBEA", "0"}, env);
  ASSERT_TRUE(a.awaitText("IN from HUB     \n")) << a.seen;
  Program b({testProgram("hubprobe"), "hold", "PROBEB"}, env);
  ASSERT_TRUE(b.awaitText("IN from HUB     \n")) << b.seen;
  EXPECT_TRUE(a.awaitText("&& from PROBEB  \n")) << a.seen;

  auto client = [&](const std::string& request) {
    Program run({testProgram("roadclient"), request}, env);
    run.finish();
    return run.seen;
  };
  std::string out = client("send,PROBEA,EC,4,4,4,4,10");
  EXPECT_NE(lineOf(out, "signon result=0000"), "") << out;
  EXPECT_NE(lineOf(out, "send result=0000 ret=00000000"), "") << out;
  EXPECT_TRUE(a.awaitText("EC from ")) << a.seen;
  EXPECT_TRUE(a.awaitText("** from ROADCLIE\n")) << a.seen;  // the client's end, announced

  // The server killed while it holds a request: its requester gets "L5", the other server
  // hears "**" for it, and a request sent after the kill finds the name gone ("L5" too).
  Program waiting({testProgram("roadclient"), "send,PROBEB,EC,4,4,4,4,30"}, env);
  ASSERT_TRUE(b.awaitText(" held\n")) << b.seen;
  b.stop(SIGKILL);
  waiting.finish();
  EXPECT_NE(lineOf(waiting.seen, "send result=4C35"), "") << waiting.seen;
  EXPECT_TRUE(a.awaitText("** from PROBEB  \n")) << a.seen;
  out = client("send,PROBEB,EC,4,4,4,4,10");
  EXPECT_NE(lineOf(out, "send result=4C35"), "") << out;
  a.stop(SIGKILL);
  EXPECT_EQ(hub.stop(SIGINT), 0) << hub.seen;
}

INSTANTIATE_TEST_SUITE_P(FirstId, LargeIds, ::testing::Values(65535L, 65536L, 4194303L));

}  // namespace
