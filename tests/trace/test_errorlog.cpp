// The error log: the record text, and fatal entries in real child processes (dump, console
// line, event-log entry, end of the process or not).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "runtime/errorlog.h"
#include "runtime/messages.h"
#include "tests/runtime/event_entries.h"
#include "tests/support/testenv.h"

namespace {

// Only the file name without its path is used, and it is cut to eight characters:
// /src/runtime/requests_long.cpp becomes requests.
TEST(ErrorLogText, FieldsSitAtTheirOffsetsBlankFilled) {
  char text[ERROR_LOG_TEXT_LENGTH];
  errorLogText("ZAVEL/NT", "/src/runtime/requests_long.cpp", "Jan  3 2003", "00:58:06", 1234,
               text);
  std::string s(text, sizeof text);
  EXPECT_EQ(s,
            "ZAVEL/NT Line-1234  File-requests Date-Jan  3 2003 Time-00:58:06");
  // The buffer still holds the first text, so the blanks after SHORT, 7 and a.c show that each
  // field is filled to its full width.
  errorLogText("SHORT", "a.c", "", "", 7, text);
  s.assign(text, sizeof text);
  EXPECT_EQ(s.substr(0, 9), "SHORT    ");
  EXPECT_EQ(s.substr(14, 6), "7     ");
  EXPECT_EQ(s.substr(25, 9), "a.c      ");
}

// One run of the child. Category to level are passed on as its arguments word for word; the rest
// is what must come of it. An exitCode of 0 means that the process goes on after the error.
struct FatalCase {
  const char* name;
  const char* category;
  const char* type;
  const char* code;
  const char* fatal;
  const char* level;
  int exitCode;
  const char* rcLine;  // "" when none
  bool dump;
  bool event;
};

// The category decides the base of the printed code: hexadecimal for ZAVEL/NT, decimal for OS
// ERROR. Codes 299 and 300 leave no RC line, dump or event even with the fatal flag set, while 342
// is reported in full but does not end the process.
const FatalCase kCases[] = {
    {"PlatformCodeInHex", "ZAVEL/NT", "F", "0x01000404", "1", "0", 1, "\nRC = 1000404", true, true},
    {"OtherCategoryInDecimal", "OS ERROR", "F", "6", "1", "0", 1, "\nRC = 6", true, true},
    {"QueueEmptyGoesOn", "OS ERROR", "F", "342", "1", "0", 0, "\nRC = 342", true, true},
    {"AlreadyPostedNeverFatal", "OS ERROR", "F", "299", "1", "0", 0, "", false, false},
    {"AlreadyResetNeverFatal", "OS ERROR", "F", "300", "1", "1", 0, "", false, false},
    {"NotFatal", "ZAVEL/NT", "E", "0x01004C35", "0", "0", 0, "", false, false},
    // A record dropped with 0 above trace level 0 counts as written: no dump.
    {"LevelOneRecordTakenNoDump", "OS ERROR", "F", "8", "1", "1", 1, "\nRC = 8", false, true},
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalEntry : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalEntry, DumpConsoleEventAndEnd) {
  const FatalCase& c = GetParam();
  std::string dir = testHomeDir() + "/" + c.name;
  std::filesystem::create_directories(dir);
  // Entries of earlier runs stay in the event log, so the search below starts behind the ones
  // counted here and cannot match an old entry.
  size_t eventsBefore = eventEntries(ORV_EVENT_FREE_TEXT).size();
  std::string out;
  int rc = testRun({testProgram("traceerror"), dir, c.category, c.type, c.code, c.fatal, c.level},
                   &out);
  EXPECT_EQ(rc, c.exitCode);
  EXPECT_EQ(out.find("went on") != std::string::npos, c.exitCode == 0) << out;
  if (*c.rcLine)
    EXPECT_EQ(out.find(c.rcLine), 0u) << out;
  else
    EXPECT_EQ(out.find("RC = "), std::string::npos) << out;

  // Where no dump was made this has to read as an empty string, as the next check tells the two
  // apart by that.
  std::string dump = testReadFile(dir + "/" + ERROR_DUMP_FILE);
  EXPECT_EQ(!dump.empty(), c.dump) << dump;
  if (c.dump) {
    std::vector<std::string> lines = testLines(dump);
    ASSERT_EQ(lines.size(), 12u) << dump;
    EXPECT_EQ(lines[0], "QEX ZAVEL Error Dump Facility Version 6.0 (2002)");
    EXPECT_EQ(lines[1], std::string(53, '-'));
    EXPECT_EQ(lines[2].rfind("The system detected a Fatal Error in ", 0), 0u);
    EXPECT_EQ(lines[3], " Module: longsourcename.cpp");
    EXPECT_EQ(lines[4], " Date  : Jan  3 2003");
    EXPECT_EQ(lines[5], " Line:   417");
    // Base 0 lets stoul take both forms in the table, 342 and 0x01000404. The dump line shows the
    // latter as 16778244 and 1000404.
    uint32_t code = static_cast<uint32_t>(std::stoul(c.code, nullptr, 0));
    char rcText[64];
    std::snprintf(rcText, sizeof rcText, " Rc(dec)= %d Rc(hex)= %x", static_cast<int>(code), code);
    EXPECT_EQ(lines[6], rcText);
    EXPECT_EQ(lines[7], "The process is using ORVWINNT.DLL");
    EXPECT_EQ(lines[8].rfind("ORVWINNT_Start is at: ", 0), 0u);
    EXPECT_EQ(lines[9].rfind("Thread number ", 0), 0u);
    EXPECT_NE(lines[10].find(".EXE name : " + testProgram("traceerror")), std::string::npos)
        << lines[10];
    EXPECT_EQ(lines[11], "/*----- End of Error Dump -----*/");
  }

  std::vector<EventEntry> events = eventEntries(ORV_EVENT_FREE_TEXT);
  // Other new entries are passed over; one exact match is enough. The event text has the code in
  // hexadecimal for either category, so 342 appears as RC(0x156).
  bool found = false;
  for (size_t i = eventsBefore; i < events.size(); ++i) {
    ASSERT_FALSE(events[i].strings.empty());
    uint32_t code = static_cast<uint32_t>(std::stoul(c.code, nullptr, 0));
    char expected[512];
    std::snprintf(expected, sizeof expected, "%s %s RC(0x%X) longsourcename.cpp(417) Jan  3 2003",
                  c.category, testProgram("traceerror").c_str(), code);
    if (events[i].strings[0] == expected) found = true;
  }
  EXPECT_EQ(found, c.event);
}

INSTANTIATE_TEST_SUITE_P(Entries, FatalEntry, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorDump, GoesToStandardOutputWhenTheFileCannotBeOpened) {
  std::string dir = testHomeDir() + "/blocked";
  std::filesystem::create_directories(dir + "/" + ERROR_DUMP_FILE);  // a directory in its place
  std::string out;
  // Code 342 lets the child go on, so it ends with 0 even though its dump had to go to standard
  // output.
  EXPECT_EQ(testRun({testProgram("traceerror"), dir, "OS ERROR", "F", "342", "1", "0"}, &out), 0);
  EXPECT_NE(out.find("QEX ZAVEL Error Dump Facility Version 6.0 (2002)"), std::string::npos) << out;
  EXPECT_NE(out.find("/*----- End of Error Dump -----*/"), std::string::npos);
}

}  // namespace
