// A process forked from one that has loaded the platform, before either signs on, is a
// process of its own once it signs on: a reply from the other workstation finds it, as it
// finds its parent.
#include <gtest/gtest.h>

#include <string>

#include "tests/lan/lan_pair.h"

namespace {

// Each run prints the child's line, then the parent's. The request's time-out of one
// second: a child the far workstation's road cannot reach is answered "code L8".
TEST(LanFork, AChildForkedBeforeSignOnReachesTheOtherWorkstationAsItsParentDoes) {
  LinkedWorkstations pair;
  ASSERT_TRUE(pair.start()) << pair.first->output() << pair.second->output();
  ASSERT_EQ(pingPast(*pair.first, "02", NOT_YET_UP), "echo 0");
  for (const char* destination : {"02", "01"})
    for (const char* bytes : {"0", "4096"}) {
      SCOPED_TRACE(std::string(destination) + " " + bytes);
      std::string out;
      pair.first->run({"lanping", "ORVECHO", destination, bytes, "1", "fork"}, &out);
      std::string echo = std::string("echo ") + bytes + "\n";
      EXPECT_EQ(out, echo + echo);
    }
}

}  // namespace
