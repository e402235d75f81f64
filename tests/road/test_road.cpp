// The road of a request between real processes: a workstation of HUB and the echo server
// ROADECHO under orvload, and a client program that signs on and sends. Replies come back
// whole at 0 bytes, 4 KB and the largest sizes; the failures arrive with their codes in the
// block; a reply after the requester gave up is refused; replies sent with a ReplyNotification are
// collected in both wait modes; a client that ends its request early leaves no segment; a
// second sign-on under a server's name is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/codes.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

struct Line {
  std::string name;
  unsigned result = 0, ret = 0, srv = 0, rp = 0, rd = 0, value = 0;
  int match = -1;
};

std::vector<Line> parse(const std::string& out) {
  std::vector<Line> lines;
  for (const std::string& text : testLines(out)) {
    Line line;
    char name[32] = {};
    if (sscanf(text.c_str(), "%31s result=%x ret=%x srv=%x rp=%u rd=%u match=%d value=%u", name,
               &line.result, &line.ret, &line.srv, &line.rp, &line.rd, &line.match,
               &line.value) == 8) {
      line.name = name;
      lines.push_back(line);
    }
  }
  return lines;
}

class Road : public ::testing::Test {
 protected:
  TestWorkstation workstation{workstationDescription({"roadecho"})};

  void SetUp() override { ASSERT_TRUE(workstation.start()) << workstation.output(); }
  void TearDown() override {
    workstation.stop();
    EXPECT_TRUE(workstation.runDirectoryEmpty());
  }

  // The lines of the requests (sign-on and sign-off left out).
  std::vector<Line> client(const std::vector<std::string>& requests) {
    std::vector<std::string> argv = {"roadclient"};
    argv.insert(argv.end(), requests.begin(), requests.end());
    std::string out;
    EXPECT_EQ(workstation.run(argv, &out), 0) << out;
    std::vector<Line> lines = parse(out);
    EXPECT_GE(lines.size(), 2u) << out;
    if (lines.size() < 2) return {};
    EXPECT_EQ(lines.front().name, "signon");
    EXPECT_EQ(lines.front().result, 0u) << out;
    // The first sign-on of the process still names both processes in its block.
    EXPECT_EQ(lines.front().value, 1u) << out;
    EXPECT_EQ(lines.back().name, "signoff");
    return std::vector<Line>(lines.begin() + 1, lines.end() - 1);
  }
};

TEST_F(Road, RepliesComeBackWholeAtEverySize) {
  struct Case {
    const char* request;
    unsigned parameter, data;
  };
  const Case cases[] = {
      {"send,ROADECHO,EC,0,0,0,0,10", 0, 0},
      {"send,ROADECHO,EC,0,4096,0,4096,10", 0, 4096},
      {"send,ROADECHO,EC,100,4096,100,4096,10", 100, 4096},
      // Answered "OC" first: passed on to the server again, then echoed.
      {"send,ROADECHO,OC,10,100,10,100,10", 10, 100},
      {"send,ROADECHO,EC,500,57000,500,57000,10", 500, 57000},
      {"send,ROADECHO,FL,0,0,106,57394,10", 106, 57394},
  };
  std::vector<std::string> requests;
  for (const Case& c : cases) requests.push_back(c.request);
  std::vector<Line> lines = client(requests);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].request);
    EXPECT_EQ(lines[i].result, 0u);
    EXPECT_EQ(lines[i].ret, 0u);
    EXPECT_EQ(lines[i].srv, 0u);
    EXPECT_EQ(lines[i].rp, cases[i].parameter);
    EXPECT_EQ(lines[i].rd, cases[i].data);
  }
  // Echoes carry the request's own bytes; the filled reply counts 0, 1, 2, ...
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].match, 1) << i;
  EXPECT_EQ(lines.back().value, 0x0100u);

  // A waiting send's reply areas count against the request's limit; the largest reply
  // (57,606 bytes) is collected later into areas that only the collection checks.
  lines = client({"send,ROADECHO,FL,0,0,106,57500,10", "async,ROADECHO,FL,0,57606,0,10,57606"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].ret, RC_L0);
  EXPECT_EQ(lines[2].ret, 0u);
  EXPECT_EQ(lines[2].rd, 57606u);
  EXPECT_EQ(lines[2].match, 1);
}

TEST_F(Road, FailuresArriveWithTheirCodesInTheBlock) {
  struct Case {
    const char* request;
    ReturnCode code;
  };
  const Case cases[] = {
      {"send,NOSUCH,EC,0,10,0,10,5", RC_L1},
      {"send,ROADECHO,EC,500,57001,0,0,5", RC_L0},
      {"send,ROADECHO,EC,0,10,0,10,-2", RC_LB},
      {"send,ROADECHO,NA,0,10,0,10,1", RC_L8},
      {"send,ROADECHO,EC,0,10,0,10,5,0Z", RC_LE},
      {"send,ROADECHO,RT,0,0,0,2,5", 0},  // ROADECHO becomes a link router
      {"send,ROADECHO,EC,0,10,0,10,5,0Z", RC_L3},
      {"send,ROADECHO,KL,0,0,0,0,2", RC_L8},  // or "L5", should the death be seen first
      {"send,ROADECHO,EC,0,10,0,10,5", RC_L5},
  };
  std::vector<std::string> requests = {"badcontrol"};
  for (const Case& c : cases) requests.push_back(c.request);
  std::vector<Line> lines = client(requests);
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  EXPECT_EQ(lines[0].result, apiResult(RC_LB));
  EXPECT_EQ(lines[0].ret, 0u);  // refused unwritten
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Line& line = lines[i + 1];
    SCOPED_TRACE(cases[i].request);
    if (cases[i].code == 0) {
      EXPECT_EQ(line.result, 0u);
      EXPECT_EQ(line.value, 0u);
      continue;
    }
    if (cases[i].code == RC_L8 && line.ret == RC_L5) continue;
    EXPECT_EQ(line.ret, cases[i].code);
    EXPECT_EQ(line.result, apiResult(cases[i].code));
  }
}

// A control of length 4 ends before its notification address: whatever follows it in memory,
// the request is the caller's wait for its reply.
TEST_F(Road, AControlTooShortForANotificationWaitsForTheReply) {
  std::vector<Line> lines = client({"shortcontrol"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].result, 0u);
  EXPECT_EQ(lines[0].rd, 4u);
  EXPECT_EQ(lines[0].match, 1);
  EXPECT_EQ(lines[0].value, 0u);  // no reply id written
}

// A block that claims to be a router's copy is checked as what it is: with a local origin
// the claim is dropped before the checks, so its reply areas are tested; a real copy whose
// reply areas its message could not carry is refused.
TEST_F(Road, APlatformCopyIsCheckedAsTheBlockItTurnsOutToBe) {
  std::vector<Line> lines = client({"copy,ROADECHO,EC,badreply", "copy,ROADECHO,EC,bigreply"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].ret, returnNumber(0x612));
  EXPECT_EQ(lines[0].result, 0x612u);
  EXPECT_EQ(lines[1].ret, RC_L0);
  EXPECT_EQ(lines[1].result, apiResult(RC_L0));
}

TEST_F(Road, AReplyAfterTheRequesterGaveUpIsRefused) {
  // The server answers after about two seconds (parameter bytes 1, 8) a request that waits one.
  std::vector<Line> lines = client({"send,ROADECHO,SL,2,0,0,2,1", "send,ROADECHO,LR,0,0,0,2,5"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].ret, RC_L8);
  EXPECT_EQ(lines[1].result, 0u);
  EXPECT_EQ(lines[1].rd, 2u);
  EXPECT_EQ(lines[1].value, apiResult(RC_LH));
}

TEST_F(Road, RepliesCollectedLaterInBothWaitModes) {
  std::vector<Line> lines = client({
      // Collected with a wait: the reply of a server that answers after 200 ms.
      "async,ROADECHO,SL,200,0,0,10,0",
      // Not waiting, wait mode 1: "L8" keeps the request; waiting then collects it.
      "async,ROADECHO,SL,3000,0,1,-2,0,10",
      // Not waiting, wait mode 0: the request is given up, the reply id is gone.
      "async,ROADECHO,SL,3000,0,0,-2,0,10",
      // A filled reply of 300 bytes collected into 200.
      "async,ROADECHO,FL,0,300,0,10,200",
  });
  ASSERT_EQ(lines.size(), 10u);
  auto expect = [&](size_t i, const char* name, ReturnCode ret, unsigned rd) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].name, name);
    EXPECT_EQ(lines[i].ret, ret);
    EXPECT_EQ(lines[i].rd, rd);
  };
  expect(0, "async-send", 0, 0);
  EXPECT_EQ(lines[0].match, 1);  // a reply id was written
  expect(1, "async-collect", 0, 0);
  EXPECT_EQ(lines[1].value, 1u);  // the request's identity came back with it
  expect(2, "async-send", 0, 0);
  expect(3, "async-collect", RC_L8, 0);
  expect(4, "async-collect", 0, 0);
  expect(5, "async-send", 0, 0);
  expect(6, "async-collect", RC_L8, 0);
  expect(7, "async-collect", RC_LL, 0);
  expect(8, "async-send", 0, 0);
  expect(9, "async-collect", RC_REPLY_CUT, 200);
  EXPECT_EQ(lines[9].match, 1);
  EXPECT_EQ(lines[9].result, apiResult(RC_REPLY_CUT));
}

// A client that signs off right after its request: whatever became of the request, the
// workstation holds as many segments as before the client once its messages have settled.
TEST_F(Road, ARequestEndedByItsRequesterLeavesNoSegment) {
  struct Case {
    const char* what;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      // The supervisor is given the message as any server is.
      {"a request the supervisor answers", {"send,HUB,SI,0,0,0,0,5", "send,HUB,SI,0,0,0,0,5"}},
      // Given up before the router reads it: its server holds the message, unread.
      {"requests given up at once",
       {"async,ROADECHO,SL,1000,0,0,-2,0", "async,ROADECHO,SL,1000,0,0,-2,0",
        "async,ROADECHO,SL,1000,0,0,-2,0"}},
      {"a request the sign-off leaves unanswered", {"leave,ROADECHO,SL,300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = settledRegionSegments(workstation, regionSegments(workstation));
    ASSERT_GT(before, 0);
    client(c.requests);
    EXPECT_EQ(settledRegionSegments(workstation, before), before);
  }
}

TEST_F(Road, ASecondSignOnUnderAServersNameGets66) {
  std::vector<Line> lines = client({"send,ROADECHO,S2,0,0,0,2,5", "send,ROADECHO,EC,0,4,0,4,5"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].value, START_ALREADY_REGISTERED);
  // The server is still there under its name.
  EXPECT_EQ(lines[1].result, 0u);
  EXPECT_EQ(lines[1].match, 1);
}

// Every reply of the system manager was given to the supervisor too, which lets it go: the
// workstation keeps no segment per reply.
TEST(RoadManager, TheSupervisorKeepsNoHoldOnTheManagersReplies) {
  TestWorkstation workstation{workstationDescription({"roadecho manager"})};
  ASSERT_TRUE(workstation.start()) << workstation.output();
  auto allocated = [&] {
    std::string out;
    EXPECT_EQ(workstation.run({"segprobe", "segments"}, &out), 0) << out;
    int n = -1;
    sscanf(out.c_str(), "segments %d", &n);
    return n;
  };
  auto requests = [&](int count) {
    std::vector<std::string> argv = {"roadclient"};
    for (int i = 0; i < count; ++i) argv.push_back("send,SMGR,EC,4,64,4,64,5");
    std::string out;
    EXPECT_EQ(workstation.run(argv, &out), 0) << out;
    for (const Line& line : parse(out))
      if (line.name == "send") EXPECT_EQ(line.result, 0u) << out;
  };
  requests(1);
  int before = allocated();
  requests(5);
  EXPECT_EQ(allocated(), before);
  workstation.stop();
}

}  // namespace
