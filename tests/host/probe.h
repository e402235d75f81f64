// A hostprobe child driven line by line: each command written to its standard input is
// answered by one line. Used by the namespace and object tests to act as another process
// of the workstation (or of another namespace, with ORV_RUNDIR overridden).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

extern char** environ;

class Probe {
 public:
  // overrides: "NAME=value" entries that replace those of this process's environment.
  explicit Probe(const std::vector<std::string>& overrides = {}) {
    signal(SIGPIPE, SIG_IGN);  // a child that died answers "" instead
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const std::string& o : overrides)
        if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true;
      if (!replaced) env.push_back(entry);
    }
    for (const std::string& o : overrides) env.push_back(o);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = testProgram("hostprobe");
    char serve[] = "serve";
    char* argv[] = {path.data(), serve, nullptr};
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fdopen(fromChild[0], "r");
  }
  ~Probe() {
    if (pid_ > 0) kill9();
    if (input_ >= 0) close(input_);
    if (output_) fclose(output_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool started() const { return pid_ > 0 && output_; }
  int osPid() const { return pid_; }

  // Sends one command and returns its answer ("" when the child is gone).
  std::string ask(const std::string& command) {
    send(command);
    return answer();
  }
  // The same in two steps, so that several children work at once.
  void send(const std::string& command) {
    std::string line = command + "\n";
    if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
  }
  std::string answer() {
    char buffer[4096];
    if (!output_ || !fgets(buffer, sizeof buffer, output_)) return "";
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // The number after a key in an answer ("handle 123 existed 0 error 0").
  static uint32_t field(const std::string& answer, const char* key) {
    std::istringstream in(answer);
    for (std::string word; in >> word;) {
      if (word == key && in >> word) return static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 10));
    }
    return UINT32_MAX;
  }
  uint32_t ask(const std::string& command, const char* key) { return field(ask(command), key); }

  // Ends the child as kill -9 does and reaps it: its locks are gone when this returns.
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
  }
  // Ends the child normally (end of its input) and returns its exit code.
  int finish() {
    if (pid_ <= 0) return -1;
    close(input_);
    input_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
};
