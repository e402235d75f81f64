// Clients that come and go on a workstation with the shared-file server, each signing on,
// sending one request that fails before it reaches a server ("L1": no such name; "L2": the
// workstation that holds the name is down) and signing off: after a few hundred such runs
// the workstation holds no more segments than before the first, and a newcomer still signs
// on. Every sign-on and sign-off is a notice to each server, whose message the server must
// give back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/codes.h"
#include "tests/support/workstation.h"

namespace {

constexpr int RUNS = 300;
constexpr int SETTLE_TRIES = 100;
constexpr useconds_t SETTLE_PAUSE_US = 50000;

// The shared-file server's smallest file set.
const char* const FILE_SET =
    "services RECSRV## 01\n"
    "file ACCOUNTS C:\\DATA\\ACCOUNTS 100\n"
    "index NUMBER 0 8 0\n"
    "view ACCT ACCOUNTS NUMBER\n"
    "journal LOG.DAT\n";

std::string retOf(ReturnCode rc) {
  char text[16];
  std::snprintf(text, sizeof text, "ret=%08X", rc);
  return text;
}

// The allocated segments of the workstation's region, as poolprobe counts them; -1 when
// poolprobe cannot tell.
int segments(TestWorkstation& ws) {
  std::string out;
  if (ws.run({"poolprobe", "segments"}, &out) != 0 || out.compare(0, 9, "segments ") != 0) return -1;
  return std::atoi(out.c_str() + 9);
}

// Messages in flight come and go: the count that is back to at most before, or the last seen.
int settledSegments(TestWorkstation& ws, int before) {
  int now = segments(ws);
  for (int i = 0; i < SETTLE_TRIES && now > before; ++i) {
    usleep(SETTLE_PAUSE_US);
    now = segments(ws);
  }
  return now;
}

TEST(FailedRequestHoldings, ClientsWhoseRequestFailsBeforeAServerLeaveNoSegmentBehind) {
  struct Case {
    const char* name;
    std::string request;  // roadclient's argument
    ReturnCode ret;
  };
  const std::vector<Case> cases = {
      {"unknown name", "send,NOSUCH,EC,4,4,4,4,5", RC_L1},
      {"name of a workstation that is down", "send,FARSRV,EC,4,4,4,4,5", RC_L2},
      {"workstation named and down", "send,FARSRV,EC,4,4,4,4,5,02", RC_L2},
  };
  // Workstation "01" of a linked pair whose "02" never starts: its link stays down.
  LinkedPair pair;
  ASSERT_TRUE(linkedPair(&pair));
  TestWorkstation ws(linkedWorkstationDescription(pair, false, {"RECSRV /X:##"}) + FILE_SET +
                     "server FARSRV 02\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_EQ(ws.run({"roadclient", c.request}, &out), 0) << out;
    ASSERT_NE(out.find(retOf(c.ret)), std::string::npos) << out;
    const int before = settledSegments(ws, segments(ws));
    ASSERT_GT(before, 0);
    for (int run = 0; run < RUNS; ++run) {
      out.clear();
      ASSERT_EQ(ws.run({"roadclient", c.request}, &out), 0) << "run " << run << ": " << out;
      ASSERT_NE(out.find(retOf(c.ret)), std::string::npos) << "run " << run << ": " << out;
    }
    EXPECT_LE(settledSegments(ws, before), before);
  }
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  EXPECT_EQ(ws.output().find("RC = "), std::string::npos) << ws.output();
}

}  // namespace
