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

constexpr uint32_t HOST_SPAWN_NEW_SESSION = 1;  // the child leads a session of its own

// argv[0] is the program name as it sees it; a relative path is taken from this process's
// current directory. env nullptr keeps this process's environment; cwd nullptr keeps the
// current directory. The child gets the standard descriptors only and no blocked signal.
// Returns 0 or a Win32 error number (2 for a program that does not exist, 5 for one that
// may not run, 267 for a cwd that is not a directory).
ORV_EXPORT uint32_t hostSpawn(const char* path, const char* const* argv, const char* const* env,
                              const char* cwd, HostChild* child);
// The same with HOST_SPAWN_* flags.
ORV_EXPORT uint32_t hostSpawnWith(const char* path, const char* const* argv,
                                  const char* const* env, const char* cwd, uint32_t flags,
                                  HostChild* child);
// Waits up to timeoutMs (-1 for ever, 0 poll; scaled by hostScaledTimeout) for the child's
// end: 0 ended (exit code in child->exitCode; 128 + signal for a signal), 258 still running.
ORV_EXPORT uint32_t hostChildWait(HostChild* child, int64_t timeoutMs);
// Sends a signal (SIGTERM, SIGKILL, SIGINT) to a running child.
ORV_EXPORT uint32_t hostChildSignal(HostChild* child, int signal);
// Closes the pidfd (reaping the child if it has ended); the child itself runs on.
ORV_EXPORT void hostChildRelease(HostChild* child);
