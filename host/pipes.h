// Named pipes in message mode: "\\.\PIPE\NAME" is an AF_UNIX SOCK_SEQPACKET socket in the
// run directory, so message boundaries are kept. A pipe has a single instance: one server
// serves one client at a time; clients that connect meanwhile wait in line. Every call
// returns 0 or a Win32 error number.
#pragma once
#include <cstdint>
#include "host/export.h"

constexpr uint32_t HOST_ERROR_MORE_DATA = 234;  // the message was longer than the buffer

struct HostPipeServer {
  int listenFd;  // -1 when none
  int clientFd;  // the connected client, -1 when none
};

// Creates the pipe: 231 when a live server already has it, 123 for a name that is not a
// pipe name, 206 for one too long.
ORV_EXPORT uint32_t hostPipeCreate(const char* name, HostPipeServer* server);
// Waits for the next client (ConnectNamedPipe); 0 at once when one is still connected.
ORV_EXPORT uint32_t hostPipeConnect(HostPipeServer* server);
// The same, waiting at most timeoutMs (scaled): 258 when no client came.
ORV_EXPORT uint32_t hostPipeConnectWithin(HostPipeServer* server, int64_t timeoutMs);
// Ends the conversation with the connected client.
ORV_EXPORT void hostPipeDisconnect(HostPipeServer* server);
ORV_EXPORT void hostPipeClose(HostPipeServer* server);

// Opens the pipe as a client, waiting up to waitMs for the server to exist: 2 when there is
// none. *fd is the client's end.
ORV_EXPORT uint32_t hostPipeOpen(const char* name, int64_t waitMs, int* fd);
ORV_EXPORT void hostPipeCloseClient(int fd);

// One message each way. A read gives 109 when the other end went away, 258 after
// timeoutMs (-1 for ever), 234 for a message longer than the buffer (its first bytes are
// in the buffer, *length is the whole message's length).
ORV_EXPORT uint32_t hostPipeWrite(int fd, const void* data, uint32_t length);
ORV_EXPORT uint32_t hostPipeRead(int fd, void* buffer, uint32_t size, uint32_t* length,
                                 int64_t timeoutMs);
