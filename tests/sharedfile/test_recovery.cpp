// Start-up recovery: a unit left open at shutdown is backed out even though the files'
// journal positions passed it, a unit's records carry kinds 2 and 1 after its backout, a
// clean journal needs no work, a missing data file is made and indexed, duplicate keys and
// damaged free chains are found, every start-up code from 144 to 176 comes from a file set
// made so, and opening the file set after a journal reset keeps the next changes redoable.
#include "sharedfile/server/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sharedfile/server/requests.h"
#include "tests/sharedfile/bankset.h"
#include "tests/sharedfile/faultfiles.h"

namespace {

struct RecoveryTest : ::testing::Test {
  std::string dir;
  void SetUp() override {
    dir = freshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
    makeBankSet(dir);
  }
  std::string journalPath() const { return dir + "/LOG.DAT"; }
};

uint32_t insert(BankServer& s, uint32_t slot, uint32_t file, int n, const std::string& text) {
  std::string r = bankRecord(file, n, text);
  uint32_t number = 0;
  EXPECT_EQ(0u, InsertRecord(&s.fs, slot, file, r.data(), static_cast<uint32_t>(r.size()), &number));
  return number;
}

TEST_F(RecoveryTest, UnitOpenAtShutdownIsBackedOut) {
  {
    BankServer s;
    ASSERT_EQ(0u, s.start());
    ASSERT_EQ(0u, s.open());
    insert(s, 0, ACCOUNTS, 1, "OPEN UNIT");
    ShutdownFiles(&s.fs);  // "ES": the files' journal positions move past the open unit
  }
  EXPECT_EQ(fileWord(journalPath(), 28), fileWord(dir + "/DATA/ACCOUNTS.DAT", 8));
  BankServer first;
  EXPECT_EQ(RECOVERY_BACKED_OUT, first.start());
  EXPECT_EQ(1u, first.recovery.backedOut);
  BankServer second;
  ASSERT_EQ(0u, second.start());
  ASSERT_EQ(0u, second.open());
  EXPECT_TRUE(liveRecords(second, ACCOUNTS).empty()) << "the open unit left nothing";
  expectIndexesMatchData(second);
}

TEST_F(RecoveryTest, BackoutMarksAndRestores) {
  uint32_t a = 0, b = 0;
  {
    BankServer s;
    ASSERT_EQ(0u, s.start());
    ASSERT_EQ(0u, s.open());
    a = insert(s, 0, ACCOUNTS, 1, "ALICE");
    b = insert(s, 0, ACCOUNTS, 2, "BOB");
    insert(s, 0, NOTES, 1, "NOTE");
    ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
    for (int i = 0; i < 20 && CheckpointStep(&s.fs) == 0; ++i) {
    }
    // A unit of "IS", "RP", "DL" on three records, never ended; the server dies.
    insert(s, 5, ACCOUNTS, 3, "CAROL");
    std::string changed = bankRecord(ACCOUNTS, 1, "ALICE SMITH");
    ASSERT_EQ(0u, ReplaceRecord(&s.fs, 5, ACCOUNTS, a, changed.data(), 100));
    ASSERT_EQ(0u, DeleteRecord(&s.fs, 5, ACCOUNTS, b));
  }
  std::vector<uint32_t> records;
  for (uint32_t p = fileWord(journalPath(), 40 + 4 * 5); p != 0 && records.size() < 3;) {
    records.push_back(p);
    p += fileWord(journalPath(), p);
  }
  ASSERT_EQ(3u, records.size());
  BankServer s;
  EXPECT_EQ(RECOVERY_BACKED_OUT, s.start());
  std::string bytes = testReadFile(journalPath());
  EXPECT_EQ(1, bytes[records[0] + 4]) << "IS";
  EXPECT_EQ(1, bytes[records[1] + 4]) << "RP";
  EXPECT_EQ(2, bytes[records[2] + 4]) << "DL, the first handled";
  EXPECT_EQ(0u, fileWord(journalPath(), 40 + 4 * 5)) << "the slot's word is cleared";
  BankServer again;
  ASSERT_EQ(0u, again.start());
  ASSERT_EQ(0u, again.open());
  auto accounts = liveRecords(again, ACCOUNTS);
  ASSERT_EQ(2u, accounts.size());
  EXPECT_EQ(bankRecord(ACCOUNTS, 1, "ALICE"), accounts["00000001"]);
  EXPECT_EQ(bankRecord(ACCOUNTS, 2, "BOB"), accounts["00000002"]);
  expectIndexesMatchData(again);
}

TEST_F(RecoveryTest, CleanJournalNeedsNoWork) {
  {
    BankServer s;
    ASSERT_EQ(0u, s.start());
    ASSERT_EQ(0u, s.open());
    insert(s, 0, ACCOUNTS, 1, "ALICE");
    ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
    ShutdownFiles(&s.fs);
  }
  uint32_t stamp = fileWord(journalPath(), 20);
  BankServer s;
  ASSERT_EQ(0u, s.start());
  EXPECT_EQ(std::string::npos, s.progress.find("LR")) << s.progress;
  EXPECT_EQ(0u, s.recovery.redone);
  EXPECT_EQ(0u, s.recovery.rebuiltIndexes);
  EXPECT_EQ(stamp, fileWord(journalPath(), 20));
}

// A start-up that resets a grown journal (/L:1) leaves the files' journal positions past its
// new end. Opening the file set brings them back to the end, so that the changes journaled
// from there on are redone after a crash that lost them from the files.
TEST_F(RecoveryTest, OpeningTheFileSetMovesJournalPositionsBackToTheEnd) {
  makeBankSet(dir, 900);  // a journal of 230,400 bytes: beyond the size a reset waits for
  std::string accounts = dir + "/DATA/ACCOUNTS.DAT", notes = dir + "/DATA/NOTES.DAT";
  {
    BankServer s;
    ASSERT_EQ(0u, s.start());
    ASSERT_EQ(0u, s.open());
    insert(s, 0, ACCOUNTS, 1, "ALICE");
    insert(s, 0, NOTES, 1, "A NOTE");
    ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
    ASSERT_EQ(0u, ShutdownFiles(&s.fs));
  }
  ASSERT_GT(fileWord(accounts, 8), LOG_HEADER_SIZE);
  {
    BankServer s(faultyFiles());
    ASSERT_EQ(0u, s.start({"/L:1"}));
    ASSERT_EQ(LOG_HEADER_SIZE, s.journal.header.end) << "the start-up reset the journal";
    ASSERT_EQ(0u, s.open());
    EXPECT_EQ(LOG_HEADER_SIZE, fileWord(accounts, 8));
    EXPECT_EQ(LOG_HEADER_SIZE, fileWord(notes, 8));
    // From here on only the journal reaches the disk, and the process dies.
    faultPlan().sparedHandle = s.journal.file[0].handle;
    faultPlan().loseFromWrite = faultPlan().writes;
    insert(s, 0, ACCOUNTS, 2, "BOB");
    insert(s, 0, NOTES, 2, "A SECOND NOTE");
    ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
    ASSERT_EQ(0u, FlushJournals(&s.journal));
  }
  BankServer after;
  ASSERT_EQ(0u, after.start()) << after.progress;
  EXPECT_EQ(2u, after.recovery.redone);
  ASSERT_EQ(0u, after.open());
  EXPECT_EQ(1u, liveRecords(after, ACCOUNTS).count("00000002")) << "the committed insert is redone";
  EXPECT_EQ(1u, liveRecords(after, NOTES).count("00000002"));
  EXPECT_EQ(2u, liveRecords(after, ACCOUNTS).size());
  expectIndexesMatchData(after);
}

TEST_F(RecoveryTest, MissingDataFileIsMadeAndIndexed) {
  {
    BankServer s;
    ASSERT_EQ(0u, s.start());
    ASSERT_EQ(0u, s.open());
    insert(s, 0, NOTES, 1, "NOTE");
    ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
    ShutdownFiles(&s.fs);
  }
  std::filesystem::remove(dir + "/DATA/ACCOUNTS.DAT");
  BankServer s;
  ASSERT_EQ(0u, s.start());
  EXPECT_NE(std::string::npos, s.progress.find("F: C:\\DATA\\ACCOUNTS.DAT")) << s.progress;
  EXPECT_EQ(2u, s.recovery.rebuiltIndexes);
  ASSERT_EQ(0u, s.open());
  EXPECT_TRUE(liveRecords(s, ACCOUNTS).empty());
  EXPECT_EQ(1u, liveRecords(s, NOTES).size());
  expectIndexesMatchData(s);
}

// Two live records with one number, behind an index that must be rebuilt.
void makeDuplicate(const std::string& dir) {
  BankServer s;
  ASSERT_EQ(0u, s.start());
  ASSERT_EQ(0u, s.open());
  insert(s, 0, ACCOUNTS, 1, "ALICE");
  uint32_t b = insert(s, 0, ACCOUNTS, 2, "BOB");
  ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
  ShutdownFiles(&s.fs);
  patchFile(dir + "/DATA/ACCOUNTS.DAT", b * 104 + 4, "00000001", 8);
  patchFile(dir + "/DATA/ACCOUNTS.IX1", 21, "\x01", 1);
}

// A free chain whose two units point at each other.
void makeCycle(const std::string& dir) {
  BankServer s;
  ASSERT_EQ(0u, s.start());
  ASSERT_EQ(0u, s.open());
  uint32_t a = insert(s, 0, ACCOUNTS, 1, "ALICE");
  uint32_t b = insert(s, 0, ACCOUNTS, 2, "BOB");
  ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
  ASSERT_EQ(0u, DeleteRecord(&s.fs, 0, ACCOUNTS, a));
  ASSERT_EQ(0u, DeleteRecord(&s.fs, 0, ACCOUNTS, b));
  ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
  ShutdownFiles(&s.fs);
  patchWord(dir + "/DATA/ACCOUNTS.DAT", a * 104, b);
  patchWord(dir + "/DATA/ACCOUNTS.DAT", b * 104, a);
}

TEST_F(RecoveryTest, DuplicateKeysAndFreeChains) {
  makeDuplicate(dir);
  {
    BankServer s;
    EXPECT_EQ(RECOVERY_DUPLICATE_KEYS, s.start());
  }
  {
    BankServer s;
    EXPECT_EQ(RECOVERY_DUPLICATE_KEYS, s.start()) << "the index is still to be rebuilt";
  }
  {
    BankServer s;
    ASSERT_EQ(0u, s.start({"/W:3"})) << "the second record is freed";
    ASSERT_EQ(0u, s.open());
    EXPECT_EQ(1u, liveRecords(s, ACCOUNTS).size());
    expectIndexesMatchData(s);
  }

  dir = freshDirectory("cycle");
  makeBankSet(dir);
  makeCycle(dir);
  {
    BankServer c;
    EXPECT_EQ(RECOVERY_BAD_FREE_CHAIN, c.start()) << "the walk ends on the cycle";
    EXPECT_NE(std::string::npos, c.progress.find("BF: C:\\DATA\\ACCOUNTS.DAT"));
  }
  for (const char* sw : {"/N", "/R", ""}) {
    SCOPED_TRACE(sw);
    BankServer s;
    EXPECT_EQ(0u, s.start(*sw ? std::vector<const char*>{sw} : std::vector<const char*>{}))
        << "/N: not walked; /R: rebuilt; then sound";
  }
}

// An index whose free chain loops back on itself (its count still larger than the loop) would
// hand out the same page twice: the start walks the chains of the indexes it keeps, and
// rebuilds one whose chain is not sound.
TEST_F(RecoveryTest, AnIndexWhoseFreeChainLoopsIsRebuiltAtStart) {
  dir = freshDirectory("index_cycle");
  makeBankSet(dir, 4096);
  auto fill = [](BankServer& s, int from, int to, std::vector<uint32_t>* numbers) {
    for (int n = from; n <= to; ++n) numbers->push_back(insert(s, 0, ACCOUNTS, n, "HOLDER " + std::to_string(n)));
    ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
  };
  {
    BankServer s;
    ASSERT_EQ(0u, s.start());
    ASSERT_EQ(0u, s.open());
    std::vector<uint32_t> numbers;
    fill(s, 1, 300, &numbers);
    for (int i = 0; i < 280; ++i) ASSERT_EQ(0u, DeleteRecord(&s.fs, 0, ACCOUNTS, numbers[i]));
    ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
    ASSERT_EQ(0u, ShutdownFiles(&s.fs));
  }
  const std::string index = dir + "/DATA/ACCOUNTS.IX2";
  const uint32_t pageSize = GeometryOf(20).pageSize;
  uint32_t first = fileWord(index, 0), count = fileWord(index, 4);
  ASSERT_GE(count, 3u) << "the deletes freed too few pages";
  uint32_t second = fileWord(index, first * pageSize);
  patchWord(index, second * pageSize, first);
  BankServer again;
  ASSERT_EQ(0u, again.start());
  ASSERT_EQ(0u, again.open());
  std::vector<uint32_t> more;
  fill(again, 301, 600, &more);
  expectIndexesMatchData(again);
}

TEST_F(RecoveryTest, EveryStartupCode) {
  struct Case {
    uint32_t code;
    void (*make)(const std::string& dir);
    std::vector<const char*> args;
  } cases[] = {
      {144, [](const std::string& d) { std::filesystem::remove(d + "/CONFIGUR.DBD"); }, {}},
      {145, [](const std::string& d) { std::filesystem::remove(d + "/CONFIGUR.PCB"); }, {}},
      {149,
       [](const std::string& d) {
         SharedFileDescription changed = bankDescription();
         changed.files[0].recordLength = 120;
         writeBankConfiguration(d, changed);
       }, {}},
      {150, [](const std::string& d) { std::filesystem::remove(d + "/LOG.DAT"); }, {}},
      {152,
       [](const std::string&) {
         BankServer s;
         ASSERT_EQ(0u, s.start());
         ASSERT_EQ(0u, s.open());
         insert(s, 0, ACCOUNTS, 1, "OPEN");
       }, {}},
      {153, [](const std::string&) {}, {"/C:BANK"}},
      {154, [](const std::string&) {}, {"/L:4"}},
      {157, [](const std::string& d) { writeBytes(d + "/SERVICES.CFG", "&SRV"); }, {}},
      {167, makeCycle, {}},
      {168, [](const std::string& d) { patchFile(d + "/LOG.DAT", 3, "LOG&", 4); }, {}},
      {170, makeDuplicate, {}},
      {173, [](const std::string&) {}, {"/L:2"}},
      {174, [](const std::string& d) { patchFile(d + "/LOG.DAT", 0, "\x00\x00", 2); }, {}},
      {175,
       [](const std::string& d) {
         writeBytes(d + "/LOG2.DAT", testReadFile(d + "/LOG.DAT"));
         patchWord(d + "/LOG2.DAT", 1020, 0);
       }, {"/L:3"}},
      {176,
       [](const std::string& d) {
         patchFile(d + "/LOG.DAT", 38, "\x00\x40", 2);
         patchWord(d + "/LOG.DAT", 24, 0);
       }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    dir = freshDirectory("code" + std::to_string(c.code));
    makeBankSet(dir);
    c.make(dir);
    if (c.code == 153) {
      // A journal that took the name CONFIGUR, and a configuration now named BANK.
      SharedFileDescription bank = bankDescription();
      bank.configuration = "BANK";
      writeBytes(dir + "/BANK.DBD", databaseImage(bank));
      writeBytes(dir + "/BANK.PCB", viewImage(bank.views));
    }
    BankServer s;
    EXPECT_EQ(c.code, s.start(c.args));
  }
}

}  // namespace

namespace {

// The records of the journal in the current directory, in order.
std::vector<std::string> journalRecords(BankServer& s) {
  std::vector<std::string> out;
  for (uint32_t at = LOG_HEADER_SIZE; at < s.journal.header.end;) {
    EXPECT_EQ(0u, ReadLogRecord(&s.journal, at));
    out.emplace_back(reinterpret_cast<const char*>(s.journal.record.data()), s.journal.record.size());
    at += RecordHead(&s.journal)->length;
  }
  return out;
}

std::string accountNames(BankServer& s) {
  std::string text;
  for (const auto& [number, record] : liveRecords(s, ACCOUNTS)) text += record.substr(0, 20) + ",";
  for (const auto& [number, record] : liveRecords(s, NOTES)) text += record.substr(0, 20) + ",";
  return text;
}

}  // namespace

// A backup takes its primary's records into its journal and applies them. When the n-th write
// of an apply fails (for every n), the files shut with no journal position past the record,
// the records after it only reach the journal, and the next recovery (a takeover, or the
// next "GF") redoes them all: the files hold what the primary's hold.
TEST_F(RecoveryTest, APartnersRecordThatFailedToApplyIsRedoneByTheNextRecovery) {
  std::vector<std::string> records;
  std::string expected;
  {
    BankServer s;
    ASSERT_EQ(0u, s.start());
    ASSERT_EQ(0u, s.open());
    s.journal.numberRecords = true;  // as a primary writes it: the ends of units are records
    uint32_t alice = insert(s, 0, ACCOUNTS, 1, "ALICE");
    insert(s, 0, ACCOUNTS, 2, "BOB");
    ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
    std::string changed = bankRecord(ACCOUNTS, 1, "ALICE SMITH");
    ASSERT_EQ(0u, ReplaceRecord(&s.fs, 1, ACCOUNTS, alice, changed.data(), 100));
    insert(s, 1, NOTES, 1, "A LONG NOTE");
    ASSERT_EQ(0u, CommitUnit(&s.fs, 1));
    insert(s, 2, ACCOUNTS, 3, "CAROL");
    ASSERT_EQ(0u, BackOutOpenUnit(&s.fs, 2));
    records = journalRecords(s);
    expected = accountNames(s);
    ASSERT_EQ(0u, ShutdownFiles(&s.fs));
  }
  int failures = 0;
  for (int n = 0;; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    std::string backup = freshDirectory(std::string("backup") + std::to_string(n));
    makeBankSet(backup);
    if (HasFatalFailure()) return;
    bool failed = false;
    {
      BankServer s(faultyFiles());
      ASSERT_EQ(0u, s.start());
      ASSERT_EQ(0u, s.open());
      faultPlan().sparedHandle = s.journal.file[0].handle;
      faultPlan().writes = 0;
      faultPlan().failAtWrite = n;
      bool open = true;
      Journal& j = s.journal;
      for (const std::string& r : records) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(r.data());
        LogRecordHead head;
        std::memcpy(&head, bytes, sizeof head);
        uint16_t op = head.operation;
        bool update = op == RequestCode('I', 'S') || op == RequestCode('D', 'L') || op == RequestCode('R', 'P');
        bool end = op == RequestCode('E', 'T') || op == RequestCode('R', 'B') || op == RequestCode('C', 'P');
        if (update && j.header.firstRecord[head.slot] == 0) j.header.firstRecord[head.slot] = j.header.end;
        uint32_t at = 0;
        ASSERT_EQ(0u, AppendLogRecord(&j, bytes, static_cast<uint32_t>(r.size()), &at));
        if (end) EndOfUnit(&j, head.slot);
        if (ApplyPartnerRecord(&s.fs, at, open) != 0 && open) {
          // What the backup does: its files shut, its journal goes on.
          failed = true;
          open = false;
          faultPlan().failAtWrite = -1;
          ASSERT_EQ(0u, FlushJournals(&j));
          ShutdownFiles(&s.fs);
          ASSERT_EQ(0u, JournalOpen(&j, &s.layer, s.cfg));
          faultPlan().sparedHandle = j.file[0].handle;
        }
      }
      // The request loop writes the headers of the units that became durable.
      ASSERT_EQ(0u, FlushJournals(&j));
      if (open) ShutdownFiles(&s.fs);
      else CloseJournals(&j);
    }
    if (!failed) break;
    failures++;
    BankServer after;
    ASSERT_EQ(0u, after.start()) << after.progress;
    ASSERT_EQ(0u, after.open());
    EXPECT_EQ(expected, accountNames(after));
    expectIndexesMatchData(after);
  }
  EXPECT_GT(failures, 3);
}
