// The journals: record layout and the end mark, the end scan (records behind the header's end
// are taken in; torn, stale, too short or checksum-failing ones end it), the reset that
// erases the old generation, every journal start-up code, the two-journal start after a
// crash between the two header writes, updates refused while no journal is in use, dropped
// journals that come back in step when the journals reopen, and unit ends sharing the syncs
// of the sync thread.
#include "sharedfile/server/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "sharedfile/server/journalsync.h"
#include "sharedfile/server/recovery.h"
#include "sharedfile/server/requests.h"
#include "sharedfile/server/statistics.h"
#include "tests/sharedfile/bankset.h"
#include "tests/sharedfile/faultfiles.h"

namespace {

struct JournalTest : ::testing::Test {
  std::string dir;
  void SetUp() override {
    dir = freshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
    makeBankSet(dir);
  }
  std::string journalPath() const { return dir + "/LOG.DAT"; }

  // Two committed units, the journal left as the server left it.
  uint32_t writeTwoUnits(std::vector<uint32_t>* positions) {
    BankServer s;
    EXPECT_EQ(0u, s.start());
    EXPECT_EQ(0u, s.open());
    for (int n = 1; n <= 2; ++n) {
      std::string r = bankRecord(ACCOUNTS, n, "HOLDER");
      uint32_t number = 0;
      EXPECT_EQ(0u, InsertRecord(&s.fs, 0, ACCOUNTS, r.data(), 100, &number));
      positions->push_back(s.journal.chainEnd[0]);
      EXPECT_EQ(0u, CommitUnit(&s.fs, 0));
    }
    uint32_t end = s.journal.header.end;
    ShutdownFiles(&s.fs);
    return end;
  }

  uint32_t openJournal(BankServer* s, std::vector<const char*> args = {}) {
    EXPECT_EQ(0u, s->load(args));
    return JournalOpen(&s->journal, &s->layer, s->cfg);
  }
};

TEST_F(JournalTest, RecordLayoutAndEndMark) {
  BankServer s;
  ASSERT_EQ(0u, s.start());
  ASSERT_EQ(1024u, +s.journal.header.checkpoint);
  ASSERT_EQ(1024u, +s.journal.header.end);
  ASSERT_EQ(0u, s.open());
  std::string r = bankRecord(ACCOUNTS, 7, "HOLDER");
  uint32_t number = 0;
  ASSERT_EQ(0u, InsertRecord(&s.fs, 0, ACCOUNTS, r.data(), 100, &number));
  EXPECT_EQ(1024u, s.journal.chainEnd[0]) << "the first record starts at 1,024";
  EXPECT_EQ(1024u, fileWord(journalPath(), 40)) << "the slot's first-record word is on disk";
  uint32_t length = fileWord(journalPath(), 1024);
  EXPECT_EQ(35u + 4 + 100 + 8, length) << "head, unit number, record, CRC, length";
  EXPECT_EQ(length, fileWord(journalPath(), 1024 + length - 4));
  EXPECT_EQ(0u, fileWord(journalPath(), 1024 + length)) << "the end mark";
  std::string bytes = testReadFile(journalPath());
  uint16_t op = 0;
  std::memcpy(&op, bytes.data() + 1024 + 17, 2);
  EXPECT_EQ(RequestCode('I', 'S'), op);
  EXPECT_EQ(0, std::memcmp(bytes.data() + 1024 + 9, "ACCOUNTS", 8));
  EXPECT_EQ(number, fileWord(journalPath(), 1024 + 35)) << "the image begins with the record number";
  ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
  // The commit's end record: no file name, no image, linked to the unit's last record.
  uint32_t ended = 1024u + length;
  EXPECT_EQ(ended, +s.journal.header.end - LOG_MIN_RECORD);
  ASSERT_EQ(0u, ReadLogRecord(&s.journal, ended));
  EXPECT_EQ(LOG_MIN_RECORD, uint32_t{RecordHead(&s.journal)->length});
  EXPECT_EQ(RequestCode('E', 'T'), uint16_t{RecordHead(&s.journal)->operation});
  EXPECT_EQ(0u, uint32_t{RecordHead(&s.journal)->fileNameLength});
  EXPECT_EQ(1024u, uint32_t{RecordHead(&s.journal)->previous});
  EXPECT_EQ(1024u, fileWord(journalPath(), 40)) << "the unit stays open on disk until its records are durable";
  ASSERT_EQ(0u, FlushJournals(&s.journal));
  EXPECT_EQ(0u, fileWord(journalPath(), 40)) << "the sync after the commit clears the word on disk";
  uint32_t at = 0;
  ASSERT_EQ(0u, WriteLogRecord(&s.journal, 1, 0, RequestCode('E', 'T'), nullptr, nullptr, 0, 0, &at));
  EXPECT_EQ(LOG_MIN_RECORD, fileWord(journalPath(), at)) << "an end record";
  EXPECT_EQ(ended + LOG_MIN_RECORD, at);
  ASSERT_EQ(0u, ReadLogRecord(&s.journal, at));
  EXPECT_EQ(REPLY_LB, ReadLogRecord(&s.journal, at + 4)) << "not the start of a record";
  ASSERT_EQ(0u, ReadLogRecordBefore(&s.journal, at));
  EXPECT_EQ(ended, at - RecordHead(&s.journal)->length);
  ASSERT_EQ(0u, ReadLogRecordBefore(&s.journal, ended));
  EXPECT_EQ(length, uint32_t{RecordHead(&s.journal)->length});
}

TEST_F(JournalTest, EndScan) {
  struct Case {
    const char* name;
    int damage;  // 0 none, 1 trailing length, 2 a byte inside, 3 a short length, 4 kind byte
    bool lastTaken;
  } cases[] = {
      {"behind the header's end", 0, true},
      {"trailing length differs", 1, false},
      {"torn inside, lengths intact", 2, false},
      {"length below the smallest record", 3, false},
      {"kind byte rewritten", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = freshDirectory(std::string("scan") + std::to_string(c.damage));
    makeBankSet(dir);
    std::vector<uint32_t> positions;
    uint32_t end = writeTwoUnits(&positions);
    // The journal's last record: the second unit's end record.
    uint32_t length = fileWord(journalPath(), end - 4), last = end - length;
    // The header's end as it was before the records were written.
    patchWord(journalPath(), 28, 1024);
    patchWord(journalPath(), 24, 1024);
    if (c.damage == 1) patchWord(journalPath(), end - 4, length + 4);
    if (c.damage == 2) patchFile(journalPath(), last + length / 2, "X", 1);
    if (c.damage == 3) {
      patchWord(journalPath(), last, 20);
      patchWord(journalPath(), last + 16, 20);
    }
    if (c.damage == 4) patchFile(journalPath(), last + 4, "\x02", 1);
    BankServer s;
    ASSERT_EQ(0u, openJournal(&s));
    EXPECT_EQ(c.lastTaken ? end : last, +s.journal.header.end);
  }
}

TEST_F(JournalTest, ResetErasesTheOldGeneration) {
  std::vector<uint32_t> positions;
  uint32_t end = writeTwoUnits(&positions);
  BankServer s;
  ASSERT_EQ(0u, openJournal(&s));
  ASSERT_EQ(end, +s.journal.header.end);
  ASSERT_EQ(0u, ResetJournal(&s.journal));
  EXPECT_EQ(1024u, +s.journal.header.end);
  EXPECT_EQ(LOG_FLAG_RESET, s.journal.header.flags & 0xC000);
  CloseJournals(&s.journal);
  EXPECT_EQ(0u, fileWord(journalPath(), positions[0])) << "no record of the old generation is left";
  EXPECT_EQ(64u * 256, std::filesystem::file_size(journalPath())) << "cut to the initial size";
  // The header's end still behind: the scan finds nothing to take in.
  BankServer again;
  ASSERT_EQ(0u, openJournal(&again));
  EXPECT_EQ(1024u, +again.journal.header.end);
}

// A journal emptied by its reset keeps the number of its last mirrored record, so that the
// numbering goes on from there and a partner's handshake can compare it.
TEST_F(JournalTest, AResetKeepsTheLastMirroringNumber) {
  BankServer s;
  ASSERT_EQ(0u, s.start());
  ASSERT_EQ(0u, s.open());
  s.journal.numberRecords = true;
  for (int n = 1; n <= 2; ++n) {
    std::string r = bankRecord(ACCOUNTS, n, "HOLDER");
    uint32_t number = 0;
    ASSERT_EQ(0u, InsertRecord(&s.fs, 0, ACCOUNTS, r.data(), 100, &number));
    ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
  }
  uint32_t last = s.journal.mirrorSequence;
  ASSERT_GE(last, 4u);  // an insert and an end per unit
  ASSERT_EQ(0u, ResetJournal(&s.journal));
  EXPECT_EQ(last, s.journal.header.mirrorSequence);
  std::string r = bankRecord(ACCOUNTS, 3, "HOLDER");
  uint32_t number = 0;
  ASSERT_EQ(0u, InsertRecord(&s.fs, 0, ACCOUNTS, r.data(), 100, &number));
  ASSERT_EQ(0u, ReadLogRecord(&s.journal, LOG_HEADER_SIZE));
  uint32_t sequence = RecordHead(&s.journal)->sequence;  // a packed field: copied, not bound
  EXPECT_EQ(last + 1, sequence) << "numbering goes on after the reset";
  ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
  ShutdownFiles(&s.fs);
  std::ifstream file(journalPath(), std::ios::binary);
  uint32_t kept = 0;
  file.seekg(1016);
  file.read(reinterpret_cast<char*>(&kept), 4);
  EXPECT_EQ(last, kept) << "header offset 1016 on disk";
}

TEST_F(JournalTest, StartupCodes) {
  struct Case {
    const char* name;
    uint32_t code;
    void (*damage)(const std::string& dir);
    bool two;
  } cases[] = {
      {"LOG.DAT missing", 150, [](const std::string& d) { std::filesystem::remove(d + "/LOG.DAT"); }, false},
      {"another configuration", 153, [](const std::string& d) { patchFile(d + "/LOG.DAT", 7, "\x05OTHER", 6); }, false},
      {"magic", 168, [](const std::string& d) { patchFile(d + "/LOG.DAT", 3, "&LOX", 4); }, false},
      {"format byte", 168, [](const std::string& d) { patchFile(d + "/LOG.DAT", 2, "\x26", 1); }, false},
      {"LOG2.DAT missing", 173, [](const std::string&) {}, true},
      {"journal 1 length word", 174, [](const std::string& d) { patchFile(d + "/LOG.DAT", 1022, "\x01\x04", 2); }, false},
      {"journal 2 length word", 175,
       [](const std::string& d) {
         std::filesystem::copy_file(d + "/LOG.DAT", d + "/LOG2.DAT");
         patchFile(d + "/LOG2.DAT", 0, "\x01\x04", 2);
       }, true},
      {"reset unfinished", 176,
       [](const std::string& d) {
         patchFile(d + "/LOG.DAT", 38, "\x00\x40", 2);
         patchWord(d + "/LOG.DAT", 24, 0);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = freshDirectory(std::string("code") + std::to_string(c.code) + c.name[0]);
    makeBankSet(dir);
    c.damage(dir);
    BankServer s;
    EXPECT_EQ(c.code, s.start(c.two ? std::vector<const char*>{"/L:2"} : std::vector<const char*>{}));
  }
}

TEST_F(JournalTest, TwoJournalsAfterACrashBetweenTheirHeaders) {
  std::filesystem::copy_file(journalPath(), dir + "/LOG2.DAT");
  {
    BankServer s;
    ASSERT_EQ(0u, s.start({"/L:2"}));
    ASSERT_EQ(0u, s.open());
    std::string r = bankRecord(ACCOUNTS, 1, "HOLDER");
    uint32_t number = 0;
    ASSERT_EQ(0u, InsertRecord(&s.fs, 0, ACCOUNTS, r.data(), 100, &number));
    ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
    ShutdownFiles(&s.fs);
  }
  EXPECT_EQ(testReadFile(journalPath()), testReadFile(dir + "/LOG2.DAT")) << "the same writes";
  // Journal 2 one header write behind, without the last record: the later header wins.
  std::string second = testReadFile(dir + "/LOG2.DAT");
  uint32_t counter = fileWord(journalPath(), 32);
  patchWord(dir + "/LOG2.DAT", 32, counter - 1);
  patchWord(dir + "/LOG2.DAT", 28, 1024);
  patchWord(dir + "/LOG2.DAT", 1024, 0);
  BankServer s;
  ASSERT_EQ(0u, s.start({"/L:2"})) << s.progress;
  ShutdownFiles(&s.fs);
  EXPECT_EQ(testReadFile(journalPath()), testReadFile(dir + "/LOG2.DAT")) << "the other is rewritten";
  BankServer again;
  EXPECT_EQ(0u, again.start({"/L:2"}));
  ASSERT_EQ(0u, again.open());
  EXPECT_EQ(1u, liveRecords(again, ACCOUNTS).size());
}

TEST_F(JournalTest, UpdatesAreRefusedWithoutAJournal) {
  {
    std::filesystem::rename(journalPath(), dir + "/LOG.SAVE");
    BankServer s;
    EXPECT_EQ(150u, s.start()) << "starts without journals";
    EXPECT_FALSE(JournalUsable(&s.journal));
    for (uint8_t c : {CLASS_BATCH, CLASS_ONLINE, CLASS_FILE}) EXPECT_EQ(REPLY_E1, RefuseUnjournaled(&s.journal, c));
    for (uint8_t c : {CLASS_CONTROL, CLASS_FILE_SET}) EXPECT_EQ(0u, RefuseUnjournaled(&s.journal, c));
    ASSERT_EQ(0u, s.open());
    std::string r = bankRecord(ACCOUNTS, 1, "HOLDER");
    uint32_t number = 0;
    EXPECT_EQ(REPLY_E1, InsertRecord(&s.fs, 0, ACCOUNTS, r.data(), 100, &number));
    EXPECT_EQ(1u, +s.cfg.fileTable[ACCOUNTS]->data.header.nextUnit) << "nothing was written";
  }
  // The only journal fails while the server runs: it is dropped, and updates stop.
  std::filesystem::rename(dir + "/LOG.SAVE", journalPath());
  BankServer s(faultyFiles());
  ASSERT_EQ(0u, s.start());
  ASSERT_EQ(0u, s.open());
  faultPlan().failAtWrite = faultPlan().writes;
  faultPlan().error = 1117;
  std::string r = bankRecord(ACCOUNTS, 1, "HOLDER");
  uint32_t number = 0;
  EXPECT_EQ(REPLY_E1, InsertRecord(&s.fs, 0, ACCOUNTS, r.data(), 100, &number));
  EXPECT_FALSE(JournalUsable(&s.journal));
  EXPECT_EQ(REPLY_E1, RefuseUnjournaled(&s.journal, CLASS_ONLINE));
  EXPECT_EQ(REPLY_E1, InsertRecord(&s.fs, 0, ACCOUNTS, r.data(), 100, &number));
  EXPECT_EQ(1u, +s.cfg.fileTable[ACCOUNTS]->data.header.nextUnit) << "nothing was written";
}

// After a failure on another file the journals reopen: a dropped journal that opens again
// takes the records it missed from the one that holds every write, so that both hold the
// same bytes and updates go on.
TEST_F(JournalTest, DroppedJournalsComeBackInStep) {
  struct Case {
    const char* name;
    bool two;
    std::vector<int> dropped;  // journals dropped in this order, each at its next write
    uint8_t status;
  } cases[] = {
      {"the only journal", false, {0}, 1},
      {"journal 2, journal 1 went on", true, {1}, 3},
      {"journal 1, journal 2 went on", true, {0}, 3},
      {"journal 1, then journal 2: the later one holds every write", true, {0, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = freshDirectory(std::string("back") + c.name[8] + std::to_string(c.dropped.size()));
    makeBankSet(dir);
    if (c.two) std::filesystem::copy_file(journalPath(), dir + "/LOG2.DAT");
    std::vector<const char*> args;
    if (c.two) args.push_back("/L:2");
    BankServer s(faultyFiles());
    ASSERT_EQ(0u, s.start(args));
    ASSERT_EQ(0u, s.open());
    int n = 0;
    auto insert = [&](uint32_t expected) {
      std::string r = bankRecord(ACCOUNTS, ++n, "HOLDER");
      uint32_t number = 0;
      EXPECT_EQ(expected, InsertRecord(&s.fs, 0, ACCOUNTS, r.data(), 100, &number)) << "record " << n;
      if (expected == 0) EXPECT_EQ(0u, CommitUnit(&s.fs, 0));
    };
    insert(0);
    for (int k : c.dropped) {
      // The header write of the unit's first record goes to journal 1, then journal 2.
      faultPlan().failAtWrite = faultPlan().writes + (k == 1 && s.journal.inUse[0] ? 1 : 0);
      std::string r = bankRecord(ACCOUNTS, ++n, "HOLDER");
      uint32_t number = 0;
      EXPECT_NE(0u, InsertRecord(&s.fs, 0, ACCOUNTS, r.data(), 100, &number));
      EXPECT_FALSE(s.journal.inUse[k]);
      BackOutOpenUnit(&s.fs, 0);
      if (JournalUsable(&s.journal)) insert(0);
    }
    uint8_t left = c.status;
    for (int k : c.dropped) left = uint8_t(left & ~(1u << k));
    EXPECT_EQ(left, JournalStatus(&s.journal));
    EXPECT_TRUE(ReopenJournals(&s.journal));
    EXPECT_EQ(c.status, JournalStatus(&s.journal));
    EXPECT_FALSE(ReopenJournals(&s.journal)) << "every journal is in use";
    for (uint32_t at = LOG_HEADER_SIZE; at < s.journal.header.end; at += RecordHead(&s.journal)->length)
      ASSERT_EQ(0u, ReadLogRecord(&s.journal, at)) << "every record is whole, at " << at;
    insert(0);
    ASSERT_EQ(0u, ShutdownFiles(&s.fs));
    if (c.two) EXPECT_TRUE(testReadFile(journalPath()) == testReadFile(dir + "/LOG2.DAT"));
    EXPECT_FALSE(ReopenJournals(&s.journal)) << "closed journals stay closed";
    EXPECT_FALSE(JournalUsable(&s.journal));
    BankServer again;
    ASSERT_EQ(0u, again.start(args)) << again.progress;
    ASSERT_EQ(0u, again.open());
    EXPECT_EQ(size_t(n - c.dropped.size()), liveRecords(again, ACCOUNTS).size());
  }
}

// Journal 1 fails the record that journal 2 took: the request ends "E1", and the record left
// in journal 2 behind its end is not taken in by the next start's end scan, so the change
// the client was told failed is not redone (the unit it was in commits without it).
TEST_F(JournalTest, ARecordOnlyTheSecondJournalTookIsNotRedone) {
  std::filesystem::copy_file(journalPath(), dir + "/LOG2.DAT");
  {
    BankServer s(faultyFiles());
    ASSERT_EQ(0u, s.start({"/L:2"}));
    ASSERT_EQ(0u, s.open());
    uint32_t number = 0;
    std::string first = bankRecord(ACCOUNTS, 1, "KEPT"), second = bankRecord(ACCOUNTS, 2, "FAILED");
    ASSERT_EQ(0u, InsertRecord(&s.fs, 0, ACCOUNTS, first.data(), 100, &number));
    faultPlan().sparedHandle = s.journal.file[1].handle;
    faultPlan().failAtWrite = faultPlan().writes;
    EXPECT_EQ(uint32_t{REPLY_E1}, InsertRecord(&s.fs, 0, ACCOUNTS, second.data(), 100, &number));
    EXPECT_FALSE(s.journal.inUse[0]);
    ASSERT_TRUE(s.journal.inUse[1]);
    EXPECT_EQ(0u, CommitUnit(&s.fs, 0));
    ASSERT_EQ(0u, ShutdownFiles(&s.fs));
  }
  BankServer again;
  ASSERT_EQ(0u, again.start({"/L:2"})) << again.progress;
  ASSERT_EQ(0u, again.open());
  std::map<std::string, std::string> live = liveRecords(again, ACCOUNTS);
  EXPECT_EQ(1u, live.size());
  EXPECT_EQ(1u, live.count("00000001"));
}

TEST_F(JournalTest, StatisticsFileAtShutdown) {
  BankServer s;
  ASSERT_EQ(0u, s.start({"/E", "/S:2"}));
  ASSERT_EQ(0u, s.open());
  // Slots 0 and 1 are listed ("01", "02"); slot 2 signed on as "03"; the session slots follow.
  s.cfg.workstations[2].id = ('0' << 8) | '3';
  std::vector<SlotStatistics> counts(s.cfg.workstations.size() + 2);
  CountRequest(&counts[2], STATS_INSERT, true);
  CountRequest(&counts[2], STATS_INSERT, true);
  CountRequest(&counts[2], STATS_BACKOUT, false);
  for (int i = 0; i < 65537; ++i) CountRequest(&counts[s.cfg.workstations.size() + 1], STATS_READ, true);
  s.fs.statistics = &counts;
  ASSERT_EQ(0u, ShutdownFiles(&s.fs));
  ASSERT_EQ(12u, s.fs.statisticsFile.size()) << s.fs.statisticsFile;
  EXPECT_EQ(".EST", s.fs.statisticsFile.substr(8));
  std::string bytes = testReadFile(dir + "/" + s.fs.statisticsFile);
  ASSERT_EQ(2u + 3 * 26 + 2 * 24, bytes.size());
  EXPECT_EQ(3, bytes[0]);
  const char* third = bytes.data() + 2 + 2 * 26;
  EXPECT_EQ('0', third[0]);
  EXPECT_EQ('3', third[1]);
  uint16_t c[12];
  std::memcpy(c, third + 2, sizeof c);
  EXPECT_EQ(2, c[3]) << "IS good";
  EXPECT_EQ(1, c[8]) << "RB failed";
  std::memcpy(c, bytes.data() + 2 + 3 * 26 + 24, sizeof c);
  EXPECT_EQ(1, c[11]) << "reads of the second session slot, modulo 65,536";
}

TEST_F(JournalTest, ReopenRequest) {
  BankServer s;
  ASSERT_EQ(0u, s.start());
  ASSERT_EQ(0u, s.open());
  EXPECT_EQ(REPLY_YO, ReopenJournalsRequest(&s.fs, false, true, RecoveryReport{}).code);
  // An I/O error was reported and its text kept.
  s.journal.serverState = 2;
  s.layer.keptJournalCode = 151;
  std::snprintf(s.layer.keptJournalText, sizeof s.layer.keptJournalText, "%s", "1D C:\\LOG.DAT");
  ReopenAnswer kept = ReopenJournalsRequest(&s.fs, false, true, RecoveryReport{});
  EXPECT_EQ(0x01005480u + 151, kept.code);
  EXPECT_EQ("1D C:\\LOG.DAT", kept.text);
  EXPECT_EQ(1, s.journal.serverState);
  EXPECT_EQ(REPLY_UPLUS, ReopenJournalsRequest(&s.fs, true, true, RecoveryReport{}).code);
  EXPECT_EQ(REPLY_UPLUS, ReopenJournalsRequest(&s.fs, false, false, RecoveryReport{}).code);
  EXPECT_EQ(0u, ReopenJournalsRequest(&s.fs, false, true, RecoveryReport{}).code);
  EXPECT_EQ(0, s.journal.serverState);
  EXPECT_TRUE(JournalUsable(&s.journal));
  // A reopening that fails keeps its code for the next "OL".
  s.journal.serverState = 1;
  std::filesystem::rename(journalPath(), dir + "/LOG.SAVE");
  EXPECT_EQ(0u, ReopenJournalsRequest(&s.fs, false, true, RecoveryReport{}).code);
  EXPECT_EQ(2, s.journal.serverState);
  EXPECT_EQ(0x01005480u + 150, ReopenJournalsRequest(&s.fs, false, true, RecoveryReport{}).code);
}

// Syncs counted, and held at a gate the test opens.
struct SyncGate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = true;
  std::atomic<int> syncs{0};
  std::atomic<int> ended{0};  // syncs that returned
};
SyncGate& syncGate() {
  static SyncGate gate;
  return gate;
}
const HostFileMethods* gatedFiles() {
  static HostFileMethods methods = [] {
    HostFileMethods m = *hostFiles();
    m.sync = [](int handle) {
      SyncGate& g = syncGate();
      g.syncs++;
      std::unique_lock<std::mutex> hold(g.lock);
      g.opened.wait(hold, [&g] { return g.open; });
      uint32_t error = hostFiles()->sync(handle);
      g.ended++;
      return error;
    };
    return m;
  }();
  return &methods;
}

// The file's first change writes its header with a sync of its own: one unit committed and
// flushed before what a test counts. number: the record's.
void commitFirstUnit(BankServer& s, uint32_t* number) {
  std::string first = bankRecord(ACCOUNTS, 100, "FIRST");
  ASSERT_EQ(0u, InsertRecord(&s.fs, 20, ACCOUNTS, first.data(), 100, number));
  ASSERT_EQ(0u, CommitUnit(&s.fs, 20));
  ASSERT_EQ(0u, FlushJournals(&s.journal));
}

// Ten units of ten slots end while the sync thread is held in the sync of the first one's
// records: they share the next sync, and each is answered once a sync that began after its
// end record was written has ended. The header that closes a unit goes only after its
// records are durable, and no sync of its own runs for it.
TEST_F(JournalTest, UnitEndsShareTheSyncsAndAreAnsweredOnceTheirEndRecordsAreDurable) {
  constexpr uint32_t UNITS = 10;
  BankServer s(gatedFiles());
  ASSERT_EQ(0u, s.start());
  ASSERT_EQ(0u, s.open());
  struct Released {
    std::mutex lock;
    std::vector<std::pair<uint32_t, int>> nodes;  // slot, the syncs ended then (-1: failed)
  } released;
  JournalSyncer syncer;
  syncer.context = &released;
  syncer.release = [](void* context, RequestNode* node, bool failed) {
    auto* r = static_cast<Released*>(context);
    std::lock_guard<std::mutex> hold(r->lock);
    r->nodes.push_back({node->arrival, failed ? -1 : syncGate().ended.load()});
  };
  int startedAtEnd[UNITS] = {};
  RequestNode nodes[UNITS] = {};
  uint32_t at = 0;
  ASSERT_NO_FATAL_FAILURE(commitFirstUnit(s, &at));
  syncGate().open = false;
  StartJournalSyncer(&syncer, &s.journal, gatedFiles());
  int before = syncGate().syncs;
  for (uint32_t u = 0; u < UNITS; ++u) {
    std::string r = bankRecord(ACCOUNTS, static_cast<int>(u + 1), "HOLDER");
    uint32_t number = 0;
    ASSERT_EQ(0u, InsertRecord(&s.fs, u, ACCOUNTS, r.data(), 100, &number));
    s.journal.endQueued = false;
    ASSERT_EQ(0u, CommitUnit(&s.fs, u));
    ASSERT_TRUE(s.journal.endQueued);
    nodes[u].arrival = u;
    startedAtEnd[u] = syncGate().syncs;
    ASSERT_TRUE(WaitForDurable(&s.journal, &nodes[u])) << "unit " << u;
    EXPECT_NE(0u, fileWord(journalPath(), 40 + 4 * u)) << "unit " << u << " is open on disk until its records are durable";
  }
  {
    std::lock_guard<std::mutex> hold(syncGate().lock);
    syncGate().open = true;
  }
  syncGate().opened.notify_all();
  // The request loop's part: each closing header once the records are durable.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
    WriteDurableEnds(&s.journal);
    {
      std::lock_guard<std::mutex> hold(released.lock);
      if (released.nodes.size() == UNITS) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(UNITS, released.nodes.size());
  // A sync that began before the end record was written does not cover it.
  for (const auto& [slot, ended] : released.nodes)
    EXPECT_GT(ended, startedAtEnd[slot]) << "slot " << slot << " answered before a sync covered its end";
  // The first unit's records, the nine others' records: two syncs, none for the headers.
  EXPECT_LE(syncGate().syncs - before, 2);
  StopJournalSyncer(&syncer, &s.journal);
  // The closing headers went with no sync of their own; the next one makes them durable.
  ASSERT_EQ(0u, FlushJournals(&s.journal));
  for (uint32_t u = 0; u < UNITS; ++u) EXPECT_EQ(0u, fileWord(journalPath(), 40 + 4 * u)) << "unit " << u;
  ShutdownFiles(&s.fs);
}

// Units end while the loop holds the syncs back for requests queued behind them: no sync
// starts until the loop lets go, then one sync carries all their records and answers them
// all. A sync the loop itself waits for is not held back.
TEST_F(JournalTest, SyncsHeldBackForQueuedRequestsCarryTheirEnds) {
  constexpr uint32_t UNITS = 5;
  BankServer s(gatedFiles());
  ASSERT_EQ(0u, s.start());
  ASSERT_EQ(0u, s.open());
  uint32_t at = 0;
  ASSERT_NO_FATAL_FAILURE(commitFirstUnit(s, &at));
  std::atomic<uint32_t> released{0};
  JournalSyncer syncer;
  syncer.context = &released;
  syncer.release = [](void* context, RequestNode*, bool failed) {
    if (!failed) ++*static_cast<std::atomic<uint32_t>*>(context);
  };
  syncer.holdBackLimit = std::chrono::hours(1);  // only the loop lets the sync go here
  StartJournalSyncer(&syncer, &s.journal, gatedFiles());
  RequestNode nodes[UNITS + 1] = {};
  auto endUnit = [&](uint32_t u) {
    std::string r = bankRecord(ACCOUNTS, static_cast<int>(u + 1), "HOLDER");
    uint32_t number = 0;
    ASSERT_EQ(0u, InsertRecord(&s.fs, u, ACCOUNTS, r.data(), 100, &number));
    ASSERT_EQ(0u, CommitUnit(&s.fs, u));
    ASSERT_TRUE(WaitForDurable(&s.journal, &nodes[u])) << "unit " << u;
  };
  auto closeUnits = [&](uint32_t count) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         released < count && std::chrono::steady_clock::now() < end;) {
      WriteDurableEnds(&s.journal);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  int before = syncGate().syncs;
  HoldSyncsBack(&s.journal, true);
  for (uint32_t u = 0; u < UNITS; ++u) endUnit(u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(before, syncGate().syncs) << "a sync started while the loop held it back";
  EXPECT_EQ(0u, released.load());
  HoldSyncsBack(&s.journal, false);
  closeUnits(UNITS);
  EXPECT_EQ(UNITS, released.load());
  EXPECT_EQ(before + 1, syncGate().syncs) << "one sync for the records of all";
  // Held back again: the loop's own wait for a sync goes through.
  HoldSyncsBack(&s.journal, true);
  endUnit(UNITS);
  ASSERT_EQ(0u, FlushJournals(&s.journal));
  HoldSyncsBack(&s.journal, false);
  closeUnits(UNITS + 1);
  EXPECT_EQ(UNITS + 1, released.load());
  StopJournalSyncer(&syncer, &s.journal);
  ShutdownFiles(&s.fs);
}

// Every write and sync handed to the kernel, in order, with the journal's syncs held at the
// gate.
struct OrderLog {
  std::mutex lock;
  std::map<int, std::string> paths;
  struct Event {
    char what;  // 'w' a write, 'S' a sync ended
    bool journal;
    std::string path;
  };
  std::vector<Event> events;
};
OrderLog& orderLog() {
  static OrderLog log;
  return log;
}
bool journalHandle(int handle) {
  std::lock_guard<std::mutex> hold(orderLog().lock);
  const std::string& p = orderLog().paths[handle];
  return p.size() >= 7 && p.compare(p.size() - 7, 7, "LOG.DAT") == 0;
}
void logEvent(char what, int handle) {
  bool journal = journalHandle(handle);
  std::lock_guard<std::mutex> hold(orderLog().lock);
  orderLog().events.push_back({what, journal, orderLog().paths[handle]});
}
const HostFileMethods* orderedFiles() {
  static HostFileMethods methods = [] {
    HostFileMethods m = *hostFiles();
    m.open = [](const char* path, uint32_t flags, int* handle) {
      uint32_t error = hostFiles()->open(path, flags, handle);
      if (!error) {
        std::lock_guard<std::mutex> hold(orderLog().lock);
        orderLog().paths[*handle] = path;
      }
      return error;
    };
    m.writeAt = [](int handle, const void* bytes, uint32_t n, uint64_t offset, uint32_t* done) {
      logEvent('w', handle);
      return hostFiles()->writeAt(handle, bytes, n, offset, done);
    };
    m.sync = [](int handle) {
      if (journalHandle(handle)) {
        SyncGate& g = syncGate();
        std::unique_lock<std::mutex> hold(g.lock);
        g.opened.wait(hold, [&g] { return g.open; });
      }
      uint32_t error = hostFiles()->sync(handle);
      logEvent('S', handle);
      return error;
    };
    return m;
  }();
  return &methods;
}

// The write-ahead rule with the sync thread: while the journal's sync is stalled, units are
// changed and ended and their index pages written back, yet no data or index write reaches
// the kernel; the records read back as changed all the same. Once the sync ends, the held
// writes go, each behind a completed sync of the journal, and the files hold the units.
TEST_F(JournalTest, DataAndIndexWritesWaitForTheSyncOfTheirRecords) {
  BankServer s(orderedFiles());
  ASSERT_EQ(0u, s.start());
  ASSERT_EQ(0u, s.open());
  uint32_t firstNumber = 0;
  ASSERT_NO_FATAL_FAILURE(commitFirstUnit(s, &firstNumber));
  JournalSyncer syncer;
  syncer.release = [](void*, RequestNode*, bool) {};
  syncGate().open = false;
  StartJournalSyncer(&syncer, &s.journal, orderedFiles());
  {
    std::lock_guard<std::mutex> hold(orderLog().lock);
    orderLog().events.clear();
  }
  std::map<std::string, std::string> expected = liveRecords(s, ACCOUNTS);
  for (uint32_t u = 0; u < 6; ++u) {
    std::string r = bankRecord(ACCOUNTS, static_cast<int>(u + 1), "HOLDER");
    uint32_t number = 0;
    ASSERT_EQ(0u, InsertRecord(&s.fs, u, ACCOUNTS, r.data(), 100, &number));
    expected[r.substr(0, 8)] = r;
    if (u == 3) {
      std::string changed = bankRecord(ACCOUNTS, 100, "CHANGED");
      ASSERT_EQ(0u, ReplaceRecord(&s.fs, u, ACCOUNTS, firstNumber, changed.data(), 100));
      expected[changed.substr(0, 8)] = changed;
    }
    ASSERT_EQ(0u, CommitUnit(&s.fs, u));
  }
  uint32_t error = 0;
  while (LazyWriteBack(&s.cache, &error)) ASSERT_EQ(0u, error);
  SyncSoon(&s.journal);  // as the idle loop asks; the sync waits at the gate
  EXPECT_GT(HeldWriteCount(&s.layer), 0u);
  EXPECT_EQ(expected, liveRecords(s, ACCOUNTS)) << "reads see the writes held";
  {
    std::lock_guard<std::mutex> hold(orderLog().lock);
    for (const auto& e : orderLog().events) {
      EXPECT_TRUE(e.journal) << "a " << e.what << " of " << e.path << " while the journal's sync is stalled";
    }
  }
  {
    std::lock_guard<std::mutex> hold(syncGate().lock);
    syncGate().open = true;
  }
  syncGate().opened.notify_all();
  // The request loop's part after each sync: the headers, then the writes the sync covered.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < end && HeldWriteCount(&s.layer) > 0;) {
    WriteDurableEnds(&s.journal);
    ASSERT_EQ(0u, DrainHeldWrites(&s.layer));
    if (HeldWriteCount(&s.layer) > 0) SyncSoon(&s.journal);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(0u, HeldWriteCount(&s.layer));
  StopJournalSyncer(&syncer, &s.journal);
  {
    std::lock_guard<std::mutex> hold(orderLog().lock);
    bool journalSynced = false;
    int dataWrites = 0;
    for (const auto& e : orderLog().events) {
      if (e.what == 'S' && e.journal) journalSynced = true;
      if (e.what == 'w' && !e.journal) {
        ++dataWrites;
        EXPECT_TRUE(journalSynced) << "a write of " << e.path << " before the journal's sync";
      }
    }
    EXPECT_GT(dataWrites, 0);
  }
  ShutdownFiles(&s.fs);
  BankServer again;
  ASSERT_EQ(0u, again.start());
  ASSERT_EQ(0u, again.open());
  EXPECT_EQ(expected, liveRecords(again, ACCOUNTS));
  expectIndexesMatchData(again);
}

}  // namespace
