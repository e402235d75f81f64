// Strangers at a LAN link's port while the real link is up: a connection without the key,
// with a wrong key, or replaying a proof of an earlier handshake is closed before any of its
// frames is taken; nothing it sends is re-issued and the real link stays up.
#include <gtest/gtest.h>

#include <string>

#include "host/errors.h"
#include "host/sockets.h"
#include "tests/lan/lan_pair.h"
#include "tools/lan/lan_auth.h"

namespace {

const char STRANGER_CLAIMS[2] = {'0', '1'};  // the real connector's id
const char TARGET[2] = {'0', '2'};

bool writeFrame(int fd, FrameType type, uint8_t kind, const void* body, uint32_t length) {
  FrameHeader header = frameHeader(type, kind, STRANGER_CLAIMS, TARGET, length);
  return hostTcpWrite(fd, &header, sizeof header) == 0 && hostTcpWrite(fd, body, length) == 0;
}

// The acceptor's challenge: its nonce and proof; false when none came.
bool readChallenge(int fd, LinkNonce* nonce, LinkMac* proof) {
  FrameHeader header;
  uint8_t body[CHALLENGE_BODY];
  if (hostTcpReadWithin(fd, &header, sizeof header, 5000) != 0 || header.type != FRAME_CHALLENGE ||
      header.bodyLength != CHALLENGE_BODY || hostTcpReadWithin(fd, body, CHALLENGE_BODY, 5000) != 0)
    return false;
  memcpy(nonce->data(), body, LINK_NONCE_BYTES);
  memcpy(proof->data(), body + LINK_NONCE_BYTES, LINK_MAC_BYTES);
  return true;
}

// A request for the holding server as a forwarded request frame, with a MAC of its own.
void injectRequest(int fd) {
  CprbImage image{};
  image.orvcprblen = CPRB_LENGTH;
  image.orvlevel = CPRB_LEVEL;
  image.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  image.orvverb_type = CALL_STATE_IN_PROGRESS;
  image.orvfunct = functionCode('E', 'C');
  memcpy(image.orvserver, "HOLDER  ", 8);
  memcpy(image.orvresource_origin, "STRANGER", 8);
  memcpy(image.orvpc_id, STRANGER_CLAIMS, 2);
  memcpy(image.orvdest_pc_id, TARGET, 2);
  image.orvseq = 7;
  image.orvtimeout = 30;
  writeFrame(fd, FRAME_SD, FORWARD_REQUEST, &image, sizeof image);
  LinkMac mac{};
  hostTcpWrite(fd, mac.data(), uint32_t(mac.size()));
}

// True when the other end closes the connection within a few seconds.
bool closedByPeer(int fd) {
  uint8_t byte;
  return hostTcpReadWithin(fd, &byte, 1, 5000) == HOST_ERROR_BROKEN_PIPE;
}

struct Stranger {
  const char* what;
  // The proof it answers with, given the link's key, its own nonce, the acceptor's
  // nonce, and the proof an earlier handshake with that key drew for its own nonce.
  LinkMac (*proof)(const std::string& key, const LinkNonce& own, const LinkNonce& acceptor,
                   const LinkMac& earlier);
};

void PrintTo(const Stranger& stranger, std::ostream* out) { *out << stranger.what; }

class LanStranger : public ::testing::TestWithParam<Stranger> {};

TEST_P(LanStranger, IsClosedAndTheRealLinkStaysUp) {
  LinkedWorkstations pair("", {"orvecho", "soakserver HOLDER hold"});
  ASSERT_TRUE(pair.start()) << pair.first->output() << pair.second->output();
  const LinkedPair& ports = pair.ports;
  TestWorkstation& first = *pair.first;
  TestWorkstation& second = *pair.second;
  ASSERT_EQ(pingPast(first, "02", NOT_YET_UP), "echo 0");
  std::string why, key = readLinkKeyFile(linkedPairKeyFile(ports), &why);
  ASSERT_FALSE(key.empty()) << why;

  LinkNonce own{};
  ASSERT_TRUE(freshNonce(&own));
  // An earlier handshake with the same nonce, proven with the key but never finished.
  LinkMac earlier{};
  LinkNonce earlierNonce{};
  {
    int fd = -1;
    ASSERT_EQ(hostTcpConnect(ports.secondPort, &fd), 0u);
    ASSERT_TRUE(writeFrame(fd, FRAME_HELLO, 0, own.data(), HELLO_BODY));
    LinkMac acceptorProof{};
    ASSERT_TRUE(readChallenge(fd, &earlierNonce, &acceptorProof));
    earlier = handshakeProof(key, LINK_CONNECTOR, STRANGER_CLAIMS, TARGET, earlierNonce, own);
    hostTcpClose(fd);
  }

  int fd = -1;
  ASSERT_EQ(hostTcpConnect(ports.secondPort, &fd), 0u);
  ASSERT_TRUE(writeFrame(fd, FRAME_HELLO, 0, own.data(), HELLO_BODY));
  LinkNonce acceptor{};
  LinkMac acceptorProof{};
  ASSERT_TRUE(readChallenge(fd, &acceptor, &acceptorProof));
  // The acceptor proves the key too, over this connection's nonces.
  EXPECT_TRUE(sameMac(acceptorProof.data(),
                      handshakeProof(key, LINK_ACCEPTOR, TARGET, STRANGER_CLAIMS, own, acceptor).data()));
  EXPECT_NE(acceptor, earlierNonce);
  LinkMac proof = GetParam().proof(key, own, acceptor, earlier);
  writeFrame(fd, FRAME_PROOF, 0, proof.data(), PROOF_BODY);
  injectRequest(fd);
  EXPECT_TRUE(closedByPeer(fd));
  hostTcpClose(fd);

  EXPECT_EQ(ping(first, "02", 16), "echo 16");
  EXPECT_EQ(ping(second, "01", 16), "echo 16");
  std::string out;
  second.run({"poolprobe", "elements", "HOLDER"}, &out);
  EXPECT_EQ(out, "elements 0\n");
  EXPECT_EQ(second.stop(), 0) << second.output();
  EXPECT_EQ(first.stop(), 0) << first.output();
}

INSTANTIATE_TEST_SUITE_P(
    Strangers, LanStranger,
    ::testing::Values(
        Stranger{"WithoutTheKey",
                 [](const std::string&, const LinkNonce&, const LinkNonce&, const LinkMac&) {
                   LinkMac guess{};
                   RAND_bytes(guess.data(), int(guess.size()));
                   return guess;
                 }},
        Stranger{"WithAWrongKey",
                 [](const std::string&, const LinkNonce& own, const LinkNonce& acceptor, const LinkMac&) {
                   return handshakeProof(std::string(LINK_KEY_BYTES, 'x'), LINK_CONNECTOR,
                                         STRANGER_CLAIMS, TARGET, acceptor, own);
                 }},
        Stranger{"ReplayingAnEarlierHandshake",
                 [](const std::string&, const LinkNonce&, const LinkNonce&, const LinkMac& earlier) {
                   return earlier;
                 }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
