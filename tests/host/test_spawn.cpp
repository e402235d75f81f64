// Child programs: exit codes and signals come back, programs that cannot run give Win32
// errors, waits time out while the child runs, and the child gets the environment and
// directory it was given and no descriptor of ours.
#include "host/spawn.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace {

uint32_t spawnProbe(std::vector<std::string> args, HostChild* child,
                    const char* const* env = nullptr, const char* cwd = nullptr,
                    std::string program = testProgram("faultprobe"), uint32_t flags = 0) {
  std::vector<const char*> argv = {"faultprobe"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return hostSpawnWith(program.c_str(), argv.data(), env, cwd, flags, child);
}

// The "key=value" lines the probe's report holds.
std::map<std::string, std::string> readReport(const std::string& path) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : testLines(testReadFile(path))) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

TEST(Spawn, ExitCodesAndSignalsComeBack) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;  // sent while it runs, 0 for none
    int exitCode;
  } cases[] = {
      {"exit 0", {"exit", "0"}, 0, 0},
      {"exit 7", {"exit", "7"}, 0, 7},
      {"exit 255", {"exit", "255"}, 0, 255},
      {"killed", {"sleep"}, SIGKILL, 128 + SIGKILL},
      {"terminated", {"sleep"}, SIGTERM, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostChild child;
    ASSERT_EQ(spawnProbe(c.args, &child), 0u);
    EXPECT_GE(child.pidfd, 0);
    if (c.signal) {
      EXPECT_EQ(hostChildWait(&child, 0), 258u);
      EXPECT_EQ(hostChildWait(&child, 20), 258u);
      EXPECT_FALSE(child.ended);
      EXPECT_EQ(hostChildSignal(&child, c.signal), 0u);
    }
    ASSERT_EQ(hostChildWait(&child, -1), 0u);
    EXPECT_TRUE(child.ended);
    EXPECT_EQ(child.exitCode, c.exitCode);
    // A second wait answers the same.
    EXPECT_EQ(hostChildWait(&child, 0), 0u);
    EXPECT_EQ(child.exitCode, c.exitCode);
    hostChildRelease(&child);
    EXPECT_EQ(child.pidfd, -1);
    hostChildRelease(&child);
  }
}

TEST(Spawn, ProgramsThatCannotRunGiveWin32Errors) {
  std::string notExecutable = testHomeDir() + "/plain.txt";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  chmod(notExecutable.c_str(), 0600);
  std::string missing = testHomeDir() + "/no-such-program";
  std::string inMissingDir = testHomeDir() + "/no-such-dir/program";
  struct Case {
    const std::string path;
    uint32_t error;
  } cases[] = {{missing, 2}, {inMissingDir, 2}, {notExecutable, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HostChild child;
    const char* argv[] = {"program", nullptr};
    EXPECT_EQ(hostSpawn(c.path.c_str(), argv, nullptr, nullptr, &child), c.error);
    EXPECT_EQ(child.pidfd, -1);
  }
  // A working directory that does not exist is refused before anything starts.
  HostChild child;
  std::string nowhere = testHomeDir() + "/no-such-dir";
  EXPECT_EQ(spawnProbe({"exit", "0"}, &child, nullptr, nowhere.c_str()), 267u);
}

TEST(Spawn, ChildGetsItsEnvironmentDirectoryAndNoDescriptorOfOurs) {
  std::string workDir = testHomeDir() + "/work";
  std::filesystem::create_directories(workDir);
  // A descriptor left open without close-on-exec must still not reach the child.
  std::string leakedPath = testHomeDir() + "/not-for-the-child";
  int leaked = open(leakedPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);

  std::string report1 = testHomeDir() + "/report-given";
  // The run directory goes along, so that the child stays in the test's namespace.
  std::string runDir = std::string("ORV_RUNDIR=") + getenv("ORV_RUNDIR");
  const char* env[] = {"ORV_PROBE_VALUE=a value with spaces;and $(no shell)", runDir.c_str(), nullptr};
  HostChild child;
  // A relative program name is found from our directory, not the child's.
  std::string relative = std::filesystem::relative(testProgram("faultprobe")).string();
  ASSERT_EQ(spawnProbe({"report", report1, std::to_string(leaked)}, &child, env, workDir.c_str(),
                       relative),
            0u);
  ASSERT_EQ(hostChildWait(&child, -1), 0u);
  EXPECT_EQ(child.exitCode, 0);
  hostChildRelease(&child);
  auto given = readReport(report1);
  EXPECT_EQ(given["cwd"], std::filesystem::canonical(workDir).string());
  EXPECT_EQ(given["value"], "a value with spaces;and $(no shell)");
  EXPECT_NE(given["fd"], leakedPath);  // that number may be one the child opened itself
  EXPECT_FALSE(given["fd"].empty());
  EXPECT_EQ(given["session"], "0");

  // Without env and cwd the child keeps ours; asked for, it leads a session of its own.
  setenv("ORV_PROBE_VALUE", "inherited", 1);
  std::string report2 = testHomeDir() + "/report-inherited";
  ASSERT_EQ(spawnProbe({"report", report2}, &child, nullptr, nullptr, testProgram("faultprobe"),
                       HOST_SPAWN_NEW_SESSION), 0u);
  ASSERT_EQ(hostChildWait(&child, -1), 0u);
  hostChildRelease(&child);
  unsetenv("ORV_PROBE_VALUE");
  auto inherited = readReport(report2);
  EXPECT_EQ(inherited["cwd"], std::filesystem::current_path().string());
  EXPECT_EQ(inherited["value"], "inherited");
  EXPECT_EQ(inherited["session"], "1");
  close(leaked);
}

}  // namespace
