/*
 * Finds the build's programs and the source files through ORV_BIN and ORV_SOURCE, or the current
 * directory without them, and runs programs for the tests. A run merges the environment, spawns
 * the program, reads its output to the end and then collects its exit status. Steering a simulator
 * is such a run with its command line split into words.
 */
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
      // The comparison includes the equals sign, so an extra ORV_HOME=/a replaces ORV_HOME=/b but
      // leaves ORV_HOMEX=1 alone.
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
  // With the parent's write end still open, the read loop below would never see the end of the
  // output.
  if (out) close(pipefd[1]);
  if (rc != 0) {
    if (out) close(pipefd[0]);
    return -1;
  }
  // Output is drained before the wait, because a child that fills the pipe would block and never
  // end.
  if (out) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, n);
    close(pipefd[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {}
  // A program ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}


bool testSteer(const std::string& program, const std::string& option, const std::string& line,
               const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argv = {program, option};
  size_t start = 0;
  while (start < line.size()) {
    size_t blank = line.find(' ', start);
    if (blank == std::string::npos) blank = line.size();
    // Skips the empty words that leading or repeated blanks would give.
    if (blank > start) argv.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
  return testRun(argv, nullptr, extraEnv) == 0;
}
