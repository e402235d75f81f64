// LANLINK.CFG, the communication server's own file in the workstation directory (written
// by orvcfg): the IPv4 address and TCP port it listens on and, per peer workstation, the
// peer's id, address and port. parseLinkConfig checks the file's magic, count and size
// before it takes anything. Each link's key is a file of its own beside it (linkKeyFileName).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

constexpr const char* LINK_CFG_NAME = "LANLINK.CFG";
constexpr uint16_t MAX_LINK_PEERS = 32;

#pragma pack(push, 1)
struct LinkConfigHeader {
  char magic[4];       // "&LNK"
  uint16_t port;       // this workstation's port
  uint16_t peerCount;  // records that follow
  uint32_t address;    // this workstation's address, network byte order
};
struct LinkPeerRecord {
  char id[2];  // blank-padded workstation id
  uint16_t port;
  uint32_t address;  // network byte order
};
#pragma pack(pop)
static_assert(sizeof(LinkConfigHeader) == 12);
static_assert(offsetof(LinkConfigHeader, port) == 4);
static_assert(offsetof(LinkConfigHeader, peerCount) == 6);
static_assert(offsetof(LinkConfigHeader, address) == 8);
static_assert(sizeof(LinkPeerRecord) == 8);
static_assert(offsetof(LinkPeerRecord, port) == 2);
static_assert(offsetof(LinkPeerRecord, address) == 4);

constexpr uint32_t LINK_LOOPBACK = 0x0100007F;  // 127.0.0.1 in network byte order

struct LinkPeer {
  char id[2];
  uint16_t port;
  uint32_t address = LINK_LOOPBACK;
};

struct LinkConfig {
  uint16_t port = 0;
  uint32_t address = LINK_LOOPBACK;
  std::vector<LinkPeer> peers;
};

// The key file of the link to workstation id in the workstation directory: "LINK02.KEY",
// "LINK1.KEY" for "1 ".
inline std::string linkKeyFileName(const char id[2]) {
  std::string name = "LINK";
  name += id[0];
  if (id[1] != ' ') name += id[1];
  return name + ".KEY";
}

// The file's bytes into *config; false for a false magic, a count above the limit, a size
// that does not match the count, or a port 0.
inline bool parseLinkConfig(const std::string& bytes, LinkConfig* config) {
  *config = LinkConfig{};
  LinkConfigHeader header;
  if (bytes.size() < sizeof header) return false;
  memcpy(&header, bytes.data(), sizeof header);
  if (memcmp(header.magic, "&LNK", 4) != 0 || header.peerCount > MAX_LINK_PEERS ||
      bytes.size() != sizeof header + size_t(header.peerCount) * sizeof(LinkPeerRecord) ||
      header.port == 0)
    return false;
  config->port = header.port;
  config->address = header.address;
  for (uint16_t i = 0; i < header.peerCount; ++i) {
    LinkPeerRecord record;
    memcpy(&record, bytes.data() + sizeof header + i * sizeof record, sizeof record);
    if (record.port == 0) return false;
    LinkPeer peer{};
    memcpy(peer.id, record.id, 2);
    peer.port = record.port;
    peer.address = record.address;
    config->peers.push_back(peer);
  }
  return true;
}
inline std::string linkConfigImage(const LinkConfig& config) {
  LinkConfigHeader header{};
  memcpy(header.magic, "&LNK", 4);
  header.port = config.port;
  header.peerCount = uint16_t(config.peers.size());
  header.address = config.address;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  for (const LinkPeer& peer : config.peers) {
    LinkPeerRecord record{};
    memcpy(record.id, peer.id, 2);
    record.port = peer.port;
    record.address = peer.address;
    out.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  return out;
}
