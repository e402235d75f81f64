#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {
std::string runDir, homeDir;

std::string makeTemp(const char* pattern) {
  std::string t = pattern;
  char* made = mkdtemp(t.data());
  if (!made) { perror("mkdtemp"); std::exit(2); }
  chmod(made, 0700);
  return made;
}
}  // namespace

const std::string& testRunDir() { return runDir; }
const std::string& testHomeDir() { return homeDir; }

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
  for (char** e = environ; *e; ++e) envStore.push_back(*e);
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

int main(int argc, char** argv) {
  runDir = makeTemp("/dev/shm/orv-test-XXXXXX");
  homeDir = makeTemp("/tmp/orv-home-XXXXXX");
  setenv("ORV_RUNDIR", runDir.c_str(), 1);
  setenv("ORV_HOME", homeDir.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(runDir, ec);
  std::filesystem::remove_all(homeDir, ec);
  return rc;
}
