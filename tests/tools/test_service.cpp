// Server programs under the service wrapper: run by orvload as services (environment block,
// states tied to the loader's decision, stop requests) and started by hand as console programs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/namespace.h"
#include "host/objects.h"
#include "host/process.h"
#include "runtime/loader.h"
#include "supervisor/service/service_wrapper.h"
#include "tests/support/testenv.h"

// Runs the svcprobe program with a list of step arguments and a result file, then compares the
// lines it noted and the exit code with what is expected. The table-driven test and the two that
// follow it use the wrapper's service mode: through orvload, through the ORV_SERVICE variable
// alone, or with a loader record this process fills itself. Expected lines must match in order and
// number, except where the program may be ended early. Each run takes its own result file, so
// notes of one case can't reach another.
extern char** environ;

namespace {

// Gives a name only and creates nothing. The process id keeps two runs of this test program apart
// in a shared home directory, and the counter separates calls within one run.
std::string freshResultFile() {
  static int count = 0;
  return testHomeDir() + "/svc-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

std::vector<std::string> results(const std::string& file) { return testLines(testReadFile(file)); }

// The directory part of the probe's path, which is the answer expected from "!cwd" both in console
// mode and as a service.
std::string binDir() {
  std::string probe = testProgram("svcprobe");
  return probe.substr(0, probe.rfind('/'));
}

TEST(ServiceWrapper, StartedByHandRunsServerMainInConsoleMode) {
  std::string file = freshResultFile();
  // The probe returns 5 yet the run is expected to exit with 0: in console mode the server main's
  // return value shows only in the notes. As a service the same value becomes the exit code, as
  // "ret 3" does further down.
  EXPECT_EQ(testRun({testProgram("svcprobe"), file, "?ORV_SVCTEST", "!cwd", "ret 5"}), 0);
  EXPECT_EQ(results(file), (std::vector<std::string>{"console svcprobe", "ORV_SVCTEST unset",
                                                      binDir(), "returned 5"}));
}

// One run under orvload: the steps given to the probe, the probe's lines and orvload's code.
struct ServiceCase {
  const char* name;
  // Passed as separate arguments after the result file and carried out in order.
  std::vector<std::string> steps;
  std::vector<std::string> lines;
  // For a start that loads this is the service's own return value, as in the last case, where "ret
  // 4" gives 4.
  int loaderExit;
  bool endsAtOnce = false;  // ended by the decision: what it noted is a beginning of lines
};

TEST(ServiceWrapper, UnderOrvloadTheStatesFollowTheLoadersDecision) {
  // In the noted states 2 is start-pending, 3 stop-pending and 4 running. A step "=1,0" posts a
  // loaded result and "=2,9" a failure with code 9; the "0" line that follows is the post's own
  // result. In the stop request case "report 4" is also answered with 0, but the next "@3" still
  // finds state 3, so a service can't report itself back to running once it is stopping.
  const std::vector<ServiceCase> cases = {
      {"loaded makes it running, and its end runs the exit list",
       {"?ORV_SVCTEST", "!cwd", "!exitlist", "@2", "=1,0", "@4", "ret 0"},
       {"service svcprobe", "ORV_SVCTEST=yes", binDir(), "state 2 exit 0 checkpoint 1", "0",
        "state 4 exit 0 checkpoint 0", "returned 0", "exit list ran"},
       0},
      {"a failure code makes it stop-pending with that code",
       {"=2,9", "@3", "ret 9"},
       {"service svcprobe", "0", "state 3 exit 9 checkpoint 2", "returned 9"},
       9},
      {"72 ends it at once",
       {"=2,72", "!sleep", "ret 0"},
       {"service svcprobe", "0", "sleeping"},
       72,
       true},
      {"a stop request reaches ServiceStop and the program ends",
       {"=1,0", "@4", "!term", "!wait", "@3", "report 4", "@3", "ret 0"},
       {"service svcprobe", "0", "state 4 exit 0 checkpoint 0", "stop called",
        "state 3 exit 0 checkpoint 2", "0", "state 3 exit 0 checkpoint 2", "returned 0"},
       0},
      {"a stop while start-pending is not undone by the decision",
       {"!term", "!wait", "@3", "=1,0", "ret 4"},
       {"service svcprobe", "stop called", "state 3 exit 0 checkpoint 2", "0", "returned 4"},
       4},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = freshResultFile();
    std::vector<std::string> argv = {testProgram("orvload"), "-e", "ORV_SVCTEST=yes",
                                     testProgram("svcprobe"), file};
    argv.insert(argv.end(), c.steps.begin(), c.steps.end());
    std::string out;
    EXPECT_EQ(testRun(argv, &out), c.loaderExit) << out;
    std::vector<std::string> lines = results(file);
    if (c.endsAtOnce) {
      // The end may come before the notes the program makes after its post.
      ASSERT_FALSE(lines.empty());
      // Must come before the comparison: std::equal with three iterators reads as many elements of
      // c.lines as lines holds, and would run past its end if the probe noted more. For the 72
      // case one to three lines pass, and a fourth, "returned 0", fails.
      ASSERT_LE(lines.size(), c.lines.size());
      EXPECT_TRUE(std::equal(lines.begin(), lines.end(), c.lines.begin()));
    } else {
      EXPECT_EQ(lines, c.lines);
    }
  }
}

TEST(ServiceWrapper, AsAServiceWithoutALoaderRecordServerMainNeverRuns) {
  std::string file = freshResultFile();
  EXPECT_EQ(testRun({testProgram("svcprobe"), file}, nullptr, {"ORV_SERVICE=svcprobe"}), 2);
  // Not even the opening mode line was noted, so the second run can use the same file and still be
  // compared exactly.
  EXPECT_EQ(testReadFile(file), "");
  // Another program's service name leaves this one in console mode.
  EXPECT_EQ(testRun({testProgram("svcprobe"), file, "ret 0"}, nullptr, {"ORV_SERVICE=HUB"}), 0);
  EXPECT_EQ(results(file), (std::vector<std::string>{"console svcprobe", "returned 0"}));
}

TEST(ServiceWrapper, OrvloadsStopReachesServiceStopAndTheServiceEnds) {
  std::string file = freshResultFile();
  std::vector<std::string> argv = {testProgram("orvload"), testProgram("svcprobe"), file,
                                   "=1,0", "@4", "!wait", "@3", "ret 0"};
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn; the list
  // needs its closing null.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t loader = -1;
  // Spawned directly because the test has to act while the loader is still running, whereas
  // testRun gives back an exit code.
  ASSERT_EQ(posix_spawn(&loader, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  std::vector<std::string> lines;
  // Polls every 10 ms, for at least 60 seconds in all. Three lines are the mode, the post's result
  // and state 4; "!wait" then holds the probe, so the count stays at three until the stop.
  for (int i = 0; i < 6000 && (lines = results(file)).size() < 3; ++i) usleep(10000);
  ASSERT_EQ(lines.size(), 3u);  // running, waiting for its stop
  // The loader's table holds the state the service reported.
  ASSERT_EQ(hostAttach(), 0u);
  HostHandle table = hostOpenObject(SERVICE_TABLE_NAME, HOST_OBJECT_MAPPING);
  ASSERT_NE(table, HOST_NO_HANDLE);
  uint64_t size = 0;
  auto* entries = static_cast<ServiceTableEntry*>(hostMapView(table, &size, nullptr, false));
  ASSERT_NE(entries, nullptr);
  EXPECT_STREQ(entries[0].name, "svcprobe");
  EXPECT_NE(entries[0].processId, 0u);
  EXPECT_EQ(entries[0].status.currentState, SERVICE_STATE_RUNNING);
  EXPECT_EQ(entries[0].status.controlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(entries[0].status.serviceType, SERVICE_TYPE_OWN_PROCESS);
  hostUnmapView(entries, size);
  hostCloseHandle(table);
  // The signal goes to the loader alone; "stop called" in the notes shows that it passed the
  // request on.
  kill(loader, SIGTERM);
  int status = 0;
  // Repeats the wait when a signal interrupts it.
  while (waitpid(loader, &status, 0) < 0) {}
  // Tells a loader that handled SIGTERM and exited by itself from one the signal killed.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(results(file),
            (std::vector<std::string>{"service svcprobe", "0", "state 4 exit 0 checkpoint 0",
                                      "stop called", "state 3 exit 0 checkpoint 2",
                                      "returned 0"}));
}

// A loader record held by the test, with an environment block made by hand.
TEST(ServiceWrapper, CopiesOnlyNamedStringsOfTheEnvironmentBlockAndLeavesTheRecordAlone) {
  ASSERT_EQ(hostAttach(), 0u);
  bool existed = false;
  HostHandle mapping = hostCreateMapping(LOADER_RECORD_NAME, 4096, &existed);
  ASSERT_NE(mapping, HOST_NO_HANDLE);
  uint64_t size = 0;
  auto* record = static_cast<LoaderRecord*>(hostMapView(mapping, &size, nullptr, false));
  ASSERT_NE(record, nullptr);
  HostHandle post = hostCreateEvent(nullptr, false, false, &existed);
  HostHandle decision = hostCreateEvent(nullptr, false, false, &existed);
  // The test takes the loader's place, so the record must be complete before the probe starts and
  // looks for it.
  record->loaderProcessId = hostSelfPid();
  record->postEvent = post;
  record->decisionEvent = decision;
  // An empty first string does not end the block; the empty string after B does.
  const char block[] = "\0SVC_A=1\0noequals\0=SVC_X=2\0SVC_B=x=y\0\0SVC_C=3\0";
  // sizeof takes in the embedded nulls and the literal's own closing one, 47 bytes in all; a
  // string copy would stop at the first byte.
  std::memcpy(record->environment, block, sizeof block);

  std::string file = freshResultFile();
  EXPECT_EQ(testRun({testProgram("svcprobe"), file, "?SVC_A", "?noequals", "?SVC_B",
                     "?SVC_C", "ret 3"},
                    nullptr, {"ORV_SERVICE=svcprobe"}),
            3);
  // "noequals" has no name and value to set, SVC_B is split at its first equals sign and keeps
  // "x=y", and SVC_C lies beyond the end of the block.
  EXPECT_EQ(results(file),
            (std::vector<std::string>{"service svcprobe", "SVC_A=1", "noequals unset",
                                      "SVC_B=x=y", "SVC_C unset", "returned 3"}));
  // The strings must be taken apart without writing into the shared block, not even a terminator
  // in place of an equals sign.
  EXPECT_EQ(std::memcmp(record->environment, block, sizeof block), 0);

  hostUnmapView(record, size);
  hostCloseHandle(decision);
  hostCloseHandle(post);
  hostCloseHandle(mapping);
}

}  // namespace
