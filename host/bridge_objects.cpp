// Peers, shared objects, lock files and child ids of the Java bridge (see bridge_objects.h).
#include "host/bridge_objects.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <signal.h>
#include <string>

#include "host/clock.h"
#include "host/errors.h"
#include "host/namespace.h"

#ifndef SO_PEERPIDFD
// Wraps sockets, pidfds, files and shared mappings of the Linux kernel in small calls whose
// failures are Win32 error numbers. A peer is read from a connected socket or received in a
// message, compared by user and process identity, and released by its holder, who owns the pidfd
// in it. Shared objects and locks are files of the run directory, told apart by the prefixes shm.
// and lock., and their names may hold no slash.
#define SO_PEERPIDFD 77
#endif

namespace {

constexpr int64_t CHILD_POLL_MS = 5;

// A pidfd names its process by its inode on the kernel's pid file system.
uint64_t processIdentity(int pidfd) {
  struct stat st{};
  // 0 stands for an unknown process, and hostPeerIs does not let two unknown ones match.
  return ::fstat(pidfd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

bool peerCredentials(int fd, ucred* cred) {
  socklen_t length = sizeof *cred;
  // The kernel recorded these credentials when the connection was made, so a later change of user
  // at the other end does not show here.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &length) == 0;
}

}  // namespace

uint32_t hostPeerOf(int fd, HostPeer* peer) {
  if (!peer) return HOST_ERROR_INVALID_PARAMETER;
  *peer = HOST_NO_PEER;
  ucred cred{};
  if (!peerCredentials(fd, &cred)) return hostErrorFromErrno(errno);
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  // Success gives a new descriptor, which the caller gives back with hostPeerRelease. A peer still
  // held in *peer has to be released before the call, as it is overwritten above.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) return hostErrorFromErrno(errno);
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  peer->uid = cred.uid;
  peer->pidfd = pidfd;
  peer->process = processIdentity(pidfd);
  return 0;
}

bool hostPeerIs(int fd, const HostPeer& peer) {
  if (peer.pidfd < 0) return false;
  HostPeer other;
  // hostPeerOf fails only before it stores a pidfd, so there is nothing to release on this return.
  if (hostPeerOf(fd, &other) != 0) return false;
  // Two pidfds of one process differ in number, so their identities are compared. Without the test
  // for 0, two failed lookups would pass as the same process.
  bool same = other.uid == peer.uid && other.process != 0 && other.process == peer.process;
  hostPeerRelease(&other);
  return same;
}

bool hostPeerIsOwnUser(int fd) {
  ucred cred{};
  return peerCredentials(fd, &cred) && cred.uid == ::geteuid();
}

uint32_t hostOwnUser() { return ::geteuid(); }

bool hostPeerEnded(const HostPeer& peer) {
  if (peer.pidfd < 0) return true;
  pollfd p = {peer.pidfd, POLLIN, 0};
  // A pidfd becomes readable when its process ends; the time-out of 0 makes this a look and not a
  // wait. A failing poll counts as not ended.
  return ::poll(&p, 1, 0) > 0;
}

void hostPeerRelease(HostPeer* peer) {
  if (!peer) return;
  if (peer->pidfd >= 0) ::close(peer->pidfd);
  *peer = HOST_NO_PEER;
}

uint32_t hostPeerSend(int fd, const HostPeer& peer, const void* text, uint32_t length) {
  if (peer.pidfd < 0) return HOST_ERROR_INVALID_HANDLE;
  iovec io = {const_cast<void*>(text), length};
  // A plain char array need not be aligned for the cmsghdr written into it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // The kernel duplicates the pidfd for the receiver, so the sender keeps its own and still has to
  // release it.
  std::memcpy(CMSG_DATA(c), &peer.pidfd, sizeof(int));
  for (;;) {
    // MSG_NOSIGNAL turns a closed other end into the error EPIPE; otherwise SIGPIPE would by
    // default end the process.
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(length)) return 0;
    if (sent < 0 && errno == EINTR) continue;
    // A short send is reported and not continued, since another round would send the pidfd again.
    return sent < 0 ? hostErrorFromErrno(errno) : HOST_ERROR_GEN_FAILURE;
  }
}

uint32_t hostPeerReceive(int fd, HostPeer* peer, void* text, uint32_t size, uint32_t* length,
                         int64_t timeoutMs) {
  if (!peer || !length) return HOST_ERROR_INVALID_PARAMETER;
  *peer = HOST_NO_PEER;
  *length = 0;
  pollfd p = {fd, POLLIN, 0};
  int64_t scaled = hostScaledTimeout(timeoutMs);
  int rc;
  while ((rc = ::poll(&p, 1, scaled < 0 ? -1 : static_cast<int>(scaled))) < 0 && errno == EINTR) {
  }
  if (rc == 0) return HOST_WAIT_TIMEOUT;
  if (rc < 0) return hostErrorFromErrno(errno);
  iovec io = {text, size};
  // There is room for more descriptors than the one wanted; the surplus is closed in the loop
  // below.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  // The flag sets close-on-exec as the descriptor arrives. Setting it afterwards would leave a
  // moment in which another thread could fork and exec with it open.
  while ((got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got < 0) return hostErrorFromErrno(errno);
  int pidfd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts header and data: on 64-bit Linux one descriptor gives 20 and the empty
    // header 16, so (20 - 16) / 4 = 1.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (pidfd < 0) pidfd = received;
      else ::close(received);  // only one is taken; more are never left open
    }
  }
  // No bytes and no descriptor mean that the other end is closed; no bytes with a descriptor are a
  // peer sent with an empty text.
  if (got == 0 && pidfd < 0) return HOST_ERROR_BROKEN_PIPE;
  *length = static_cast<uint32_t>(got);
  if (pidfd < 0) return 0;  // a message without a peer
  // Only a pidfd is taken as a peer: any other descriptor would name no process.
  struct stat st{};
  int pid = -1;
  // The kernel writes a Pid: line for a pidfd; without one pid stays -1. A peer that has ended and
  // been reaped also shows -1 and is refused in the same way.
  std::string fdinfo = "/proc/self/fdinfo/" + std::to_string(pidfd);
  if (FILE* f = std::fopen(fdinfo.c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "Pid:", 4) == 0) pid = std::atoi(line + 4);
    std::fclose(f);
  }
  if (pid <= 0 || ::fstat(pidfd, &st) != 0) {
    ::close(pidfd);
    return HOST_ERROR_INVALID_HANDLE;
  }
  std::string status = "/proc/" + std::to_string(pid) + "/status";
  uint32_t uid = UINT32_MAX;
  if (FILE* f = std::fopen(status.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned real, effective;
      // The second number is the effective user. When the line cannot be read, uid stays
      // UINT32_MAX.
      if (std::sscanf(line, "Uid: %u %u", &real, &effective) == 2) uid = effective;
    }
    std::fclose(f);
  }
  // The process may have ended and its pid been reused meanwhile: the pidfd still says.
  pollfd ended = {pidfd, POLLIN, 0};
  // The look has to follow the read: a process still running now had its pid to itself when the
  // status was read. An ended peer is still returned, with UINT32_MAX as its user.
  if (::poll(&ended, 1, 0) > 0) uid = UINT32_MAX;
  peer->uid = uid;
  peer->pidfd = pidfd;
  peer->process = processIdentity(pidfd);
  return 0;
}

uint32_t hostSharedObjectCreate(const char* name, uint64_t size, HostSharedObject* object) {
  if (!object || !name || !*name || std::strchr(name, '/') || size == 0) return HOST_ERROR_INVALID_PARAMETER;
  *object = HOST_NO_SHARED_OBJECT;
  if (hostAttach() != 0) return hostGetLastError();
  std::string path = hostRunPath(("shm." + std::string(name)).c_str());
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if the name has come back since the unlink, so the mapped file is
  // new. Processes that still map the old file keep it and do not see this one.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return hostErrorFromErrno(errno);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Taken before close and unlink, which may change errno.
    uint32_t rc = hostErrorFromErrno(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return rc;
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    uint32_t rc = hostErrorFromErrno(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return rc;
  }
  *object = {fd, base, size};
  return 0;
}

uint32_t hostSharedObjectOpen(const char* name, HostSharedObject* object) {
  if (!object || !name || !*name || std::strchr(name, '/')) return HOST_ERROR_INVALID_PARAMETER;
  *object = HOST_NO_SHARED_OBJECT;
  if (hostAttach() != 0) return hostGetLastError();
  std::string path = hostRunPath(("shm." + std::string(name)).c_str());
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? HOST_ERROR_ACCESS_DENIED : hostErrorFromErrno(errno);
  struct stat st{};
  // The checks ask the open descriptor and not the path, so they concern the very file mapped
  // below. Mode 0600 & 077 is 0 and passes; 0640 & 077 is 040 and is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size <= 0) {
    ::close(fd);
    return HOST_ERROR_ACCESS_DENIED;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    uint32_t rc = hostErrorFromErrno(errno);
    ::close(fd);
    return rc;
  }
  *object = {fd, base, size};
  return 0;
}

uint64_t hostSharedObjectSize(const HostSharedObject& object) {
  struct stat st{};
  if (object.fd < 0 || ::fstat(object.fd, &st) != 0 || st.st_size < 0) return 0;
  uint64_t now = static_cast<uint64_t>(st.st_size);
  // Mapped at 8192 bytes and since cut to 4096, the object gives 4096; grown to 16384 it gives
  // 8192, as the view did not grow with it.
  return now < object.size ? now : object.size;
}

void hostSharedObjectClose(HostSharedObject* object, const char* removeName) {
  if (!object) return;
  if (object->base) ::munmap(object->base, object->size);
  if (object->fd >= 0) ::close(object->fd);
  // Without removeName the file stays for others to open. Removing it leaves the mappings of other
  // processes intact.
  if (removeName && *removeName && !std::strchr(removeName, '/'))
    ::unlink(hostRunPath(("shm." + std::string(removeName)).c_str()).c_str());
  *object = HOST_NO_SHARED_OBJECT;
}

uint32_t hostLockFileTake(const char* name, int* fd) {
  if (!fd || !name || !*name || std::strchr(name, '/')) return HOST_ERROR_INVALID_PARAMETER;
  *fd = -1;
  if (hostAttach() != 0) return hostGetLastError();
  std::string path = hostRunPath(("lock." + std::string(name)).c_str());
  int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f < 0) return hostErrorFromErrno(errno);
  // The lock belongs to this opening of the file, so a second take conflicts even within one
  // process.
  while (::flock(f, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    uint32_t rc = errno == EWOULDBLOCK ? HOST_ERROR_LOCK_VIOLATION : hostErrorFromErrno(errno);
    ::close(f);
    return rc;
  }
  *fd = f;
  return 0;
}

void hostLockFileRelease(int fd) {
  // Closing the last copy of the descriptor drops the lock. The file stays: were it deleted, one
  // process could lock a new file while another still held the old one.
  if (fd >= 0) ::close(fd);
}

uint32_t hostChildPlatformPid(HostChild* child, int64_t waitMs, HostPid* pid) {
  if (!child || !pid || child->pidfd < 0) return HOST_ERROR_INVALID_PARAMETER;
  *pid = 0;
  uint64_t start = hostMonotonicMs();
  int64_t scaled = hostScaledTimeout(waitMs);
  for (;;) {
    HostPid found = hostPidOfOsPid(child->osPid);
    // The pidfd says whether the process is still the child, whatever its pid became.
    pollfd p = {child->pidfd, POLLIN, 0};
    // Asked after the lookup: if the child is still running now, the pid looked up was its own. An
    // ended child gives an error even when an id was found.
    if (::poll(&p, 1, 0) > 0) return HOST_ERROR_BROKEN_PIPE;
    if (found != 0) {
      *pid = found;
      return 0;
    }
    // Tested after a lookup, so a waitMs of 0 still makes one try; a negative one waits until the
    // child attaches or ends.
    if (scaled >= 0 && static_cast<int64_t>(hostMonotonicMs() - start) >= scaled) return HOST_WAIT_TIMEOUT;
    ::usleep(CHILD_POLL_MS * 1000);
  }
}

// The signal is asked for before the parent is looked at, so that an end between the two steps is
// not missed. A process whose parent is pid 1 when it turns this on exits at once with status 1.
void hostEndWithParent(bool on) {
  ::prctl(PR_SET_PDEATHSIG, on ? SIGKILL : 0);
  // The parent may have ended before the call: then no signal would ever come.
  if (on && ::getppid() == 1) ::_exit(1);
}

uint32_t hostWriteNewFile(const char* path, const void* data, uint32_t length) {
  if (!path || !*path) return HOST_ERROR_INVALID_PARAMETER;
  ::unlink(path);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return hostErrorFromErrno(errno);
  const char* p = static_cast<const char*>(data);
  uint32_t rc = 0;
  // write may take only part of the data, so the rest is offered again. After a failure the part
  // already written stays at path; a length of 0 leaves an empty file.
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing and reports no error would repeat for ever, so it ends the loop
      // as a full disk.
      rc = n < 0 ? hostErrorFromErrno(errno) : HOST_ERROR_DISK_FULL;
      break;
    }
    p += n;
    length -= static_cast<uint32_t>(n);
  }
  ::close(fd);
  return rc;
}
