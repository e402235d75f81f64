// The cross-system index kept after every journal record of a partner unit: a sequence entry
// at the unit's first change, after every tenth and for a sequence below the highest
// recorded (flagged), the unit entry following its newest record and ending as committed or
// backed out; the index made anew from the journal at a start equals the one kept live, and
// a journal reset empties it.
#include "sharedfile/server/crossindex.h"

#include <gtest/gtest.h>

#include <vector>

#include "sharedfile/server/partner.h"
#include "tests/sharedfile/bankset.h"
#include "tests/sharedfile/faultfiles.h"

// Compared and shown field by field.
bool operator==(const CrossEntry& a, const CrossEntry& b) {
  return a.kind == b.kind && a.id == b.id && a.position == b.position && a.below == b.below;
}

void PrintTo(const CrossEntry& e, std::ostream* os) {
  *os << "(" << +e.kind << " " << e.id << " @" << e.position << " " << +e.below << ")";
}

namespace {

struct PartnerServer {
  BankServer s;
  SlotTable slots;
  RecordService work;
  WorkQueue queue;
  CrossSystem x;
  uint8_t mode = MODE_ONLINE;
  uint16_t interval = 54;

  void start() {
    ASSERT_EQ(0u, s.start());
    ASSERT_EQ(0u, s.open());
    s.cfg.keepCrossSystemIndex = true;
    std::snprintf(s.cfg.crossSystemIndexName, FILE_NAME_SIZE, "%s", "C:\\ORVSFXK1.IX1");
    InitSlots(&slots, s.cfg);
    InitRecordService(&work, &s.fs, &slots, nullptr, &mode, &interval);
    ASSERT_EQ(0u, StartCrossSystem(&x, &s.fs, &slots, &work, &queue, RecoveryReport{}));
  }
  std::vector<CrossEntry> entries(uint8_t kind) {
    std::vector<CrossEntry> out;
    EXPECT_EQ(0u, CrossEntries(&x.index, kind, &out));
    return out;
  }
};

TEST(CrossSystemIndex, SequenceEntriesFollowTheUnitsChanges) {
  ASSERT_FALSE(freshDirectory("crossindex").empty());
  makeBankSet(".");
  PartnerServer p;
  p.start();
  if (HasFatalFailure()) return;
  struct Case {
    const char* what;
    uint32_t unit;
    std::vector<uint32_t> sequences;  // one per change
    uint32_t endSequence;
    bool backOut;
    std::vector<std::pair<size_t, uint8_t>> entered;  // change index (its count: the end) and flag
  };
  std::vector<uint32_t> twentyFive;
  for (uint32_t n = 1; n <= 25; ++n) twentyFive.push_back(n);
  const Case cases[] = {
      {"25 changes: the first and every tenth after it", 77, twentyFive, 26, false, {{0, 0}, {10, 0}, {20, 0}, {25, 0}}},
      {"a sequence below the highest is entered and flagged", 78, {30, 31, 28, 32}, 33, false, {{0, 0}, {2, 1}, {4, 0}}},
      {"a backed-out unit", 79, {40, 41}, 42, true, {{0, 0}, {2, 0}}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> positions;
    uint32_t first = p.s.journal.header.end;
    p.s.journal.requestKey = c.unit;
    for (uint32_t sequence : c.sequences) {
      p.s.journal.requestSequence = sequence;
      std::string r = bankRecord(ACCOUNTS, ++number, "PARTNER");
      uint32_t record = 0;
      ASSERT_EQ(0u, InsertRecord(&p.s.fs, 0, ACCOUNTS, r.data(), 100, &record));
      positions.push_back(p.s.journal.chainEnd[0]);
      bool found = false;
      uint32_t at = 0;
      ASSERT_EQ(0u, CrossFind(&p.x.index, CROSS_ACTIVE, c.unit, &found, &at));
      EXPECT_TRUE(found);
      EXPECT_EQ(positions.back(), at) << "the unit entry follows its newest record";
    }
    p.s.journal.requestSequence = c.endSequence;
    uint32_t end = p.s.journal.header.end;
    ASSERT_EQ(0u, c.backOut ? BackOutOpenUnit(&p.s.fs, 0) : CommitUnit(&p.s.fs, 0));
    positions.push_back(end);
    ASSERT_EQ(0u, ReadLogRecord(&p.s.journal, end));
    LogRecordHead head;
    std::memcpy(&head, p.s.journal.record.data(), sizeof head);
    uint16_t operation = head.operation;
    uint32_t key = head.crossKey;
    EXPECT_EQ(RequestCode(c.backOut ? 'R' : 'E', c.backOut ? 'B' : 'T'), operation);
    EXPECT_EQ(c.unit, key);

    std::vector<CrossEntry> expected, found;
    for (auto [change, below] : c.entered) {
      uint32_t sequence = change < c.sequences.size() ? c.sequences[change] : c.endSequence;
      expected.push_back({CROSS_SEQUENCE, sequence, positions[change], below});
    }
    for (const CrossEntry& e : p.entries(CROSS_SEQUENCE))
      if (e.position >= first) found.push_back(e);
    std::sort(found.begin(), found.end(), [](const CrossEntry& a, const CrossEntry& b) { return a.position < b.position; });
    EXPECT_EQ(expected, found);
    uint8_t ended = c.backOut ? CROSS_BACKED_OUT : CROSS_COMMITTED;
    bool known = false;
    uint32_t at = 0;
    ASSERT_EQ(0u, CrossFind(&p.x.index, ended, c.unit, &known, &at));
    EXPECT_TRUE(known);
    EXPECT_EQ(end, at);
    ASSERT_EQ(0u, CrossFind(&p.x.index, CROSS_ACTIVE, c.unit, &known, &at));
    EXPECT_FALSE(known) << "the active entry is gone";
  }
  // Made anew from the journal, the index is the one kept while the records were written.
  std::vector<CrossEntry> live;
  for (uint8_t kind : {CROSS_ACTIVE, CROSS_PREPARED, CROSS_COMMITTED, CROSS_BACKED_OUT, CROSS_SEQUENCE})
    for (const CrossEntry& e : p.entries(kind)) live.push_back(e);
  uint32_t highest = p.x.index.highestSequence;
  ASSERT_EQ(0u, StartCrossSystem(&p.x, &p.s.fs, &p.slots, &p.work, &p.queue, RecoveryReport{}));
  std::vector<CrossEntry> rebuilt;
  for (uint8_t kind : {CROSS_ACTIVE, CROSS_PREPARED, CROSS_COMMITTED, CROSS_BACKED_OUT, CROSS_SEQUENCE})
    for (const CrossEntry& e : p.entries(kind)) rebuilt.push_back(e);
  EXPECT_EQ(live, rebuilt);
  EXPECT_EQ(highest, p.x.index.highestSequence);
  EXPECT_EQ(42u, highest);
  // A reset leaves no record the index could point at: it starts empty.
  ASSERT_EQ(0u, ResetJournal(&p.s.journal));
  for (uint8_t kind : {CROSS_ACTIVE, CROSS_PREPARED, CROSS_COMMITTED, CROSS_BACKED_OUT, CROSS_SEQUENCE})
    EXPECT_TRUE(p.entries(kind).empty()) << +kind;
  EXPECT_EQ(0u, p.x.index.highestSequence);
}

// "ML" changes a journal mode only where the journal header keeps it: with no journal in use
// it is refused "E1", and a header that cannot be written refuses it too; either way the
// mode stays as it was.
TEST(PartnerModes, ARefusedModeChangeLeavesTheModeAsItWas) {
  ASSERT_FALSE(freshDirectory("modes").empty());
  makeBankSet(".");
  PartnerServer p;
  p.start();
  if (HasFatalFailure()) return;
  auto modes = [&](uint8_t which, uint8_t action, uint8_t* replied) {
    uint8_t data[2] = {which, action}, reply[4] = {};
    RecordRequest req{};
    req.code = RequestCode('M', 'L');
    req.data = data;
    req.dataLength = 2;
    req.reply = reply;
    req.replyCapacity = sizeof reply;
    uint32_t code = 0;
    EXPECT_TRUE(ServeCrossSystemRequest(&p.x, &req, &code));
    if (replied) *replied = reply[0];
    return code;
  };
  Journal& j = p.s.journal;
  const uint16_t flags = j.header.flags;
  bool inUse[2] = {j.inUse[0], j.inUse[1]};
  j.inUse[0] = j.inUse[1] = false;
  EXPECT_EQ(uint32_t{REPLY_E1}, modes(1, 1, nullptr));
  EXPECT_EQ(flags, j.header.flags) << "refused with no journal in use";
  j.inUse[0] = inUse[0];
  j.inUse[1] = inUse[1];
  p.s.layer.host = faultyFiles();
  faultPlan().failAtWrite = faultPlan().writes;
  EXPECT_NE(0u, modes(2, 3, nullptr));
  faultPlan().failAtWrite = -1;
  EXPECT_EQ(flags, j.header.flags) << "refused when the header could not be written";
}

}  // namespace
