// The exit list: what DosExitList accepts and refuses (in this process), and how a child's
// list runs, in order and once, for each way the child can end.
#include "portability/threads.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace {

void routineA(uint16_t) {}
void routineB(uint16_t) {}

uint32_t word(uint32_t order, uint32_t action) { return order << 8 | action; }

TEST(ExitList, ActionsAndRoutinesAreChecked) {
  struct Case {
    const char* what;
    uint32_t actionWord;
    ExitRoutine routine;
    uint32_t expected;
  };
  const Case cases[] = {
      {"add without a routine", word(0x20, EXIT_LIST_ADD), nullptr, 13},
      {"remove without a routine", word(0, EXIT_LIST_REMOVE), nullptr, 13},
      {"action 0", word(0x20, 0), routineA, 13},
      {"action 4", word(0x20, 4), routineA, 13},
      {"finished, without a routine", word(0, EXIT_LIST_DONE), nullptr, 0},
      {"finished, with a routine not in the list", word(0x20, EXIT_LIST_DONE), routineA, 0},
      {"remove a routine not in the list", word(0, EXIT_LIST_REMOVE), routineA, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DosExitList(c.actionWord, c.routine), c.expected);
    EXPECT_EQ(Dos16ExitList(c.actionWord, c.routine), c.expected);
  }
}

TEST(ExitList, AnOrderIsTakenOnce) {
  ASSERT_EQ(DosExitList(word(0x50, EXIT_LIST_ADD), routineA), 0u);
  ASSERT_EQ(DosExitList(word(0x30, EXIT_LIST_ADD), routineB), 0u);
  EXPECT_EQ(DosExitList(word(0x50, EXIT_LIST_ADD), routineA), 183u);  // the same entry
  EXPECT_EQ(DosExitList(word(0x30, EXIT_LIST_ADD), routineA), 183u);  // the head's order
  EXPECT_EQ(DosExitList(word(0x50, EXIT_LIST_ADD), routineB), 183u);  // a later entry's order
  // The same routine at another order is a second entry; each remove takes one.
  ASSERT_EQ(DosExitList(word(0x60, EXIT_LIST_ADD), routineA), 0u);
  EXPECT_EQ(DosExitList(word(0, EXIT_LIST_REMOVE), routineA), 0u);
  EXPECT_EQ(DosExitList(word(0, EXIT_LIST_REMOVE), routineA), 0u);
  EXPECT_EQ(DosExitList(word(0, EXIT_LIST_REMOVE), routineA), 127u);
  EXPECT_EQ(Dos16ExitList(word(0, EXIT_LIST_REMOVE), routineB), 0u);
  EXPECT_EQ(DosExitList(word(0, EXIT_LIST_REMOVE), routineB), 127u);
  // A removed order is free again.
  EXPECT_EQ(DosExitList(word(0x50, EXIT_LIST_ADD), routineB), 0u);
  EXPECT_EQ(DosExitList(word(0, EXIT_LIST_REMOVE), routineB), 0u);
}

// ---- A child's list ----

std::string listFileFor(const char* name) { return testHomeDir() + "/" + name + ".list"; }

TEST(ExitList, RunsOnceInOrderWithTheReasonOfTheEnd) {
  struct Case {
    const char* name;
    const char* orders;
    std::vector<std::string> mode;
    int exitCode;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> normal = {"0x10 0", "0x40 0", "0x80 0"};
  const Case cases[] = {
      {"return", "80,10,40", {"return", "3"}, 3, normal},
      {"exit", "80,10,40", {"exit", "4"}, 4, normal},
      {"dosexit", "80,10,40", {"dosexit", "5"}, 5, normal},
      // An end asked for by another thread while the list runs waits for the first end.
      {"second-end", "80,10,40", {"second-end", "6"}, 6, normal},
      {"segv", "80,10,40", {"segv"}, 128 + SIGSEGV, {"0x10 2", "0x40 2", "0x80 2"}},
      {"ill", "80,10,40", {"ill"}, 128 + SIGILL, {"0x10 1", "0x40 1", "0x80 1"}},
      // A page past its file's end is an in-page error, not an access violation.
      {"bus", "80,10,40", {"bus"}, 128 + SIGBUS, {"0x10 1", "0x40 1", "0x80 1"}},
      {"segv-empty", "-", {"segv"}, 128 + SIGSEGV, {}},
      // Lower or equal orders go first wherever they are added.
      {"mixed", "30,90,00,ff,31,2f", {"return", "0"}, 0,
       {"0x00 0", "0x2f 0", "0x30 0", "0x31 0", "0x90 0", "0xff 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = listFileFor(c.name);
    std::vector<std::string> argv = {testProgram("exitprobe"), file, c.orders};
    argv.insert(argv.end(), c.mode.begin(), c.mode.end());
    EXPECT_EQ(testRun(argv), c.exitCode);
    EXPECT_EQ(testLines(testReadFile(file)), c.lines);
  }
}

}  // namespace
