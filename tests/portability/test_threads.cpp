// Threads: starting and ending them, their ids and information blocks, the table of 40
// entries (in a fresh child), the process information block, and the priority calls.
#include "portability/threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/fault.h"
#include "host/process.h"
#include "tests/support/testenv.h"

namespace {

struct ThreadReport {
  std::atomic<uint32_t> started{0};
  std::atomic<uint32_t> parameter{0};
  std::atomic<uint32_t> secondBlockId{0};
  std::atomic<uint32_t> pidRecordId{0};
  std::atomic<uint32_t> exitTwo{0};
  std::atomic<bool> pastExit{false};
  std::atomic<bool> done{false};
};
ThreadReport report;

void reportingThread(uintptr_t parameter) {
  ThreadInfoBlock* tib = nullptr;
  DosGetInfoBlocks(&tib, nullptr);
  PidRecord pid{};
  DosGetPID(&pid);
  report.parameter = static_cast<uint32_t>(parameter);
  report.secondBlockId = tib && tib->secondBlock ? tib->secondBlock->threadId : 0;
  report.pidRecordId = pid.threadId;
  report.exitTwo = DosExit(2, 0);  // returns 1 and the thread goes on
  report.started = hostThreadNumber();
  report.done = true;
  DosExit(0, 0);
  report.pastExit = true;
}

void waitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 30000 && !flag; ++i) usleep(1000);
}

TEST(Threads, CreateThreadStartsTheRoutineWithItsParameter) {
  uint32_t id = 0;
  ASSERT_EQ(DosCreateThread(&id, reportingThread, 0x1234, 0, 0), 0u);
  waitFor(report.done);
  ASSERT_TRUE(report.done);
  EXPECT_EQ(report.parameter.load(), 0x1234u);
  EXPECT_EQ(id, report.started.load());  // the id handed back is the thread's own
  EXPECT_EQ(report.secondBlockId.load(), id);
  EXPECT_EQ(report.pidRecordId.load(), id);
  EXPECT_EQ(report.exitTwo.load(), 1u);
  usleep(20000);
  EXPECT_FALSE(report.pastExit);  // DosExit(0) ended the thread

  report.done = false;
  ASSERT_EQ(Dos16CreateThread(reportingThread, &id), 0u);
  waitFor(report.done);
  EXPECT_EQ(report.parameter.load(), 0u);
  EXPECT_EQ(id, report.started.load());
  EXPECT_EQ(DosCreateThread(&id, nullptr, 0, 0, 0), 8u);
}

TEST(Threads, ExitWithAnotherActionReturnsActionLessOne) {
  EXPECT_EQ(DosExit(2, 9), 1u);
  EXPECT_EQ(DosExit(7, 0), 6u);
}

TEST(Threads, GetPidGivesThisProcessAndThread) {
  PidRecord record{9, 9, 9};
  ASSERT_EQ(DosGetPID(&record), 0u);
  EXPECT_EQ(record.processId, hostSelfPid());
  EXPECT_EQ(record.threadId, hostThreadNumber());
  EXPECT_EQ(record.parentProcessId, 0);
  EXPECT_EQ(DosGetPID(nullptr), 99u);
}

TEST(Threads, AThreadBeyondTheFortiethHasNoInformationBlock) {
  // In a fresh process the main thread and the suicide watcher hold two entries; the
  // second batch shows that ended threads gave theirs back.
  std::string out = testHomeDir() + "/threads.out";
  ASSERT_EQ(testRun({testProgram("exitprobe"), out, "-", "threads", "45"}), 0);
  EXPECT_EQ(testReadFile(out), "entries 38 38 mismatches 0\n");
}

TEST(Threads, ProcessInformationBlock) {
  ThreadInfoBlock* tib = nullptr;
  ProcessInfoBlock* pib = nullptr;
  ASSERT_EQ(DosGetInfoBlocks(&tib, &pib), 0u);
  ASSERT_NE(pib, nullptr);
  EXPECT_EQ(pib->processId, hostSelfPid());
  EXPECT_EQ(pib->parentProcessId, 0u);
  bool terminal = isatty(0) || isatty(1) || isatty(2);
  EXPECT_EQ(pib->processType, terminal ? PROCESS_TYPE_CONSOLE : PROCESS_TYPE_DETACHED);
  // The command line is the arguments joined by blanks, this program first.
  ASSERT_NE(pib->commandLine, nullptr);
  std::string line = pib->commandLine, program = hostProgramPath();
  std::string first = line.substr(0, line.find(' '));
  std::string name = program.substr(program.rfind('/') + 1);
  EXPECT_EQ(first.substr(first.size() >= name.size() ? first.size() - name.size() : 0), name);
  // The environment block: NUL-ended strings, the last one empty.
  const char* path = getenv("PATH");
  ASSERT_NE(path, nullptr);
  bool found = false;
  for (const char* e = pib->environment; e && *e; e += strlen(e) + 1)
    found = found || std::string("PATH=") + path == e;
  EXPECT_TRUE(found);
  ASSERT_NE(tib, nullptr);  // the main thread was entered at attach
  EXPECT_EQ(tib->secondBlock->threadId, hostThreadNumber());
  EXPECT_EQ(DosGetInfoBlocks(nullptr, nullptr), 0u);
}

// ---- Priorities ----

struct PriorityStep {
  uint32_t scope, priorityClass;
  int32_t delta;
  uint32_t id;
  uint32_t result;
};

struct PriorityCase {
  const char* what;
  std::vector<PriorityStep> steps;
  uint16_t expected;  // class << 8 | level after the steps
};

TEST(Priority, SetPriorityMovesTheCallersClassAndLevel) {
  const uint16_t normal = 0x021A;  // class 2, level 26
  const PriorityCase cases[] = {
      {"a new thread", {}, normal},
      {"class 1", {{2, 1, 0, 0, 0}}, 0x0210},
      {"class 4", {{2, 4, 0, 0, 0}}, 0x040A},
      {"class 3", {{2, 3, 0, 0, 0}}, 0x041F},
      {"class 0", {{2, 4, 0, 0, 0}, {2, 0, 0, 0, 0}}, normal},
      {"class 3 with delta 2", {{2, 1, 0, 0, 0}, {2, 3, 2, 0, 0}}, 0x041F},
      // Same class: the level moves by the delta and is mapped back.
      {"same class, 26 + 0", {{2, 2, 0, 0, 0}}, 0x0414},
      {"same class, 26 - 7", {{2, 2, -7, 0, 0}}, 0x040A},
      {"same class, 26 - 10", {{2, 2, -10, 0, 0}}, normal},
      {"same class, 26 - 14", {{2, 2, -14, 0, 0}}, 0x0210},
      {"same class, 26 - 20", {{2, 2, -20, 0, 0}}, 0x0205},
      {"same class, 10 + 9", {{2, 4, 0, 0, 0}, {2, 4, 9, 0, 0}}, 0x040A},
      {"same class, 10 + 15", {{2, 4, 0, 0, 0}, {2, 4, 15, 0, 0}}, 0x0414},
      {"same class, 10 + 22", {{2, 4, 0, 0, 0}, {2, 4, 22, 0, 0}}, 0x0414},
      {"same class, 5 + 2", {{2, 2, -20, 0, 0}, {2, 2, 2, 0, 0}}, 0x0210},
      // Out of range: nothing happens and the call gives 0.
      {"scope 3", {{3, 1, 0, 0, 0}}, normal},
      {"class 5", {{2, 5, 0, 0, 0}}, normal},
      {"delta 32", {{2, 1, 32, 0, 0}}, normal},
      {"delta -32", {{2, 1, -32, 0, 0}}, normal},
      // Another scope or thread.
      {"scope 1", {{1, 1, 0, 0, 308}}, normal},
      {"scope 0", {{0, 1, 0, 0, 308}}, normal},
      {"another thread", {{2, 1, 0, 7, 308}}, normal},
  };
  for (const PriorityCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on a fresh thread, which starts at normal priority.
    std::thread([&] {
      for (const PriorityStep& s : c.steps)
        EXPECT_EQ(DosSetPriority(s.scope, s.priorityClass, s.delta, s.id), s.result);
      uint16_t priority = 0;
      EXPECT_EQ(DosGetPrty(2, &priority, 0), 0u);
      EXPECT_EQ(priority, c.expected);
    }).join();
  }
}

TEST(Priority, GetPrtyAnswersOnlyForTheCallingThread) {
  uint16_t priority = 0xFFFF;
  EXPECT_EQ(DosGetPrty(0, &priority, 0), 303u);
  EXPECT_EQ(DosGetPrty(1, &priority, 0), 308u);
  EXPECT_EQ(DosGetPrty(3, &priority, 0), 308u);
  EXPECT_EQ(DosGetPrty(2, &priority, 5), 303u);
  EXPECT_EQ(priority, 0xFFFF);
}

TEST(Priority, ALowerPriorityLowersTheThreadForTheScheduler) {
  std::thread([] {
    id_t tid = hostThreadId();
    errno = 0;
    int before = getpriority(PRIO_PROCESS, tid);
    ASSERT_EQ(errno, 0);
    ASSERT_EQ(DosSetPriority(2, 1, 0, 0), 0u);  // below normal
    int after = getpriority(PRIO_PROCESS, tid);
    EXPECT_EQ(after, before + 5 > 19 ? 19 : before + 5);
  }).join();
}

}  // namespace
