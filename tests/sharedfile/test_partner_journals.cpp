// A journal lost on a full file system comes back when the journals reopen after a failure on
// another file, and the cross-system partner is told with a one-way "SC". RECSRV keeps two
// journals; the second and the data files each lie on a small file system of their own
// (tmpfs in a mount namespace of this test), which the test fills and empties while
// sfpartner works.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/testchild.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

namespace fs = std::filesystem;

const char* const FILE_SET =
    "services RECSRV## 01\n"
    "file ACCOUNTS C:\\DATA\\ACCOUNTS 48\n"
    "index NUMBER 0 8 0\n"
    "view ACCT ACCOUNTS NUMBER\n"
    "crosssystem\n"
    "journal LOG.DAT 8 4\n"
    "journal LOG2.DAT 8 4\n";

// Small file systems mounted over directories of the workstation, in a mount namespace that
// only this test process and its children see.
class SmallFileSystems {
 public:
  // False (and why in *why) when this process may not have a mount namespace of its own.
  bool enter(std::string* why) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      *why = std::string("no mount namespace: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  // Mounts a tmpfs of size bytes over directory, keeping what the directory held.
  bool mountOver(const std::string& directory, const std::string& size) {
    std::string aside = directory + ".aside";
    fs::create_directories(directory);
    fs::rename(directory, aside);
    fs::create_directories(directory);
    std::string options = "size=" + size + ",mode=0700";
    if (mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounted_.push_back(directory);
    fs::copy(aside, directory, fs::copy_options::recursive);
    fs::remove_all(aside);
    return true;
  }
  ~SmallFileSystems() {
    for (const std::string& d : mounted_) umount2(d.c_str(), MNT_DETACH);
  }

 private:
  std::vector<std::string> mounted_;
};

// Fills the file system of directory to its last byte with the file FILLER.
void fill(const std::string& directory) {
  std::ofstream out(directory + "/FILLER", std::ios::binary);
  std::string block(4096, 'f');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
  // What a whole block no longer fits in, byte by byte.
  out.clear();
  while (out.put('f') && out.flush()) {
  }
}

void empty(const std::string& directory) { fs::remove(directory + "/FILLER"); }

void touch(const std::string& path) { std::ofstream(path).put('\n'); }

bool waitForFile(const std::string& path) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(path)) return true;
    usleep(10000);
  }
  return false;
}

TEST(PartnerJournals, ALostJournalComesBackInStepAndThePartnerIsTold) {
  SmallFileSystems small;
  std::string why;
  if (!small.enter(&why)) GTEST_SKIP() << why;
  // The second journal in a directory of its own, seen by the workstation's programs.
  setenv("LOGPATH2", "C:\\JRN2", 1);
  TestWorkstation ws(workstationDescription({"RECSRV /S:8 /X:## /L:2"}) + FILE_SET);
  ASSERT_TRUE(ws.write()) << ws.output();
  std::string d = ws.directory() + "/";
  fs::create_directories(d + "JRN2");
  fs::rename(d + "LOG2.DAT", d + "JRN2/LOG2.DAT");
  ASSERT_TRUE(small.mountOver(d + "JRN2", "64k"));
  ASSERT_TRUE(small.mountOver(d + "DATA", "256k"));
  ASSERT_TRUE(ws.start()) << ws.output();

  TestChild partner("sfpartner",
                    {"-o", d + "partner.out", "register,ORVSFD01", "as,ORVSFD01", "TS,-,,D", "EI,-,,AB",
                     "letters,AB", "GF,-,,O", "OO", "mark," + d + "started", "wait," + d + "journal-full",
                     // The second journal cannot grow: it is dropped, journal 1 goes on.
                     "inserts,ACCT,1000,48", "RB", "mark," + d + "journal-lost", "wait," + d + "data-full",
                     // A data file cannot grow: the journals reopen, the second comes back.
                     // The back-out that met the full file left the unit open: with room
                     // again, a second one ends it.
                     "inserts,ACCT,1000,48", "RB", "await,SC", "mark," + d + "told", "wait," + d + "room",
                     "RB", "inserts,ACCT,5,48"},
                    ws.environment());
  ASSERT_TRUE(waitForFile(d + "started")) << testReadFile(d + "partner.out") << ws.output();
  fill(d + "JRN2");
  touch(d + "journal-full");
  ASSERT_TRUE(waitForFile(d + "journal-lost")) << testReadFile(d + "partner.out") << ws.output();
  empty(d + "JRN2");
  fill(d + "DATA");
  touch(d + "data-full");
  ASSERT_TRUE(waitForFile(d + "told")) << testReadFile(d + "partner.out") << ws.output();
  empty(d + "DATA");
  touch(d + "room");
  EXPECT_EQ(0, partner.finish());
  // How many records went in before each file system was full depends on its pages: the
  // first insert that failed met the full journal, the second the full data file; neither
  // went in.
  std::string out = testReadFile(d + "partner.out");
  unsigned before = 0, between = 0;
  size_t at = out.find("inserts ");
  ASSERT_NE(std::string::npos, at) << out;
  before = static_cast<unsigned>(std::atoi(out.c_str() + at + 8));
  at = out.find("inserts ", at + 1);
  ASSERT_NE(std::string::npos, at) << out;
  between = static_cast<unsigned>(std::atoi(out.c_str() + at + 8));
  EXPECT_GT(before, 0u);
  EXPECT_GT(between, 0u);
  // The back-out meets the full data file, the data file or its index, whichever it writes
  // first: "EP" with the error (112), the unit and the file.
  size_t rb = out.find("RB EP p");
  ASSERT_NE(std::string::npos, rb) << out;
  std::string backOut = out.substr(rb, out.find('\n', rb) - rb);
  EXPECT_NE(std::string::npos, backOut.find("C:\\DATA\\ACCOUNTS.")) << backOut;
  EXPECT_EQ("register 0\nTS OP 1S committed 0 sequence 0 prepared 0\nEI 0\nGF 0\nOO 0\n"
            "inserts " + std::to_string(before) + " IS-E2\nRB 0 w\n"
            "inserts " + std::to_string(between) + " IS-EP\n" + backOut + "\n"
            "SC 3 from RECSRV## one way\n"
            "RB 0 w\n"
            "inserts 5\n",
            out)
      << ws.output();
  EXPECT_EQ(0, ws.stop()) << ws.output();
  // The journal that came back holds every record, as the one that stayed.
  std::string first = testReadFile(d + "LOG.DAT"), second = testReadFile(d + "JRN2/LOG2.DAT");
  EXPECT_GT(first.size(), 8192u);
  EXPECT_TRUE(first == second) << first.size() << " and " << second.size() << " bytes";

  // Both start the server again; recovery finds what the partner was told went in.
  ASSERT_TRUE(ws.start()) << ws.output();
  auto key = [](unsigned n) {
    char text[16];
    std::snprintf(text, sizeof text, "%08u", n);
    return std::string(text);
  };
  unsigned lostToJournal = before + 1, lostToData = lostToJournal + between + 1, last = lostToData + 5;
  std::vector<std::string> steps = {"sfpartner", "register,ORVSFD01", "as,ORVSFD01", "TS,-,,D", "EI,-,,AB",
                                    "letters,AB", "GF,-,,O", "OO"};
  std::string expected = "EI 0\nGF 0\nOO 0\n";
  for (unsigned n : {before, lostToJournal, lostToData - 1, lostToData, last}) {
    steps.push_back("GU,ACCT,EQ," + key(n));
    bool in = n != lostToJournal && n != lostToData;
    expected += in ? "GU 0 " + key(n) + std::string(40, 'x') + "\n" : "GU GE\n";
  }
  out.clear();
  EXPECT_EQ(0, ws.run(steps, &out));
  std::string committed = "committed " + std::to_string(1000 + last) + " ";
  EXPECT_NE(std::string::npos, out.find(committed)) << out;
  EXPECT_NE(std::string::npos, out.find(expected)) << out << ws.output();
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

}  // namespace
