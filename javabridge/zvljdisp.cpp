// ZVLJDISP: one Java client's requests in a process of their own. The manager starts it idle
// and hands it to a client ("OWNER" with the client's peer); from then on it serves that
// client alone, checked on every connection, and ends at the client's "DIE" or when the
// client's process ends. The client puts the block and its areas in the mapping
// "orvjfmap<id>" and sends "RMTREQ"; the request is made here with its areas in the mapping.
// Exit code 1, as the manager expects.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/bridge_objects.h"
#include "host/errors.h"
#include "host/namespace.h"
#include "host/pipes.h"
#include "javabridge/bridge_protocol.h"
#include "orv/requests.h"

namespace {

constexpr int64_t WAKE_MS = 200;  // how soon the end of the owner is seen while idle
constexpr int EXIT_CODE = 1;

struct Dispatcher {
  HostPid id = 0;
  HostSharedObject mapping = HOST_NO_SHARED_OBJECT;
  HostPipeServer pipe{-1, -1};
  HostPeer owner = HOST_NO_PEER;
  bool stop = false;
};

void answer(int fd, const char* text) { hostPipeWrite(fd, text, static_cast<uint32_t>(std::strlen(text) + 1)); }

// The request in the mapping; false when its areas do not fit the mapping.
bool sendRequest(Dispatcher& d) {
  uint64_t size = hostSharedObjectSize(d.mapping);
  if (size < CPRB_LENGTH) return false;
  auto* base = static_cast<uint8_t*>(d.mapping.base);
  // The block is read once: the lengths checked are the lengths used.
  CprbImage image;
  std::memcpy(&image, base, sizeof image);
  MappingAreas areas;
  if (!mappingAreas(image, size, &areas)) return false;
  CPRB block{};
  cprb_detail::copyPlainFields(block, image);
  block.orvqparm = base + areas.requestParm;
  block.orvqdata = base + areas.requestData;
  block.orvrparm = base + areas.replyParm;
  block.orvrdata = base + areas.replyData;
  RMTREQ32(&block, nullptr);
  // The call never widens the areas; the replied lengths stay within them.
  if (block.orvrepldplen > image.orvrparml) block.orvrepldplen = image.orvrparml;
  if (block.orvreplddlen > image.orvrdatal) block.orvreplddlen = image.orvrdatal;
  cprb_detail::copyPlainFields(image, block);
  image.orvqparm = image.orvqdata = image.orvrparm = image.orvrdata = 0;
  std::memcpy(base, &image, sizeof image);
  return true;
}

void serveOne(Dispatcher& d) {
  int fd = d.pipe.clientFd;
  // Only the owner, or before the hand-over the platform's own user, is served; anyone else
  // gets nothing.
  bool allowed = d.owner.pidfd >= 0 ? hostPeerIs(fd, d.owner) : hostPeerIsOwnUser(fd);
  if (!allowed) return;
  char command[1024];
  uint32_t length = 0;
  HostPeer peer = HOST_NO_PEER;
  uint32_t rc = hostPeerReceive(fd, &peer, command, sizeof command, &length, DISPATCHER_TIMEOUT_MS);
  if (rc != 0) {
    if (rc != HOST_ERROR_BROKEN_PIPE) answer(fd, ANS_RMTREQ_FAIL);
    return;
  }
  if (isCommand(command, length, CMD_OWNER)) {
    if (d.owner.pidfd < 0 && peer.pidfd >= 0 && peer.uid == hostOwnUser()) {
      d.owner = peer;
      // Handed out: from now on this process lives as long as its client wants, whatever
      // becomes of the manager.
      hostEndWithParent(false);
      answer(fd, ANS_OWNER_SUCC);
      return;
    }
  } else if (isCommand(command, length, CMD_RMTREQ)) {
    answer(fd, sendRequest(d) ? ANS_RMTREQ_SUCC : ANS_RMTREQ_FAIL);
  } else if (isCommand(command, length, CMD_DIE)) {
    d.stop = true;
    answer(fd, ANS_DIE_SUCCEED);
  }
  hostPeerRelease(&peer);
}

}  // namespace

int main() {
  hostEndWithParent(true);
  Dispatcher d;
  if (hostAttach() != 0) return EXIT_CODE;
  d.id = hostSelfPid();
  std::string mappingName = dispatcherMappingName(d.id);
  if (hostSharedObjectCreate(mappingName.c_str(), MAPPING_SIZE, &d.mapping) != 0) return EXIT_CODE;
  if (hostPipeCreate(dispatcherPipeName(d.id).c_str(), &d.pipe) != 0) {
    hostSharedObjectClose(&d.mapping, mappingName.c_str());
    return EXIT_CODE;
  }
  while (!d.stop) {
    uint32_t rc = hostPipeConnectWithin(&d.pipe, WAKE_MS);
    if (rc == 0) {
      serveOne(d);
      hostPipeDisconnect(&d.pipe);
    } else if (rc != HOST_WAIT_TIMEOUT) {
      hostPipeDisconnect(&d.pipe);
    }
    // A client that ended gives its dispatcher back.
    if (d.owner.pidfd >= 0 && hostPeerEnded(d.owner)) d.stop = true;
  }
  hostPipeClose(&d.pipe);
  hostSharedObjectClose(&d.mapping, mappingName.c_str());
  hostPeerRelease(&d.owner);
  return EXIT_CODE;
}
