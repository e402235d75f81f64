// The real display path: an X server (Xvfb) started for this test, and the about box shown on
// it through Qt's xcb platform. Skipped, with the reason, where Xvfb cannot start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/testenv.h"

extern char** environ;

namespace {

struct XServer {
  pid_t pid = -1;
  std::string display;
  std::string failure;

  XServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      failure = "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", nullptr};
    int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid = -1;
      failure = "Xvfb is not installed";
      close(fds[0]);
      return;
    }
    // The server writes its display number once it accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 15000) == 1) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      failure = "Xvfb did not start";
      return;
    }
    display = ":" + number;
  }
  ~XServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(RealDisplay, AboutBoxOnXvfb) {
  XServer server;
  if (server.display.empty()) GTEST_SKIP() << "no X server for this test: " << server.failure;
  std::string dir = testProgram("../screenshots");
  std::string png = dir + "/xvfb_about.png";
  std::filesystem::create_directories(dir);
  std::string out;
  int rc = testRun({testProgram("xcbprobe"), png}, &out,
                   {"DISPLAY=" + server.display, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + testRunDir()});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("platform xcb, shown 1, result 0"), std::string::npos) << out;
}

}  // namespace
