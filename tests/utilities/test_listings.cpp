// The listings on files the shared-file server wrote: RECSRV on workstation "01", with a
// client there and one on workstation "02" (linked through their LAN programs), wrote the
// journal, the statistics file and the configuration it loaded. Every LOGLIST form, STATLIST
// and CFGPRINT against the sections of one golden file; /D with one journal's counter moved
// on names the journal behind.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "tests/lan/lan_pair.h"
#include "tests/support/testchild.h"
#include "tests/utilities/utility_runs.h"

namespace {

// The clients' units. Workstation 02 inserts two accounts and commits, deletes one and
// commits, inserts a third and backs it out. Then a client of workstation 01 inserts a note
// chained over several segments and replaces an account; it is still inside that unit when
// the server stops, so the journal keeps the unit open.
void serveTheUnits(TestWorkstation& first, TestWorkstation& second) {
  const std::string d = first.directory() + "/";
  std::string remote = writeScript(d + "remote.txt",
                                   {"GF - - O", "OO", "BT", "IS ACCT - " + bankRecord(ACCOUNTS, 1, "ANNA"),
                                    "IS ACCT - " + bankRecord(ACCOUNTS, 2, "BERT"), "ET", "BT", "HU ACCT EQ 00000002",
                                    "DL ACCT", "ET", "BT", "IS ACCT - " + bankRecord(ACCOUNTS, 3, "CARL"), "RB"});
  std::string out;
  ASSERT_EQ(0, second.run({"sfteller", "script", remote}, &out)) << out;
  EXPECT_EQ("GF 0 0 \nOO 0 0 \nBT 0 0 \nIS 0 1 \nIS 0 2 \nET 0 0 \nBT 0 0 \nHU 0 2 00000002BERT\n"
            "DL 0 2 \nET 0 0 \nBT 0 0 \nIS 0 2 \nRB 0 0 \n",
            out);
  std::string local = writeScript(d + "local.txt",
                                  {"GF - - O", "OO", "BT",
                                   "IS NOTE - " + bankRecord(NOTES, 1, "A NOTE THAT SPANS SEVERAL SEGMENTS OF ITS FILE"),
                                   "HU ACCT EQ 00000001", "RP ACCT - " + bankRecord(ACCOUNTS, 1, "ANNE"),
                                   "mark " + d + "inside", "wait " + d + "stopped", "quit"});
  TestChild inside("sfteller", {"script", local, d + "local.out"}, first.environment());
  for (int i = 0; i < 3000 && !std::filesystem::exists(d + "inside"); ++i) usleep(10000);
  // The server's own orderly stop, as the operator asks for it.
  EXPECT_EQ(1, first.killProgram("RECSRV", SIGTERM));
  EXPECT_TRUE(first.waitForOutput("RECSRV ended, exit code 0")) << first.output();
  std::ofstream(d + "stopped") << "1";
  EXPECT_EQ(0, inside.finish());
  EXPECT_EQ(0, second.stop()) << second.output();
  first.stop();  // not 0: one of its programs, RECSRV, ended before it
  EXPECT_EQ("GF YP 0 \nOO 0 0 \nBT 0 0 \nIS 0 1 \nHU 0 1 00000001ANNA\nRP 0 1 \n", testReadFile(d + "local.out"));
}

// The golden file's sections: "==== FORM" lines, each followed by its listing.
std::map<std::string, std::string> goldenSections(const std::string& text) {
  std::map<std::string, std::string> sections;
  const std::string mark = "==== ";
  for (size_t at = text.find(mark); at != std::string::npos;) {
    size_t nameEnd = text.find('\n', at);
    if (nameEnd == std::string::npos) break;
    size_t next = text.find("\n" + mark, nameEnd);
    size_t end = next == std::string::npos ? text.size() : next + 1;
    sections[text.substr(at + mark.size(), nameEnd - at - mark.size())] = text.substr(nameEnd + 1, end - nameEnd - 1);
    at = next == std::string::npos ? next : next + 1;
  }
  return sections;
}

TEST(Listings, OfFilesTheServerWrote) {
  LinkedPair ports;
  ASSERT_TRUE(linkedPair(&ports));
  TestWorkstation first(linkedWorkstationDescription(ports, false, {"orvecho", "RECSRV /E /X:##"}) + FILE_SET_STATEMENTS);
  TestWorkstation second(linkedWorkstationDescription(ports, true) + "server RECSRV## 01\n");
  ASSERT_TRUE(first.write()) << first.output();
  const std::string dir = first.directory();
  makeDataFiles(dir);
  ASSERT_TRUE(first.start() && second.start()) << first.output() << second.output();
  ASSERT_EQ("echo 0", pingPast(second, "01", NOT_YET_UP));
  serveTheUnits(first, second);

  // The end position the server's shutdown left in the header.
  const uint32_t end = fileWord(dir + "/LOG.DAT", 28);
  struct Form {
    std::vector<std::string> args;
    bool twoJournals;  // run with LOG2.DAT beside, its write counter one ahead
  };
  const Form forms[] = {
      {{"LOGLIST"}, false},
      {{"LOGLIST", "/O"}, false},
      {{"LOGLIST", "/W:02"}, false},
      {{"LOGLIST", "/o", "/w:01"}, false},
      {{"LOGLIST", "/R:4"}, false},
      {{"LOGLIST", "/R:40"}, false},
      {{"LOGLIST", "/RBD:1024"}, false},
      {{"LOGLIST", "/RBU:" + std::to_string(end)}, false},
      {{"LOGLIST", "/H"}, false},
      {{"LOGLIST", "/A"}, false},
      {{"STATLIST"}, false},
      {{"CFGPRINT"}, false},
      {{"CFGPRINT", "/D:NOTES"}, false},
      {{"LOGLIST", "/H", "/D"}, true},
      {{"LOGLIST", "/D"}, true},
  };
  const std::string goldenPath = testSourceFile("tests/utilities/golden/listings.txt");
  const char* write = std::getenv("ORV_WRITE_GOLDEN");
  const bool writing = write && std::string(write) == "1";
  std::map<std::string, std::string> golden = goldenSections(testReadFile(goldenPath));
  std::string written;
  for (const Form& f : forms) {
    std::string name;
    for (const std::string& a : f.args) name += (name.empty() ? "" : " ") + (a.rfind("/RBU:", 0) == 0 ? "/RBU:<end>" : a);
    SCOPED_TRACE(name);
    if (f.twoJournals && !std::filesystem::exists(dir + "/LOG2.DAT")) {
      std::filesystem::copy_file(dir + "/LOG.DAT", dir + "/LOG2.DAT");
      patchWord(dir + "/LOG2.DAT", 32, fileWord(dir + "/LOG.DAT", 32) + 1);
    }
    std::string out;
    EXPECT_EQ(0, runUtility(dir, f.args, &out)) << out;
    if (f.twoJournals) {
      EXPECT_NE(out.find("The journal LOG.DAT is behind."), std::string::npos) << out;
    }
    std::string listing = masked(out);
    if (listing.empty() || listing.back() != '\n') listing += '\n';  // the next mark starts a line
    written += "==== " + name + "\n" + listing;
    if (!writing) {
      EXPECT_EQ(golden[name], listing);
    }
  }
  if (writing) {
    std::filesystem::create_directories(std::filesystem::path(goldenPath).parent_path());
    std::ofstream(goldenPath, std::ios::binary) << written;
  }
}

}  // namespace
