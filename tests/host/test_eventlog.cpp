// The event log stand-in: the line format, escaping that reads back exactly, whole lines
// under concurrent writers in several processes, and a log that cannot be written.
#include "host/eventlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/spawn.h"
#include "tests/support/testenv.h"

// Writes entries with hostEventLogWrite, or through faultprobe child processes, and reads the log
// file back to check what arrived. A line is first cut at its raw tabs by splitTabs, and only then
// are single fields passed to unescape; the other way round, an escaped tab would split a field.
// Tests that count lines take the count before they write, so entries already in the log do no
// harm.
extern char** environ;

namespace {

// Empty fields are kept, so n tabs give n + 1 fields: "a\t\tb" gives "a", "" and "b".
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // For the last field tab is npos, and substr cuts the oversized length to what is left of the
    // line.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// One pass from left to right. A backslash before an unknown code, or at the very end, is kept as
// it stands.
std::string unescape(const std::string& s) {
  static const std::map<char, char> codes = {{'t', '\t'}, {'n', '\n'}, {'r', '\r'}, {'\\', '\\'}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && codes.count(s[i + 1])) {
      // Steps onto the code character, which the loop then passes: an escaped backslash followed
      // by t gives a backslash and a t, not a tab.
      out += codes.at(s[++i]);
    } else {
      out += s[i];
    }
  }
  return out;
}

// "YYYY-MM-DD hh:mm:ss"
bool isLocalTime(const std::string& s) {
  // A 'd' stands for a digit and other characters for themselves; the values are not
  // range-checked.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  return true;
}

std::vector<std::string> logLines() { return testLines(testReadFile(hostEventLogPath())); }

TEST(EventLog, WritesOneTabSeparatedLinePerEntry) {
  EXPECT_EQ(std::string(hostEventLogPath()), testHomeDir() + "/log/events.log");
  struct Case {
    uint16_t type;
    const char* word;
  } cases[] = {{HOST_EVENTLOG_ERROR, "error"},
               {HOST_EVENTLOG_WARNING, "warning"},
               {HOST_EVENTLOG_INFORMATION, "information"},
               {16, "16"}};
  size_t before = logLines().size();
  for (const Case& c : cases) {
    const char* strings[] = {"first", "second"};
    ASSERT_EQ(hostEventLogWrite("Format", c.type, 7, 4711, strings, 2), 0u);
    std::vector<std::string> lines = logLines();
    // Moves the expected count on, so each write must add exactly one line.
    ASSERT_EQ(lines.size(), ++before);
    std::vector<std::string> f = splitTabs(lines.back());
    ASSERT_EQ(f.size(), 7u) << lines.back();
    EXPECT_TRUE(isLocalTime(f[0])) << f[0];
    EXPECT_EQ(f[1], "Format");
    EXPECT_EQ(f[2], c.word);
    EXPECT_EQ(f[3], "7");
    EXPECT_EQ(f[4], "4711");
    EXPECT_EQ(f[5], "first");
    EXPECT_EQ(f[6], "second");
  }
  // An entry with no strings still has every fixed field.
  ASSERT_EQ(hostEventLogWrite("Format", HOST_EVENTLOG_ERROR, 0, 1, nullptr, 0), 0u);
  // Time, source, type and the two numbers; a trailing tab would show up as a sixth, empty field.
  EXPECT_EQ(splitTabs(logLines().back()).size(), 5u);

  struct stat st;
  ASSERT_EQ(stat(hostEventLogPath(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((testHomeDir() + "/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EventLog, EscapedStringsReadBackExactly) {
  const std::string strings[] = {"tab\there", "two\nlines", "cr\r\n", "back\\slash",
                                 "\\t is not a tab", "", std::string(9000, 'x') + "\t"};
  const char* ptrs[7];
  for (int i = 0; i < 7; ++i) ptrs[i] = strings[i].c_str();
  size_t before = logLines().size();
  ASSERT_EQ(hostEventLogWrite("Src\tName", HOST_EVENTLOG_WARNING, 1, 2, ptrs, 7), 0u);
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), before + 1);
  std::vector<std::string> f = splitTabs(lines.back());
  // Five fixed fields and seven strings; the empty string must keep its place too.
  ASSERT_EQ(f.size(), 12u);
  EXPECT_EQ(unescape(f[1]), "Src\tName");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(unescape(f[5 + i]), strings[i]) << i;
}

TEST(EventLog, ConcurrentProcessesNeverInterleaveLines) {
  constexpr int kWriters = 6, kEntries = 150, kPad = 5000;  // lines longer than a page
  size_t before = logLines().size();
  std::vector<HostChild> children(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    std::string id = std::to_string(i);
    std::string count = std::to_string(kEntries), pad = std::to_string(kPad);
    std::string program = testProgram("faultprobe");
    const char* argv[] = {"faultprobe", "eventlog", count.c_str(), id.c_str(), pad.c_str(), nullptr};
    // All writers are started before the first is waited for, so that their writes can overlap.
    ASSERT_EQ(hostSpawn(program.c_str(), argv, nullptr, nullptr, &children[i]), 0u);
  }
  for (HostChild& c : children) {
    ASSERT_EQ(hostChildWait(&c, -1), 0u);
    EXPECT_EQ(c.exitCode, 0);
    hostChildRelease(&c);
  }
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), before + kWriters * kEntries);
  std::set<std::pair<int, int>> entries;
  for (size_t i = before; i < lines.size(); ++i) {
    std::vector<std::string> f = splitTabs(lines[i]);
    ASSERT_EQ(f.size(), 8u) << "line " << i;
    ASSERT_EQ(f[1], "Probe");
    int who = std::stoi(f[5]);
    // The number repeats the writer's id from the strings, so a line mixed from two writers would
    // not match.
    EXPECT_EQ(f[4], std::to_string(1000 + who));
    EXPECT_EQ(unescape(f[7]).size(), size_t(kPad));
    entries.insert({who, std::stoi(f[6])});
  }
  // The set drops duplicates: 6 * 150 = 900 different pairs in 900 lines mean that no entry was
  // lost or written twice.
  EXPECT_EQ(entries.size(), size_t(kWriters * kEntries));
}

TEST(EventLog, UnwritableLogGivesAnErrorNotACrash) {
  // The log directory taken by a file, and the log file taken by a directory.
  std::string fileInTheWay = testHomeDir() + "/blocked-dir";
  std::filesystem::create_directories(fileInTheWay);
  // The temporary stream closes at the end of the statement, so the file is in place before a
  // child starts.
  std::ofstream(fileInTheWay + "/log") << "not a directory";
  std::string dirInTheWay = testHomeDir() + "/blocked-file";
  std::filesystem::create_directories(dirInTheWay + "/log/events.log");
  for (const std::string& home : {fileInTheWay, dirInTheWay}) {
    SCOPED_TRACE(home);
    // This process's environment with ORV_HOME pointing at the broken workstation.
    std::vector<std::string> env = {"ORV_HOME=" + home};
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "ORV_HOME=", 9) != 0) env.push_back(*e);
    // These point into the strings of env, so env must be complete first and outlive the spawn.
    std::vector<const char*> envp;
    for (const std::string& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    std::string program = testProgram("faultprobe");
    const char* argv[] = {"faultprobe", "eventlog-once", nullptr};
    HostChild child;
    ASSERT_EQ(hostSpawn(program.c_str(), argv, envp.data(), nullptr, &child), 0u);
    ASSERT_EQ(hostChildWait(&child, -1), 0u);
    EXPECT_EQ(child.exitCode, 1);  // the write reported an error; no crash
    hostChildRelease(&child);
    // False in both cases: below a plain file the path does not exist, and in the other home it is
    // a directory.
    EXPECT_FALSE(std::filesystem::is_regular_file(home + "/log/events.log"));
  }
}

}  // namespace
