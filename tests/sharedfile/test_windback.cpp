// Winding a journal back to a position: the changes beyond it are undone record by record,
// units that began beyond it leave their slots, units that ended beyond it are open again
// (a backout beyond it undone), the indexes follow; a position between two records or a
// file emptied beyond it changes nothing. The server comes up on the result.
#include "sharedfile/server/windback.h"

#include <gtest/gtest.h>

#include "sharedfile/server/requests.h"
#include "tests/sharedfile/bankset.h"
#include "tests/sharedfile/faultfiles.h"

namespace {

uint32_t insert(BankServer& s, uint32_t slot, int n, const std::string& text) {
  std::string r = bankRecord(ACCOUNTS, n, text);
  uint32_t number = 0;
  EXPECT_EQ(0u, InsertRecord(&s.fs, slot, ACCOUNTS, r.data(), static_cast<uint32_t>(r.size()), &number));
  return number;
}

// Where the records of the journal that the wind-back starts from lie.
struct Marks {
  uint32_t committed = 0;     // end of a unit committed before everything else
  uint32_t secondUnit = 0;    // the first record of a unit of slot 1: "IS" CAROL
  uint32_t secondReplace = 0; // its "RP" of ALICE, then its "ET"
  uint32_t backedOut = 0;     // slot 3: "IS" DAVE, then "RP" of BOB, then "RB"
  uint32_t emptied = 0;       // a "ZD" of NOTES (only when asked)
  uint32_t end = 0;
};

// ALICE and BOB committed; slot 1 inserts CAROL and changes ALICE, committed; slot 3 inserts
// DAVE, changes BOB and backs its unit out; slot 2 inserts ERIN and stays open.
Marks writeJournal(BankServer& s, bool emptyNotes) {
  Marks m;
  Journal& j = s.journal;
  j.numberRecords = true;  // as the primary of a pair writes it: the ends of units are records
  uint32_t alice = insert(s, 0, 1, "ALICE");
  uint32_t bob = insert(s, 0, 2, "BOB");
  EXPECT_EQ(0u, CommitUnit(&s.fs, 0));
  m.committed = j.header.end;
  m.secondUnit = j.header.end;
  insert(s, 1, 3, "CAROL");
  m.secondReplace = j.header.end;
  std::string changed = bankRecord(ACCOUNTS, 1, "ALICE SMITH");
  EXPECT_EQ(0u, ReplaceRecord(&s.fs, 1, ACCOUNTS, alice, changed.data(), 100));
  EXPECT_EQ(0u, CommitUnit(&s.fs, 1));
  m.backedOut = j.header.end;
  insert(s, 3, 4, "DAVE");
  std::string bobChanged = bankRecord(ACCOUNTS, 2, "BOB JONES");
  EXPECT_EQ(0u, ReplaceRecord(&s.fs, 3, ACCOUNTS, bob, bobChanged.data(), 100));
  EXPECT_EQ(0u, BackOutOpenUnit(&s.fs, 3));
  if (emptyNotes) {
    m.emptied = j.header.end;
    EXPECT_EQ(0u, EmptyDataFile(&s.fs, 4, NOTES));
    EXPECT_EQ(0u, CommitUnit(&s.fs, 4));
  }
  insert(s, 2, 5, "ERIN");
  m.end = j.header.end;
  return m;
}

std::string names(BankServer& s) {
  std::string text;
  for (const auto& [number, record] : liveRecords(s, ACCOUNTS)) text += record.substr(8, record.find("  ") - 8) + ",";
  return text;
}

struct WindBackTest : ::testing::Test {
  std::string dir;
  void SetUp() override {
    dir = freshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
    makeBankSet(dir);
  }
};

TEST_F(WindBackTest, ChangesBeyondThePositionAreUndoneAndUnitsReopened) {
  struct Case {
    const char* what;
    uint32_t Marks::*position;
    std::string left;        // live names after the wind-back
    uint32_t slotOneWord;    // 1: the unit of slot 1 is open again at its first record
    std::string restarted;   // after a start, which backs out the units open there
  };
  const Case cases[] = {
      // Everything after the first unit: CAROL, DAVE and ERIN gone, ALICE and BOB as they were.
      {"to the end of the first unit", &Marks::committed, "ALICE,BOB,", 0, "ALICE,BOB,"},
      // Inside slot 1's unit: CAROL stays, her unit is open again, ALICE's change is undone.
      {"into a unit that ended beyond", &Marks::secondReplace, "ALICE,BOB,CAROL,", 1, "ALICE,BOB,"},
      // Inside slot 3's unit, backed out beyond: DAVE is there again and his unit open.
      {"into a unit backed out beyond", &Marks::backedOut, "ALICE SMITH,BOB,CAROL,DAVE,", 0,
       "ALICE SMITH,BOB,CAROL,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeBankSet(dir);
    Marks m;
    uint32_t position = 0;
    {
      BankServer s;
      ASSERT_EQ(0u, s.start());
      ASSERT_EQ(0u, s.open());
      m = writeJournal(s, false);
      position = m.*c.position;
      uint32_t status = 99;
      if (c.position == &Marks::backedOut) {
        // Just behind DAVE's "IS": his "RP", the unit's "RB" and ERIN's unit lie beyond.
        ASSERT_EQ(0u, ReadLogRecord(&s.journal, m.backedOut));
        position = m.backedOut + RecordHead(&s.journal)->length;
      }
      ASSERT_EQ(0u, WindBackJournal(&s.fs, position, &status));
      EXPECT_EQ(uint32_t{WIND_BACK_DONE}, status);
      const LogHeader& h = s.journal.header;
      EXPECT_EQ(position, uint32_t{h.end});
      EXPECT_LE(uint32_t{h.checkpoint}, position);
      for (auto& file : s.cfg.fileTable) EXPECT_LE(uint32_t{file->data.header.rootOrJournal}, position);
      EXPECT_EQ(0u, uint32_t{h.firstRecord[2]}) << "ERIN's unit began beyond";
      EXPECT_EQ(c.slotOneWord ? m.secondUnit : 0u, uint32_t{h.firstRecord[1]});
      EXPECT_EQ(c.position == &Marks::backedOut ? m.backedOut : 0u, uint32_t{h.firstRecord[3]});
      EXPECT_EQ(c.left, names(s));
      expectIndexesMatchData(s);
      ShutdownFiles(&s.fs);
    }
    // A start on the wound-back journal backs out what is open there and finds it sound.
    BankServer again;
    uint32_t code = again.start();
    EXPECT_TRUE(code == 0 || code == RECOVERY_BACKED_OUT) << code << again.progress;
    ASSERT_EQ(0u, again.open());
    EXPECT_EQ(position, uint32_t{again.journal.header.end});
    expectIndexesMatchData(again);
    EXPECT_EQ(c.restarted, names(again));
  }
}

// Nothing changes when the position is no record's start, or when a file was emptied beyond it.
TEST_F(WindBackTest, APositionBetweenRecordsOrAnEmptiedFileChangesNothing) {
  struct Case {
    const char* what;
    bool emptyNotes;
    uint32_t offset;  // bytes into the record at the position
    uint32_t status;
  };
  const Case cases[] = {
      {"between two records", false, 4, WIND_BACK_NOT_MET},
      {"a file emptied beyond", true, 0, WIND_BACK_EMPTIED_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeBankSet(dir);
    BankServer s;
    ASSERT_EQ(0u, s.start());
    ASSERT_EQ(0u, s.open());
    Marks m = writeJournal(s, c.emptyNotes);
    std::string before = names(s), journal = testReadFile(dir + "/LOG.DAT");
    LogHeader header = s.journal.header;
    uint32_t status = 99;
    ASSERT_EQ(0u, WindBackJournal(&s.fs, m.secondReplace + c.offset, &status));
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(m.end, uint32_t{s.journal.header.end});
    EXPECT_EQ(0, std::memcmp(&header, &s.journal.header, sizeof header));
    EXPECT_EQ(before, names(s));
    EXPECT_TRUE(journal == testReadFile(dir + "/LOG.DAT"));
  }
}

// A backup that starts as the primary (a takeover) keeps where its journal ended at header
// offset 1012, the position its old primary winds back to, and journals the backout of the
// unit it found open, so that the old primary backs it out as it catches up.
TEST_F(WindBackTest, ANewPrimaryKeepsWhereItTookOverAndJournalsItsBackouts) {
  uint32_t last = 0, before = 0;
  {
    BankServer s;
    ASSERT_EQ(0u, s.start());
    ASSERT_EQ(0u, s.open());
    insert(s, 6, 1, "ALICE");
    last = s.journal.chainEnd[6];
    before = s.journal.header.end;  // the server dies: the header on disk is older
  }
  uint16_t backup = 0x0200;
  patchFile(dir + "/LOG.DAT", offsetof(LogHeader, flags), &backup, sizeof backup);
  BankServer s;
  ASSERT_EQ(0u, s.load());
  s.cfg.settings.mirroringRole = 1;
  RecoveryReport report{&s.progress, [](void* c, const char* text) { *static_cast<std::string*>(c) += text; }};
  RecoveryResult result;
  ASSERT_EQ(0u, StartFileSet(&s.fs, report, &result)) << s.progress;
  EXPECT_EQ(1u, result.backedOut);
  const LogHeader& h = s.journal.header;
  EXPECT_GT(before, 1024u);
  EXPECT_EQ(before, uint32_t{h.mirrorKept});
  EXPECT_EQ(0x0100, h.flags & 0x0300);
  EXPECT_EQ(0u, uint32_t{h.firstRecord[6]});
  ASSERT_EQ(0u, ReadLogRecordBefore(&s.journal, h.end));
  EXPECT_EQ(RequestCode('R', 'B'), uint16_t{RecordHead(&s.journal)->operation});
  EXPECT_EQ(6u, uint32_t{RecordHead(&s.journal)->slot});
  EXPECT_EQ(last, uint32_t{RecordHead(&s.journal)->previous});
  EXPECT_EQ(before, h.end - RecordHead(&s.journal)->length);
}

}  // namespace

namespace {

// A primary of a pair writes a unit's end record, which its backup commits the unit by,
// before the header that closes the unit; one that dies between them and starts again as
// the backup (its journal now its partner's) takes the unit as ended, as its partner does,
// and so does a backup that died there. A unit begun behind such an end in the same slot,
// which the header's stale word covered, stays open at its own first record. A start
// without a role on the result backs out only what is really open.
TEST_F(WindBackTest, AFormerPrimaryStartingAsTheBackupEndsUnitsAtTheirEndRecords) {
  uint32_t carol = 0, dave = 0, erin = 0, frank = 0;
  {
    BankServer s;
    ASSERT_EQ(0u, s.start());
    ASSERT_EQ(0u, s.open());
    s.journal.numberRecords = true;
    insert(s, 0, 1, "ALICE");
    EXPECT_EQ(0u, CommitUnit(&s.fs, 0));
    carol = s.journal.header.end;
    insert(s, 5, 3, "CAROL");
    EXPECT_EQ(0u, CommitUnit(&s.fs, 5));
    erin = s.journal.header.end;
    insert(s, 2, 5, "ERIN");
    dave = s.journal.header.end;
    insert(s, 7, 4, "DAVE");
    EXPECT_EQ(0u, CommitUnit(&s.fs, 7));
    frank = s.journal.header.end;
    insert(s, 7, 6, "FRANK");
    ASSERT_EQ(0u, FlushJournals(&s.journal));
  }
  // The server died before the headers that close CAROL's and DAVE's units reached the disk
  // (FRANK's unit began in slot 7 under DAVE's word).
  std::string log = dir + "/LOG.DAT";
  patchWord(log, offsetof(LogHeader, firstRecord) + 4 * 5, carol);
  patchWord(log, offsetof(LogHeader, firstRecord) + 4 * 7, dave);
  ASSERT_EQ(erin, fileWord(log, offsetof(LogHeader, firstRecord) + 4 * 2));
  uint16_t primary = 0x0100, none = 0;
  patchFile(log, offsetof(LogHeader, flags), &primary, sizeof primary);
  {
    BankServer s;
    ASSERT_EQ(0u, s.load());
    s.cfg.settings.mirroringRole = 2;
    RecoveryReport report{&s.progress, [](void* c, const char* text) { *static_cast<std::string*>(c) += text; }};
    RecoveryResult result;
    ASSERT_EQ(0u, StartFileSet(&s.fs, report, &result)) << s.progress;
    const LogHeader& h = s.journal.header;
    EXPECT_EQ(0u, uint32_t{h.firstRecord[5]}) << "CAROL's unit ended at its record";
    EXPECT_EQ(erin, uint32_t{h.firstRecord[2]});
    EXPECT_EQ(frank, uint32_t{h.firstRecord[7]});
    ShutdownFiles(&s.fs);
  }
  patchFile(log, offsetof(LogHeader, flags), &none, sizeof none);
  BankServer again;
  uint32_t code = again.start();
  EXPECT_TRUE(code == 0 || code == RECOVERY_BACKED_OUT) << code << again.progress;
  ASSERT_EQ(0u, again.open());
  EXPECT_EQ("ALICE,CAROL,DAVE,", names(again));
  expectIndexesMatchData(again);
}

}  // namespace

namespace {

// A unit is committed by its end record, which its "ET" reply waits for; the header that
// closes it follows without a sync of its own. A plain server or a primary that died between
// the two keeps the unit at its next start (DAVE's, and CAROL's, whose slot's next unit
// began under the header's stale word). That next unit and a unit whose opening header never
// reached the disk are backed out.
TEST_F(WindBackTest, AUnitIsCommittedByItsEndRecordWithoutTheHeaderThatClosesIt) {
  struct Case {
    const char* what;
    uint8_t role;
  };
  const Case cases[] = {{"plain", 0}, {"primary", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir = freshDirectory(std::string("end-record-") + c.what);
    makeBankSet(dir);
    uint32_t carol = 0, dave = 0;
    {
      BankServer s;
      ASSERT_EQ(0u, s.start());
      ASSERT_EQ(0u, s.open());
      s.journal.numberRecords = c.role == 1;
      insert(s, 0, 1, "ALICE");
      ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
      carol = s.journal.header.end;
      insert(s, 5, 3, "CAROL");
      ASSERT_EQ(0u, CommitUnit(&s.fs, 5));
      dave = s.journal.header.end;
      insert(s, 6, 4, "DAVE");
      ASSERT_EQ(0u, CommitUnit(&s.fs, 6));
      insert(s, 5, 6, "FRANK");
      insert(s, 2, 5, "ERIN");
      ASSERT_EQ(0u, FlushJournals(&s.journal));
    }
    // On disk: CAROL's and DAVE's units still open at their first records, ERIN's slot
    // shows none.
    std::string log = dir + "/LOG.DAT";
    patchWord(log, offsetof(LogHeader, firstRecord) + 4 * 5, carol);
    patchWord(log, offsetof(LogHeader, firstRecord) + 4 * 6, dave);
    patchWord(log, offsetof(LogHeader, firstRecord) + 4 * 2, 0);
    uint16_t flags = static_cast<uint16_t>(c.role << 8);
    patchFile(log, offsetof(LogHeader, flags), &flags, sizeof flags);
    {
      BankServer s;
      ASSERT_EQ(0u, s.load());
      s.cfg.settings.mirroringRole = c.role;
      RecoveryReport report{&s.progress, [](void* t, const char* text) { *static_cast<std::string*>(t) += text; }};
      RecoveryResult result;
      uint32_t code = StartFileSet(&s.fs, report, &result);
      EXPECT_TRUE(code == 0 || code == RECOVERY_BACKED_OUT) << code << s.progress;
      EXPECT_EQ(2u, result.backedOut) << "FRANK's and ERIN's units";
      for (uint32_t slot : {0u, 2u, 5u, 6u}) EXPECT_EQ(0u, uint32_t{s.journal.header.firstRecord[slot]}) << slot;
      ShutdownFiles(&s.fs);
    }
    uint16_t none = 0;
    patchFile(log, offsetof(LogHeader, flags), &none, sizeof none);
    BankServer again;
    ASSERT_EQ(0u, again.start()) << again.progress;
    ASSERT_EQ(0u, again.open());
    EXPECT_EQ("ALICE,CAROL,DAVE,", names(again));
    expectIndexesMatchData(again);
  }
}

// An earlier build ended a plain server's unit by the header alone, with no end record: a
// server of that build that died leaves such units below the end its header gives, in slots
// the header shows closed, and they are kept (BOB). A unit its header shows open, or one that
// began beyond that end, is backed out as before (CAROL's and DAVE's).
TEST_F(WindBackTest, AUnitAnEarlierBuildClosedByItsHeaderAloneIsKept) {
  {
    BankServer s;
    ASSERT_EQ(0u, s.start());
    ASSERT_EQ(0u, s.open());
    insert(s, 0, 1, "ALICE");
    ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
    insert(s, 2, 3, "CAROL");
    insert(s, 3, 2, "BOB");
    s.journal.header.firstRecord[3] = 0;  // that build's end of the unit
    ASSERT_EQ(0u, WriteLogHeader(&s.journal, 3 < LOG_HALF_SLOTS));
    insert(s, 4, 4, "DAVE");
    ASSERT_EQ(0u, FlushJournals(&s.journal));
  }
  BankServer again;
  uint32_t code = again.start();
  EXPECT_TRUE(code == 0 || code == RECOVERY_BACKED_OUT) << code << again.progress;
  EXPECT_EQ(2u, again.recovery.backedOut) << "CAROL's and DAVE's units";
  ASSERT_EQ(0u, again.open());
  EXPECT_EQ("ALICE,BOB,", names(again));
  expectIndexesMatchData(again);
}

}  // namespace
