// A server that the configuration places on the other workstation is reached by its name
// alone: the client names no destination.
#include <gtest/gtest.h>

#include "tests/lan/lan_pair.h"

namespace {

// The request must reach the echo server there, not the link router it travels through:
// only the echo server gives the bytes back. An alias travels as the name it stands for.
TEST(LanByName, AServerConfiguredOnTheOtherWorkstationAnswersByName) {
  LinkedPair ports;
  ASSERT_TRUE(linkedPair(&ports));
  TestWorkstation first(linkedWorkstationDescription(ports, false, {}) +
                        "alias ECHOES ORVECHO\nserver ORVECHO 02\nserver ECHOES 02\n");
  TestWorkstation second(linkedWorkstationDescription(ports, true, {"orvecho"}));
  ASSERT_TRUE(first.start() && second.start()) << first.output() << second.output();
  ASSERT_EQ(pingPast(first, "-", NOT_YET_UP), "echo 0");
  for (const char* name : {"ORVECHO", "ECHOES"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ping(first, "-", 0, name), "echo 0");
    EXPECT_EQ(ping(first, "-", 57500, name), "echo 57500");
  }
  // A name the configuration does not know is no server anywhere.
  EXPECT_EQ(ping(first, "-", 0, "NOSUCH"), "code L1");
}

}  // namespace
