// LAN: the communication server "LAN     ". It registers as the workstation's LAN router
// ("RT"), keeps a TCP link to each peer named in LANLINK.CFG (each proven with the link's
// key before a frame is taken, every frame then under a MAC), reports a peer
// up ("&&") or down ("**") to its supervisor, and carries the supervisor's "SD" forwarding
// requests and "BD" notices. A request from a peer is re-issued here as a platform copy, and
// its server's reply comes back into this program's carry queue, as do requests and one-way
// requests of requesters here (past the router, see runtime/link_road.h); a reply from a
// peer goes to its requester's element as this process's platform-copy reply.
// An "SD" it cannot carry is answered with server return code -1, a request of any other
// function it does not serve with "P1". Switch /R refuses every "SD" (for trying the
// refusal path).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "host/namespace.h"
#include "host/sockets.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/dispatcher.h"
#include "runtime/elements.h"
#include "runtime/errorlog.h"
#include "runtime/link_road.h"
#include "runtime/queued_messages.h"
#include "runtime/lookups.h"
#include "portability/memory.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "runtime/request_state.h"
#include "runtime/requests.h"
#include "supervisor/service/service_wrapper.h"
#include "tools/lan/lan_auth.h"
#include "tools/lan/lan_config.h"
#include "tools/lan/lan_frames.h"

namespace {

const char SUPERVISOR[8] = {'H', 'U', 'B', ' ', ' ', ' ', ' ', ' '};
const char OWN_NAME[8] = {'L', 'A', 'N', ' ', ' ', ' ', ' ', ' '};
constexpr FunctionCode FUNCTION_SD = functionCode('S', 'D');
constexpr FunctionCode FUNCTION_BD = functionCode('B', 'D');
constexpr FunctionCode FUNCTION_WAKE = functionCode('W', 'K');
constexpr ReturnCode RC_LK = returnCode('L', 'K');  // a connection that is no peer's
constexpr uint32_t SERVER_RC_REFUSED = 0xFFFFFFFF;  // -1: the "SD" was not carried
constexpr uint32_t RECONNECT_PAUSE_MS = 200;
constexpr int64_t HANDSHAKE_WAIT_MS = 2000;  // for each handshake frame, whole
constexpr int64_t ACCEPT_SLICE_MS = 200;
// Handshakes run side by side, so that a silent connection holds up only itself; these
// bound how many may wait at once, from one address and from all.
constexpr int HANDSHAKES_PER_SOURCE = 16;
constexpr int HANDSHAKES_IN_ALL = 64;
// A frame the peer does not take within this loses the peer its link, not this program.
constexpr int64_t SEND_DEADLINE_MS = 5000;
constexpr int16_t WAKE_TIMEOUT_S = 5;
constexpr size_t READ_CHUNK = 64 * 1024;
// The requests taken while more wait, whose frames then go in one write, and the bytes a
// link may gather before they are written all the same.
constexpr size_t BATCH_REQUESTS = 32;
constexpr size_t BATCH_BYTES = 64 * 1024;
constexpr uint8_t NOTICE_FROM_LAN_ROUTER = 0x04;  // the supervisor routes the workstation 'L' 

struct Link {
  LinkPeer peer{};
  std::string key;  // of the link's key file
  std::mutex mutex;  // fd, session and number, and one frame at a time on fd
  int fd = -1;
  std::string session;      // the session key of the connection on fd
  FrameMacs macs;           // keyed with session
  LinkRole role = LINK_CONNECTOR;  // this end's on fd
  uint64_t sent = 0;        // frames sent on fd
  // Frames under their MACs that wait to be written on fd together, and a count that moves
  // at each new connection and each failed write: a frame queued under one count was carried
  // only if the count is the same once the frames have been written.
  std::vector<uint8_t> pending;
  uint64_t epoch = 0;
};

// What a connection proved in its handshake.
struct Session {
  std::string key;
  LinkRole role;  // this end's
};

std::atomic<bool> stopRequested{false};
bool refuseAll = false;
char localId[2] = {' ', ' '};
std::vector<std::unique_ptr<Link>> links;
std::mutex threadsMutex;
// The thread of each accepted connection (its handshake, then its reader); done once it
// has nothing more to do, when the acceptor joins it.
struct Connection {
  std::thread thread;
  std::atomic<bool> done{false};
};
std::list<Connection> connections;

uint32_t shared32(const void* p) { return uint32_t(uintptr_t(p)); }

bool isLocal(const char id[2]) { return memcmp(id, requestPool()->workstationId, 2) == 0; }

void logFault(uint32_t code) {
  OrvLogError("ZAVEL/NT", 'E', code, 0, __FILE__, __DATE__, __TIME__, uint16_t(__LINE__));
}

// The server here that a one-way request of a peer goes to straight, as the router would
// deliver it, and this process's handle of its input queue: only when a peer's request
// would pass the router too (see passRouter in runtime/send.cpp), so that a server takes a
// peer's one-way requests and requests in the order they came. Process 0: the router's way.
struct OneWayTarget {
  uint32_t process = 0;
  uint32_t queue = 0;
};

OneWayTarget oneWayTarget(const CPRB& block) {
  InfoPool* pool = requestPool();
  if (routerPartWanted(pool) || givenRequests() == nullptr || !isLocal(block.orvdest_pc_id) ||
      memcmp(block.orvserver, SUPERVISOR, 8) == 0)
    return {};
  int16_t index = 0;
  uint16_t found = block.orvpid_dest != 0
                       ? FINDPID(pool->workstationId, block.orvpid_dest, &index)
                       : SEARCHLTABLE(block.orvserver, pool->workstationId, 0, &index, LOOKUP_BY_NAME);
  if (found == LOOKUP_NOT_FOUND) return {};
  uint32_t process = pool->servers[index].processId;
  if (process == 0 || process == attachState().routerOwner) return {};
  uint32_t queue = serverInputQueue(process);
  return queue ? OneWayTarget{process, queue} : OneWayTarget{};
}

// A one-way message as a platform copy: the block with its parameter and data in one shared
// message given to its server here (oneWayTarget), or else to the router's process through
// the router queue.
void sendOneWayCopy(const CPRB& given) {
  AttachState& state = attachState();
  CPRB block = given;
  block.orv_flags |= CPRB_FLAG_PLATFORM_COPY;
  if (block.orvpid_origin == 0) block.orvpid_origin = uint16_t(state.processId);
  uint32_t size = CPRB_LENGTH + uint32_t(block.orvqparml) + block.orvqdatal;
  uint32_t message = 0;
  if (messageAllocate(&message, size) != RC_OK) {
    logFault(RC_LG);
    return;
  }
  OneWayTarget target = oneWayTarget(block);
  uint32_t owner = target.process ? target.process : state.routerOwner;
  bool added = false;
  uint32_t give = target.process ? DosGiveSharedMemUndoable(message, owner, PAG_READ | PAG_WRITE, &added)
                                 : messageGive(message, owner);
  if (give != 0) {
    messageRelease(message);
    logFault(target.process ? RC_L5 : RC_NOT_LOADED);
    return;
  }
  uint8_t* bytes = static_cast<uint8_t*>(pointerAt(message));
  CprbImage image{};
  cprb_detail::copyPlainFields(image, block);
  image.orvrparml = image.orvrdatal = 0;
  image.orvqparm = block.orvqparml ? message + CPRB_LENGTH : 0;
  image.orvqdata = block.orvqdatal ? message + CPRB_LENGTH + block.orvqparml : 0;
  image.orvelement = message;
  if (target.process) {
    // As the router hands a one-way block to its server: both areas named, and its process.
    image.orvqparm = image.orvrparm = message + CPRB_LENGTH;
    image.orvqdata = image.orvrdata = message + CPRB_LENGTH + block.orvqparml;
    image.orvpid_dest = uint16_t(target.process);
  }
  memcpy(bytes, &image, sizeof image);
  if (block.orvqparml) memcpy(bytes + CPRB_LENGTH, given.orvqparm, block.orvqparml);
  if (block.orvqdatal) memcpy(bytes + CPRB_LENGTH + block.orvqparml, given.orvqdata, block.orvqdatal);
  uint32_t rc = 0;
  if (target.process) {
    rc = writeKeptQueue(target.queue, ROUTER_ONE_WAY, size, message);
    if (rc != 0) logFault(rc == 337 ? RC_L5 : rc);
    // Not queued: the server will never know of the message, so it must not hold it.
    if (rc != 0 && added) DosTakeBackSharedMem(message, target.process);
  } else {
    rc = DosWriteQueue(state.routerQueue, ROUTER_ONE_WAY, size, message, MESSAGE_PRIORITY);
    if (rc != 0) logFault(rc == 337 ? RC_NOT_LOADED : rc);
  }
  messageRelease(message);
}

bool fromSupervisor(const CPRB& block) {
  return memcmp(block.orvresource_origin, SUPERVISOR, 8) == 0;
}

Link* linkFor(const char id[2]) {
  for (auto& link : links)
    if (memcmp(link->peer.id, id, 2) == 0) return link.get();
  return nullptr;
}

// A workstation notice to the supervisor: the peer came up or went down.
void tellSupervisor(FunctionCode code, const char peer[2]) {
  AttachState& state = attachState();
  CPRB notice = newRequestBlock<CPRB>(code, SUPERVISOR);
  notice.orvverb_type = CALL_STATE_ONE_WAY;
  notice.orv_flags = NOTICE_FROM_LAN_ROUTER;
  memcpy(notice.orvresource_origin, SUPERVISOR, 8);
  memcpy(notice.orvpc_id, peer, 2);
  memcpy(notice.orvdest_pc_id, localId, 2);
  notice.orvpid_dest = uint16_t(state.routerOwner);
  sendOneWayCopy(notice);
}

// Header, body and the frame's MAC behind the link's waiting frames; false when the link is
// down. *epoch: the link's count the frame was queued under.
bool queueFrame(Link* link, const FrameHeader& header, const uint8_t* body, uint64_t* epoch) {
  std::lock_guard<std::mutex> hold(link->mutex);
  if (link->fd < 0) return false;
  LinkMac mac = link->macs.of(link->role, link->sent++, header, body);
  std::vector<uint8_t>& out = link->pending;
  const uint8_t* head = reinterpret_cast<const uint8_t*>(&header);
  out.insert(out.end(), head, head + sizeof header);
  if (header.bodyLength) out.insert(out.end(), body, body + header.bodyLength);
  out.insert(out.end(), mac.begin(), mac.end());
  *epoch = link->epoch;
  return true;
}

size_t pendingBytes(Link* link) {
  std::lock_guard<std::mutex> hold(link->mutex);
  return link->pending.size();
}

// The waiting frames in one write, within one deadline for all of them.
void flushLink(Link* link) {
  std::lock_guard<std::mutex> hold(link->mutex);
  if (link->pending.empty()) return;
  bool written = link->fd >= 0 && hostTcpWriteWithin(link->fd, link->pending.data(), uint32_t(link->pending.size()),
                                                     SEND_DEADLINE_MS) == 0;
  link->pending.clear();
  if (written) return;
  ++link->epoch;
  if (link->fd < 0) return;
  // A frame cut short leaves the connection unusable: the reader sees the end and reports
  // the peer down; a later connection starts afresh.
  fprintf(stderr, "LAN: %.2s does not take its frames; the link is closed\n", link->peer.id);
  logFault(RC_LE);
  hostTcpShutdown(link->fd);
}

// Whether a frame queued under epoch went out whole on its connection.
bool carried(Link* link, uint64_t epoch) {
  std::lock_guard<std::mutex> hold(link->mutex);
  return link->epoch == epoch;
}

bool sendFrame(Link* link, const FrameHeader& header, const uint8_t* body) {
  uint64_t epoch = 0;
  if (!queueFrame(link, header, body, &epoch)) return false;
  flushLink(link);
  return carried(link, epoch);
}

// ---- Frames from a peer ----

void blockFromImage(const CprbImage& image, CPRB* block) {
  *block = CPRB{};
  cprb_detail::copyPlainFields(*block, image);
  block->orvelement = pointerAt(image.orvelement);
}

// A request of a peer's requester, re-issued to the server it names here.
void reissueRequest(const uint8_t* body) {
  CprbImage image;
  memcpy(&image, body, sizeof image);
  CPRB block;
  blockFromImage(image, &block);
  uint32_t request = uint32_t(image.orvqparml) + image.orvqdatal;
  std::vector<uint8_t> areas(request + image.orvrparml + image.orvrdatal + 1);
  memcpy(areas.data(), body + CPRB_LENGTH, request);
  uint8_t* next = areas.data();
  block.orvqparm = image.orvqparml ? next : nullptr;
  block.orvqdata = image.orvqdatal ? next + image.orvqparml : nullptr;
  next += request;
  block.orvrparm = image.orvrparml ? next : nullptr;
  block.orvrdata = image.orvrdatal ? next + image.orvrparml : nullptr;
  block.orvrepldplen = block.orvreplddlen = 0;
  block.orvverb_type = CALL_STATE_IN_PROGRESS;
  block.orv_flags |= CPRB_FLAG_PLATFORM_COPY;
  RequestControl control{};
  control.length = sizeof control;
  RMTREQ32(&block, &control);
}

// A one-way request, or a notice for the supervisor, from a peer. A "BD" notice is for the
// supervisor of every workstation it reaches, and so of this one, whatever its sender left in
// the destination.
void reissueOneWay(const uint8_t* body, bool notice) {
  CprbImage image;
  memcpy(&image, body, sizeof image);
  CPRB block;
  blockFromImage(image, &block);
  if (notice) {
    memcpy(block.orvserver, SUPERVISOR, 8);
    memcpy(block.orvdest_pc_id, localId, 2);
  }
  std::vector<uint8_t> areas(body + CPRB_LENGTH, body + CPRB_LENGTH + image.orvqparml + image.orvqdatal);
  block.orvqparm = image.orvqparml ? areas.data() : nullptr;
  block.orvqdata = image.orvqdatal ? areas.data() + image.orvqparml : nullptr;
  block.orvrparm = block.orvrdata = nullptr;
  block.orvrparml = block.orvrdatal = 0;
  block.orvverb_type = CALL_STATE_ONE_WAY;
  block.orv_flags |= CPRB_FLAG_PLATFORM_COPY;
  // A "ZN" handed over to a server names that server's process; the supervisor passes it on.
  bool handedOver = block.orvfunct == FUNCTION_ZN && (block.orv_flags & CPRB_FLAG_HAND_OVER) &&
                    block.orvpid_dest != 0;
  if (memcmp(block.orvserver, SUPERVISOR, 8) == 0 && isLocal(block.orvdest_pc_id) && !handedOver)
    block.orvpid_dest = uint16_t(attachState().routerOwner);
  sendOneWayCopy(block);
}

// The element a reply names must be one of this workstation's requester elements; the
// reply call then checks its sequence number and load stamp.
bool requesterElement(uint32_t address) {
  InfoPool* pool = requestPool();
  uint32_t first = shared32(&pool->elements[0]);
  if (address < first) return false;
  uint32_t offset = address - first;
  return offset % sizeof(RequestElement) == 0 &&
         offset / sizeof(RequestElement) < ROUTER_ELEMENT_FIRST;
}

// A reply from a peer for a requester on this workstation.
void deliverReply(const uint8_t* body) {
  CprbImage image;
  memcpy(&image, body, sizeof image);
  if (!requesterElement(image.orvelement) || !isLocal(image.orvpc_id)) {
    logFault(RC_LB);
    return;
  }
  CPRB block;
  blockFromImage(image, &block);
  std::vector<uint8_t> areas(uint32_t(image.orvrepldplen) + image.orvreplddlen + 1);
  if (image.orvrepldplen) memcpy(areas.data(), body + image.orvrparm, image.orvrepldplen);
  if (image.orvreplddlen)
    memcpy(areas.data() + image.orvrepldplen, body + image.orvrdata, image.orvreplddlen);
  block.orvqparm = block.orvqdata = nullptr;
  block.orvqparml = block.orvqdatal = 0;
  block.orvrparml = image.orvrepldplen;
  block.orvrdatal = image.orvreplddlen;
  block.orvrparm = image.orvrepldplen ? areas.data() : nullptr;
  block.orvrdata = image.orvreplddlen ? areas.data() + image.orvrepldplen : nullptr;
  block.orvverb_type = CALL_STATE_IN_PROGRESS;
  block.orv_flags |= CPRB_FLAG_PLATFORM_COPY;
  RMTRPLY32(&block);
}

// A process's own one-way "&&" or "**": only its supervisor speaks for the resources of its
// workstation to others (as a notice or "BD"), so this one is carried no further.
bool processNotice(const uint8_t* body) {
  CprbImage image;
  memcpy(&image, body, sizeof image);
  return image.orvfunct == FUNCTION_RESOURCES_UP || image.orvfunct == FUNCTION_RESOURCES_DOWN;
}

void handleFrame(const FrameHeader& header, const uint8_t* body) {
  if (header.type == FRAME_BD) {
    reissueOneWay(body, true);
    return;
  }
  switch (header.kind) {
    case FORWARD_REQUEST: reissueRequest(body); break;
    case FORWARD_REPLY: deliverReply(body); break;
    case FORWARD_ONE_WAY:
      if (!processNotice(body)) reissueOneWay(body, false);
      break;
    default: reissueOneWay(body, false); break;
  }
}

// What has come on a connection and is not yet taken: the reader takes whole frames out of
// it and reads again only for what it lacks, so that frames that come together cost one read.
struct Incoming {
  int fd;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(READ_CHUNK);
  size_t start = 0, end = 0;

  // The next length bytes, read as far as needed; null when the connection ended.
  const uint8_t* take(size_t length) {
    if (end - start < length) {
      if (start > 0) {
        memmove(bytes.data(), bytes.data() + start, end - start);
        end -= start;
        start = 0;
      }
      if (bytes.size() < length) bytes.resize(length);
      while (end < length) {
        uint32_t got = 0;
        if (hostTcpReadSome(fd, bytes.data() + end, uint32_t(bytes.size() - end), -1, &got) != 0) return nullptr;
        end += got;
      }
    }
    const uint8_t* at = bytes.data() + start;
    start += length;
    return at;
  }
};

// Reads frames until the link ends or a frame fails its checks or its MAC; then the peer
// is down. Nothing of a frame is used before its MAC has been checked.
void readLink(Link* link, int fd, Session session) {
  std::vector<uint8_t> body;
  Incoming in{fd};
  LinkRole peerRole = session.role == LINK_CONNECTOR ? LINK_ACCEPTOR : LINK_CONNECTOR;
  FrameMacs macs;
  macs.key(session.key);
  for (uint64_t received = 0;; ++received) {
    FrameHeader header;
    const uint8_t* part = in.take(sizeof header);
    if (part == nullptr) break;
    memcpy(&header, part, sizeof header);
    if (checkFrameHeader(header, localId) != FRAME_OK ||
        memcmp(header.from, link->peer.id, 2) != 0 ||
        (header.type != FRAME_SD && header.type != FRAME_BD)) {
      logFault(RC_LB);
      break;
    }
    body.resize(header.bodyLength);
    LinkMac mac;
    if ((part = in.take(header.bodyLength + mac.size())) == nullptr) break;
    memcpy(body.data(), part, header.bodyLength);
    memcpy(mac.data(), part + header.bodyLength, mac.size());
    if (!sameMac(mac.data(), macs.of(peerRole, received, header, body.data()).data())) {
      fprintf(stderr, "LAN: a frame from %.2s failed its MAC; the link is closed\n", link->peer.id);
      logFault(RC_LK);
      break;
    }
    if (checkFrameBody(header, body.data(), header.bodyLength) != FRAME_OK) {
      logFault(RC_LB);
      break;
    }
    handleFrame(header, body.data());
  }
  bool wasCurrent;
  {
    std::lock_guard<std::mutex> hold(link->mutex);
    wasCurrent = link->fd == fd;
    if (wasCurrent) {
      link->fd = -1;
      link->pending.clear();
      ++link->epoch;
    }
  }
  hostTcpClose(fd);
  if (wasCurrent && !stopRequested) tellSupervisor(FUNCTION_RESOURCES_DOWN, link->peer.id);
}

// A connection that proved the key replaces an older one to the same peer (the peer may
// have restarted); the older one's reader ends.
void linkUp(Link* link, int fd, const Session& session) {
  {
    std::lock_guard<std::mutex> hold(link->mutex);
    if (link->fd >= 0) hostTcpShutdown(link->fd);
    link->fd = fd;
    link->session = session.key;
    link->macs.key(session.key);
    link->role = session.role;
    link->sent = 0;
    // Frames under the older connection's MACs would fail on this one.
    link->pending.clear();
    ++link->epoch;
    // A link made while the program stops may come after the stop has ended the links: it
    // is ended here, or its reader would wait on it for ever and the program never end.
    if (stopRequested) {
      hostTcpShutdown(fd);
      return;
    }
  }
  tellSupervisor(FUNCTION_RESOURCES_UP, link->peer.id);
}

// A handshake frame of type from the peer (or, with from null, from anyone) within the wait.
bool readHandshake(int fd, FrameType type, const char* from, FrameHeader* header, uint8_t* body) {
  if (hostTcpReadWithin(fd, header, sizeof *header, HANDSHAKE_WAIT_MS) != 0) return false;
  if (checkFrameHeader(*header, localId) != FRAME_OK || header->type != type) return false;
  if (from && memcmp(header->from, from, 2) != 0) return false;
  return hostTcpReadWithin(fd, body, header->bodyLength, HANDSHAKE_WAIT_MS) == 0;
}

bool writeHandshake(int fd, FrameType type, const char to[2], const void* body, uint32_t length) {
  FrameHeader header = frameHeader(type, 0, localId, to, length);
  return hostTcpWrite(fd, &header, sizeof header) == 0 && hostTcpWrite(fd, body, length) == 0;
}

void refuseConnection(int fd, const char* who, const char* why) {
  fprintf(stderr, "LAN: a connection%s%.2s was refused: %s\n", who ? " claiming " : "",
          who ? who : "", why);
  logFault(RC_LK);
  hostTcpClose(fd);
}

// The connector's side: its nonce, the acceptor's proof over it, its own proof over the
// acceptor's nonce. False (the connection closed) when the other end does not hold the key.
bool connectorHandshake(Link* link, int fd, Session* session) {
  LinkNonce own{}, other{};
  if (!freshNonce(&own) || !writeHandshake(fd, FRAME_HELLO, link->peer.id, own.data(), HELLO_BODY)) {
    hostTcpClose(fd);
    return false;
  }
  FrameHeader header;
  uint8_t challenge[CHALLENGE_BODY];
  if (!readHandshake(fd, FRAME_CHALLENGE, link->peer.id, &header, challenge)) {
    refuseConnection(fd, link->peer.id, "no challenge came back");
    return false;
  }
  memcpy(other.data(), challenge, other.size());
  LinkMac expected = handshakeProof(link->key, LINK_ACCEPTOR, link->peer.id, localId, own, other);
  if (!sameMac(challenge + LINK_NONCE_BYTES, expected.data())) {
    refuseConnection(fd, link->peer.id, "it does not hold the link's key");
    return false;
  }
  LinkMac proof = handshakeProof(link->key, LINK_CONNECTOR, localId, link->peer.id, other, own);
  if (!writeHandshake(fd, FRAME_PROOF, link->peer.id, proof.data(), PROOF_BODY)) {
    hostTcpClose(fd);
    return false;
  }
  *session = Session{sessionKey(link->key, own, other), LINK_CONNECTOR};
  return true;
}

// The acceptor's side; the link of the peer the hello names, or null (the connection closed).
Link* acceptorHandshake(int fd, Session* session) {
  FrameHeader header;
  uint8_t hello[HELLO_BODY];
  if (!readHandshake(fd, FRAME_HELLO, nullptr, &header, hello)) {
    refuseConnection(fd, nullptr, "no hello");
    return nullptr;
  }
  Link* link = linkFor(header.from);
  if (link == nullptr) {
    refuseConnection(fd, header.from, "no such peer");
    return nullptr;
  }
  LinkNonce other{}, own{};
  memcpy(other.data(), hello, other.size());
  if (!freshNonce(&own)) {
    hostTcpClose(fd);
    return nullptr;
  }
  uint8_t challenge[CHALLENGE_BODY];
  LinkMac proof = handshakeProof(link->key, LINK_ACCEPTOR, localId, link->peer.id, other, own);
  memcpy(challenge, own.data(), own.size());
  memcpy(challenge + LINK_NONCE_BYTES, proof.data(), proof.size());
  uint8_t answer[PROOF_BODY];
  if (!writeHandshake(fd, FRAME_CHALLENGE, link->peer.id, challenge, CHALLENGE_BODY) ||
      !readHandshake(fd, FRAME_PROOF, link->peer.id, &header, answer)) {
    refuseConnection(fd, link->peer.id, "no proof of the link's key");
    return nullptr;
  }
  LinkMac expected = handshakeProof(link->key, LINK_CONNECTOR, link->peer.id, localId, own, other);
  if (!sameMac(answer, expected.data())) {
    refuseConnection(fd, link->peer.id, "it does not hold the link's key");
    return nullptr;
  }
  *session = Session{sessionKey(link->key, other, own), LINK_ACCEPTOR};
  return link;
}

// The workstation with the lower id connects; the other accepts.
void connectLoop(Link* link) {
  while (!stopRequested) {
    int fd = -1;
    Session session;
    if (hostTcpConnectTo(link->peer.address, link->peer.port, &fd) != 0 ||
        !connectorHandshake(link, fd, &session)) {
      DosSleep(RECONNECT_PAUSE_MS);
      continue;
    }
    linkUp(link, fd, session);
    readLink(link, fd, session);
    if (!stopRequested) DosSleep(RECONNECT_PAUSE_MS);
  }
}

// Handshakes that wait for their frames, by the address they come from.
std::mutex handshakesMutex;
std::map<uint32_t, int> handshakesFrom;
int handshakesInAll = 0;

// Null when a handshake from source may start, else why not.
const char* handshakeRefusal(uint32_t source) {
  std::lock_guard<std::mutex> hold(handshakesMutex);
  if (handshakesInAll >= HANDSHAKES_IN_ALL) return "too many handshakes waiting";
  auto from = handshakesFrom.find(source);
  if (from != handshakesFrom.end() && from->second >= HANDSHAKES_PER_SOURCE)
    return "too many handshakes from its address";
  ++handshakesInAll;
  ++handshakesFrom[source];
  return nullptr;
}

void handshakeEnded(uint32_t source) {
  std::lock_guard<std::mutex> hold(handshakesMutex);
  --handshakesInAll;
  if (--handshakesFrom[source] == 0) handshakesFrom.erase(source);
}

// An accepted connection: its handshake within its waits, then its frames.
void serveConnection(int fd, uint32_t source, Connection* self) {
  Session session;
  Link* link = acceptorHandshake(fd, &session);
  handshakeEnded(source);
  if (link != nullptr) {
    linkUp(link, fd, session);
    readLink(link, fd, session);
  }
  self->done = true;
}

void joinEnded(bool all) {
  std::lock_guard<std::mutex> hold(threadsMutex);
  for (auto it = connections.begin(); it != connections.end();) {
    if (all || it->done) {
      it->thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

// Each connection is heard on a thread of its own; each handshake frame must come within its
// wait, and an address that already has as many handshakes waiting as it may is refused.
void acceptLoop(int listenFd) {
  while (!stopRequested) {
    joinEnded(false);
    int fd = -1;
    uint32_t source = 0;
    if (hostTcpAcceptFrom(listenFd, ACCEPT_SLICE_MS, &fd, &source) != 0) continue;
    if (const char* why = handshakeRefusal(source)) {
      refuseConnection(fd, nullptr, why);
      continue;
    }
    std::lock_guard<std::mutex> hold(threadsMutex);
    Connection& connection = connections.emplace_back();
    connection.thread = std::thread(serveConnection, fd, source, &connection);
  }
}

// ---- Requests of the supervisor ----

// A request taken and served, whose reply waits until the frames of its batch are written:
// an "SD" that was queued on a link is answered as carried only if it went out whole.
struct Held {
  CPRB block;
  Link* link = nullptr;
  uint64_t epoch = 0;
};

// Queues the frame of what a message carries to the workstation destination: the message's
// first length bytes, its block at their head. False when it cannot be carried; else *link
// and *epoch say where and under which count it was queued.
bool queueCarried(const char* destination, uint8_t kind, const void* message, uint32_t length,
                  uint32_t platformCode, Link** link, uint64_t* epoch) {
  Link* to = linkFor(destination);
  if (to == nullptr || length < CPRB_LENGTH) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(message);
  std::vector<uint8_t> body(bytes, bytes + length);
  CprbImage image;
  memcpy(&image, body.data(), sizeof image);
  if (kind == FORWARD_REPLY && platformCode != 0) {
    // Ended by the platform, which could not write the message: the code comes with the
    // "SD", and nothing of a reply.
    image.orvretcode = platformCode;
    image.orvverb_type = CALL_STATE_COMPLETED;
    image.orvrepldplen = 0;
    image.orvreplddlen = 0;
  }
  if (!wireImage(&image, shared32(message), length, kind == FORWARD_REPLY)) return false;
  memcpy(body.data(), &image, sizeof image);
  FrameHeader header = frameHeader(FRAME_SD, kind, localId, destination, length);
  if (checkFrameBody(header, body.data(), length) != FRAME_OK) return false;
  if (!queueFrame(to, header, body.data(), epoch)) return false;
  *link = to;
  return true;
}

// Queues one "SD" on its link: 0 when it went on the link, -1 when it cannot be carried.
uint32_t forward(const CPRB& block, Held* held) {
  if (refuseAll || block.orvqparml != 2 || block.orvqdatal < CPRB_LENGTH || !block.orvqdata)
    return SERVER_RC_REFUSED;
  const RequestElement* element = static_cast<const RequestElement*>(block.orvelement);
  uint8_t kind = element ? element->kind : uint8_t(FORWARD_NOTICE);
  if (kind > FORWARD_ONE_WAY) return SERVER_RC_REFUSED;
  const char* destination = static_cast<const char*>(block.orvqparm);
  uint32_t platformCode = kind == FORWARD_REPLY ? element->notifyWindow : 0;
  if (!queueCarried(destination, kind, block.orvqdata, block.orvqdatal, platformCode, &held->link,
                    &held->epoch))
    return SERVER_RC_REFUSED;
  return 0;
}

// A "BD" notice goes to every peer that is up.
void spread(const CPRB& block) {
  if (block.orvqdatal != CPRB_LENGTH || !block.orvqdata) return;
  for (auto& link : links) {
    FrameHeader header = frameHeader(FRAME_BD, 0, localId, link->peer.id, CPRB_LENGTH);
    sendFrame(link.get(), header, static_cast<const uint8_t*>(block.orvqdata));
  }
}

// ---- The functions it serves ----

uint32_t carry(const CPRB& block, Held* held) { return forward(block, held); }
uint32_t notify(const CPRB& block, Held*) {
  spread(block);
  return 0;
}
uint32_t wake(const CPRB&, Held*) { return 0; }

struct FunctionRow {
  FunctionCode code;
  bool supervisorOnly;  // this workstation's supervisor alone: these put bytes on the links
  uint32_t (*serve)(const CPRB& block, Held* held);  // the server return code of the reply
};

constexpr FunctionRow FUNCTIONS[] = {
    {FUNCTION_SD, true, carry},
    {FUNCTION_BD, true, notify},
    {FUNCTION_WAKE, false, wake},
};

// The server return code for a request. The supervisor's other requests ("IN", "ES", ...)
// need nothing of a communication server; any other request of a function it does not
// serve gets "P1". A one-way message needs no answer.
uint32_t serve(const CPRB& block, Held* held) {
  if (block.orvverb_type == CALL_STATE_ONE_WAY) return 0;
  bool localSupervisor = fromSupervisor(block) && isLocal(block.orvpc_id);
  for (const FunctionRow& row : FUNCTIONS)
    if (row.code == block.orvfunct && (localSupervisor || !row.supervisorOnly))
      return row.serve(block, held);
  if (fromSupervisor(block)) return 0;
  logFault(RC_P1);
  return RC_P1;
}

bool readConfig(LinkConfig* config) {
  std::ifstream in(hostHomeDirectory() + "/" + LINK_CFG_NAME, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return in.good() || in.eof() ? parseLinkConfig(bytes, config) : false;
}

// Another request waits for GETREQ32 already.
bool requestWaiting() { return dispatcherRequestWaits(); }

bool batchFull(size_t taken) {
  if (taken >= BATCH_REQUESTS) return true;
  for (auto& link : links)
    if (pendingBytes(link.get()) >= BATCH_BYTES) return true;
  return false;
}

// Writes each link's waiting frames, then answers the batch's requests.
void answerBatch(Held* batch, size_t* taken) {
  for (auto& link : links) flushLink(link.get());
  for (size_t i = 0; i < *taken; ++i) {
    Held& held = batch[i];
    if (held.link && !carried(held.link, held.epoch)) held.block.orvservrc = SERVER_RC_REFUSED;
    RMTRPLY32(&held.block);
  }
  *taken = 0;
}

// ---- What processes here write straight into this program's carry queue ----

uint32_t carryQueue = 0;  // 0: all of it comes through the router as "SD"s

RequestElement* requesterElementAt(uint32_t address) {
  return requesterElement(address) ? static_cast<RequestElement*>(pointerAt(address)) : nullptr;
}

// A server's reply to a request of a peer's requester that this program re-issued: checked
// as the router checks a reply (the element still holds the request and its message, a
// segment of its own, and the writer is the one it was given to), then carried to the
// requester's workstation. The element and this program's hold on the message go with it;
// a reply that fails the checks leaves both, and its requester waits on for the real one.
void carryReply(uint32_t writer, uint32_t message, uint32_t address) {
  InfoPool* pool = requestPool();
  uint32_t self = attachState().processId & 0xFFFF;
  RequestElement* element = requesterElementAt(address);
  if (element == nullptr || !element->allocated || element->kind != ELEMENT_REQUEST ||
      element->routing.requesterPid != self || element->routing.message != message ||
      isLocal(element->cprb.orvpc_id) || !mayAnswer(givenRequests(), pool, *element, writer, self) ||
      !queuedMessage(message, element->routing.messageLength, false)) {
    logFault(RC_LB);
    return;
  }
  const CprbImage& block = element->cprb;
  uint32_t length = uint32_t(CPRB_LENGTH) + block.orvrparml + block.orvreplddlen;
  char destination[2] = {block.orvpc_id[0], block.orvpc_id[1]};
  Link* link = nullptr;
  uint64_t epoch = 0;
  if (length > element->routing.messageLength ||
      !queueCarried(destination, FORWARD_REPLY, pointerAt(message), length, 0, &link, &epoch))
    logFault(RC_LE);
  uint32_t record[1] = {address};
  GaltFreePool(record);
  messageRelease(message);
}

// A request of a requester here carried to another workstation; its requester is answered
// "LG" when it did not go out whole, as the router answers a forwarding this program refused.
struct CarriedRequest {
  RequestElement* element = nullptr;
  uint16_t seq = 0;
  Link* link = nullptr;
  uint64_t epoch = 0;
};

void refuseCarried(const CarriedRequest& request) {
  RequestElement& element = *request.element;
  if (!element.allocated || element.cprb.orvseq != request.seq) return;
  element.cprb.orvretcode = RC_LG;
  element.cprb.orvverb_type = CALL_STATE_COMPLETED;
  logFault(RC_LG);
  int index = int(&element - requestPool()->elements);
  if (uint32_t event = attachState().poolSemaphores.elementEvents[index]) DosPostEventSem(event);
}

// A requester's request for another workstation, checked as the router checks one (its
// writer is its requester, of this workstation, and the element still holds it and its
// message, a segment of its own), then queued on its link. False when it fails the checks:
// nothing of it is used.
bool carryRequest(uint32_t writer, uint32_t message, uint32_t address, CarriedRequest* out) {
  InfoPool* pool = requestPool();
  RequestElement* element = requesterElementAt(address);
  if (element == nullptr || !element->allocated || element->kind != ELEMENT_REQUEST ||
      element->routing.requesterPid != writer || element->routing.message != message ||
      !isLocal(element->cprb.orvpc_id) || isLocal(element->cprb.orvdest_pc_id) ||
      element->cprb.orvverb_type == CALL_STATE_COMPLETED ||
      !queuedMessage(message, element->routing.messageLength, false)) {
    logFault(RC_LB);
    return false;
  }
  // Given to this program: its reply comes back here.
  noteGivenTo(givenRequests(), pool, *element, attachState().processId);
  *out = CarriedRequest{element, element->cprb.orvseq};
  char destination[2] = {element->routing.targetWorkstation[0], element->routing.targetWorkstation[1]};
  if (!queueCarried(destination, FORWARD_REQUEST, pointerAt(message), element->routing.messageLength,
                    0, &out->link, &out->epoch))
    out->link = nullptr;
  messageRelease(message);
  return true;
}

// A requester's one-way request for another workstation, checked as the router checks one
// (a message of its own, from this workstation), then queued on its link.
void carryOneWay(uint32_t message, uint32_t size) {
  const CprbImage* block = queuedOneWayMessage(message, size);
  if (block == nullptr) {
    logFault(RC_LB);
    return;
  }
  Link* link = nullptr;
  uint64_t epoch = 0;
  if (!isLocal(block->orvpc_id) || isLocal(block->orvdest_pc_id))
    logFault(RC_LK);
  else if (!queueCarried(block->orvdest_pc_id, FORWARD_ONE_WAY, block, size, 0, &link, &epoch))
    logFault(RC_LE);
  messageRelease(message);
}

// Takes what waits together, so that its frames share a write; then answers the requests
// that did not go out.
void carryLoop() {
  CarriedRequest requests[BATCH_REQUESTS];
  while (!stopRequested) {
    RequestData request{};
    uint32_t length = 0, address = 0;
    uint8_t priority = 0;
    uint32_t rc = DosReadQueue(carryQueue, &request, &length, &address, 0, QUE_WAIT, &priority, 0);
    if (rc == 342) continue;
    if (rc != 0) break;
    size_t queued = 0;
    for (size_t taken = 1;; ++taken) {
      if (request.requestWord == ROUTER_REPLY)
        carryReply(request.processId, length, address);
      else if (request.requestWord == ROUTER_REQUEST)
        queued += carryRequest(request.processId, length, address, &requests[queued]);
      else if (request.requestWord == ROUTER_ONE_WAY)
        carryOneWay(address, length);
      if (stopRequested || batchFull(taken) ||
          DosReadQueue(carryQueue, &request, &length, &address, 0, QUE_NOWAIT, &priority, 0) != 0)
        break;
    }
    for (auto& link : links) flushLink(link.get());
    for (size_t i = 0; i < queued; ++i)
      if (requests[i].link == nullptr || !carried(requests[i].link, requests[i].epoch))
        refuseCarried(requests[i]);
  }
}

uint16_t registerRouter() {
  CPRB block = newRequestBlock<CPRB>(FUNCTION_RT, SUPERVISOR);
  return RMTREQ32(&block, nullptr);
}

}  // namespace

// The request loop waits in GETREQ32: a request to itself wakes it to see the stop.
void ServiceStop() {
  stopRequested = true;
  CPRB block = newRequestBlock<CPRB>(FUNCTION_WAKE, OWN_NAME);
  block.orvtimeout = WAKE_TIMEOUT_S;
  RMTREQ32(&block, nullptr);
}

int ServerMain(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "/R") == 0 || strcmp(argv[i], "/r") == 0) refuseAll = true;
  LinkConfig config;
  if (!readConfig(&config)) {
    fprintf(stderr, "LAN: no valid %s in the workstation directory\n", LINK_CFG_NAME);
    return 1;
  }
  for (const LinkPeer& peer : config.peers) {
    links.push_back(std::make_unique<Link>());
    links.back()->peer = peer;
    std::string why;
    links.back()->key = readLinkKeyFile(hostHomeDirectory() + "/" + linkKeyFileName(peer.id), &why);
    if (links.back()->key.empty()) {
      fprintf(stderr, "LAN: %s\n", why.c_str());
      return 1;
    }
  }
  if (!prepareHandshakes()) {
    fprintf(stderr, "LAN: no random bytes for the handshakes\n");
    return 1;
  }
  int listenFd = -1;
  if (uint32_t rc = hostTcpListenOn(config.address, config.port, &listenFd)) {
    fprintf(stderr, "LAN: cannot listen on port %u (%u)\n", unsigned(config.port), unsigned(rc));
    return 1;
  }
  char names[8] = "LAN";
  ServerNames record{sizeof names, names};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) {
    hostTcpClose(listenFd);
    return rc;
  }
  memcpy(localId, requestPool()->workstationId, 2);
  // Made before the registration: once this process is a link router, others look for it.
  // A program that refuses every "SD" takes all it carries that way too.
  if (!refuseAll && linkCarryQueueCreate(&carryQueue) != 0) carryQueue = 0;
  registerRouter();
  std::erase_if(links, [](const std::unique_ptr<Link>& link) { return memcmp(link->peer.id, localId, 2) == 0; });
  std::vector<std::thread> connectors;
  for (auto& link : links)
    if (memcmp(localId, link->peer.id, 2) < 0) connectors.emplace_back(connectLoop, link.get());
  std::thread acceptor(acceptLoop, listenFd);
  std::thread carrier;
  if (carryQueue != 0) carrier = std::thread(carryLoop);

  int result = 0;
  // The requests that wait already are taken before any is answered, so that their frames
  // share a write; one that comes alone goes out at once. The blocks stay on the stack, which
  // the request calls check without probing it.
  Held batch[BATCH_REQUESTS];
  size_t taken = 0;
  while (!stopRequested) {
    Held& held = batch[taken];
    held = Held{};
    CPRB& block = held.block;
    if (uint16_t rc = GETREQ32(&block, nullptr)) {
      result = rc;
      break;
    }
    ++taken;
    bool end = block.orvfunct == FUNCTION_ES && fromSupervisor(block);
    block.orvrepldplen = block.orvreplddlen = 0;
    block.orvservrc = serve(block, &held);
    if (!end && !batchFull(taken) && requestWaiting()) continue;
    answerBatch(batch, &taken);
    if (end) break;
  }
  answerBatch(batch, &taken);
  stopRequested = true;
  for (auto& link : links) {
    std::lock_guard<std::mutex> hold(link->mutex);
    if (link->fd >= 0) hostTcpShutdown(link->fd);
  }
  if (carrier.joinable()) {
    DosWriteQueue(carryQueue, ROUTER_WAKE_UP, 0, 0, 0);
    carrier.join();
    DosCloseQueue(carryQueue);
  }
  for (std::thread& t : connectors) t.join();
  acceptor.join();
  joinEnded(true);
  hostTcpClose(listenFd);
  return result;
}
