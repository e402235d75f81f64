// The workstation form of orvload on a directory written by orvcfg, through the test
// harness: programs start one at a time in the list's order, each awaited for its start-up
// result, their texts arrive, a failed start is handled, Ctrl-C stops the programs last
// first, and the run directory is left empty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

std::string freshResultFile() {
  static int count = 0;
  return testHomeDir() + "/ws-results-" + std::to_string(++count);
}

std::vector<std::string> results(const std::string& file) { return testLines(testReadFile(file)); }

// Where text occurs in output, npos when it does not.
size_t at(const std::string& output, const std::string& text) { return output.find(text); }

TEST(Workstation, StartsTheListInOrderAndStopsItLastFirst) {
  std::string client = freshResultFile();
  // The service probe notes in its own directory, where the wrapper takes it.
  TestWorkstation ws(
      "section 01\nstation 01\n"
      "run svcprobe results ?ORV_HOME ?ORV_RUNDIR !cwd =1,0 @4 !wait\n"
      "run msgclient " + client + " first-text =1,0 !sleep\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out = ws.output();
  size_t first = at(out, "svcprobe loaded\n");
  size_t text = at(out, "first-text");
  size_t second = at(out, "msgclient loaded\n");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(text, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, text);  // the second program starts only after the first has loaded
  EXPECT_LT(text, second);
  EXPECT_NE(at(out, "running: svcprobe msgclient\nCtrl-C stops the workstation\n"),
            std::string::npos)
      << out;

  EXPECT_EQ(ws.stop(), 1);  // msgclient has no stop handler: SIGTERM ends it
  out = ws.output();
  size_t stopSecond = at(out, "stopping msgclient\n");
  size_t stopFirst = at(out, "stopping svcprobe\n");
  ASSERT_NE(stopSecond, std::string::npos) << out;
  ASSERT_NE(stopFirst, std::string::npos) << out;
  EXPECT_LT(stopSecond, stopFirst);
  EXPECT_NE(at(out, "workstation stopped\n"), std::string::npos);
  EXPECT_EQ(results(ws.directory() + "/results"),
            (std::vector<std::string>{"service svcprobe", "ORV_HOME=" + ws.directory(),
                                      "ORV_RUNDIR=" + ws.runDirectory(), ws.directory(), "0",
                                      "state 4 exit 0 checkpoint 0", "stop called", "returned 0"}));
  EXPECT_TRUE(ws.runDirectoryEmpty());
}

TEST(Workstation, AllProgramsLoadedAndStoppedCleanlyEndWithZero) {
  TestWorkstation ws("section 01\nstation 01\nrun svcprobe r =1,0 !wait\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  EXPECT_TRUE(ws.runDirectoryEmpty());
}

TEST(Workstation, AStartThatFailsIsShownAndAFirstProgramThatFailsEndsTheStart) {
  struct Case {
    const char* name;
    std::vector<std::string> runLines;
    std::vector<std::string> shown;  // in this order
    int loaderExit;
  };
  const std::vector<Case> cases = {
      {"the first fails with a code",
       {"svcprobe r =2,9 @3", "msgclient never"},
       {"svcprobe failed, code 9\n", "workstation stopped\n"},
       9},
      {"the first ends without a result",
       {"svcprobe r"},
       {"svcprobe ended without a start-up result, exit code 0\n", "workstation stopped\n"},
       1},
      {"the first cannot be started",
       {"nosuchprogram"},
       {"nosuchprogram cannot be started", "workstation stopped\n"},
       1},
      {"a later one fails and the others go on",
       {"svcprobe r =1,0 !wait", "msgclient " + freshResultFile() + " =2,66"},
       {"svcprobe loaded\n", "msgclient failed, code 66\n", "running: svcprobe\n",
        "not started: msgclient\n", "Ctrl-C stops the workstation\n", "stopping svcprobe\n",
        "workstation stopped\n"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string description = "section 01\nstation 01\n";
    for (const std::string& line : c.runLines) description += "run " + line + "\n";
    bool unbuilt = c.runLines[0] == "nosuchprogram";
    TestWorkstation ws(unbuilt ? "section 01\n" : description);
    if (unbuilt) {
      // orvcfg refuses to link a program that is not built: list it by hand.
      ASSERT_TRUE(ws.write()) << ws.output();
      std::ofstream(ws.directory() + "/PROGRAMS.LST") << "nosuchprogram\n";
    }
    EXPECT_FALSE(ws.start());
    EXPECT_EQ(ws.stop(), c.loaderExit);
    std::string out = ws.output();
    size_t from = 0;
    for (const std::string& line : c.shown) {
      size_t found = out.find(line, from);
      EXPECT_NE(found, std::string::npos) << line << " in\n" << out;
      if (found != std::string::npos) from = found + line.size();
    }
    EXPECT_TRUE(ws.runDirectoryEmpty());
  }
}

// orvload -w DIRECTORY, with what it prints on either stream.
int loaderOn(const std::string& directory, std::string* out) {
  return testRun({"/bin/sh", "-c", testProgram("orvload") + " -w " + directory + " 2>&1"}, out);
}

TEST(Workstation, OrvloadRefusesADirectoryWithoutAUsableProgramList) {
  struct Case {
    const char* name;
    const char* list;  // nullptr: no PROGRAMS.LST
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no list", nullptr, "has no PROGRAMS.LST (orvcfg writes it)"},
      {"an empty list", "# nothing\n\n", "PROGRAMS.LST lists no program"},
      {"a path for a program", "HUB /01\n../bin/HUB\n",
       "PROGRAMS.LST: line 2: not a program name of the directory: ../bin/HUB"},
      {"a service twice", "svcprobe a\nsvcprobe b\n",
       "PROGRAMS.LST: line 2: a second program of the service svcprobe: svcprobe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = testHomeDir() + "/list-" + std::to_string(&c - cases.data());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    if (c.list) std::ofstream(dir + "/PROGRAMS.LST") << c.list;
    std::string out;
    EXPECT_EQ(loaderOn(dir, &out), 1);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  std::string out;
  EXPECT_EQ(loaderOn("/nonexistent/ws", &out), 1);
  EXPECT_EQ(out, "orvload: no workstation directory /nonexistent/ws\n");
  EXPECT_EQ(testRun({testProgram("orvload"), "-w", testHomeDir(), "extra"}), 1);
}

}  // namespace
