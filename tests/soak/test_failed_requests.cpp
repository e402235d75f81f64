// Clients that come and go on a workstation with the shared-file server, each signing on,
// sending one request that fails before it reaches a server ("L1": no such name; "L2": the
// workstation that holds the name is down) and signing off: after up to a few hundred such
// runs the workstation holds no more segments than before the first, and a newcomer still
// signs on. Every sign-on and sign-off is a notice to each server, whose message the server must
// give back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/codes.h"
#include "tests/support/workstation.h"

namespace {

constexpr int RUNS = 300;
// A sanitized client on a loaded machine takes seconds to come and go: the runs stop here
// too, well inside the test's limit. A segment kept by each run shows after a few of them.
constexpr auto RUNS_FOR_AT_MOST = std::chrono::seconds(240);

// The shared-file server's smallest file set.
const char* const FILE_SET =
    "services RECSRV## 01\n"
    "file ACCOUNTS C:\\DATA\\ACCOUNTS 100\n"
    "index NUMBER 0 8 0\n"
    "view ACCT ACCOUNTS NUMBER\n"
    "journal LOG.DAT\n";

// The test's own sanitizer options, with the search for leaks at the end turned off.
std::string sanitizerOptionsWithoutLeakSearch() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string kept = options ? options : "";
  return kept + (kept.empty() ? "" : ":") + "detect_leaks=0";
}

std::string retOf(ReturnCode rc) {
  char text[16];
  std::snprintf(text, sizeof text, "ret=%08X", rc);
  return text;
}

// Each case is some hundreds of processes, and under the sanitizers on a busy machine one
// of them takes minutes: each is a test of its own, with its own time limit and CPU.
void expectNoSegmentLeftBehind(const char* request, ReturnCode ret) {
  // Workstation "01" of a linked pair whose "02" never starts: its link stays down.
  LinkedPair pair;
  ASSERT_TRUE(linkedPair(&pair));
  TestWorkstation ws(linkedWorkstationDescription(pair, false, {"RECSRV /X:##"}) + FILE_SET +
                     "server FARSRV 02\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  ASSERT_EQ(ws.run({"roadclient", request}, &out), 0) << out;
  ASSERT_NE(out.find(retOf(ret)), std::string::npos) << out;
  const int before = settledRegionSegments(ws, regionSegments(ws));
  ASSERT_GT(before, 0);
  // The rounds' clients are not searched for leaks: under the sanitizers that search is half
  // of each client's CPU, and the other tests of this client search it.
  const std::vector<std::string> noLeakSearch = {"ASAN_OPTIONS=" + sanitizerOptionsWithoutLeakSearch()};
  const auto until = std::chrono::steady_clock::now() + RUNS_FOR_AT_MOST;
  int run = 0;
  for (; run < RUNS && std::chrono::steady_clock::now() < until; ++run) {
    out.clear();
    ASSERT_EQ(ws.run({"roadclient", request}, &out, noLeakSearch), 0) << "run " << run << ": " << out;
    ASSERT_NE(out.find(retOf(ret)), std::string::npos) << "run " << run << ": " << out;
  }
  std::printf("%d clients came and went\n", run);
  EXPECT_LE(settledRegionSegments(ws, before), before);
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  EXPECT_EQ(ws.output().find("RC = "), std::string::npos) << ws.output();
}

TEST(FailedRequestHoldings, ClientsOfAnUnknownNameLeaveNoSegmentBehind) {
  expectNoSegmentLeftBehind("send,NOSUCH,EC,4,4,4,4,5", RC_L1);
}

TEST(FailedRequestHoldings, ClientsOfANameOnAWorkstationThatIsDownLeaveNoSegmentBehind) {
  expectNoSegmentLeftBehind("send,FARSRV,EC,4,4,4,4,5", RC_L2);
}

TEST(FailedRequestHoldings, ClientsNamingAWorkstationThatIsDownLeaveNoSegmentBehind) {
  expectNoSegmentLeftBehind("send,FARSRV,EC,4,4,4,4,5,02", RC_L2);
}

}  // namespace
