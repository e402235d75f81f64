// TCP on IPv4 (127.0.0.1 by default): listen, accept, connect and whole-buffer reads and writes.
#include "host/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "host/errors.h"

namespace {

// Hands out plain blocking IPv4 sockets, with poll supplying the time limits, and turns failures
// into Win32 error numbers. The shorter listen, accept and connect calls forward to a fuller form
// that does the work, down to hostTcpConnectFrom for connections. Exact-length reads share
// receive, while the two writers loop until the whole buffer has been taken. No state is kept here
// between calls: a descriptor handed out belongs to the caller until hostTcpClose.
constexpr uint32_t CONNECTION_REFUSED = 1225;

// ip is already in network order and is stored as it stands; only port is swapped. Passing a
// host-order address here would name a different machine.
sockaddr_in socketAddress(uint32_t ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = ip;
  return address;
}

sockaddr_in loopback(uint16_t port) { return socketAddress(htonl(INADDR_LOOPBACK), port); }

// 0 when fd can be read, 258 after timeoutMs.
uint32_t waitReadable(int fd, int64_t timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, timeoutMs < 0 ? -1 : int(timeoutMs));
    // A hang-up or socket error also counts as readable, so the recv or accept4 that follows is
    // what reports it.
    if (n > 0) return 0;
    if (n == 0) return HOST_SOCKET_TIMEOUT;
    if (errno != EINTR) return hostErrorFromErrno(errno);
  }
}

}  // namespace

uint32_t hostTcpListen(uint16_t port, int* listenFd) {
  return hostTcpListenOn(htonl(INADDR_LOOPBACK), port, listenFd);
}

uint32_t hostTcpListenOn(uint32_t ip, uint16_t port, int* listenFd) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return hostErrorFromErrno(errno);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = socketAddress(ip, port);
  // A burst of connections waits for its accept rather than for a dropped handshake's
  // retransmission seconds later, so a peer among strangers is not held up.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
    // errno is read before close, which may overwrite it.
    uint32_t rc = hostErrorFromErrno(errno);
    close(fd);
    return rc;
  }
  *listenFd = fd;
  return 0;
}

uint32_t hostTcpAccept(int listenFd, int64_t timeoutMs, int* fd) {
  uint32_t from = 0;
  return hostTcpAcceptFrom(listenFd, timeoutMs, fd, &from);
}

uint32_t hostTcpAcceptFrom(int listenFd, int64_t timeoutMs, int* fd, uint32_t* from) {
  if (uint32_t rc = waitReadable(listenFd, timeoutMs)) return rc;
  for (;;) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // An accepted socket does not inherit close-on-exec from the listener, so it is asked for
    // again.
    int got = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (got >= 0) {
      *from = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
      int on = 1;
      // Without this, a small write can be held back until earlier data is acknowledged.
      setsockopt(got, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      *fd = got;
      return 0;
    }
    // The connection went away between the poll and the accept: this counts as none having come,
    // so 258 can be returned before timeoutMs is over.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return HOST_SOCKET_TIMEOUT;
    if (errno != EINTR) return hostErrorFromErrno(errno);
  }
}

uint32_t hostTcpConnect(uint16_t port, int* fd) {
  return hostTcpConnectTo(htonl(INADDR_LOOPBACK), port, fd);
}

uint32_t hostTcpConnectTo(uint32_t ip, uint16_t port, int* fd) { return hostTcpConnectFrom(0, ip, port, fd); }

uint32_t hostTcpConnectFrom(uint32_t source, uint32_t ip, uint16_t port, int* fd) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return hostErrorFromErrno(errno);
  // A source of 0 leaves the local address to the kernel; otherwise the bind fixes the address,
  // and port 0 lets the kernel pick the port.
  if (source != 0) {
    sockaddr_in local = socketAddress(source, 0);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      uint32_t error = hostErrorFromErrno(errno);
      close(s);
      return error;
    }
  }
  sockaddr_in address = socketAddress(ip, port);
  int rc;
  do {
    rc = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    uint32_t error = errno == ECONNREFUSED ? CONNECTION_REFUSED : hostErrorFromErrno(errno);
    close(s);
    return error;
  }
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  *fd = s;
  return 0;
}

uint32_t hostTcpWrite(int fd, const void* data, uint32_t length) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = send(fd, next, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Both mean the other end is gone, so a writer gets the same 109 as a reader.
      return errno == EPIPE || errno == ECONNRESET ? uint32_t(HOST_ERROR_BROKEN_PIPE)
                                                   : hostErrorFromErrno(errno);
    }
    // send may take only part: of 10 bytes with 4 taken, next moves on 4 and 6 remain.
    next += n;
    length -= uint32_t(n);
  }
  return 0;
}

namespace {

int64_t monotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 2 s and 345678901 ns give 2345; the clock is unaffected by changes to the wall time.
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads exactly length bytes: the first within firstMs (-1 for ever), and all of them
// within allMs (-1: no limit once the first came).
uint32_t receive(int fd, void* buffer, uint32_t length, int64_t firstMs, int64_t allMs) {
  char* next = static_cast<char*>(buffer);
  int64_t start = monotonicMs();
  for (bool first = true; length > 0; first = false) {
    // With an overall limit firstMs is not looked at.
    if (allMs >= 0) {
      int64_t spent = monotonicMs() - start;
      // This check also keeps the next wait above zero, since waitReadable takes a negative time
      // as for ever. With allMs 500 and 200 spent, it waits 300 at most.
      if (spent >= allMs) return HOST_SOCKET_TIMEOUT;
      if (uint32_t rc = waitReadable(fd, allMs - spent)) return rc;
    } else if (first && firstMs >= 0) {
      if (uint32_t rc = waitReadable(fd, firstMs)) return rc;
    }
    ssize_t n = recv(fd, next, length, 0);
    // length is above 0 here, so 0 can only mean the other end closed, even if part of the data is
    // already in buffer.
    if (n == 0) return HOST_ERROR_BROKEN_PIPE;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == ECONNRESET ? uint32_t(HOST_ERROR_BROKEN_PIPE) : hostErrorFromErrno(errno);
    }
    next += n;
    length -= uint32_t(n);
  }
  return 0;
}

}  // namespace

uint32_t hostTcpRead(int fd, void* buffer, uint32_t length, int64_t timeoutMs) {
  return receive(fd, buffer, length, timeoutMs, -1);
}

uint32_t hostTcpWriteWithin(int fd, const void* data, uint32_t length, int64_t timeoutMs) {
  const char* next = static_cast<const char*>(data);
  int64_t start = monotonicMs();
  // The send goes first: a socket with room takes it at once, and only a full one is waited on.
  bool full = false;
  while (length > 0) {
    if (full) {
      // Time runs from the start over all rounds: with timeoutMs 1000 and 400 gone, 600 is left.
      // On a 258 some bytes may already have been sent, and how many is not reported.
      int64_t left = timeoutMs - (monotonicMs() - start);
      if (left <= 0) return HOST_SOCKET_TIMEOUT;
      pollfd p{fd, POLLOUT, 0};
      int ready = poll(&p, 1, int(left));
      if (ready == 0) return HOST_SOCKET_TIMEOUT;
      if (ready < 0) {
        if (errno == EINTR) continue;
        return hostErrorFromErrno(errno);
      }
    }
    // MSG_DONTWAIT applies to this call alone and leaves the descriptor blocking for its other
    // users.
    ssize_t n = send(fd, next, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == EPIPE || errno == ECONNRESET ? uint32_t(HOST_ERROR_BROKEN_PIPE)
                                                   : hostErrorFromErrno(errno);
    }
    next += n;
    length -= uint32_t(n);
  }
  return 0;
}

uint32_t hostTcpReadSome(int fd, void* buffer, uint32_t capacity, int64_t timeoutMs, uint32_t* got) {
  *got = 0;
  for (;;) {
    if (timeoutMs >= 0)
      if (uint32_t rc = waitReadable(fd, timeoutMs)) return rc;
    // One successful recv is enough, so fewer than capacity bytes is a normal result.
    ssize_t n = recv(fd, buffer, capacity, 0);
    if (n == 0) return HOST_ERROR_BROKEN_PIPE;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == ECONNRESET ? uint32_t(HOST_ERROR_BROKEN_PIPE) : hostErrorFromErrno(errno);
    }
    *got = uint32_t(n);
    return 0;
  }
}

uint32_t hostTcpReadWithin(int fd, void* buffer, uint32_t length, int64_t timeoutMs) {
  return receive(fd, buffer, length, timeoutMs, timeoutMs);
}

void hostTcpShutdown(int fd) {
  // The descriptor stays open after this and still needs hostTcpClose.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void hostTcpClose(int fd) {
  if (fd >= 0) close(fd);
}

uint32_t hostTcpFreePort(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return hostErrorFromErrno(errno);
  // Port 0 makes the kernel choose a free one at bind; getsockname then reads it back into
  // address.
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  uint32_t rc = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    rc = hostErrorFromErrno(errno);
  else
    *port = ntohs(address.sin_port);
  // Nothing holds the port after this, so the caller has to bind it itself.
  close(fd);
  return rc;
}
