// The configuration activation tool in a directory of its own per case: what it prints, its
// exit code, and every file's name and bytes afterwards (all renamed, or nothing).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/datafiles.h"
#include "tests/admin/tool_directory.h"

namespace {

// Each row gives a label, the files before the run (name and content, where "/" stands for a
// directory), the expected output, the exit code and the files afterwards. Patterns are taken in a
// fixed order, the one the "every row" case prints, and a refusal gives the pattern's place in
// that order both after the RC code and as the exit code: EJOU.PRN is third, so an existing
// EJOU.PRO yields "8C 3" and exit code 3.
TEST(ConfigurationActivation, RenamesAllOrNothing) {
  // Refusal rows also include a file that could have been renamed, such as X.PCN ahead of
  // EJOU.PRN, so a tool that renamed as it went would leave X.PCB behind and fail the comparison.
  const std::vector<ToolCase> cases = {
      {"empty directory", {}, "", 0, {}},
      {"every row",
       {{"BR01.PCN", "pcb"}, {"BR01.DBN", "dbd"}, {"EJOU.PRN", "e"}, {"STOR.PRN", "s"},
        {"FORW.PRN", "f"}, {"SFRSRV.CFN", "r"}, {"SFDSRV.CFN", "d"}, {"SFRSTART.CFN", "t"},
        {"OTHER.TXT", "o"}},
       "File BR01.PCN renamed to BR01.PCB\nFile BR01.DBN renamed to BR01.DBD\n"
       "File EJOU.PRN renamed to EJOU.PRO\nFile STOR.PRN renamed to STOR.PRO\n"
       "File FORW.PRN renamed to FORW.PRO\nFile SFRSRV.CFN renamed to SFRSRV.CFG\n"
       "File SFDSRV.CFN renamed to SFDSRV.CFG\nFile SFRSTART.CFN renamed to SFRSTART.CFG\n",
       0,
       {{"BR01.PCB", "pcb"}, {"BR01.DBD", "dbd"}, {"EJOU.PRO", "e"}, {"STOR.PRO", "s"},
        {"FORW.PRO", "f"}, {"SFRSRV.CFG", "r"}, {"SFDSRV.CFG", "d"}, {"SFRSTART.CFG", "t"},
        {"OTHER.TXT", "o"}}},
      {"two matches: the first by name only",
       {{"b.pcn", "b"}, {"A.PCN", "a"}},
       "File A.PCN renamed to A.PCB\n", 0, {{"A.PCB", "a"}, {"b.pcn", "b"}}},
      {"a directory named like a pattern is skipped",
       {{"EJOU.PRN", "/"}, {"STOR.PRN", "s"}},
       "File STOR.PRN renamed to STOR.PRO\n", 0, {{"EJOU.PRN", "/"}, {"STOR.PRO", "s"}}},
      {"a run-time file present: nothing renamed, not even row 1",
       {{"X.PCN", "new"}, {"EJOU.PRN", "e"}, {"EJOU.PRO", "old"}},
       "RC = 8C 3 (runtime file 'EJOU.PRO' already exists)\n", 3,
       {{"EJOU.PRN", "e"}, {"EJOU.PRO", "old"}, {"X.PCN", "new"}}},
      {"the run-time file found without regard to case",
       {{"x.dbn", "new"}, {"x.DBD", "old"}},
       "RC = 8C 2 (runtime file 'x.DBD' already exists)\n", 2, {{"x.dbn", "new"}, {"x.DBD", "old"}}},
      {"a directory of the new name counts as present",
       {{"SFRSRV.CFN", "n"}, {"SfrSrv.cfg", "/"}},
       "RC = 8C 6 (runtime file 'SFRSRV.CFG' already exists)\n", 6,
       {{"SFRSRV.CFN", "n"}, {"SfrSrv.cfg", "/"}}},
      {"the stem as listed, the extension in upper case",
       {{"Branch.pcn", "p"}, {"sfrstart.cfn", "t"}},
       "File Branch.pcn renamed to Branch.PCB\nFile sfrstart.cfn renamed to sfrstart.CFG\n", 0,
       {{"Branch.PCB", "p"}, {"sfrstart.CFG", "t"}}},
      {"a name over 12 characters: refused, nothing renamed",
       {{"STOR.PRN", "s"}, {"BRANCH001.DBN", "d"}},
       "RC = 8D 2 (file name 'BRANCH001.DBN' longer than 12 characters)\n", 2,
       {{"BRANCH001.DBN", "d"}, {"STOR.PRN", "s"}}},
  };
  runToolCases("CFGACT", cases);
}

// The rename the tool makes never replaces a file that is already there, even one that
// appeared after the tool looked.
TEST(ConfigurationActivation, RenameNeverReplaces) {
  std::string from = testHomeDir() + "/NEW.PCN", to = testHomeDir() + "/NEW.PCB";
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the rename.
  std::ofstream(from) << "delivered";
  std::ofstream(to) << "in service";
  EXPECT_EQ(hostRenameNoReplace(from.c_str(), to.c_str()), 80u);
  // The differing contents show that the refused call neither consumed the source nor touched the
  // target.
  EXPECT_EQ(testReadFile(from), "delivered");
  EXPECT_EQ(testReadFile(to), "in service");
  // With the target gone the same call must succeed, which ties the earlier refusal to the
  // target's presence alone.
  ASSERT_EQ(unlink(to.c_str()), 0);
  EXPECT_EQ(hostRenameNoReplace(from.c_str(), to.c_str()), 0u);
  EXPECT_EQ(testReadFile(to), "delivered");
  // The old name must be gone too, since a copy would also pass the content check.
  EXPECT_EQ(access(from.c_str(), F_OK), -1);
}

}  // namespace
