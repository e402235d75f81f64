// The shared-file server on a real workstation (HUB and RECSRV under orvload): clients open
// the file set and read views and statistics; pretended supervisor requests and forwarded
// blocks are refused; the end leaves the files closed and the journal consistent, so the
// next start has no recovery work; the timer ticks at the server's cadence; a file error is
// traced, dumped and alerted to the system manager; a full work queue holds the next
// request in the platform until a node is free, and serves the queue by priority.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/datafiles.h"
#include "tests/lan/lan_pair.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

const char* const ACCOUNTS_FILE = "C:\\DATA\\ACCOUNTS.DAT";

const char* const FILE_SET =
    "services RECSRV## 01\n"
    "file ACCOUNTS C:\\DATA\\ACCOUNTS 100\n"
    "index NUMBER 0 8 0\n"
    "view ACCT ACCOUNTS NUMBER\n"
    "view ALLACCT ACCOUNTS\n"
    "journal LOG.DAT 64 16\n";

std::string description() { return workstationDescription({"RECSRV /X:##"}) + FILE_SET; }

std::string line(const std::string& out, const std::string& head) {
  size_t at = out.find(head);
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

std::vector<std::string> traceDumps(const TestWorkstation& ws) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(ws.directory().c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() == 12 && name.compare(8, 4, ".TRC") == 0) names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// Another process holds the data file as a writer that shares nothing: the server's own
// open of it fails with 32, a device failure.
struct HeldDataFile {
  int handle = -1;
  explicit HeldDataFile(const TestWorkstation& ws) {
    std::string directory = ws.directory() + "/DATA";
    mkdir(directory.c_str(), 0700);
    std::string path = directory + "/ACCOUNTS.DAT";
    if (access(path.c_str(), F_OK) != 0) std::ofstream(path, std::ios::binary).flush();
    EXPECT_EQ(hostFiles()->open(path.c_str(), HOST_FILE_DENY_WRITE, &handle), 0u) << path;
  }
  ~HeldDataFile() { release(); }
  void release() {
    if (handle >= 0) hostFiles()->close(handle);
    handle = -1;
  }
};

bool waitForFileText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 3000; ++i) {
    if (testReadFile(path).find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

// The next start of the same file set finds nothing to redo, back out or rebuild.
void expectCleanRestart(TestWorkstation& ws, const std::string& dataFile = "/DATA/ACCOUNTS.DAT") {
  std::string header = testReadFile(ws.directory() + dataFile).substr(0, 46);
  ASSERT_EQ(header.size(), 46u);
  EXPECT_EQ(header[21], 0) << "the data file was left changed";
  EXPECT_TRUE(traceDumps(ws).empty()) << "a file error at the end";
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out = ws.output();
  std::string start = out.substr(0, out.find("RECSRV loaded"));
  EXPECT_EQ(start.find("LR ("), std::string::npos) << out;  // no redo pass
  EXPECT_EQ(start.find("F: "), std::string::npos) << out;   // nothing made or rebuilt
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  EXPECT_TRUE(traceDumps(ws).empty());
}

TEST(RecordServer, ClientsOpenListAndDescribeTheFileSet) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string first, second;
  ASSERT_EQ(ws.run({"sfping"}, &first), 0) << first;
  EXPECT_EQ("GF 0", line(first, "GF")) << first;
  EXPECT_EQ("QP 0 ACCT ALLACCT", line(first, "QP")) << first;
  ASSERT_EQ(ws.run({"sfping"}, &second), 0) << second;
  EXPECT_EQ("GF YP", line(second, "GF")) << second;  // open already
  EXPECT_EQ("QP 0 ACCT ALLACCT", line(second, "QP")) << second;
  // A list that does not fit the reply data area: the names that fit, and "MI".
  std::string cut;
  ASSERT_EQ(ws.run({"roadclient", "send,RECSRV##,QP,26,0,0,12,30", "send,RECSRV##,QP,26,0,0,4,30"}, &cut), 0) << cut;
  EXPECT_NE(std::string::npos, cut.find("send result=4D49 ret=00000000 srv=01004D49 rp=0 rd=8 match=0 "
                                        "value=17217\n"))  // "AC", the first name's start
      << cut;
  EXPECT_NE(std::string::npos, cut.find("send result=4D49 ret=00000000 srv=01004D49 rp=0 rd=0 "))
      << "no name fits four bytes\n" << cut;
  // "RH" needs an open slot: a client that has not opened one is told so.
  EXPECT_EQ("RH ACCT     NO", line(first, "RH ACCT")) << first;
  // Statistics of the listed workstation: no counted request (the refused "RH" is a file
  // request, not of a statistics class).
  EXPECT_EQ("SR 0 01:0:0:0:0:0:0:0:0:0:0:0:0", line(first, "SR")) << first;

  std::string forged;
  ASSERT_EQ(ws.run({"sfforge"}, &forged), 0) << forged;
  // The platform refuses a client naming itself "HUB     "; the server refuses the rest.
  EXPECT_EQ("IN call 01000608\nES call 01000608\n** call 01000608\nforwarded QP AD\n"
            "forwarded short QP AD\n", forged);
  ASSERT_EQ(ws.run({"sfping"}, &second), 0) << second;  // still serving
  EXPECT_EQ("QP 0 ACCT ALLACCT", line(second, "QP")) << second;

  EXPECT_EQ(ws.stop(), 0) << ws.output();
  EXPECT_NE(ws.output().find("RECSRV ended, exit code 0\n"), std::string::npos) << ws.output();
  expectCleanRestart(ws);
}

// Workstation 02, of a platform of the other byte order, reaches the server through this
// workstation's LAN: the re-issued requests keep 02's level, so the server writes every
// number of "RH" and "SR" most significant byte first, and each id second character first;
// read that way they are the numbers a desk of this platform's level reads in its own order.
TEST(RecordServer, AByteSwappedWorkstationThroughTheLanReadsItsOwnByteOrder) {
  LinkedPair ports;
  ASSERT_TRUE(linkedPair(&ports));
  std::string text = linkedWorkstationDescription(ports, false, {"RECSRV /X:##"}) + FILE_SET;
  text.replace(text.find("station 02\n"), 11, "station 02 2\n");  // 02's level 0x2100
  text.replace(text.find("services RECSRV## 01\n"), 21, "services RECSRV## 01 02\n");
  TestWorkstation ws(text);
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string port = std::to_string(ports.secondPort), key = linkedPairKeyFile(ports);
  std::string swapped, native;
  ASSERT_EQ(ws.run({"swappeer", port, key, "2100"}, &swapped), 0) << swapped << ws.output();
  const std::string description =
      "QP 0 ACCT ALLACCT\n"
      "RH ACCT     0 file ACCOUNTS number 0 of 1 record 100 segment 0 units 0 indexes 1 segments 1 changed 0 "
      "path C:\\DATA\\ACCOUNTS\n"
      "RH ALLACCT  0 file ACCOUNTS number 0 of 1 record 100 segment 0 units 0 indexes 1 segments 0 changed 0 "
      "path C:\\DATA\\ACCOUNTS\n"
      "GN GB\n";
  // Each "GN" at the end of the file counts as a failed read of 02.
  EXPECT_EQ(swapped, "GF 0\nOO 0\n" + description +
                         "SR 0 01:0:0:0:0:0:0:0:0:0:0:0:0 02:0:0:0:0:0:0:0:0:0:0:1:0\n");
  // The same desk at this platform's level. Its link ended meanwhile, and the supervisor's
  // notice that 02 is down closed 02's slots: the desk opens one anew.
  ASSERT_EQ(ws.run({"swappeer", port, key, "1103"}, &native), 0) << native << ws.output();
  EXPECT_EQ(native, "GF YP\nOO 0\n" + description +
                        "SR 0 01:0:0:0:0:0:0:0:0:0:0:0:0 02:0:0:0:0:0:0:0:0:0:0:2:0\n");
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  // The supervisor's notices about 02 were taken as its own, and need no answer.
  EXPECT_EQ(ws.output().find("refused"), std::string::npos) << ws.output();
  EXPECT_EQ(ws.output().find("RMTRPLY bad return"), std::string::npos) << ws.output();
}

// The service stop reaches the request loop as an internal "ES": the open file set is shut
// down there and the program ends with 0.
TEST(RecordServer, ServiceStopShutsTheFilesDownInTheLoop) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  ASSERT_EQ(ws.run({"sfping"}, &out), 0) << out;
  EXPECT_EQ("GF 0", line(out, "GF")) << out;
  EXPECT_EQ(ws.killProgram("RECSRV", SIGTERM), 1);
  EXPECT_TRUE(ws.waitForOutput("RECSRV ended, exit code 0\n")) << ws.output();
  EXPECT_EQ(ws.output().find("closing the file set failed"), std::string::npos) << ws.output();
  ws.stop();
  expectCleanRestart(ws);
}

// "ES" from anybody but the supervisor is refused "AD" and changes nothing: a client of this
// workstation, and one of the linked workstation whose "ES" the communication server
// forwards. Another client's open unit goes on and commits, the lock files stay while the
// server serves, and the end of the workstation still closes the files clean.
TEST(RecordServer, AnEndFromAClientIsRefusedAndStopsNothing) {
  LinkedPair ports;
  ASSERT_TRUE(linkedPair(&ports));
  // Session slots: the open unit's client has the workstation's slot.
  // The echo server tells when the link is up: before that the linked client's "ES" gets "L2".
  std::string text = linkedWorkstationDescription(ports, false, {"orvecho", "RECSRV /X:## /S:4"}) + FILE_SET;
  text.replace(text.find("services RECSRV## 01\n"), 21, "services RECSRV## 01 02\n");
  TestWorkstation ws(text), other(linkedWorkstationDescription(ports, true) + "server RECSRV## 01\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  ASSERT_TRUE(other.start()) << other.output();
  ASSERT_EQ("echo 0", pingPast(other, "01", NOT_YET_UP));
  std::string d = ws.directory() + "/";
  std::ofstream(d + "unit.txt") << "GF - - O\nOO\nBT\nIS ACCT - 00000001 the open unit\nmark " << d
                                << "opened\nwait " << d << "go\nET\nGU ACCT EQ 00000001\n";
  TestChild unit("sfteller", {"script", d + "unit.txt", d + "unit.out"}, ws.environment());
  ASSERT_TRUE(waitForFileText(d + "opened", "1")) << testReadFile(d + "unit.out");
  struct Sender {
    const char* what;
    TestWorkstation* at;
    std::vector<std::string> stations;
  };
  const Sender senders[] = {{"a client of this workstation", &ws, {}},
                            {"a client of the linked workstation", &other, {"-w", "01"}}};
  std::ofstream(d + "end.txt") << "ES\n";
  for (const Sender& s : senders) {
    SCOPED_TRACE(s.what);
    std::vector<std::string> argv = {"sfteller"};
    argv.insert(argv.end(), s.stations.begin(), s.stations.end());
    argv.insert(argv.end(), {"script", d + "end.txt"});
    std::string out;
    EXPECT_EQ(s.at->run(argv, &out), 0) << out;
    EXPECT_EQ(out.rfind("ES AD ", 0), 0u) << out;
    std::string ping;
    ASSERT_EQ(ws.run({"sfping"}, &ping), 0) << ping;
    EXPECT_EQ("QP 0 ACCT ALLACCT", line(ping, "QP")) << ping << ws.output();
    EXPECT_EQ(0, access((d + "ORVLOCKS.IX1").c_str(), F_OK));
    EXPECT_EQ(0, access((d + "ORVLOCKS.IX2").c_str(), F_OK));
  }
  std::ofstream(d + "go") << "1";
  EXPECT_EQ(unit.finish(), 0);
  std::string done = testReadFile(d + "unit.out");
  EXPECT_NE(done.find("ET 0 "), std::string::npos) << done << ws.output();
  EXPECT_NE(done.find("GU 0 "), std::string::npos) << done;
  EXPECT_EQ(ws.output().find("RECSRV ended"), std::string::npos) << ws.output();
  EXPECT_EQ(other.stop(), 0) << other.output();
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  EXPECT_NE(ws.output().find("RECSRV ended, exit code 0\n"), std::string::npos) << ws.output();
  EXPECT_NE(0, access((d + "ORVLOCKS.IX1").c_str(), F_OK));
  expectCleanRestart(ws);
}

// A teller script run to its end in the workstation's directory; what it printed.
std::string runScript(TestWorkstation& ws, const std::string& name, const std::string& lines) {
  std::string path = ws.directory() + "/" + name;
  std::ofstream(path) << lines;
  std::string out;
  EXPECT_EQ(ws.run({"sfteller", "script", path}, &out), 0) << out;
  return out;
}

// A teller script left running until it has written its mark: it then waits for "go".
struct WaitingScript {
  std::string out;
  TestChild child;
  WaitingScript(TestWorkstation& ws, const std::string& name, const std::string& lines)
      : out(ws.directory() + "/" + name + ".out"),
        child("sfteller", {"script", writeScript(ws, name, lines), out}, ws.environment()) {}
  static std::string writeScript(TestWorkstation& ws, const std::string& name, const std::string& lines) {
    std::string path = ws.directory() + "/" + name + ".txt";
    std::ofstream(path) << lines;
    return path;
  }
  std::string output() const { return testReadFile(out); }
};

// "IL" is the asking process's: once its batch ends and its slot is freed, the next process
// that gets the slot journals again, so that its "RB" backs its insert out.
// "RH" gives the pages of the view's index changed in the cache (an insert leaves its page
// there until a tick writes it back) and the path up to the first '.' of the file's own name,
// also where a directory has one.
TEST(RecordServer, TheDescriptionCountsChangedIndexPagesAndKeepsADottedDirectory) {
  std::string text = description();
  text.replace(text.find("C:\\DATA\\ACCOUNTS"), 16, "C:\\DATA.V2\\ACCOUNTS");
  TestWorkstation ws(text);
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out = runScript(ws, "describe.txt",
                              "GF - - O\nOO\nRH ACCT\nBT\nIS ACCT - 00000001 first\nET\nRH ACCT\nRH ALLACCT\n");
  const char* head = "RH ACCT 0 file ACCOUNTS number 0 of 1 record 100 segment 0 units ";
  EXPECT_NE(std::string::npos, out.find(std::string(head) + "0 indexes 1 segments 1 changed 0 path C:\\DATA.V2\\ACCOUNTS\n")) << out;
  EXPECT_NE(std::string::npos, out.find(std::string(head) + "1 indexes 1 segments 1 changed 1 path C:\\DATA.V2\\ACCOUNTS\n")) << out;
  EXPECT_NE(std::string::npos, out.find("segments 0 changed 0 path C:\\DATA.V2\\ACCOUNTS\n")) << "no index, no pages\n" << out;
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

TEST(RecordServer, JournalingSwitchedOffStaysWithItsProcess) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string first = runScript(ws, "first.txt", "GF - - B\nIL\nOB\nEX ACCT\nIS ACCT - 00000001 unjournalled\nCB\n");
  EXPECT_NE(first.find("CB 0 "), std::string::npos) << first;
  std::string second = runScript(ws, "second.txt", "OB\nEX ACCT\nIS ACCT - 00000002 journalled\nRB\n");
  EXPECT_NE(second.find("RB 0 "), std::string::npos) << second;
  std::string third = runScript(ws, "third.txt", "OB\nGU ACCT EQ 00000001\nGU ACCT EQ 00000002\nCB\n");
  EXPECT_NE(third.find("GU 0 1 00000001"), std::string::npos) << third;
  EXPECT_EQ(third.find("GU 0 2 00000002"), std::string::npos) << third;
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// A session of the workstation has its own position in every view: "QP" naming the session
// shows the session's, not the one the process has in the workstation's slot.
TEST(RecordServer, TheViewListOfASessionShowsTheSessionsPositions) {
  TestWorkstation ws(workstationDescription({"RECSRV /X:## /S:4"}) + FILE_SET);
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string list = "QP - - " + std::string(8, ' ');
  std::string out = runScript(ws, "sessions.txt",
                              "GF - - O\nOO\nBT\nIS ACCT - 00000001 one\nIS ACCT - 00000002 two\n"
                              "IS ACCT - 00000003 three\nET\nOS\nsession 1\nOO\nGU ACCT EQ 00000002\n"
                              "session -\nGU ACCT EQ 00000003\nGN ALLACCT\n" +
                                  list + "&1\nsession 1\nGN ALLACCT\nsession -\n" + list + "&1\n");
  EXPECT_NE(std::string::npos, out.find("OS 0 ")) << out;
  EXPECT_NE(std::string::npos, out.find("QP 0 ACCT:2 ALLACCT:0\nGN 0 1 "))
      << "the session read record 2 through ACCT only\n" << out;
  EXPECT_NE(std::string::npos, out.find("QP 0 ACCT:2 ALLACCT:1\n")) << out;
  EXPECT_EQ(std::string::npos, out.find(":3")) << "the workstation slot's positions\n" << out;
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// A record without a key in the view's index (a sparse index) leaves the position where it
// was: the next read through the view goes on from the record read before, and the record
// is no held position of the view, so that "RP" through it does not replace the record read
// before, which the slot does not hold.
TEST(RecordServer, ARecordWithoutAKeyInTheViewKeepsItsPosition) {
  TestWorkstation ws(workstationDescription({"RECSRV /X:##"}) + FILE_SET +
                     "file NAMES C:\\DATA\\NAMES 48\nindex NUMBER 0 8 0\ncomposite NAME 1\n"
                     "segment 2 20 8 plain 0\nview NAMED NAMES NAME\nview NUMBERS NAMES NUMBER\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out = runScript(ws, "sparse.txt",
                              "GF - - O\nOO\nBT\nIS NUMBERS - 00000001anna\nIS NUMBERS - 00000002bert\n"
                              "IS NUMBERS - 00000003carl\nET\nBT\nGN NAMED\nGN NAMED\n"
                              "IS NAMED - 00000004\nRP NAMED - 00000004dave\nGN NAMED\nET\n");
  EXPECT_NE(std::string::npos, out.find("IS 0 4 \nRP DJ ")) << out;
  EXPECT_NE(std::string::npos, out.find("\nGN 0 3 00000003carl")) << "the position stayed on bert\n" << out;
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// Key type '3' collates the characters of the locale's code page, each right-aligned in a
// field of the code page's widest character (four bytes in UTF-8): an 8-byte key holds two
// characters, so two names that begin with the same two characters are one key. A locale of
// single-byte characters refuses such a key at the start with 158.
TEST(RecordServer, ADoubleByteKeyFollowsTheLocalesCodePage) {
  const std::string names =
      "services RECSRV## 01\nfile NAMES C:\\DATA\\NAMES 48\nindex NAME 0 8 0 dbcs\n"
      "view NAMES NAMES NAME\njournal LOG.DAT 64 16\n";
  const char* before = std::getenv("LC_ALL");
  std::string saved = before ? before : "";
  setenv("LC_ALL", "C", 1);
  TestWorkstation single(workstationDescription({"RECSRV /X:##"}) + names);
  setenv("LC_ALL", "C.UTF-8", 1);
  TestWorkstation multi(workstationDescription({"RECSRV /X:##"}) + names);
  if (before) setenv("LC_ALL", saved.c_str(), 1);
  else unsetenv("LC_ALL");

  ASSERT_TRUE(single.write()) << single.output();
  EXPECT_FALSE(single.start());
  EXPECT_TRUE(single.waitForOutput("RECSRV failed, code 158")) << single.output();
  EXPECT_NE(single.output().find("\nNAME\n"), std::string::npos) << single.output();
  single.stop();

  ASSERT_TRUE(multi.start()) << multi.output();
  std::string out = runScript(multi, "names.txt",
                              "GF - - O\nOO\nBT\nIS NAMES - \xC3\xA9t\xC3\xA9\nIS NAMES - zoe\n"
                              "IS NAMES - ab1\nIS NAMES - ab2\nIS NAMES - a\nIS NAMES - \xC3\xA9tait\nET\n"
                              "GN NAMES\nGN NAMES\nGN NAMES\nGN NAMES\nGN NAMES\nGU NAMES EQ abz\n"
                              "GU NAMES EQ \xC3\xA9t\nGU NAMES GT a\n");
  auto read = [](const char* code, int record, const std::string& shown) {
    return std::string(code) + " 0 " + std::to_string(record) + " " + shown + std::string(48 - shown.size(), '.') + "\n";
  };
  size_t refused = 0;
  for (size_t at = out.find("IS II "); at != std::string::npos; at = out.find("IS II ", at + 1)) refused++;
  EXPECT_EQ(2u, refused) << "ab2 and \"etait\" begin as ab1 and \"ete\" do\n" << out;
  // The reads go on from the last insert, "a", to the end and then from the start.
  EXPECT_NE(std::string::npos, out.find(read("GN", 3, "ab1") + read("GN", 2, "zoe") + read("GN", 1, "..t..") +
                                        "GN GB 0 \n" + read("GN", 4, "a")))
      << "one or two characters of one to four bytes each, in their fields\n" << out;
  EXPECT_NE(std::string::npos, out.find(read("GU", 3, "ab1") + read("GU", 1, "..t..") + read("GU", 3, "ab1")))
      << out;
  EXPECT_EQ(multi.stop(), 0) << multi.output();
}

// "EX" gives a file to one slot: another slot's "EX" is refused "BL" while the owner's unit
// lasts, and taken once it has ended.
TEST(RecordServer, AFileHeldExclusivelyIsNotTakenByAnotherSlot) {
  TestWorkstation ws(workstationDescription({"RECSRV /X:## /S:4"}) + FILE_SET);
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string d = ws.directory() + "/";
  WaitingScript owner(ws, "owner", "GF - - O\nOO\nBT\nEX ACCT\nIS ACCT - 00000001 owner\nmark " + d +
                                       "taken\nwait " + d + "go\nET\n");
  ASSERT_TRUE(waitForFileText(d + "taken", "1")) << owner.output();
  std::string other = runScript(ws, "other.txt", "OO\nBT\nEX ACCT\nRB\n");
  EXPECT_NE(other.find("EX BL "), std::string::npos) << other;
  std::ofstream(d + "go") << "1";
  EXPECT_EQ(owner.child.finish(), 0);
  EXPECT_NE(owner.output().find("ET 0 "), std::string::npos) << owner.output();
  std::string after = runScript(ws, "after.txt", "OO\nBT\nEX ACCT\nET\n");
  EXPECT_NE(after.find("EX 0 "), std::string::npos) << after;
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// Batch work takes no locks, so it holds and changes only a file the slot took with "EX":
// another slot's hold or insert on it is refused "DH" (and its "EX" "BL") while the first
// slot deletes a record, and a unique key never ends up on two live records.
TEST(RecordServer, BatchWorkChangesOnlyAFileItTook) {
  TestWorkstation ws(workstationDescription({"RECSRV /X:## /S:4"}) + FILE_SET);
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string d = ws.directory() + "/";
  std::string load = runScript(ws, "load.txt", "GF - - B\nOB\nHU ACCT EQ 00000001\nEX ACCT\nIS ACCT - 00000001 first\nCB\n");
  EXPECT_NE(load.find("HU DH "), std::string::npos) << load;
  EXPECT_NE(load.find("CB 0 "), std::string::npos) << load;
  WaitingScript owner(ws, "owner", "OB\nEX ACCT\nHU ACCT EQ 00000001\nDL ACCT\nmark " + d + "deleted\nwait " + d +
                                       "go\nRB\n");
  ASSERT_TRUE(waitForFileText(d + "deleted", "1")) << owner.output();
  std::string other = runScript(ws, "other.txt", "OB\nHU ACCT EQ 00000001\nIS ACCT - 00000001 second\nEX ACCT\nCB\n");
  EXPECT_NE(other.find("HU DH "), std::string::npos) << other;
  EXPECT_NE(other.find("IS DH "), std::string::npos) << other;
  EXPECT_NE(other.find("EX BL "), std::string::npos) << other;
  std::ofstream(d + "go") << "1";
  EXPECT_EQ(owner.child.finish(), 0);
  std::string owned = owner.output();
  EXPECT_NE(owned.find("DL 0 "), std::string::npos) << owned;
  EXPECT_NE(owned.find("RB 0 "), std::string::npos) << owned;
  // One live record in physical order, one key in the index.
  std::string read = runScript(ws, "read.txt", "OB\nGN ALLACCT\nGN ALLACCT\nGU ACCT EQ 00000001\nGN ACCT\nCB\n");
  std::string first = "1 00000001 first" + std::string(86, '.');  // zero-filled to 100 bytes
  EXPECT_EQ(read, "OB 0 0 \nGN 0 " + first + "\nGN GB 0 \nGU 0 " + first + "\nGN GB 0 \nCB 0 0 \n");
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  expectCleanRestart(ws);
}

// The platform's request trace shows the interval each "TT" waited (its parameter): the
// idle server halves it from 54 and, once it is below 10 with nothing to write back or
// checkpoint, sets it back to 54, before and after the file set is opened.
TEST(RecordServer, TimerTicksHalveTheIntervalAndComeBackTo54) {
  // HUB with the request trace on, the trace pool in a file with room for every tick of a
  // slow run (a wrapped pool lists its newest records first); ticks of 0.5 ms units.
  setenv("ORV_TIME_SCALE", "0.01", 1);
  TestWorkstation ws("section 01\nstation 01\nrun HUB /01 /T:1\nrun ORVTRACW /T:FILE /M:T:20000\nrun RECSRV /X:##\n" +
                     std::string(FILE_SET));
  unsetenv("ORV_TIME_SCALE");
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string trace = ws.directory() + "/ORVTRC01.DAT";
  std::vector<int> waits;
  auto ticksUntil = [&](size_t count) {
    for (int round = 0; round < 200 && waits.size() < count; ++round) {
      usleep(50000);
      ws.run({"ORVTRACF", trace, "/O:" + trace + ".FMT", "/H"});
      waits.clear();
      for (const std::string& record : testLines(testReadFile(trace + ".FMT"))) {
        size_t area = record.find("QpA:");
        if (record.find("RECSRV   TT") == std::string::npos || area == std::string::npos) continue;
        waits.push_back(static_cast<int>(std::strtol(record.substr(area + 4, 2).c_str(), nullptr, 16)));
      }
    }
  };
  ticksUntil(24);  // twelve ticks with the file set closed
  std::string out;
  ASSERT_EQ(ws.run({"sfping"}, &out), 0) << out;
  EXPECT_EQ("GF 0", line(out, "GF")) << out;
  size_t closed = waits.size();
  ticksUntil(closed + 24);  // and twelve with it open
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  ASSERT_GE(waits.size(), closed + 24);
  // Each tick is traced as it is taken and as it is answered.
  std::string cadence;
  for (size_t i = 0; i + 1 < waits.size(); i += 2) {
    EXPECT_EQ(waits[i], waits[i + 1]) << i;
    cadence += " " + std::to_string(waits[i]);
  }
  EXPECT_EQ(cadence.rfind(" 54 54 27 13 54 27 13 54 27 13", 0), 0u) << cadence;
  for (size_t i = 0; i + 2 < waits.size(); i += 2) {
    int next = waits[i + 2];
    if (i == 0) continue;  // the first tick waited what "IN" gave
    EXPECT_TRUE((waits[i] == 54 && next == 27) || (waits[i] == 27 && next == 13) ||
                (waits[i] == 13 && next == 54))
        << cadence;
  }
}

// A device failure while the file set opens: the reply is "CE", the ring gets the error
// record and is dumped, and "SMGR    " is sent the alert with the class and the drive. The
// request loop waits for the system manager's answer meanwhile, so the queue fills: 245
// clients, each a thread with a request of its own, are queued at once (waiting for their
// answers while the requester elements last, one-way beyond them): 244 requests are queued
// or in service, the next ones wait in the platform until a node is free, and then the
// queue is served by priority ("CP" 20, "BT" 14, "GN" 6, "TT" 0).
TEST(RecordServer, AFileErrorIsAlertedAndDumpedWhileTheFullQueueWaits) {
  TestWorkstation ws(workstationDescription({"smgrstub", "RECSRV /T:16384 /X:##"}) + FILE_SET);
  ASSERT_TRUE(ws.start()) << ws.output();
  HeldDataFile held(ws);
  std::string hold = ws.directory() + "/SMGR.HOLD";
  std::ofstream(hold).flush();
  {
    TestChild opener("sfclient", {"open"}, ws.environment());
    ASSERT_TRUE(waitForFileText(ws.directory() + "/SMGR.LOG", "AN RECSRV## YY0421 C\n"))
        << testReadFile(ws.directory() + "/SMGR.LOG");
    std::string out;
    TestChild commits("sfclient", {"clients", "CP", "80"}, ws.environment());
    TestChild reads("sfclient", {"clients", "GN", "80"}, ws.environment());
    // With the timer's tick armed before the "GF", which comes once and waits too, 241 more
    // fill the queue to 243, the next takes the last node and two wait in the platform, with
    // a "CD" behind them. (A client that ends meanwhile would add its end notices.)
    ASSERT_EQ(ws.run({"sfclient", "cd", "162", "onewayclients", "BT", "40", "cd", "202",
                      "onewayclients", "TT", "41", "cd", "243", "onewayclients", "TT", "3",
                      "cdonce", "2"},
                     &out),
              0)
        << out;
    EXPECT_EQ(out,
              "CD 0 queued 162\nsent BT 40\nCD 0 queued 202\nsent TT 41\nCD 0 queued 243\n"
              "sent TT 3\nCD call L8 queued -1\n");
    unlink(hold.c_str());
    EXPECT_EQ(opener.finish(), 0);
    EXPECT_EQ(commits.finish(), 0);  // every client answered by the server
    EXPECT_EQ(reads.finish(), 0);
  }
  std::string out;
  ASSERT_EQ(ws.run({"sfclient", "cd", "0", "served"}, &out), 0) << out;
  const std::string byPriority = "CD 0 queued 0\nserved GF CP*80 BT*40 GN*80 ";
  ASSERT_EQ(out.rfind(byPriority, 0), 0u) << out;
  // Behind them the ticks, the one that waited for a node among them, and the end notices
  // of the clients that are gone, which come as the clients end.
  int ticks = 0;
  std::vector<std::string> rest = testLines(out.substr(byPriority.size()));
  std::string words = rest.empty() ? "" : rest[0];
  for (size_t at = 0; at < words.size();) {
    size_t end = words.find(' ', at);
    std::string word = words.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? words.size() : end + 1;
    if (word.rfind("TT", 0) == 0) ticks += word.size() > 3 ? std::atoi(word.c_str() + 3) : 1;
    else if (at < words.size()) EXPECT_EQ(word.substr(0, 2), "**") << out;
    else EXPECT_EQ(word, "TR") << out;
  }
  EXPECT_GE(ticks, 45) << out;
  EXPECT_EQ(testReadFile(ws.directory() + "/SMGR.LOG"), "AN RECSRV## YY0421 C\n");

  // The dump: the header, then the ring as it lay in memory, the error record last.
  std::vector<std::string> dumps = traceDumps(ws);
  ASSERT_EQ(dumps.size(), 1u);
  std::string dump = testReadFile(ws.directory() + "/" + dumps[0]);
  ASSERT_EQ(dump.size(), 10u + 16384u);
  EXPECT_EQ(dump.substr(0, 4), "&TRA");
  uint16_t size = 0, tail = 1, head = 0;
  std::memcpy(&size, dump.data() + 4, 2);
  std::memcpy(&tail, dump.data() + 6, 2);
  std::memcpy(&head, dump.data() + 8, 2);
  EXPECT_EQ(size, 16384);
  EXPECT_EQ(tail, 0);
  std::string name = ACCOUNTS_FILE;
  std::string error = std::string(1, static_cast<char>(6 + name.size())) + '\x1f' + '\x20' +
                      std::string(4, '\0') + name;
  ASSERT_GE(head, error.size());
  EXPECT_EQ(dump.substr(10 + head - error.size(), error.size()), error);
  EXPECT_EQ(dump.substr(10 + head - error.size() - 14, 4), std::string("\x0d\x05GF", 4));

  held.release();
  std::string again;
  ASSERT_EQ(ws.run({"sfclient", "open"}, &again), 0) << again;
  EXPECT_EQ(again, "GF 0\n");
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// A file error before the server serves ends it with 151: the error goes to the console and
// the dump holds the ring as start-up left it, the error record whole.
TEST(RecordServer, AFileErrorAtStartUpEndsItWithACompleteDump) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.write()) << ws.output();
  HeldDataFile held(ws);
  EXPECT_FALSE(ws.start());
  EXPECT_TRUE(ws.waitForOutput("RECSRV failed, code 151")) << ws.output();
  EXPECT_NE(ws.output().find(std::string("20 ") + ACCOUNTS_FILE), std::string::npos) << ws.output();
  EXPECT_NE(ws.output().find("Rc=151"), std::string::npos) << ws.output();
  std::vector<std::string> dumps = traceDumps(ws);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].substr(6), "00.TRC");  // nothing dispatched yet
  std::string name = ACCOUNTS_FILE;
  std::string ring = std::string(1, static_cast<char>(6 + name.size())) + '\x1f' + '\x20' +
                     std::string(4, '\0') + name;
  std::string expected = std::string("&TRA\x00\x01\x00\x00", 8) +
                         static_cast<char>(ring.size()) + '\0' + ring +
                         std::string(256 - ring.size(), '\0');
  EXPECT_EQ(testReadFile(ws.directory() + "/" + dumps[0]), expected);
  ws.stop();
}

}  // namespace

namespace {

// A configuration the server cannot start with names what is wrong in a text of its own
// line ("%s\n\r"), before the start-up ends with the code. The loader takes the return as
// the start of the next line.
TEST(RecordServer, AStartUpFailureTextEndsItsLine) {
  TestWorkstation ws(workstationDescription({"RECSRV /X:## /P:0"}) + FILE_SET);
  ASSERT_TRUE(ws.write()) << ws.output();
  EXPECT_FALSE(ws.start());
  EXPECT_TRUE(ws.waitForOutput("RECSRV failed, code 154")) << ws.output();
  EXPECT_NE(ws.output().find("\n/P:0\n"), std::string::npos) << ws.output();
  ws.stop();
}

// A server that cannot have 255 files open ends its start with 166 before it serves: it
// would otherwise fail requests half-way once its files, journals and dumps are open.
TEST(RecordServer, AStartWithoutRoomForItsOpenFilesEndsWith166) {
  // The workstation's processes inherit the limit. It cannot be raised again here, and it is
  // room enough for what the test's own process still does.
  rlimit low{200, 200};
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  TestWorkstation ws(description());
  EXPECT_FALSE(ws.start());
  EXPECT_TRUE(ws.waitForOutput("RECSRV failed, code 166")) << ws.output();
  ws.stop();
}

}  // namespace

namespace {

// A free chain damaged on disk (its first unit links past the file) and the walk at start
// skipped (/N): the insert that would take the unit ends "FC" with its one byte (1, a single
// unit), and the dump holds the file's trace record of kind 31.
TEST(RecordServer, ADamagedFreeChainAnswersFCWithItsByteAndTracesIt) {
  TestWorkstation ws(workstationDescription({"RECSRV /N /X:##"}) + FILE_SET);
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string load = runScript(ws, "load.txt",
                               "GF - - O\nOO\nBT\nIS ACCT - 00000001 one\nIS ACCT - 00000002 two\n"
                               "IS ACCT - 00000003 three\nET\nBT\nHU ACCT EQ 00000002\nDL ACCT\nET\n");
  ASSERT_NE(load.find("DL 0 "), std::string::npos) << load;
  ASSERT_EQ(ws.stop(), 0) << ws.output();
  std::string path = ws.directory() + "/DATA/ACCOUNTS.DAT";
  std::string bytes = testReadFile(path);
  int32_t head = 0;
  ASSERT_GE(bytes.size(), 4u);
  std::memcpy(&head, bytes.data(), 4);
  ASSERT_GT(head, 0) << "a unit on the free chain";
  int32_t beyond = 999;
  std::memcpy(bytes.data() + head * 104, &beyond, 4);  // 100-byte records: 104-byte units
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string insert = runScript(ws, "insert.txt", "GF - - O\nOO\nBT\nIS ACCT - 00000004 four\nRB\n");
  EXPECT_NE(insert.find("IS FC 0 .\n"), std::string::npos) << insert;
  std::vector<std::string> dumps = traceDumps(ws);
  ASSERT_EQ(dumps.size(), 1u);
  std::string dump = testReadFile(ws.directory() + "/" + dumps[0]);
  std::string name = ACCOUNTS_FILE;
  std::string record = std::string(1, '\x1f') + '\0';
  EXPECT_NE(dump.find(record + std::string(reinterpret_cast<const char*>(&head), 4) + name), std::string::npos)
      << "no kind-31 record of the chain";
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

}  // namespace

namespace {

// A workstation whose programs start with module preloaded and the variables set: the
// workstation takes the environment when it is made, the test's own process keeps its own.
std::unique_ptr<TestWorkstation> withModule(const std::string& text, const char* module,
                                            const std::vector<std::pair<const char*, std::string>>& variables) {
  PreloadedModule preloaded(module, variables);
  return std::make_unique<TestWorkstation>(text);
}

// The platform tells the server that it is no longer attached: the receiver asks again, up
// to 500 times in a row. A few refusals leave the server serving; 500 end it, and its files
// are shut down as at the end of the workstation: the data file clean, the lock files gone,
// nothing for the next start to recover.
TEST(RecordServer, AReceiverToldItIsDetachedAsksAgainAndEndsInOrder) {
  struct Case {
    const char* what;
    int refusals;
    bool serves;
  };
  const Case cases[] = {{"a few refusals", 20, true}, {"refusals to the limit", 500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string flag = testHomeDir() + "/detached";
    std::remove(flag.c_str());
    auto ws = withModule(description(), "DETACHMODULE.so",
                         {{"ORV_DETACHED", flag}, {"ORV_DETACHED_IN", "RECSRV"},
                          {"ORV_DETACHED_CALLS", std::to_string(c.refusals)}});
    ASSERT_TRUE(ws->start()) << ws->output();
    std::string d = ws->directory() + "/";
    std::string load = runScript(*ws, "load.txt", "GF - - O\nOO\nBT\nIS ACCT - 00000001 one\nET\n");
    ASSERT_NE(load.find("ET 0 "), std::string::npos) << load;
    std::ofstream(flag).put('\n');
    // Its first request wakes the receiver, whose next calls are refused.
    std::string ping;
    ws->run({"sfping"}, &ping);
    if (c.serves) {
      std::string read = runScript(*ws, "read.txt", "GF - - O\nOO\nGU ACCT EQ 00000001\n");
      EXPECT_NE(read.find("GU 0 "), std::string::npos) << read << ws->output();
      EXPECT_EQ(ws->output().find("RECSRV ended"), std::string::npos) << ws->output();
      EXPECT_EQ(ws->stop(), 0) << ws->output();
    } else {
      EXPECT_TRUE(ws->waitForOutput("RECSRV ended, exit code 0\n")) << ws->output();
      EXPECT_NE(0, access((d + "ORVLOCKS.IX1").c_str(), F_OK));
      EXPECT_NE(0, access((d + "ORVLOCKS.IX2").c_str(), F_OK));
      ws->stop();
    }
    std::remove(flag.c_str());
    expectCleanRestart(*ws);
  }
}

// Records of 3,000 bytes: a request's image of one is a block of that size.
const char* const LARGE_RECORDS =
    "services RECSRV## 01\n"
    "file LARGE C:\\DATA\\LARGE 3000\n"
    "index NUMBER 0 8 0\n"
    "view LARGE LARGE NUMBER\n"
    "journal LOG.DAT 256 256\n";

// A read whose work needs a block that cannot be had is answered "ME", and the server goes
// on. A change may be stopped half-way by the failure: the server ends with 166 instead, and
// its next start backs out what the unit had begun. With memory back the same requests are
// served, and the end leaves the files clean.
TEST(RecordServer, WithoutMemoryAReadIsAnsweredMEAndAChangeEndsTheServer) {
  std::string flag = testHomeDir() + "/no-memory";
  std::remove(flag.c_str());
  auto ws = withModule(workstationDescription({"RECSRV /X:##"}) + LARGE_RECORDS, "MEMORYMODULE.so",
                       {{"ORV_NO_MEMORY", flag}, {"ORV_NO_MEMORY_IN", "RECSRV"}, {"ORV_NO_MEMORY_FROM", "2048"}});
  ASSERT_TRUE(ws->start()) << ws->output();
  std::string load = runScript(*ws, "load.txt", "GF - - O\nOO\nBT\nIS LARGE - 00000001 one\nET\n");
  ASSERT_NE(load.find("ET 0 "), std::string::npos) << load;
  const char* work = "GF - - O\nOO\nGU LARGE EQ 00000001\nGU LARGE EQ 00000001\nBT\nIS LARGE - 00000002 two\nET\n";
  std::ofstream(flag).put('\n');
  std::string out = runScript(*ws, "work.txt", work);
  EXPECT_EQ(line(out, "GU").rfind("GU ME ", 0), 0u) << out << ws->output();
  EXPECT_NE(out.find("GU ME ", out.find("GU ME ") + 1), std::string::npos) << out;  // the server went on
  EXPECT_NE(line(out, "IS").rfind("IS 0 ", 0), 0u) << out;
  EXPECT_NE(line(out, "ET").rfind("ET 0 ", 0), 0u) << out;
  EXPECT_TRUE(ws->waitForOutput("RECSRV ended, exit code 166\n")) << ws->output();
  ws->stop();
  std::remove(flag.c_str());
  ASSERT_TRUE(ws->start()) << ws->output();
  out = runScript(*ws, "work.txt", work);
  EXPECT_EQ(line(out, "GU").rfind("GU 0 ", 0), 0u) << out << ws->output();
  EXPECT_EQ(line(out, "IS").rfind("IS 0 ", 0), 0u) << out;  // nothing of the first try is left
  EXPECT_EQ(line(out, "ET").rfind("ET 0 ", 0), 0u) << out;
  EXPECT_EQ(ws->stop(), 0) << ws->output();
  expectCleanRestart(*ws, "/DATA/LARGE.DAT");
}

}  // namespace
