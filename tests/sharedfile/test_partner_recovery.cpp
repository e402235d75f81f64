// Recovery of a server in cross-system mode, run by the partner's "EI": records shipped with
// "PL" are redone even where a data file says it stands further on (a file copied from the
// partner beside a fresh journal), and a partner unit that the undo pass backs out is ended
// as backed out in the same pass, so that a crash anywhere in "EI" never leaves "QT"
// answering "active" for a unit whose backout is on disk.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sharedfile/server/partner.h"
#include "tests/sharedfile/bankset.h"
#include "tests/sharedfile/crashfiles.h"
#include "tests/sharedfile/faultfiles.h"

namespace {

// A server in cross-system mode as RECSRV starts it: the journals open and the index made,
// recovery waiting for the partner's "EI".
struct ReceivingServer {
  BankServer s;
  SlotTable slots;
  RecordService work;
  WorkQueue queue;
  CrossSystem x;
  uint8_t mode = MODE_CLOSED;
  uint16_t interval = 54;

  explicit ReceivingServer(const HostFileMethods* host = hostFiles()) : s(host) {}
  ~ReceivingServer() { StopCrossSystem(&x); }

  uint32_t start() {
    if (uint32_t code = s.load()) return code;
    s.cfg.keepCrossSystemIndex = true;
    std::snprintf(s.cfg.crossSystemIndexName, FILE_NAME_SIZE, "%s", "C:\\ORVSFXK1.IX1");
    if (uint32_t code = JournalOpen(&s.journal, &s.layer, s.cfg)) return code;
    InitSlots(&slots, s.cfg);
    InitRecordService(&work, &s.fs, &slots, nullptr, &mode, &interval);
    return StartCrossSystem(&x, &s.fs, &slots, &work, &queue, RecoveryReport{});
  }
  // A cross-system request with its data; the reply data into *reply.
  uint32_t request(char a, char b, const std::string& data, std::string* reply = nullptr) {
    std::vector<uint8_t> in(data.begin(), data.end()), out(512);
    RecordRequest req{};
    req.code = RequestCode(a, b);
    req.data = in.data();
    req.dataLength = static_cast<uint32_t>(in.size());
    req.reply = out.data();
    req.replyCapacity = static_cast<uint32_t>(out.size());
    uint32_t code = 0;
    EXPECT_TRUE(ServeCrossSystemRequest(&x, &req, &code));
    if (reply) reply->assign(reinterpret_cast<const char*>(out.data()), req.replyLength);
    return code;
  }
  // "QT": the unit's state byte.
  int unitState(uint32_t unit) {
    std::string reply;
    EXPECT_EQ(0u, request('Q', 'T', std::string(reinterpret_cast<const char*>(&unit), 4), &reply));
    return reply.empty() ? -1 : static_cast<uint8_t>(reply[0]);
  }
};

// A record as the partner ships it: the view name for a change, none for an end.
std::string shippedRecord(uint16_t operation, uint32_t unit, uint32_t sequence, uint32_t number = 0,
                          const std::string& record = "", uint8_t kind = LOG_ORDINARY) {
  LogRecordHead h{};
  h.length = static_cast<uint32_t>(sizeof h + 4 + record.size() + LOG_RECORD_TAIL);
  h.kind = kind;
  h.workstation = ('0' << 8) | '2';
  if (!record.empty() || operation == RequestCode('Z', 'D')) {
    h.fileNameLength = 4;
    std::memcpy(h.fileName, "ACCT    ", 8);
  }
  h.operation = operation;
  h.crossKey = unit;
  h.sequence = sequence;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(reinterpret_cast<const char*>(&number), 4);
  out += record;
  uint32_t tail[2] = {0, h.length};
  out.append(reinterpret_cast<const char*>(tail), sizeof tail);
  return out;
}

const uint16_t OP_IS = RequestCode('I', 'S'), OP_DL = RequestCode('D', 'L'), OP_ET = RequestCode('E', 'T'),
               OP_RB = RequestCode('R', 'B'), OP_ZD = RequestCode('Z', 'D');

struct Shipped {
  uint16_t operation;
  uint32_t unit, sequence, number;
  std::string record;
  uint8_t kind;
};

// Each record shipped with "PL", in order.
template <size_t N>
void shipAll(ReceivingServer& r, const Shipped (&shipped)[N]) {
  for (const Shipped& p : shipped)
    ASSERT_EQ(0u, r.request('P', 'L', shippedRecord(p.operation, p.unit, p.sequence, p.number, p.record, p.kind)));
}

TEST(PartnerRecovery, ShippedRecordsAreRedoneWhereACopiedFileSaysItStandsFurtherOn) {
  ASSERT_FALSE(freshDirectory("partner-copied").empty());
  makeBankSet(".");
  // The partner's files: five accounts, their headers at the end of a journal of its own.
  {
    ReceivingServer partner;
    ASSERT_EQ(0u, partner.start());
    ASSERT_EQ(0u, partner.request('E', 'I', "AB"));
    ASSERT_EQ(0u, partner.s.open());
    for (int n = 1; n <= 5; ++n) {
      std::string r = bankRecord(ACCOUNTS, n, "COPIED");
      uint32_t number = 0;
      ASSERT_EQ(0u, InsertRecord(&partner.s.fs, 0, ACCOUNTS, r.data(), 100, &number));
    }
    ASSERT_EQ(0u, CommitUnit(&partner.s.fs, 0));
    ASSERT_EQ(0u, ShutdownFiles(&partner.s.fs));
    ASSERT_GT(partner.s.journal.header.end, LOG_HEADER_SIZE + 400);
  }
  // Copied beside a fresh journal, which the partner's records then fill.
  {
    BankServer made;
    ASSERT_EQ(0u, made.load());
    ASSERT_EQ(0, std::remove("LOG.DAT"));
    ASSERT_EQ(0u, CreateJournalFile(&made.layer, "C:\\LOG.DAT", 64, 16));
  }
  ReceivingServer r;
  ASSERT_EQ(0u, r.start());
  ASSERT_EQ(LOG_HEADER_SIZE, r.s.journal.header.end);
  ASSERT_EQ(0u, r.request('P', 'L', shippedRecord(OP_IS, 7, 1, 6, bankRecord(ACCOUNTS, 6, "SHIPPED"))));
  ASSERT_EQ(0u, r.request('P', 'L', shippedRecord(OP_ET, 7, 2)));
  ASSERT_EQ(0u, r.request('E', 'I', "AB"));
  EXPECT_EQ(SERVER_NORMAL, r.s.journal.serverState);
  EXPECT_EQ(CROSS_COMMITTED, r.unitState(7));
  ASSERT_EQ(0u, r.s.open());
  auto found = liveRecords(r.s, ACCOUNTS);
  EXPECT_EQ(6u, found.size());
  EXPECT_EQ(bankRecord(ACCOUNTS, 6, "SHIPPED"), found["00000006"]);
  expectIndexesMatchData(r.s);
}

// A shipped end commits its unit here once it is in the journal: a server killed before the
// header that closes the unit reached the disk still has the unit committed after "EI", as
// "QT" answers, and so does a second "EI".
TEST(PartnerRecovery, AShippedEndCommitsTheUnitWithoutTheHeaderThatClosesIt) {
  ASSERT_FALSE(freshDirectory("partner-end-record").empty());
  makeBankSet(".");
  uint32_t first = 0;
  {
    ReceivingServer r;
    ASSERT_EQ(0u, r.start());
    first = r.s.journal.header.end;
    ASSERT_EQ(0u, r.request('P', 'L', shippedRecord(OP_IS, 7, 1, 1, bankRecord(ACCOUNTS, 1, "SHIPPED"))));
    ASSERT_EQ(0u, r.request('P', 'L', shippedRecord(OP_IS, 7, 2, 2, bankRecord(ACCOUNTS, 2, "SHIPPED"))));
    ASSERT_EQ(0u, r.request('P', 'L', shippedRecord(OP_ET, 7, 3)));
    ASSERT_EQ(0u, FlushJournals(&r.s.journal));
  }
  patchWord("LOG.DAT", offsetof(LogHeader, firstRecord), first);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("\"EI\" number " + std::to_string(run + 1));
    ReceivingServer r;
    ASSERT_EQ(0u, r.start());
    ASSERT_EQ(0u, r.request('E', 'I', "AB"));
    EXPECT_EQ(SERVER_NORMAL, r.s.journal.serverState);
    EXPECT_EQ(CROSS_COMMITTED, r.unitState(7));
    ASSERT_EQ(0u, r.s.open());
    std::map<std::string, std::string> expected = {{"00000001", bankRecord(ACCOUNTS, 1, "SHIPPED")},
                                                   {"00000002", bankRecord(ACCOUNTS, 2, "SHIPPED")}};
    EXPECT_EQ(expected, liveRecords(r.s, ACCOUNTS));
    expectIndexesMatchData(r.s);
    ASSERT_EQ(0u, ShutdownFiles(&r.s.fs));
  }
}

// Records the partner undid (marked backed out in its journal) are never applied here, nor
// undone again when their unit is still open at "EI": the undo would take away what a later
// unit put in the same place.
TEST(PartnerRecovery, ARecordThePartnerUndidIsNeitherAppliedNorUndoneHere) {
  ASSERT_FALSE(freshDirectory("partner-undone").empty());
  makeBankSet(".");
  ReceivingServer r;
  ASSERT_EQ(0u, r.start());
  const Shipped shipped[] = {
      // Unit 11 put account 1 into record 1, unit 13 account 3 into record 3; the partner
      // backed unit 11 out, and unit 12 then put another account 1 into record 1.
      {OP_IS, 11, 1, 1, bankRecord(ACCOUNTS, 1, "UNDONE"), LOG_BACKOUT_LAST},
      {OP_IS, 13, 2, 3, bankRecord(ACCOUNTS, 3, "OPEN"), LOG_ORDINARY},
      {OP_IS, 12, 3, 1, bankRecord(ACCOUNTS, 1, "COMMITTED"), LOG_ORDINARY},
      {OP_IS, 12, 4, 2, bankRecord(ACCOUNTS, 2, "COMMITTED"), LOG_ORDINARY},
      {OP_ET, 12, 5, 0, "", LOG_ORDINARY},
      // Unit 14: one record kept there, one undone there (a backout there that stopped).
      {OP_IS, 14, 6, 4, bankRecord(ACCOUNTS, 4, "OPEN"), LOG_ORDINARY},
      {OP_IS, 14, 7, 5, bankRecord(ACCOUNTS, 5, "UNDONE"), LOG_BACKOUT_LAST},
  };
  shipAll(r, shipped);
  if (HasFatalFailure()) return;
  ASSERT_EQ(0u, r.request('E', 'I', "AB"));
  // Units 11, 13 and 14 were open: backed out here, and ended so in the index.
  for (uint32_t unit : {11u, 13u, 14u}) EXPECT_EQ(CROSS_BACKED_OUT, r.unitState(unit)) << unit;
  EXPECT_EQ(CROSS_COMMITTED, r.unitState(12));
  ASSERT_EQ(0u, r.s.open());
  auto found = liveRecords(r.s, ACCOUNTS);
  std::map<std::string, std::string> expected = {{"00000001", bankRecord(ACCOUNTS, 1, "COMMITTED")},
                                                 {"00000002", bankRecord(ACCOUNTS, 2, "COMMITTED")}};
  EXPECT_EQ(expected, found);
  expectIndexesMatchData(r.s);
}

// An emptying cannot be backed out, and a partner's own backout over one stops with "IE"
// and journals no end: a shipped backout over a "ZD" (a stream no partner writes) makes "EI"
// fail as reported, here and at the next "EI", never a server that answers as recovered.
TEST(PartnerRecovery, ABackoutOverAnEmptyingFailsTheRecoveryAsReported) {
  ASSERT_FALSE(freshDirectory("partner-emptying").empty());
  makeBankSet(".");
  ReceivingServer r;
  ASSERT_EQ(0u, r.start());
  const Shipped shipped[] = {
      {OP_IS, 31, 1, 1, bankRecord(ACCOUNTS, 1, "BEFORE"), LOG_ORDINARY},
      {OP_ET, 31, 2, 0, "", LOG_ORDINARY},
      {OP_IS, 32, 3, 2, bankRecord(ACCOUNTS, 2, "EMPTIED"), LOG_ORDINARY},
      {OP_ZD, 32, 4, 0, "", LOG_ORDINARY},
      {OP_RB, 32, 5, 0, "", LOG_ORDINARY},
  };
  shipAll(r, shipped);
  if (HasFatalFailure()) return;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("\"EI\" number " + std::to_string(2 * run + 1));
    ASSERT_EQ(0u, r.request('E', 'I', "AB"));
    EXPECT_EQ(SERVER_RECEIVING_FAILED, r.s.journal.serverState);
    std::string text;
    uint32_t code = r.request('E', 'I', "AB", &text);
    EXPECT_EQ(JOURNAL_FAILURE_BASE + EXIT_FILE_ERROR, code) << std::hex << code;
    EXPECT_EQ(std::string("151", 4), text);
    EXPECT_EQ(SERVER_RECEIVING, r.s.journal.serverState);
    EXPECT_EQ(CROSS_COMMITTED, r.unitState(31));
  }
}

// Unit 21 was backed out there after its changes were shipped as they were made; only its
// end followed. One of its records the partner had undone already, and unit 22 put another
// record in that place; unit 21 also deleted what unit 23 committed.
const Shipped backedOutThere[] = {
    {OP_IS, 21, 1, 1, bankRecord(ACCOUNTS, 1, "BACKEDOUT"), LOG_ORDINARY},
    {OP_IS, 21, 2, 2, bankRecord(ACCOUNTS, 2, "UNDONE"), LOG_BACKOUT_LAST},
    {OP_IS, 22, 3, 2, bankRecord(ACCOUNTS, 2, "COMMITTED"), LOG_ORDINARY},
    {OP_ET, 22, 4, 0, "", LOG_ORDINARY},
    {OP_IS, 23, 5, 3, bankRecord(ACCOUNTS, 3, "KEPT"), LOG_ORDINARY},
    {OP_ET, 23, 6, 0, "", LOG_ORDINARY},
    {OP_DL, 21, 7, 3, bankRecord(ACCOUNTS, 3, "KEPT"), LOG_ORDINARY},
    {OP_IS, 21, 8, 4, bankRecord(ACCOUNTS, 4, "BACKEDOUT"), LOG_ORDINARY},
    {OP_RB, 21, 9, 0, "", LOG_ORDINARY},
};

void shipBackedOutThere(const HostFileMethods* host) {
  makeBankSet(".", 64, host);
  ReceivingServer r(host);
  ASSERT_EQ(0u, r.start());
  shipAll(r, backedOutThere);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(0u, FlushJournals(&r.s.journal));
}

// After "EI": what units 22 and 23 committed, nothing of unit 21, and one end for each unit.
void expectBackedOutThere(ReceivingServer& r) {
  EXPECT_EQ(CROSS_BACKED_OUT, r.unitState(21));
  for (uint32_t unit : {22u, 23u}) EXPECT_EQ(CROSS_COMMITTED, r.unitState(unit)) << unit;
  std::vector<CrossEntry> ended;
  ASSERT_EQ(0u, CrossEntries(&r.x.index, CROSS_BACKED_OUT, &ended));
  EXPECT_EQ(1u, ended.size());
  ASSERT_EQ(0u, r.s.open());
  std::map<std::string, std::string> expected = {{"00000002", bankRecord(ACCOUNTS, 2, "COMMITTED")},
                                                 {"00000003", bankRecord(ACCOUNTS, 3, "KEPT")}};
  EXPECT_EQ(expected, liveRecords(r.s, ACCOUNTS));
  expectIndexesMatchData(r.s);
}

// A unit the partner backed out after shipping its changes is backed out here by "EI", and
// a second "EI" (the next start of the server) changes nothing.
TEST(PartnerRecovery, AUnitBackedOutThereAfterItsChangesWereShippedIsBackedOutHere) {
  ASSERT_FALSE(freshDirectory("partner-backed-out").empty());
  shipBackedOutThere(hostFiles());
  if (HasFatalFailure()) return;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("\"EI\" number " + std::to_string(run + 1));
    ReceivingServer r;
    ASSERT_EQ(0u, r.start());
    ASSERT_EQ(0u, r.request('E', 'I', "AB"));
    EXPECT_EQ(SERVER_NORMAL, r.s.journal.serverState);
    expectBackedOutThere(r);
    ASSERT_EQ(0u, ShutdownFiles(&r.s.fs));
  }
}

// In a fresh directory, the files `prepare` leaves, and "EI" run on them in a child that is
// killed at the recovery's `at`-th write.
void killRecoveryAt(const std::string& directory, void (*prepare)(), int at) {
  ASSERT_FALSE(freshDirectory(directory).empty());
  crashFiles() = CrashFiles{};
  prepare();
  if (::testing::Test::HasFatalFailure()) return;
  int from = crashFiles().plan.writes;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    crashFiles().plan.crashAt = from + at;
    ReceivingServer r(crashingFiles());
    if (r.start() != 0) _exit(2);
    r.request('E', 'I', "AB");
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
}

TEST(PartnerRecovery, ACrashAnywhereInTheBackoutOfAUnitBackedOutThereLeavesItBackedOut) {
  int total = 0;
  {
    ASSERT_FALSE(freshDirectory("partner-backed-out-count").empty());
    crashFiles() = CrashFiles{};
    shipBackedOutThere(crashingFiles());
    if (HasFatalFailure()) return;
    int before = crashFiles().plan.writes;
    ReceivingServer r(crashingFiles());
    ASSERT_EQ(0u, r.start());
    ASSERT_EQ(0u, r.request('E', 'I', "AB"));
    total = crashFiles().plan.writes - before;
  }
  ASSERT_GT(total, 5);
  for (int at = 0; at < total; ++at) {
    SCOPED_TRACE("killed at write " + std::to_string(at) + " of the recovery");
    killRecoveryAt("partner-backed-out" + std::to_string(at), [] { shipBackedOutThere(crashingFiles()); }, at);
    if (HasFatalFailure()) return;
    crashFiles() = CrashFiles{};
    ReceivingServer again(crashingFiles());
    ASSERT_EQ(0u, again.start());
    ASSERT_EQ(0u, again.request('E', 'I', "AB"));
    expectBackedOutThere(again);
    ASSERT_FALSE(HasFailure());
  }
  std::printf("crash points tried: %d\n", total);
}

// A partner unit of three inserts left open when the server's process ended.
void leaveOpenPartnerUnit() {
  makeBankSet(".", 64, crashingFiles());
  ReceivingServer r(crashingFiles());
  ASSERT_EQ(0u, r.start());
  ASSERT_EQ(0u, r.request('E', 'I', "AB"));
  ASSERT_EQ(0u, r.s.open());
  r.s.journal.requestKey = 5;
  for (int n = 1; n <= 3; ++n) {
    r.s.journal.requestSequence = static_cast<uint32_t>(n);
    std::string record = bankRecord(ACCOUNTS, n, "OPEN");
    uint32_t number = 0;
    ASSERT_EQ(0u, InsertRecord(&r.s.fs, 0, ACCOUNTS, record.data(), 100, &number));
  }
  ASSERT_EQ(0u, FlushJournals(&r.s.journal));
  ASSERT_EQ(CROSS_ACTIVE, r.unitState(5));
}

TEST(PartnerRecovery, ACrashAnywhereInTheBackoutNeverLeavesABackedOutUnitActive) {
  int total = 0;
  {
    ASSERT_FALSE(freshDirectory("partner-undo-count").empty());
    crashFiles() = CrashFiles{};
    leaveOpenPartnerUnit();
    if (HasFatalFailure()) return;
    int before = crashFiles().plan.writes;
    ReceivingServer r(crashingFiles());
    ASSERT_EQ(0u, r.start());
    ASSERT_EQ(0u, r.request('E', 'I', "AB"));
    EXPECT_EQ(CROSS_BACKED_OUT, r.unitState(5));
    total = crashFiles().plan.writes - before;
  }
  ASSERT_GT(total, 5);
  int closedOnDisk = 0;
  for (int at = 0; at < total; ++at) {
    SCOPED_TRACE("killed at write " + std::to_string(at) + " of the recovery");
    killRecoveryAt("partner-undo" + std::to_string(at), leaveOpenPartnerUnit, at);
    if (HasFatalFailure()) return;

    crashFiles() = CrashFiles{};
    ReceivingServer again(crashingFiles());
    ASSERT_EQ(0u, again.start());
    // A unit whose word is cleared on disk is over: its end is in the journal too. One still
    // open may have its end written already; the next backout ends it once.
    bool open = again.s.journal.header.firstRecord[0] != 0;
    int state = again.unitState(5);
    if (!open) closedOnDisk++;
    if (open) EXPECT_TRUE(state == CROSS_ACTIVE || state == CROSS_BACKED_OUT) << state;
    else EXPECT_EQ(CROSS_BACKED_OUT, state);
    uint32_t code = again.request('E', 'I', "AB");
    EXPECT_TRUE(code == 0) << code;
    EXPECT_EQ(CROSS_BACKED_OUT, again.unitState(5));
    std::vector<CrossEntry> ended;
    ASSERT_EQ(0u, CrossEntries(&again.x.index, CROSS_BACKED_OUT, &ended));
    EXPECT_EQ(1u, ended.size()) << "one end for the unit";
    ASSERT_EQ(0u, again.s.open());
    EXPECT_TRUE(liveRecords(again.s, ACCOUNTS).empty());
    ASSERT_FALSE(HasFailure());
  }
  // Some kills came after the unit's word was cleared on disk.
  EXPECT_GT(closedOnDisk, 0);
  std::printf("crash points tried: %d, %d of them after the unit was closed on disk\n", total, closedOnDisk);
}

}  // namespace
