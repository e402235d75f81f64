// Bad input to the utilities, as a table: damaged journal records, arguments out of range, a
// cut statistics file, definitions beyond their bounds and names that would leave the
// directory. Each ends with its message and exit code, never a crash, and nothing is
// written outside the directory. Without the catalogue every message becomes the system
// error line that names the library.
#include <gtest/gtest.h>

#include "sharedfile/server/statistics.h"
#include "tests/utilities/numbered_catalogue.h"
#include "tests/utilities/utility_runs.h"
#include "tools/orvcfg/sharedfile_images.h"

namespace {

// The journal's records begin at offset 1024 and open with their length word; the cases add this
// length to 1024 to reach a record's end.
uint32_t firstRecordLength(const std::string& dir) { return fileWord(dir + "/LOG.DAT", 1024); }

// Builds a valid statistics image for a two-slot server, then damages it. A nonzero count
// overwrites the first two bytes, while 0 keeps the real count; cut takes that many bytes off the
// end. So (5, 0) gives a short file with an honest count, and (0, 200) a whole file that claims
// too many entries.
void writeStatistics(const std::string& dir, size_t cut, uint16_t count) {
  BankServer s;
  // A failed ASSERT leaves only this function, so the case would go on without its statistics
  // file.
  ASSERT_EQ(0u, s.load({"/S:2"}));
  std::vector<SlotStatistics> slots(s.cfg.slotCount);
  CountRequest(&slots[0], 2, true);
  std::vector<uint8_t> image = StatisticsImage(s.cfg, slots);
  if (count) std::memcpy(image.data(), &count, 2);
  image.resize(image.size() - cut);
  writeBytes(dir + "/12301159.EST", std::string(image.begin(), image.end()));
}

// A definition whose composite key claims 40 segments, or a file with 16 indexes.
void writeDefinitions(const std::string& dir, size_t patchAt, uint8_t value) {
  // The composite key is added as the first file's last index and the image built while everything
  // is still valid; only then is one byte overwritten, so that the count under test is the sole
  // fault.
  SharedFileDescription d = bankDescription();
  SfIndex composite;
  composite.name = "BOTH";
  composite.kind = '1';
  composite.segments = {SfSegment{0, 8, 0, 0, 0}, SfSegment{0, 8, 8, 0, 0}};
  d.files[0].indexes.push_back(composite);
  std::string image = databaseImage(d);
  image[patchAt] = static_cast<char>(value);
  writeBytes(dir + "/CONFIGUR.DBD", image);
}

// The image is made of 340-byte records, the header first, so 340 starts the first file's record.
// Its index entries begin at 100 and take 16 bytes each; skipping two and going to byte 13 of the
// third gives 485.
constexpr size_t THIRD_INDEX_COUNT = 340 + 100 + 2 * 16 + 13;  // ACCOUNTS' composite key
constexpr size_t ACCOUNTS_INDEXES = 340 + 86;

// Every case gets a fresh bank set and journal, damages them, runs one utility with the numbered
// catalogue, and compares the exit code, the last numbered line and what lies beside the set.
TEST(BadInput, EachEndsWithItsMessageAndCode) {
  const std::string catalogue = numberedCatalogue();
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table can capture nothing and must work from
    // the directory alone.
    void (*prepare)(const std::string& dir);
    std::vector<std::string> args;
    const char* last;  // the last numbered line
    int code;
  };
  auto none = [](const std::string&) {};
  const Case cases[] = {
      {"a record length of 5", [](const std::string& d) { patchWord(d + "/LOG.DAT", 1024, 5); },
       {"LOGLIST"}, "#28 C:\\LOG.DAT||", 1},
      {"a torn record", [](const std::string& d) {
         // Zeroes bytes n-20 to n-17 of the record, short of the closing length word at n-4, so
         // the damage lies inside the record.
         uint32_t n = firstRecordLength(d);
         patchFile(d + "/LOG.DAT", 1024 + n - 20, "\0\0\0\0", 4);
       },
       {"LOGLIST"}, "#28 C:\\LOG.DAT||", 1},
      {"a torn tail", [](const std::string& d) {
         // Here only the closing length word is cleared; the leading one still holds n.
         uint32_t n = firstRecordLength(d);
         patchWord(d + "/LOG.DAT", 1024 + n - 4, 0);
       },
       {"LOGLIST", "/O"}, "#80 ||", 1},
      {"a huge length", [](const std::string& d) { patchWord(d + "/LOG.DAT", 1024, 0x7FFFFFF0); },
       {"LOGLIST", "/W:01"}, "#28 C:\\LOG.DAT||", 1},
      {"a huge length forward", [](const std::string& d) { patchWord(d + "/LOG.DAT", 1024, 0x7FFFFFF0); },
       {"LOGLIST", "/RBD:1024"}, "#21 1||", 1},
      {"a huge length backward", [](const std::string& d) {
         // Header word 28 holds the journal's end, and the four bytes before that are the last
         // record's closing length, the first thing a backward reader meets.
         uint32_t end = fileWord(d + "/LOG.DAT", 28);
         patchWord(d + "/LOG.DAT", end - 4, 0x7FFFFFF0);
       },
       {"LOGLIST", "/RBU:" + std::string("END")}, "#21 1||", 1},
      {"/R:0", none, {"LOGLIST", "/R:0"}, "#21 1||", 1},
      {"/R:12A", none, {"LOGLIST", "/R:12A"}, "#21 1||", 1},
      {"/O /O", none, {"LOGLIST", "/O", "/O"}, "#21 2||", 1},
      {"/D /O", none, {"LOGLIST", "/D", "/O"}, "#21 1||", 1},
      {"four arguments", none, {"LOGLIST", "/O", "/W:01", "/R:1", "/D"}, "#22 ||", 1},
      {"/RBD:1000", none, {"LOGLIST", "/RBD:1000"}, "#21 1||", 1},
      {"/RBD where no record begins", none, {"LOGLIST", "/RBD:1030"}, "#21 1||", 1},
      {"/H /X", none, {"LOGLIST", "/H", "/X"}, "#21 2||", 1},
      {"a journal header naming ../X", [](const std::string& d) { patchFile(d + "/LOG.DAT", 7, "\x04../X", 5); },
       {"LOGLIST", "/R:3"}, "#69 255||", 0},
      {"a cut statistics file", [](const std::string& d) { writeStatistics(d, 5, 0); },
       {"STATLIST"}, "#28 12301159.EST||", 1},
      {"a statistics count beyond the file", [](const std::string& d) { writeStatistics(d, 0, 200); },
       {"STATLIST", "/P:12301159.EST"}, "#28 12301159.EST||", 1},
      {"a missing statistics file", none, {"STATLIST", "/P:NOFILE.EST"}, "#23 NOFILE.EST||", 1},
      {"a missing directory", none, {"STATLIST", "/P:NODIR\\X"}, "#24 NODIR\\X||", 1},
      {"no statistics file", none, {"STATLIST"}, "#49 ||", 1},
      {"40 segments", [](const std::string& d) { writeDefinitions(d, THIRD_INDEX_COUNT, 40); },
       {"CFGPRINT"}, "#28 CONFIGUR.DBD||", 1},
      {"40 segments to merge", [](const std::string& d) { writeDefinitions(d, THIRD_INDEX_COUNT, 40); },
       {"DEFMERGE", "CONFIGUR", "/EXT:NOTES"}, "#28 CONFIGUR.DBD||", 1},
      {"16 indexes", [](const std::string& d) { writeDefinitions(d, ACCOUNTS_INDEXES, 16); },
       {"CFGPRINT", "/D:ACC"}, "#28 CONFIGUR.DBD||", 1},
      {"../X as configuration", none, {"CFGPRINT", "/C:../X"}, "#21 1||", 1},
      {"../X as target", none, {"DEFMERGE", "../X", "/EXT:NOTES"}, "#21 1||", 1},
      {"../X as source", none, {"DEFMERGE", "CONFIGUR", "../X", "/ADDALL"}, "#21 2||", 1},
      {"../X as file", none, {"DEFMERGE", "CONFIGUR", "CONFIGUR", "/ADD:../X"}, "#21 2||", 1},
      {"../X as file to add", none, {"DEFMERGE", "CONFIGUR", "OTHER", "/ADD:../X"}, "#21 3||", 1},
      {"../X as file to remove", none, {"DEFMERGE", "CONFIGUR", "/EXT:../X"}, "#21 2||", 1},
      {"a file not in the target", none, {"DEFMERGE", "CONFIGUR", "/EXT:NONE"}, "#47 NONE|CONFIGUR.DBD|", 1},
      {"no source", none, {"DEFMERGE", "CONFIGUR", "OTHER", "/ADDALL"}, "#23 OTHER.DBD||", 1},
      {"one argument", none, {"DEFMERGE", "CONFIGUR"}, "#104 ||", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The set lies one level below a directory of its own, so a file written through "../X" would
    // land in the parent, where the check at the end of the loop sees it.
    std::string parent = testHomeDir() + "/bad" + std::to_string(n++);
    std::string dir = parent + "/set";
    // Leftovers of an earlier run would otherwise fail that check.
    std::filesystem::remove_all(parent);
    std::filesystem::create_directories(dir);
    ASSERT_EQ(0, chdir(dir.c_str()));
    makeBankSet(dir);
    writeJournalRecords(dir);
    // Must follow the two calls above, since most damage is patched into files they write.
    c.prepare(dir);
    std::vector<std::string> args = c.args;
    // The journal's end is known only once the journal exists, so "/RBU:END" in the table is a
    // placeholder, replaced here by header word 28 in decimal. The backward case patches the word
    // before the end, not the header, so the value still holds.
    for (std::string& a : args)
      if (a == "/RBU:END") a = "/RBU:" + std::to_string(fileWord(dir + "/LOG.DAT", 28));
    std::string out;
    EXPECT_EQ(c.code, runUtility(dir, args, &out, {"ORV_MSGFILE=" + catalogue}));
    std::vector<std::string> lines = testLines(numberedLines(out));
    // Output without a numbered line compares as "", which fails the case instead of calling
    // back() on an empty vector.
    EXPECT_EQ(c.last, lines.empty() ? "" : lines.back()) << out;
    // Nothing beside the set's directory.
    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(parent)) beside.push_back(e.path().filename());
    EXPECT_EQ(std::vector<std::string>{"set"}, beside);
  }
}

// Two ways to lack a message: a catalogue path that does not exist, and a catalogue that holds
// only number 22, which is not the one an invalid argument asks for. The utility still exits with
// 1 in both.
TEST(BadInput, WithoutTheCatalogueMessagesNameTheLibrary) {
  std::string dir = testHomeDir() + "/nocatalogue";
  std::filesystem::create_directories(dir);
  std::string out;
  EXPECT_EQ(1, runUtility(dir, {"CFGPRINT", "/X:1"}, &out, {"ORV_MSGFILE=" + dir + "/none.txt"}));
  EXPECT_NE(out.find("System error 2 loading library ORVMSG.DLL\r\n"), std::string::npos) << out;
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // utility starts.
  std::ofstream(dir + "/short.txt") << "22 Too many.\n";
  EXPECT_EQ(1, runUtility(dir, {"CFGPRINT", "/X:1"}, &out, {"ORV_MSGFILE=" + dir + "/short.txt"}));
  EXPECT_NE(out.find("System error 317 formatting message.\r\n"), std::string::npos) << out;
}

}  // namespace
