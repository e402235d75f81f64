// What the supervisor's tests share: the configuration files written byte by byte, a
// workstation directory with links to HUB and ORVMSG.txt, fresh namespaces, and HUB (or
// orvload with HUB) started with its standard output read line by line.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

extern char** environ;

namespace hubtest {

// ---- Configuration files ----

// A WorkstationField: id, four unread bytes, platform digit.
inline std::string field(const std::string& id, char platform = '4') {
  return id.substr(0, 2) + std::string(2 - std::min<size_t>(2, id.size()), ' ') + "----" + platform;
}
inline std::string name8(const std::string& name) { return (name + "        ").substr(0, 8); }

// HUB.CFG of size bytes with the wake-up key and the default time-out at offset 101.
inline std::string hubConfig(size_t size = 105, uint8_t scan = 0x1C, uint8_t character = 0x0D,
                             uint16_t timeout = 30) {
  std::string bytes(size, '\0');
  const uint8_t values[4] = {scan, character, uint8_t(timeout & 0xFF), uint8_t(timeout >> 8)};
  for (size_t i = 0; i < 4 && 101 + i < size; ++i) bytes[101 + i] = char(values[i]);
  return bytes;
}

struct Server {
  std::string name;
  std::string workstation;
  char platform = '4';
};

struct LanSection {
  std::string id;
  std::vector<Server> servers;
  std::vector<std::string> workstations;  // each a WorkstationField
};

inline std::string lanConfig(const std::vector<LanSection>& sections, const std::string& options = std::string(10, '\0'),
                             const std::string& trailer = "") {
  std::string bytes = "&LAN" + options.substr(0, 10) + "  ";
  for (const LanSection& section : sections) {
    bytes += field(section.id);
    for (const Server& server : section.servers) bytes += name8(server.name) + field(server.workstation, server.platform);
    bytes += "*";
    for (const std::string& station : section.workstations) bytes += station;
    bytes += "!";
  }
  return bytes + trailer;
}

struct AliasSection {
  std::string id;
  std::vector<std::pair<std::string, std::string>> aliases;  // name, target
};

inline std::string aliasConfig(const std::vector<AliasSection>& sections) {
  std::string bytes = "&RAL" + std::string(12, ' ');
  for (const AliasSection& section : sections) {
    bytes += field(section.id);
    for (auto& alias : section.aliases) bytes += name8(alias.first) + name8(alias.second);
    bytes += "!";
  }
  return bytes;
}

// The workstation "1 " with one server of its own and one workstation record.
inline std::string plainLan() {
  return lanConfig({{"1", {{"ECHOSRV", "1"}}, {field("1")}}});
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A workstation directory of its own under the test's home, with HUB and the catalogue
// linked in and the three files written (a file given as "-" is left out).
struct Workstation {
  std::string dir;
  Workstation(const std::string& name, const std::string& hub = hubConfig(),
              const std::string& lan = plainLan(), const std::string& alias = "-") {
    dir = testHomeDir() + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    symlink(testProgram("HUB").c_str(), (dir + "/HUB").c_str());
    symlink(testProgram("ORVMSG.txt").c_str(), (dir + "/ORVMSG.txt").c_str());
    if (hub != "-") writeFile(dir + "/HUB.CFG", hub);
    if (lan != "-") writeFile(dir + "/LAN.CFG", lan);
    if (alias != "-") writeFile(dir + "/RESALIAS.CFG", alias);
  }
  std::string hub() const { return dir + "/HUB"; }
};

// ---- Namespaces ----

// A namespace of its own beside the test's, removed with the object.
struct Namespace {
  std::string runDir;
  Namespace() {
    char path[] = "/dev/shm/orv-test-XXXXXX";
    if (mkdtemp(path)) runDir = path;
    chmod(runDir.c_str(), 0700);
  }
  ~Namespace() {
    std::error_code ec;
    std::filesystem::remove_all(runDir, ec);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(runDir)) names.push_back(entry.path().filename());
    return names;
  }
};

// ---- Programs ----

// A program running beside the test with its standard output (and errors) on a pipe.
struct Program {
  pid_t pid = -1;
  int out = -1;
  std::string seen;  // everything read so far
  int exitCode = -1;

  // env: extra NAME=VALUE strings that replace the test's own.
  Program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::vector<std::string> store;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (auto& extra : env)
        if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) replaced = true;
      if (!replaced) store.push_back(entry);
    }
    for (auto& extra : env) store.push_back(extra);
    std::vector<char*> envp, args;
    for (auto& e : store) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fds[0];
  }
  ~Program() {
    if (pid > 0 && exitCode < 0) {
      kill(pid, SIGKILL);
      finish();
    }
    if (out >= 0) close(out);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads until text has been seen; false when the output ends first (or after a minute,
  // so that a broken program fails the test instead of hanging it).
  bool awaitText(const std::string& text) {
    for (int rounds = 0; rounds < 600; ++rounds) {
      if (seen.find(text) != std::string::npos) return true;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(out, buffer, sizeof buffer);
      if (n <= 0) return seen.find(text) != std::string::npos;
      seen.append(buffer, size_t(n));
    }
    return false;
  }
  // Waits for the end, reading the rest of the output; returns the exit code.
  int finish() {
    if (pid <= 0) return exitCode;  // never started: no child to wait for
    char buffer[4096];
    ssize_t n;
    while (out >= 0 && (n = read(out, buffer, sizeof buffer)) > 0) seen.append(buffer, size_t(n));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return exitCode;
  }
  // Waits until the program has stopped itself (SIGSTOP); false when it ended instead.
  bool awaitStopped() {
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, WUNTRACED) < 0) {
    }
    if (pid > 0 && WIFSTOPPED(status)) return true;
    if (pid > 0) exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return false;
  }
  // A program that never started is not signalled: kill(-1) would reach every process.
  int stop(int signal) {
    if (pid > 0) kill(pid, signal);
    return finish();
  }
};

constexpr const char* BANNER_END = "Platform loaded.\n";
constexpr const char* LOADED_LINE = "HUB loaded\n";

// A running HUB of the test's namespace, ended with SIGINT.
struct RunningHub {
  Workstation ws;
  Program hub;
  explicit RunningHub(const std::string& name, const std::string& lan = plainLan())
      : ws(name, hubConfig(), lan), hub({ws.hub(), "/1"}) {}
  ~RunningHub() { EXPECT_EQ(hub.stop(SIGINT), 0) << hub.seen; }
};

// The first line (or the nth) of a client's output that begins with what.
inline std::string lineOf(const std::string& output, const std::string& what, int nth = 0) {
  for (const std::string& line : testLines(output))
    if (line.compare(0, what.size(), what) == 0 && nth-- == 0) return line;
  return "";
}

// The output of one roadclient run of the requests.
inline std::string client(const std::vector<std::string>& requests) {
  std::vector<std::string> argv = {testProgram("roadclient")};
  argv.insert(argv.end(), requests.begin(), requests.end());
  Program run(argv);
  run.finish();
  return run.seen;
}

}  // namespace hubtest
