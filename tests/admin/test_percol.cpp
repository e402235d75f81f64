// The variable-parameter tool in a directory of its own per case (its drive C: and current
// directory): what it prints, its exit code, and every file's bytes afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/files.h"
#include "tests/admin/tool_directory.h"

namespace {

// A path table: record 0 with the magic and count, then each key and path.
std::string pathTable(const std::vector<std::pair<std::string, std::string>>& records) {
  // Each record takes 40 bytes, so two entries give a table of 120 bytes. Bytes that are not
  // filled in below stay zero.
  std::string table(40 * (records.size() + 1), '\0');
  table.replace(0, 4, "PATH");
  // The count fits one byte at offset 4 and leaves out record 0 itself.
  table[4] = char(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // A key has to be exactly 10 characters, blanks included, as in "SMGR    03". Any other length
    // would shift the path and all later records, because replace swaps 10 bytes for the whole
    // string.
    table.replace(40 * (i + 1), 10, records[i].first);
    // The path starts at byte 10 of its record and has room for 30 bytes; a longer one would run
    // into the next record. A shorter one is followed by zeros.
    table.replace(40 * (i + 1) + 10, records[i].second.size(), records[i].second);
  }
  return table;
}

// The second path is in lower case with a blank on each side, while the directory on disk is SMGR.
// Cases that patch the name file with this table therefore also check that such a path is still
// resolved.
const std::string TABLE = pathTable({{"ORVSAM  03", "C:\\OTHER\\"}, {"SMGR    03", " c:\\smgr\\ "}});
const std::string NAME_FILE = std::string(1100, '.');
// The name must be given as 8 characters, padded with blanks, so that the file keeps its 1100
// bytes. The copy leaves NAME_FILE itself as it was.
std::string named(const std::string& name) { return std::string(NAME_FILE).replace(1024, 8, name); }
// Both configuration texts end in a value of 8 characters, the full width of the field, so a
// shorter new suffix shows whether the rest is blanked. They differ in their line ends, which have
// to survive the patch.
const std::string LAN = "LAN DATA\nSUFFIX=OLDSUFFX";
const std::string GWY = "GATEWAY\r\nSUFFIX=GWYSUFFX";
// The tag W385 stands at offsets 30 to 33, so the two characters after it are at 34. This is why
// the expected tables use replace(34, 2, ...), with "tail" proving that nothing behind them moves.
const std::string DEVICE = std::string(30, 'd') + "W385" + "00" + "tail";

// Every file the tool may touch, untouched.
Files installation(const std::string& spc) {
  return {{"PERCOL.SPC", spc},         {"GALTPATH.DAT", TABLE}, {"SMGR/GALT#GDT", NAME_FILE},
          {"LAN.CFG", LAN},            {"gwy.cfg", GWY},         {"DEVSPKV.TAB", DEVICE}};
}
// Changes are made before removals, so a name in both ends up absent. The set is taken by value,
// which lets one installation serve for the state before and after. A change may also add a file,
// as "PERCOL.OLD/x" does to turn PERCOL.OLD into a directory.
Files with(Files files, const Files& changes, const std::vector<std::string>& gone = {}) {
  for (const auto& [name, bytes] : changes) files[name] = bytes;
  for (const std::string& name : gone) files.erase(name);
  return files;
}
// After full success: the parameter file kept as PERCOL.OLD, PERCOL.SPC gone.
Files applied(const std::string& spc, const Files& changes) {
  // PERCOL.OLD must hold the parameter text byte for byte, comments and continuation lines
  // included.
  Files files = with(installation(spc), changes, {"PERCOL.SPC"});
  files["PERCOL.OLD"] = spc;
  return files;
}

TEST(VariableParameters, StatementsAndPatches) {
  // The statement spans three lines: the first break lies inside the comment, and the second is
  // bridged by the comma that opens the last line. Values are given partly in lower case, so s2 is
  // expected as "S2" with six blanks and 7a as "7A".
  const std::string all = "LBL LANCONFG NAME=N1, /* a comment\n over */ SUFFIX=s2\n ,IDW385=7a\n";
  // In each failing case the exit code equals the digit after "89-", and PERCOL.SPC stays in
  // place. A statement error leaves all files alone, even when an earlier parameter was valid.
  // Later failures do not undo finished patches: without the field in gwy.cfg, LAN.CFG keeps its
  // new suffix, and when PERCOL.OLD cannot be written the device table already holds "12". Where a
  // message names a parameter, the name is padded to 8 characters.
  std::vector<ToolCase> cases = {
      {"no parameter file", with(installation(""), {}, {"PERCOL.SPC"}), "", 0,
       with(installation(""), {}, {"PERCOL.SPC"})},
      {"only comments", installation("/* nothing\n here */\n"), "\nRC=89-1 \n", 1,
       installation("/* nothing\n here */\n")},
      {"a blank, the keyword and NAME", installation(" LANCONFG NAME=Ab#1\n"), "", 0,
       applied(" LANCONFG NAME=Ab#1\n", {{"SMGR/GALT#GDT", named("AB#1    ")}})},
      {"every parameter: label, comment over lines, continuation by a leading ','",
       installation(all), "", 0,
       applied(all, {{"SMGR/GALT#GDT", named("N1      ")},
                     {"LAN.CFG", "LAN DATA\nSUFFIX=S2      "},
                     {"gwy.cfg", "GATEWAY\r\nSUFFIX=S2      "},
                     {"DEVSPKV.TAB", std::string(DEVICE).replace(34, 2, "7A")}})},
      {"the keyword in the first column is a label", installation("LANCONFG NAME=X\n"),
       "\nRC=89-1 \n", 1, installation("LANCONFG NAME=X\n")},
      {"a suffix of 9 characters", installation(" LANCONFG SUFFIX=ABCDEFGHI\n"),
       "\nRC=89-1 SUFFIX  \n", 1, installation(" LANCONFG SUFFIX=ABCDEFGHI\n")},
      {"two lines joined without ','", installation(" LANCONFG NAME=A\n IDW385=01\n"),
       "\nRC=89-1 \n", 1, installation(" LANCONFG NAME=A\n IDW385=01\n")},
      {"an empty NAME", installation(" LANCONFG NAME=,SUFFIX=X\n"), "", 0,
       applied(" LANCONFG NAME=,SUFFIX=X\n", {{"SMGR/GALT#GDT", named("        ")},
                                               {"LAN.CFG", "LAN DATA\nSUFFIX=X       "},
                                               {"gwy.cfg", "GATEWAY\r\nSUFFIX=X       "}})},
      {"a value with '-'", installation(" LANCONFG NAME=A-B\n"), "\nRC=89-1 NAME    \n", 1,
       installation(" LANCONFG NAME=A-B\n")},
      {"a value with '.'", installation(" LANCONFG IDW385=1.\n"), "\nRC=89-1 IDW385  \n", 1,
       installation(" LANCONFG IDW385=1.\n")},
      {"an IDW385 of 1 character", installation(" LANCONFG IDW385=1\n"), "\nRC=89-1 IDW385  \n", 1,
       installation(" LANCONFG IDW385=1\n")},
      {"a quote left open", installation(" LANCONFG NAME=\"A\n"), "\nRC=89-1 \n", 1,
       installation(" LANCONFG NAME=\"A\n")},
      {"a last line without its line end still counts", installation(" LANCONFG IDW385=42"), "", 0,
       applied(" LANCONFG IDW385=42", {{"DEVSPKV.TAB", std::string(DEVICE).replace(34, 2, "42")}})},
      {"lan.cfg without its SUFFIX= field", with(installation(" LANCONFG SUFFIX=X\n"), {{"LAN.CFG", "LAN DATA\nsomething else"}}),
       "\nRC=89-6\n", 6, with(installation(" LANCONFG SUFFIX=X\n"), {{"LAN.CFG", "LAN DATA\nsomething else"}})},
      {"lan.cfg shorter than the field", with(installation(" LANCONFG SUFFIX=X\n"), {{"LAN.CFG", "SUFFIX=X"}}),
       "\nRC=89-4\n", 4, with(installation(" LANCONFG SUFFIX=X\n"), {{"LAN.CFG", "SUFFIX=X"}})},
      {"gwy.cfg without its field: lan.cfg stays patched",
       with(installation(" LANCONFG SUFFIX=X\n"), {{"gwy.cfg", "GATEWAY\nno field here"}}), "\nRC=89-6\n", 6,
       with(installation(" LANCONFG SUFFIX=X\n"), {{"gwy.cfg", "GATEWAY\nno field here"}, {"LAN.CFG", "LAN DATA\nSUFFIX=X       "}})},
      {"without gwy.cfg only lan.cfg changes", with(installation(" LANCONFG SUFFIX=X\n"), {}, {"gwy.cfg"}), "", 0,
       with(applied(" LANCONFG SUFFIX=X\n", {{"LAN.CFG", "LAN DATA\nSUFFIX=X       "}}), {}, {"gwy.cfg"})},
      {"no path table: the later steps untouched",
       with(installation(" LANCONFG NAME=A,SUFFIX=X,IDW385=12\n"), {}, {"GALTPATH.DAT"}), "\nRC=89-2\n", 2,
       with(installation(" LANCONFG NAME=A,SUFFIX=X,IDW385=12\n"), {}, {"GALTPATH.DAT"})},
      {"a path of four components",
       with(installation(" LANCONFG NAME=A\n"), {{"GALTPATH.DAT", pathTable({{"SMGR    03", "C:\\A\\B\\C\\D\\"}})}}),
       "\nRC=89-2\n", 2,
       with(installation(" LANCONFG NAME=A\n"), {{"GALTPATH.DAT", pathTable({{"SMGR    03", "C:\\A\\B\\C\\D\\"}})}})},
      {"a path without its last '\\'",
       with(installation(" LANCONFG NAME=A\n"), {{"GALTPATH.DAT", pathTable({{"SMGR    03", "C:\\SMGR"}})}}),
       "\nRC=89-2\n", 2,
       with(installation(" LANCONFG NAME=A\n"), {{"GALTPATH.DAT", pathTable({{"SMGR    03", "C:\\SMGR"}})}})},
      {"no GALT#GDT", with(installation(" LANCONFG NAME=A\n"), {}, {"SMGR/GALT#GDT"}), "\nRC=89-3\n", 3,
       with(installation(" LANCONFG NAME=A\n"), {}, {"SMGR/GALT#GDT"})},
      {"a device table without its tag",
       with(installation(" LANCONFG IDW385=12\n"), {{"DEVSPKV.TAB", std::string(36, 'x')}}), "\nRC=89-5\n", 5,
       with(installation(" LANCONFG IDW385=12\n"), {{"DEVSPKV.TAB", std::string(36, 'x')}})},
      {"PERCOL.OLD cannot be written: PERCOL.SPC stays, and no other file appears",
       with(installation(" LANCONFG IDW385=12\n"), {{"PERCOL.OLD/x", "a directory"}}),
       "\nRC=89-7 PERCOL.SPC kept: PERCOL.OLD not written or PERCOL.SPC not deleted\n", 7,
       with(installation(" LANCONFG IDW385=12\n"),
            {{"PERCOL.OLD/x", "a directory"}, {"DEVSPKV.TAB", std::string(DEVICE).replace(34, 2, "12")}})},
  };
  // The path table names its directories on C:, so the case directory has to serve as that drive
  // as well as the current directory.
  runToolCases("PERCOL", cases, ToolDirectory::CurrentAndDriveC);
}

// A GALT#GDT that another open holds without sharing is present, but cannot be updated.
TEST(VariableParameters, NameFileHeldWithoutSharing) {
  std::string dir = testHomeDir() + "/held";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  Files files = installation(" LANCONFG NAME=A\n");
  writeFiles(dir, files);
  HostOpenMode exclusive;
  // A share mode of 0 grants other opens nothing while this handle lives.
  exclusive.share = 0;
  int handle = -1;
  // The handle stays open across the whole run below. Closing it earlier would let the tool patch
  // the file and end with 0.
  ASSERT_EQ(hostFileOpen((dir + "/SMGR/GALT#GDT").c_str(), exclusive, &handle, nullptr), 0u);
  std::string out;
  EXPECT_EQ(runToolIn("PERCOL", dir, &out, ToolDirectory::CurrentAndDriveC), 3);
  // The result is the same as for a missing GALT#GDT, so the message does not tell the two apart.
  EXPECT_EQ(out, "\nRC=89-3\n");
  hostFileClose(handle);
  // The comparison covers the full set of files, so it also shows that PERCOL.SPC was kept and no
  // PERCOL.OLD was made.
  EXPECT_EQ(readFiles(dir), files);
}

}  // namespace
