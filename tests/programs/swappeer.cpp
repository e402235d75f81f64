// swappeer PORT KEYFILE [LEVEL]: the communication server of workstation "02" on a platform
// of the other byte order. It accepts the link that workstation 01's LAN opens to PORT,
// proves the link's key, and sends shared-file requests of its desk "SWAPDESK" to
// "RECSRV##" on 01 as forwarded requests with the level LEVEL (hex, 0x2100 when not given)
// and their numbers most significant byte first: "GF" for online work, "OO", "QP", "RH" for
// each listed view, "GN" in the first and "SR". Each reply is printed as sfping prints it, its numbers read in
// the same byte order. Exit code 0 when every request was answered, 1 when the link or a
// reply failed, 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/sockets.h"
#include "tools/lan/lan_auth.h"
#include "tools/sfping/sf_request.h"

namespace {

const char SELF[2] = {'0', '2'};
const char PEER[2] = {'0', '1'};
constexpr int64_t WAIT_MS = 20000;
constexpr uint16_t PID_ON_02 = 0x0213;
constexpr uint32_t ELEMENT_ON_02 = 0x00C0FFEE;  // the requester's element there, echoed back
constexpr uint16_t REPLY_DATA = 4096;

struct Link {
  int fd = -1;
  std::string session;
  uint64_t sent = 0, received = 0;
};

bool readHandshake(int fd, FrameType type, uint8_t* body, uint32_t length) {
  FrameHeader header;
  return hostTcpReadWithin(fd, &header, sizeof header, WAIT_MS) == 0 && header.type == type &&
         header.bodyLength == length && memcmp(header.from, PEER, 2) == 0 &&
         hostTcpReadWithin(fd, body, length, WAIT_MS) == 0;
}

// The acceptor's side of the handshake: hello, challenge, proof.
bool accept(uint16_t port, const std::string& key, Link* link) {
  int listenFd = -1;
  if (hostTcpListen(port, &listenFd) != 0) return false;
  uint32_t rc = hostTcpAccept(listenFd, WAIT_MS, &link->fd);
  hostTcpClose(listenFd);
  if (rc != 0) return false;
  LinkNonce connector{}, own{};
  uint8_t challenge[CHALLENGE_BODY], proof[PROOF_BODY];
  if (!readHandshake(link->fd, FRAME_HELLO, connector.data(), HELLO_BODY) || !freshNonce(&own))
    return false;
  LinkMac mine = handshakeProof(key, LINK_ACCEPTOR, SELF, PEER, connector, own);
  memcpy(challenge, own.data(), own.size());
  memcpy(challenge + LINK_NONCE_BYTES, mine.data(), mine.size());
  FrameHeader header = frameHeader(FRAME_CHALLENGE, 0, SELF, PEER, CHALLENGE_BODY);
  if (hostTcpWrite(link->fd, &header, sizeof header) != 0 ||
      hostTcpWrite(link->fd, challenge, CHALLENGE_BODY) != 0 ||
      !readHandshake(link->fd, FRAME_PROOF, proof, PROOF_BODY))
    return false;
  LinkMac theirs = handshakeProof(key, LINK_CONNECTOR, PEER, SELF, own, connector);
  if (!sameMac(proof, theirs.data())) return false;
  link->session = sessionKey(key, connector, own);
  return true;
}

bool sendFrame(Link* link, uint8_t kind, const std::vector<uint8_t>& body) {
  FrameHeader header = frameHeader(FRAME_SD, kind, SELF, PEER, uint32_t(body.size()));
  LinkMac mac = frameMac(link->session, LINK_ACCEPTOR, link->sent++, header, body.data());
  return hostTcpWrite(link->fd, &header, sizeof header) == 0 &&
         hostTcpWrite(link->fd, body.data(), uint32_t(body.size())) == 0 &&
         hostTcpWrite(link->fd, mac.data(), uint32_t(mac.size())) == 0;
}

// The next frame of the kind, its MAC checked; frames of other kinds are passed by.
bool readFrame(Link* link, uint8_t kind, std::vector<uint8_t>* body) {
  for (;;) {
    FrameHeader header;
    LinkMac mac;
    if (hostTcpReadWithin(link->fd, &header, sizeof header, WAIT_MS) != 0 ||
        checkFrameHeader(header, SELF) != FRAME_OK)
      return false;
    body->resize(header.bodyLength);
    if (hostTcpReadWithin(link->fd, body->data(), header.bodyLength, WAIT_MS) != 0 ||
        hostTcpReadWithin(link->fd, mac.data(), uint32_t(mac.size()), WAIT_MS) != 0)
      return false;
    LinkMac expected = frameMac(link->session, LINK_CONNECTOR, link->received++, header, body->data());
    if (!sameMac(mac.data(), expected.data()) ||
        checkFrameBody(header, body->data(), header.bodyLength) != FRAME_OK)
      return false;
    if (header.type == FRAME_SD && header.kind == kind) return true;
  }
}

// 01 announces its servers once it has 02 up: then its replies have a way back.
bool waitForServer(Link* link) {
  std::vector<uint8_t> body;
  for (;;) {
    if (!readFrame(link, FORWARD_NOTICE, &body)) return false;
    CprbImage notice;
    memcpy(&notice, body.data(), sizeof notice);
    if (notice.orvfunct == FUNCTION_RESOURCES_UP &&
        memcmp(notice.orvresource_origin, SHARED_FILE_SERVER, 8) == 0)
      return true;
  }
}

struct Answer {
  std::string code;
  std::vector<uint8_t> data;
};

// One request of the desk, its parameter the 26-byte record parameter naming view.
bool ask(Link* link, uint16_t level, uint32_t sequence, char a, char b, const char* view,
         const char* data, Answer* answer) {
  uint8_t parameter[SF_PARAMETER];
  memset(parameter, ' ', sizeof parameter);
  if (view) memcpy(parameter + 2, view, strnlen(view, 8));
  uint16_t dataLength = data ? uint16_t(strlen(data)) : 0;
  CprbImage image{};
  image.orvcprblen = CPRB_LENGTH;
  image.orvlevel = level;
  image.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  image.orvverb_type = CALL_STATE_IN_PROGRESS;
  image.orvfunct = functionCode(a, b);
  image.orvtimeout = 30;
  memcpy(image.orvserver, SHARED_FILE_SERVER, 8);
  memcpy(image.orvresource_origin, "SWAPDESK", 8);
  memcpy(image.orvpc_id, SELF, 2);
  memcpy(image.orvdest_pc_id, PEER, 2);
  image.orvpid_origin = PID_ON_02;
  image.orvelement = ELEMENT_ON_02;
  image.orvseq = sequence;
  image.orvqparm = CPRB_LENGTH;
  image.orvqparml = SF_PARAMETER;
  image.orvqdata = dataLength ? CPRB_LENGTH + SF_PARAMETER : 0;
  image.orvqdatal = dataLength;
  image.orvrparml = SF_PARAMETER;
  image.orvrdatal = REPLY_DATA;
  std::vector<uint8_t> body(CPRB_LENGTH + SF_PARAMETER + dataLength);
  memcpy(body.data(), &image, sizeof image);
  memcpy(body.data() + CPRB_LENGTH, parameter, SF_PARAMETER);
  if (dataLength) memcpy(body.data() + CPRB_LENGTH + SF_PARAMETER, data, dataLength);
  if (!sendFrame(link, FORWARD_REQUEST, body) || !readFrame(link, FORWARD_REPLY, &body)) return false;
  CprbImage reply;
  memcpy(&reply, body.data(), sizeof reply);
  if (reply.orvseq != sequence || reply.orvelement != ELEMENT_ON_02) return false;
  answer->code = reply.orvretcode ? "call " + sfCodeText(reply.orvretcode) : sfCodeText(reply.orvservrc);
  const uint8_t* replied = body.data() + reply.orvrdata;
  answer->data.assign(replied, replied + reply.orvreplddlen);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: swappeer PORT KEYFILE [LEVEL]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  uint16_t port = uint16_t(std::strtoul(argv[1], nullptr, 10));
  uint16_t level = argc > 3 ? uint16_t(std::strtoul(argv[3], nullptr, 16)) : 0x2100;
  bool swapped = level >= SF_BYTE_SWAPPED_LEVEL;
  std::string why, key = readLinkKeyFile(argv[2], &why);
  Link link;
  // LAN, the connector, waits two seconds for the challenge: the crypto set-up comes first.
  if (key.empty() || !prepareHandshakes() || !accept(port, key, &link)) {
    std::fprintf(stderr, "swappeer: no link %s\n", why.c_str());
    return 1;
  }
  if (!waitForServer(&link)) {
    std::fprintf(stderr, "swappeer: %.8s was not announced\n", SHARED_FILE_SERVER);
    return 1;
  }
  uint32_t sequence = 1;
  Answer a;
  if (!ask(&link, level, sequence++, 'G', 'F', nullptr, "O", &a)) return 1;
  std::printf("GF %s\n", a.code.c_str());
  if (!ask(&link, level, sequence++, 'O', 'O', nullptr, nullptr, &a)) return 1;
  std::printf("OO %s\n", a.code.c_str());
  if (!ask(&link, level, sequence++, 'Q', 'P', nullptr, nullptr, &a)) return 1;
  std::vector<std::string> views;
  std::printf("%s\n", sfViewsLine(a.code, a.data.data(), uint32_t(a.data.size()), &views).c_str());
  for (const std::string& v : views) {
    if (!ask(&link, level, sequence++, 'R', 'H', v.c_str(), nullptr, &a)) return 1;
    std::printf("%s\n", sfDescriptionLine(v, a.code, a.data.data(), uint32_t(a.data.size()), swapped).c_str());
  }
  // A counted request, so that the statistics hold a number other than 0.
  if (views.empty() || !ask(&link, level, sequence++, 'G', 'N', views[0].c_str(), nullptr, &a)) return 1;
  std::printf("GN %s\n", a.code.c_str());
  if (!ask(&link, level, sequence++, 'S', 'R', nullptr, nullptr, &a)) return 1;
  std::printf("%s\n", sfStatisticsLine(a.code, a.data.data(), uint32_t(a.data.size()), swapped).c_str());
  hostTcpClose(link.fd);
  return 0;
}
