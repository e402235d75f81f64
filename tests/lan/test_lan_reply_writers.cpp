// Who may hand on a request of one workstation for a server on the other, past the routers:
// while the server holds it, another process completes the request's element itself and
// writes the reply into the queue a server's reply takes past the router (the LAN program's
// carry queue), or into the router's; or another process of the requester's workstation
// writes the request into its LAN program's carry queue a second time, or a request whose
// message is one of the platform's segments. None of them is carried: the server takes the
// request once, and the far requester gets its own reply.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/lan/lan_pair.h"

namespace {

// The two workstations, and a requester on the first whose request the server HOLDER on the
// second holds: its element there in element.
struct HeldRequest {
  LinkedPair ports;
  std::unique_ptr<TestWorkstation> first, second;
  std::string sent, element;
  std::thread requester;

  bool start() {
    if (!linkedPair(&ports)) return false;
    first = std::make_unique<TestWorkstation>(linkedWorkstationDescription(ports, false, {"orvecho"}) +
                                              "server HOLDER 02\n");
    second = std::make_unique<TestWorkstation>(
        linkedWorkstationDescription(ports, true, {"orvecho", "hubprobe hold HOLDER"}));
    if (!first->start() || !second->start() || pingPast(*first, "02", NOT_YET_UP) != "echo 0") return false;
    requester = std::thread([this] { first->run({"roadclient", "send,HOLDER,EC,0,2,0,2,60,02"}, &sent); });
    bool held = second->waitForOutput(" held\n");
    std::string seen = second->output();
    size_t at = seen.find(" held\n");
    if (held && at >= 8) element = seen.substr(at - 8, 8);
    return !element.empty();
  }
  // The next request lets the holder answer the first; then the requester's own reply is
  // expected, and the server has taken the two requests once each.
  void expectTheServersReply() {
    std::string next;
    first->run({"roadclient", "send,HOLDER,EC,0,2,0,2,10,02"}, &next);
    EXPECT_NE(next.find("send result=0000 ret=00000000 srv=00000000"), std::string::npos) << next;
    requester.join();
    EXPECT_NE(sent.find("send result=0000 ret=00000000 srv=00000000 rp=0 rd=2 match=1"), std::string::npos)
        << sent << second->output();
    EXPECT_TRUE(second->waitForOutput("answered 0\n")) << second->output();
    std::string seen = second->output();
    size_t taken = 0;
    for (size_t at = 0; (at = seen.find("EC from ", at)) != std::string::npos; ++at) ++taken;
    EXPECT_EQ(taken, 2u) << seen;
    EXPECT_EQ(ping(*first, "02", 16), "echo 16");
  }
  ~HeldRequest() {
    if (requester.joinable()) requester.join();
    if (second) second->stop();
    if (first) first->stop();
  }
};

struct Forgery {
  const char* what;
  const char* queue;  // queuewriter's name of the queue
};

void PrintTo(const Forgery& forgery, std::ostream* out) { *out << forgery.what; }

class LanForgedReplies : public ::testing::TestWithParam<Forgery> {};

TEST_P(LanForgedReplies, AreNotCarriedAndTheFarRequesterGetsTheServersReply) {
  HeldRequest held;
  ASSERT_TRUE(held.start()) << held.first->output() << held.second->output();
  std::string forged;
  held.second->run({"queuewriter", "forge-reply", GetParam().queue, held.element}, &forged);
  EXPECT_EQ(forged, "forged 0\n");
  held.expectTheServersReply();
}

INSTANTIATE_TEST_SUITE_P(Queues, LanForgedReplies,
                         ::testing::Values(Forgery{"IntoTheLanCarryQueue", "lan"},
                                           Forgery{"IntoTheRoutersQueue", "router"}),
                         [](const auto& info) { return std::string(info.param.what); });

// Another process of the requester's workstation writes into its LAN program's carry queue
// the held request again, or requests of its own whose message is a segment of the
// platform's.
TEST(LanCarriedRequests, AreTakenFromTheirRequesterAndWithAMessageOfTheirOwnOnly) {
  const std::vector<std::string> writes[] = {{"carry-again", "HOLDER"}, {"carry-platform", "HOLDER", "02"}};
  for (const std::vector<std::string>& write : writes) {
    SCOPED_TRACE(write[0]);
    HeldRequest held;
    ASSERT_TRUE(held.start()) << held.first->output() << held.second->output();
    std::vector<std::string> argv = {"queuewriter"};
    argv.insert(argv.end(), write.begin(), write.end());
    std::string written;
    held.first->run(argv, &written);
    EXPECT_EQ(written, "written 0\n");
    held.expectTheServersReply();
  }
}

}  // namespace
