// Starting and watching child programs, without a shell (posix_spawn). The child is known
// by a pidfd, so a child that ended is never confused with a reused pid.
#pragma once
#include <cstdint>
#include "host/export.h"

struct HostChild {
  int pidfd;    // -1 when none
  int osPid;    // for host/ only
  int exitCode; // valid once ended
  bool ended;
};

// argv[0] is the program name as it sees it; env nullptr keeps this process's environment;
// cwd nullptr keeps the current directory. Returns 0 or a Win32 error number (2 for a
// program that does not exist).
ORV_EXPORT uint32_t hostSpawn(const char* path, const char* const* argv, const char* const* env,
                              const char* cwd, HostChild* child);
// Waits up to timeoutMs (-1 for ever, 0 poll) for the child's end: 0 ended (exit code in
// child->exitCode; 128 + signal for a signal), 258 still running.
ORV_EXPORT uint32_t hostChildWait(HostChild* child, int64_t timeoutMs);
// Sends a signal (SIGTERM, SIGKILL, SIGINT) to a running child.
ORV_EXPORT uint32_t hostChildSignal(HostChild* child, int signal);
ORV_EXPORT void hostChildRelease(HostChild* child);
