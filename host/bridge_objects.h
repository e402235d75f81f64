// What the Java bridge's manager, dispatchers and clients share outside the region: the
// credentials of a pipe's peer (its user and a pidfd, so a peer is never confused with a
// later process of the same pid), a named shared-memory object of the run directory made
// 0600 and mapped anywhere, a lock file held with flock, and a child's platform id. Every
// call returns 0 or a Win32 error number.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "host/process.h"
#include "host/spawn.h"

struct HostPeer {
  uint32_t uid;      // the peer's effective user
  int pidfd;         // -1 when none
  uint64_t process;  // the pidfd's identity: the same for every pidfd of one process
};
constexpr HostPeer HOST_NO_PEER = {0, -1, 0};

// The process at the other end of a connected pipe fd.
ORV_EXPORT uint32_t hostPeerOf(int fd, HostPeer* peer);
// True when the process at the other end of fd is peer.
ORV_EXPORT bool hostPeerIs(int fd, const HostPeer& peer);
// True when fd's peer runs as this process's own user.
ORV_EXPORT bool hostPeerIsOwnUser(int fd);
// The effective user of this process, the platform's user.
ORV_EXPORT uint32_t hostOwnUser();
// True once the peer's process has ended.
ORV_EXPORT bool hostPeerEnded(const HostPeer& peer);
ORV_EXPORT void hostPeerRelease(HostPeer* peer);
// Hands peer over a pipe with text as the message (the pidfd travels with it), and takes
// such a message in: text up to size bytes, *length its length; 258 after timeoutMs. A
// message that carries no peer is taken in too (peer->pidfd stays -1).
ORV_EXPORT uint32_t hostPeerSend(int fd, const HostPeer& peer, const void* text, uint32_t length);
ORV_EXPORT uint32_t hostPeerReceive(int fd, HostPeer* peer, void* text, uint32_t size,
                                    uint32_t* length, int64_t timeoutMs);

struct HostSharedObject {
  int fd;         // -1 when none
  void* base;     // the view, nullptr when none
  uint64_t size;  // the object's size when it was mapped
};
constexpr HostSharedObject HOST_NO_SHARED_OBJECT = {-1, nullptr, 0};
// Makes the object name of the run directory anew (a file left there is removed, a link is
// never followed) with size zero bytes, mode 0600, and maps it.
ORV_EXPORT uint32_t hostSharedObjectCreate(const char* name, uint64_t size, HostSharedObject* object);
// Maps an existing object whole: 2 when there is none, 5 when it is not this user's own.
ORV_EXPORT uint32_t hostSharedObjectOpen(const char* name, HostSharedObject* object);
// The object's size now (a view is used only within it, so no access meets a SIGBUS).
ORV_EXPORT uint64_t hostSharedObjectSize(const HostSharedObject& object);
// Unmaps and closes; remove also deletes the name.
ORV_EXPORT void hostSharedObjectClose(HostSharedObject* object, const char* removeName);

// Takes the lock file name of the run directory (made 0600 when missing) with flock:
// 33 when another process holds it. *fd keeps it until hostLockFileRelease or the end.
ORV_EXPORT uint32_t hostLockFileTake(const char* name, int* fd);
ORV_EXPORT void hostLockFileRelease(int fd);

// The platform id of a child once it has attached to the namespace: 258 when it has not
// within waitMs, 109 when it ended first.
ORV_EXPORT uint32_t hostChildPlatformPid(HostChild* child, int64_t waitMs, HostPid* pid);

// The calling process ends (SIGKILL) when its parent does, or no longer (on false).
ORV_EXPORT void hostEndWithParent(bool on);
// Writes a file anew: an old file or link of that path is removed first and never followed;
// the new one is 0600.
ORV_EXPORT uint32_t hostWriteNewFile(const char* path, const void* data, uint32_t length);
