// Requests carried between two workstations by their communication servers: echoes of every
// size, a peer's LAN killed and started again, and a forwarding that the LAN refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/lan/lan_pair.h"
#include "tests/support/testchild.h"

namespace {

TEST(LanLink, AnEchoServerOnTheOtherWorkstationAnswersEverySize) {
  LinkedWorkstations pair;
  ASSERT_TRUE(pair.start()) << pair.first->output() << pair.second->output();
  ASSERT_EQ(pingPast(*pair.first, "02", NOT_YET_UP), "echo 0");
  for (size_t bytes : {size_t(1), size_t(64), size_t(4096), size_t(30000), size_t(57500)})
    EXPECT_EQ(ping(*pair.first, "02", bytes), "echo " + std::to_string(bytes)) << bytes;
  // And the other way.
  ASSERT_EQ(pingPast(*pair.second, "01", NOT_YET_UP), "echo 0");
  EXPECT_EQ(ping(*pair.second, "01", 57500), "echo 57500");
}

// A request for the LAN program itself, of a function it does not serve, is answered "P1"
// by the LAN it names, also when that LAN is the one that carries it from the other
// workstation; neither the answer nor what follows it is lost.
TEST(LanLink, ALanAnswersARequestOfAFunctionItDoesNotServe) {
  LinkedWorkstations pair;
  ASSERT_TRUE(pair.start()) << pair.first->output() << pair.second->output();
  ASSERT_EQ(pingPast(*pair.first, "02", NOT_YET_UP), "echo 0");
  ASSERT_EQ(pingPast(*pair.second, "01", NOT_YET_UP), "echo 0");
  struct Case {
    TestWorkstation* from;
    const char* destination;
    size_t bytes;
  } cases[] = {
      {pair.first.get(), "02", 0},     {pair.first.get(), "02", 30000},
      {pair.second.get(), "01", 0},    {pair.second.get(), "01", 57500},
      {pair.first.get(), "01", 0},     {pair.second.get(), "02", 100},
  };
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.destination) + " " + std::to_string(c.bytes));
      EXPECT_EQ(ping(*c.from, c.destination, c.bytes, "LAN"), "server P1");
    }
  EXPECT_EQ(ping(*pair.first, "02", 57500), "echo 57500");
  EXPECT_EQ(ping(*pair.second, "01", 57500), "echo 57500");
}

TEST(LanLink, AKilledPeerLanEndsRequestsWithL2UntilItIsBack) {
  LinkedWorkstations pair;
  ASSERT_TRUE(pair.start()) << pair.first->output() << pair.second->output();
  ASSERT_EQ(pingPast(*pair.first, "02", NOT_YET_UP), "echo 0");
  ASSERT_EQ(pair.second->killProgram("LAN", SIGKILL), 1);
  EXPECT_EQ(pingPast(*pair.first, "02", {"echo 0"}), "code L2");
  TestChild again("LAN", {}, pair.second->environment());
  EXPECT_EQ(pingPast(*pair.first, "02", NOT_YET_UP), "echo 0");
  EXPECT_EQ(ping(*pair.first, "02", 2000), "echo 2000");
  pair.second->stop();
  again.finish();
}

TEST(LanLink, AForwardingTheLanRefusesEndsWithLG) {
  LinkedWorkstations pair("/R");
  ASSERT_TRUE(pair.start()) << pair.first->output() << pair.second->output();
  EXPECT_EQ(pingPast(*pair.first, "02", NOT_YET_UP), "code LG");
}

}  // namespace
