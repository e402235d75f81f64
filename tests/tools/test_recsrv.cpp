// The shared-file server on a real workstation (HUB and RECSRV under orvload): clients open
// the file set and read views and statistics, also byte-swapped; pretended supervisor
// requests and forwarded blocks are refused; the end leaves the files closed and the
// journal consistent, so the next start has no recovery work.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

const char* const FILE_SET =
    "services RECSRV## 01\n"
    "file ACCOUNTS C:\\DATA\\ACCOUNTS 100\n"
    "index NUMBER 0 8 0\n"
    "view ACCT ACCOUNTS NUMBER\n"
    "view ALLACCT ACCOUNTS\n"
    "journal LOG.DAT 64 16\n";

std::string description() { return workstationDescription({"RECSRV"}) + FILE_SET; }

std::string line(const std::string& out, const std::string& head) {
  size_t at = out.find(head);
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

TEST(RecordServer, ClientsOpenListAndDescribeTheFileSet) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string first, second, swapped;
  ASSERT_EQ(ws.run({"sfping"}, &first), 0) << first;
  EXPECT_EQ("GF 0", line(first, "GF")) << first;
  EXPECT_EQ("QP 0 ACCT ALLACCT", line(first, "QP")) << first;
  ASSERT_EQ(ws.run({"sfping"}, &second), 0) << second;
  EXPECT_EQ("GF YP", line(second, "GF")) << second;  // open already
  EXPECT_EQ("QP 0 ACCT ALLACCT", line(second, "QP")) << second;
  ASSERT_EQ(ws.run({"sfping", "-s"}, &swapped), 0) << swapped;
  EXPECT_EQ("QP 0 ACCT ALLACCT", line(swapped, "QP")) << swapped;
  // "RH" needs an open slot: a client that has not opened one is told so.
  EXPECT_EQ("RH ACCT     NO", line(first, "RH ACCT")) << first;
  // Statistics of the listed workstation: no counted request (the refused "RH" is a file
  // request, not of a statistics class).
  EXPECT_EQ("SR 0 01:0:0:0:0:0:0:0:0:0:0:0:0", line(first, "SR")) << first;

  std::string forged;
  ASSERT_EQ(ws.run({"sfforge"}, &forged), 0) << forged;
  // The platform refuses a client naming itself "HUB     "; the server refuses the rest.
  EXPECT_EQ("IN call 01000608\nES call 01000608\n** call 01000608\nforwarded QP AD\n", forged);
  ASSERT_EQ(ws.run({"sfping"}, &second), 0) << second;  // still serving
  EXPECT_EQ("QP 0 ACCT ALLACCT", line(second, "QP")) << second;

  EXPECT_EQ(ws.stop(), 0) << ws.output();
  EXPECT_NE(ws.output().find("RECSRV ended, exit code 0\n"), std::string::npos) << ws.output();
}

// The service stop reaches the request loop as an internal "ES": the open file set is shut
// down there and the program ends with 0.
TEST(RecordServer, ServiceStopShutsTheFilesDownInTheLoop) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  ASSERT_EQ(ws.run({"sfping"}, &out), 0) << out;
  EXPECT_EQ("GF 0", line(out, "GF")) << out;
  EXPECT_EQ(ws.killProgram("RECSRV", SIGTERM), 1);
  EXPECT_TRUE(ws.waitForOutput("RECSRV ended, exit code 0\n")) << ws.output();
  EXPECT_EQ(ws.output().find("closing the file set failed"), std::string::npos) << ws.output();
  ws.stop();
}

}  // namespace
