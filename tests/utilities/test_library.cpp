// The utilities' common library: the "SERVICES.CFG" reader (the whole file, by its records,
// never past a cut entry), the report of system errors, the return code, dates, trimmed
// environment values, and LOGSWAP's verdict on each kind of answer to its reopen request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/paths.h"
#include "sharedfile/utilities/reopen_answer.h"
#include "sharedfile/utilities/utilities.h"
#include "tests/support/testenv.h"
#include "tests/utilities/numbered_catalogue.h"

namespace {

// Checks the utilities' shared helpers by handing them files, error numbers and answers built in
// the test and comparing return values and printed text. The fixture points ORV_MSGFILE at a
// numbered catalogue, so expected output shows a message's number and inserts, not its wording.
// ReadServicesCfg takes no path, so its test first calls enter, which moves both the process and
// the host layer into a new directory. Reopen answers need no fixture: a table fills
// ReopenAnswerSeen for JudgeReopenAnswer.
struct Library : ::testing::Test {
  static void SetUpTestSuite() { setenv("ORV_MSGFILE", numberedCatalogue().c_str(), 1); }

  // A fresh directory made current for the process and for the system's paths.
  std::string enter(const std::string& name) {
    std::string dir = testHomeDir() + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(0, chdir(dir.c_str()));
    std::string windows;
    EXPECT_EQ(0u, hostPathFromLinux(dir.c_str(), &windows));
    EXPECT_EQ(0u, hostSetCurrentDir(windows.c_str()));
    return dir;
  }
};

// The name takes 8 bytes, each entry 7, and a 0xFF closes the section; resize cuts as well as
// pads. RECSRV01 with entries 01 and 02 is 8 + 14 + 1 = 23 bytes.
std::string section(const std::string& name, const std::vector<std::string>& entries) {
  std::string s = name;
  s.resize(8, ' ');
  for (const std::string& e : entries) {
    std::string entry = e;
    entry.resize(7, ' ');
    s += entry;
  }
  return s + '\xFF';
}

// The second letter changes fastest and ids repeat after 26 * 26 = 676. The last of 243 has i =
// 242: 242 / 26 = 9 gives J and 242 % 26 = 8 gives I, hence the JI expected below.
std::vector<std::string> stations(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    char id[3] = {static_cast<char>('A' + i / 26 % 26), static_cast<char>('A' + i % 26), 0};
    ids.push_back(id);
  }
  return ids;
}

TEST_F(Library, ServicesFileIsReadWholeByItsRecords) {
  struct Case {
    const char* what;
    std::string bytes;  // "" for no file
    int result;
    size_t items;
    std::string last;   // the last item's id
    std::string output;
  };
  std::string many = "&SER" + section("OTHER", stations(30)) + section("RECSRV01", stations(243));
  // An entry of another section holding the text "RECSRV" is no section name.
  std::string inside = "&SER" + section("OTHER", {"RECSRV", "ZZ"}) + section("RECSRV##", {"01", "02"});
  std::string cut = "&SER" + section("RECSRV01", {"01", "02"});
  // Dropping 4 bytes removes the 0xFF and three blanks, so the file ends 4 bytes into a 7-byte
  // entry. No items are expected: even the whole entry 01 before the cut is not handed out.
  cut.resize(cut.size() - 4);
  // A missing file is no error: result 0 and no message. A file that lacks its magic, a server
  // section or the section's end gives 1 and message 28.
  const Case cases[] = {
      {"243 entries behind another section", many, 0, 243, "JI", ""},
      {"RECSRV inside an entry", inside, 0, 2, "02", ""},
      {"a section cut inside an entry", cut, 1, 0, "", "#28 SERVICES.CFG||\r\n"},
      {"no server section", "&SER" + section("PRR3Q8", {"01"}), 1, 0, "", "#28 SERVICES.CFG||\r\n"},
      {"no magic", "&SEX" + section("RECSRV01", {"01"}), 1, 0, "", "#28 SERVICES.CFG||\r\n"},
      {"no file", "", 0, 0, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = enter("services" + std::to_string(n++));
    if (!c.bytes.empty()) std::ofstream(dir + "/SERVICES.CFG", std::ios::binary) << c.bytes;
    std::vector<ServicesItem> items;
    testing::internal::CaptureStdout();
    int result = ReadServicesCfg(&items);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.items, items.size());
    if (!c.last.empty() && !items.empty()) {
      EXPECT_EQ(c.last, std::string(items.back().text, 2));
    }
    EXPECT_EQ(c.output, out);
  }
}

TEST_F(Library, SystemErrorsReportTheirMessages) {
  struct Case {
    uint32_t error;
    int result;
    const char* output;
  };
  // Errors 2, 110, 32 and 5 name the whole path, 3 and 15 only its directory, and 4 and 112 leave
  // the insert empty.
  const Case cases[] = {
      {0, 0, ""},
      {2, 1, "#23 C:\\LOG\\LOG.DAT||\r\n"},
      {110, 1, "#23 C:\\LOG\\LOG.DAT||\r\n"},
      {3, 1, "#24 C:\\LOG||\r\n"},
      {15, 1, "#24 C:\\LOG||\r\n"},
      {4, 1, "#26 ||\r\n"},
      {32, 1, "#25 C:\\LOG\\LOG.DAT||\r\n"},
      {112, 1, "#27 ||\r\n"},
      {5, 1, "#29 C:\\LOG\\LOG.DAT||\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing::internal::CaptureStdout();
    int result = ReportSystemError(c.error, "C:\\LOG\\LOG.DAT");
    std::fflush(stdout);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.output, testing::internal::GetCapturedStdout());
  }
  testing::internal::CaptureStdout();
  // The code is shown in hexadecimal: 174 = 10 * 16 + 14, so AE.
  ShowReturnCode(174);
  std::fflush(stdout);
  EXPECT_EQ("#90 AE||\r\n", testing::internal::GetCapturedStdout());
}

TEST_F(Library, DatesAndEnvironmentValues) {
  // Months go in counted from 0, so 11 is December; years count from 1900, so 126 prints as 26.
  // The seconds are even because a DOS time stores them in steps of two.
  uint32_t packed = PackDosDateTime(58, 59, 23, 31, 11, 126);
  DosDateTime d = UnpackDosDateTime(packed);
  EXPECT_EQ(58, d.seconds);
  EXPECT_EQ(59, d.minutes);
  EXPECT_EQ(23, d.hours);
  EXPECT_EQ(31, d.day);
  EXPECT_EQ(12, d.month) << "packed from 0, unpacked from 1";
  EXPECT_EQ(126, d.years);
  EXPECT_EQ("12/31/26", PackedDate(packed));
  EXPECT_EQ("23:59:58", PackedTime(packed));
  setenv("ORV_TEST_TRIMMED", "  C:\\DATA  ", 1);
  EXPECT_EQ("C:\\DATA", GetEnvTrimmed("ORV_TEST_TRIMMED"));
  EXPECT_EQ("C:\\DATA\\", JournalDirectory("ORV_TEST_TRIMMED"));
  unsetenv("ORV_TEST_TRIMMED");
  EXPECT_EQ("", GetEnvTrimmed("ORV_TEST_TRIMMED"));
  EXPECT_EQ("C:\\", JournalDirectory("ORV_TEST_TRIMMED"));
  // The nine letters of NINECHARS fail where the eight of CONFIGUR pass. Refusing dots, colons and
  // backslashes keeps a name from carrying a path.
  for (const char* bad : {"", "../X", "A.B", "C:X", "NINECHARS", "A B", "X\\Y"})
    EXPECT_FALSE(IsDefinitionName(bad)) << bad;
  EXPECT_TRUE(IsDefinitionName("CONFIGUR"));
}

TEST(ReopenAnswer, EveryKindOfAnswer) {
  constexpr uint32_t SERVER = 0x01000000;
  auto code = [](char a, char b) { return SERVER | (uint32_t(uint8_t(a)) << 8) | uint8_t(b); };
  std::string text151 = "97 C:\\LOG.DAT";
  std::string longText(80, 'x');  // no NUL within the area
  struct Case {
    const char* what;
    uint16_t call;
    uint32_t platform, server;
    std::string data;
    bool again;
    uint32_t message;
    std::string insert, text;
    int exit;
  };
  // Codes above 0x5480 hold a return code as an offset, shown in hex: 0x5517 - 0x5480 = 151, so
  // 97. The letters U+ are 0x552B, which the same subtraction turns into AB. For OP the first data
  // byte decides: 0 gives message 83, 1 gives 412.
  const Case cases[] = {
      {"reopened, ask again", 0, 0, 0, "", true, 0, "", "", 1},
      {"time-out, ask again", 0x4C38, 0x01004C38, 0, "", true, 0, "", "", 1},
      {"YO", 0x594F, 0, code('Y', 'O'), "", false, 82, "", "", 0},
      {"not signed on", 0x4C4A, 0x01004C4A, 0, "", false, 95, "", "", 1},
      {"no such server", 0x4C31, 0x01004C31, 0, "", false, 81, "RECSRV01", "", 1},
      {"busy reopening", 0x4F50, 0, code('O', 'P'), "0", false, 83, "", "", 1},
      {"busy with the partner", 0x4F50, 0, code('O', 'P'), "1", false, 412, "", "", 1},
      {"another workstation", 0x552B, 0, code('U', '+'), "", false, 85, "AB", "", 1},
      {"reopening failed with 151", 0x5517, 0, 0x01005480 + 151, text151 + '\0', false, 85, "97", text151, 1},
      {"its text bounded", 0x5517, 0, 0x01005480 + 151, longText, false, 85, "97", longText.substr(0, 70), 1},
      {"167 with its text", 0x5527, 0, 0x01005480 + 167, std::string("F: A") + '\0', false, 85, "A7", "F: A", 1},
      {"another code", 0x4144, 0, code('a', 'd'), "", false, 85, "AD", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReopenAnswerSeen seen;
    seen.callResult = c.call;
    seen.platformCode = c.platform;
    seen.serverCode = c.server;
    seen.replyData = reinterpret_cast<const uint8_t*>(c.data.data());
    // The length never exceeds the reply area. The 80-byte text has no NUL to end it, so only a
    // bound can stop it at the expected 70 characters.
    seen.replyLength = static_cast<uint32_t>(c.data.size() < REOPEN_REPLY_DATA ? c.data.size() : REOPEN_REPLY_DATA);
    ReopenVerdict v = JudgeReopenAnswer(seen, "RECSRV01");
    EXPECT_EQ(c.again, v.askAgain);
    // When the request is to be repeated, the table's remaining columns are not compared and have
    // no effect.
    if (c.again) continue;
    EXPECT_EQ(c.message, v.message);
    EXPECT_EQ(c.insert, v.inserts.empty() ? "" : v.inserts[0]);
    EXPECT_EQ(c.text, v.serverText);
    EXPECT_EQ(c.exit, v.exitCode);
  }
}

}  // namespace
