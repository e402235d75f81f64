// Server programs under the service wrapper: run by orvload as services (environment block,
// states tied to the loader's decision, stop requests) and started by hand as console programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace {

std::string freshResultFile() {
  static int count = 0;
  return testHomeDir() + "/svc-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

std::vector<std::string> results(const std::string& file) { return testLines(testReadFile(file)); }

std::string binDir() {
  std::string probe = testProgram("svcprobe");
  return probe.substr(0, probe.rfind('/'));
}

TEST(ServiceWrapper, StartedByHandRunsServerMainInConsoleMode) {
  std::string file = freshResultFile();
  EXPECT_EQ(testRun({testProgram("svcprobe"), file, "?ORV_SVCTEST", "!cwd", "ret 5"}), 0);
  EXPECT_EQ(results(file), (std::vector<std::string>{"console svcprobe", "ORV_SVCTEST unset",
                                                      binDir(), "returned 5"}));
}

// One run under orvload: the steps given to the probe, the probe's lines and orvload's code.
struct ServiceCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> lines;
  int loaderExit;
};

TEST(ServiceWrapper, UnderOrvloadTheStatesFollowTheLoadersDecision) {
  const std::vector<ServiceCase> cases = {
      {"loaded makes it running",
       {"?ORV_SVCTEST", "!cwd", "@2", "=1,0", "@4", "ret 0"},
       {"service svcprobe", "ORV_SVCTEST=yes", binDir(), "state 2 exit 0 checkpoint 1", "0",
        "state 4 exit 0 checkpoint 0", "returned 0"},
       0},
      {"a failure code makes it stop-pending with that code",
       {"=2,9", "@3", "ret 9"},
       {"service svcprobe", "0", "state 3 exit 9 checkpoint 2", "returned 9"},
       9},
      {"72 ends it at once",
       {"=2,72", "!sleep", "ret 0"},
       {"service svcprobe", "0", "sleeping"},
       72},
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
    EXPECT_EQ(results(file), c.lines);
  }
}

TEST(ServiceWrapper, AsAServiceWithoutALoaderRecordServerMainNeverRuns) {
  std::string file = freshResultFile();
  EXPECT_EQ(testRun({testProgram("svcprobe"), file}, nullptr, {"ORV_SERVICE=svcprobe"}), 2);
  EXPECT_EQ(testReadFile(file), "");
  // Another program's service name leaves this one in console mode.
  EXPECT_EQ(testRun({testProgram("svcprobe"), file, "ret 0"}, nullptr, {"ORV_SERVICE=HUB"}), 0);
  EXPECT_EQ(results(file), (std::vector<std::string>{"console svcprobe", "returned 0"}));
}

}  // namespace
