// Texts by number with inserts, event-log entries and the entry for a failed system call.
// The texts come from a catalogue written by the test (ORV_MSGFILE), read once per process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/eventlog.h"
#include "host/fault.h"
#include "runtime/messages.h"
#include "tests/runtime/event_entries.h"
#include "tests/support/testenv.h"

namespace {

// GoogleTest runs the SetUp of a global environment before the first test. The catalogue is read
// only once per process, so the file and ORV_MSGFILE must be in place before any test formats a
// message; setting them inside a test could come too late.
class TestCatalogue : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string path = testHomeDir() + "/ORVMSG.txt";
    std::ofstream out(path);
    // Each text serves one case below: 2 yields a result of only two characters, 4 tells %10 from
    // %1, 5 ends in CR LF and appears twice, and 6 names an insert past the tenth. Number 23 must
    // stay absent, because the tests use it as the missing number.
    out << "# test texts\n"
           "1 Plain text\n"
           "2 %1%0\n"
           "3 %1 and %2 make %3, 100%% sure\n"
           "4 ten %10 one %1\n"
           "5 Windows line\r\n"
           "5 a second text of a number is ignored\n"
           "6 too many %11\n";
    setenv("ORV_MSGFILE", path.c_str(), 1);
  }
};
::testing::Environment* const catalogueEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestCatalogue);

// Spells out the padding of the fallback text, which has nine insert places, each after a blank.
// With inserts A and B the seven empty places leave seven blanks; with one insert there are eight,
// with none nine.
std::string blanks(size_t count) { return std::string(count, ' '); }

struct FormatCase {
  const char* name;
  uint32_t number;
  int fromLibrary;
  // Size handed to the call, terminator included: 6 leaves room for the five characters of
  // "Plain", and 1 for the terminator alone.
  uint32_t length;
  std::vector<std::string> inserts;  // at most twelve
  std::string expected;
};

// Runs one case and returns the text found in the buffer. All twelve insert slots are passed every
// time; those the case does not fill stay null, and the last nullptr closes the list even when all
// twelve are used.
std::string format(const FormatCase& c) {
  const char* a[12] = {};
  for (size_t i = 0; i < c.inserts.size() && i < 12; ++i) a[i] = c.inserts[i].c_str();
  // The eight bytes behind the stated length are a guard area. They are filled with 'X', and the
  // loop after the call reports any that changed.
  std::vector<char> buffer(c.length + 8, 'X');
  char* result = OrvFormatMsg(c.number, c.fromLibrary, buffer.data(), c.length, a[0], a[1],
                              a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                              nullptr);
  EXPECT_EQ(result, buffer.data());
  for (size_t i = c.length; i < buffer.size(); ++i)
    EXPECT_EQ(buffer[i], 'X') << c.name << ": written past the buffer";
  // strnlen stops at the stated length, so a result without a terminator cannot make the test read
  // on into the guard bytes.
  return std::string(buffer.data(), strnlen(buffer.data(), c.length));
}

TEST(OrvFormatMsg, FormatsTextsByNumber) {
  // With ten inserts the fallback drops "j", while text 4 must print it for %10. Reading only one
  // digit there would give "a0" instead.
  const std::vector<std::string> ten = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  const std::vector<std::string> twelve = {"a", "b", "c", "d", "e", "f",
                                           "g", "h", "i", "j", "k", "l"};
  const FormatCase cases[] = {
      {"missing number: fallback with inserts", 23, 1, 256, {"A", "B"}, "ORV0023 A B" + blanks(7)},
      {"fallback takes nine inserts", 23, 1, 256, ten, "ORV0023 a b c d e f g h i"},
      {"plain text loses its line end", 1, 1, 256, {}, "Plain text"},
      {"buffer of length 1", 1, 1, 1, {}, ""},
      {"cut to length - 1", 1, 1, 6, {}, "Plain"},
      {"a text of exactly 2 characters is kept", 2, 1, 256, {"OK"}, "OK"},
      {"inserts and percent", 3, 1, 256, {"x", "y", "z"}, "x and y make z, 100% sure"},
      {"missing inserts are empty", 3, 1, 256, {"x"}, "x and  make , 100% sure"},
      {"inserts are not expanded again", 3, 1, 256, {"%1", "%2", "%%"},
       "%1 and %2 make %%, 100% sure"},
      {"insert 10 is two digits", 4, 1, 256, ten, "ten j one a"},
      {"inserts beyond ten are ignored", 4, 1, 256, twelve, "ten j one a"},
      {"catalogue line ends in CR LF, first text counts", 5, 1, 256, {}, "Windows line"},
      {"an insert beyond ten fails to the fallback", 6, 1, 256, {"a"}, "ORV0006 a" + blanks(8)},
      {"system text", HOST_ERROR_FILE_NOT_FOUND, 0, 256, {}, hostErrorText(2)},
      {"unknown system number", 7777, 0, 256, {"A"}, "SYS7777 A" + blanks(8)},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the name tells
  // which row failed.
  for (const FormatCase& c : cases) EXPECT_EQ(format(c), c.expected) << c.name;
}

TEST(OrvFormatMsg, FailedLookupsOfTheCatalogueWriteEventZero) {
  // The table test above also looks up 23 and 6 and so leaves the same kind of entry. Only entries
  // beyond this count belong to this test.
  size_t before = eventEntries(ORV_EVENT_FREE_TEXT).size();
  char buffer[64];
  OrvFormatMsg(1, 1, buffer, sizeof buffer, nullptr);        // found: no event
  OrvFormatMsg(7777, 0, buffer, sizeof buffer, nullptr);     // system: fails without event
  OrvFormatMsg(23, 1, buffer, sizeof buffer, "A", nullptr);  // missing number
  OrvFormatMsg(6, 1, buffer, sizeof buffer, nullptr);        // bad insert number
  std::vector<EventEntry> events = eventEntries(ORV_EVENT_FREE_TEXT);
  // Must be an ASSERT, since the lines below index the two new entries. Four calls give two
  // entries: the found text and the system number add none.
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before].source, "ZAVEL");
  EXPECT_EQ(events[before].type, "error");
  EXPECT_EQ(events[before].strings,
            std::vector<std::string>{"FormatMessage failed with RC = 0x13D for message ORV0023"});
  // The code in the text tells the causes apart: 0x13D for the missing number above, 0x57 here for
  // the bad insert number.
  EXPECT_EQ(events[before + 1].strings,
            std::vector<std::string>{"FormatMessage failed with RC = 0x57 for message ORV0006"});
}

TEST(OrvLogEvent, WritesUpToTenStringsUnderZavel) {
  // The first null ends the list, so "c" behind it must not reach the entry; events[0] holds just
  // "a" and "b".
  EXPECT_NE(OrvLogEvent(HOST_EVENTLOG_WARNING, 4711, "a", "b", nullptr, "c", nullptr), 0);
  EXPECT_NE(OrvLogEvent(HOST_EVENTLOG_ERROR, 4711, "1", "2", "3", "4", "5", "6", "7", "8", "9",
                        "10", "11", "12", nullptr),
            0);
  EXPECT_NE(OrvLogEvent(HOST_EVENTLOG_ERROR, 4711, nullptr), 0);
  std::vector<EventEntry> events = eventEntries(4711);
  // An exact count works only as long as no other test logs number 4711.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].source, "ZAVEL");
  EXPECT_EQ(events[0].type, "warning");
  EXPECT_EQ(events[0].category, 0u);
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(events[1].strings,
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_TRUE(events[2].strings.empty());
}

TEST(OrvLogEvent, ReturnsZeroWhenTheLogCannotBeWritten) {
  std::filesystem::path log = std::filesystem::path(hostEventLogPath()).parent_path();
  // This also deletes every entry logged so far, so a count taken before this test cannot be
  // compared with one taken after it.
  std::filesystem::remove_all(log);
  // The temporary stream closes at the end of the statement, so the blocking file is on disk
  // before the call that has to fail.
  std::ofstream(log.string()) << "not a directory";  // blocks the log's directory
  EXPECT_EQ(OrvLogEvent(HOST_EVENTLOG_ERROR, 4712, "lost", nullptr), 0);
  std::filesystem::remove(log);
  // The test removes only the blocking file. The call itself has to bring the directory back, and
  // the single entry found afterwards shows that "lost" was not written late.
  EXPECT_NE(OrvLogEvent(HOST_EVENTLOG_ERROR, 4712, "kept", nullptr), 0);
  ASSERT_EQ(eventEntries(4712).size(), 1u);
  EXPECT_EQ(eventEntries(4712)[0].strings, std::vector<std::string>{"kept"});
}

TEST(OrvLogSysErr, WritesEvent120WithTheSystemText) {
  // OrvLogSysErr has no parameter for the error code and takes it from the last error, so that
  // must be set right before each call.
  hostSetLastError(HOST_ERROR_FILE_NOT_FOUND);
  OrvLogSysErr("CreateFile", "..\\testfile", 4242);
  hostSetLastError(7777);  // no system text: the fallback
  OrvLogSysErr("ReadFile", "..\\testfile", 17);
  std::vector<EventEntry> events = eventEntries(ORV_EVENT_SYSTEM_ERROR);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "error");
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"CreateFile", hostProgramPath(),
                                                         "..\\testfile", "4242",
                                                         hostErrorText(2)}));
  EXPECT_EQ(events[1].strings, (std::vector<std::string>{"ReadFile", hostProgramPath(),
                                                         "..\\testfile", "17",
                                                         "SYS7777" + blanks(9)}));
}

}  // namespace
