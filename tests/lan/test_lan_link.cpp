// Two workstations side by side load their communication servers, which refuse a
// workstation outside their table.
#include <gtest/gtest.h>

#include "tests/lan/lan_pair.h"

namespace {

TEST(LanLink, BothWorkstationsLoadTheirCommunicationServerAndStopCleanly) {
  LinkedWorkstations pair;
  ASSERT_TRUE(pair.start()) << pair.first->output() << pair.second->output();
  EXPECT_EQ(pair.second->stop(), 0) << pair.second->output();
  EXPECT_EQ(pair.first->stop(), 0) << pair.first->output();
}

TEST(LanLink, AWorkstationOutsideTheTableIsRefused) {
  LinkedWorkstations pair;
  ASSERT_TRUE(pair.start()) << pair.first->output() << pair.second->output();
  EXPECT_EQ(ping(*pair.first, "05", 16), "code L3");
}

}  // namespace
