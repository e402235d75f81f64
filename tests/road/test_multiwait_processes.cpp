// The multi-source wait between real processes: a server inside a workstation of HUB and
// ROADECHO waits in GETREQ32 on a reply slot of its own and on requests at once, and is woken
// first by the reply and then by a request; its "WM" with a time limit ends with "TE". A "WM"
// whose cancel handle is no event is refused, and the caller goes on.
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

TEST(MultiWaitProcesses, AWaitWithACancelHandleThatIsNoEventIsRefusedWithP2) {
  TestWorkstation workstation{workstationDescription()};
  ASSERT_TRUE(workstation.start()) << workstation.output();
  struct Case {
    const char* kind;
    const char* expected;
  };
  const Case cases[] = {
      {"zero", "cancel zero result=5032 servrc=01005032 replied=--"},
      {"number", "cancel number result=5032 servrc=01005032 replied=--"},
      {"mutex", "cancel mutex result=5032 servrc=01005032 replied=--"},
      {"closed", "cancel closed result=5032 servrc=01005032 replied=--"},
      {"posted", "cancel posted result=0000 servrc=00000000 replied=NC"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(workstation.run({"waitsrv", "cancel", c.kind}, &out), 0) << c.kind << ": " << out;
    std::vector<std::string> lines = testLines(out);
    EXPECT_TRUE(!lines.empty() && lines.back() == c.expected) << out;
  }
  workstation.stop();
  EXPECT_TRUE(workstation.runDirectoryEmpty());
}

// A sign-off by another thread ends every wait with a list, whatever its items; a dropped
// semaphore slot ends the waits on it at once.
TEST(MultiWaitProcesses, ASignOffEndsEveryWaitWithAListAndADropEndsTheWaitsOnItsSlot) {
  TestWorkstation workstation{workstationDescription()};
  ASSERT_TRUE(workstation.start()) << workstation.output();
  struct Case {
    const char* list;
    const char* expected;
  };
  const Case cases[] = {
      {"requests", "signoff requests woken EJ result=0402 ret=01000402"},
      {"timer", "signoff timer woken EJ result=0402 ret=01000402"},
      {"semaphore", "signoff semaphore woken EJ result=0402 ret=01000402"},
      {"drop", "signoff drop woken S* result=5034 ret=00000000"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(workstation.run({"waitsrv", "signoff", c.list}, &out), 0) << c.list << ": " << out;
    std::vector<std::string> lines = testLines(out);
    std::string last = lines.empty() ? "" : lines.back();
    std::string want = c.expected;
    if (auto star = want.find('*'); star != std::string::npos && last.size() == want.size())
      last[star] = '*';
    EXPECT_EQ(last, want) << out;
  }
  workstation.stop();
  EXPECT_TRUE(workstation.runDirectoryEmpty());
}

}  // namespace
