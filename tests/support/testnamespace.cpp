// The namespace and workstation directory of a test program, made before the program
// really starts (see testenv.h). Kept apart from the other helpers so that a program that
// makes its namespace itself can use them without this.
#include "tests/support/testenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {
// ORVMAP attaches to the namespace while it loads, before main and before any static
// object is made, and the C library takes its environment from the process's start, so
// the namespace is made before the program really starts: the first run makes both
// directories and runs the program again with them in its environment. A test program
// started by a test inherits its parent's; only the one that made them removes them.
constexpr const char* kMadeBy = "ORV_TEST_NAMESPACE_MADE_BY";
char runDir[64], homeDir[64];
bool ownsDirs = false;

pid_t ownerPid = 0;  // a child made by fork runs the exit handlers too, and owns nothing

void removeOwnDirectoriesAtExit() {
  if (!ownsDirs || getpid() != ownerPid) return;
  std::error_code ec;
  std::filesystem::remove_all(runDir, ec);
  std::filesystem::remove_all(homeDir, ec);
  ownsDirs = false;
}

void makeTemp(const char* pattern, char* path) {
  snprintf(path, 64, "%s", pattern);
  if (!mkdtemp(path)) { perror("mkdtemp"); std::exit(2); }
  chmod(path, 0700);
}

// The C library's environment is not set up yet: read the one the process started with.
const char* startValue(char** envp, const char* name) {
  size_t length = strlen(name);
  for (char** e = envp; *e; ++e)
    if (strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
  return nullptr;
}

void makeEnvironment(int, char** argv, char** envp) {
  const char* madeBy = startValue(envp, kMadeBy);
  const char* run = startValue(envp, "ORV_RUNDIR");
  const char* home = startValue(envp, "ORV_HOME");
  if (madeBy && run && home) {
    snprintf(runDir, sizeof runDir, "%s", run);
    snprintf(homeDir, sizeof homeDir, "%s", home);
    ownsDirs = atol(madeBy) == static_cast<long>(getpid());
    // Registered before the libraries load, so it runs after their exit handlers: the
    // library's own threads may still use the namespace until its detach has run.
    if (ownsDirs) {
      ownerPid = getpid();
      atexit(removeOwnDirectoriesAtExit);
    }
    return;
  }
  makeTemp("/dev/shm/orv-test-XXXXXX", runDir);
  makeTemp("/tmp/orv-home-XXXXXX", homeDir);
  static char runVar[80], homeVar[80], madeVar[64];
  snprintf(runVar, sizeof runVar, "ORV_RUNDIR=%s", runDir);
  snprintf(homeVar, sizeof homeVar, "ORV_HOME=%s", homeDir);
  snprintf(madeVar, sizeof madeVar, "%s=%ld", kMadeBy, static_cast<long>(getpid()));
  size_t count = 0;
  while (envp[count]) ++count;
  char** env = static_cast<char**>(calloc(count + 4, sizeof(char*)));
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (strncmp(envp[i], "ORV_RUNDIR=", 11) == 0 || strncmp(envp[i], "ORV_HOME=", 9) == 0 ||
        strncmp(envp[i], kMadeBy, strlen(kMadeBy)) == 0)
      continue;
    env[n++] = envp[i];
  }
  env[n++] = runVar;
  env[n++] = homeVar;
  env[n++] = madeVar;
  execve("/proc/self/exe", argv, env);
  perror("execve");
  std::exit(2);
}
__attribute__((section(".preinit_array"), used)) void (*makeEnvironmentFirst)(int, char**, char**) = makeEnvironment;
}  // namespace

const std::string& testRunDir() {
  static const std::string dir = runDir;
  return dir;
}
const std::string& testHomeDir() {
  static const std::string dir = homeDir;
  return dir;
}

void testRemoveOwnDirectories() { removeOwnDirectoriesAtExit(); }
