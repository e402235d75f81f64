// The server list and server stop tools against a live workstation (HUB, the echo server and
// the shared-file server under orvload): the list's exact lines, a server stopped and gone
// from the next list, the codes of bad names and unknown servers, the platform stopped by
// name, a stop the supervisor does not answer, and both tools on a workstation that is not
// running.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

const char* const FILE_SET =
    "services RECSRV## 01\n"
    "file ACCOUNTS C:\\DATA\\ACCOUNTS 100\n"
    "index NUMBER 0 8 0\n"
    "view ACCT ACCOUNTS NUMBER\n"
    "journal LOG.DAT 64 16\n";

const char* const HEADER =
    "Local Access  Server Name  Server Alias  PC   System  Status   PID\n";
std::string row(const char* local, const char* name, const char* status = "ON") {
  char line[80];
  std::snprintf(line, sizeof line, "     %-5s    %-8s     %-8s      01   LINUX    %-6s  PID\n", local, name,
                name, status);
  return line;
}

// The list with each process id (the last column) replaced by "PID".
std::string listWithoutProcessIds(TestWorkstation& ws, int* exitCode) {
  std::string out;
  *exitCode = ws.run({"ORVCINFO"}, &out);
  std::string masked;
  for (const std::string& line : testLines(out)) {
    size_t digits = line.find_last_not_of("0123456789") + 1;
    masked += digits < line.size() && line.compare(0, 5, "     ") == 0 ? line.substr(0, digits) + "PID\n" : line + "\n";
  }
  if (!out.empty() && out.back() != '\n') masked += "(no line end)";
  return masked;
}

TEST(ServerTools, ListStopAndCodesOnALiveWorkstation) {
  TestWorkstation ws(workstationDescription({"orvecho", "RECSRV /X:##"}) + FILE_SET);
  ASSERT_TRUE(ws.start()) << ws.output();

  int exitCode = -1;
  const std::string running = std::string(HEADER) + row("YES", "HUB") + row("YES", "ORVECHO") +
                              row("YES", "RECSRV##") + row("NO", "ORVCINFO");
  EXPECT_EQ(listWithoutProcessIds(ws, &exitCode), running);
  EXPECT_EQ(exitCode, 0);

  struct Case {
    std::vector<std::string> args;
    std::string out;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {{"NOSUCH"}, "RC = 4c31\n", 0x31},  // "L1": the whole code, its low byte as the status
      {{"ORVECHO.DLL"}, "RC = 50\n", 80},
      {{"ORVECHO12"}, "RC = 50\n", 80},
      {{"ORVECHO.EXE.EXE"}, "RC = 50\n", 80},
      {{"ORVECHO", "/Q"}, "RC = 50\n", 80},
      {{"ORVECHO", "/W", "/F"}, "RC = 50\n", 80},
      {{}, "RC = 50\n", 80},
      {{"orvecho.exe"}, "OK.\n", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"ORVFREE"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    std::string out;
    EXPECT_EQ(ws.run(argv, &out), c.exitCode);
    EXPECT_EQ(out, c.out);
  }
  EXPECT_TRUE(ws.waitForOutput("orvecho ended, exit code 0\n")) << ws.output();
  // A stopped server keeps its entry, no longer active.
  EXPECT_EQ(listWithoutProcessIds(ws, &exitCode), std::string(HEADER) + row("YES", "HUB") +
                                                      row("YES", "ORVECHO", "OFF") + row("YES", "RECSRV##") +
                                                      row("NO", "ORVCINFO"));

  // The mode in lower case is the forced stop: the server's process is ended at once.
  std::string out, platformOut;
  EXPECT_EQ(ws.run({"ORVFREE", "RECSRV##", "/f"}, &out), 0);
  EXPECT_EQ(out, "OK.\n");
  EXPECT_TRUE(ws.waitForOutput("RECSRV ended")) << ws.output();
  EXPECT_EQ(listWithoutProcessIds(ws, &exitCode), std::string(HEADER) + row("YES", "HUB") +
                                                      row("YES", "ORVECHO", "OFF") +
                                                      row("YES", "RECSRV##", "OFF") + row("NO", "ORVCINFO"));

  // The platform itself: "OK." and no sign-off after it, then the workstation is gone.
  EXPECT_EQ(ws.run({"ORVFREE", "hub"}, &platformOut), 0);
  EXPECT_EQ(platformOut, "OK.\n");
  EXPECT_TRUE(ws.waitForOutput("HUB ended, exit code 0\nworkstation stopped\n")) << ws.output();
}

// A supervisor that does not answer: the stop is waited for its bound (600 s, scaled here to
// 1.2 s) and reported as the request's time-out "L8", the whole code printed. The request the
// tool gave up on is dropped; once the supervisor goes on, a stop asked again is done.
TEST(ServerTools, AStopNobodyAnswersEndsWithItsTimeOut) {
  TestWorkstation ws(workstationDescription({"orvecho"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  ASSERT_EQ(ws.killProgram("HUB", SIGSTOP), 1);
  std::string out;
  int exitCode = testRun({testProgram("ORVFREE"), "ORVECHO"}, &out,
                         {"ORV_RUNDIR=" + ws.runDirectory(), "ORV_HOME=" + ws.directory(), "ORV_TIME_SCALE=0.002"});
  ASSERT_EQ(ws.killProgram("HUB", SIGCONT), 1);
  EXPECT_EQ(out, "RC = 1004c38\n");
  EXPECT_EQ(exitCode, 0x38);
  out.clear();
  EXPECT_EQ(ws.run({"ORVFREE", "ORVECHO"}, &out), 0);
  EXPECT_EQ(out, "OK.\n");
  EXPECT_TRUE(ws.waitForOutput("orvecho ended, exit code 0\n")) << ws.output();
}

TEST(ServerTools, WithoutAPlatformBothToolsSaySo) {
  TestWorkstation ws;  // written, never started
  std::string list, stop;
  EXPECT_EQ(ws.run({"ORVCINFO"}, &list), 3);
  EXPECT_EQ(list, "ZAVEL not loaded\n");
  EXPECT_EQ(ws.run({"ORVFREE", "ORVECHO"}, &stop), 69);
  EXPECT_EQ(stop, "RC = 45\n");
}

}  // namespace
