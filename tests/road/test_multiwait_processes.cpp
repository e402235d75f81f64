// The multi-source wait between real processes: a server inside a workstation of HUB and
// ROADECHO waits in GETREQ32 on a reply slot of its own and on requests at once, and is woken
// first by the reply and then by a request; its "WM" with a time limit ends with "TE".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

TEST(MultiWaitProcesses, AServerIsWokenByItsReplySlotThenByARequestThenByItsTimeLimit) {
  TestWorkstation workstation{workstationDescription({"roadecho"})};
  ASSERT_TRUE(workstation.start()) << workstation.output();
  std::string out;
  EXPECT_EQ(workstation.run({"waitsrv"}, &out), 0) << out;
  std::vector<std::string> wakes;
  for (const std::string& line : testLines(out))
    if (line.rfind("wake ", 0) == 0) wakes.push_back(line);
  const std::vector<std::string> expected = {
      "wake R1 HUB      result=0000 ret=00000000",
      "wake QA WAITSRV  result=0000 ret=00000000",
      "wake ETHUB      result=0000 ret=00000000",
  };
  EXPECT_EQ(wakes, expected) << out;
  workstation.stop();
  EXPECT_TRUE(workstation.runDirectoryEmpty());
}

}  // namespace
