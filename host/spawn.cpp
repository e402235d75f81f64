// Child programs: posix_spawn (never a shell) and a pidfd taken at once, so waits and
// signals reach this child and no other process that later gets its pid.
#include "host/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "host/clock.h"
#include "host/errors.h"

extern char** environ;

namespace {

constexpr uint32_t kErrorDirectory = 267;  // the directory name is invalid

// Called through syscall(): the C library's declarations of these lack C linkage in C++.
int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int sendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Win32 resolves the program against the parent's current directory, not the child's;
// posix_spawn would resolve it after the chdir.
std::string absoluteProgram(const char* path) {
  if (path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// Reaps the child if it has ended; false while it runs.
bool reap(HostChild* child, uint32_t* error) {
  siginfo_t info{};
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd), &info,
             WEXITED | WNOHANG) != 0) {
    *error = hostErrorFromErrno(errno);
    return false;
  }
  if (info.si_pid == 0) return false;
  child->ended = true;
  child->exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return true;
}

}  // namespace

uint32_t hostSpawn(const char* path, const char* const* argv, const char* const* env,
                   const char* cwd, HostChild* child) {
  return hostSpawnWith(path, argv, env, cwd, 0, child);
}

uint32_t hostSpawnWith(const char* path, const char* const* argv, const char* const* env,
                       const char* cwd, uint32_t flags, HostChild* child) {
  if (!child) return HOST_ERROR_INVALID_PARAMETER;
  *child = HostChild{-1, 0, 0, false};
  if (!path || !*path || !argv || !argv[0]) return HOST_ERROR_INVALID_PARAMETER;
  std::string program = absoluteProgram(path);
  if (access(program.c_str(), X_OK) != 0) return hostErrorFromErrno(errno);
  if (cwd) {
    struct stat st;
    if (stat(cwd, &st) != 0 || !S_ISDIR(st.st_mode)) return kErrorDirectory;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd);
  // Only the standard descriptors pass to the child, whatever else is open here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child starts with no blocked signals, even when the spawning thread blocks some.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short spawnFlags = POSIX_SPAWN_SETSIGMASK;
  if (flags & HOST_SPAWN_NEW_SESSION) spawnFlags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, spawnFlags);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, const_cast<char* const*>(argv),
                       const_cast<char* const*>(env ? env : environ));
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return hostErrorFromErrno(rc);

  // The child is ours and not yet waited for, so its pid cannot have been reused.
  int pidfd = openPidfd(pid);
  if (pidfd < 0) {
    uint32_t error = hostErrorFromErrno(errno);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return error;
  }
  child->pidfd = pidfd;
  child->osPid = pid;
  return HOST_OK;
}

uint32_t hostChildWait(HostChild* child, int64_t timeoutMs) {
  if (!child) return HOST_ERROR_INVALID_PARAMETER;
  if (child->ended) return HOST_OK;
  if (child->pidfd < 0) return HOST_ERROR_INVALID_HANDLE;
  int64_t wait = hostScaledTimeout(timeoutMs);
  int64_t deadline = wait > 0 ? monotonicMs() + wait : 0;
  for (;;) {
    int pollMs = -1;
    if (wait == 0) {
      pollMs = 0;
    } else if (wait > 0) {
      int64_t left = deadline - monotonicMs();
      pollMs = left <= 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
    }
    pollfd p{child->pidfd, POLLIN, 0};
    int n = poll(&p, 1, pollMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return hostErrorFromErrno(errno);
    if (n > 0) {
      uint32_t error = HOST_OK;
      if (reap(child, &error)) return HOST_OK;
      if (error != HOST_OK) return error;
    }
    if (pollMs == 0) return HOST_WAIT_TIMEOUT;
  }
}

uint32_t hostChildSignal(HostChild* child, int signal) {
  if (!child) return HOST_ERROR_INVALID_PARAMETER;
  if (child->pidfd < 0) return HOST_ERROR_INVALID_HANDLE;
  if (sendSignal(child->pidfd, signal) != 0) return hostErrorFromErrno(errno);
  return HOST_OK;
}

void hostChildRelease(HostChild* child) {
  if (!child || child->pidfd < 0) return;
  // A child that has ended is reaped now rather than left a zombie until this process ends
  // (one still running is left to run on).
  if (!child->ended) {
    uint32_t error = HOST_OK;
    reap(child, &error);
  }
  close(child->pidfd);
  child->pidfd = -1;
}
