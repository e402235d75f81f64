// What a peer holding the link's key, or a stranger on the port, can do to a workstation:
// frames whose areas run past their body or that speak for another workstation lose the
// peer its link, silent connections hold up nobody's handshake, and a peer that stops
// reading loses its link while the workstation goes on serving.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/sockets.h"
#include "tests/lan/keyed_peer.h"
#include "tests/lan/lan_pair.h"

namespace {

// Workstation "02" with HUB, LAN and the echo server; the test is its peer "01".
struct PeerSide {
  LinkedPair ports;
  std::unique_ptr<TestWorkstation> unused, served;
  std::string key;

  explicit PeerSide(const std::vector<std::string>& programs = {"orvecho"}) {
    EXPECT_TRUE(linkedPair(&ports));
    // The first only writes the pair's key file.
    unused = std::make_unique<TestWorkstation>(linkedWorkstationDescription(ports, false));
    served = std::make_unique<TestWorkstation>(linkedWorkstationDescription(ports, true, programs));
  }
  bool start() {
    if (!unused->write() || !served->start()) return false;
    std::string why;
    key = readLinkKeyFile(linkedPairKeyFile(ports), &why);
    return !key.empty();
  }
  // The echo server of "02" answers its own workstation.
  std::string localPing() {
    std::string out;
    served->run({"orvping", "-n", "3"}, &out);
    return out;
  }
};

constexpr const char* ECHOED = "ORVECHO answered 3 requests of 64 bytes\n";

struct BadFrame {
  const char* what;
  FrameType type;
  uint8_t kind;
  std::vector<uint8_t> (*body)();
};

void PrintTo(const BadFrame& frame, std::ostream* out) { *out << frame.what; }

class LanPeerFrames : public ::testing::TestWithParam<BadFrame> {};

// Each frame passes its MAC but not the checks of its body: the link is closed before
// anything of it is used, the workstation goes on, and the peer may link again.
TEST_P(LanPeerFrames, CloseTheLinkAndLeaveTheWorkstationServing) {
  PeerSide side;
  ASSERT_TRUE(side.start()) << side.served->output();
  KeyedPeer peer;
  ASSERT_TRUE(peer.connect(side.ports.secondPort, side.key))
      << peer.why() << "\n" << side.served->output();
  ASSERT_TRUE(peer.send(GetParam().type, GetParam().kind, GetParam().body()));
  EXPECT_TRUE(peer.closedWithin(20000));
  EXPECT_EQ(side.localPing(), ECHOED);
  KeyedPeer again;
  EXPECT_TRUE(again.connect(side.ports.secondPort, side.key))
      << again.why() << "\n" << side.served->output();
  again.close();
  EXPECT_EQ(side.served->stop(), 0) << side.served->output();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LanPeerFrames,
    ::testing::Values(
        // A notice that claims areas behind its block: nothing of the body is there.
        BadFrame{"NoticeWithAreas", FRAME_BD, 0,
                 [] {
                   CprbImage notice = peerBlock(FUNCTION_RESOURCES_UP, "HUB     ", CALL_STATE_ONE_WAY);
                   notice.orvqparml = 0xFFFF;
                   notice.orvqdatal = 0xFFFF;
                   return bodyOf(notice);
                 }},
        // A notice that declares this workstation's own echo server down.
        BadFrame{"NoticeForThisWorkstation", FRAME_BD, 0,
                 [] {
                   CprbImage notice = peerBlock(FUNCTION_RESOURCES_DOWN, "HUB     ", CALL_STATE_ONE_WAY);
                   memcpy(notice.orvresource_origin, "ORVECHO ", 8);
                   memcpy(notice.orvpc_id, KeyedPeer::OTHER, 2);
                   return bodyOf(notice);
                 }},
        // The same as a notice for the supervisor.
        BadFrame{"SupervisorNoticeForThisWorkstation", FRAME_SD, FORWARD_NOTICE,
                 [] {
                   CprbImage notice = peerBlock(FUNCTION_RESOURCES_DOWN, "HUB     ", CALL_STATE_ONE_WAY);
                   memcpy(notice.orvresource_origin, "ORVECHO ", 8);
                   memcpy(notice.orvpc_id, KeyedPeer::OTHER, 2);
                   return bodyOf(notice);
                 }}),
    [](const auto& info) { return std::string(info.param.what); });

// Silent connections on the port, more than one address may hold: the peer's handshake is
// answered beside them, and they are closed once their wait is over.
TEST(LanStrangers, SilentConnectionsHoldUpNoHandshake) {
  PeerSide side;
  ASSERT_TRUE(side.start()) << side.served->output();
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) {
    int fd = -1;
    ASSERT_EQ(hostTcpConnect(side.ports.secondPort, &fd), 0u);
    silent.push_back(fd);
  }
  KeyedPeer peer;
  EXPECT_TRUE(peer.connect(side.ports.secondPort, side.key, 10000))
      << peer.why() << "\n" << side.served->output();
  // Each stranger is closed after its wait; none of them ever sent a byte.
  for (int fd : silent) {
    uint8_t byte;
    EXPECT_EQ(hostTcpReadWithin(fd, &byte, 1, 20000), HOST_ERROR_BROKEN_PIPE);
    hostTcpClose(fd);
  }
  EXPECT_FALSE(peer.closedWithin(100));
  EXPECT_EQ(side.localPing(), ECHOED);
  peer.close();
  EXPECT_EQ(side.served->stop(), 0) << side.served->output();
}

// More silent connections from one address than it may have waiting (16): the one past
// them is closed at once, long before a handshake's wait of 2 seconds would end it; once
// the others' waits are over, the peer from that address links as before.
TEST(LanStrangers, AnAddressPastItsHandshakeLimitIsRefusedAtOnce) {
  PeerSide side;
  ASSERT_TRUE(side.start()) << side.served->output();
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) {
    int fd = -1;
    ASSERT_EQ(hostTcpConnect(side.ports.secondPort, &fd), 0u);
    silent.push_back(fd);
  }
  int extra = -1;
  ASSERT_EQ(hostTcpConnect(side.ports.secondPort, &extra), 0u);
  uint8_t byte;
  EXPECT_EQ(hostTcpReadWithin(extra, &byte, 1, 1000), HOST_ERROR_BROKEN_PIPE);
  hostTcpClose(extra);
  EXPECT_TRUE(side.served->waitForOutput("too many handshakes from its address"))
      << side.served->output();
  for (int fd : silent) {
    EXPECT_EQ(hostTcpReadWithin(fd, &byte, 1, 20000), HOST_ERROR_BROKEN_PIPE);
    hostTcpClose(fd);
  }
  KeyedPeer peer;
  EXPECT_TRUE(peer.connect(side.ports.secondPort, side.key, 10000))
      << peer.why() << "\n" << side.served->output();
  EXPECT_FALSE(peer.closedWithin(100));
  EXPECT_EQ(side.localPing(), ECHOED);
  peer.close();
  EXPECT_EQ(side.served->stop(), 0) << side.served->output();
}

// Silent connections from four addresses, as many as each may have waiting (16): with 64
// handshakes waiting in all, a connection from a fifth address is closed at once as well;
// once their waits are over, the peer links as before.
TEST(LanStrangers, PastTheHandshakesOfAllAddressesOneIsRefusedAtOnce) {
  PeerSide side;
  ASSERT_TRUE(side.start()) << side.served->output();
  // 127.0.0.2 and on, in network order.
  auto loopback = [](uint8_t last) { return uint32_t(127) | uint32_t(last) << 24; };
  std::vector<int> silent;
  for (uint8_t source = 2; source < 6; ++source)
    for (int i = 0; i < 16; ++i) {
      int fd = -1;
      ASSERT_EQ(hostTcpConnectFrom(loopback(source), HOST_TCP_LOOPBACK, side.ports.secondPort, &fd), 0u);
      silent.push_back(fd);
    }
  int extra = -1;
  ASSERT_EQ(hostTcpConnectFrom(loopback(6), HOST_TCP_LOOPBACK, side.ports.secondPort, &extra), 0u);
  uint8_t byte;
  EXPECT_EQ(hostTcpReadWithin(extra, &byte, 1, 1000), HOST_ERROR_BROKEN_PIPE);
  hostTcpClose(extra);
  EXPECT_TRUE(side.served->waitForOutput("too many handshakes waiting")) << side.served->output();
  for (int fd : silent) {
    EXPECT_EQ(hostTcpReadWithin(fd, &byte, 1, 20000), HOST_ERROR_BROKEN_PIPE);
    hostTcpClose(fd);
  }
  KeyedPeer peer;
  EXPECT_TRUE(peer.connect(side.ports.secondPort, side.key, 10000))
      << peer.why() << "\n" << side.served->output();
  EXPECT_FALSE(peer.closedWithin(100));
  EXPECT_EQ(side.localPing(), ECHOED);
  peer.close();
  EXPECT_EQ(side.served->stop(), 0) << side.served->output();
}

// A peer that takes no more frames: what this workstation sends it piles up until the send
// is given up; the peer loses its link, and the workstation goes on serving.
TEST(LanPeerThatStopsReading, LosesItsLink) {
  PeerSide side({"orvecho"});
  ASSERT_TRUE(side.start()) << side.served->output();
  KeyedPeer peer;
  ASSERT_TRUE(peer.connect(side.ports.secondPort, side.key, 10000, false))
      << peer.why() << "\n" << side.served->output();
  // Once the supervisor has the peer up, one-way requests of 50,000 bytes for a server on
  // the peer, far more than the connection's buffers hold.
  std::string out;
  for (int i = 0; i < LINK_TRIES && out.compare(0, 9, "sent 1 0\n") != 0; ++i) {
    out.clear();
    side.served->run({"lanonewayclient", "ONEWAYSV", "01", "1"}, &out);
    if (out.compare(0, 9, "sent 1 0\n") != 0) usleep(LINK_PAUSE_US);
  }
  ASSERT_EQ(out.compare(0, 9, "sent 1 0\n"), 0) << out;
  side.served->run({"lanonewayclient", "ONEWAYSV", "01", "300", "50000"}, &out);
  EXPECT_TRUE(side.served->waitForOutput("01 does not take its frames")) << side.served->output();
  EXPECT_EQ(side.localPing(), ECHOED);
  EXPECT_TRUE(peer.readToEnd(20000));
  EXPECT_EQ(side.served->stop(), 0) << side.served->output();
}

// Frames of random makes under valid MACs, from a peer that links again whenever its link
// is closed: nothing crashes and the workstation still serves. ORV_LAN_FUZZ_COUNT sets how
// many (default 1,000; the sanitized build is the place for a long run).
TEST(LanPeerFuzz, RandomFramesEndNothing) {
  long count = 1000;
  if (const char* asked = getenv("ORV_LAN_FUZZ_COUNT")) count = atol(asked);
  unsigned seed = unsigned(time(nullptr));
  if (const char* asked = getenv("ORV_LAN_FUZZ_SEED")) seed = unsigned(atol(asked));
  PeerSide side;
  ASSERT_TRUE(side.start()) << side.served->output();
  std::mt19937 random(seed);
  auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
  // Codes that change this workstation for good when a peer may rightly send them (a stop,
  // the clock, the workstation of a name, the manager's filter) are left out.
  const char* const codes[] = {"EC", "&&", "**", "Z1", "Z3", "Z5", "ZN", "SI", "IN", "BD",
                               "SD", "SN", "QQ", "OW", "LG", "ZA", "RT"};
  const char* const names[] = {"HUB     ", "ORVECHO ", "LAN     ", "SMGR    ", "NOBODY  ", "ORVE####"};
  KeyedPeer peer;
  long sent = 0, links = 0;
  for (long n = 0; n < count; ++n) {
    if (peer.fd() < 0 || peer.closedWithin(0)) {
      bool linked = false;
      for (int i = 0; i < LINK_TRIES && !linked; ++i) {
        linked = peer.connect(side.ports.secondPort, side.key);
        if (!linked) usleep(LINK_PAUSE_US);
      }
      ASSERT_TRUE(linked) << "seed " << seed << " frame " << n << ": " << peer.why() << "\n"
                          << side.served->output();
      ++links;
    }
    const char* code = codes[pick(sizeof codes / sizeof *codes)];
    uint8_t kind = uint8_t(pick(4));
    FrameType type = pick(5) == 0 ? FRAME_BD : FRAME_SD;
    uint8_t state = kind == FORWARD_REPLY ? CALL_STATE_COMPLETED
                    : kind == FORWARD_REQUEST ? CALL_STATE_IN_PROGRESS : CALL_STATE_ONE_WAY;
    CprbImage image = peerBlock(functionCode(code[0], code[1]), names[pick(6)], state);
    uint16_t parameter = uint16_t(pick(3) ? pick(64) : random());
    uint16_t data = uint16_t(pick(3) ? pick(2000) : random());
    if (type == FRAME_BD) parameter = data = 0;
    size_t areas = size_t(parameter) + data;
    if (areas > 60000) areas = pick(3000);
    image.orvqparml = parameter;
    image.orvqdatal = data;
    image.orvqparm = parameter ? CPRB_LENGTH : 0;
    image.orvqdata = data ? CPRB_LENGTH + parameter : 0;
    image.orvrparml = uint16_t(pick(100));
    image.orvrdatal = uint16_t(pick(3000));
    if (kind == FORWARD_REPLY) {
      image.orvrparml = parameter;
      image.orvrepldplen = uint16_t(parameter ? pick(parameter + 2u) : 0);
      image.orvrdatal = data;
      image.orvreplddlen = data;
      image.orvrparm = CPRB_LENGTH;
      image.orvrdata = CPRB_LENGTH + parameter;
      image.orvqparml = image.orvqdatal = 0;
      image.orvqparm = image.orvqdata = 0;
      memcpy(image.orvpc_id, KeyedPeer::OTHER, 2);
      image.orvelement = uint32_t(random());
    }
    image.orvpid_origin = uint16_t(random());
    image.orvpid_dest = uint16_t(pick(2) ? 0 : random());
    image.orv_flags = uint8_t(random());
    image.orvseq = uint32_t(random());
    if (pick(6) == 0) memcpy(image.orvpc_id, pick(2) ? KeyedPeer::OTHER : "03", 2);
    if (pick(4) == 0) memcpy(image.orvresource_origin, names[pick(6)], 8);
    std::vector<uint8_t> body = bodyOf(image, areas);
    // Now and then a byte anywhere in the block, or a body of another length.
    if (pick(3) == 0) body[pick(CPRB_LENGTH)] = uint8_t(random());
    if (pick(10) == 0) body.resize(CPRB_LENGTH + pick(200));
    // A send that fails met the end of a link closed for an earlier frame: the next goes
    // on a new one.
    if (peer.send(type, kind, body))
      ++sent;
    else
      peer.close();
  }
  peer.close();
  printf("LAN fuzz: %ld frames sent of %ld on %ld links, seed %u\n", sent, count, links, seed);
  EXPECT_EQ(side.localPing(), ECHOED);
  KeyedPeer again;
  EXPECT_TRUE(again.connect(side.ports.secondPort, side.key))
      << again.why() << "\n" << side.served->output();
  again.close();
  EXPECT_EQ(side.served->stop(), 0) << side.served->output();
}

}  // namespace
