// A process forked from one that has loaded the platform, before either signs on, holds
// its parent's per-process tables: its sign-on is refused at once with 69, never left to
// time out on a reply that cannot find it. Its parent works as before.
#include <gtest/gtest.h>

#include <string>

#include "tests/lan/lan_pair.h"

namespace {

// Each run prints the child's line, then the parent's. The request's time-out of one
// second: a child let through would be answered "code L8" by the far workstation's road.
TEST(LanFork, AChildForkedBeforeSignOnIsRefusedAtSignOnAndItsParentWorks) {
  LinkedWorkstations pair;
  ASSERT_TRUE(pair.start()) << pair.first->output() << pair.second->output();
  ASSERT_EQ(pingPast(*pair.first, "02", NOT_YET_UP), "echo 0");
  for (const char* destination : {"02", "01"})
    for (const char* bytes : {"0", "4096"}) {
      SCOPED_TRACE(std::string(destination) + " " + bytes);
      std::string out;
      pair.first->run({"lanping", "ORVECHO", destination, bytes, "1", "fork"}, &out);
      std::string refusal = "ORVWINNT: this process was forked from one that had loaded the "
                            "platform and cannot sign on (code 69); a program of its own (exec) can\n";
      EXPECT_EQ(out, refusal + "sign-on 0x00000045\nchild failed\necho " + bytes + "\n");
    }
}

}  // namespace
