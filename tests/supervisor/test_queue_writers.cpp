// A local process that writes straight into the supervisor's and the router's queues, past
// the request calls: whatever it writes is checked before it is used, refused where its
// writer cannot speak for it, and the workstation goes on answering.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/codes.h"
#include "tests/supervisor/hubtest.h"

using namespace hubtest;

namespace {

// The supervisor thread and the router both still serve: a code the supervisor does not
// serve comes back "P1".
// served: the result an application gets for it ("LJ" under access control).
void expectServing(RunningHub& running, const std::string& served = "5031") {
  std::string out = client({"send,HUB,QQ,0,0,0,0,10"});
  EXPECT_NE(lineOf(out, "send result=" + served), "") << out << running.hub.seen;
}

std::string writer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testProgram("queuewriter")};
  argv.insert(argv.end(), args.begin(), args.end());
  Program run(argv);
  run.finish();
  return run.seen;
}

// The supervisor's queue is the router's to write: an element another process puts there
// (an unmapped message, a workstation notice, a stop of the workstation) is dropped.
TEST(HubQueueWriters, ElementsWrittenStraightIntoTheSupervisorsQueueAreDropped) {
  RunningHub running("direct", lanConfig({{"1", {}, {field("1"), field("2")}}}));
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  EXPECT_EQ(writer({"supervisor"}), "written 3\n");
  expectServing(running);
}

struct Forgery {
  const char* what;
  const char* mode;
};

class HubForgedReplies : public ::testing::TestWithParam<Forgery> {};

// A reply whose message lies nowhere, or whose element names no event, is logged and
// dropped; neither ends the supervisor.
TEST_P(HubForgedReplies, AreDroppedAndTheWorkstationServes) {
  RunningHub running(std::string("forged-") + GetParam().mode);
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  EXPECT_EQ(writer({GetParam().mode}), "forged 0\n");
  expectServing(running);
}

INSTANTIATE_TEST_SUITE_P(Replies, HubForgedReplies,
                         ::testing::Values(Forgery{"ManagerReplyAtAnUnmappedAddress", "manager-reply"},
                                           Forgery{"ReplyWithAnEventThatIsNone", "false-event"}),
                         [](const auto& info) { return std::string(info.param.what); });

// Under access control a request that claims another workstation and its access-control
// flag is refused unless a communication server wrote it.
TEST(HubQueueWriters, AForeignOriginIsTakenOnlyFromACommunicationServer) {
  std::string options(10, '\0');
  options[1] = 1;
  RunningHub running("foreign", lanConfig({{"1", {}, {field("1"), field("2")}}}, options));
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program a({testProgram("hubprobe"), "serve", "PROBEA", "0"});
  ASSERT_TRUE(a.awaitText("IN from HUB     \n")) << a.seen;
  char expected[32];
  snprintf(expected, sizeof expected, "ret %08X\n", unsigned(returnCode('L', 'K')));
  EXPECT_EQ(writer({"foreign", "PROBEA"}), expected);
  expectServing(running, "4C4A");
  EXPECT_EQ(a.seen.find("EC from"), std::string::npos) << a.seen;
  a.stop(SIGKILL);
}

// An application that takes nothing from its queue (stopped, its queue full) loses what the
// supervisor would give it; the supervisor goes on.
TEST(HubQueueWriters, AFullInputQueueEndsNothing) {
  RunningHub running("full");
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program stalled({testProgram("queuewriter"), "app"});
  ASSERT_TRUE(stalled.awaitText("\n")) << stalled.seen;
  ASSERT_EQ(stalled.seen.compare(0, 3, "up "), 0) << stalled.seen;
  std::string pid = stalled.seen.substr(3, stalled.seen.size() - 4);
  kill(stalled.pid, SIGSTOP);
  std::string filled = writer({"fill", pid});
  EXPECT_EQ(filled.substr(0, 7), "filled ") << filled;
  EXPECT_NE(filled.find(" 334\n"), std::string::npos) << filled;
  // "Z5" goes to the stalled application; a new server is announced to it.
  EXPECT_EQ(writer({"z5"}), "z5 0\n");
  Program a({testProgram("hubprobe"), "serve", "PROBEA", "0"});
  EXPECT_TRUE(a.awaitText("IN from HUB     \n")) << a.seen;
  expectServing(running);
  std::string out = client({"send,PROBEA,EC,0,0,0,0,10"});
  EXPECT_NE(lineOf(out, "send result=0000"), "") << out;
  kill(stalled.pid, SIGCONT);
  stalled.stop(SIGKILL);
  a.stop(SIGKILL);
}

// Random elements, addresses and blocks from a local process into both queues: nothing
// crashes and the workstation still answers. ORV_QUEUE_FUZZ_COUNT sets how many (default
// 2,000; the sanitized build is the place for a long run).
TEST(HubQueueWriters, RandomElementsEndNothing) {
  long count = 2000;
  if (const char* asked = getenv("ORV_QUEUE_FUZZ_COUNT")) count = atol(asked);
  unsigned seed = unsigned(time(nullptr));
  if (const char* asked = getenv("ORV_QUEUE_FUZZ_SEED")) seed = unsigned(atol(asked));
  RunningHub running("fuzz", lanConfig({{"1", {}, {field("1"), field("2")}}}));
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  const long slice = 20000;
  long written = 0;
  for (long done = 0; done < count; done += slice) {
    long now = std::min(slice, count - done);
    std::string out = writer({"fuzz", std::to_string(seed + unsigned(done)), std::to_string(now)});
    ASSERT_EQ(out.compare(0, 7, "fuzzed "), 0) << "seed " << seed << ": " << out << running.hub.seen;
    written += atol(out.c_str() + 7);
    expectServing(running);
  }
  printf("queue fuzz: %ld elements written of %ld, seed %u\n", written, count, seed);
  expectServing(running);
}

}  // namespace
