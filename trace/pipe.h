// The trace writer's pipe "\\.\PIPE\TRCPOOL.ORV": a display asks for the pools' file names
// with 4-byte commands (1 the trace pool's, 2 the log pool's, 4 end of conversation); every
// other command is answered with 1,040 zero bytes, a message of another length not at all.
#pragma once
#include <cstdint>
#include "host/pipes.h"

constexpr const char* TRACE_PIPE_NAME = "\\\\.\\PIPE\\TRCPOOL.ORV";
constexpr uint32_t TRACE_PIPE_TRACE_FILE = 1;
constexpr uint32_t TRACE_PIPE_LOG_FILE = 2;
constexpr uint32_t TRACE_PIPE_END = 4;
constexpr uint32_t TRACE_PIPE_NAME_ANSWER = 260;
constexpr uint32_t TRACE_PIPE_OTHER_ANSWER = 1040;
constexpr int64_t TRACE_PIPE_WAIT_MS = 1000;

// Serves one client from its connect to its end (command 4, or it went away). The paths are
// "" for a pool without a file. Returns the connect's result.
uint32_t tracePipeServeClient(HostPipeServer* server, const char* tracePath, const char* logPath);
// The display's question: both names (each at least 260 bytes), or a Win32 error number.
uint32_t tracePipeAskNames(char* tracePath, char* logPath);
