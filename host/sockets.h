// TCP streams for the communication server that links workstations: on 127.0.0.1 by
// default, or on an IPv4 address of the machine. Every call returns 0 or a Win32 error
// number; a read that meets the other end's close gives 109 (broken pipe).
#pragma once
#include <cstdint>
#include "host/export.h"

constexpr uint32_t HOST_SOCKET_TIMEOUT = 258;  // nothing arrived within the wait
// An IPv4 address as its four bytes in network order, as in_addr keeps it.
constexpr uint32_t HOST_TCP_LOOPBACK = 0x0100007F;  // 127.0.0.1

// Listens on 127.0.0.1:port (address reuse on, so a restarted server takes its port again).
ORV_EXPORT uint32_t hostTcpListen(uint16_t port, int* listenFd);
// The same on address:port.
ORV_EXPORT uint32_t hostTcpListenOn(uint32_t address, uint16_t port, int* listenFd);
// Waits up to timeoutMs (-1 for ever) for the next connection: 258 when none came.
ORV_EXPORT uint32_t hostTcpAccept(int listenFd, int64_t timeoutMs, int* fd);
// The same, with the IPv4 address (network order) the connection comes from.
ORV_EXPORT uint32_t hostTcpAcceptFrom(int listenFd, int64_t timeoutMs, int* fd, uint32_t* from);
// Connects to 127.0.0.1:port; 1225 (connection refused) when nobody listens there.
ORV_EXPORT uint32_t hostTcpConnect(uint16_t port, int* fd);
ORV_EXPORT uint32_t hostTcpConnectTo(uint32_t address, uint16_t port, int* fd);
// The same from the local address source (another loopback address, for a test's strangers).
ORV_EXPORT uint32_t hostTcpConnectFrom(uint32_t source, uint32_t address, uint16_t port, int* fd);
// Writes all length bytes (never raises SIGPIPE).
ORV_EXPORT uint32_t hostTcpWrite(int fd, const void* data, uint32_t length);
// Writes all length bytes within timeoutMs in all: 258 when the other end did not take
// them in time, so that a peer that stops reading holds nobody up.
ORV_EXPORT uint32_t hostTcpWriteWithin(int fd, const void* data, uint32_t length, int64_t timeoutMs);
// Reads exactly length bytes; waits up to timeoutMs for the first byte (-1 for ever), then
// for the rest without limit. 258 when nothing came, 109 when the other end closed.
ORV_EXPORT uint32_t hostTcpRead(int fd, void* buffer, uint32_t length, int64_t timeoutMs);
// Reads what has come, 1 to capacity bytes, into buffer (*got of them); waits up to timeoutMs
// for the first (-1 for ever). 258 when nothing came, 109 when the other end closed.
ORV_EXPORT uint32_t hostTcpReadSome(int fd, void* buffer, uint32_t capacity, int64_t timeoutMs, uint32_t* got);
// Reads exactly length bytes within timeoutMs in all: 258 when they did not all come, so
// that a peer that sends a little and then nothing holds nobody up.
ORV_EXPORT uint32_t hostTcpReadWithin(int fd, void* buffer, uint32_t length, int64_t timeoutMs);
// Ends both directions at once: a thread blocked in a read on fd returns with 109.
ORV_EXPORT void hostTcpShutdown(int fd);
ORV_EXPORT void hostTcpClose(int fd);
// A port of 127.0.0.1 that nobody listened on at the call (for test workstations).
ORV_EXPORT uint32_t hostTcpFreePort(uint16_t* port);
