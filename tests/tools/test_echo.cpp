// The echo server and client on a real workstation (HUB and orvecho under orvload): replies
// come back whole at 0 bytes, 4 KB and the largest request, a server that is not there
// gives "L1", and the workstation still stops cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

TEST(Echo, RepliesComeBackWholeAndAMissingServerGivesL1) {
  TestWorkstation ws(workstationDescription({"orvecho"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  EXPECT_NE(ws.output().find("orvecho loaded\nrunning: HUB orvecho\n"), std::string::npos)
      << ws.output();

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"-s", "0"}, 0, "ORVECHO answered 1 request of 0 bytes\n"},
      {{"-n", "3", "-s", "4096"}, 0, "ORVECHO answered 3 requests of 4096 bytes\n"},
      {{"-s", "57500"}, 0, "ORVECHO answered 1 request of 57500 bytes\n"},
      {{"NOSUCH"}, 1, "request 1 to NOSUCH failed: result 0x4C31 \"L1\""},
      {{"-s", "57501"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"orvping"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    std::string out;
    EXPECT_EQ(ws.run(argv, &out), c.exitCode) << out;
    EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
  }

  EXPECT_EQ(ws.stop(), 0) << ws.output();
  EXPECT_NE(ws.output().find("stopping the workstation through HUB\norvecho ended, exit code 0\n"
                             "HUB ended, exit code 0\nworkstation stopped\n"),
            std::string::npos)
      << ws.output();
  EXPECT_TRUE(ws.runDirectoryEmpty());
}

}  // namespace
