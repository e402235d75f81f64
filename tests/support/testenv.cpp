#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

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

std::string testProgram(const char* name) {
  const char* bin = std::getenv("ORV_BIN");
  return std::string(bin ? bin : ".") + "/" + name;
}

std::string testSourceFile(const char* relative) {
  const char* src = std::getenv("ORV_SOURCE");
  return std::string(src ? src : ".") + "/" + relative;
}

std::string testReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> testLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

int testRun(const std::vector<std::string>& argv, std::string* out,
            const std::vector<std::string>& extraEnv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (auto& extra : extraEnv) {
      size_t name = extra.find('=');
      if (name != std::string::npos && entry.compare(0, name + 1, extra, 0, name + 1) == 0) replaced = true;
    }
    if (!replaced) envStore.push_back(entry);
  }
  for (auto& e : extraEnv) envStore.push_back(e);
  std::vector<char*> env;
  for (auto& e : envStore) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  }
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (out) close(pipefd[1]);
  if (rc != 0) {
    if (out) close(pipefd[0]);
    return -1;
  }
  if (out) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, n);
    close(pipefd[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {}
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

void testRemoveOwnDirectories() { removeOwnDirectoriesAtExit(); }

bool testSteer(const std::string& program, const std::string& option, const std::string& line,
               const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argv = {program, option};
  size_t start = 0;
  while (start < line.size()) {
    size_t blank = line.find(' ', start);
    if (blank == std::string::npos) blank = line.size();
    if (blank > start) argv.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
  return testRun(argv, nullptr, extraEnv) == 0;
}
