// A server that registers on one workstation once the link stands is announced on the other
// through both LANs: the supervisor there hands its applications "&&" about the server, and
// its entry there holds the server's process until the server ends, whether its
// configuration places the server on that workstation or not (then the entry is freed).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/lan/lan_pair.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"

namespace {

TEST(LanNotices, AServerThatRegistersOnTheOtherWorkstationIsAnnouncedHere) {
  struct Case {
    const char* placement;  // the first workstation's statement for the server, if any
    const char* ended;      // its entry there once the server ended
  };
  for (const Case& c : {Case{"server ORVECHO 02\n", "iit ORVECHO 02 state 0 process 0\n"},
                        Case{"", "iit ORVECHO 02 none\n"}}) {
    SCOPED_TRACE(*c.placement ? "placed" : "not placed");
    LinkedPair ports;
    ASSERT_TRUE(linkedPair(&ports));
    TestWorkstation first(linkedWorkstationDescription(ports, false, {"orvecho"}) + c.placement);
    TestWorkstation second(linkedWorkstationDescription(ports, true, {}));
    ASSERT_TRUE(first.start() && second.start()) << first.output() << second.output();
    // The link stands once the first reaches the second's LAN by its echo: the second has none.
    ASSERT_EQ(pingPast(second, "01", NOT_YET_UP), "echo 0");
    std::string ready = first.directory() + "/watching";
    TestChild watch("noticewatch", {"&&", "ORVECHO", "02", "20", ready}, first.environment());
    for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(ready));
    // Registered now, it is announced by the second supervisor to its routers, which LAN
    // spreads to its peers.
    TestChild echo("orvecho", {}, second.environment());
    EXPECT_EQ(0, watch.finish()) << first.output() << second.output();
    // Both tables name the same process: the one the second supervisor registered.
    auto entry = [](TestWorkstation& ws) {
      std::string out;
      ws.run({"supfnclient", "in", "iit,ORVECHO,02"}, &out);
      return out.substr(out.find('\n') + 1);  // after the sign-on's line
    };
    std::string here, there = entry(second);
    ASSERT_EQ(there.rfind("iit ORVECHO 02 state 1 process ", 0), 0u) << there;
    ASSERT_NE(there, "iit ORVECHO 02 state 1 process 0\n");
    for (int i = 0; i < 500 && (here = entry(first)) != there; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(here, there);
    // Ended by a signal, its exit list announces its end; the other supervisor hears of it.
    hostChildSignal(&echo.child, SIGTERM);
    echo.finish();
    for (int i = 0; i < 300 && (here = entry(first)) != c.ended; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(here, c.ended) << first.output() << second.output();
    second.stop();
    first.stop();
  }
}

// A "ZN" handed over to a server reaches the process it names as a one-way request under its
// event id, on the sender's own workstation and across the link.
TEST(LanNotices, AHandedOverNoticeReachesTheNamedProcessUnderItsEventId) {
  LinkedPair ports;
  ASSERT_TRUE(linkedPair(&ports));
  TestWorkstation first(linkedWorkstationDescription(ports, false, {"orvecho"}));
  TestWorkstation second(linkedWorkstationDescription(ports, true, {"orvecho"}));
  ASSERT_TRUE(first.start() && second.start()) << first.output() << second.output();
  ASSERT_EQ(pingPast(first, "02", NOT_YET_UP), "echo 0");
  struct Way {
    TestWorkstation* to;
    const char* id;
    const char* byte;
  };
  for (const Way& way : {Way{&first, "01", "7"}, Way{&second, "02", "9"}}) {
    SCOPED_TRACE(way.id);
    std::string base = first.directory() + "/handover-" + way.id;
    TestChild waiter("handover", {"wait", "WAITER01", "SC", base + ".pid", base + ".out"}, way.to->environment());
    for (int i = 0; i < 1000 && !std::filesystem::exists(base + ".pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(base + ".pid"));
    std::string out;
    EXPECT_EQ(0, first.run({"handover", "send", way.id, base + ".pid", "SC", way.byte}, &out));
    EXPECT_EQ("sent 0\n", out);
    EXPECT_EQ(0, waiter.finish());
    EXPECT_EQ(std::string("SC ") + way.byte + " from HANDOVER one way\n", testReadFile(base + ".out"));
  }
}

// A server killed outside its exit list while a request of the other workstation waits in
// its queue: once a program of its workstation finds it dead, the request ends "L5" for the
// far client, not as if it had been answered.
TEST(LanNotices, ARequestOfTheOtherWorkstationToAKilledServerEndsL5ThereToo) {
  LinkedPair ports;
  ASSERT_TRUE(linkedPair(&ports));
  TestWorkstation first(linkedWorkstationDescription(ports, false, {"orvecho"}) + "server HOLDER 02\n");
  TestWorkstation second(linkedWorkstationDescription(ports, true, {"orvecho"}));
  ASSERT_TRUE(first.start() && second.start()) << first.output() << second.output();
  ASSERT_EQ(pingPast(first, "02", NOT_YET_UP), "echo 0");
  // "stall": registered, it takes no request, so the far client's stays in its queue.
  TestChild holder("soakserver", {"HOLDER", "stall"}, second.environment());
  std::string entry;
  for (int i = 0; i < 500 && entry.find("iit HOLDER 02 state 1 ") == std::string::npos; ++i) {
    entry.clear();
    first.run({"supfnclient", "in", "iit,HOLDER,02"}, &entry);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(entry.find("iit HOLDER 02 state 1 "), std::string::npos) << entry;
  std::string sent;
  std::thread client([&] { first.run({"roadclient", "send,HOLDER,EC,0,8,0,8,30,02"}, &sent); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  hostChildSignal(&holder.child, SIGKILL);
  holder.finish();
  // A program that attaches there reaps the dead server and ends what it was to answer.
  std::string attach;
  second.run({"supfnclient", "in"}, &attach);
  client.join();
  EXPECT_NE(sent.find("send result=4C35 ret=01004C35"), std::string::npos) << sent << second.output();
  second.stop();
  first.stop();
}

}  // namespace
