// Record locks, units of work and the record, slot and batch requests on the small bank's
// file set, served in process as the request loop serves them: the lock hints R/A/D, holds
// and keeps, unique keys of other units' deletes, the key-operator table on duplicate keys,
// on record-number order and on chained records, backout that leaves every file as before,
// and record images from requests cut to the view's record length.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "sharedfile/server/journalsync.h"
#include "sharedfile/server/recordservice.h"
#include "tests/sharedfile/bankset.h"
#include "tests/sharedfile/faultfiles.h"

namespace {

SharedFileDescription deskDescription() {
  SharedFileDescription d = bankDescription();
  d.views.push_back({"BYNAME", "ACCOUNTS", "NAME"});
  d.views.push_back({"ALLACCT", "ACCOUNTS", ""});
  d.views.push_back({"ALLNOTE", "NOTES", ""});
  return d;
}

struct Reply {
  std::string code;  // "0" or the two letters
  std::string data;
  uint32_t record = 0;
};

struct Desk : ::testing::Test {
  std::string dir;
  std::unique_ptr<BankServer> s;
  SlotTable slots;
  RecordService svc;
  uint8_t mode = MODE_ONLINE;
  uint32_t dispatch = 0;
  uint16_t interval = 54;
  int closes = 0;

  void SetUp() override {
    dir = freshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
    writeBankConfiguration(dir, deskDescription());
    {
      BankServer fresh;
      ASSERT_EQ(0u, fresh.load());
      ASSERT_EQ(0u, CreateJournalFile(&fresh.layer, "C:\\LOG.DAT", 64, 16));
      ASSERT_EQ(0u, JournalOpen(&fresh.journal, &fresh.layer, fresh.cfg));
      ASSERT_EQ(0u, CreateFileSetFiles(&fresh.fs));
      ASSERT_EQ(0u, ShutdownFiles(&fresh.fs));
    }
    s = std::make_unique<BankServer>();
    ASSERT_EQ(0u, s->start({"/S:4"}));
    ASSERT_EQ(0u, s->open());
    InitSlots(&slots, s->cfg);
    InitRecordService(&svc, &s->fs, &slots, &dispatch, &mode, &interval);
    svc.context = this;
    svc.closeFileSet = [](void* c) {
      Desk* d = static_cast<Desk*>(c);
      d->closes++;
      d->mode = MODE_CLOSED;
      return 0u;
    };
    ASSERT_EQ(0u, OpenRecordService(&svc));
  }
  void TearDown() override {
    if (mode != MODE_CLOSED) CloseRecordService(&svc);
  }

  int32_t viewIndex(const char* name) {
    for (size_t v = 0; v < s->cfg.viewTable.size(); ++v) {
      if (std::strncmp(s->cfg.viewTable[v].name, name, std::strlen(name)) == 0) return static_cast<int32_t>(v);
    }
    return -1;
  }

  Reply call(uint32_t slot, const char* code, const char* view = nullptr, const char* op = "  ",
             const std::string& data = "", uint32_t replyRoom = 512) {
    uint8_t parameter[26];
    std::memset(parameter, ' ', sizeof parameter);
    std::memcpy(parameter, op, 2);
    std::memset(parameter + 18, 0, 8);
    uint8_t replyParameter[26] = {};
    std::vector<uint8_t> reply(replyRoom ? replyRoom : 1);
    RecordRequest req{};
    req.code = RequestCode(code[0], code[1]);
    req.slot = slot;
    req.view = view ? viewIndex(view) : -1;
    req.parameter = parameter;
    req.parameterLength = 26;
    req.data = data.empty() ? nullptr : reinterpret_cast<const uint8_t*>(data.data());
    req.dataLength = static_cast<uint32_t>(data.size());
    req.reply = reply.data();
    req.replyCapacity = replyRoom;
    req.replyParameter = replyParameter;
    req.replyParameterCapacity = 26;
    dispatch++;
    BeginFileRequest(&s->layer, replyRoom);
    uint32_t rc = 0;
    EXPECT_TRUE(ServeRecordRequest(&svc, &req, &rc)) << code;
    Reply out;
    out.code = rc == 0 ? "0" : std::string{static_cast<char>(rc >> 8), static_cast<char>(rc)};
    out.data.assign(reinterpret_cast<char*>(reply.data()), req.replyLength);
    std::memcpy(&out.record, replyParameter + 18, 4);
    return out;
  }

  // A unit of slot 7 that inserts the records and commits.
  std::vector<uint32_t> load(uint32_t file, const std::vector<std::pair<int, std::string>>& records) {
    const char* view = file == ACCOUNTS ? "ACCT" : "NOTE";
    EXPECT_EQ("0", call(7, "OO").code);
    EXPECT_EQ("0", call(7, "BT").code);
    std::vector<uint32_t> numbers;
    for (const auto& [n, text] : records) {
      Reply r = call(7, "IS", view, "  ", bankRecord(file, n, text));
      EXPECT_EQ("0", r.code) << n;
      numbers.push_back(r.record);
    }
    EXPECT_EQ("0", call(7, "ET").code);
    EXPECT_EQ("0", call(7, "CS").code);
    return numbers;
  }
  void loadAccounts(int count) {
    std::vector<std::pair<int, std::string>> records;
    for (int n = 1; n <= count; ++n) records.push_back({n, "HOLDER " + std::to_string(n)});
    load(ACCOUNTS, records);
  }
  std::string key(int n) { return bankRecord(ACCOUNTS, n, "").substr(0, 8); }
  void online(uint32_t slot) {
    ASSERT_EQ("0", call(slot, "OO").code);
    ASSERT_EQ("0", call(slot, "BT").code);
  }
};

// ---- locks ----

TEST_F(Desk, ConflictHintsRetryThenBackOutThenDeadlock) {
  loadAccounts(10);
  const uint32_t A = 0, B = 1;
  online(A);
  online(B);  // A's unit began first
  EXPECT_EQ("0", call(A, "HU", "ACCT", "EQ", key(7)).code);
  Reply r = call(B, "HU", "ACCT", "EQ", key(7));
  EXPECT_EQ("RL", r.code);
  EXPECT_EQ("R", r.data) << "B holds no lock yet";
  // A record held by another unit can be read, not updated.
  r = call(B, "GU", "ACCT", "EQ", key(7));
  EXPECT_EQ("0", r.code);
  EXPECT_EQ(bankRecord(ACCOUNTS, 7, "HOLDER 7"), r.data);
  EXPECT_EQ("DJ", call(B, "RP", "ACCT", "  ", bankRecord(ACCOUNTS, 7, "STOLEN")).code);
  EXPECT_EQ("0", call(B, "HU", "ACCT", "EQ", key(9)).code);
  for (int i = 0; i < 2; ++i) {
    r = call(A, "HU", "ACCT", "EQ", key(9));
    EXPECT_EQ("RL", r.code);
    EXPECT_EQ("R", r.data) << "A's unit began earlier, ask " << i;
  }
  r = call(B, "HU", "ACCT", "EQ", key(7));
  EXPECT_EQ("A", r.data) << "B waits for nobody yet";
  r = call(B, "HU", "ACCT", "EQ", key(7));
  EXPECT_EQ("D", r.data) << "B waits for A, A waits for B";
  // B backs out: its hold goes and A gets record 9.
  EXPECT_EQ("0", call(B, "RB").code);
  EXPECT_EQ("0", call(A, "HU", "ACCT", "EQ", key(9)).code);
}

// A hold whose lock cannot be written (the write of the page in the first lock file, or in
// the second) fails the read and leaves nothing behind: no held position that a "DL" could
// use, and no entry in either lock file, so that both keep agreeing.
TEST_F(Desk, AHoldWhoseLockFailsLeavesNoHeldPositionAndNoHalfLock) {
  loadAccounts(3);
  s->layer.host = faultyFiles();
  online(0);
  online(1);
  for (int n : {0, 1}) {
    SCOPED_TRACE("write " + std::to_string(n) + " of the lock fails");
    ASSERT_EQ(0u, CreateLockFiles(&s->cache, &svc.locks));  // empty trees: a lock writes pages
    faultPlan().failAtWrite = faultPlan().writes + n;
    Reply r = call(0, "HU", "ACCT", "EQ", key(2));
    ASSERT_GT(faultPlan().writes, faultPlan().failAtWrite) << "the lock wrote no page";
    faultPlan().failAtWrite = -1;
    EXPECT_NE("0", r.code);
    EXPECT_EQ(REPLY_EP, s->layer.returnCode) << "the server's code, not the bare system error";
    EXPECT_EQ(112, s->layer.replyData[0]);
    EXPECT_EQ("DJ", call(0, "DL", "ACCT").code) << "a position held without its lock";
    std::vector<LockEntry> bySlot, byRecord;
    ASSERT_EQ(0u, SlotLocks(&s->cache, &svc.locks, 0, -1, &bySlot));
    ASSERT_EQ(0u, KeyedLocks(&s->cache, &svc.locks, ACCOUNTS, 2, &byRecord));
    EXPECT_TRUE(bySlot.empty() && byRecord.empty()) << bySlot.size() << " and " << byRecord.size();
    EXPECT_EQ(0u, svc.locks.count[0]);
    // Once the files take it, the hold is whole.
    ASSERT_EQ("0", call(0, "HU", "ACCT", "EQ", key(2)).code);
    EXPECT_EQ("RL", call(1, "HU", "ACCT", "EQ", key(2)).code);
    ASSERT_EQ("0", call(0, "ET").code);
    ASSERT_EQ("0", call(0, "BT").code);
  }
}

// A unit whose locks fail to go at its end (every n-th write of the release fails, the lock
// files large enough that pages are freed and written back) is still committed and answered
// so; both lock files keep agreeing, the slot's next unit inherits none of the old locks, and
// the locks left go at the next unit's begin or the timer, so other slots get the records.
TEST_F(Desk, LocksThatFailToGoAtTheUnitsEndAreOwedNotLost) {
  const int records = 150;
  loadAccounts(records);
  online(0);
  online(1);
  s->layer.host = faultyFiles();
  auto agree = [&] {
    std::vector<LockEntry> bySlot, byRecord;
    ASSERT_EQ(0u, SlotLocks(&s->cache, &svc.locks, 0, -1, &bySlot));
    ASSERT_EQ(0u, FileLocks(&s->cache, &svc.locks, ACCOUNTS, &byRecord));
    for (const LockEntry& e : byRecord) {
      bool mirrored = false;
      for (const LockEntry& f : bySlot) mirrored |= f.record == e.record && f.kind == e.kind && f.slot == e.slot;
      EXPECT_TRUE(mirrored) << "record " << e.record << " is locked with no entry of its slot";
    }
  };
  int failed = 0;
  for (int n = 0;; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " of the release fails");
    for (int k = 1; k <= records; ++k) ASSERT_EQ("0", call(0, "KU", "ACCT", "EQ", key(k)).code) << k;
    uint32_t error = 0;
    while (LazyWriteBack(&s->cache, &error)) ASSERT_EQ(0u, error);
    faultPlan().failAtWrite = faultPlan().writes + n;
    Reply r = call(0, "ET");
    bool hit = faultPlan().writes > faultPlan().failAtWrite;
    faultPlan().failAtWrite = -1;
    EXPECT_EQ("0", r.code) << "the unit is committed";
    agree();
    if (hit) ++failed;
    // The slot's next unit holds the records anew; the old locks went at its begin.
    ASSERT_EQ("0", call(0, "BT").code);
    ASSERT_EQ("0", call(0, "HU", "ACCT", "EQ", key(3)).code);
    ASSERT_EQ("0", call(0, "RB").code);
    for (int k = 1; k <= records; k += 7) {
      ASSERT_EQ("0", call(1, "HU", "ACCT", "EQ", key(k)).code) << k;
    }
    ASSERT_EQ("0", call(1, "ET").code);
    ASSERT_EQ("0", call(1, "BT").code);
    ASSERT_FALSE(HasFailure());
    if (!hit) break;
    ASSERT_EQ("0", call(0, "BT").code);
  }
  EXPECT_GT(failed, 0);
}

TEST_F(Desk, HoldsEndWithTheNextReadKeepsStayFreeReleases) {
  loadAccounts(5);
  online(0);
  online(1);
  EXPECT_EQ("0", call(0, "HU", "ACCT", "EQ", key(2)).code);
  EXPECT_EQ("0", call(0, "GN", "ACCT").code);  // moves on to 3: the hold of 2 ends
  EXPECT_EQ("0", call(1, "HU", "ACCT", "EQ", key(2)).code);
  EXPECT_EQ("0", call(0, "KU", "ACCT", "EQ", key(4)).code);
  EXPECT_EQ("0", call(0, "GN", "ACCT").code);  // a keep stays
  EXPECT_EQ("RL", call(1, "HU", "ACCT", "EQ", key(4)).code);
  EXPECT_EQ("0", call(0, "FU", "ACCT", "EQ", key(4)).code);  // "F" releases the keep
  EXPECT_EQ("0", call(1, "HU", "ACCT", "EQ", key(4)).code);
  // The end of the unit releases everything.
  EXPECT_EQ("0", call(1, "ET").code);
  EXPECT_EQ("0", call(0, "HU", "ACCT", "EQ", key(2)).code);
}

TEST_F(Desk, UniqueKeyOfAnotherUnitsDeleteIsLocked) {
  loadAccounts(4);
  online(0);
  online(1);
  EXPECT_EQ("0", call(0, "HU", "ACCT", "EQ", key(3)).code);
  EXPECT_EQ("0", call(0, "DL", "ACCT").code);
  Reply r = call(1, "IS", "ACCT", "  ", bankRecord(ACCOUNTS, 3, "TAKER"));
  EXPECT_EQ("RL", r.code);
  EXPECT_EQ("R", r.data);
  EXPECT_EQ("0", call(0, "RB").code);  // the record returns
  EXPECT_EQ("II", call(1, "IS", "ACCT", "  ", bankRecord(ACCOUNTS, 3, "TAKER")).code);
  ASSERT_EQ("0", call(0, "BT").code);
  EXPECT_EQ("0", call(0, "HU", "ACCT", "EQ", key(3)).code);
  EXPECT_EQ("0", call(0, "DL", "ACCT").code);
  EXPECT_EQ("0", call(0, "ET").code);  // now it is gone for good
  EXPECT_EQ("0", call(1, "IS", "ACCT", "  ", bankRecord(ACCOUNTS, 3, "TAKER")).code);
}

// ---- the key operators ----

struct OperatorCase {
  const char* view;
  const char* op;
  std::string data;
  std::string code;
  uint32_t record;  // the unit of the record read
};

TEST_F(Desk, KeyOperatorTable) {
  // Units 1..5: ANNA, BERT, BERT, CARL, BERT; the name index allows duplicates.
  std::vector<uint32_t> at = load(ACCOUNTS, {{1, "ANNA"}, {2, "BERT"}, {3, "BERT"}, {4, "CARL"}, {5, "BERT"}});
  ASSERT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), at);
  std::vector<uint32_t> notes = load(NOTES, {{1, "FIRST"}, {2, "SECOND"}, {3, "THIRD"}});
  ASSERT_EQ(3u, notes.size());
  std::string two("\x00\x05", 2), four("\x03\x00\x00\x00", 4);
  auto name = [](std::string text) {  // the stored key: blank padded to 20
    text.resize(20, ' ');
    return text;
  };
  const OperatorCase cases[] = {
      {"BYNAME", "EQ", name("BERT"), "0", 2},   {"BYNAME", "eq", name("BERT"), "0", 2},
      {"BYNAME", "EQ", "BOB", "GE", 0},   {"BYNAME", "GE", "BB", "0", 2},
      {"BYNAME", "GT", name("BERT"), "0", 4},   {"BYNAME", "GT", name("CARL"), "GE", 0},
      {"BYNAME", "LE", name("BERT"), "0", 2},   {"BYNAME", "LE", "BZ", "0", 5},
      {"BYNAME", "LE", "AAAA", "GE", 0},  {"BYNAME", "LT", name("BERT"), "0", 1},
      {"BYNAME", "LT", name("ANNA"), "GE", 0},  {"BYNAME", "NE", name("ANNA"), "0", 2},
      {"BYNAME", "NE", name("BERT"), "0", 1},   {"BYNAME", "XX", name("BERT"), "AD", 0},
      {"ALLACCT", "EQ", two, "0", 5},     {"ALLACCT", "EQ", std::string(1, '\x05'), "TL", 0},
      {"ALLACCT", "EQ", four, "0", 3},    {"ALLACCT", "GE", std::string(2, '\0'), "GE", 0},
      {"ALLACCT", "GT", two, "GE", 0},    {"ALLACCT", "LE", std::string("\x00\x63", 2), "0", 5},
      {"ALLACCT", "LT", std::string("\x00\x01", 2), "GE", 0},
      {"ALLACCT", "NE", std::string("\x00\x01", 2), "0", 2},
      // Chained notes take several units each: only a chain's first unit is a record.
      {"ALLNOTE", "EQ", std::string("\x00\x02", 2), "GE", 0},
      {"ALLNOTE", "GE", std::string("\x00\x02", 2), "0", notes[1]},
      {"ALLNOTE", "LT", std::string("\x00\x63", 2), "0", notes[2]},
      {"NOTE", "GT", key(1), "0", notes[1]},
  };
  online(0);
  for (const OperatorCase& c : cases) {
    Reply r = call(0, "GU", c.view, c.op, c.data);
    EXPECT_EQ(c.code, r.code) << c.view << " " << c.op << " " << c.data;
    if (c.code == "0") {
      EXPECT_EQ(c.record, r.record) << c.view << " " << c.op << " " << c.data;
    }
  }
  // A chained record comes back whole.
  Reply note = call(0, "GU", "NOTE", "EQ", key(2));
  EXPECT_EQ(bankRecord(NOTES, 2, "SECOND"), note.data);
  // Next and previous without a position: the last record, then the end.
  EXPECT_EQ(5u, call(1, "GP", "ALLACCT").record);
  EXPECT_EQ("GB", call(1, "GN", "ALLACCT").code);
  EXPECT_EQ(notes[2], call(1, "GP", "ALLNOTE").record);
  EXPECT_EQ(notes[1], call(1, "GP", "ALLNOTE").record);
  // Through the duplicates in key order, then record order.
  std::vector<uint32_t> walk;
  for (Reply r = call(2, "GN", "BYNAME"); r.code == "0"; r = call(2, "GN", "BYNAME")) walk.push_back(r.record);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 5, 4}), walk);
}

TEST_F(Desk, DeletedRecordsPositionAndAppend) {
  loadAccounts(5);
  online(0);
  EXPECT_EQ("DJ", call(0, "DL", "ACCT").code) << "nothing held";
  EXPECT_EQ("0", call(0, "HN", "ACCT").code);
  EXPECT_EQ("0", call(0, "HN", "ACCT").code);
  EXPECT_EQ("0", call(0, "DL", "ACCT").code);  // record 2
  EXPECT_EQ(3u, call(0, "GN", "ACCT").record) << "on from the deleted record's key";
  // A key of a kind-0 index may not change.
  EXPECT_EQ("0", call(0, "HU", "ACCT", "EQ", key(4)).code);
  EXPECT_EQ("DA", call(0, "RP", "ACCT", "  ", bankRecord(ACCOUNTS, 40, "HOLDER 4")).code);
  EXPECT_EQ(bankRecord(ACCOUNTS, 4, "HOLDER 4"), call(0, "GU", "ACCT", "EQ", key(4)).data);
  EXPECT_EQ("0", call(0, "ET").code);  // unit 2 is free now
  ASSERT_EQ(1u, s->cfg.fileTable[ACCOUNTS]->data.header.freeCount);
  ASSERT_EQ("0", call(0, "BT").code);
  EXPECT_EQ(6u, call(0, "IS", "ACCT", "AE", bankRecord(ACCOUNTS, 6, "APPENDED")).record);
  EXPECT_EQ(2u, call(0, "IS", "ACCT", "  ", bankRecord(ACCOUNTS, 7, "REUSED")).record);
}

// Data from a request is cut to the record length, a reply to its area.
TEST_F(Desk, RecordLengthsFromRequestsAreBounded) {
  loadAccounts(2);
  load(NOTES, {{1, "NOTE"}});
  online(0);
  std::string longAccount = bankRecord(ACCOUNTS, 8, "LONG", 4000);
  Reply r = call(0, "IS", "ACCT", "  ", longAccount);
  ASSERT_EQ("0", r.code);
  EXPECT_EQ(longAccount.substr(0, 100), call(0, "GU", "ACCT", "EQ", key(8)).data);
  EXPECT_EQ(std::string(bankRecord(ACCOUNTS, 8, "LONG").substr(0, 10)), call(0, "GU", "ACCT", "EQ", key(8), 10).data);
  EXPECT_EQ("", call(0, "GU", "ACCT", "EQ", key(8), 0).data);
  // Short data are filled with zeros on a fixed-length file; a chained record keeps its length.
  ASSERT_EQ("0", call(0, "IS", "ACCT", "  ", key(9)).code);
  EXPECT_EQ(key(9) + std::string(92, '\0'), call(0, "GU", "ACCT", "EQ", key(9)).data);
  ASSERT_EQ("0", call(0, "IS", "NOTE", "  ", key(5) + "SHORT").code);
  EXPECT_EQ(key(5) + "SHORT", call(0, "GU", "NOTE", "EQ", key(5)).data);
  ASSERT_EQ("0", call(0, "HU", "NOTE", "EQ", key(1)).code);
  std::string longNote = bankRecord(NOTES, 1, "REPLACED", 5000);
  ASSERT_EQ("0", call(0, "RP", "NOTE", "  ", longNote).code);
  EXPECT_EQ(longNote.substr(0, 300), call(0, "GU", "NOTE", "EQ", key(1)).data);
  EXPECT_EQ("TL", call(0, "IS", "NOTE").code) << "a chained record needs data";
  EXPECT_EQ("0", call(0, "ET").code);
  expectIndexesMatchData(*s);
}

// ---- units of work ----

// The bytes of a data or index file as its header speaks for them: the free chain, the
// counts, the root and every unit; the journal position and state are left out.
std::string fileImage(const std::string& path) {
  std::string bytes = testReadFile(path);
  if (bytes.size() < sizeof(FileHeader)) return bytes;
  FileHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  std::string head(reinterpret_cast<const char*>(&h), 8);
  head += std::string(reinterpret_cast<const char*>(&h.nextUnit), 4);
  if (h.isIndex) head += std::string(reinterpret_cast<const char*>(&h.rootOrJournal), 4);
  return head + bytes.substr(sizeof(FileHeader));
}

const char* const SET_FILES[] = {"DATA/ACCOUNTS.DAT", "DATA/ACCOUNTS.IX1", "DATA/ACCOUNTS.IX2",
                                 "DATA/NOTES.DAT", "DATA/NOTES.IX1"};

// Every page and header of the set written out, then the images of its files.
std::vector<std::string> setImages(Desk* desk) {
  BankServer* s = desk->s.get();
  for (uint32_t f = 0; f < 2; ++f) {
    for (uint32_t x = 0; x < s->cfg.fileTable[f]->indexCount; ++x)
      EXPECT_EQ(0u, CloseIndex(&s->cache, &s->fs.indexes[f][x], true));
    EXPECT_EQ(0u, WriteHeader(&s->layer, &s->cfg.fileTable[f]->data));
  }
  std::vector<std::string> images;
  for (const char* f : SET_FILES) images.push_back(fileImage(f));
  return images;
}

void expectSetAsBefore(Desk* desk, const std::vector<std::string>& before) {
  std::vector<std::string> now = setImages(desk);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(before[i] == now[i]) << SET_FILES[i];
}

TEST_F(Desk, BackoutLeavesEveryFileAsBefore) {
  loadAccounts(6);
  load(NOTES, {{1, "ONE"}, {2, "TWO"}, {3, "THREE"}});
  std::vector<std::string> before = setImages(this);
  online(0);
  ASSERT_EQ("0", call(0, "IS", "ACCT", "  ", bankRecord(ACCOUNTS, 7, "NEW")).code);
  ASSERT_EQ("0", call(0, "HU", "ACCT", "EQ", key(2)).code);
  ASSERT_EQ("0", call(0, "RP", "ACCT", "  ", bankRecord(ACCOUNTS, 2, "RENAMED")).code);
  ASSERT_EQ("0", call(0, "HU", "ACCT", "EQ", key(5)).code);
  ASSERT_EQ("0", call(0, "DL", "ACCT").code);
  ASSERT_EQ("0", call(0, "IS", "NOTE", "  ", bankRecord(NOTES, 4, "NEW")).code);
  ASSERT_EQ("0", call(0, "HU", "NOTE", "EQ", key(1)).code);
  ASSERT_EQ("0", call(0, "RP", "NOTE", "  ", bankRecord(NOTES, 1, "LONGER", 300)).code);
  ASSERT_EQ("0", call(0, "HU", "NOTE", "EQ", key(3)).code);
  ASSERT_EQ("0", call(0, "DL", "NOTE").code);
  ASSERT_EQ("0", call(0, "HU", "NOTE", "EQ", key(2)).code);
  ASSERT_EQ("0", call(0, "RP", "NOTE", "  ", key(2) + "SHORTER").code);
  ASSERT_EQ("0", call(0, "RB").code);
  expectSetAsBefore(this, before);
  expectIndexesMatchData(*s);
  // Closing a slot backs out its open unit too.
  online(1);
  ASSERT_EQ("0", call(1, "IS", "ACCT", "  ", bankRecord(ACCOUNTS, 8, "CLOSED")).code);
  ASSERT_EQ("0", call(1, "CS").code);
  EXPECT_TRUE(before[0] == setImages(this)[0]);
  EXPECT_EQ("GE", call(2, "GU", "ACCT", "EQ", key(8)).code);
}

// A replace that keeps a key leaves that index alone and one that changes it moves the entry,
// on "ET" and on "RB" alike: each time the record is found under its name as it stands, and
// every index equals the one its file's records give.
TEST_F(Desk, ReplacesKeepTheIndexesInStepWhetherOrNotTheirKeysChange) {
  load(ACCOUNTS, {{1, "SAME"}, {2, "SAME"}, {3, "SAME"}, {4, "OTHER"}});
  auto named = [](const std::string& name, const std::string& rest) { return (name + std::string(20, ' ')).substr(0, 20) + rest; };
  struct Case {
    const char* what;
    const char* name;
    bool commit;
  };
  const Case cases[] = {{"keys kept, committed", "SAME", true},
                        {"keys kept, backed out", "SAME", false},
                        {"name changed, backed out", "RENAMED", false},
                        {"name changed, committed", "RENAMED", true},
                        {"name kept again, committed", "RENAMED", true}};
  ASSERT_EQ("0", call(0, "OO").code);
  std::string name = "SAME";
  int balance = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ("0", call(0, "BT").code);
    ASSERT_EQ("0", call(0, "HU", "ACCT", "EQ", key(2)).code);
    std::string record = bankRecord(ACCOUNTS, 2, named(c.name, "BALANCE " + std::to_string(++balance)));
    ASSERT_EQ("0", call(0, "RP", "ACCT", "  ", record).code);
    ASSERT_EQ("0", call(0, c.commit ? "ET" : "RB").code);
    if (c.commit) name = c.name;
    Reply byName = call(1, "GU", "BYNAME", "EQ", named(name, ""));
    EXPECT_EQ("0", byName.code);
    EXPECT_EQ(name == "SAME" ? key(1) : key(2), byName.data.substr(0, 8));
    expectIndexesMatchData(*s);
  }
}

// A backout that fails on a data or index write half-way leaves the unit open on the slot's
// side as in the journal: its locks stay, the unit id stays, and a second "RB" finishes the
// backout from where the first stopped, leaving every file as before the unit. A slot closed
// ("CS", as for "**" or a process's death) with its backout failing keeps the half-undone
// unit, its locks and the slot, which no next process gets, until the timer's next try
// finishes the backout and frees it.
TEST_F(Desk, AFailedBackoutKeepsTheUnitOpenAndASecondOneFinishesIt) {
  loadAccounts(6);
  load(NOTES, {{1, "ONE"}, {2, "TWO"}});
  std::vector<std::string> before = setImages(this);
  s->layer.host = faultyFiles();
  for (const char* end : {"RB", "CS"}) {
    SCOPED_TRACE(end);
    bool close = std::string(end) == "CS";
    online(0);
    online(1);
    int failed = 0;
    for (int n = 0;; ++n) {
      SCOPED_TRACE("write " + std::to_string(n) + " of the backout fails");
      ASSERT_EQ("0", call(0, "KU", "ACCT", "EQ", key(4)).code);
      ASSERT_EQ("0", call(0, "IS", "ACCT", "  ", bankRecord(ACCOUNTS, 7, "NEW")).code);
      ASSERT_EQ("0", call(0, "HU", "ACCT", "EQ", key(2)).code);
      ASSERT_EQ("0", call(0, "RP", "ACCT", "  ", bankRecord(ACCOUNTS, 2, "RENAMED")).code);
      ASSERT_EQ("0", call(0, "HU", "ACCT", "EQ", key(5)).code);
      ASSERT_EQ("0", call(0, "DL", "ACCT").code);
      ASSERT_EQ("0", call(0, "IS", "NOTE", "  ", bankRecord(NOTES, 3, "NEW")).code);
      ASSERT_EQ("0", call(0, "HU", "NOTE", "EQ", key(1)).code);
      ASSERT_EQ("0", call(0, "RP", "NOTE", "  ", bankRecord(NOTES, 1, "LONGER", 300)).code);
      faultPlan().sparedHandle = s->journal.file[0].handle;
      faultPlan().failAtWrite = faultPlan().writes + n;
      Reply r = call(0, end);
      bool hit = faultPlan().writes > faultPlan().failAtWrite;
      faultPlan().failAtWrite = -1;
      if (hit && r.code != "0") {
        ++failed;
        EXPECT_EQ("RL", call(1, "HU", "ACCT", "EQ", key(4)).code) << "the unit's locks stay";
        if (close) {
          EXPECT_EQ(SLOT_PROCESS_BACKOUT_OWED, slots.process[0]) << "no next process gets the slot";
          EXPECT_FALSE(FinishOwedBackouts(&svc));
          EXPECT_EQ(SLOT_PROCESS_FREE, slots.process[0]);
        } else {
          EXPECT_EQ("YA", call(0, "BT").code) << "the unit stays open";
          ASSERT_EQ("0", call(0, "RB").code);
        }
      } else {
        ASSERT_EQ("0", r.code);
      }
      EXPECT_EQ("0", call(1, "HU", "ACCT", "EQ", key(4)).code);
      EXPECT_EQ("0", call(1, "FU", "ACCT", "EQ", key(4)).code);
      expectSetAsBefore(this, before);
      expectIndexesMatchData(*s);
      ASSERT_FALSE(HasFailure());
      if (!hit) break;
      if (close) {
        online(0);
      } else {
        ASSERT_EQ("0", call(0, "BT").code);
      }
    }
    EXPECT_GT(failed, 0);
    ASSERT_EQ("0", call(1, "ET").code);
    ASSERT_EQ("0", call(1, "CS").code);
    if (!close) {
      ASSERT_EQ("0", call(0, "CS").code);
    }
  }
}

TEST_F(Desk, UnitAndSlotRefusals) {
  loadAccounts(3);
  online(0);
  EXPECT_EQ("YA", call(0, "BT").code);
  EXPECT_EQ("YO", call(0, "OO").code);
  EXPECT_EQ("TO", call(0, "IL").code);
  EXPECT_EQ("DH", call(0, "ZD", "ACCT").code) << "not held exclusively";
  EXPECT_EQ("DH", call(0, "QB", "ACCT").code);
  // "EX" meets another slot's hold.
  online(1);
  ASSERT_EQ("0", call(1, "HU", "ACCT", "EQ", key(1)).code);
  Reply r = call(0, "EX", "ACCT");
  EXPECT_EQ("RL", r.code);
  EXPECT_EQ("R", r.data);
  ASSERT_EQ("0", call(1, "ET").code);
  EXPECT_EQ("0", call(0, "EX", "ACCT").code);
  EXPECT_EQ("BL", call(0, "QB", "ACCT").code);
  // On a file another slot holds exclusively, rows of minimum state 2 are refused; reads of
  // state 1 are not.
  EXPECT_EQ("0", call(1, "GU", "ACCT", "EQ", key(1)).code) << "a read of state 1";
  ASSERT_EQ("0", call(1, "BT").code);
  EXPECT_EQ("BL", call(1, "HU", "ACCT", "EQ", key(1)).code) << "the file is slot 0's";
  EXPECT_EQ("BL", call(1, "IS", "ACCT", "  ", bankRecord(ACCOUNTS, 9, "NINE")).code);
  ASSERT_EQ("0", call(1, "ET").code);
  EXPECT_EQ("0", call(0, "ZD", "ACCT").code);
  EXPECT_EQ("GB", call(0, "GN", "ALLACCT").code);
  EXPECT_EQ("0", call(0, "ET").code);
  EXPECT_EQ("GE", call(1, "GU", "ACCT", "EQ", key(1)).code) << "emptied, and free again";
  // Journaling off: no backout.
  ASSERT_EQ("0", call(0, "IL").code);
  ASSERT_EQ("0", call(0, "BT").code);
  EXPECT_EQ("LI", call(0, "RB").code);
  EXPECT_EQ("0", call(0, "ET").code);
  EXPECT_EQ("0", call(0, "HL").code);
}

// Batch work: every file is the slot's alone, no locks are taken, a backout leaves state 0.
TEST_F(Desk, BatchUnitsTakeNoLocks) {
  loadAccounts(3);
  mode = MODE_BATCH;
  ASSERT_EQ("0", call(0, "OB").code);
  ASSERT_EQ("0", call(1, "OB").code);
  EXPECT_EQ("YB", call(0, "OB").code);
  EXPECT_EQ("BL", call(0, "QB", "ACCT").code);
  ASSERT_EQ("0", call(0, "HU", "ACCT", "EQ", key(2)).code);
  EXPECT_EQ("0", call(1, "HU", "ACCT", "EQ", key(2)).code) << "no lock in batch work";
  ASSERT_EQ("0", call(0, "DL", "ACCT").code);
  ASSERT_EQ("0", call(0, "IS", "ACCT", "  ", bankRecord(ACCOUNTS, 4, "BATCH")).code);
  EXPECT_EQ("0", call(0, "RB").code);
  EXPECT_EQ(SLOT_NOT_OPEN, slots.state[0]);
  EXPECT_EQ(3u, liveRecords(*s, ACCOUNTS).size());
  ASSERT_EQ("0", call(0, "OB").code);
  ASSERT_EQ("0", call(0, "IS", "ACCT", "  ", bankRecord(ACCOUNTS, 4, "BATCH")).code);
  EXPECT_EQ("0", call(0, "CB").code);
  EXPECT_EQ(SLOT_NOT_OPEN, slots.state[0]);
  EXPECT_EQ(4u, liveRecords(*s, ACCOUNTS).size());
  EXPECT_EQ("0", call(1, "CB").code);
  expectIndexesMatchData(*s);
}

TEST_F(Desk, SessionsAreNumberedFromOne) {
  ASSERT_GT(slots.sessions.size(), 3u);
  slots.process[0] = 42;
  std::vector<std::string> numbers;
  for (int i = 0; i < 3; ++i) {
    uint8_t replyParameter[26] = {};
    uint8_t parameter[26] = {};
    RecordRequest req{};
    req.code = RequestCode('O', 'S');
    req.slot = 0;
    req.view = -1;
    req.parameter = parameter;
    req.parameterLength = 26;
    req.replyParameter = replyParameter;
    req.replyParameterCapacity = 26;
    uint32_t rc = 1;
    ASSERT_TRUE(ServeRecordRequest(&svc, &req, &rc));
    ASSERT_EQ(0u, rc);
    numbers.push_back(std::string(reinterpret_cast<char*>(replyParameter + 10), 2));
  }
  EXPECT_EQ((std::vector<std::string>{"&1", "&2", "&3"}), numbers);
  uint32_t second = slots.workstationSlots + 1;
  EXPECT_EQ(42, slots.process[second]);
  EXPECT_EQ("0", call(second, "CS").code);
  EXPECT_EQ(SESSION_FREE, slots.sessions[1]);
}

TEST_F(Desk, ReleaseClosesTheFileSetOnceNoUnitIsOpen) {
  loadAccounts(3);
  online(0);
  online(1);
  ASSERT_EQ("0", call(0, "IS", "ACCT", "  ", bankRecord(ACCOUNTS, 8, "A")).code);
  ASSERT_EQ("0", call(1, "IS", "ACCT", "  ", bankRecord(ACCOUNTS, 9, "B")).code);
  EXPECT_EQ("PI", call(2, "RF", nullptr, "  ", "X").code);
  EXPECT_EQ("0", call(2, "RF").code);
  EXPECT_EQ(0, closes) << "two units are open";
  ASSERT_EQ("0", call(3, "OO").code);
  EXPECT_EQ("CO", call(3, "BT").code) << "no unit begins while the release is pending";
  EXPECT_EQ("0", call(0, "ET").code);
  EXPECT_EQ(0, closes);
  EXPECT_EQ("0", call(2, "RF", nullptr, "  ", "F").code);  // forced: slot 1 backs out
  EXPECT_EQ(1, closes);
  EXPECT_EQ(SLOT_OPEN, slots.state[1]);
  EXPECT_EQ(1u, liveRecords(*s, ACCOUNTS).count(key(8)));
  EXPECT_EQ(0u, liveRecords(*s, ACCOUNTS).count(key(9)));
  CloseRecordService(&svc);
}

// The file set closes without a failure: the second journal, not in use, is left alone
// (flushing and closing it acted on descriptor 0).
TEST_F(Desk, ClosingTheFileSetTouchesNoOtherDescriptor) {
  loadAccounts(2);
  bool stdinOpen = fcntl(0, F_GETFD) != -1;
  BeginFileRequest(&s->layer, 256);
  CloseRecordService(&svc);
  EXPECT_EQ(0u, ShutdownFiles(&s->fs));
  EXPECT_FALSE(s->layer.failureReported) << std::hex << s->layer.returnCode;
  EXPECT_EQ(stdinOpen, fcntl(0, F_GETFD) != -1);
  EXPECT_EQ(0u, JournalOpen(&s->journal, &s->layer, s->cfg)) << "the journal opens again";
  mode = MODE_CLOSED;
}

// ---- replies and the sync thread ----

// The sync thread's files: its syncs wait at a gate the test opens.
struct StallGate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = true;
};
StallGate& stallGate() {
  static StallGate gate;
  return gate;
}
const HostFileMethods* stalledSyncs() {
  static HostFileMethods methods = [] {
    HostFileMethods m = *hostFiles();
    m.sync = [](int handle) {
      StallGate& g = stallGate();
      {
        std::unique_lock<std::mutex> hold(g.lock);
        g.opened.wait(hold, [&g] { return g.open; });
      }
      return hostFiles()->sync(handle);
    };
    return m;
  }();
  return &methods;
}
void setGate(bool open) {
  {
    std::lock_guard<std::mutex> hold(stallGate().lock);
    stallGate().open = open;
  }
  stallGate().opened.notify_all();
}

// With the journal's sync stalled, a unit's end ("ET", "CP", "CO") keeps its reply until a
// sync covers its end record; a backout ("RB", whose own syncs run before it writes its end
// record) keeps its reply for the sync of that record. Meanwhile a read, a read with a hold
// and an update inside a unit are answered at once, and so is a read of another slot while
// the end waits.
TEST_F(Desk, RepliesThatTellOfADurableChangeWaitForTheSyncAndReadsDoNot) {
  loadAccounts(8);
  struct Released {
    std::mutex lock;
    std::vector<uint32_t> slots;
  } released;
  JournalSyncer syncer;
  syncer.context = &released;
  syncer.release = [](void* context, RequestNode* node, bool failed) {
    auto* r = static_cast<Released*>(context);
    EXPECT_FALSE(failed);
    std::lock_guard<std::mutex> hold(r->lock);
    r->slots.push_back(node->arrival);
  };
  StartJournalSyncer(&syncer, &s->journal, stalledSyncs());
  auto answeredAtOnce = [&](uint32_t slot, const char* code, const char* view, const char* op,
                            const std::string& data) {
    uint64_t before = s->journal.written;
    s->journal.endQueued = false;
    EXPECT_EQ("0", call(slot, code, view, op, data).code) << code;
    RequestNode node{};
    EXPECT_FALSE(HoldReplyForSync(&s->journal, &node, RequestCode(code[0], code[1]), before))
        << code << " waits for a sync";
  };
  struct Case {
    const char* end;
    bool stall;  // "RB" syncs in the request itself: its reply waits for its end record's sync
  };
  const Case cases[] = {{"ET", true}, {"CP", true}, {"CO", true}, {"RB", false}};
  RequestNode nodes[4] = {};
  for (uint32_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.end);
    uint32_t slot = i;
    online(slot);
    answeredAtOnce(slot, "GU", "ACCT", "EQ", key(static_cast<int>(i + 1)));
    answeredAtOnce(slot, "HU", "ACCT", "EQ", key(static_cast<int>(i + 1)));
    answeredAtOnce(slot, "RP", "ACCT", "  ", bankRecord(ACCOUNTS, static_cast<int>(i + 1), "CHANGED"));
    setGate(!c.stall);
    uint64_t before = s->journal.written;
    s->journal.endQueued = false;
    ASSERT_EQ("0", call(slot, c.end).code);
    nodes[i].arrival = slot;
    EXPECT_TRUE(HoldReplyForSync(&s->journal, &nodes[i], RequestCode(c.end[0], c.end[1]), before))
        << "answered before it is durable";
    // Another slot reads while the end waits; nothing is released before a sync ended.
    answeredAtOnce(7, "GU", "ACCT", "EQ", key(8));
    if (c.stall) {
      std::lock_guard<std::mutex> hold(released.lock);
      EXPECT_TRUE(released.slots.empty()) << "released while the sync is stalled";
    }
    setGate(true);
    bool done = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !done && std::chrono::steady_clock::now() < end;) {
      WriteDurableEnds(&s->journal);
      DrainHeldWrites(&s->layer);
      std::lock_guard<std::mutex> hold(released.lock);
      done = released.slots.size() == 1;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done) << "never released";
    EXPECT_EQ(0u, s->journal.header.firstRecord[slot]) << "released with the unit open on disk";
    std::lock_guard<std::mutex> hold(released.lock);
    released.slots.clear();
  }
  StopJournalSyncer(&syncer, &s->journal);
}

}  // namespace
