// The file layer: handles beyond the open-file limit reopen at their positions; damaged
// headers and free chains are refused with "FC", never followed; injected ENOSPC and EIO
// give "EP"/"CE" with their alert and reply data and leave the file as it was; a lost
// write at a crash point leaves the header marked changed; chained records and the free
// chain's rules.
#include "sharedfile/server/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "sharedfile/server/requests.h"
#include "tests/sharedfile/faultfiles.h"

namespace {

struct Seen {
  std::vector<std::string> alerts;  // class and drive
  int traces = 0, dumps = 0, chainTraces = 0, reopens = 0;
  uint32_t tracedUnit = 0;
  std::string fatalText;
};

struct FileLayerTest : ::testing::Test {
  FileLayer layer;
  Seen seen;
  std::string dir;

  void SetUp() override {
    dir = freshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
    InitFileLayer(&layer, faultyFiles(), DEFAULT_OPEN_FILE_LIMIT);
    layer.serving = true;
    layer.hooks.context = &seen;
    layer.hooks.traceFileError = [](void* c, uint8_t, uint32_t unit, const char*) {
      static_cast<Seen*>(c)->traces++;
      static_cast<Seen*>(c)->tracedUnit = unit;
    };
    layer.hooks.traceFreeChain = [](void* c, const char*, int32_t) {
      static_cast<Seen*>(c)->chainTraces++;
    };
    layer.hooks.dumpTrace = [](void* c) { static_cast<Seen*>(c)->dumps++; };
    layer.hooks.sendAlert = [](void* c, char cls, char drive) {
      static_cast<Seen*>(c)->alerts.push_back(std::string(1, cls) + drive);
    };
    layer.hooks.reopenJournals = [](void* c) { static_cast<Seen*>(c)->reopens++; };
    layer.hooks.fatal = [](void* c, const char* text) { static_cast<Seen*>(c)->fatalText = text; };
    BeginFileRequest(&layer, 256);
  }

  // A data file of 64-byte units (segment 60) with a few records.
  void makeDataFile(HeaderedFile* f, const char* name = "C:\\DATA.DAT") {
    PrepareFileBlock(&f->file, name);
    FileIdentity id{"DATA", 60, 1, 0x1234, false, 7};
    ASSERT_EQ(0u, CreateHeaderedFile(&layer, f, 64, id));
  }
};

// The system's names as the server's files take them: drive letter to the root, "." and ".."
// by name, and no name that climbs above the root (or the current directory) at all.
TEST_F(FileLayerTest, NamesNeverLeaveTheRoot) {
  struct Case {
    const char* root;
    const char* name;
    const char* path;  // null: refused
  };
  const Case cases[] = {
      {"", "C:\\DATA\\ACCOUNTS.DAT", "DATA/ACCOUNTS.DAT"},
      {"", "C:\\DATA\\..\\ACCOUNTS.DAT", "ACCOUNTS.DAT"},
      {"", "C:\\.\\DATA\\.\\X", "DATA/X"},
      {"", "C:\\", "."},
      {"", "C:\\..\\..\\X", nullptr},
      {"", "C:\\DATA\\..\\..\\X", nullptr},
      {"", "C:..\\X", nullptr},
      {"", "..\\X", nullptr},
      {"/srv/files", "D:\\DATA\\X", "/srv/files/DATA/X"},
      {"/srv/files/", "C:\\..\\X", nullptr},
      {"", "LOG.DAT", "LOG.DAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layer.driveRoot = c.root;
    char path[300] = {};
    bool mapped = LocalPathOf(&layer, c.name, path, sizeof path);
    EXPECT_EQ(c.path != nullptr, mapped) << path;
    if (c.path && mapped) {
      EXPECT_STREQ(c.path, path);
    }
  }
  layer.driveRoot = "";
  // The server refuses to make or open such a file: from two levels down, it would have
  // landed in the test's directory.
  std::filesystem::create_directories(dir + "/A/B");
  ASSERT_EQ(0, chdir((dir + "/A/B").c_str()));
  HeaderedFile f;
  PrepareFileBlock(&f.file, "C:\\..\\..\\ESCAPED.DAT");
  FileIdentity id{"DATA", 60, 1, 0x1234, false, 7};
  EXPECT_NE(0u, CreateHeaderedFile(&layer, &f, 64, id));
  EXPECT_FALSE(std::filesystem::exists(dir + "/ESCAPED.DAT"));
  ASSERT_EQ(0, chdir(dir.c_str()));
}

TEST_F(FileLayerTest, HeaderImageAndReopen) {
  HeaderedFile f;
  makeDataFile(&f);
  uint32_t n = 0;
  uint8_t record[60];
  std::memset(record, 'r', sizeof record);
  ASSERT_EQ(0u, WriteNewRecord(&layer, &f, 60, record, 60, &n));
  EXPECT_EQ(1u, n);
  EXPECT_EQ(FILE_CHANGED, +f.header.state);
  ASSERT_EQ(0u, CloseHeaderedFile(&layer, &f, 99));
  std::string bytes = fileBytes(dir + "/DATA.DAT");
  ASSERT_EQ(128u, bytes.size());
  FileHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  EXPECT_EQ(-1, +h.freeHead);
  EXPECT_EQ(99u, +h.rootOrJournal);
  EXPECT_EQ(2u, +h.nextUnit);
  EXPECT_EQ(2u, +h.closedNextUnit);
  EXPECT_EQ(0, +h.state);
  EXPECT_EQ(4, +h.nameLength);
  EXPECT_EQ(0, std::memcmp(h.name, "DATA    ", 8));
  EXPECT_EQ(62, +h.segmentLengthPlus2);
  EXPECT_EQ(0x1234, +h.checksum);
  EXPECT_EQ(0, std::memcmp(h.stamp, "VRSN0220", 8));
  EXPECT_EQ(std::string(64 - 46, '\xFF'), bytes.substr(46, 64 - 46));  // unit 0 filled
  struct stat st;
  ASSERT_EQ(0, stat((dir + "/DATA.DAT").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  HeaderedFile again;
  PrepareFileBlock(&again.file, "C:\\DATA.DAT");
  ASSERT_EQ(0u, OpenHeaderedFile(&layer, &again, 64));
  uint8_t back[60];
  uint32_t length = 0;
  ASSERT_EQ(0u, ReadRecord(&layer, &again, 60, 1, back, sizeof back, &length));
  EXPECT_EQ(0, std::memcmp(back, record, 60));
  CloseFile(&layer, &again.file);
}

TEST_F(FileLayerTest, SecondWriterIsRefusedWithSharingViolation) {
  HeaderedFile f, other;
  makeDataFile(&f);
  PrepareFileBlock(&other.file, "C:\\DATA.DAT");
  EXPECT_EQ(32u, OpenExisting(&layer, &other.file, 64));
  CloseFile(&layer, &f.file);
  EXPECT_EQ(0u, OpenExisting(&layer, &other.file, 64));
  CloseFile(&layer, &other.file);
}

TEST_F(FileLayerTest, FilesBeyondTheLimitReopenAtTheirPositions) {
  constexpr int FILES = 256;
  std::vector<FileControlBlock> blocks(FILES);
  for (int i = 0; i < FILES; ++i) {
    PrepareFileBlock(&blocks[i], ("F" + std::to_string(i) + ".DAT").c_str());
    ASSERT_EQ(0u, CreateFile(&layer, &blocks[i], 4));
    uint32_t word = static_cast<uint32_t>(i);
    ASSERT_EQ(0u, WriteUnits(&layer, &blocks[i], &word, 1));
  }
  // The first file was the least recently used: the 256th closed it.
  EXPECT_EQ(FILE_CLOSED, blocks[0].handle);
  EXPECT_NE(FILE_CLOSED, blocks[1].handle);
  int open = 0;
  for (auto& b : blocks) open += b.handle != FILE_CLOSED;
  EXPECT_EQ(255, open);
  // Each goes on where it was: the next word lands at unit 1.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < FILES; ++i) {
      uint32_t word = 1000u * (round + 1) + static_cast<uint32_t>(i);
      ASSERT_EQ(0u, WriteUnits(&layer, &blocks[i], &word, 1));
    }
  }
  for (int i = 0; i < FILES; ++i) {
    EXPECT_EQ(12u, blocks[i].position);
    uint32_t words[3];
    ASSERT_EQ(0u, SeekAndRead(&layer, &blocks[i], 0, words, 3));
    EXPECT_EQ(static_cast<uint32_t>(i), words[0]);
    EXPECT_EQ(1000u + i, words[1]);
    EXPECT_EQ(2000u + i, words[2]);
  }
  for (auto& b : blocks) CloseFile(&layer, &b);
}

TEST_F(FileLayerTest, DamagedHeaderIsRefusedWithFC) {
  HeaderedFile f;
  makeDataFile(&f);
  uint32_t n;
  uint8_t record[60] = {};
  ASSERT_EQ(0u, WriteNewRecord(&layer, &f, 60, record, 60, &n));
  ASSERT_EQ(0u, CloseHeaderedFile(&layer, &f));
  struct Case {
    const char* what;
    int32_t freeHead;
    uint32_t freeCount;
  } cases[] = {{"head 0", 0, 1}, {"head beyond the file", 9, 1}, {"count without head", -1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = fileBytes(dir + "/DATA.DAT");
    FileHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    h.freeHead = c.freeHead;
    h.freeCount = c.freeCount;
    FileControlBlock raw;
    PrepareFileBlock(&raw, "DATA.DAT");
    ASSERT_EQ(0u, OpenExisting(&layer, &raw, 46));
    ASSERT_EQ(0u, WriteUnits(&layer, &raw, &h, 1));
    CloseFile(&layer, &raw);
    BeginFileRequest(&layer, 256);
    HeaderedFile g;
    PrepareFileBlock(&g.file, "DATA.DAT");
    EXPECT_EQ(REPLY_FC, OpenHeaderedFile(&layer, &g, 64));
    EXPECT_EQ(REPLY_FC, layer.returnCode);
    EXPECT_EQ(FILE_CLOSED, g.file.handle);
  }
}

TEST_F(FileLayerTest, DamagedFreeChainIsRefusedNeverFollowed) {
  HeaderedFile f;
  makeDataFile(&f);
  uint8_t record[60] = {};
  uint32_t n;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0u, WriteNewRecord(&layer, &f, 60, record, 60, &n));
  uint32_t error;
  ASSERT_TRUE(FreeUnit(&layer, &f, 2, &error));
  ASSERT_TRUE(FreeUnit(&layer, &f, 3, &error));
  EXPECT_FALSE(FreeUnit(&layer, &f, 3, &error)) << "a second free is refused";
  EXPECT_EQ(0u, error);
  EXPECT_EQ(3, +f.header.freeHead);
  EXPECT_EQ(2u, +f.header.freeCount);
  // Unit 3's link is overwritten with a unit beyond the file.
  ASSERT_EQ(0u, WriteLinkWord(&layer, &f, 3, 77));
  FileHeader before = f.header;
  uint32_t unit = 0;
  EXPECT_EQ(REPLY_FC, AllocateUnit(&layer, &f, false, ALLOC_CHAIN_FIRST, &unit));
  EXPECT_EQ(REPLY_FC, layer.returnCode);
  ASSERT_EQ(1u, layer.replyLength);
  EXPECT_EQ(ALLOC_CHAIN_FIRST, layer.replyData[0]);
  EXPECT_EQ(1, seen.chainTraces);
  EXPECT_EQ(1, seen.dumps);
  EXPECT_EQ(0, std::memcmp(&before, &f.header, sizeof before));
  // A head of 0 in memory is refused the same way.
  BeginFileRequest(&layer, 256);
  f.header.freeHead = 0;
  EXPECT_EQ(REPLY_FC, WriteNewRecord(&layer, &f, 60, record, 60, &n));
  EXPECT_EQ(ALLOC_SINGLE, layer.replyData[0]);
  CloseFile(&layer, &f.file);
}

// A unit whose link names itself would be handed out again by the next allocation; index
// pages come from the same chain, so two tree pages would share one unit.
TEST_F(FileLayerTest, FreeChainLinkingToItselfIsRefused) {
  HeaderedFile f;
  makeDataFile(&f);
  uint8_t record[60] = {};
  uint32_t n, error;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0u, WriteNewRecord(&layer, &f, 60, record, 60, &n));
  for (uint32_t u : {2u, 3u, 4u}) ASSERT_TRUE(FreeUnit(&layer, &f, u, &error));
  ASSERT_EQ(0u, WriteLinkWord(&layer, &f, 4, 4));
  FileHeader before = f.header;
  uint32_t unit = 0;
  EXPECT_EQ(REPLY_FC, AllocateUnit(&layer, &f, false, ALLOC_SINGLE, &unit));
  EXPECT_EQ(REPLY_FC, layer.returnCode);
  EXPECT_EQ(0, std::memcmp(&before, &f.header, sizeof before));
  CloseFile(&layer, &f.file);
}

// The units of one chained record are all taken before any is written, so a chain whose
// links run in a cycle (each link within the file) would give one unit twice to the same
// record: the free count ends the walk. A count that disagrees with the links is refused.
TEST_F(FileLayerTest, AFreeCountThatDisagreesWithTheLinksIsRefused) {
  struct Case {
    const char* what;
    int32_t link4;  // the link written into unit 4, the chain's second unit (head 5)
    uint32_t count;
  };
  const Case cases[] = {{"a cycle 5, 4, 5 counted as two units", 5, 2},
                        {"the chain's end with units still counted", LINK_CHAIN_END, 3},
                        {"a head counted as no unit", LINK_CHAIN_END, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderedFile f;
    makeDataFile(&f, ("C:\\COUNT" + std::to_string(n++) + ".DAT").c_str());
    uint8_t record[60] = {};
    uint32_t number, error;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0u, WriteNewRecord(&layer, &f, 60, record, 60, &number));
    for (uint32_t u : {4u, 5u}) ASSERT_TRUE(FreeUnit(&layer, &f, u, &error));
    ASSERT_EQ(0u, WriteLinkWord(&layer, &f, 4, c.link4));
    f.header.freeCount = c.count;
    BeginFileRequest(&layer, 256);
    FileHeader before = f.header;
    std::vector<uint8_t> chained(500, 7);  // ten units of 55 bytes
    EXPECT_EQ(REPLY_FC, WriteNewRecord(&layer, &f, 500, chained.data(), 500, &number));
    EXPECT_EQ(REPLY_FC, layer.returnCode);
    EXPECT_EQ(0, std::memcmp(&before, &f.header, sizeof before)) << "nothing taken";
    CloseFile(&layer, &f.file);
  }
}

TEST_F(FileLayerTest, FreeChainRules) {
  HeaderedFile f;
  makeDataFile(&f);
  uint8_t record[60] = {};
  uint32_t n, error;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0u, WriteNewRecord(&layer, &f, 60, record, 60, &n));
  EXPECT_FALSE(FreeUnit(&layer, &f, 40, &error)) << "beyond the end of the file";
  layer.crossSystemMode = true;
  for (uint32_t u : {5u, 9u, 7u}) ASSERT_TRUE(FreeUnit(&layer, &f, u, &error));
  std::vector<int32_t> chain;
  for (int32_t u = f.header.freeHead; u != LINK_CHAIN_END;) {
    chain.push_back(u);
    ASSERT_EQ(0u, ReadUnit(&layer, &f, static_cast<uint32_t>(u), &u, 4));
  }
  EXPECT_EQ((std::vector<int32_t>{9, 7, 5}), chain);
  // Taking from the chain gives the head first.
  uint32_t unit = 0;
  ASSERT_EQ(0u, AllocateUnit(&layer, &f, false, ALLOC_SINGLE, &unit));
  EXPECT_EQ(9u, unit);
  ASSERT_EQ(0u, AllocateUnit(&layer, &f, true, ALLOC_SINGLE, &unit));
  EXPECT_EQ(11u, unit) << "append ignores the chain";
  CloseFile(&layer, &f.file);
}

TEST_F(FileLayerTest, ChainedRecordsRoundTrip) {
  HeaderedFile f;
  makeDataFile(&f);
  // Defined length 500 > segment 60: chains of 55 data bytes a unit.
  std::vector<uint8_t> record(500);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(0u, WriteNewRecord(&layer, &f, 500, record.data(), 500, &a));
  ASSERT_EQ(0u, WriteNewRecord(&layer, &f, 500, record.data(), 120, &b));
  EXPECT_EQ(1u, a);
  EXPECT_EQ(11u, b);  // 500 bytes take 10 units
  std::vector<uint8_t> back(500);
  uint32_t length = 0;
  ASSERT_EQ(0u, ReadRecord(&layer, &f, 500, a, back.data(), 500, &length));
  EXPECT_EQ(500u, length);
  EXPECT_EQ(record, back);
  ASSERT_EQ(0u, ReadRecord(&layer, &f, 500, b, back.data(), 500, &length));
  EXPECT_EQ(120u, length);
  EXPECT_EQ(0, std::memcmp(back.data(), record.data(), 120));
  ASSERT_EQ(0u, FreeRecord(&layer, &f, 500, a));
  EXPECT_EQ(10u, +f.header.freeCount);
  // The next record reuses freed units from the chain.
  uint32_t c = 0;
  ASSERT_EQ(0u, WriteNewRecord(&layer, &f, 500, record.data(), 200, &c));
  EXPECT_EQ(6u, +f.header.freeCount);
  ASSERT_EQ(0u, ReadRecord(&layer, &f, 500, c, back.data(), 500, &length));
  EXPECT_EQ(200u, length);
  // A chain whose next unit leaves the file is refused.
  uint8_t fields[9] = {0, 0, 0, 0, 1, 0xFF, 0xFF, 0, 0};
  ASSERT_EQ(0u, WriteUnit(&layer, &f, b, fields, 9));
  BeginFileRequest(&layer, 256);
  EXPECT_EQ(ERROR_FILE_CORRUPT, ReadRecord(&layer, &f, 500, b, back.data(), 500, &length));
  EXPECT_EQ(REPLY_EP, layer.returnCode);
  CloseFile(&layer, &f.file);
}

TEST_F(FileLayerTest, ShortReadIsError222AndEP) {
  HeaderedFile f;
  makeDataFile(&f);
  uint8_t unit[64];
  EXPECT_EQ(ERROR_SHORT_READ, SeekAndRead(&layer, &f.file, 5, unit, 1));
  EXPECT_EQ(REPLY_EP, layer.returnCode);
  ASSERT_GE(layer.replyLength, 5u);
  EXPECT_EQ(222, layer.replyData[0]);
  uint32_t reportedUnit;
  std::memcpy(&reportedUnit, layer.replyData + 1, 4);
  EXPECT_EQ(5u, reportedUnit);
  EXPECT_EQ("C:\\DATA.DAT", std::string(reinterpret_cast<char*>(layer.replyData + 5),
                                       layer.replyLength - 5));
  EXPECT_TRUE(seen.alerts.empty());
  // Only the first failure of a request is reported.
  EXPECT_EQ(ERROR_SHORT_READ, SeekAndRead(&layer, &f.file, 6, unit, 1));
  EXPECT_EQ(1, seen.traces);
  CloseFile(&layer, &f.file);
}

TEST_F(FileLayerTest, InjectedWriteFailuresLeaveTheFileAsItWas) {
  struct Case {
    const char* what;
    uint32_t error;
    bool half;
    uint32_t reply;
    const char* alert;
  } cases[] = {
      {"disk full", 112, false, REPLY_EP, "2C"},
      {"disk full after half", 112, true, REPLY_EP, "2C"},
      {"I/O error", 1117, true, REPLY_CE, "1C"},
      {"write protect", 19, false, REPLY_CE, "1C"},
      {"other", 5, false, REPLY_EP, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen = Seen{};
    HeaderedFile f;
    makeDataFile(&f);
    std::vector<uint8_t> record(500, 0x5A);
    uint32_t n;
    ASSERT_EQ(0u, WriteNewRecord(&layer, &f, 500, record.data(), 500, &n));
    uint32_t error;
    ASSERT_TRUE(FreeUnit(&layer, &f, 3, &error));  // a free unit inside, the rest appended
    ASSERT_EQ(0u, FlushFile(&layer, &f.file));
    std::string before = fileBytes(dir + "/DATA.DAT");
    FileHeader header = f.header;
    BeginFileRequest(&layer, 256);
    faultPlan().writes = 0;
    faultPlan().failAtWrite = 1;  // the chain's second run, after its first unit went out
    faultPlan().error = c.error;
    faultPlan().halfWritten = c.half;
    EXPECT_EQ(c.error, WriteNewRecord(&layer, &f, 500, record.data(), 300, &n));
    faultPlan().failAtWrite = -1;
    EXPECT_EQ(c.reply, layer.returnCode);
    EXPECT_EQ(c.error & 0xFF, layer.replyData[0]);
    EXPECT_EQ(c.alert[0] ? std::vector<std::string>{c.alert} : std::vector<std::string>{},
              seen.alerts);
    EXPECT_EQ(1, seen.traces);
    EXPECT_EQ(1, seen.reopens);
    EXPECT_EQ(before, fileBytes(dir + "/DATA.DAT"));
    EXPECT_EQ(0, std::memcmp(&header, &f.header, sizeof header));
    CloseFile(&layer, &f.file);
  }
}

// A failed transfer names the unit it was at, in the file's own units, in its trace record
// and in its reply data, also when a one-shot size (a header, a LinkWord) replaced the unit
// size for the transfer.
TEST_F(FileLayerTest, AFailedTransferNamesItsUnitInTheFilesOwnUnits) {
  struct Case {
    const char* what;
    uint32_t unit;
    uint16_t oneShot;
  } cases[] = {{"a whole unit", 2, 0}, {"a LinkWord", 3, 4}, {"a header", 0, 46}};
  HeaderedFile f;
  makeDataFile(&f);
  uint8_t image[64] = {};
  for (int u = 1; u <= 4; ++u) ASSERT_EQ(0u, WriteUnit(&layer, &f, u, image));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen = Seen{};
    BeginFileRequest(&layer, 256);
    faultPlan().failAtWrite = faultPlan().writes;
    EXPECT_EQ(112u, WriteUnit(&layer, &f, c.unit, image, c.oneShot));
    faultPlan().failAtWrite = -1;
    EXPECT_EQ(1, seen.traces);
    EXPECT_EQ(c.unit, seen.tracedUnit);
    uint32_t replied = 0;
    std::memcpy(&replied, layer.replyData + 1, 4);
    EXPECT_EQ(c.unit, replied);
  }
  CloseFile(&layer, &f.file);
}

TEST_F(FileLayerTest, FailureDuringTickIsTracedButNotAnswered) {
  HeaderedFile f;
  makeDataFile(&f);
  layer.inTick = true;
  faultPlan().writes = 0;
  faultPlan().failAtWrite = 0;
  uint8_t unit[64] = {};
  EXPECT_EQ(112u, WriteUnit(&layer, &f, 1, unit));
  EXPECT_EQ(0u, layer.returnCode);
  EXPECT_EQ(1, seen.traces);
  EXPECT_EQ(1, seen.dumps);
  CloseFile(&layer, &f.file);
}

TEST_F(FileLayerTest, FailureAtStartUpEndsWith151) {
  layer.serving = false;
  HeaderedFile f;
  makeDataFile(&f);
  uint8_t unit[64];
  EXPECT_EQ(ERROR_SHORT_READ, SeekAndRead(&layer, &f.file, 3, unit, 1));
  EXPECT_EQ(EXIT_FILE_ERROR, layer.fatalCode);
  EXPECT_EQ("DE C:\\DATA.DAT", seen.fatalText);
  CloseFile(&layer, &f.file);
}

TEST_F(FileLayerTest, LostWritesAfterACrashPointLeaveTheFileMarkedChanged) {
  HeaderedFile f;
  makeDataFile(&f);
  ASSERT_EQ(0u, CloseHeaderedFile(&layer, &f));
  PrepareFileBlock(&f.file, "C:\\DATA.DAT");
  ASSERT_EQ(0u, OpenHeaderedFile(&layer, &f, 64));
  // The first change writes the header with state 1 at once; what follows is lost.
  faultPlan().writes = 0;
  faultPlan().loseFromWrite = 2;
  uint8_t record[60] = {1};
  uint32_t n;
  ASSERT_EQ(0u, WriteNewRecord(&layer, &f, 60, record, 60, &n));
  ASSERT_EQ(0u, WriteNewRecord(&layer, &f, 60, record, 60, &n));
  ASSERT_EQ(0u, CloseHeaderedFile(&layer, &f));  // lost as well: the crash
  faultPlan().loseFromWrite = -1;
  HeaderedFile after;
  PrepareFileBlock(&after.file, "C:\\DATA.DAT");
  ASSERT_EQ(0u, OpenHeaderedFile(&layer, &after, 64));
  EXPECT_EQ(FILE_CHANGED, +after.header.state) << "recovery must look at this file";
  CloseFile(&layer, &after.file);
}

}  // namespace
