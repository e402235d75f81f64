// Requests carried between two workstations by their communication servers: echoes of every
// size, a peer's LAN killed and started again, a forwarding that the LAN refuses, and what
// the other workstation answers written as a local answer would be.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/lan/lan_pair.h"
#include "tests/support/testchild.h"
#include "tests/trace/trace_support.h"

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
  // Until its supervisor has taken the notice of the drop, the LAN refuses what it can no
  // longer carry ("LG").
  EXPECT_EQ(pingPast(*pair.first, "02", {"echo 0", "code LG"}), "code L2");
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

namespace {

// A reply longer than a remote requester's reply areas ends that request with the code a
// local requester gets, at once rather than at its time-out.
TEST(LanLink, AReplyTooLongForARemoteRequesterEndsItWithItsCode) {
  LinkedWorkstations pair("", {"orvecho", "soakserver LONGER long"});
  ASSERT_TRUE(pair.start()) << pair.first->output() << pair.second->output();
  TestWorkstation& first = *pair.first;
  TestWorkstation& second = *pair.second;
  ASSERT_EQ(pingPast(first, "02", NOT_YET_UP), "echo 0");
  std::string out;
  first.run({"lanping", "LONGER", "02", "8", "30"}, &out);
  EXPECT_EQ(out, "code 0x01000C04\n");
  EXPECT_EQ(ping(first, "02", 16), "echo 16");
  EXPECT_EQ(second.stop(), 0) << second.output();
  EXPECT_EQ(first.stop(), 0) << first.output();
}

}  // namespace

namespace {

// A reply whose requester's workstation went out of reach meanwhile has no route: the
// communication server that re-issued the request lets its message go all the same.
TEST(LanLink, AReplyWithoutARouteLeavesNoMessageBehind) {
  LinkedWorkstations pair("", {"orvecho", "soakserver LATE late"});
  ASSERT_TRUE(pair.start()) << pair.first->output() << pair.second->output();
  TestWorkstation& first = *pair.first;
  TestWorkstation& second = *pair.second;
  ASSERT_EQ(pingPast(first, "02", NOT_YET_UP), "echo 0");
  std::thread requester([&] {
    std::string out;
    first.run({"lanping", "LATE", "02", "64", "30"}, &out);
  });
  // Probes may run slowly (under the sanitizers, on a loaded machine): the loops are bounded
  // by time, and the server answers only once told.
  auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };
  std::string held;
  for (auto end = deadline(); (held.empty() || held == "message 0\n") && std::chrono::steady_clock::now() < end;) {
    usleep(20000);
    held.clear();
    second.run({"poolprobe", "message", "LATE"}, &held);
  }
  if (held.empty() || held == "message 0\n") {
    std::ofstream(second.directory() + "/answer") << "1";
    requester.join();
    FAIL() << "the request never reached the server: " << held;
  }
  std::string message = held.substr(8, held.size() - 9);
  // The requester's LAN goes: the link drops, and its requester's wait ends.
  EXPECT_EQ(first.killProgram("LAN", SIGKILL), 1);
  requester.join();
  // The server answers now, into a workstation that has no route back.
  std::ofstream(second.directory() + "/answer") << "1";
  std::string segment;
  for (auto end = deadline(); segment != "segment 0\n" && std::chrono::steady_clock::now() < end;) {
    usleep(20000);
    segment.clear();
    second.run({"poolprobe", "segment", message}, &segment);
  }
  EXPECT_EQ(segment, "segment 0\n") << message;
  EXPECT_EQ(second.stop(), 0) << second.output();
  first.stop();
}

}  // namespace

namespace {

size_t echoRecords(const std::string& file) {
  return countWritten(file, "ORVECHO",
                      [](const std::string& header) { return header.compare(20, 2, "EC") == 0; });
}

// What the other workstation's supervisor and servers answer shows as a local answer would:
// a refused "CR" in the call's own code, not the server's; and at trace level 0 a reply that
// leaves its workstation is traced as a send of its server, one that stays is not.
TEST(LanLink, AnswersFromTheOtherWorkstationAreWrittenAsLocalOnes) {
  LinkedWorkstations pair("", {"orvecho", "ORVTRACW /T:FILE /L:T:150"});
  ASSERT_TRUE(pair.start()) << pair.first->output() << pair.second->output();
  ASSERT_EQ(pingPast(*pair.first, "02", NOT_YET_UP), "echo 0");
  struct Case {
    TestWorkstation* from;
    std::string step;
    std::string line;
  };
  const Case cases[] = {
      {pair.second.get(), "send,HUB,CR,5,0,0,0,5", "ret=01000602 srv=00000000"},
      {pair.first.get(), "send,HUB,CR,5,0,0,0,5,02", "ret=01000602 srv=00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::string out;
    EXPECT_EQ(c.from->run({"roadclient", c.step}, &out), 0) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
  const std::string trace = pair.second->directory() + "/ORVTRC02.DAT";
  size_t before = echoRecords(testReadFile(trace));
  // With the writer up the trace client says the workstation's id first.
  std::string local = ping(*pair.second, "-", 10);
  EXPECT_EQ(local.substr(local.rfind('\n') + 1), "echo 10") << local;
  EXPECT_EQ(echoRecords(testReadFile(trace)), before);
  EXPECT_EQ(ping(*pair.first, "02", 10), "echo 10");
  EXPECT_EQ(echoRecords(testReadFile(trace)), before + 1);
  EXPECT_EQ(pair.second->stop(), 0) << pair.second->output();
  pair.first->stop();
}

}  // namespace
