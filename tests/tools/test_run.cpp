// What ./run starts: orvcfg's default workstation (HUB, the trace writer, the echo server and
// the shared-file server with its sample file set) under orvload. HUB comes up with its
// banner texts and "loaded", both servers answer, and Ctrl-C ends the workstation cleanly
// with nothing left in the run directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

TEST(Workstation, TheDefaultWorkstationBringsHubUpAndCtrlCLeavesNothingBehind) {
  TestWorkstation ws("");
  ASSERT_TRUE(ws.start()) << ws.output();
  std::vector<std::string> lines = testLines(ws.output());
  size_t loaded = 0;
  while (loaded < lines.size() && lines[loaded] != "HUB loaded") ++loaded;
  ASSERT_LT(loaded, lines.size()) << ws.output();
  ASSERT_EQ(loaded, 5u) << ws.output();  // the five banner lines come first
  for (size_t i = 0; i < loaded; ++i) {
    EXPECT_FALSE(lines[i].empty()) << i;
    EXPECT_LE(lines[i].size(), 80u) << lines[i];
  }
  EXPECT_EQ(lines[lines.size() - 2], "running: HUB ORVTRACW orvecho RECSRV") << ws.output();
  // The trace writer's text has no line end of its own; the loader's next line is apart.
  EXPECT_NE(ws.output().find("\nServer initialised successfully\n"), std::string::npos)
      << ws.output();
  EXPECT_EQ(lines.back(), "Ctrl-C stops the workstation");
  EXPECT_FALSE(ws.runDirectoryEmpty());
  std::string echo, files;
  EXPECT_EQ(ws.run({"orvping", "-n", "2"}, &echo), 0) << echo;
  EXPECT_EQ(ws.run({"sfping"}, &files), 0) << files;
  EXPECT_NE(files.find("GF 0\nQP 0 ACCT ACCTNAME ALLACCT\n"), std::string::npos) << files;
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  EXPECT_NE(ws.output().find("HUB ended, exit code 0\nworkstation stopped\n"), std::string::npos)
      << ws.output();
  EXPECT_NE(ws.output().find("RECSRV ended, exit code 0\n"), std::string::npos) << ws.output();
  EXPECT_TRUE(ws.runDirectoryEmpty());
}

// Every statement of a description at once: HUB takes the files orvcfg writes from it.
TEST(Workstation, HubLoadsAWorkstationWithServersAliasesOptionsAndASuffix) {
  TestWorkstation ws(
      "hub 10 0x1C 13\n"
      "options 1000000000\n"
      "suffix BR01\n"
      "section 02 1\nserver PRR3Q8 02 1\nstation 02 1\n"
      "section 01\nserver PRR3Q8 02 1\nserver RECSRV 03 2\nstation 01\nstation 02 1\n"
      "station 03 2\nalias PRINTER PRR3Q8\n"
      "run HUB /01\nrun orvecho\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  EXPECT_EQ(ws.run({"orvping", "-n", "2"}, &out), 0) << out;
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

}  // namespace
