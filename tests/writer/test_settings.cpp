// The writer's command line and the resolution of its pool file paths, in this process:
// accepted values and their limits, the rules for repeated options, and where a given path
// puts the pool file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/paths.h"
#include "sharedfile/utilities/utilities.h"
#include "tests/support/testenv.h"
#include "trace/writer/writer_options.h"
#include "trace/writer/writer_paths.h"

namespace {

// The arguments come by value because the parser gets writable pointers into them. The program
// name goes in before the pointers are taken: a later insert could move the strings and leave the
// pointers dangling. No null pointer ends argv, so the count alone bounds it.
uint32_t parse(std::vector<std::string> args, WriterSettings* s, std::string* bad) {
  args.insert(args.begin(), "ORVTRACW");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return parseWriterOptions(static_cast<int>(argv.size()), argv.data(), s, bad);
}

TEST(WriterOptions, AcceptedValuesAndTheirEffect) {
  WriterSettings s;
  std::string bad;
  // Either '-' or '/' opens an option, and letter case does not matter. Of two /M:T in a row the
  // later wins, so 10 gives way to 20. The values 50000, 1088 and 64 sit on the limits: the next
  // test has 50001, 1089 and 63 refused.
  ASSERT_EQ(parse({"-t:file", "/P:T:/x/t.dat", "/p:l:/x/l.dat", "/M:T:10", "/M:T:20", "/m:l:50000",
                   "/L:T:1088", "/L:L:64", "/DDEBUG"},
                  &s, &bad),
            0u)
      << bad;
  EXPECT_EQ(s.mode, TRACE_MODE_FILE);
  EXPECT_EQ(s.trace.path, "/x/t.dat");
  EXPECT_EQ(s.log.path, "/x/l.dat");
  EXPECT_EQ(s.trace.records, 20u);
  EXPECT_EQ(s.log.records, 50000u);
  EXPECT_EQ(s.trace.recordLength, 1088u);
  EXPECT_EQ(s.log.recordLength, 64u);

  WriterSettings b;
  // /B sets the trace record count, here beyond the 50000 that /M:T allows, and the letter after
  // the digits does not spoil the number.
  ASSERT_EQ(parse({"/P:T:/x/t.dat", "/B:100000x"}, &b, &bad), 0u) << bad;
  EXPECT_EQ(b.trace.records, 100000u);
  EXPECT_EQ(b.trace.path, "") << "/B clears a trace path given before";
  WriterSettings n;
  // Switching the trace off also drops a trace path given earlier.
  ASSERT_EQ(parse({"/P:T:/x/t.dat", "/T:NO"}, &n, &bad), 0u);
  EXPECT_EQ(n.mode, TRACE_MODE_NO);
  EXPECT_EQ(n.trace.path, "");
}

TEST(WriterOptions, TheFirstBadArgumentIsNamed) {
  struct Case {
    std::vector<std::string> args;
    // Null means the last argument, for a case whose text is built at run time.
    const char* bad;
  };
  // Order matters here: a second /M:T is refused once an /M:L stands between the two, and with two
  // bad arguments the earlier one is named, so "T:NO" hides "/B:1".
  const std::vector<Case> cases = {
      {{"/M:T:10", "/M:L:10", "/M:T:20"}, "/M:T:20"},
      {{"/B:1"}, "/B:1"},
      {{"/L:T:63"}, "/L:T:63"},
      {{"/L:L:1089"}, "/L:L:1089"},
      {{"/M:L:0"}, "/M:L:0"},
      {{"/M:T:50001"}, "/M:T:50001"},
      {{"/R:100", "/B:5"}, "/B:5"},
      {{"/T:NO", "/T:FILE"}, "/T:FILE"},
      {{"/T:DISK"}, "/T:DISK"},
      {{"/M:X:5"}, "/M:X:5"},
      {{"/MT:5"}, "/MT:5"},
      {{"/DTEST"}, "/DTEST"},
      {{"/Q:1"}, "/Q:1"},
      {{"T:NO", "/B:1"}, "T:NO"},
      {{"/P:L:" + std::string(260, 'a')}, nullptr},
  };
  for (const Case& c : cases) {
    WriterSettings s;
    std::string bad;
    // Cut to 12 characters to keep the 260-letter path out of the failure message.
    SCOPED_TRACE(c.args.back().substr(0, 12));
    EXPECT_EQ(parse(c.args, &s, &bad), WRITER_BAD_SETTING);
    EXPECT_EQ(bad, c.bad ? c.bad : c.args.back());
  }
}

TEST(WriterPaths, AGivenPathIsAFileOrADirectoryForTheDefaultFile) {
  std::string home = testHomeDir();
  mkdir((home + "/traces").c_str(), 0700);
  struct Case {
    std::string given;
    const char* stem;
    std::string resolved;
  };
  // The "!!" turns into the id 07 only behind the upper-case stem; "orvlog!!.log" stays as given.
  // A name keeps its own extension or lack of one, while a directory, with or without the final
  // slash, gets the stem, the id and ".DAT".
  const std::vector<Case> cases = {
      {"", LOG_FILE_STEM, home + "/ORVLOG07.DAT"},
      {"ORVLOG!!.LOG", LOG_FILE_STEM, home + "/ORVLOG07.LOG"},
      {"orvlog!!.log", LOG_FILE_STEM, home + "/orvlog!!.log"},
      {home + "/traces", TRACE_FILE_STEM, home + "/traces/ORVTRC07.DAT"},
      {home + "/traces/", TRACE_FILE_STEM, home + "/traces/ORVTRC07.DAT"},
      {home + "/traces/my.trc", TRACE_FILE_STEM, home + "/traces/my.trc"},
      {home + "/traces/ORVTRC!!", TRACE_FILE_STEM, home + "/traces/ORVTRC07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::string resolved;
    const char* failed = nullptr;
    EXPECT_EQ(resolvePoolPath(c.given, c.stem, "07", home, &resolved, &failed), 0u);
    EXPECT_EQ(resolved, c.resolved);
  }
  std::string resolved;
  const char* failed = nullptr;
  // The missing part is the directory, not the file: the result is an error, and failed names the
  // step that went wrong.
  EXPECT_EQ(resolvePoolPath(home + "/none/x.DAT", LOG_FILE_STEM, "07", home, &resolved, &failed),
            WRITER_BAD_SETTING);
  EXPECT_STREQ(failed, "SetCurrentDirectory");
  EXPECT_TRUE(samePoolPath("/a/ORVLOG07.DAT", "/A/orvlog07.dat"));
}

// The system's own paths name the same files as on every other call of the platform: a
// drive's directory, names without regard to case, and no directory that is not there.
TEST(WriterPaths, WindowsPathsNameTheirFiles) {
  std::string home = testHomeDir();
  mkdir((home + "/Pools").c_str(), 0700);
  ASSERT_EQ(hostSetDriveRoot('Q', home.c_str()), 0u);
  struct Case {
    std::string given;
    const char* stem;
    std::string resolved;
  };
  // "POOLS" and "pools" both find the directory made as "Pools", and the result carries the
  // spelling on disk.
  const std::vector<Case> cases = {
      {"Q:\\POOLS\\my.trc", TRACE_FILE_STEM, home + "/Pools/my.trc"},
      {"Q:\\pools", TRACE_FILE_STEM, home + "/Pools/ORVTRC07.DAT"},
      {"Q:\\Pools\\ORVTRC!!", TRACE_FILE_STEM, home + "/Pools/ORVTRC07"},
      {"Q:\\ORVLOG!!.DAT", LOG_FILE_STEM, home + "/ORVLOG07.DAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::string resolved;
    const char* failed = nullptr;
    EXPECT_EQ(resolvePoolPath(c.given, c.stem, "07", home, &resolved, &failed), 0u);
    EXPECT_EQ(resolved, c.resolved);
  }
  for (const char* missing : {"Q:\\NONE\\X.DAT", "Q:\\NONE\\DEEPER\\X.DAT"}) {
    SCOPED_TRACE(missing);
    std::string resolved;
    const char* failed = nullptr;
    EXPECT_EQ(resolvePoolPath(missing, LOG_FILE_STEM, "07", home, &resolved, &failed), WRITER_BAD_SETTING);
    EXPECT_STREQ(failed, "SetCurrentDirectory");
  }
  // The drive belongs to the whole process, so it must not outlast this test.
  hostSetDriveRoot('Q', nullptr);
}

TEST(UtilityHelpers, PaddingCaseDigitsAndDosDates) {
  // Padding works in place, so each buffer has room beyond its text. 'L' keeps the text at the
  // left, 'R' at the right, and text longer than the width is cut.
  char left[16] = "AB", right[16] = "AB", cut[16] = "ABCDEFG";
  PadField(left, 5, 'L');
  PadField(right, 5, 'R');
  PadField(cut, 3, 'L');
  EXPECT_STREQ(left, "AB   ");
  EXPECT_STREQ(right, "   AB");
  EXPECT_STREQ(cut, "ABC");
  char text[] = "c:\\log.dat";
  UpperCase(text);
  EXPECT_STREQ(text, "C:\\LOG.DAT");
  // An empty string passes as all digits, so a caller that needs a number must test for emptiness
  // itself.
  EXPECT_EQ(IsAllDigits(""), 1);
  EXPECT_EQ(IsAllDigits("0123"), 1);
  EXPECT_EQ(IsAllDigits("12a"), 0);
  // 2026-12-15 23:58:31 with the month counted from 0; unpacked it counts from 1.
  DosDateTime t = UnpackDosDateTime(PackDosDateTime(31, 58, 23, 15, 11, 126));
  // DOS times hold seconds in steps of two: 31 is stored as 15 and comes back as 30.
  EXPECT_EQ(t.seconds, 30);
  EXPECT_EQ(t.minutes, 58);
  EXPECT_EQ(t.hours, 23);
  EXPECT_EQ(t.day, 15);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.years, 126);
}

}  // namespace
