// What the utilities' cross-process tests share: a file set of two data files (ACCOUNTS, and
// NOTES chained over 64-byte segments) as orvcfg statements, a utility run inside a
// directory, sfteller scripts, the journal records the server's own unit code writes, and
// listings masked for goldens.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/sharedfile/bankset.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

inline const char* FILE_SET_STATEMENTS =
    "services RECSRV## 01 02\n"
    "file ACCOUNTS C:\\DATA\\ACCOUNTS 100\n"
    "index NUMBER 0 8 0\n"
    "index NAME 1 20 8\n"
    "file NOTES C:\\DATA\\NOTES 300 64\n"
    "index NOTEID 0 8 0\n"
    "view ACCT ACCOUNTS NUMBER\n"
    "view NAMES ACCOUNTS NAME\n"
    "view NOTE NOTES NOTEID\n"
    "journal LOG.DAT 64 16\n";

// Runs a utility with the directory as its drive C: and current directory; extra NAME=VALUE.
inline int runUtility(const std::string& dir, const std::vector<std::string>& argv, std::string* out,
                      std::vector<std::string> extra = {}) {
  std::vector<std::string> args = argv;
  args[0] = testProgram(args[0].c_str());
  extra.push_back("ORV_HOME=" + dir);
  extra.push_back("ORV_DRIVE_C=" + dir);
  out->clear();
  return testRun(args, out, extra);
}

// An sfteller script of the lines at path; the path.
inline std::string writeScript(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const std::string& l : lines) out << l << "\n";
  return path;
}

// A workstation id as a journal record holds it: first character first.
inline uint32_t stationWord(const char* id) {
  return static_cast<uint8_t>(id[0]) | (static_cast<uint32_t>(static_cast<uint8_t>(id[1])) << 8);
}

// The data and index files of a fresh set, made by the server's own code in dir, where orvcfg
// wrote the configuration and the journal.
inline void makeDataFiles(const std::string& dir) {
  ASSERT_EQ(0, chdir(dir.c_str()));
  BankServer s;
  ASSERT_EQ(0u, s.load());
  ASSERT_EQ(0u, JournalOpen(&s.journal, &s.layer, s.cfg));
  ASSERT_EQ(0u, CreateFileSetFiles(&s.fs));
  ASSERT_EQ(0u, ShutdownFiles(&s.fs));
}

// Journal records written by the server's unit code in dir: workstation "01" (slot 0) inserts
// two accounts and commits; workstation "02" (slot 1) inserts a chained note and replaces an
// account, and its unit is still open when the process ends.
inline void writeJournalRecords(const std::string& dir) {
  ASSERT_EQ(0, chdir(dir.c_str()));
  BankServer s;
  ASSERT_EQ(0u, s.start());
  ASSERT_EQ(0u, s.open());
  uint32_t number = 0, first = 0;
  s.fs.workstation = stationWord("01");
  ASSERT_EQ(0u, InsertRecord(&s.fs, 0, ACCOUNTS, bankRecord(ACCOUNTS, 1, "ANNA").data(), 100, &first));
  ASSERT_EQ(0u, InsertRecord(&s.fs, 0, ACCOUNTS, bankRecord(ACCOUNTS, 2, "BERT").data(), 100, &number));
  ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
  s.fs.workstation = stationWord("02");
  std::string note = bankRecord(NOTES, 1, "A NOTE THAT SPANS SEVERAL SEGMENTS OF ITS FILE");
  ASSERT_EQ(0u, InsertRecord(&s.fs, 1, NOTES, note.data(), 300, &number));
  ASSERT_EQ(0u, ReplaceRecord(&s.fs, 1, ACCOUNTS, first, bankRecord(ACCOUNTS, 1, "ANNE").data(), 100));
  ASSERT_EQ(0u, FlushJournals(&s.journal));
}

// Dates, times and dated file names vary from run to run.
inline std::string masked(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex("[0-9]{2}/[0-9]{2}/[0-9]{2}"), "MM/DD/YY");
  out = std::regex_replace(out, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"), "hh:mm:ss");
  return std::regex_replace(out, std::regex("[0-9]{8}\\.EST"), "MMDDhhmm.EST");
}
