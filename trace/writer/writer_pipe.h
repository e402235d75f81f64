// The writer's pipe thread: one client at a time on "\\.\PIPE\TRCPOOL.ORV", for ever. A
// client that stays silent is let go after a while, so that it cannot keep others out.
#pragma once
#include <cstdint>
#include <string>
#include "host/pipes.h"

constexpr int64_t WRITER_PIPE_IDLE_MS = 500;  // under the 1,000 ms a waiting display allows

struct WriterPipe {
  HostPipeServer server{-1, -1};
  std::string tracePath;  // "" for a pool without a file
  std::string logPath;
};

// Serves one conversation: from the connect to command 4, a failed read or a silence of
// idleMs. Returns the connect's result.
uint32_t writerServeClient(WriterPipe* pipe, int64_t idleMs);
// Creates the pipe and starts its thread; false when the pipe cannot be created.
bool writerStartPipe(WriterPipe* pipe);
