// The start-up configuration: switches, "SERVICES.CFG", <cfg>.DBD, <cfg>.PCB and the
// collating tables, each made to fail in every way that has a start-up code; files cut short
// or whose counts pass their size are refused without reading past their end.
#include "sharedfile/server/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/sharedfile/faultfiles.h"
#include "tools/orvcfg/sharedfile_images.h"

namespace {

// The first character goes into the high byte, so '0', '1' gives 0x3031. The casts to uint8_t keep
// a character above 0x7F from being sign-extended into the other byte.
uint16_t WorkstationWord(char a, char b) {
  return static_cast<uint16_t>((static_cast<uint8_t>(a) << 8) | static_cast<uint8_t>(b));
}

// Each test writes its configuration files into a fresh directory that stands in for the root of
// C:, so a path such as C:\DATA ends up as DATA below it. Tests use the shared cfg for one load
// and make their own configuration objects when they need several.
struct ConfigTest : ::testing::Test {
  FileLayer layer;
  SharedFileConfiguration cfg;
  std::string dir, fatalText;

  void SetUp() override {
    dir = freshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
    InitFileLayer(&layer, hostFiles(), DEFAULT_OPEN_FILE_LIMIT);
    layer.hooks.context = &fatalText;
    // The lambda captures nothing and reaches the fixture's string through the context pointer, so
    // the text of a fatal error is kept for the test.
    layer.hooks.fatal = [](void* c, const char* text) { *static_cast<std::string*>(c) = text; };
    cfg.files = &layer;
    // Cleared so that the environment the tests are started from cannot influence the
    // configuration.
    unsetenv("EXTPATH");
    unsetenv("LOCKSPATH");
  }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  }

  // Puts the program name in front, because switches are read from the second argument on. Returns
  // the start-up code, 0 for success; the explanation is in cfg.report.
  uint32_t load(std::vector<const char*> args = {}) {
    args.insert(args.begin(), "RECSRV");
    return LoadConfiguration(&cfg, static_cast<int>(args.size()), args.data());
  }

  // A small valid set: an accounts file with a unique and a composite index, two views.
  SharedFileDescription validSet() {
    SharedFileDescription d;
    SfFile accounts;
    accounts.name = "ACCOUNTS";
    accounts.path = "C:\\DATA\\ACCOUNTS";
    accounts.recordLength = 100;
    SfIndex byNumber;
    byNumber.name = "NUMBER";
    byNumber.kind = '0';
    byNumber.keyLength = 8;
    byNumber.keyOffset = 0;
    SfIndex byName;
    byName.name = "NAME";
    byName.kind = '1';
    // Each segment starts with its kind, length and offset: 4 bytes at 8, 6 bytes at 12 and 8
    // bytes at 18, so together they cover bytes 8 to 25 of the record.
    byName.segments = {{1, 4, 8, 0, 0}, {2, 6, 12, 0, ' '}, {2, 8, 18, 0, ' '}};
    accounts.indexes = {byNumber, byName};
    d.files = {accounts};
    // The lower-case name checks that view names are folded to upper case, and the empty index
    // name gives a view without an index.
    d.views = {{"acct", "ACCOUNTS", "NUMBER"}, {"ACCTPHYS", "ACCOUNTS", ""}};
    d.services = {{"PRR3Q8##", {"01", "02"}}, {"RECSRV##", {"01", "02", "03"}}};
    return d;
  }

  // The images are built from the description as it is now, so changes to it must come before this
  // call. CONFIGUR is the configuration name used when no /C switch is given.
  void writeSet(const SharedFileDescription& d) {
    write("SERVICES.CFG", servicesImage(d.services));
    write("CONFIGUR.DBD", databaseImage(d));
    write("CONFIGUR.PCB", viewImage(d.views));
  }
};

// "/F:n" bounds the files the layer keeps open: with /F:10, twelve files in turn leave ten
// handles open, and the first file comes back at its position when touched again.
TEST_F(ConfigTest, TheOpenFileSwitchBoundsTheOpenHandles) {
  writeSet(validSet());
  // Loading hands the /F value to the layer through cfg.files, replacing the default limit set in
  // SetUp.
  ASSERT_EQ(0u, load({"/F:10"})) << cfg.report;
  HeaderedFile files[12];
  for (int i = 0; i < 12; ++i) {
    std::string name = "C:\\F" + std::to_string(i) + ".DAT";
    PrepareFileBlock(&files[i].file, name.c_str());
    FileIdentity id{"F", 60, 0, 0, false, 0};
    ASSERT_EQ(0u, CreateHeaderedFile(&layer, &files[i], 64, id));
  }
  int open = 0;
  // Counts the files whose handle is still open; the comparison adds 1 or 0. Twelve files less the
  // limit of ten leaves the first two closed.
  for (const HeaderedFile& f : files) open += f.file.handle != FILE_CLOSED;
  EXPECT_EQ(10, open);
  EXPECT_EQ(FILE_CLOSED, files[0].file.handle) << "the least recently used went first";
  uint8_t unit[64] = {};
  // Reading through the closed file makes the layer open it again, and the 46 bytes read must
  // equal the header still held in memory.
  EXPECT_EQ(0u, ReadUnit(&layer, &files[0], 0, unit, 46));
  EXPECT_EQ(0, std::memcmp(unit, &files[0].header, 46));
  // The layer belongs to the fixture and outlives this local array, so the files are closed while
  // their blocks still exist.
  for (HeaderedFile& f : files) CloseFile(&layer, &f.file);
}

TEST_F(ConfigTest, ValidSetLoads) {
  writeSet(validSet());
  ASSERT_EQ(0u, load()) << cfg.report;
  ASSERT_EQ(8u, cfg.workstations.size()) << "three listed, /P default 8";
  EXPECT_EQ(WorkstationWord('0', '1'), +cfg.workstations[0].id);
  EXPECT_EQ(WorkstationWord('0', '3'), +cfg.workstations[2].id);
  EXPECT_EQ(1, +cfg.workstations[2].listed);
  // The table is filled up to the /P count with entries whose id is 0, after the three listed
  // workstations.
  EXPECT_EQ(0, +cfg.workstations[3].id);
  ASSERT_EQ(1u, cfg.fileTable.size());
  const FileDefinition& f = *cfg.fileTable[0];
  EXPECT_STREQ("ACCOUNTS", f.name);
  EXPECT_EQ(100, f.segmentLength);
  EXPECT_STREQ("C:\\DATA\\ACCOUNTS.DAT", f.data.file.fileName);
  EXPECT_STREQ("C:\\DATA\\ACCOUNTS.IX2", f.indexes[1].fileName);
  // The segments cover 18 bytes of the record, yet the key is 14 bytes long, so the key length is
  // not the plain sum of the segment lengths.
  EXPECT_EQ(14, f.indexes[1].keyLength) << "kinds 1, 2, 2 of 4, 6, 8 bytes";
  EXPECT_EQ(8, f.indexes[1].keyOffset);
  EXPECT_EQ(' ', f.indexes[1].segments[1].fill);
  struct stat st;
  EXPECT_EQ(0, stat((dir + "/DATA").c_str(), &st)) << "the data directory was made";
  ASSERT_EQ(2u, cfg.viewTable.size());
  EXPECT_STREQ("ACCT    ", cfg.viewTable[0].name);
  // A position takes 5 bytes plus the key: 5 + 8 = 13 for the index NUMBER, and just 5 for the
  // view without an index below.
  EXPECT_EQ(13, cfg.viewTable[0].positionLength);
  EXPECT_EQ(NO_INDEX, cfg.viewTable[1].indexNumber);
  EXPECT_EQ(5, cfg.viewTable[1].positionLength);
  // The 100-byte record needs far less than 1024 bytes, so the minimum applies and the size is 49
  // + 2048 = 2097.
  EXPECT_EQ(49u + 2 * 1024, cfg.recordBufferSize);
  EXPECT_STREQ("C:\\ORVLOCKS.IX1", cfg.lockIndexNames[0]);
}

// Only the parser runs here, so no configuration files are needed. The cases show that the slash
// is optional, that letter case does not matter, that a repeated switch is refused even with
// another value, and that limits are exact: /B:968 passes and /B:969 does not.
TEST_F(ConfigTest, Switches) {
  struct Case {
    std::vector<const char*> args;
    uint32_t code;
  } cases[] = {
      {{"/c:bank"}, 0}, {{"C:BANK"}, 0}, {{"/C:"}, 154}, {{"/C:NINECHARS"}, 154},
      {{"/P:0"}, 154}, {{"/P:244"}, 154}, {{"/T:255"}, 154}, {{"/F:9"}, 154}, {{"/L:4"}, 154},
      {{"/W:1"}, 154}, {{"/A:1000"}, 154}, {{"/P:12x"}, 154}, {{"/P:123456"}, 154},
      {{"/E", "/E"}, 154}, {{"/W", "/W:2"}, 154}, {{"/X:1"}, 154}, {{"/X:01"}, 0},
      {{"/B:968"}, 0}, {{"/B:969"}, 154}, {{"/Q"}, 154}, {{"/E:1"}, 154}, {{"/"}, 154},
      {{"/F:245", "/L:3", "/T:32767", "/A:999", "/S:0", "W:3", "N", "R", "O"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args[0]) + (c.args.size() > 1 ? " ..." : ""));
    // A new object for each case, because the parser stores what it accepts and one case must not
    // affect the next.
    SharedFileConfiguration fresh;
    std::vector<const char*> args = c.args;
    args.insert(args.begin(), "RECSRV");
    EXPECT_EQ(c.code, ParseServerSwitches(&fresh, static_cast<int>(args.size()), args.data()));
  }
  SharedFileConfiguration s;
  const char* bank[] = {"RECSRV", "/c:bank", "/X:01", "/B:968", "/W"};
  ASSERT_EQ(0u, ParseServerSwitches(&s, 5, bank));
  EXPECT_STREQ("BANK", s.settings.configurationName);
  EXPECT_STREQ("01", s.settings.instanceSuffix);
  EXPECT_FALSE(s.settings.pairing);
  // The /B value is not itself the number of buffers: 968, the largest accepted, gives 499, and 1
  // gives 79.
  EXPECT_EQ(499, s.settings.pageBuffers);
  EXPECT_EQ(1, s.settings.duplicateKeyMode);
  SharedFileConfiguration one;
  const char* b1[] = {"RECSRV", "/B:1"};
  ASSERT_EQ(0u, ParseServerSwitches(&one, 2, b1));
  EXPECT_EQ(79, one.settings.pageBuffers);
}

TEST_F(ConfigTest, WorkstationTable) {
  SharedFileDescription d = validSet();
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(std::to_string(10 + i));
  // Twelve listed workstations exceed /P:8, so the table grows to twelve; with fewer listed, as in
  // ValidSetLoads, /P sets the size. The entries 91 and 92 belong to other programs' sections and
  // must not appear.
  d.services = {{"PRR3Q8##", {"91"}}, {"MSREKV##", {"92"}}, {"RECSRV01", twelve}};
  writeSet(d);
  ASSERT_EQ(0u, load({"/P:8"}));
  EXPECT_EQ(12u, cfg.workstations.size());
  EXPECT_EQ(WorkstationWord('1', '0'), +cfg.workstations[0].id) << "only the server's own section";

  // The limit is on the sum of workstations and session slots: 200 + 43 = 243 fits, 200 + 44 = 244
  // does not. The parser accepts both switches one by one, so the refusal comes from
  // LoadWorkstationTable.
  SharedFileConfiguration slots;
  slots.files = &layer;
  const char* fits[] = {"RECSRV", "/P:200", "/S:43"};
  ASSERT_EQ(0u, ParseServerSwitches(&slots, 3, fits));
  EXPECT_EQ(0u, LoadWorkstationTable(&slots));
  EXPECT_EQ(243u, slots.slotCount);
  SharedFileConfiguration over;
  over.files = &layer;
  const char* tooMany[] = {"RECSRV", "/P:200", "/S:44"};
  ASSERT_EQ(0u, ParseServerSwitches(&over, 3, tooMany));
  EXPECT_EQ(154u, LoadWorkstationTable(&over));
}

TEST_F(ConfigTest, MissingServicesAndSequenceFilesAreNoFailure) {
  SharedFileDescription d = validSet();
  write("CONFIGUR.DBD", databaseImage(d));
  write("CONFIGUR.PCB", viewImage(d.views));
  ASSERT_EQ(0u, load({"/P:5"})) << cfg.report;
  EXPECT_EQ(5u, cfg.workstations.size());
  // State 1 means that no table was loaded; a loaded table has state 0, as
  // CollatingTablesAndTheirChecksums shows.
  EXPECT_EQ(1u, cfg.collating[0].state);
}

// Each way a configuration can fail, with its start-up code; cut files and counts beyond the
// file's size end as a read past the end (151) and never as a table built from garbage.
TEST_F(ConfigTest, EveryStartUpCode) {
  // A case spoils the valid set in up to two places: definitions edits the description before the
  // images are built, and files edits the finished images or adds to them. Use definitions for a
  // well-formed file with a bad value, and files for damaged bytes. The entries stand in the order
  // SERVICES.CFG, DBD, PCB, so index 1 is the DBD, and added tables come after them.
  struct Case {
    const char* what;
    uint32_t code;
    void (*definitions)(SharedFileDescription* d);
    void (*files)(std::vector<std::pair<std::string, std::string>>* f);
  };
  using Files = std::vector<std::pair<std::string, std::string>>;
  static const Case cases[] = {
      {"DBD missing", 144, nullptr, [](Files* f) { f->erase(f->begin() + 1); }},
      {"PCB missing", 145, nullptr, [](Files* f) { f->erase(f->begin() + 2); }},
      {"view of an unknown file", 147,
       [](SharedFileDescription* d) { d->views[0].file = "NOFILE"; }},
      {"view of a missing index", 148,
       [](SharedFileDescription* d) { d->views[0].index = "NOINDEX"; }},
      {"view of an index of a file without indexes", 148,
       [](SharedFileDescription* d) { d->files[0].indexes.clear(); }},
      {"key length 0 from no segments", 148,
       [](SharedFileDescription* d) { d->files[0].indexes[1].segments = {{1, 4, 0, 0, 0}}; }},
      {"key length 256", 148,
       [](SharedFileDescription* d) { d->files[0].indexes[0].keyLength = 256; }},
      {"16 indexes", 148,
       [](SharedFileDescription* d) {
         // Fourteen copies on top of the two indexes in validSet make 16. push_back may take an
         // element of the same vector, even when it has to reallocate.
         for (int i = 0; i < 14; ++i) d->files[0].indexes.push_back(d->files[0].indexes[0]);
       }},
      {"35 key segments", 148,
       [](SharedFileDescription* d) {
         // Segments of one byte keep the key far below 256 bytes, so it is the number of segments
         // that is refused and not the key length.
         d->files[0].indexes[1].segments.assign(35, SfSegment{0, 1, 0, 0, 0});
       }},
      {"index kind 4", 148, [](SharedFileDescription* d) { d->files[0].indexes[0].kind = '4'; }},
      {"index kind 9", 148, [](SharedFileDescription* d) { d->files[0].indexes[1].kind = '9'; }},
      {"index kind not a digit", 148,
       [](SharedFileDescription* d) { d->files[0].indexes[0].kind = 'A'; }},
      {"DBD magic", 149, nullptr, [](Files* f) { (*f)[1].second[0] = 'X'; }},
      {"PCB magic", 149, nullptr, [](Files* f) { (*f)[2].second[0] = 'X'; }},
      {"SEQ magic", 149,
       nullptr, [](Files* f) {
         uint8_t t[256] = {};
         f->push_back({"CONFIGUR.SEQ", collatingImage(t)});
         f->back().second[0] = 'X';
       }},
      // Only the header and the table are read: bytes behind them are no fault, a file that
      // ends inside the table is a read past its end.
      {"SEQ with bytes behind its table", 0,
       nullptr, [](Files* f) {
         uint8_t t[256] = {};
         f->push_back({"CONFIGUR.SEQ", collatingImage(t) + std::string(100, 'x')});
       }},
      {"SE1 with bytes behind its table", 0,
       [](SharedFileDescription* d) { d->files[0].indexes[0].keyType = 0xF1; },
       [](Files* f) {
         uint8_t t[256] = {};
         f->push_back({"CONFIGUR.SE1", collatingImage(t) + "\n"});
       }},
      {"SEQ cut inside its table", 151,
       nullptr, [](Files* f) {
         // The table alone is 256 bytes, so an image cut to 200 bytes must end inside it.
         uint8_t t[256] = {};
         f->push_back({"CONFIGUR.SEQ", collatingImage(t).substr(0, 200)});
       }},
      {"SE1 cut inside its header", 151,
       [](SharedFileDescription* d) { d->files[0].indexes[0].keyType = 0xF1; },
       [](Files* f) { f->push_back({"CONFIGUR.SE1", "&SEQ"}); }},
      {"SE1 magic", 149, [](SharedFileDescription* d) { d->files[0].indexes[0].keyType = 0xF1; },
       [](Files* f) {
         // Only the four magic bytes are replaced, so the length stays right and the magic is the
         // sole fault. The key type 0xF1 is what makes the loader read the SE1 file.
         uint8_t t[256] = {};
         f->push_back({"CONFIGUR.SE1", "&SEX" + collatingImage(t).substr(4)});
       }},
      {"bad switch", 154, nullptr, nullptr},
      {"record length 32768", 155,
       [](SharedFileDescription* d) { d->files[0].recordLength = 32768; }},
      {"segment length 43", 155,
       [](SharedFileDescription* d) { d->files[0].segmentLength = 43; }},
      // A unit (segment and link word) of more than 65,535 bytes cannot be held.
      {"segment length 65532", 155,
       [](SharedFileDescription* d) { d->files[0].segmentLength = 65532; }},
      {"segment length 65535", 155,
       [](SharedFileDescription* d) { d->files[0].segmentLength = 65535; }},
      {"a data file above the root", 144,
       [](SharedFileDescription* d) { d->files[0].path = "C:\\..\\..\\X"; }},
      {"segment length 65531, the largest", 0,
       [](SharedFileDescription* d) { d->files[0].segmentLength = 65531; }},
      {"SERVICES magic", 157, nullptr, [](Files* f) { (*f)[0].second[0] = 'X'; }},
      {"double-byte key on a single-byte code page", 158,
       [](SharedFileDescription* d) { d->files[0].indexes[0].keyType = '3'; }},
      {"SEQ table missing", 169,
       [](SharedFileDescription* d) { d->files[0].indexes[1].segments[1].keyType = '1'; }},
      {"SE2 table missing", 169,
       [](SharedFileDescription* d) { d->files[0].indexes[0].keyType = 0xF2; }},
      {"SERVICES section cut short", 151,
       nullptr, [](Files* f) { (*f)[0].second.pop_back(); }},
      {"DBD counts more files than it holds", 151,
       nullptr, [](Files* f) { (*f)[1].second[8] = 5; }},
      {"DBD cut inside a record", 151,
       nullptr, [](Files* f) { (*f)[1].second.resize(340 + 200); }},
      {"extension record beyond the end", 151,
       nullptr, [](Files* f) { (*f)[1].second.resize(2 * 340); }},
      {"PCB counts more views than it holds", 151,
       nullptr, [](Files* f) { (*f)[2].second[8] = 9; }},
      {"PCB cut inside a record", 151,
       nullptr, [](Files* f) { (*f)[2].second.resize(32 + 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory for each case keeps a collating table added by one case from being found by the
    // next. The number is the case's position in the array, so c has to be a reference into it.
    freshDirectory(std::string("code_") + std::to_string(&c - cases));
    // freshDirectory has made the new directory current, and dir must follow because write()
    // builds its paths from it.
    dir = std::filesystem::current_path();
    SharedFileDescription d = validSet();
    // Definition changes first, then the file images they give, then changes to the bytes.
    if (c.definitions) c.definitions(&d);
    Files files = {{"SERVICES.CFG", servicesImage(d.services)},
                   {"CONFIGUR.DBD", databaseImage(d)},
                   {"CONFIGUR.PCB", viewImage(d.views)}};
    if (c.files) c.files(&files);
    for (auto& [name, bytes] : files) write(name, bytes);
    SharedFileConfiguration fresh;
    fresh.settings.codePage = SINGLE_BYTE_CODE_PAGE;  // whatever the test's own locale
    // The layer is set up again so that nothing the previous case left in it carries over.
    InitFileLayer(&layer, hostFiles(), DEFAULT_OPEN_FILE_LIMIT);
    fresh.files = &layer;
    std::vector<const char*> args = {"RECSRV"};
    // A case with neither function is the bad switch: its files are valid, and /Z is refused with
    // 154.
    if (!c.definitions && !c.files) args.push_back("/Z");
    EXPECT_EQ(c.code, LoadConfiguration(&fresh, static_cast<int>(args.size()), args.data()))
        << fresh.report;
  }
}

TEST_F(ConfigTest, DoubleByteKeysNeedAMultiByteCodePage) {
  SharedFileDescription d = validSet();
  d.files[0].indexes[0].keyType = '3';
  writeSet(d);
  // Set before loading, since a code page already chosen is kept instead of the locale's. With a
  // single-byte page the same key type fails with 158.
  cfg.settings.codePage = 932;
  ASSERT_EQ(0u, load()) << cfg.report;
  EXPECT_TRUE(cfg.multiByte);
  EXPECT_EQ(2, cfg.fileTable[0]->indexes[0].collating);
}

// The record buffer holds 26 bytes for every slot, the session slots' too.
TEST_F(ConfigTest, TheRecordBufferCountsTheSessionSlots) {
  writeSet(validSet());
  // 8 workstations and 235 session slots make 243, the most allowed. 49 + 26 * 243 + 2 = 6369
  // bytes is more than the 2097 that the records of this set need, so the slots decide the size.
  ASSERT_EQ(0u, load({"/P:8", "/S:235"})) << cfg.report;
  EXPECT_EQ(243u, cfg.slotCount);
  EXPECT_EQ(49u + 26 * 243 + 2, cfg.recordBufferSize);
  EXPECT_EQ(cfg.recordBufferSize, cfg.largestJournalRecord);
}

// The code page comes from the user's locale: UTF-8 has characters of up to four bytes, the
// C locale's are single bytes.
TEST_F(ConfigTest, TheCodePageIsTheLocales) {
  const char* before = std::getenv("LC_ALL");
  // The value is copied because setenv may invalidate the pointer getenv returned. Later, before
  // is only tested for null, which tells an unset variable from an empty one.
  std::string saved = before ? before : "";
  struct Case {
    const char* locale;
    uint16_t codePage;
    bool multiByte;
  };
  for (const Case& c : {Case{"C", SINGLE_BYTE_CODE_PAGE, false}, Case{"C.UTF-8", CODE_PAGE_UTF8, true}}) {
    SCOPED_TRACE(c.locale);
    setenv("LC_ALL", c.locale, 1);
    SharedFileConfiguration fresh;
    EXPECT_EQ(0u, SetLocaleMode(&fresh));
    EXPECT_EQ(c.codePage, fresh.settings.codePage);
    EXPECT_EQ(c.multiByte, fresh.multiByte);
  }
  if (before) setenv("LC_ALL", saved.c_str(), 1);
  else unsetenv("LC_ALL");
}

TEST_F(ConfigTest, LongRecordsAndManyIndexes) {
  SharedFileDescription d = validSet();
  d.files[0].recordLength = 10000;
  // Five bytes of a segment hold no record data, so 44 leaves 39 and the record would need 257
  // segments. The length is raised to 55, whose 50 data bytes divide the record into 200 parts.
  d.files[0].segmentLength = 44;
  // A copy is needed because assign replaces the elements and must not be given a reference to one
  // of them.
  SfIndex plain = d.files[0].indexes[0];
  d.files[0].indexes.assign(10, plain);
  // The first nine indexes share one name, so only this one can be matched by the view, which must
  // then get number 9, counted from 0. File extensions count from 1, hence .I10.
  d.files[0].indexes[9].name = "TENTH";
  d.views = {{"TEN", "ACCOUNTS", "TENTH"}};
  writeSet(d);
  ASSERT_EQ(0u, load()) << cfg.report;
  const FileDefinition& f = *cfg.fileTable[0];
  EXPECT_EQ(55, f.segmentLength) << "10000 / 39 > 200 segments";
  EXPECT_STREQ("C:\\DATA\\ACCOUNTS.I10", f.indexes[9].fileName);
  EXPECT_EQ(9, cfg.viewTable[0].indexNumber);
  // 10000 / 50 + 1 = 201 segments: 10000 + 9 * 201 journal bytes, doubled for the buffer.
  EXPECT_EQ(49u + 2 * (10000 + 9 * 201), cfg.recordBufferSize);
}

TEST_F(ConfigTest, CollatingTablesAndTheirChecksums) {
  SharedFileDescription d = validSet();
  // The last digit of the key type picks the table: 0xF3 goes with CONFIGUR.SE3 and
  // cfg.collating[3].
  d.files[0].indexes[0].keyType = 0xF3;
  writeSet(d);
  uint8_t t[256];
  // The reversed order gives each position a different value, so a shifted or misread table
  // changes the checksum.
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(255 - i);
  // Bytes behind the table are not part of it.
  write("CONFIGUR.SE3", collatingImage(t) + std::string(300, '\xEE'));
  write("CONFIGUR.SEQ", collatingImage(t));
  ASSERT_EQ(0u, load()) << cfg.report;
  EXPECT_EQ(0u, cfg.collating[3].state);
  EXPECT_EQ(0xF3, cfg.fileTable[0]->indexes[0].collating);
  uint16_t sum = 0;
  // Each byte is shifted left by its position modulo 8 and the sum wraps at 16 bits. The first two
  // bytes add 255 and 254 * 2 = 508, which makes 763.
  for (int i = 0; i < 256; ++i) sum = static_cast<uint16_t>(sum + (t[i] << (i % 8)));
  EXPECT_EQ(sum, cfg.collating[3].checksum);
  // The addition is done in int, so the cast wraps it to 16 bits like the function's result. Index
  // 1 uses no numbered table, so its checksum is that of the definition alone, although a SEQ file
  // is present.
  EXPECT_EQ(static_cast<uint16_t>(DefinitionChecksum(*cfg.fileTable[0]) + sum),
            IndexFileChecksum(cfg, *cfg.fileTable[0], 0));
  EXPECT_EQ(DefinitionChecksum(*cfg.fileTable[0]), IndexFileChecksum(cfg, *cfg.fileTable[0], 1));
}

TEST_F(ConfigTest, DataDirectoryThatCannotBeMadeIs144) {
  SharedFileDescription d = validSet();
  d.files[0].path = "C:\\BLOCKED\\SUB\\ACCOUNTS";
  writeSet(d);
  // A plain file already has the name of the first directory in the path, so the directory below
  // it cannot be created.
  write("BLOCKED", "a file where a directory should be");
  EXPECT_EQ(144u, load());
}

TEST_F(ConfigTest, SpecialFileDirectories) {
  setenv("LOGPATH", "  D:\\JOURNALS", 1);
  EXPECT_EQ("D:\\JOURNALS\\LOG.DAT", SpecialFilePath("LOGPATH", "LOG.DAT"));
  setenv("LOGPATH", "", 1);
  EXPECT_EQ("C:\\LOG.DAT", SpecialFilePath("LOGPATH", "LOG.DAT"));
  // setenv copies the value, so the temporary string may go away after the call.
  setenv("LOGPATH", std::string(67, 'X').c_str(), 1);
  EXPECT_EQ("C:\\LOG.DAT", SpecialFilePath("LOGPATH", "LOG.DAT"));
  setenv("LOGPATH", "E:\\", 1);
  EXPECT_EQ("E:\\LOG.DAT", SpecialFilePath("LOGPATH", "LOG.DAT"));
  // The environment belongs to the whole process and SetUp does not clear LOGPATH, so it would
  // otherwise reach later tests.
  unsetenv("LOGPATH");
}

}  // namespace
