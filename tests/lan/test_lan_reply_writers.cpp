// Who may answer a request of the other workstation: while its server holds it, another
// process of the server's workstation completes the request's element itself and writes
// the reply into the queue a server's reply takes past the router (the LAN program's carry
// queue), or into the router's. Neither is carried back: the far requester gets the
// server's own reply when it comes.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/lan/lan_pair.h"

namespace {

struct Forgery {
  const char* what;
  const char* queue;  // queuewriter's name of the queue
};

void PrintTo(const Forgery& forgery, std::ostream* out) { *out << forgery.what; }

class LanForgedReplies : public ::testing::TestWithParam<Forgery> {};

TEST_P(LanForgedReplies, AreNotCarriedAndTheFarRequesterGetsTheServersReply) {
  LinkedPair ports;
  ASSERT_TRUE(linkedPair(&ports));
  TestWorkstation first(linkedWorkstationDescription(ports, false, {"orvecho"}) + "server HOLDER 02\n");
  TestWorkstation second(linkedWorkstationDescription(ports, true, {"orvecho", "hubprobe hold HOLDER"}));
  ASSERT_TRUE(first.start() && second.start()) << first.output() << second.output();
  ASSERT_EQ(pingPast(first, "02", NOT_YET_UP), "echo 0");
  std::string sent;
  std::thread requester([&] { first.run({"roadclient", "send,HOLDER,EC,0,2,0,2,60,02"}, &sent); });
  bool held = second.waitForOutput(" held\n");
  std::string seen = second.output();
  size_t at = seen.find(" held\n");
  if (!held || at < 8) {
    requester.join();
    FAIL() << sent << seen;
  }
  std::string forged;
  second.run({"queuewriter", "forge-reply", GetParam().queue, seen.substr(at - 8, 8)}, &forged);
  EXPECT_EQ(forged, "forged 0\n");
  // The next request lets the holder answer the first.
  std::string next;
  first.run({"roadclient", "send,HOLDER,EC,0,2,0,2,10,02"}, &next);
  EXPECT_NE(next.find("send result=0000 ret=00000000 srv=00000000"), std::string::npos) << next;
  requester.join();
  EXPECT_NE(sent.find("send result=0000 ret=00000000 srv=00000000 rp=0 rd=2 match=1"), std::string::npos)
      << sent << second.output();
  EXPECT_TRUE(second.waitForOutput("answered 0\n")) << second.output();
  EXPECT_EQ(ping(first, "02", 16), "echo 16");
  second.stop();
  first.stop();
}

INSTANTIATE_TEST_SUITE_P(Queues, LanForgedReplies,
                         ::testing::Values(Forgery{"IntoTheLanCarryQueue", "lan"},
                                           Forgery{"IntoTheRoutersQueue", "router"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
