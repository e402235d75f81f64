// A primary and its backup on two linked workstations (HUB, LAN, ORVSAM and RECSRV on each,
// tellers on the backup's workstation addressing "RECSRV01"): the handshake's answers as each
// side's journal and messages show them; the primary's whole workstation killed under load
// or at rest, the backup taking over, every unit a teller saw committed found there, and the
// backup's files equal, record by record, to the primary's own files recovered in process;
// and a lone workstation killed whole under tellers, every answered unit kept, none in part.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "sharedfile/server/requests.h"
#include "tests/sharedfile/pair_journal.h"
#include "tests/sharedfile/bankset.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"
#include "tools/sfteller/teller_record.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t ACCOUNT_COUNT = 40;
constexpr int TELLERS = 6;
std::string fileSet(const std::string& configuration = "") {
  std::string teller = TELLER_FILE_SET;
  std::string text = configuration.empty() ? "" : "recsrv " + configuration + "\n";
  return text + "services RECSRV## 01 02\n" + teller.substr(teller.find('\n') + 1) + "journal LOG.DAT 256 256\n";
}

// The primary's switches: session slots for the tellers, takeover after three ticks.
const char* const SWITCHES = "/S:16 /A:3";

template <typename Condition>
bool waitFor(Condition condition, int seconds = 30) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// The longest fixed piece of message number's text in the shipped catalogue (between its
// inserts): what a console shows of it whatever the inserts are.
std::string messagePiece(int number) {
  std::istringstream catalogue(testReadFile(testSourceFile("runtime/ORVMSG.txt")));
  std::string line, head = std::to_string(number) + " ";
  while (std::getline(catalogue, line)) {
    if (line.rfind(head, 0) != 0) continue;
    std::string text = line.substr(head.size()), longest;
    for (size_t at = 0; at <= text.size();) {
      size_t insert = text.find('%', at);
      if (insert == std::string::npos) insert = text.size();
      if (insert - at > longest.size()) longest = text.substr(at, insert - at);
      at = insert + 1;
      while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) at++;
    }
    return longest;
  }
  ADD_FAILURE() << "message " << number << " is not in the catalogue";
  return "?";
}

// What a failure shows of a pair: each side's console, journal flags and ORVSAM log.
std::string pairState(RecordServerPair& pair) {
  std::string text;
  for (TestWorkstation* ws : {pair.primary.get(), pair.backup.get()}) {
    char flags[64];
    LogHeader h = journalHeader(*ws);
    std::snprintf(flags, sizeof flags, "journal end %u flags %04x\n", h.end, h.flags);
    text += "---- " + ws->directory() + "\n" + ws->output() + flags + testReadFile(ws->directory() + "/ORVSAM.LOG");
  }
  return text;
}

// Changes the header of a workstation's journal on disk (the workstation not running).
template <typename Change>
void patchJournalHeader(TestWorkstation& ws, Change change) {
  std::string path = ws.directory() + "/LOG.DAT";
  std::string bytes = testReadFile(path);
  ASSERT_GE(bytes.size(), sizeof(LogHeader)) << path;
  LogHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  change(h);
  std::memcpy(bytes.data(), &h, sizeof h);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool shows(TestWorkstation& ws, int message) { return ws.output().find(messagePiece(message)) != std::string::npos; }

std::string writeScript(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const std::string& l : lines) out << l << "\n";
  return path;
}

// Runs a script of requests on ws through "RECSRV01" on the workstations of stations; its output.
std::string runScript(TestWorkstation& ws, const std::string& stations, const std::vector<std::string>& lines) {
  static int count = 0;
  std::string path = writeScript(ws.directory() + "/script" + std::to_string(++count), lines);
  std::string out;
  EXPECT_EQ(0, ws.run({"sfteller", "-s", RecordServerPair::PRIMARY, "-w", stations, "script", path}, &out)) << out;
  return out;
}

std::vector<std::string> accountInserts(uint32_t first, uint32_t count) {
  std::vector<std::string> lines = {"GF - - O", "OO", "BT"};
  for (uint32_t n = first; n < first + count; ++n) lines.push_back("IS TELL - " + tellerRecord(n, n % 97, 0));
  lines.push_back("ET");
  return lines;
}

// Opens the primary's file set for a client of its own workstation: the primary shakes hands
// with its backup once both the file set is open and the backup has registered.
void openPrimaryFileSet(RecordServerPair& pair) {
  std::string out = runScript(*pair.primary, "01", {"GF - - O"});
  EXPECT_TRUE(out.rfind("GF 0 ", 0) == 0 || out.rfind("GF YP ", 0) == 0) << out;
}

// Both workstations started, the primary's first, and the primary's file set opened; the
// pair written.
void startPair(RecordServerPair& pair, bool primaryOnly = false) {
  ASSERT_TRUE(pair.write()) << (pair.primary ? pair.primary->output() + pair.backup->output() : "no ports");
  ASSERT_TRUE(pair.primary->start()) << pair.primary->output();
  if (!primaryOnly) {
    ASSERT_TRUE(pair.backup->start()) << pair.backup->output();
    openPrimaryFileSet(pair);
  }
}

// The pair started and in step, and the accounts inserted through the primary by a client
// of the backup's workstation.
void startWithAccounts(RecordServerPair& pair) {
  startPair(pair);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(waitFor([&] { return backupInStep(*pair.backup); })) << pairState(pair);
  ASSERT_NE(runScript(*pair.backup, "01", accountInserts(1, ACCOUNT_COUNT)).find("ET 0 0"), std::string::npos);
}

// What a teller's log says: the units it saw committed, the ones whose "ET" got no answer,
// whether it moved to another server and committed units there, and its end line.
struct TellerLog {
  std::map<uint32_t, uint32_t> committed, uncertain;  // movement -> account
  bool moved = false, committedAfterMove = false, ended = false;
  uint32_t failures = 0;
};

TellerLog readTellerLog(const std::string& path) {
  TellerLog log;
  std::istringstream in(testReadFile(path));
  std::string kind;
  while (in >> kind) {
    uint32_t key = 0, of = 0;
    if (kind == "C" && in >> key >> of) {
      log.committed[key] = of;
      log.committedAfterMove = log.committedAfterMove || log.moved;
    } else if (kind == "U" && in >> key >> of) {
      log.uncertain[key] = of;
    } else if (kind == "F") {
      log.moved = true;
    } else if (kind == "E") {
      uint32_t units = 0, conflicts = 0, backouts = 0;
      in >> units >> conflicts >> backouts >> log.failures;
      log.ended = true;
    }
  }
  return log;
}

// A copy of a workstation's file set (configuration, data, index and journal files), recovered
// in process by the server's own start-up as a server without a role would: the role the
// journal recorded is cleared, so that the files are taken as they are. A backup's files
// are taken as a takeover takes them, their free chains made anew (/R): a backup never
// allocates, and only a takeover's rebuild makes its chains the primary's.
class RecoveredCopy {
 public:
  explicit RecoveredCopy(TestWorkstation& ws, std::vector<const char*> switches = {}) {
    dir_ = ws.directory() + "-copy";
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/DATA");
    for (const char* sub : {"", "/DATA"})
      for (const auto& e : fs::directory_iterator(ws.directory() + sub))
        if (e.is_regular_file() && !e.is_symlink())
          fs::copy_file(e.path(), dir_ + sub + "/" + e.path().filename().string());
    LogHeader header = {};
    std::string bytes = testReadFile(dir_ + "/LOG.DAT");
    std::memcpy(&header, bytes.data(), sizeof header);
    header.flags = static_cast<uint16_t>(header.flags & ~(HEADER_ROLE_BITS | PARTNER_NOT_IN_STEP));
    patchFile(dir_ + "/LOG.DAT", offsetof(LogHeader, flags), &header.flags, sizeof header.flags);
    char* cwd = getcwd(nullptr, 0);
    home_ = cwd ? cwd : "/";
    std::free(cwd);
    EXPECT_EQ(0, chdir(dir_.c_str()));
    server_ = std::make_unique<BankServer>();
    uint32_t code = server_->start(switches);
    EXPECT_TRUE(code == 0 || code == RECOVERY_BACKED_OUT) << code << server_->progress << server_->fatalText;
  }
  ~RecoveredCopy() {
    server_.reset();
    EXPECT_EQ(0, chdir(home_.c_str()));
    fs::remove_all(dir_);
  }
  BankServer& server() { return *server_; }

  // Every live record of the teller file by its unit.
  std::map<uint32_t, std::string> records() {
    std::map<uint32_t, std::string> out;
    FileDefinition& d = *server_->cfg.fileTable[0];
    std::vector<uint8_t> unit(DataUnitSize(d)), record(d.recordLength);
    for (uint32_t u = 1; u < d.data.header.nextUnit; ++u) {
      EXPECT_EQ(0u, ReadUnit(&server_->layer, &d.data, u, unit.data()));
      int32_t link = 0;
      std::memcpy(&link, unit.data(), 4);
      if (link != 0) continue;
      uint32_t length = 0;
      EXPECT_EQ(0u, ReadRecord(&server_->layer, &d.data, d.recordLength, u, record.data(),
                               static_cast<uint32_t>(record.size()), &length));
      out[u] = std::string(reinterpret_cast<const char*>(record.data()), length);
    }
    return out;
  }

  // Every entry of every index of the teller file: index number and key, record.
  std::vector<std::pair<std::string, int32_t>> indexEntries() {
    std::vector<std::pair<std::string, int32_t>> out;
    FileDefinition& d = *server_->cfg.fileTable[0];
    for (uint32_t x = 0; x < d.indexCount; ++x) {
      SelectIndex(&server_->cache, &server_->fs.indexes[0][x]);
      for (const TreeEntry& e : checkTree(&server_->cache, &server_->layer))
        out.push_back({std::to_string(x) + " " + e.key, e.record});
    }
    // Equal keys of a duplicate index may lie in another order after a rebuild.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string dir_, home_;
  std::unique_ptr<BankServer> server_;
};

// What a failure shows of a teller's log.
std::string summary(const TellerLog& log) {
  return " (committed " + std::to_string(log.committed.size()) + ", unanswered " + std::to_string(log.uncertain.size()) +
         ", moved " + std::to_string(log.moved) + ", committed after the move " + std::to_string(log.committedAfterMove) +
         ", ended " + std::to_string(log.ended) + ", failures " + std::to_string(log.failures) + ")";
}

// Accounts and movements as a teller's records give them.
struct Bank {
  std::map<uint32_t, uint64_t> balances;    // account -> balance
  std::map<uint32_t, uint32_t> movements;   // movement -> account
};

Bank bankOf(const std::map<uint32_t, std::string>& records) {
  Bank bank;
  for (const auto& [unit, r] : records) {
    uint32_t number = static_cast<uint32_t>(std::stoul(r.substr(0, 8)));
    if (number < TELLER_MOVEMENT_BASE) bank.balances[number] = std::stoull(r.substr(12, 12));
    else bank.movements[number] = static_cast<uint32_t>(std::stoul(r.substr(24, 8)));
  }
  return bank;
}

// Tellers for seconds, or (given endFile) until endFile exists, seconds at most.
std::vector<std::unique_ptr<TestChild>> startTellers(TestWorkstation& ws, const std::string& stations, int seconds,
                                                     const std::string& endFile = "") {
  std::vector<std::unique_ptr<TestChild>> tellers;
  for (int c = 1; c <= TELLERS; ++c) {
    std::vector<std::string> argv = {"-s", RecordServerPair::PRIMARY, "-w", stations, "teller", std::to_string(c),
                                     std::to_string(seconds), std::to_string(ACCOUNT_COUNT),
                                     ws.directory() + "/teller" + std::to_string(c) + ".log"};
    if (!endFile.empty()) argv.insert(argv.begin(), {"-e", endFile});
    tellers.push_back(std::make_unique<TestChild>("sfteller", argv, ws.environment()));
  }
  return tellers;
}

// Every teller has followed the takeover and committed a unit on the new primary: then the
// tellers may end, however long the takeover took.
bool everyTellerFollowed(TestWorkstation& ws) {
  for (int c = 1; c <= TELLERS; ++c) {
    TellerLog log = readTellerLog(ws.directory() + "/teller" + std::to_string(c) + ".log");
    if (!log.moved || !log.committedAfterMove) return false;
  }
  return true;
}

// Every teller has its slot open on the primary: a teller makes its log once it has. One still
// opening its slot when the primary dies would open it on the backup and never be seen to
// follow the takeover.
bool everyTellerOpened(TestWorkstation& ws) {
  for (int c = 1; c <= TELLERS; ++c)
    if (!fs::exists(ws.directory() + "/teller" + std::to_string(c) + ".log")) return false;
  return true;
}

// The moment to kill the primary, with tellers started at `started` and the backup's journal
// at `loaded` then: each teller has its slot on the primary, and the backup's journal has grown
// by a few hundred records, or, on a machine too busy for that, a few seconds have gone, so
// that every teller still runs when the primary dies.
bool timeToKillPrimary(TestWorkstation& backup, uint32_t loaded, std::chrono::steady_clock::time_point started) {
  if (!everyTellerOpened(backup)) return false;
  return journalHeader(backup).end > loaded + 30000 || std::chrono::steady_clock::now() - started > std::chrono::seconds(4);
}

bool mirroringBuilt() {
#if __has_include("sharedfile/server/program/mirroring.h")
  return true;
#else
  return false;
#endif
}

#define SKIP_WITHOUT_MIRRORING() \
  if (!mirroringBuilt()) GTEST_SKIP() << "RECSRV does not mirror yet (no sharedfile/server/program/mirroring.h)"

// The handshake as each side shows it: "XS" answered 5 (in step at once: the same empty
// journal), 4 (the backup's journal is behind: caught up record by record, then in step) and
// 2 (another configuration: never in step); and each side's message that it signed on to its
// supervisor as a server of the pair.
TEST(PairTakeover, HandshakeAnswersAsTheJournalsStand) {
  SKIP_WITHOUT_MIRRORING();
  struct Case {
    const char* what;
    bool unitsBeforeBackup;
    std::string backupConfiguration;
    uint32_t backupSequence;  // header offset 1016 of the backup's empty journal
    bool inStep;
    std::vector<int> primaryMessages, absentMessages;  // 541 catching up, 545 in step
    std::vector<int> backupMessages;                   // 544 another numbering
  };
  // 1 and 2 meet a backup whose journal ran as the primary before: it keeps that role, so
  // that a later handshake of the same numbering still winds it back.
  const Case cases[] = {
      {"5: the same empty journal", false, "", 0, true, {545}, {541}, {}},
      {"4: the backup is behind", true, "", 0, true, {541, 545}, {}, {}},
      {"2: another configuration", false, "OTHER", 0, false, {}, {541, 545}, {}},
      {"1: another numbering", false, "", 7, false, {}, {541, 545}, {544}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string other = c.backupConfiguration;
    RecordServerPair pair(SWITCHES, fileSet(), other.empty() ? "" : std::string(SWITCHES) + " /C:" + other,
                    other.empty() ? "" : fileSet(other));
    startPair(pair, true);
    if (HasFatalFailure()) return;
    if (!c.inStep) {
      patchJournalHeader(*pair.backup, [&](LogHeader& h) {
        h.flags = static_cast<uint16_t>((h.flags & ~HEADER_ROLE_BITS) | HEADER_ROLE_PRIMARY);
        h.mirrorSequence = c.backupSequence;
      });
    }
    if (c.unitsBeforeBackup) {
      // A client of the primary's own workstation: no backup yet, so nothing is held.
      EXPECT_NE(runScript(*pair.primary, "01", accountInserts(1, ACCOUNT_COUNT)).find("ET 0 0"), std::string::npos);
      EXPECT_GT(journalHeader(*pair.primary).end, 1024u);
    }
    ASSERT_TRUE(pair.backup->start()) << pair.backup->output();
    openPrimaryFileSet(pair);
    if (c.inStep) {
      ASSERT_TRUE(waitFor([&] { return backupInStep(*pair.backup); })) << pairState(pair);
      ASSERT_TRUE(waitFor([&] { return shows(*pair.primary, 545); })) << pair.primary->output();
      EXPECT_FALSE(journalHeader(*pair.primary).flags & PARTNER_NOT_IN_STEP);
    } else {
      // Nothing answers a refusal; two seconds in which an in-step pair would long have met.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_FALSE(backupInStep(*pair.backup));
      EXPECT_TRUE(journalHeader(*pair.backup).flags & PARTNER_NOT_IN_STEP) << "set at the backup's start";
      EXPECT_TRUE(journalHeader(*pair.primary).flags & PARTNER_NOT_IN_STEP);
      // The primary serves alone: its units are answered and none reaches the backup.
      EXPECT_NE(runScript(*pair.primary, "01", accountInserts(1, ACCOUNT_COUNT)).find("ET 0 0"), std::string::npos);
    }
    for (int m : c.primaryMessages) EXPECT_TRUE(shows(*pair.primary, m)) << m << "\n" << pair.primary->output();
    for (int m : c.absentMessages) EXPECT_FALSE(shows(*pair.primary, m)) << m << "\n" << pair.primary->output();
    // The backup first: a primary's end would start its takeover. Stopped, both headers are
    // written: an in-step backup's journal ends where the primary's does.
    EXPECT_EQ(0, pair.backup->stop()) << pair.backup->output();
    EXPECT_EQ(0, pair.primary->stop()) << pair.primary->output();
    for (int m : c.backupMessages) EXPECT_TRUE(shows(*pair.backup, m)) << m << "\n" << pair.backup->output();
    // Each side's supervisor said "IN" to a server with a role.
    for (TestWorkstation* ws : {pair.primary.get(), pair.backup.get()}) EXPECT_TRUE(shows(*ws, 540)) << ws->output();
    if (c.inStep) {
      EXPECT_EQ(journalHeader(*pair.backup).end, journalHeader(*pair.primary).end);
    } else {
      EXPECT_EQ(journalHeader(*pair.backup).end, 1024u);
      EXPECT_EQ(journalHeader(*pair.backup).flags & HEADER_ROLE_BITS, HEADER_ROLE_PRIMARY) << pairState(pair);
    }
  }
}

std::string journalRecords(TestWorkstation& ws);

// With the automatic reset (/L:1) and a journal above its size, neither side resets alone:
// the primary stopped and started again (the backup, without /A, does not take over) finds
// its journal as the backup has it, shakes hands in step, and its next unit is answered and
// reaches the backup record for record.
TEST(PairTakeover, TheAutomaticResetLeavesThePairsJournalsAlike) {
  SKIP_WITHOUT_MIRRORING();
  setenv("ORV_TIME_SCALE", "0.1", 1);
  RecordServerPair pair(std::string(SWITCHES) + " /L:1", fileSet(), "/S:16 /L:1");
  unsetenv("ORV_TIME_SCALE");
  startWithAccounts(pair);
  if (HasFatalFailure()) return;
  TestWorkstation &a = *pair.primary, &b = *pair.backup;
  uint32_t loaded = journalHeader(a).end;
  ASSERT_GT(loaded, 1024u);
  ASSERT_EQ(0, a.stop()) << a.output();
  ASSERT_TRUE(a.start()) << a.output();
  openPrimaryFileSet(pair);
  ASSERT_TRUE(waitFor([&] { return shows(a, 545); })) << pairState(pair);
  std::string out = runScript(a, "01", accountInserts(ACCOUNT_COUNT + 1, 1));
  EXPECT_NE(out.find("ET 0 0"), std::string::npos) << out << pairState(pair);
  EXPECT_EQ(0, b.stop()) << b.output();
  EXPECT_EQ(0, a.stop()) << a.output();
  EXPECT_GT(journalHeader(a).end, loaded);
  EXPECT_EQ(journalHeader(b).end, journalHeader(a).end);
  EXPECT_TRUE(journalRecords(a) == journalRecords(b));
}

// At rest (every teller done, one unit left open): the primary's workstation dies, the backup
// takes over after its count, and its files equal the primary's own recovered copy.
TEST(PairTakeover, TakeoverAtRestLeavesTheBackupEqualToThePrimary) {
  SKIP_WITHOUT_MIRRORING();
  RecordServerPair pair(SWITCHES, fileSet());
  startWithAccounts(pair);
  if (HasFatalFailure()) return;
  TestWorkstation& b = *pair.backup;
  std::vector<std::unique_ptr<TestChild>> tellers = startTellers(b, "01", 3);
  for (auto& t : tellers) EXPECT_EQ(0, t->finish());
  std::map<uint32_t, uint32_t> committed;
  for (int c = 1; c <= TELLERS; ++c) {
    TellerLog log = readTellerLog(b.directory() + "/teller" + std::to_string(c) + ".log");
    EXPECT_TRUE(log.ended && log.failures == 0 && !log.moved) << "teller " << c;
    committed.insert(log.committed.begin(), log.committed.end());
  }
  ASSERT_GT(committed.size(), 20u);
  // An open unit at the kill: both the primary's recovery and the takeover back it out.
  std::string d = b.directory() + "/";
  std::string open = writeScript(d + "open.txt", {"GF - - O", "OO", "BT", "HU TELL EQ 00000007",
                                                  "RP TELL - " + tellerRecord(7, 7, 999),
                                                  "IS TELL - " + tellerRecord(TELLER_MOVEMENT_BASE * 9 + 1, 7, 1, 7),
                                                  "mark " + d + "opened", "wait " + d + "never"});
  TestChild openUnit("sfteller", {"-s", RecordServerPair::PRIMARY, "-w", "01", "script", open, d + "open.out"},
                     b.environment());
  ASSERT_TRUE(waitFor([&] { return fs::exists(d + "opened"); })) << testReadFile(d + "open.out");
  pair.primary->killEverything();
  // The takeover: the count runs out, the backup recovers as primary and takes the name.
  ASSERT_TRUE(waitFor([&] { return (journalHeader(b).flags & HEADER_ROLE_BITS) == HEADER_ROLE_PRIMARY; })) << b.output();
  std::string reached;
  ASSERT_TRUE(waitFor([&] {
    reached.clear();
    b.run({"sfteller", "-s", RecordServerPair::PRIMARY, "-w", "02", "script", writeScript(d + "gf.txt", {"GF - - O"})}, &reached);
    return reached.rfind("GF 0 ", 0) == 0 || reached.rfind("GF YP ", 0) == 0;
  })) << reached << b.output();
  EXPECT_TRUE(shows(b, 523)) << b.output();
  EXPECT_TRUE(shows(b, 516)) << b.output();
  EXPECT_LT(b.output().find(messagePiece(523)), b.output().find(messagePiece(516)));
  std::ofstream(d + "never") << "1";
  openUnit.finish();
  EXPECT_EQ(0, b.stop()) << b.output();
  // Record by record, not byte for byte: the new primary rebuilds its indexes and free chain
  // at the takeover, so pages and chains may be laid out otherwise with the same content.
  std::map<uint32_t, std::string> backupRecords, primaryRecords;
  std::vector<std::pair<std::string, int32_t>> backupIndexes, primaryIndexes;
  {
    RecoveredCopy copy(b);
    backupRecords = copy.records();
    backupIndexes = copy.indexEntries();
    expectIndexesMatchData(copy.server());
  }
  {
    RecoveredCopy copy(*pair.primary);
    primaryRecords = copy.records();
    primaryIndexes = copy.indexEntries();
  }
  EXPECT_EQ(primaryRecords, backupRecords);
  EXPECT_EQ(primaryIndexes, backupIndexes);
  Bank bank = bankOf(backupRecords);
  for (const auto& [movement, account] : committed) EXPECT_EQ(account, bank.movements[movement]) << movement;
  EXPECT_EQ(committed.size(), bank.movements.size());
  EXPECT_EQ(0u, bank.movements.count(TELLER_MOVEMENT_BASE * 9 + 1));
}

// Under load: the tellers follow "RECSRV01" to the backup's workstation after the takeover,
// commit there, and every unit one saw committed, on either server, is whole in the end.
TEST(PairTakeover, TakeoverUnderLoadKeepsEveryCommittedUnit) {
  SKIP_WITHOUT_MIRRORING();
  RecordServerPair pair(SWITCHES, fileSet());
  startWithAccounts(pair);
  if (HasFatalFailure()) return;
  TestWorkstation& b = *pair.backup;
  uint32_t loaded = journalHeader(b).end;
  auto started = std::chrono::steady_clock::now();
  const std::string tellersEnd = b.directory() + "/tellers-end";
  std::vector<std::unique_ptr<TestChild>> tellers = startTellers(b, "01,02", 120, tellersEnd);
  // Killed while the units flow.
  ASSERT_TRUE(waitFor([&] { return timeToKillPrimary(b, loaded, started); }, 20));
  pair.primary->killEverything();
  EXPECT_TRUE(waitFor([&] { return everyTellerFollowed(b); }, 100));
  std::ofstream(tellersEnd) << "1";
  for (auto& t : tellers) EXPECT_EQ(0, t->finish());
  std::map<uint32_t, uint32_t> committed, uncertain;
  for (int c = 1; c <= TELLERS; ++c) {
    TellerLog log = readTellerLog(b.directory() + "/teller" + std::to_string(c) + ".log");
    EXPECT_TRUE(log.ended && log.failures == 0) << "teller " << c << summary(log);
    EXPECT_TRUE(log.moved && log.committedAfterMove) << "teller " << c << summary(log) << "\n" << (c == 1 ? b.output() : "");
    committed.insert(log.committed.begin(), log.committed.end());
    uncertain.insert(log.uncertain.begin(), log.uncertain.end());
  }
  EXPECT_TRUE(shows(b, 516)) << b.output();
  EXPECT_EQ(0, b.stop()) << b.output();
  RecoveredCopy copy(b);
  expectIndexesMatchData(copy.server());
  Bank bank = bankOf(copy.records());
  for (const auto& [movement, account] : committed) {
    ASSERT_EQ(1u, bank.movements.count(movement)) << "committed movement " << movement << " is lost";
    EXPECT_EQ(account, bank.movements[movement]);
  }
  // Every unit is whole: each movement raised its account by one, and none is of a unit that
  // no teller committed (one whose "ET" went unanswered may be there or not).
  std::map<uint32_t, uint64_t> perAccount;
  for (const auto& [movement, account] : bank.movements) {
    EXPECT_TRUE(committed.count(movement) || uncertain.count(movement)) << "movement " << movement;
    perAccount[account]++;
  }
  ASSERT_EQ(ACCOUNT_COUNT, bank.balances.size());
  for (const auto& [account, balance] : bank.balances) EXPECT_EQ(perAccount[account], balance) << "account " << account;
  std::printf("%zu units seen committed, %zu unanswered, %zu movements on the new primary\n", committed.size(),
              uncertain.size(), bank.movements.size());
}

// The backup stops answering (SIGSTOP) until one "XL" times out and the primary leaves step.
// The backup still believes it is in step, so a unit that the primary would now answer
// alone must wait until the backup has been told that it is behind. Killed while the backup
// is still stopped, the primary has answered no unit as committed that the backup, taking
// over once it runs again, lacks; with the backup running again, the primary tells it,
// catches it up, answers the unit, and the takeover keeps it.
TEST(PairTakeover, AUnitAnsweredAfterASendTimeOutSurvivesTheTakeover) {
  SKIP_WITHOUT_MIRRORING();
  struct Case {
    const char* what;
    bool resumedBeforeKill;
  };
  const Case cases[] = {{"the backup still stopped at the kill", false}, {"the backup running again", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Time-outs a tenth of the platform's: the "XL" gives up after 2 s instead of 20.
    setenv("ORV_TIME_SCALE", "0.1", 1);
    RecordServerPair pair(SWITCHES, fileSet());
    unsetenv("ORV_TIME_SCALE");
    startWithAccounts(pair);
    if (HasFatalFailure()) return;
    TestWorkstation &a = *pair.primary, &b = *pair.backup;
    std::string d = b.directory() + "/";
    auto unit = [&](uint32_t n) {
      std::string at = d + "unit" + std::to_string(n);
      writeScript(at + ".txt", {"GF - - O", "OO", "BT", "IS TELL - " + tellerRecord(ACCOUNT_COUNT + n, n, 0), "ET",
                                "mark " + at + ".done"});
      return std::make_unique<TestChild>(
          "sfteller", std::vector<std::string>{"-s", RecordServerPair::PRIMARY, "-w", "01", "script", at + ".txt", at + ".out"},
          b.environment());
    };
    size_t seen = a.output().size();
    ASSERT_EQ(1, b.killProgram("RECSRV", SIGSTOP));
    std::unique_ptr<TestChild> second = unit(2), third;
    ASSERT_TRUE(waitFor([&] { return a.output().find(messagePiece(537), seen) != std::string::npos; })) << a.output();
    if (c.resumedBeforeKill) {
      EXPECT_EQ(1, b.killProgram("RECSRV", SIGCONT));
      third = unit(3);
      ASSERT_TRUE(waitFor([&] { return fs::exists(d + "unit3.done"); })) << pairState(pair);
      // In step again: told, caught up and announced.
      ASSERT_TRUE(waitFor([&] { return a.output().find(messagePiece(545), seen) != std::string::npos; }))
          << pairState(pair);
      ASSERT_TRUE(waitFor([&] { return backupInStep(b); })) << pairState(pair);
      a.killEverything();
    } else {
      third = unit(3);
      // Time enough for a primary that answers alone to have done so.
      waitFor([&] { return fs::exists(d + "unit3.done"); }, 3);
      a.killEverything();
      EXPECT_EQ(1, b.killProgram("RECSRV", SIGCONT));
    }
    second->finish();
    third->finish();
    std::string answered[] = {testReadFile(d + "unit2.out"), testReadFile(d + "unit3.out")};
    // The stopped backup could not be told: nothing was answered committed alone.
    if (!c.resumedBeforeKill) {
      EXPECT_EQ(answered[1].find("ET 0 "), std::string::npos) << answered[1];
    } else {
      EXPECT_NE(answered[1].find("ET 0 "), std::string::npos) << answered[1];
    }
    // The backup takes over, or it learnt in time that it is behind (its header's bit 7)
    // and does not.
    auto tookOver = [&] { return (journalHeader(b).flags & HEADER_ROLE_BITS) == HEADER_ROLE_PRIMARY; };
    ASSERT_TRUE(waitFor([&] { return tookOver() || (journalHeader(b).flags & PARTNER_NOT_IN_STEP); }))
        << pairState(pair);
    if (c.resumedBeforeKill) {
      ASSERT_TRUE(waitFor(tookOver)) << pairState(pair);
    }
    // A takeover already begun writes the role when it is done.
    waitFor(tookOver, 2);
    bool took = tookOver();
    EXPECT_EQ(0, b.stop()) << b.output();
    if (!took) {
      EXPECT_FALSE(shows(b, 516)) << b.output();
      continue;
    }
    RecoveredCopy copy(b);
    expectIndexesMatchData(copy.server());
    Bank bank = bankOf(copy.records());
    for (uint32_t n : {2u, 3u}) {
      if (answered[n - 2].find("ET 0 ") == std::string::npos) continue;
      EXPECT_EQ(1u, bank.balances.count(ACCOUNT_COUNT + n))
          << "unit " << n << " was answered committed and is lost\n" << answered[n - 2] << pairState(pair);
    }
  }
}

// The journal's records, from its header on to its end as the header gives it.
std::string journalRecords(TestWorkstation& ws) {
  std::string bytes = testReadFile(ws.directory() + "/LOG.DAT");
  uint32_t end = journalHeader(ws).end;
  return end <= bytes.size() ? bytes.substr(1024, end - 1024) : "";
}

// How far a journal's records reach, past the header's end too (what a start takes in).
uint32_t scannedEnd(TestWorkstation& ws) {
  std::string bytes = testReadFile(ws.directory() + "/LOG.DAT");
  uint32_t at = journalHeader(ws).end, n = 0;
  while (at + 4 <= bytes.size() && (std::memcpy(&n, bytes.data() + at, 4), n >= LOG_MIN_RECORD) &&
         at + n <= bytes.size())
    at += n;
  return at;
}

// The lost primary comes back: its workstation starts again on the files it left, its server
// pairs as the backup (the takeover exchanged the workstations at ORVSAM), the new primary's
// handshake winds its journal back to where the takeover began, catches it up and takes it
// into step; after one more unit both servers' files and journals are the same.
TEST(PairTakeover, TheLostPrimaryComesBackAsTheBackup) {
  SKIP_WITHOUT_MIRRORING();
  RecordServerPair pair(SWITCHES, fileSet());
  startWithAccounts(pair);
  if (HasFatalFailure()) return;
  TestWorkstation &a = *pair.primary, &b = *pair.backup;
  // A unit of a client of the primary's own workstation, whose slot the new primary never
  // serves: the primary's header is made to show it open when the primary dies (below).
  uint32_t early = scannedEnd(a);
  std::string changed = runScript(a, "01", {"GF - - O", "OO", "BT", "HU TELL EQ 00000003",
                                            "RP TELL - " + tellerRecord(3, 3, 0), "ET"});
  EXPECT_NE(changed.find("ET 0 0"), std::string::npos) << changed;
  LogRecordHead earlyHead;
  std::memcpy(&earlyHead, testReadFile(a.directory() + "/LOG.DAT").data() + early, sizeof earlyHead);
  ASSERT_EQ(RequestCode('R', 'P'), uint16_t{earlyHead.operation});
  uint32_t loaded = journalHeader(b).end;
  auto started = std::chrono::steady_clock::now();
  const std::string tellersEnd = b.directory() + "/tellers-end";
  std::vector<std::unique_ptr<TestChild>> tellers = startTellers(b, "01,02", 120, tellersEnd);
  // A unit left open on the primary, besides the ones in flight when it dies.
  std::string d = b.directory() + "/";
  std::string open = writeScript(d + "open.txt", {"GF - - O", "OO", "BT", "HU TELL EQ 00000007",
                                                  "RP TELL - " + tellerRecord(7, 7, 999),
                                                  "mark " + d + "opened", "wait " + d + "never"});
  TestChild openUnit("sfteller", {"-s", RecordServerPair::PRIMARY, "-w", "01", "script", open, d + "open.out"},
                     b.environment());
  ASSERT_TRUE(waitFor([&] { return fs::exists(d + "opened"); })) << testReadFile(d + "open.out");
  ASSERT_TRUE(waitFor([&] { return timeToKillPrimary(b, loaded, started); }, 20));
  a.killEverything();
  uint32_t left = scannedEnd(a);
  EXPECT_TRUE(waitFor([&] { return everyTellerFollowed(b); }, 100));
  std::ofstream(tellersEnd) << "1";
  for (auto& t : tellers) EXPECT_EQ(0, t->finish());
  std::ofstream(d + "never") << "1";
  openUnit.finish();
  std::map<uint32_t, uint32_t> committed;
  for (int c = 1; c <= TELLERS; ++c) {
    TellerLog log = readTellerLog(b.directory() + "/teller" + std::to_string(c) + ".log");
    EXPECT_TRUE(log.ended && log.failures == 0 && log.moved) << "teller " << c << summary(log);
    committed.insert(log.committed.begin(), log.committed.end());
  }
  ASSERT_EQ((journalHeader(b).flags & HEADER_ROLE_BITS), HEADER_ROLE_PRIMARY) << b.output();
  uint32_t tookOverAt = journalHeader(b).mirrorKept;
  EXPECT_GT(tookOverAt, loaded);
  EXPECT_GE(left, tookOverAt);
  std::printf("the lost primary's journal reaches %u, the takeover began at %u\n", left, tookOverAt);
  // As a primary that died after a unit's end record but before the header that closes the
  // unit leaves it: still open there. The new primary has it committed; so must the old one,
  // once it is the backup.
  patchFile(a.directory() + "/LOG.DAT", offsetof(LogHeader, firstRecord) + 4 * earlyHead.slot, &early, 4);

  // Workstation 01 again, on the files it left. Each workstation runs its own stand-in
  // administration server, which reads its configuration anew: 01's is given the record as
  // the takeover left it at 02's, as one administration server of the pair would hold it.
  std::string swapped = std::string("pair ") + RecordServerPair::PAIR + " " + RecordServerPair::PRIMARY + " 02 " +
                        RecordServerPair::BACKUP + " 01\n";
  ASSERT_TRUE(std::ofstream(a.directory() + "/ORVSAM.INI") << swapped);
  size_t seen = b.output().size();
  ASSERT_TRUE(a.start()) << a.output();
  // The new primary shakes hands once its file set is open and the backup has registered.
  std::string opened = runScript(b, "02", {"GF - - O"});
  EXPECT_TRUE(opened.rfind("GF 0 ", 0) == 0 || opened.rfind("GF YP ", 0) == 0) << opened;
  ASSERT_TRUE(waitFor([&] { return backupInStep(a); }, 60)) << pairState(pair);
  std::string since = b.output().substr(seen);
  EXPECT_NE(since.find(messagePiece(541)), std::string::npos) << since;
  EXPECT_LT(since.find(messagePiece(541)), since.find(messagePiece(545))) << since;
  std::string log = testReadFile(a.directory() + "/ORVSAM.LOG");
  EXPECT_NE(log.find("SP BKFILE## 01 0 BKFILE01"), std::string::npos) << log;
  // One more unit through the new primary reaches the new backup.
  std::string out = runScript(b, "02", {"GF - - O", "OO", "BT", "IS TELL - " + tellerRecord(ACCOUNT_COUNT + 1, 5, 0), "ET"});
  EXPECT_NE(out.find("ET 0 0"), std::string::npos) << out;
  // The backup first: the primary's end would start its takeover.
  EXPECT_EQ(0, a.stop()) << a.output();
  EXPECT_EQ(0, b.stop()) << b.output();
  EXPECT_EQ(uint32_t{journalHeader(a).end}, uint32_t{journalHeader(b).end});
  // Record for record, their kinds too: every backout was made once, on both sides alike.
  EXPECT_TRUE(journalRecords(a) == journalRecords(b));
  std::map<uint32_t, std::string> backupRecords, primaryRecords;
  std::vector<std::pair<std::string, int32_t>> backupIndexes, primaryIndexes;
  {
    RecoveredCopy copy(a, {"/R"});
    backupRecords = copy.records();
    backupIndexes = copy.indexEntries();
    expectIndexesMatchData(copy.server());
  }
  {
    RecoveredCopy copy(b);
    primaryRecords = copy.records();
    primaryIndexes = copy.indexEntries();
  }
  EXPECT_EQ(primaryRecords, backupRecords);
  EXPECT_EQ(primaryIndexes, backupIndexes);
  Bank bank = bankOf(backupRecords);
  for (const auto& [movement, account] : committed) {
    ASSERT_EQ(1u, bank.movements.count(movement)) << "committed movement " << movement << " is lost";
    EXPECT_EQ(account, bank.movements[movement]);
  }
  std::map<uint32_t, uint64_t> perAccount;
  for (const auto& [movement, account] : bank.movements) perAccount[account]++;
  ASSERT_EQ(ACCOUNT_COUNT + 1, bank.balances.size());
  // Each account's balance is its movements: no unit is there in part, none undone twice;
  // the open unit's balance of 999 is gone.
  for (const auto& [account, balance] : bank.balances) EXPECT_EQ(perAccount[account], balance) << "account " << account;
}

// The backup is killed while records wait for it (stopped first, so that the primary's
// queue fills behind the "XL" in flight); its workstation started again, the backup pairs,
// is caught up from where its journal ends and is in step, and one more unit reaches it.
TEST(PairTakeover, ABackupKilledWithRecordsQueuedIsCaughtUpWhenItComesBack) {
  SKIP_WITHOUT_MIRRORING();
  RecordServerPair pair(SWITCHES, fileSet());
  startWithAccounts(pair);
  if (HasFatalFailure()) return;
  TestWorkstation &a = *pair.primary, &b = *pair.backup;
  std::string d = a.directory() + "/";
  ASSERT_EQ(1, b.killProgram("RECSRV", SIGSTOP));
  std::vector<std::string> lines = accountInserts(ACCOUNT_COUNT + 1, 5);
  lines.insert(lines.end() - 1, "mark " + d + "inserted");
  writeScript(d + "queued.txt", lines);
  TestChild queued("sfteller", {"-s", RecordServerPair::PRIMARY, "-w", "01", "script", d + "queued.txt", d + "queued.out"},
                   a.environment());
  ASSERT_TRUE(waitFor([&] { return fs::exists(d + "inserted"); })) << testReadFile(d + "queued.out");
  size_t seen = a.output().size();
  ASSERT_EQ(1, b.killProgram("RECSRV", SIGKILL));
  // Its "ET" may time out while the "XL" in flight does; the unit is the primary's all the same.
  EXPECT_EQ(0, queued.finish());
  b.stop();
  ASSERT_TRUE(b.start()) << b.output();
  ASSERT_TRUE(waitFor([&] { return a.output().find(messagePiece(545), seen) != std::string::npos; }, 60))
      << pairState(pair);
  ASSERT_TRUE(waitFor([&] { return backupInStep(b); })) << pairState(pair);
  std::string since = a.output().substr(seen);
  EXPECT_NE(since.find(messagePiece(541)), std::string::npos) << since;
  std::string out = runScript(a, "01", accountInserts(ACCOUNT_COUNT + 6, 1));
  EXPECT_NE(out.find("ET 0 0"), std::string::npos) << out;
  EXPECT_EQ(0, b.stop()) << b.output();
  EXPECT_EQ(0, a.stop()) << a.output();
  EXPECT_EQ(journalHeader(b).end, journalHeader(a).end);
  EXPECT_TRUE(journalRecords(a) == journalRecords(b));
}

// Tellers running, and their whole workstation killed at once: after recovery every unit a
// teller saw committed is there, and every unit is whole or not there at all.
TEST(Tellers, AWorkstationKilledWholeKeepsEveryAnsweredUnitAndNoneInPart) {
  TestWorkstation ws(workstationDescription({"RECSRV /S:16 /X:##"}) + TELLER_FILE_SET + "journal LOG.DAT 256 256\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  ASSERT_EQ(0, ws.run({"sfteller", "load", "TELL", "1", std::to_string(ACCOUNT_COUNT)}, &out)) << out;
  uint32_t loaded = journalHeader(ws).end;
  std::vector<std::unique_ptr<TestChild>> tellers;
  for (int c = 1; c <= 8; ++c) {
    tellers.push_back(std::make_unique<TestChild>(
        "sfteller",
        std::vector<std::string>{"teller", std::to_string(c), "60", std::to_string(ACCOUNT_COUNT),
                                 ws.directory() + "/teller" + std::to_string(c) + ".log"},
        ws.environment()));
  }
  ASSERT_TRUE(waitFor([&] { return journalHeader(ws).end > loaded + 150000; }, 60)) << ws.output();
  ws.killEverything();
  for (auto& t : tellers) t->finish();
  std::map<uint32_t, uint32_t> committed;
  for (int c = 1; c <= 8; ++c) {
    TellerLog log = readTellerLog(ws.directory() + "/teller" + std::to_string(c) + ".log");
    committed.insert(log.committed.begin(), log.committed.end());
  }
  EXPECT_GT(committed.size(), 50u);
  RecoveredCopy copy(ws);
  expectIndexesMatchData(copy.server());
  Bank bank = bankOf(copy.records());
  for (const auto& [movement, account] : committed) {
    ASSERT_EQ(1u, bank.movements.count(movement)) << "committed movement " << movement << " is lost";
    EXPECT_EQ(account, bank.movements[movement]);
  }
  std::map<uint32_t, uint64_t> perAccount;
  for (const auto& [movement, account] : bank.movements) perAccount[account]++;
  ASSERT_EQ(ACCOUNT_COUNT, bank.balances.size());
  for (const auto& [account, balance] : bank.balances) EXPECT_EQ(perAccount[account], balance) << "account " << account;
  std::printf("%zu units seen committed, %zu movements after recovery\n", committed.size(), bank.movements.size());
}

}  // namespace

namespace {

// The backup takes over and its recovery fails (its data file's name now a directory): past
// the close it could serve neither part, so it says so (534) and ends with the code instead
// of staying registered with its files and journals shut.
TEST(PairTakeover, ATakeoverWhoseRecoveryFailsEndsTheBackup) {
  SKIP_WITHOUT_MIRRORING();
  RecordServerPair pair(SWITCHES, fileSet());
  startWithAccounts(pair);
  if (HasFatalFailure()) return;
  TestWorkstation &a = *pair.primary, &b = *pair.backup;
  std::string data = b.directory() + "/DATA/TELLER.DAT";
  ASSERT_TRUE(fs::exists(data)) << data;
  fs::rename(data, data + ".SAV");
  fs::create_directory(data);
  a.killEverything();
  EXPECT_TRUE(waitFor([&] { return shows(b, 534); })) << pairState(pair);
  EXPECT_TRUE(waitFor([&] { return b.killProgram("RECSRV", 0) == 0; }, 10)) << pairState(pair);
  fs::remove(data);
  fs::rename(data + ".SAV", data);
  b.stop();
}

}  // namespace

namespace {

// A file set whose .DBD asks for the cross-system index, served by a pair: the role is known
// before the .DBD is read, so neither server starts in the receiving state waiting for a
// partner's "EI"; the pair comes in step and its units are answered.
TEST(PairTakeover, APairedFileSetThatAsksForTheCrossSystemIndexServesAsAPair) {
  SKIP_WITHOUT_MIRRORING();
  RecordServerPair pair(SWITCHES, fileSet() + "crosssystem\n");
  startWithAccounts(pair);
  if (HasFatalFailure()) return;
  EXPECT_EQ(0, pair.backup->stop()) << pair.backup->output();
  EXPECT_EQ(0, pair.primary->stop()) << pair.primary->output();
  EXPECT_EQ(journalHeader(*pair.backup).end, journalHeader(*pair.primary).end);
}

}  // namespace
