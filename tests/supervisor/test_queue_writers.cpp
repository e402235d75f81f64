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

// The element's event left written over: the supervisor puts it right, and the sign-ons
// that follow (the serving client's) are not refused for it.
INSTANTIATE_TEST_SUITE_P(Replies, HubForgedReplies,
                         ::testing::Values(Forgery{"ManagerReplyAtAnUnmappedAddress", "manager-reply"},
                                           Forgery{"ReplyWithAnEventThatIsNone", "false-event"},
                                           Forgery{"ReplyWithAnEventLeftWrittenOver", "false-event-left"}),
                         [](const auto& info) { return std::string(info.param.what); });

class HubForgedAnswers : public ::testing::TestWithParam<Forgery> {};

// While a server holds a request, another local process completes the request's element
// itself and writes the reply into a queue: the requester is not woken by it and gets the
// server's own answer when it comes.
TEST_P(HubForgedAnswers, AreDroppedAndTheRequesterGetsTheServersReply) {
  RunningHub running(std::string("answer-") + GetParam().mode);
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program holder({testProgram("hubprobe"), "hold", "HOLDER"});
  ASSERT_TRUE(holder.awaitText("IN from HUB     \n")) << holder.seen;
  Program requester({testProgram("roadclient"), "send,HOLDER,EC,0,2,0,2,60"});
  ASSERT_TRUE(holder.awaitText(" held\n")) << holder.seen;
  std::string element = holder.seen.substr(holder.seen.find(" held\n") - 8, 8);
  EXPECT_EQ(writer({"forge-reply", GetParam().mode, element}), "forged 0\n");
  // The next request lets the holder answer the first.
  std::string out = client({"send,HOLDER,EC,0,2,0,2,10"});
  EXPECT_NE(lineOf(out, "send result=0000 ret=00000000 srv=00000000"), "") << out;
  requester.finish();
  EXPECT_NE(lineOf(requester.seen, "send result=0000 ret=00000000 srv=00000000 rp=0 rd=2 match=1"), "")
      << requester.seen;
  EXPECT_TRUE(holder.awaitText("answered 0\n")) << holder.seen;
  expectServing(running);
  holder.stop(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Queues, HubForgedAnswers,
                         ::testing::Values(Forgery{"IntoTheRoutersQueue", "router"},
                                           Forgery{"IntoTheSupervisorsQueue", "supervisor"}),
                         [](const auto& info) { return std::string(info.param.what); });

// A process writes over an element's event in the pool and ends: every later attach opens
// the pool's events, and none of them may fail for that one.
TEST(HubQueueWriters, AnElementEventWrittenOverKeepsNoProcessFromAttaching) {
  RunningHub running("stray");
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  EXPECT_EQ(writer({"stray-event"}), "strayed\n");
  for (int i = 0; i < 3; ++i) expectServing(running);
}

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

// An "IS" signs on only the process that writes it: one naming a server's process makes the
// supervisor neither open that server's queues again nor send it a second "IN".
TEST(HubQueueWriters, ASignOnNamingAnotherProcessIsDropped) {
  RunningHub running("signon");
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program a({testProgram("hubprobe"), "serve", "PROBEA", "0"});
  ASSERT_TRUE(a.awaitText("IN from HUB     \n")) << a.seen;
  EXPECT_EQ(writer({"is", "PROBEA"}), "is 0\n");
  std::string out = client({"send,PROBEA,EC,0,0,0,0,10"});
  EXPECT_NE(lineOf(out, "send result=0000"), "") << out;
  ASSERT_TRUE(a.awaitText("EC from ")) << a.seen;
  EXPECT_EQ(a.seen.find("IN from HUB"), a.seen.rfind("IN from HUB")) << a.seen;
  expectServing(running);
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

// A one-way message given once and queued twice, once for the supervisor and once for
// nobody: the router and the supervisor thread each let go of it, and the one that finds it
// gone already logs that and goes on.
TEST(HubQueueWriters, AMessageQueuedTwiceOnOneGiveEndsNothing) {
  RunningHub running("twice");
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  EXPECT_EQ(writer({"twice", "100000"}), "twice 200000\n");
  expectServing(running);
}

// A server that answers and then ends: its end notice ends only the requests it left
// unanswered, so a reply not yet collected keeps the server's codes.
TEST(HubQueueWriters, AReplyCollectedAfterItsServersEndKeepsItsCodes) {
  RunningHub running("late");
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program a({testProgram("hubprobe"), "once", "PROBEA"});
  ASSERT_TRUE(a.awaitText("IN from HUB     \n")) << a.seen;
  char expected[40];
  snprintf(expected, sizeof expected, "late 00000000 %08X\n", unsigned(returnCode('O', 'K')));
  EXPECT_EQ(writer({"late", "PROBEA"}), expected);
  EXPECT_EQ(a.finish(), 0) << a.seen;
  expectServing(running);
}

struct Reuse {
  const char* what;
  const char* order;    // the old request's entry read before or after the new one's
  const char* message;  // the new request in a new message or in the old one
};

void PrintTo(const Reuse& reuse, std::ostream* out) { *out << reuse.what; }

class HubReusedElements : public ::testing::TestWithParam<Reuse> {};

// A request whose server ended ("L5") left an entry on the router's queue, and its
// requester has reused the element for a request to another server: that server is given
// the new request once, whichever entry the router reads first.
TEST_P(HubReusedElements, DeliverTheNewRequestOnce) {
  RunningHub running("reused");
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program holder({testProgram("hubprobe"), "hold", "HOLDER"});
  ASSERT_TRUE(holder.awaitText("IN from HUB     \n")) << holder.seen;
  Program server({testProgram("hubprobe"), "hold", "PROBEB"});
  ASSERT_TRUE(server.awaitText("IN from HUB     \n")) << server.seen;
  Program requester({testProgram("queuewriter"), "reused", "HOLDER", "PROBEB", GetParam().order, GetParam().message});
  ASSERT_TRUE(holder.awaitText(" held\n")) << holder.seen << requester.seen;
  holder.stop(SIGKILL);
  requester.finish();
  EXPECT_EQ(requester.seen, "sent\nreused\n");
  // The next request lets the server answer what it holds; by its answer the server has
  // taken everything the router gave it before.
  std::string out = client({"send,PROBEB,EC,0,2,0,2,10"});
  EXPECT_NE(lineOf(out, "send result=0000 ret=00000000 srv=00000000"), "") << out;
  ASSERT_TRUE(server.awaitText("answered ")) << server.seen;
  size_t given = 0;
  for (size_t at = 0; (at = server.seen.find("EC from QWRITER \n", at)) != std::string::npos; ++at) ++given;
  EXPECT_EQ(given, 1u) << server.seen;
  expectServing(running);
  server.stop(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Requests, HubReusedElements,
                         ::testing::Values(Reuse{"OldEntryAfterInANewMessage", "after", "new"},
                                           Reuse{"OldEntryBeforeInANewMessage", "before", "new"},
                                           Reuse{"OldEntryAfterInTheSameMessage", "after", "same"},
                                           Reuse{"OldEntryBeforeInTheSameMessage", "before", "same"}),
                         [](const auto& info) { return std::string(info.param.what); });

// A communication server that takes nothing (stopped, its request queue full) loses the
// notices of servers that come up, and the requests it would carry are answered "L5"; the
// supervisor goes on and the workstation's own servers are served.
TEST(HubQueueWriters, AFullCommunicationServerQueueEndsNothing) {
  RunningHub running("lanfull", lanConfig({{"1", {{"REMSRV", "02"}}, {field("1"), field("02")}}}));
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program lan({testProgram("hublan"), "stall"});
  ASSERT_TRUE(lan.awaitText("up\n")) << lan.seen;
  ASSERT_TRUE(lan.awaitStopped()) << lan.seen;
  std::string filled = writer({"fill-server", "LAN"});
  EXPECT_EQ(filled.substr(0, 7), "filled ") << filled;
  EXPECT_NE(filled.find(" 334\n"), std::string::npos) << filled;
  // Its "BD" for the new server and the forwarding of its announcement find the queue full.
  Program a({testProgram("hubprobe"), "serve", "PROBEA", "0"});
  EXPECT_TRUE(a.awaitText("IN from HUB     \n")) << a.seen;
  std::string out = client({"send,REMSRV,EC,4,4,0,0,10", "send,PROBEA,EC,0,0,0,0,10"});
  // The request for the other workstation finds no room there: "L5", as for a server gone.
  char l5[16];
  snprintf(l5, sizeof l5, "ret=%08X", unsigned(returnCode('L', '5')));
  EXPECT_NE(lineOf(out, "send ").find(l5), std::string::npos) << out << running.hub.seen;
  EXPECT_EQ(lineOf(out, "send ", 1).compare(0, 38, "send result=0000 ret=00000000 srv=0000"), 0) << out;
  expectServing(running);
  kill(lan.pid, SIGCONT);
  lan.stop(SIGKILL);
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
