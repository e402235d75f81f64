// orvcfg's shared-file statements: a described file set is written as "SERVICES.CFG",
// <cfg>.DBD, <cfg>.PCB and collating tables that the server's start-up loads as described;
// descriptions the server would refuse are refused with their line.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sharedfile/server/configuration.h"
#include "sharedfile/server/journal.h"
#include "tests/sharedfile/faultfiles.h"

namespace {

// The description goes into a file beside the output directory, and the program runs through the
// shell so that 2>&1 puts its error output into messages too. The paths stand in single quotes, so
// neither may contain one. The callers take the result as the exit status: 0 for a written set, 1
// for a refused one.
int runOrvcfg(const std::string& description, const std::string& directory, std::string* messages) {
  std::string path = directory + ".txt";
  std::ofstream(path, std::ios::binary) << description;
  std::string command = testProgram("orvcfg") + " '" + path + "' '" + directory + "' 2>&1";
  return testRun({"/bin/sh", "-c", command}, messages);
}

// The numbers of an index or segment are its kind, length and offset: DATE is kind 3, 6 bytes at
// 0. In NAME, segment 1 1 8 is a one-byte indicator at offset 8 and the next takes 20 bytes from
// offset 9 with fill 32, a blank.
const char* const BANK =
    "section 01\n"
    "station 01\n"
    "recsrv bank\n"
    "services PRR3Q8## 01\n"
    "services RECSRV## 01 02 3\n"
    "file ACCOUNTS C:\\DATA\\ACCOUNTS 100\n"
    "index NUMBER 0 8 0\n"
    "composite NAME 1\n"
    "segment 1 1 8\n"
    "segment 2 20 9 seq 32\n"
    "file HISTORY C:\\DATA\\HISTORY 2000 60\n"
    "index DATE 3 6 0 se2\n"
    "view ACCT ACCOUNTS NUMBER\n"
    "view ACCTNAME ACCOUNTS NAME\n"
    "view HIST HISTORY\n"
    "collate Q 61-7A=41 2D=drop\n"
    "collate 2\n";

TEST(OrvcfgSharedFile, DescribedSetLoadsAsDescribed) {
  std::string dir = freshDirectory("described");
  std::string out;
  ASSERT_EQ(0, runOrvcfg(BANK, dir + "/ws", &out)) << out;
  // LoadConfiguration is given only the name BANK, without a directory, so the process must stand
  // in the written set.
  ASSERT_EQ(0, chdir((dir + "/ws").c_str()));
  FileLayer layer;
  InitFileLayer(&layer, hostFiles(), DEFAULT_OPEN_FILE_LIMIT);
  SharedFileConfiguration cfg;
  cfg.files = &layer;
  const char* args[] = {"RECSRV", "/C:BANK"};
  ASSERT_EQ(0u, LoadConfiguration(&cfg, 2, args)) << cfg.report;
  ASSERT_EQ(8u, cfg.workstations.size());
  // The one-character id 3 is padded with a blank and packed with its first character in the high
  // byte. The unary plus hands EXPECT_EQ a value rather than a reference to the field.
  EXPECT_EQ(('3' << 8) | ' ', +cfg.workstations[2].id);
  ASSERT_EQ(2u, cfg.fileTable.size());
  const FileDefinition& accounts = *cfg.fileTable[0];
  EXPECT_EQ(2, accounts.indexCount);
  // The indicator adds nothing to the key, so the length is the 20 bytes of the second segment
  // alone.
  EXPECT_EQ(20, accounts.indexes[1].keyLength);
  EXPECT_EQ(1, accounts.indexes[1].segments[1].collating);
  EXPECT_EQ(' ', accounts.indexes[1].segments[1].fill);
  // The range moves 61-7A to start at 41, so 61 becomes 41 and 7A becomes 5A; a dropped byte is
  // stored as FF.
  EXPECT_EQ('A', cfg.collating[0].table['a']);
  EXPECT_EQ(0xFF, cfg.collating[0].table['-']);
  // Suffix 2 is stored as F2, whose low digit picks table 2, whereas seq above is stored as 1 and
  // uses table 0.
  EXPECT_EQ(0xF2, cfg.fileTable[1]->indexes[0].collating);
  EXPECT_EQ(0u, cfg.collating[2].state);
  EXPECT_EQ(3, cfg.fileTable[1]->indexes[0].kind);
  ASSERT_EQ(3u, cfg.viewTable.size());
  EXPECT_EQ(25, cfg.viewTable[1].positionLength);
  EXPECT_EQ(NO_INDEX, cfg.viewTable[2].indexNumber);
}

TEST(OrvcfgSharedFile, JournalsStartAFreshFileSet) {
  std::string dir = freshDirectory("journals");
  std::string out;
  std::string text = std::string(BANK) + "journal LOG.DAT 8 1\njournal LOG2.DAT\n";
  ASSERT_EQ(0, runOrvcfg(text, dir + "/ws", &out)) << out;
  ASSERT_EQ(0, chdir((dir + "/ws").c_str()));
  // The first number is the size in kilobytes; LOG2.DAT gives none and gets 200.
  EXPECT_EQ(8u * 1024, testReadFile("LOG.DAT").size());
  EXPECT_EQ(200u * 1024, testReadFile("LOG2.DAT").size());
  FileLayer layer;
  InitFileLayer(&layer, hostFiles(), DEFAULT_OPEN_FILE_LIMIT);
  SharedFileConfiguration cfg;
  cfg.files = &layer;
  const char* args[] = {"RECSRV", "/C:BANK"};
  ASSERT_EQ(0u, LoadConfiguration(&cfg, 2, args)) << cfg.report;
  Journal journal;
  ASSERT_EQ(0u, JournalOpen(&journal, &layer, cfg));
  EXPECT_EQ(1024u, +journal.header.end);
  EXPECT_EQ(4u, +journal.header.growth);
  uint32_t at = 0;
  // The record makes the journal differ from a fresh one, so a second run that recreated the file
  // would be noticed.
  ASSERT_EQ(0u, WriteLogRecord(&journal, 0, 0, 0x4554, nullptr, nullptr, 0, 0, &at));
  CloseJournals(&journal);
  // Written again: a journal that is there keeps its records.
  std::string before = testReadFile("LOG.DAT");
  // This run comes after the chdir, so dir must be an absolute path to reach the same set.
  ASSERT_EQ(0, runOrvcfg(text, dir + "/ws", &out)) << out;
  EXPECT_EQ(before, testReadFile("LOG.DAT"));
}

TEST(OrvcfgSharedFile, RefusedDescriptions) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"index A 0 8 0\n", "line 2: index before the first file"},
      {"file F C:\\F 20\n", "line 2: a record length below 44"},
      {"file F C:\\F 100 65532\n", "line 2: segment length is not 44 to 65531"},
      {"file F C:\\F 100 65535\n", "line 2: segment length is not 44 to 65531"},
      {"file F C:\\F 100\nindex A 4 8 0\n", "line 3: index kind is not 0 to 3"},
      {"file F C:\\F 100\nindex A 0 256 0\n", "line 3: key length"},
      {"file F C:\\F 100\nindex A 0 8 0\nsegment 0 4 0\n", "line 4: segment outside a composite"},
      {"file F C:\\F 100\ncomposite A 1\n", "composite index A without segments"},
      {"file F C:\\F 100\nindex A 0 8 0 sex\n", "line 3: key type"},
      {"view V NOFILE\n", "view V names no file"},
      {"file F C:\\F 100\nview V F NOINDEX\n", "view V names no index of file F"},
      {"collate Z\n", "line 2: collating suffix"},
      {"collate Q 41=drop 42\n", "line 2: not a collating change"},
      {"journal LOG3.DAT\n", "line 2: a journal is LOG.DAT or LOG2.DAT"},
      {"journal LOG.DAT 1\n", "line 2: journal sizes"},
      {"journal LOG.DAT\njournal log.dat\n", "line 3: journal LOG.DAT twice"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    // The counter gives each case its own description file and output directory.
    std::string dir = testHomeDir() + "/refused" + std::to_string(++n);
    EXPECT_EQ(1, runOrvcfg(std::string("section 01\n") + c.text, dir, &out));
    EXPECT_NE(std::string::npos, out.find(c.says)) << out;
  }
  std::string out;
  std::string sixteen = "section 01\nfile F C:\\F 100\n";
  for (int i = 0; i < 16; ++i) sixteen += "index I" + std::to_string(i) + " 0 8 0\n";
  EXPECT_EQ(1, runOrvcfg(sixteen, testHomeDir() + "/sixteen", &out));
  EXPECT_NE(std::string::npos, out.find("line 18: more than 15 indexes")) << out;
}

}  // namespace
