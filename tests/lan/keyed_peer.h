// A peer that holds the link's key, played by the test: workstation "01" connecting to the
// LAN of workstation "02" (the pair's second), proving the key as LAN's connector does, and
// then sending frames of its own making under valid MACs. What comes back is read (and
// dropped) on a thread of its own unless asked not to, so that the other end never waits
// for it; closed() tells that the other end ended the connection.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/sockets.h"
#include "tools/lan/lan_auth.h"

class KeyedPeer {
 public:
  static constexpr char SELF[2] = {'0', '1'};
  static constexpr char OTHER[2] = {'0', '2'};

  ~KeyedPeer() { close(); }

  // Connects to port and proves key; false when the other end did not answer within waitMs
  // or did not prove the key, and why() then names the step that failed. drain false:
  // nothing is read after the handshake.
  bool connect(uint16_t port, const std::string& key, int64_t waitMs = 10000, bool drain = true) {
    close();
    why_.clear();
    begun_ = std::chrono::steady_clock::now();
    // LAN gives the HELLO two seconds from its accept: nothing slow goes between.
    LinkNonce own{}, other{};
    if (!prepareHandshakes() || !freshNonce(&own)) return failed("nonce", 0);
    if (uint32_t rc = hostTcpConnect(port, &fd_)) return failed("TCP connect", rc);
    if (!writeRaw(FRAME_HELLO, own.data(), HELLO_BODY)) return failed("HELLO write", 0);
    FrameHeader header;
    uint8_t challenge[CHALLENGE_BODY];
    if (uint32_t rc = hostTcpReadWithin(fd_, &header, sizeof header, waitMs))
      return failed("CHALLENGE header read", rc);
    if (header.type != FRAME_CHALLENGE || header.bodyLength != CHALLENGE_BODY)
      return failed("CHALLENGE header check", 0);
    if (uint32_t rc = hostTcpReadWithin(fd_, challenge, CHALLENGE_BODY, waitMs))
      return failed("CHALLENGE body read", rc);
    memcpy(other.data(), challenge, other.size());
    LinkMac expected = handshakeProof(key, LINK_ACCEPTOR, OTHER, SELF, own, other);
    if (!sameMac(challenge + LINK_NONCE_BYTES, expected.data())) return failed("CHALLENGE MAC", 0);
    LinkMac proof = handshakeProof(key, LINK_CONNECTOR, SELF, OTHER, other, own);
    if (!writeRaw(FRAME_PROOF, proof.data(), PROOF_BODY)) return failed("PROOF write", 0);
    session_ = sessionKey(key, own, other);
    sent_ = 0;
    closed_ = false;
    if (drain) reader_ = std::thread([this] { drainAll(); });
    return true;
  }

  // A frame under its MAC, numbered as the link numbers them.
  bool send(FrameType type, uint8_t kind, const std::vector<uint8_t>& body) {
    FrameHeader header = frameHeader(type, kind, SELF, OTHER, uint32_t(body.size()));
    return sendWith(header, body);
  }
  bool sendWith(const FrameHeader& header, const std::vector<uint8_t>& body) {
    LinkMac mac = frameMac(session_, LINK_CONNECTOR, sent_++, header, body.data());
    return hostTcpWrite(fd_, &header, sizeof header) == 0 &&
           (body.empty() || hostTcpWrite(fd_, body.data(), uint32_t(body.size())) == 0) &&
           hostTcpWrite(fd_, mac.data(), uint32_t(mac.size())) == 0;
  }

  // Waits up to waitMs for the other end to end the connection.
  bool closedWithin(int64_t waitMs) {
    for (int64_t waited = 0; waited < waitMs && !closed_; waited += 10) usleep(10000);
    return closed_;
  }
  // Reads (without draining before) until the other end ends the connection; false when it
  // did not within waitMs of quiet.
  bool readToEnd(int64_t waitMs) {
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(waitMs)) <= 0) return false;
      if (::read(fd_, buffer.data(), buffer.size()) <= 0) return true;
    }
  }
  int fd() const { return fd_; }
  // The step at which the last connect failed, with its host code; empty after a success.
  const std::string& why() const { return why_; }

  void close() {
    if (fd_ >= 0) hostTcpShutdown(fd_);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) hostTcpClose(fd_);
    fd_ = -1;
  }

 private:
  bool failed(const char* step, uint32_t rc) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun_);
    why_ = std::string(step) + " failed" + (rc ? " (host code " + std::to_string(rc) + ")" : "") +
           " after " + std::to_string(spent.count()) + " ms";
    return false;
  }
  bool writeRaw(FrameType type, const void* body, uint32_t length) {
    FrameHeader header = frameHeader(type, 0, SELF, OTHER, length);
    return hostTcpWrite(fd_, &header, sizeof header) == 0 && hostTcpWrite(fd_, body, length) == 0;
  }
  void drainAll() {
    std::vector<uint8_t> buffer(1 << 16);
    while (::read(fd_, buffer.data(), buffer.size()) > 0) {
    }
    closed_ = true;
  }

  int fd_ = -1;
  std::string session_;
  uint64_t sent_ = 0;
  std::atomic<bool> closed_{false};
  std::thread reader_;
  std::string why_;
  std::chrono::steady_clock::time_point begun_;
};

// A block as a peer's frame carries it: areas as offsets, origin the peer.
inline CprbImage peerBlock(FunctionCode code, const char* server, uint8_t state) {
  CprbImage image{};
  image.orvcprblen = CPRB_LENGTH;
  image.orvlevel = CPRB_LEVEL;
  image.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  image.orvverb_type = state;
  image.orvfunct = code;
  memcpy(image.orvserver, server, 8);
  memcpy(image.orvresource_origin, "PEERTEST", 8);
  memcpy(image.orvpc_id, KeyedPeer::SELF, 2);
  memcpy(image.orvdest_pc_id, KeyedPeer::OTHER, 2);
  image.orvtimeout = 30;
  return image;
}

inline std::vector<uint8_t> bodyOf(const CprbImage& image, size_t extra = 0) {
  std::vector<uint8_t> body(CPRB_LENGTH + extra, 0x41);
  memcpy(body.data(), &image, sizeof image);
  return body;
}
