// The crash matrix: a scripted workload of units (inserts, replaces, deletes and a backout
// over a fixed-record file with two indexes and a chained-record file, a checkpoint between
// units, a last unit left open) runs in a child process that dies at every write and sync in
// turn:
// killed before it, killed after half of it, or with every unsynced write lost (or every
// unsynced journal write lost and the data and index pages kept). After each,
// recovery runs and the oracle checks: every unit answered committed (once its end record is
// durable) is there, no unit that
// was not committed is there in any part, every index equals a rebuild from its data file,
// and a second start is clean. Beside it: a chained record's units reach the file in one
// write per run of consecutive units, so a crash tears it in as few places as it can.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/sharedfile/bankset.h"
#include "tests/sharedfile/crashfiles.h"
#include "tests/sharedfile/faultfiles.h"

namespace {

enum StepKind { STEP_IS, STEP_RP, STEP_DL, STEP_CHECKPOINT };
struct Step {
  StepKind kind;
  uint32_t file;
  int number;
  std::string text;
  size_t length;  // 0: the full record length
};
enum UnitEnd { END_COMMIT, END_BACKOUT, END_OPEN };
struct ScriptUnit {
  uint32_t slot;
  std::vector<Step> steps;
  UnitEnd end;
  bool checkpointAfter;
};

const std::vector<ScriptUnit>& script() {
  static const std::vector<ScriptUnit> units = {
      {0, {{STEP_IS, ACCOUNTS, 1, "ALICE", 0}, {STEP_IS, ACCOUNTS, 2, "BOB", 0},
           {STEP_IS, NOTES, 1, std::string(250, 'n'), 250}}, END_COMMIT, false},
      {0, {{STEP_RP, ACCOUNTS, 1, "ALICE SMITH", 0}, {STEP_IS, ACCOUNTS, 3, "CAROL", 0},
           {STEP_IS, NOTES, 2, "short", 60}}, END_COMMIT, true},
      {3, {{STEP_DL, ACCOUNTS, 2, "", 0}, {STEP_RP, NOTES, 1, "fewer units", 100},
           {STEP_IS, ACCOUNTS, 4, "DAVE", 0}}, END_COMMIT, false},
      {0, {{STEP_IS, ACCOUNTS, 5, "EVE", 0}, {STEP_RP, ACCOUNTS, 3, "CAROL JONES", 0},
           {STEP_DL, NOTES, 2, "", 0}, {STEP_RP, NOTES, 1, "more units", 290}}, END_BACKOUT, false},
      {0, {{STEP_IS, ACCOUNTS, 6, "FRANK", 0}, {STEP_DL, ACCOUNTS, 1, "", 0},
           {STEP_CHECKPOINT, 0, 0, "", 0}, {STEP_RP, NOTES, 1, "again", 200},
           {STEP_IS, ACCOUNTS, 5, "EVE", 0}}, END_COMMIT, true},
      {130, {{STEP_IS, ACCOUNTS, 7, "GRACE", 0}, {STEP_RP, ACCOUNTS, 4, "DAVE X", 0},
             {STEP_CHECKPOINT, 0, 0, "", 0}, {STEP_DL, ACCOUNTS, 3, "", 0}, {STEP_IS, NOTES, 3, "open", 120}}, END_OPEN, false},
  };
  return units;
}

using Model = std::map<std::string, std::string>[2];

// The records after the first `units` units of the script.
void modelAfter(size_t units, Model* model) {
  (*model)[0].clear();
  (*model)[1].clear();
  for (size_t u = 0; u < units && u < script().size(); ++u) {
    const ScriptUnit& unit = script()[u];
    if (unit.end != END_COMMIT) continue;
    for (const Step& s : unit.steps) {
      if (s.kind == STEP_CHECKPOINT) continue;
      std::string record = bankRecord(s.file, s.number, s.text, s.length);
      std::string key = record.substr(0, 8);
      if (s.kind == STEP_DL) (*model)[s.file].erase(key);
      else (*model)[s.file][key] = record;
    }
  }
}

// The timer's checkpoint steps until nothing is left: the files' journal positions move to
// the journal end, past the records of units still open.
void checkpoint(BankServer& s) {
  for (int i = 0; i < 100 && CheckpointStep(&s.fs) == 0; ++i) {
  }
}

// A unit's end is answered as the server answers it: once the sync that covers its end
// record has ended, before the header that closes the unit is written.
struct Answer {
  int pipe = -1;
  int due = -1;  // the unit whose answer the next sync of the journal sends
};
Answer& answer() {
  static Answer a;
  return a;
}
const HostFileMethods* answeringFiles() {
  static HostFileMethods methods = [] {
    HostFileMethods m = *crashingFiles();
    m.sync = [](int handle) {
      uint32_t error = crashingFiles()->sync(handle);
      Answer& a = answer();
      if (!error && a.due >= 0 && isJournalPath(crashFiles().paths[handle])) {
        char index = static_cast<char>(a.due);
        if (a.pipe >= 0 && write(a.pipe, &index, 1) != 1) _exit(5);
        a.due = -1;
      }
      return error;
    };
    return m;
  }();
  return &methods;
}

// Runs the script; after each unit that ended, its index goes to the pipe. 0 on success.
int runScript(BankServer& s, int answers) {
  if (s.start() != 0 || s.open() != 0) return 2;
  std::map<std::pair<uint32_t, int>, uint32_t> numbers;
  for (size_t u = 0; u < script().size(); ++u) {
    const ScriptUnit& unit = script()[u];
    for (const Step& step : unit.steps) {
      std::string record = bankRecord(step.file, step.number, step.text, step.length);
      uint32_t code = 0, n = 0;
      auto key = std::make_pair(step.file, step.number);
      switch (step.kind) {
        case STEP_IS:
          code = InsertRecord(&s.fs, unit.slot, step.file, record.data(),
                              static_cast<uint32_t>(record.size()), &n);
          numbers[key] = n;
          break;
        case STEP_RP:
          code = ReplaceRecord(&s.fs, unit.slot, step.file, numbers[key], record.data(),
                               static_cast<uint32_t>(record.size()));
          break;
        case STEP_DL:
          code = DeleteRecord(&s.fs, unit.slot, step.file, numbers[key]);
          break;
        case STEP_CHECKPOINT:
          checkpoint(s);
          break;
      }
      if (code) return 3;
    }
    uint32_t code = 0;
    if (unit.end == END_COMMIT) code = CommitUnit(&s.fs, unit.slot);
    if (unit.end == END_BACKOUT) code = BackOutOpenUnit(&s.fs, unit.slot);
    if (code) return 4;
    answer() = Answer{answers, unit.end != END_OPEN ? static_cast<int>(u) : -1};
    if (unit.end != END_OPEN && FlushJournals(&s.journal) != 0) return 6;
    if (answer().due >= 0) return 5;
    if (unit.checkpointAfter) checkpoint(s);
  }
  return 0;
}

struct CrashMatrix : ::testing::Test {
  std::string dir;
  void fresh(const std::string& name) {
    dir = freshDirectory(name);
    crashFiles() = CrashFiles{};
    makeBankSet(dir, 64, crashingFiles());
  }
  // Every write and sync of the script in turn, each crashing as `kind` does.
  void crashAtEveryWrite(CrashKind kind, const char* name);
};

// One test a kind of crash: each is some hundreds of crashes and recoveries, and under the
// sanitizers on a busy machine the five together outlast a test's time limit.
TEST_F(CrashMatrix, EveryWriteKilled) { crashAtEveryWrite(CRASH_KILL, "kill"); }
TEST_F(CrashMatrix, EveryWriteTorn) { crashAtEveryWrite(CRASH_TORN, "torn"); }
TEST_F(CrashMatrix, EveryWriteAPowerLoss) { crashAtEveryWrite(CRASH_POWER, "power"); }
TEST_F(CrashMatrix, EveryWriteAPowerLossWithHeadersEarly) { crashAtEveryWrite(CRASH_POWER_HEADERS_EARLY, "early"); }
TEST_F(CrashMatrix, EveryWriteAPowerLossWithDataPagesEarly) { crashAtEveryWrite(CRASH_POWER_DATA_EARLY, "data"); }

void CrashMatrix::crashAtEveryWrite(CrashKind kind, const char* name) {
  // The number of writes of the whole script.
  fresh("count");
  crashFiles() = CrashFiles{};
  int total = 0;
  {
    BankServer s(answeringFiles());
    ASSERT_EQ(0, runScript(s, -1));
    total = crashFiles().plan.writes;
  }
  ASSERT_GT(total, 50);
  int tried = 0;
  for (int at = 0; at < total; ++at) {
    SCOPED_TRACE(std::string(name) + " at write " + std::to_string(at));
    fresh(std::string(name) + std::to_string(at));
    int pipeEnds[2];
    ASSERT_EQ(0, pipe(pipeEnds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeEnds[0]);
      crashFiles() = CrashFiles{};
      crashFiles().plan.kind = kind;
      crashFiles().plan.crashAt = at;
      BankServer s(answeringFiles());
      _exit(runScript(s, pipeEnds[1]));
    }
    close(pipeEnds[1]);
    int answered = -1;
    char index;
    while (read(pipeEnds[0], &index, 1) == 1) answered = index;
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
    tried++;

    crashFiles() = CrashFiles{};  // no crash from here on; no real syncs either
    BankServer s(crashingFiles());
    uint32_t code = s.start();
    ASSERT_TRUE(code == 0 || code == RECOVERY_BACKED_OUT) << "start-up code " << code;
    ASSERT_EQ(0u, s.open());
    Model found;
    found[0] = liveRecords(s, ACCOUNTS);
    found[1] = liveRecords(s, NOTES);
    // Answered units are there; the next one may have committed on disk before its answer.
    Model before, after;
    modelAfter(static_cast<size_t>(answered + 1), &before);
    modelAfter(static_cast<size_t>(answered + 2), &after);
    bool matches = (found[0] == before[0] && found[1] == before[1]) ||
                   (found[0] == after[0] && found[1] == after[1]);
    ASSERT_TRUE(matches) << "after unit " << answered << ": " << found[0].size() << " accounts, "
                         << found[1].size() << " notes";
    expectIndexesMatchData(s);
    ASSERT_FALSE(HasFailure());
    ShutdownFiles(&s.fs);

    BankServer again(crashingFiles());
    ASSERT_EQ(0u, again.start()) << "a second start";
    ASSERT_EQ(0u, again.recovery.backedOut);
  }
  std::printf("crash points tried, %s: %d (of %d writes and syncs)\n", name, tried, total);
}

// The real files; every write to a file whose name ends in the watched name is noted.
struct WriteNotes {
  std::string watched;
  std::map<int, bool> handles;
  std::vector<std::pair<uint64_t, uint32_t>> writes;  // offset, size
};

WriteNotes& writeNotes() {
  static WriteNotes notes;
  return notes;
}

const HostFileMethods* notingFiles() {
  static HostFileMethods methods = [] {
    HostFileMethods m = *hostFiles();
    m.open = [](const char* path, uint32_t flags, int* handle) {
      uint32_t error = hostFiles()->open(path, flags, handle);
      std::string p = path, w = writeNotes().watched;
      if (!error) writeNotes().handles[*handle] = p.size() >= w.size() && p.compare(p.size() - w.size(), w.size(), w) == 0;
      return error;
    };
    m.writeAt = [](int handle, const void* buffer, uint32_t size, uint64_t offset, uint32_t* done) {
      if (writeNotes().handles[handle]) writeNotes().writes.push_back({offset, size});
      return hostFiles()->writeAt(handle, buffer, size, offset, done);
    };
    return m;
  }();
  return &methods;
}

TEST(ChainedRecordWrites, OneWriteForEachRunOfConsecutiveUnits) {
  std::string dir = freshDirectory("runs");
  makeBankSet(dir);
  writeNotes() = WriteNotes{"NOTES.DAT", {}, {}};
  BankServer s(notingFiles());
  ASSERT_EQ(0u, s.start());
  ASSERT_EQ(0u, s.open());
  const uint32_t unitSize = DataUnitSize(*s.cfg.fileTable[NOTES]);  // 59 record bytes a unit
  using Runs = std::vector<std::pair<uint32_t, uint32_t>>;          // first unit, units
  enum Action { INSERT, REPLACE, COMMIT, BACK_OUT };
  struct Case {
    const char* what;
    Action action;
    int note;
    size_t length;
    Runs runs;
  };
  static const Case cases[] = {
      {"a record of six units into an empty file", INSERT, 1, 300, {{1, 6}}},
      {"a record of two units behind it", INSERT, 2, 60, {{7, 2}}},
      {"the first one cut to two units", REPLACE, 1, 100, {{1, 2}}},
      {"its last four units join the free chain", COMMIT, 0, 0, {}},
      // The free chain hands them out last freed first: no two of them follow each other.
      {"six units from the free chain and the end", INSERT, 3, 300, {{6, 1}, {5, 1}, {4, 1}, {3, 1}, {9, 2}}},
      {"a second unit ends", COMMIT, 0, 0, {}},
      {"the second one grown to six units", REPLACE, 2, 300, {{7, 2}, {11, 4}}},
      {"that grown record backed out", BACK_OUT, 0, 0, {{7, 2}}},
  };
  std::map<int, uint32_t> numbers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeNotes().writes.clear();
    std::string record = bankRecord(NOTES, c.note, "note", c.length);
    uint32_t n = 0;
    switch (c.action) {
      case INSERT:
        ASSERT_EQ(0u, InsertRecord(&s.fs, 0, NOTES, record.data(), static_cast<uint32_t>(record.size()), &n));
        numbers[c.note] = n;
        break;
      case REPLACE:
        ASSERT_EQ(0u, ReplaceRecord(&s.fs, 0, NOTES, numbers[c.note], record.data(),
                                    static_cast<uint32_t>(record.size())));
        break;
      case COMMIT:
        ASSERT_EQ(0u, CommitUnit(&s.fs, 0));
        break;
      case BACK_OUT:
        ASSERT_EQ(0u, BackOutOpenUnit(&s.fs, 0));
        break;
    }
    ASSERT_EQ(0u, FlushJournals(&s.journal));
    ASSERT_EQ(0u, DrainHeldWrites(&s.layer));
    // Whole units only: the header and the LinkWords of units left behind go on their own.
    Runs runs;
    for (auto [offset, size] : writeNotes().writes) {
      if (offset > 0 && offset % unitSize == 0 && size % unitSize == 0)
        runs.push_back({static_cast<uint32_t>(offset / unitSize), size / unitSize});
    }
    EXPECT_EQ(c.runs, runs);
  }
  std::map<std::string, std::string> expected;
  for (auto [note, length] : {std::pair<int, size_t>{1, 100}, {2, 60}, {3, 300}}) {
    std::string r = bankRecord(NOTES, note, "note", length);
    expected[r.substr(0, 8)] = r;
  }
  EXPECT_EQ(expected, liveRecords(s, NOTES));
  expectIndexesMatchData(s);
}

}  // namespace
