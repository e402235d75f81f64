// RECSRV as a primary and its backup on two linked workstations (HUB, LAN, ORVSAM and RECSRV
// on each, under orvload): the pairing through ORVSAM and its start-up codes; the backup's
// answers to "XL" and "XS" of its partner; records reaching the backup before "ET" is
// answered; a backup that ends releasing held replies; the takeover of a lost primary; and
// pairing requests and notices from processes that are not the partner, refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sharedfile/server/journal.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

const char* const FILE_SET =
    "services RECSRV## 01 02\n"
    "file ACCOUNTS C:\\DATA\\ACCOUNTS 100\n"
    "index NUMBER 0 8 0\n"
    "view ACCT ACCOUNTS NUMBER\n"
    "journal LOG.DAT 64 16\n";

// Both workstations' administration servers know the pair under the name its servers ask
// for at their start, before the supervisor names them.
const char* const PAIR_INI = "pair ORVXLR## RECSRV01 01 BKFILE01 02\n";

// Where the pair's servers are: the names each workstation routes.
const char* const SERVERS = "server RECSRV01 01\nserver BKFILE01 02\n";

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    usleep(10000);
  }
  return false;
}

struct JournalImage {
  LogHeader header{};
  std::vector<std::string> operations;  // of the records from 1,024 on, in order
  std::string records;                  // their bytes
};

JournalImage readJournal(const TestWorkstation& ws) {
  JournalImage j;
  std::string bytes = testReadFile(ws.directory() + "/LOG.DAT");
  if (bytes.size() < sizeof j.header) return j;
  std::memcpy(&j.header, bytes.data(), sizeof j.header);
  size_t at = LOG_HEADER_SIZE;
  while (at + 4 <= bytes.size()) {
    uint32_t n = 0;
    std::memcpy(&n, bytes.data() + at, 4);
    if (n < LOG_MIN_RECORD || at + n > bytes.size()) break;
    LogRecordHead head;
    std::memcpy(&head, bytes.data() + at, sizeof head);
    j.operations.push_back({static_cast<char>(head.operation >> 8), static_cast<char>(head.operation)});
    j.records += bytes.substr(at, n);
    at += n;
  }
  return j;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

std::string script(const TestWorkstation& ws, const std::string& name, const std::vector<std::string>& lines) {
  std::string path = ws.directory() + "/" + name;
  std::ofstream out(path);
  for (const std::string& l : lines) out << l << "\n";
  return path;
}

const std::vector<std::string> UNIT = {"GF - - O", "OO", "BT", "IS ACCT - 00000001 first", "ET"};
const std::vector<std::string> SECOND_UNIT = {"OO", "BT", "IS ACCT - 00000002 second", "ET"};

// The primary on 01 and the backup on 02; either may run without its RECSRV.
struct BackupPair {
  LinkedPair ports;
  std::unique_ptr<TestWorkstation> primary, backup;

  // traceBackup: the backup's HUB traces every request into its trace file.
  BackupPair(const std::string& primaryRun, const std::string& backupRun, bool traceBackup = false) {
    EXPECT_TRUE(linkedPair(&ports));
    primary = make(false, primaryRun, false);
    backup = make(true, backupRun, traceBackup);
  }
  std::unique_ptr<TestWorkstation> make(bool second, const std::string& run, bool trace) {
    std::vector<std::string> programs = {"ORVSAM"};
    if (trace) programs.insert(programs.begin(), "ORVTRACW /T:FILE");
    if (!run.empty()) programs.push_back(run);
    std::string text = linkedWorkstationDescription(ports, second, programs);
    if (trace) text.replace(text.find("run HUB /02\n"), 12, "run HUB /02 /T:1\n");
    auto ws = std::make_unique<TestWorkstation>(text + SERVERS + FILE_SET);
    EXPECT_TRUE(ws->write()) << ws->output();
    writeFile(ws->directory() + "/ORVSAM.INI", PAIR_INI);
    return ws;
  }
  bool startInStep() { return primary->start() && backup->start() && inStep(); }
  // The primary's "GF" opens the file set and links the pair once the backup is known.
  bool inStep() {
    std::string out;
    for (int i = 0; i < 300; ++i) {
      primary->run({"sfteller", "script", script(*primary, "open.txt", {"GF - - O"})}, &out);
      if (primary->output().find("The backup BKFILE01 is in step.") != std::string::npos) return true;
      usleep(100000);
    }
    return false;
  }
  std::string unit(const std::vector<std::string>& lines = UNIT) {
    std::string out;
    primary->run({"sfteller", "script", script(*primary, "unit.txt", lines)}, &out);
    return out;
  }
};

std::string lastLine(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

// ---- pairing at start-up, one workstation ----

struct PairingCase {
  const char* what;
  std::string ini;
  std::string run;
  bool loads;
  std::string output;  // in orvload's output
  size_t pairRequests; // "GS" lines in ORVSAM.LOG
};

TEST(BackupPairing, StartUpCodesAndWaitingForThePair) {
  const std::string PAIR = "pair ORVXLR## RECSRV01 01 BKFILE01 02";
  const std::vector<PairingCase> cases = {
      {"no answer to GS", PAIR + "\nfail GS G1\n", "RECSRV", false, "RECSRV failed, code 185", 1},
      {"SP refused", PAIR + "\nfail SP S2\n", "RECSRV", false, "RECSRV failed, code 186", 1},
      {"neither workstation", "pair ORVXLR## RECSRV01 03 BKFILE01 04\n", "RECSRV", false,
       "RECSRV failed, code 187", 1},
      {"not ready twice", PAIR + " notready 2\n", "RECSRV", true, "Waiting for the partner of RECSRV01", 3},
      {"/O takes a pair that is not ready", PAIR + " notready\n", "RECSRV /O", true, "RECSRV loaded", 1},
      {"without /X and without a pair", "pair ORVXLR02 RECSRV02 01 BKFILE02 02\n", "RECSRV", false,
       "RECSRV failed, code 185", 1},
  };
  for (const PairingCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestWorkstation ws(workstationDescription({"ORVSAM", c.run}) + FILE_SET);
    ASSERT_TRUE(ws.write()) << ws.output();
    writeFile(ws.directory() + "/ORVSAM.INI", c.ini);
    EXPECT_EQ(ws.start(), c.loads) << ws.output();
    EXPECT_TRUE(ws.waitForOutput(c.output)) << ws.output();
    std::string log = testReadFile(ws.directory() + "/ORVSAM.LOG");
    size_t requests = 0;
    for (const std::string& line : testLines(log)) requests += line.rfind("GS ", 0) == 0;
    EXPECT_EQ(requests, c.pairRequests) << log << ws.output();
    ws.stop();
  }
}

// ---- the backup's answers, to a partner played by partnerprobe ----

// The backup takes its partner's records only at its journal end, checks each one, and
// compares journal headers: another configuration (2), behind (4, catching up), in step (5).
// Its partner is the process registered under the primary's name on the primary's
// workstation: one that only says the name is refused before and after it.
TEST(BackupPair, TheBackupAnswersItsPartnersRecordsAndHeaders) {
  BackupPair pair("", "RECSRV");
  ASSERT_TRUE(pair.primary->start()) << pair.primary->output();
  ASSERT_TRUE(pair.backup->start()) << pair.backup->output();
  auto probe = [&](const std::vector<std::string>& steps, bool registered = false) {
    std::vector<std::string> argv = {"partnerprobe"};
    if (registered) argv.push_back("-r");
    argv.push_back("BKFILE01");
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string out;
    pair.primary->run(argv, &out);
    return out;
  };
  // A start notice of its own first: a process is no partner for saying it has started.
  const std::vector<std::string> PRETENDED = {"started", "gf", "xs", "CONFIGUR", "2000", "0",
                                              "xl", "1024", "2", "1", "xlempty", "xa"};
  const std::string REFUSED =
      "&& 0\nGF AD\nXS AD status 255 end 4294967295 flags FFFF\nXL AD\nXL AD\nXA AD\n";
  // The link comes up a moment after both started.
  std::string xa;
  ASSERT_TRUE(waitFor([&] { return (xa = probe({"xa"})) == "XA AD\n"; })) << xa;
  EXPECT_EQ(probe(PRETENDED), REFUSED);
  // Registered as "RECSRV01", the probe is the partner from its first "GF" on.
  EXPECT_EQ(probe({"gfwait", "xs", "OTHERCFG", "1024", "0", "xs", "CONFIGUR", "2000", "0",
                   "xl", "1100", "2", "1", "xllong", "1024", "xs", "CONFIGUR", "2000", "0",
                   "xl", "1024", "2", "1", "xlempty", "xs", "CONFIGUR", "1071", "0"},
                  true),
            "GF 0\n"
            "XS 0 status 2 end 1024 flags 0080\n"  // not in step since its start
            "XS 0 status 4 end 1024 flags 0280\n"  // behind, recorded as the backup
            "XL IT\nXL LB\n"
            "XS 0 status 4 end 1024 flags 0280\n"  // neither written
            "XL 0\nXL 0\n"
            "XS 0 status 5 end 1071 flags 0200\n")  // in step since the empty "XL"
      << pair.backup->output();
  // Once it ended, a process that only says the name is not taken for the partner.
  EXPECT_EQ(probe(PRETENDED), REFUSED);
  EXPECT_EQ(joined(readJournal(*pair.backup).operations), "ET");
  EXPECT_EQ(pair.backup->stop(), 0) << pair.backup->output();
  pair.primary->stop();
}

// ---- the real pair ----

// In step, the primary's "ET" is answered once the backup has written its record; a backup
// that comes later is caught up from its position and then announced in step.
TEST(BackupPair, RecordsReachTheBackupBeforeTheUnitIsAnswered) {
  BackupPair pair("RECSRV", "RECSRV /A:3");
  ASSERT_TRUE(pair.startInStep()) << pair.primary->output() << pair.backup->output();
  std::string out = pair.unit();
  EXPECT_EQ(lastLine(out), "ET 0 0 ") << out;
  // Read at once: the "ET" record is in the backup's journal as the primary wrote it.
  JournalImage backup = readJournal(*pair.backup), primary = readJournal(*pair.primary);
  EXPECT_EQ(joined(backup.operations), "IS ET");
  EXPECT_EQ(backup.records, primary.records);
  EXPECT_EQ(primary.header.flags & 0x0080, 0);

  // Forged, on the primary's workstation: under either name of the primary the platform
  // sends nothing (the names are another process's); under another name the backup refuses.
  // On the backup's workstation the backup's names are its own.
  const std::vector<std::string> PRETENDED = {"gf", "xl", "2000", "1", "9", "xlempty", "xs",
                                              "CONFIGUR", "5000", "0", "xa", "ended"};
  const std::string NOT_SENT =
      "GF call 01000608\nXL call 01000608\nXL call 01000608\n"
      "XS call 01000608 status 255 end 4294967295 flags FFFF\nXA call 01000608\n** call 01000608\n";
  struct Forgery {
    TestWorkstation* ws;
    std::string origin, server, expected;
  };
  const std::vector<Forgery> forgeries = {
      {pair.primary.get(), "RECSRV01", "BKFILE01", NOT_SENT},
      {pair.primary.get(), "RECSRV##", "BKFILE01", NOT_SENT},
      {pair.primary.get(), "TELLER01", "BKFILE01",
       "GF AD\nXL AD\nXL AD\nXS AD status 255 end 4294967295 flags FFFF\nXA AD\n** 0\n"},
      {pair.backup.get(), "BKFILE01", "RECSRV01", NOT_SENT},
      {pair.backup.get(), "BKFILE##", "RECSRV01", NOT_SENT},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.origin);
    std::vector<std::string> argv = {"partnerprobe", "-o", f.origin, f.server};
    argv.insert(argv.end(), PRETENDED.begin(), PRETENDED.end());
    std::string forged;
    f.ws->run(argv, &forged);
    EXPECT_EQ(forged, f.expected);
  }
  out = pair.unit(SECOND_UNIT);
  EXPECT_EQ(lastLine(out), "ET 0 0 ") << out << pair.primary->output() << pair.backup->output();
  backup = readJournal(*pair.backup);
  EXPECT_EQ(joined(backup.operations), "IS ET IS ET");
  EXPECT_EQ(pair.backup->output().find("is lost"), std::string::npos) << pair.backup->output();
  EXPECT_EQ(pair.primary->output().find("failed with code"), std::string::npos) << pair.primary->output();

  EXPECT_EQ(pair.backup->stop(), 0) << pair.backup->output();
  EXPECT_EQ(pair.primary->stop(), 0) << pair.primary->output();
}

TEST(BackupPair, ABackupThatComesLaterIsCaughtUp) {
  BackupPair pair("RECSRV", "RECSRV");
  ASSERT_TRUE(pair.primary->start()) << pair.primary->output();
  std::string out = pair.unit();
  EXPECT_EQ(lastLine(out), "ET 0 0 ") << out;
  ASSERT_TRUE(pair.backup->start()) << pair.backup->output();
  ASSERT_TRUE(pair.primary->waitForOutput("The backup BKFILE01 is in step.")) << pair.primary->output();
  EXPECT_NE(pair.primary->output().find("The backup BKFILE01 is catching up."), std::string::npos);
  JournalImage backup = readJournal(*pair.backup), primary = readJournal(*pair.primary);
  EXPECT_EQ(joined(backup.operations), "IS ET");
  EXPECT_EQ(backup.records, primary.records);
  EXPECT_EQ(backup.header.flags & 0x0080, 0);
  out = pair.unit(SECOND_UNIT);
  EXPECT_EQ(lastLine(out), "ET 0 0 ") << out;
  EXPECT_EQ(joined(readJournal(*pair.backup).operations), "IS ET IS ET");
  EXPECT_EQ(pair.backup->stop(), 0) << pair.backup->output();
  EXPECT_EQ(pair.primary->stop(), 0) << pair.primary->output();
}

// While the backup does not answer, the "IS" is answered and the "ET" waits; when the backup
// goes on and has the records, the "ET" is answered.
TEST(BackupPair, AnUpdateIsAnsweredAtOnceAndTheEndOfTheUnitAfterTheBackup) {
  BackupPair pair("RECSRV", "RECSRV");
  ASSERT_TRUE(pair.startInStep()) << pair.primary->output() << pair.backup->output();
  ASSERT_EQ(pair.backup->killProgram("RECSRV", SIGSTOP), 1);
  std::string answers = pair.primary->directory() + "/answers.txt";
  TestChild client("sfteller", {"script", script(*pair.primary, "held.txt", UNIT), answers},
                   pair.primary->environment());
  bool updated = waitFor([&] { return testReadFile(answers).find("IS 0") != std::string::npos; });
  usleep(300000);
  std::string early = testReadFile(answers);
  ASSERT_EQ(pair.backup->killProgram("RECSRV", SIGCONT), 1);
  EXPECT_TRUE(updated) << early;
  EXPECT_EQ(early.find("ET"), std::string::npos) << early;
  EXPECT_EQ(client.finish(), 0);
  EXPECT_EQ(lastLine(testReadFile(answers)), "ET 0 0 ") << pair.primary->output();
  EXPECT_EQ(joined(readJournal(*pair.backup).operations), "IS ET");
  EXPECT_EQ(pair.backup->stop(), 0) << pair.backup->output();
  EXPECT_EQ(pair.primary->stop(), 0) << pair.primary->output();
}

// While one "XL" is on its way to a backup that has stopped, the records of three more units
// queue; when it goes on they reach it in one block, and each unit's "ET" is answered only
// after that block's acknowledgement (and its own sync).
TEST(BackupPair, SeveralUnitsRecordsGoToTheBackupInOneBlock) {
  // Slots for the further processes of the primary's workstation.
  BackupPair pair("RECSRV /S:8", "RECSRV /S:8", true);
  ASSERT_TRUE(pair.startInStep()) << pair.primary->output() << pair.backup->output();
  std::string trace = pair.backup->directory() + "/ORVTRC02.DAT";
  ASSERT_EQ(pair.backup->killProgram("RECSRV", SIGSTOP), 1);
  std::vector<std::unique_ptr<TestChild>> clients;
  std::vector<std::string> answers;
  for (int c = 0; c < 4; ++c) {
    std::string name = "held" + std::to_string(c);
    answers.push_back(pair.primary->directory() + "/" + name + ".out");
    std::string key = "0000002" + std::to_string(c);
    clients.push_back(std::make_unique<TestChild>(
        "sfteller",
        std::vector<std::string>{"script", script(*pair.primary, name + ".txt",
                                                  {"GF - - O", "OO", "BT", "IS ACCT - " + key + " held", "ET"}),
                                 answers.back()},
        pair.primary->environment()));
  }
  bool updated = waitFor([&] {
    for (const std::string& a : answers)
      if (testReadFile(a).find("IS 0") == std::string::npos) return false;
    return true;
  });
  usleep(500000);  // the "ET"s reach the primary and their records queue
  std::string early;
  for (const std::string& a : answers) early += testReadFile(a);
  ASSERT_EQ(pair.backup->killProgram("RECSRV", SIGCONT), 1);
  EXPECT_TRUE(updated) << early;
  EXPECT_EQ(early.find("ET"), std::string::npos) << early;
  for (size_t c = 0; c < clients.size(); ++c) {
    EXPECT_EQ(clients[c]->finish(), 0);
    EXPECT_EQ(lastLine(testReadFile(answers[c])), "ET 0 0 ") << pair.primary->output();
  }
  JournalImage backup = readJournal(*pair.backup), primary = readJournal(*pair.primary);
  EXPECT_EQ(backup.records, primary.records);
  // The "XL" that was on its way carried the first record, and one more the other seven, each
  // with its position, link state and four bytes behind it, as the backup's HUB traced it.
  ASSERT_EQ(backup.operations.size(), 8u);
  uint32_t first = 0;
  std::memcpy(&first, backup.records.data(), 4);
  std::string block = " Qd:" + std::to_string(backup.records.size() - first + 7 * 9) + " ";
  pair.backup->run({"ORVTRACF", trace, "/O:" + trace + ".FMT", "/H"});
  std::string formatted = testReadFile(trace + ".FMT");
  bool carried = false;
  for (const std::string& record : testLines(formatted))
    carried = carried || (record.find(" RECSRV   XL 1 ") != std::string::npos && record.find(block) != std::string::npos);
  EXPECT_TRUE(carried) << block << "\n" << formatted;
  EXPECT_EQ(pair.backup->stop(), 0) << pair.backup->output();
  EXPECT_EQ(pair.primary->stop(), 0) << pair.primary->output();
}

// A backup that ended: the records of the next unit find no server under its name, or the
// platform has told the primary of the backup's end before they went (its supervisor sees
// the kill at once); either way the "ET" is answered (a backup that ended cannot take over
// with the older journal); the primary is no longer in step and its journal says so.
TEST(BackupPair, ASendFailureLeavesThePrimaryNotInStep) {
  BackupPair pair("RECSRV", "RECSRV");
  ASSERT_TRUE(pair.startInStep()) << pair.primary->output() << pair.backup->output();
  // A unit the backup took whole first: nothing of the pair's is on its way when it ends.
  std::string out = pair.unit({"GF - - O", "OO", "BT", "IS ACCT - 00000003 before", "ET"});
  ASSERT_EQ(lastLine(out), "ET 0 0 ") << out << pair.primary->output() << pair.backup->output();
  ASSERT_EQ(pair.backup->killProgram("RECSRV", SIGKILL), 1);
  out = pair.unit();
  EXPECT_EQ(lastLine(out), "ET 0 0 ") << out << pair.primary->output() << pair.backup->output();
  EXPECT_TRUE(waitFor([&] { return (readJournal(*pair.primary).header.flags & 0x0080) == 0x0080; }))
      << pair.primary->output();
  // The backup's name is nobody's now: a process of its workstation that says it is no
  // partner of the primary.
  std::string forged;
  pair.backup->run({"partnerprobe", "-o", "BKFILE01", "RECSRV01", "xs", "CONFIGUR", "1024", "0", "xa"}, &forged);
  EXPECT_EQ(forged, "XS AD status 255 end 4294967295 flags FFFF\nXA AD\n");
  // Not in step: the next unit is answered without a backup.
  out = pair.unit(SECOND_UNIT);
  EXPECT_EQ(lastLine(out), "ET 0 0 ") << out;
  pair.backup->stop();
  EXPECT_EQ(pair.primary->stop(), 0) << pair.primary->output();
}

// The loss of the primary's whole workstation starts the countdown of /A:3; at its end the
// backup takes the primary's part at ORVSAM, recovers its files (the committed unit in them)
// and serves under the primary's name.
TEST(BackupPair, TheBackupTakesOverWhenThePrimaryIsLost) {
  BackupPair pair("RECSRV", "RECSRV /A:3", true);
  ASSERT_TRUE(pair.startInStep()) << pair.primary->output() << pair.backup->output();
  std::string out = pair.unit();
  EXPECT_EQ(lastLine(out), "ET 0 0 ") << out;
  for (const char* program : {"RECSRV", "ORVSAM", "LAN", "HUB"}) pair.primary->killProgram(program, SIGKILL);
  bool tookOver = waitFor([&] { return pair.backup->output().find("takes over the primary part") != std::string::npos; });
  ASSERT_TRUE(tookOver) << pair.backup->output();
  // Tick by tick, as the backup's HUB traced its requests: after the primary's loss each
  // "TT" waited 18 ticks, and the third one's takeover asked ORVSAM for the pair.
  std::string trace = pair.backup->directory() + "/ORVTRC02.DAT";
  pair.backup->run({"ORVTRACF", trace, "/O:" + trace + ".FMT", "/H"});
  std::string formatted = testReadFile(trace + ".FMT"), ticks;
  bool counting = false;
  for (const std::string& record : testLines(formatted)) {
    size_t area = record.find("QpA:");
    if (record.find("RECSRV   Z4") != std::string::npos) counting = true;  // the count starts
    if (!counting) continue;
    if (record.find("RECSRV   GS") != std::string::npos) break;  // the takeover
    // A tick given with the interval before the count may be answered after its "Z4".
    if (record.find("RECSRV   TT") != std::string::npos && area != std::string::npos &&
        (!ticks.empty() || record.compare(area + 4, 2, "12") == 0))
      ticks += " " + record.substr(area + 4, 2);
  }
  // Each tick is traced as it is taken and as it is answered; the third is still being
  // taken when the takeover asks ORVSAM.
  EXPECT_EQ(ticks, " 12 12 12 12 12") << formatted;
  std::string text = pair.backup->output();
  EXPECT_NE(text.find("The primary RECSRV01 is lost"), std::string::npos) << text;
  EXPECT_LT(text.find("The primary RECSRV01 is lost"), text.find("takes over")) << text;
  // The notices of its process and of its workstation count as one loss.
  EXPECT_EQ(text.find("The primary RECSRV01 is lost"), text.rfind("The primary RECSRV01 is lost")) << text;
  EXPECT_EQ(text.find("The takeover failed"), std::string::npos) << text;
  std::string log;
  ASSERT_TRUE(waitFor([&] {
    log = testReadFile(pair.backup->directory() + "/ORVSAM.LOG");
    return log.find("SP ") != log.rfind("SP ");
  })) << log;
  EXPECT_NE(log.find("SS BKFILE## 02 0 ORVXLR## RECSRV01 02 BKFILE01 01"), std::string::npos) << log;
  EXPECT_NE(log.find("SP BKFILE## 02 0 RECSRV01"), std::string::npos) << log;
  // The committed unit is in the new primary's data file.
  EXPECT_NE(testReadFile(pair.backup->directory() + "/DATA/ACCOUNTS.DAT").find("00000001 first"), std::string::npos);
  // Registered again under the primary's name, it serves a client of its workstation.
  std::string reached;
  EXPECT_TRUE(waitFor([&] {
    reached.clear();
    pair.backup->run({"sfteller", "-s", "RECSRV01", "-w", "02", "script", script(*pair.backup, "gf.txt", {"GF - - O"})}, &reached);
    // The traced workstation's clients first print its id.
    size_t at = reached.find("GF ");
    std::string answer = at == std::string::npos ? "" : reached.substr(at);
    return answer.rfind("GF 0 ", 0) == 0 || answer.rfind("GF YP ", 0) == 0;
  })) << reached << pair.backup->output();
  pair.primary->stop();
  EXPECT_EQ(pair.backup->stop(), 0) << pair.backup->output();
}

}  // namespace
