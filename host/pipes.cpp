// Named pipes on SOCK_SEQPACKET sockets (see pipes.h).
#include "host/pipes.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "host/clock.h"
#include "host/errors.h"
#include "host/namespace.h"

namespace {

// Upper case here, because prefixMatches raises only the name's letters before comparing.
constexpr const char* PIPE_PREFIX = "\\\\.\\PIPE\\";
constexpr int64_t OPEN_RETRY_MS = 10;

// Only ASCII a to z are raised, so "\\.\pipe\X" matches too. A name shorter than the prefix fails
// at its own terminator, so nothing past its end is read.
bool prefixMatches(const char* name) {
  for (size_t i = 0; PIPE_PREFIX[i]; ++i) {
    char a = name[i], b = PIPE_PREFIX[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// The socket's address in the run directory: "pipe." and the name after the prefix, with
// path separators replaced.
uint32_t pipeAddress(const char* name, sockaddr_un* address) {
  if (!name || !prefixMatches(name)) return HOST_ERROR_INVALID_NAME;
  std::string rest = name + std::strlen(PIPE_PREFIX);
  if (rest.empty()) return HOST_ERROR_INVALID_NAME;
  // Keeps the socket a single file directly in the run directory: "\\.\PIPE\A\B" becomes
  // "pipe.A_B".
  for (char& c : rest)
    if (c == '\\' || c == '/') c = '_';
  if (hostAttach() != 0) return hostGetLastError();
  std::string path = hostRunPath(("pipe." + rest).c_str());
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The terminator must fit as well: with Linux's 108-byte sun_path, a path of 107 characters
  // passes and one of 108 is refused.
  if (path.size() >= sizeof address->sun_path) return HOST_ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return 0;
}

// Close-on-exec matters for hang-up detection: a started program that inherited a copy would keep
// the connection open after this process closed its end.
int newSocket() { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0); }

// 0 when a server accepts connections at the address.
int tryConnect(int fd, const sockaddr_un& address) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

// A hang-up or socket error also ends the wait with 0; the accept or recv that follows is what
// reports it. A negative scaled timeout waits without limit.
uint32_t waitReadable(int fd, int64_t timeoutMs) {
  pollfd p = {fd, POLLIN, 0};
  int64_t scaled = hostScaledTimeout(timeoutMs);
  for (;;) {
    int rc = ::poll(&p, 1, scaled < 0 ? -1 : static_cast<int>(scaled));
    if (rc > 0) return 0;
    if (rc == 0) return HOST_WAIT_TIMEOUT;
    if (errno != EINTR) return hostErrorFromErrno(errno);
  }
}

}  // namespace

uint32_t hostPipeCreate(const char* name, HostPipeServer* server) {
  if (!server) return HOST_ERROR_INVALID_PARAMETER;
  // Set before anything can fail, so that hostPipeClose does nothing on a server whose creation
  // failed.
  server->listenFd = server->clientFd = -1;
  sockaddr_un address;
  if (uint32_t rc = pipeAddress(name, &address)) return rc;
  int fd = newSocket();
  if (fd < 0) return hostErrorFromErrno(errno);
  // At most two rounds. With a dead server's file, the first bind gives EADDRINUSE, the probe is
  // refused, the file is unlinked and the second bind succeeds; a second EADDRINUSE is returned to
  // the caller.
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    // Kept because the close below may change errno.
    int err = errno;
    if (err != EADDRINUSE || attempt > 0) {
      ::close(fd);
      return hostErrorFromErrno(err);
    }
    // A socket file is left: a live server answers on it, a dead one's is removed.
    int probe = newSocket();
    int connected = probe < 0 ? errno : tryConnect(probe, address);
    if (probe >= 0) ::close(probe);
    if (connected == 0) {
      ::close(fd);
      return HOST_ERROR_PIPE_BUSY;
    }
    ::unlink(address.sun_path);
  }
  // Up to here a probe or client is refused. Bind has already made the socket file, so a failure
  // must remove it as well as close the descriptor.
  if (::listen(fd, 16) != 0) {
    uint32_t rc = hostErrorFromErrno(errno);
    ::close(fd);
    ::unlink(address.sun_path);
    return rc;
  }
  server->listenFd = fd;
  return 0;
}

uint32_t hostPipeConnect(HostPipeServer* server) {
  if (!server || server->listenFd < 0) return HOST_ERROR_INVALID_HANDLE;
  // The next client in line is accepted only after hostPipeDisconnect has set clientFd back to -1.
  if (server->clientFd >= 0) return 0;
  for (;;) {
    // An accepted socket doesn't inherit close-on-exec from the listening one, so it is asked for
    // again.
    int fd = ::accept4(server->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      server->clientFd = fd;
      return 0;
    }
    // ECONNABORTED means that a client left before it was accepted, so the wait goes on for
    // another.
    if (errno != EINTR && errno != ECONNABORTED) return hostErrorFromErrno(errno);
  }
}

uint32_t hostPipeConnectWithin(HostPipeServer* server, int64_t timeoutMs) {
  if (!server || server->listenFd < 0) return HOST_ERROR_INVALID_HANDLE;
  // Must come before the wait, which watches the listening socket: with a client connected and
  // nobody else in line it would time out.
  if (server->clientFd >= 0) return 0;
  if (uint32_t rc = waitReadable(server->listenFd, timeoutMs)) return rc;
  return hostPipeConnect(server);
}

// The listening socket stays open, so hostPipeConnect can take the next client afterwards.
void hostPipeDisconnect(HostPipeServer* server) {
  if (server && server->clientFd >= 0) {
    ::close(server->clientFd);
    server->clientFd = -1;
  }
}

void hostPipeClose(HostPipeServer* server) {
  if (!server) return;
  hostPipeDisconnect(server);
  if (server->listenFd >= 0) {
    sockaddr_un address;
    socklen_t length = sizeof address;
    // The server keeps only descriptors, so the file's path is asked back from the socket, which
    // has to happen before it is closed.
    if (::getsockname(server->listenFd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      ::unlink(address.sun_path);
    ::close(server->listenFd);
    server->listenFd = -1;
  }
}

uint32_t hostPipeOpen(const char* name, int64_t waitMs, int* fd) {
  if (!fd) return HOST_ERROR_INVALID_PARAMETER;
  *fd = -1;
  sockaddr_un address;
  if (uint32_t rc = pipeAddress(name, &address)) return rc;
  uint64_t start = hostMonotonicMs();
  int64_t scaled = hostScaledTimeout(waitMs);
  for (;;) {
    // Each try gets a new socket; one whose connect failed is not used again.
    int s = newSocket();
    if (s < 0) return hostErrorFromErrno(errno);
    int err = tryConnect(s, address);
    if (err == 0) {
      *fd = s;
      return 0;
    }
    ::close(s);
    // No socket file yet, or a file nobody listens on, may just be a server still starting, so
    // these are retried; other errors end the wait at once.
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN) return hostErrorFromErrno(err);
    // Checked after a try, so a wait of 0 still tries once, and a negative one never gives up.
    // With 25 ms the tries fall at about 0, 10, 20 and 30, and the last one gives up.
    bool waited = scaled >= 0 && static_cast<int64_t>(hostMonotonicMs() - start) >= scaled;
    if (waited) return err == EAGAIN ? HOST_ERROR_PIPE_BUSY : HOST_ERROR_FILE_NOT_FOUND;
    ::usleep(OPEN_RETRY_MS * 1000);
  }
}

void hostPipeCloseClient(int fd) {
  if (fd >= 0) ::close(fd);
}

uint32_t hostPipeWrite(int fd, const void* data, uint32_t length) {
  for (;;) {
    // MSG_NOSIGNAL turns a vanished reader into EPIPE instead of a SIGPIPE that would end the
    // process.
    ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(length)) return 0;
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN))
      return HOST_ERROR_NO_DATA;
    // A message goes out whole or not at all, so a short count is an error and the rest is not
    // sent as a second message.
    return sent < 0 ? hostErrorFromErrno(errno) : HOST_ERROR_GEN_FAILURE;
  }
}

uint32_t hostPipeRead(int fd, void* buffer, uint32_t size, uint32_t* length, int64_t timeoutMs) {
  if (length) *length = 0;
  if (uint32_t rc = waitReadable(fd, timeoutMs)) return rc;
  for (;;) {
    // MSG_TRUNC makes recv return the message's full length. A 100-byte message read into 64 bytes
    // gives got = 100: 64 bytes are stored, *length is 100, the result is 234, and the other 36
    // bytes are lost to later reads.
    ssize_t got = ::recv(fd, buffer, size, MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == ECONNRESET ? HOST_ERROR_BROKEN_PIPE : hostErrorFromErrno(errno);
    if (got == 0) {
      // Both an empty message and the other end's close read as 0; only a close hangs up.
      pollfd p = {fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) != 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) return HOST_ERROR_BROKEN_PIPE;
      return 0;
    }
    if (length) *length = static_cast<uint32_t>(got);
    return static_cast<uint64_t>(got) > size ? HOST_ERROR_MORE_DATA : 0;
  }
}
