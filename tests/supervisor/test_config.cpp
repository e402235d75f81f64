// The supervisor's command line and configuration files read in-process: every start-up
// code of ParseHubOptions and of HUB.CFG, RESALIAS.CFG and LAN.CFG, and what the readers
// leave in the pool, including the windows of the "SUFFIX=" search.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "supervisor/hub_config.h"
#include "supervisor/hub_options.h"
#include "tests/supervisor/hubtest.h"

using namespace hubtest;

namespace {

// Runs ParseHubOptions as a start from the shell would, with "HUB" put in front as the program
// name, and hands back the code plus whatever the parser printed. args is a copy, so the parser
// gets writable strings and the caller's table stays as it is.
uint32_t parse(std::vector<std::string> args, HubOptions* options, std::string* printed) {
  args.insert(args.begin(), "HUB");
  std::vector<char*> argv;
  // The pointers go into the strings of args, so "HUB" has to be inserted before this loop: a
  // later insertion would move the strings and leave argv dangling.
  for (auto& a : args) argv.push_back(a.data());
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  uint32_t rc = ParseHubOptions(int(argv.size()), argv.data(), options, out);
  // A memory stream sets buffer and size only at a flush or close, so the stream is closed before
  // the text is copied. The buffer then belongs to the caller, hence the free below.
  std::fclose(out);
  *printed = std::string(buffer, size);
  free(buffer);
  return rc;
}

TEST(HubOptions, CommandLinesGiveTheirCodesAndValues) {
  // The expected option values are checked in failing rows too, since they show how far the parser
  // got. A wrong argument count or a bad id leaves the id blank, while a bad option leaves "1 " in
  // place. A refused value is not stored: "/C:5" ends with optionC still at its default of 4.
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
    const char* printed;
    const char* id;
    uint32_t c;
    int32_t p;
    uint16_t t;
  };
  const Case cases[] = {
      {{"/3"}, 0, "", "3 ", 4, 15, 0},
      {{"/AB"}, 0, "", "AB", 4, 15, 0},
      {{"/A "}, 0, "", "A ", 4, 15, 0},
      {{"/1", "/c:0", "/p:-31", "/t:1"}, 0, "", "1 ", 0, -31, 1},
      {{"/1", "/C:4", "/P:31", "/T:4"}, 0, "", "1 ", 4, 31, 4},
      {{"/1", "/C:1", "/C:3"}, 0, "", "1 ", 3, 15, 0},          // the later one counts
      {{"/1", "/C:2x"}, 0, "", "1 ", 2, 15, 0},                 // two characters read
      {{"/1", "/C:x"}, 0, "", "1 ", 0, 15, 0},                  // not a number: 0
      {{"/1", "/P:-1x5"}, 0, "", "1 ", 4, -1, 0},               // three characters read
      {{"/1", "/P:-3999"}, START_BAD_COMMAND_LINE, "\nP1\n", "1 ", 4, 15, 0},  // "-39"
      {{"/ab"}, START_BAD_WORKSTATION_ID, "", "  ", 4, 15, 0},
      {{"/a"}, START_BAD_WORKSTATION_ID, "", "  ", 4, 15, 0},
      {{"/1a"}, START_BAD_WORKSTATION_ID, "", "  ", 4, 15, 0},
      {{"/"}, START_BAD_WORKSTATION_ID, "", "  ", 4, 15, 0},
      {{"/ABC"}, START_BAD_COMMAND_LINE, "", "  ", 4, 15, 0},
      {{"AB"}, START_BAD_COMMAND_LINE, "", "  ", 4, 15, 0},
      {{}, START_BAD_COMMAND_LINE, "", "  ", 4, 15, 0},
      {{"/1", "/C:1", "/P:1", "/T:1", "/T:2"}, START_BAD_COMMAND_LINE, "", "  ", 4, 15, 0},
      {{"/1", "/C:5"}, START_BAD_COMMAND_LINE, "CC", "1 ", 4, 15, 0},
      {{"/1", "/P:-32"}, START_BAD_COMMAND_LINE, "\nP1\n", "1 ", 4, 15, 0},
      {{"/1", "/P:32"}, START_BAD_COMMAND_LINE, "\nP2\n", "1 ", 4, 15, 0},
      {{"/1", "/T:0"}, START_BAD_COMMAND_LINE, "", "1 ", 4, 15, 0},
      {{"/1", "/T:5"}, START_BAD_COMMAND_LINE, "", "1 ", 4, 15, 0},
      {{"/1", "/T4"}, START_BAD_COMMAND_LINE, "", "1 ", 4, 15, 0},
      {{"/1", "C:1"}, START_BAD_COMMAND_LINE, "", "1 ", 4, 15, 0},
      {{"/1", "/Q:1"}, START_BAD_COMMAND_LINE, "", "1 ", 4, 15, 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // A new object for each row, so the defaults 4, 15 and 0 show wherever the command line sets
    // nothing.
    HubOptions options;
    std::string printed;
    EXPECT_EQ(parse(c.args, &options, &printed), c.code);
    EXPECT_EQ(printed, c.printed);
    // The id is two bytes padded with a blank, so the length is given instead of relying on a
    // terminator: "/3" is compared as "3 ".
    EXPECT_EQ(std::string(options.workstationId, 2), c.id);
    EXPECT_EQ(options.optionC, c.c);
    EXPECT_EQ(options.optionP, c.p);
    EXPECT_EQ(options.traceLevel, c.t);
  }
}

// Each case reads its files from a directory of its own, made current while it runs.
class HubFiles : public ::testing::Test {
 protected:
  // The readers take only the pool and look for their files in the current directory, so each test
  // moves into an empty one. The old directory is noted before the change, because TearDown has to
  // go back to it.
  void SetUp() override {
    static int count = 0;
    dir = testHomeDir() + "/files" + std::to_string(++count);
    std::filesystem::create_directories(dir);
    previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    pool.reset(static_cast<InfoPool*>(calloc(1, sizeof(InfoPool))));
    // This id picks the section that the readers take from RESALIAS.CFG and LAN.CFG; the tests put
    // a section "2" beside it to see that it is passed over.
    memcpy(pool->workstationId, "1 ", 2);
    // calloc leaves 0 here, whereas 'N' is the route a workstation shows in the pool while it is
    // down.
    for (WorkstationEntry& entry : pool->workstations) entry.route = 'N';
  }
  void TearDown() override {
    // The directory is left before it is deleted, so the process does not stay in one that no
    // longer exists.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
  }
  void write(const char* name, const std::string& bytes) { writeFile(dir + "/" + name, bytes); }

  // The pool comes from calloc, so it has to go back through free; the default deleter would use
  // delete.
  struct Free {
    void operator()(InfoPool* p) { free(p); }
  };
  std::unique_ptr<InfoPool, Free> pool;
  std::string dir;
  std::filesystem::path previous;
};

// The four values fill offsets 101 to 104, so 105 bytes is the shortest good file. At 104 bytes
// the high byte of the time-out is missing, while the surplus of a 200-byte file does no harm. The
// time-out is stored low byte first: 0x1234 is 0x34 at 103 and 0x12 at 104.
TEST_F(HubFiles, HubConfigGivesTheWakeUpKeyAndTimeOutOrItsCode) {
  EXPECT_EQ(ReadHubConfig(pool.get()), START_HUB_FILE_MISSING);
  write("HUB.CFG", hubConfig(104));
  EXPECT_EQ(ReadHubConfig(pool.get()), START_HUB_FILE_SHORT);
  write("HUB.CFG", hubConfig(200, 0x39, 0x20, 0x1234));
  EXPECT_EQ(ReadHubConfig(pool.get()), 0u);
  EXPECT_EQ(+pool->wakeScan, 0x39);
  EXPECT_EQ(+pool->wakeChar, 0x20);
  EXPECT_EQ(+pool->defaultTimeout, 0x1234);
  std::filesystem::rename(dir + "/HUB.CFG", dir + "/hub.cfg");  // names are found in any case
  // The first read of this test showed that an absent file gives START_HUB_FILE_MISSING, so 0 here
  // means that the lower-case name was found.
  EXPECT_EQ(ReadHubConfig(pool.get()), 0u);
}

TEST_F(HubFiles, AliasFileCodesAndEntries) {
  std::vector<std::pair<std::string, std::string>> hundredOne;
  for (int i = 0; i < 101; ++i) hundredOne.push_back({"A" + std::to_string(i), "T"});
  // aliases is the count left behind even when the read fails, because entries read before the
  // fault stay in the pool.
  struct Case {
    const char* title;
    std::string bytes;  // "-": no file
    uint32_t code;
    uint16_t aliases;
  };
  // Section "2" comes first, so the reader must step over X to reach its own two aliases. The file
  // ends in "DB", its target and '!'. Cutting 9 bytes removes the '!' and the 8-byte target, so
  // PRINTER is already counted when DB fails: code START_ALIAS_FILE_BAD, count 1.
  std::string good = aliasConfig({{"2", {{"X", "Y"}}}, {"1", {{"PRINTER", "PRR3Q8##"}, {"DB", "RECSRV01"}}}});
  const Case cases[] = {
      {"no file", "-", 0, 0},
      {"two aliases", good, 0, 2},
      {"no section of this workstation", aliasConfig({{"2", {{"X", "Y"}}}}), 0, 0},
      {"short magic", "&RA", START_ALIAS_FILE_BAD, 0},
      {"wrong magic", "&LAN" + std::string(12, ' '), START_ALIAS_FILE_BAD, 0},
      {"header cut short", "&RAL" + std::string(5, ' '), START_FILE_FORMAT, 0},
      {"record cut short", good.substr(0, good.size() - 9), START_ALIAS_FILE_BAD, 1},
      {"101 aliases", aliasConfig({{"1", hundredOne}}), START_TABLE_FULL, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    memset(pool->aliases, 0, sizeof pool->aliases);
    pool->aliasCount = 0;
    // remove returns false for a file that is not there, so the first case needs no check.
    std::filesystem::remove(dir + "/RESALIAS.CFG");
    if (c.bytes != "-") write("RESALIAS.CFG", c.bytes);
    EXPECT_EQ(ReadAliasConfig(pool.get()), c.code);
    EXPECT_EQ(+pool->aliasCount, c.aliases);
  }
  // The last case left 100 entries of its own, so the good file is read again into an emptied
  // table before the fields are compared.
  write("RESALIAS.CFG", good);
  memset(pool->aliases, 0, sizeof pool->aliases);
  pool->aliasCount = 0;
  ASSERT_EQ(ReadAliasConfig(pool.get()), 0u);
  EXPECT_EQ(std::string(pool->aliases[0].name, 8), "PRINTER ");
  EXPECT_EQ(std::string(pool->aliases[0].target, 8), "PRR3Q8##");
  EXPECT_EQ(+pool->aliases[1].inUse, 1);
}

TEST_F(HubFiles, NetworkFileCodes) {
  std::string options(10, '\0');
  std::string good = plainLan();
  // All 250 records carry the same id and are still accepted, so a repeated workstation is no
  // error, unlike a repeated server name. One more record gives START_FILE_FORMAT, whereas one
  // server too many gives START_TABLE_FULL.
  std::vector<std::string> stations(250, field("9"));
  std::vector<Server> hundredOne;
  // The names S0 to S100 all differ, so the table limit is reached without meeting the duplicate
  // check.
  for (int i = 0; i < 101; ++i) hundredOne.push_back({"S" + std::to_string(i), "1"});
  struct Case {
    const char* title;
    std::string bytes;
    uint32_t code;
  };
  const Case cases[] = {
      {"no file", "-", START_NETWORK_FILE_MISSING},
      {"good", good, 0},
      {"250 workstations", lanConfig({{"1", {}, stations}}), 0},
      {"251 workstations", lanConfig({{"1", {}, [&] { auto s = stations; s.push_back(field("8")); return s; }()}}),
       START_FILE_FORMAT},
      {"wrong magic", "&LAM" + good.substr(4), START_FILE_FORMAT},
      {"options cut short", "&LAN12345", START_FILE_FORMAT},
      {"no section of this workstation", lanConfig({{"2", {}, {}}}), START_FILE_FORMAT},
      {"section field cut at '!'", "&LAN" + options + "  " + "!" , START_FIELD_AT_END},
      {"section field cut short", "&LAN" + options + "  " + "1 -", START_FILE_FORMAT},
      {"server name cut at '!'", "&LAN" + options + "  " + field("1") + "!ECH", START_FIELD_AT_END},
      {"server field cut short", "&LAN" + options + "  " + field("1") + "ECHOSRV 1 -", START_FILE_FORMAT},
      {"duplicate server", lanConfig({{"1", {{"ECHOSRV", "1"}, {"ECHOSRV", "2"}}, {}}}), START_FILE_FORMAT},
      {"101 servers", lanConfig({{"1", hundredOne, {}}}), START_TABLE_FULL},
      {"workstation record cut short", "&LAN" + options + "  " + field("1") + "*1 --", START_FILE_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case starts with an empty server table, so the codes for a duplicate and for a full
    // table come from its own file.
    memset(pool->servers, 0, sizeof pool->servers);
    std::filesystem::remove(dir + "/LAN.CFG");
    if (c.bytes != "-") write("LAN.CFG", c.bytes);
    EXPECT_EQ(ReadNetworkConfig(pool.get()), c.code);
  }
}

TEST_F(HubFiles, NetworkFileFillsServersWorkstationsAndOptions) {
  std::string options = "\x01\x00\x02\x00\x00\x00\x00\x00\x00\x03";
  options.resize(10);
  // The alias is entered by hand before LAN.CFG is read, because the reader consults the alias
  // table for a server's target. RECSRV01 thus gets the target RECSRVXX but keeps its own name as
  // program, and PRR3Q8##, which has no alias, is its own target.
  pool->aliasCount = 1;
  pool->aliases[0].inUse = 1;
  memcpy(pool->aliases[0].name, "RECSRV01", 8);
  memcpy(pool->aliases[0].target, "RECSRVXX", 8);
  write("LAN.CFG", lanConfig({{"2", {{"OTHER", "2"}}, {field("2")}},
                              {"1", {{"RECSRV01", "1", '4'}, {"PRR3Q8##", "3", '3'}},
                               {field("1", '0'), field("2", '1'), field("3", '2'), field("4", '3'),
                                field("5", '4'), field("6", 'x')}}},
                             options));
  ASSERT_EQ(ReadNetworkConfig(pool.get()), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pool->lanOptions), 10), options);
  const ServerEntry& rec = pool->servers[0];
  EXPECT_EQ(+rec.kind, 'R');
  EXPECT_EQ(+rec.type, 'S');
  EXPECT_EQ(+rec.link, 0);
  EXPECT_EQ(std::string(rec.name, 8), "RECSRV01");
  EXPECT_EQ(std::string(rec.program, 8), "RECSRV01");
  EXPECT_EQ(std::string(rec.target, 8), "RECSRVXX");
  const ServerEntry& printer = pool->servers[1];
  EXPECT_EQ(std::string(printer.target, 8), "PRR3Q8##");
  EXPECT_EQ(std::string(printer.workstationId, 2), "3 ");
  EXPECT_EQ(+printer.platform, '3');
  EXPECT_EQ(+pool->servers[2].kind, 0);  // OTHER is another workstation's
  // Six are the records of section "1" alone; the one in section "2" is not counted.
  ASSERT_EQ(+pool->workstationCount, 6);
  // The level follows from the platform digit of each record, here '0' to '4' in order; the
  // unknown 'x' gives 0. '1' and '4' share 0x1103.
  const uint16_t levels[] = {0x0100, 0x1103, 0x2100, 0x3100, 0x1103, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(+pool->workstations[i].level, levels[i]) << i;
  EXPECT_EQ(std::string(pool->suffix, 8), std::string(8, '\0'));  // no keyword

  // Runs once both tables are filled. The alias then shows the "1 " and '4' that the record of
  // RECSRV01 carries in LAN.CFG.
  LinkAliases(pool.get());
  EXPECT_EQ(std::string(pool->aliases[0].workstationId, 2), "1 ");
  EXPECT_EQ(+pool->aliases[0].platform, '4');
}

// A missing or incomplete suffix is no error: the code is 0 in each case and the field stays zero.
// For the case across two windows, the 15 bytes before the '!', the '!' itself and 4070 filler
// bytes put the keyword at offset 4086 of a 4096-byte window. "SUFFIX=" ends at 4092, which leaves
// room for just three of the eight value bytes.
TEST_F(HubFiles, SuffixIsFoundFromJustBeforeTheSectionEnd) {
  std::string section = lanConfig({{"1", {{"ECHOSRV", "1"}}, {field("1")}}});
  // Longer than one window, so a keyword behind it cannot be found in the first.
  std::string far(5000, 'x');
  struct Case {
    const char* title;
    std::string file;
    const char* suffix;  // nullptr: none
  };
  const Case cases[] = {
      {"right behind the '!'", section + "SUFFIX=BRANCH01", "BRANCH01"},
      {"in a later window", section + far + "SUFFIX=FARAWAY1", "FARAWAY1"},
      // The first window starts 15 bytes before the '!': the keyword begins 10 bytes before
      // its end, so the value lies in the next window.
      {"across two windows", section + std::string(4096 - 10 - 16, 'y') + "SUFFIX=ACROSS01", "ACROSS01"},
      // A zero byte ends the search of its window; a later window may still hold the keyword.
      {"behind a zero byte, seen again by the next window", section + std::string("\0", 1) + "SUFFIX=HIDDEN01",
       "HIDDEN01"},
      {"behind a zero byte in the same window", section + std::string("\0", 1) + "SUFFIX=HIDDEN01" + far, nullptr},
      {"cut short at the end", section + "SUFFIX=SHORT", nullptr},
      {"absent", section, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    memset(pool->servers, 0, sizeof pool->servers);
    // Without this, the suffix found by an earlier case could pass for a result of this one, above
    // all where none is expected.
    memset(pool->suffix, 0, sizeof pool->suffix);
    write("LAN.CFG", c.file);
    EXPECT_EQ(ReadNetworkConfig(pool.get()), 0u);
    EXPECT_EQ(std::string(pool->suffix, 8), c.suffix ? c.suffix : std::string(8, '\0'));
  }
}

}  // namespace
