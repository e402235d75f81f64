// One-way requests between real processes: a workstation of HUB and the server ONEWAYSV
// under orvload, and a client that sends. Every block reaches the server with its data,
// and once the server has let go of them the shared segments and request elements in use
// are back at what they were before the sends. A server that answers the supervisor's
// "IN" with a value arms its one-shot timer, and gets one "TT" per non-zero answer.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

struct ClientLines {
  int segments = -1, elements = -1, after = -2, afterElements = -2, sent = 0, failures = -1;
  unsigned received = 0, matched = 0, timer = 0, rc = 1;
};

ClientLines parse(const std::string& out) {
  ClientLines l;
  for (const std::string& line : testLines(out)) {
    sscanf(line.c_str(), "before %d %d", &l.segments, &l.elements);
    sscanf(line.c_str(), "after %d %d", &l.after, &l.afterElements);
    sscanf(line.c_str(), "sent %d %d", &l.sent, &l.failures);
    sscanf(line.c_str(), "received %u %u %u %x", &l.received, &l.matched, &l.timer, &l.rc);
  }
  return l;
}

// A server that lets go of each one-way block with RMTRPLY32, and one that never answers
// them and takes the next request into the same block: neither keeps a segment per block.
TEST(OneWayRoad, RequestsReachTheServerAndFreeEverything) {
  for (const char* server : {"onewaysrv", "onewaysrv unanswered"}) {
    SCOPED_TRACE(server);
    TestWorkstation workstation{workstationDescription({server})};
    ASSERT_TRUE(workstation.start()) << workstation.output();
    struct Case {
      const char* count;
      const char* size;
      unsigned expected;
    };
    const Case cases[] = {{"1", "1", 1}, {"20", "4096", 20}, {"3", "57500", 3}, {"200", "16", 200}};
    unsigned total = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.count) + " of " + c.size);
      std::string out;
      ASSERT_EQ(workstation.run({"onewayclient", "ONEWAYSV", c.count, c.size}, &out), 0) << out;
      ClientLines l = parse(out);
      EXPECT_EQ(l.failures, 0) << out;
      EXPECT_EQ(l.rc, 0u) << out;
      // The server's counts go on from one client to the next.
      total += c.expected;
      EXPECT_EQ(l.received, total) << out;
      EXPECT_EQ(l.matched, total) << out;
      EXPECT_EQ(l.timer, 0u) << out;  // its "IN" was answered without a value
      EXPECT_GE(l.segments, 0) << out;
      EXPECT_EQ(l.after, l.segments) << out;
      EXPECT_EQ(l.afterElements, l.elements) << out;
    }
    workstation.stop();
    EXPECT_TRUE(workstation.runDirectoryEmpty());
  }
}

// A registered server whose input queue is gone: each one-way block the router then cannot
// queue was already given to the server's process, which must not keep it. A client that
// sends 40 blocks leaves as many segments behind as one that sends none.
TEST(OneWayRoad, ABlockThatCannotBeQueuedLeavesTheServerNoSegment) {
  TestWorkstation workstation{workstationDescription({"onewaysrv deaf"})};
  ASSERT_TRUE(workstation.start()) << workstation.output();
  auto leftBy = [&](const char* count) {
    int before = regionSegments(workstation);
    std::string out;
    EXPECT_EQ(workstation.run({"onewayclient", "ONEWAYSV", count, "16", "nowait"}, &out), 0) << out;
    EXPECT_NE(out.find(std::string("sent ") + count + " 0\n"), std::string::npos) << out;
    usleep(300 * 1000);  // messages in flight come and go
    return regionSegments(workstation) - before;
  };
  int none = leftBy("0");
  EXPECT_EQ(leftBy("40"), none);
  EXPECT_EQ(workstation.killProgram("onewaysrv", SIGKILL), 1) << workstation.output();
  workstation.stop();
  EXPECT_TRUE(workstation.runDirectoryEmpty());
}

TEST(OneWayRoad, TheAnswerToTheSupervisorsInitArmsTheTimer) {
  // "IN" answered with 1 (50 ms); the first two "TT" answered 1, the third 0.
  TestWorkstation workstation{workstationDescription({"onewaysrv 1"})};
  ASSERT_TRUE(workstation.start()) << workstation.output();
  auto timerNotices = [&] {
    std::string out;
    EXPECT_EQ(workstation.run({"onewayclient", "ONEWAYSV", "0", "0"}, &out), 0) << out;
    ClientLines l = parse(out);
    EXPECT_EQ(l.rc, 0u) << out;
    return l.timer;
  };
  unsigned seen = 0;
  for (int i = 0; i < 30 && seen < 3; ++i) seen = timerNotices();
  EXPECT_EQ(seen, 3u);
  // Each client run takes over a second: a stopped timer stays quiet meanwhile.
  EXPECT_EQ(timerNotices(), 3u);
  workstation.stop();
  EXPECT_TRUE(workstation.runDirectoryEmpty());
}

}  // namespace
