// One-way requests carried between two workstations: a client on one sends them to the
// server ONEWAYSV on the other, then asks it across how many arrived whole.
#include <gtest/gtest.h>

#include "tests/lan/lan_pair.h"

namespace {

TEST(LanOneWay, OneWayRequestsReachTheServerOnTheOtherWorkstationBothWays) {
  LinkedPair ports;
  ASSERT_TRUE(linkedPair(&ports));
  TestWorkstation first(linkedWorkstationDescription(ports, false, {"orvecho", "onewaysrv"}));
  TestWorkstation second(linkedWorkstationDescription(ports, true, {"orvecho", "onewaysrv"}));
  ASSERT_TRUE(first.start() && second.start()) << first.output() << second.output();
  struct Way {
    TestWorkstation* from;
    const char* to;
  };
  for (const Way& way : {Way{&first, "02"}, Way{&second, "01"}}) {
    ASSERT_EQ(pingPast(*way.from, way.to, NOT_YET_UP), "echo 0") << way.to;
    std::string out;
    ASSERT_EQ(way.from->run({"lanonewayclient", "ONEWAYSV", way.to, "5"}, &out), 0) << out;
    EXPECT_EQ(out, "sent 5 0\nreceived 5 5\n") << way.to;
    // Large data with a parameter; the counts go on from the first round: none held back.
    out.clear();
    ASSERT_EQ(way.from->run({"lanonewayclient", "ONEWAYSV", way.to, "3", "30000", "40"}, &out), 0)
        << out;
    EXPECT_EQ(out, "sent 3 0\nreceived 8 8\n") << way.to;
  }
}

}  // namespace
