// Texts and start-up results handed to the loader by ORVMESSAGE32: without a loader, with a
// loader record held by the test that never takes a text, and through orvload itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/namespace.h"
#include "host/objects.h"
#include "host/process.h"
#include "runtime/loader.h"
#include "runtime/messages.h"
#include "tests/runtime/event_entries.h"
#include "tests/support/testenv.h"

// posix_spawn takes the environment explicitly; passing this one lets orvload inherit the settings
// of the test process.
extern char** environ;

namespace {

// Only makes the name; msgclient writes the file. The process id keeps test processes that share a
// home directory apart, the count keeps calls within one process apart.
std::string freshResultFile() {
  static int count = 0;
  return testHomeDir() + "/results-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

// One line for each text or message msgclient handed over, in the order of its arguments.
std::vector<std::string> results(const std::string& file) { return testLines(testReadFile(file)); }

TEST(OrvMessage32, WithoutALoaderATextGoesToStandardOutputAndAMessageNowhere) {
  std::string file = freshResultFile();
  // The log may already hold entries of earlier tests, so the tests compare its growth, not its
  // size.
  size_t eventsBefore = eventEntries(ORV_EVENT_SYSTEM_ERROR).size();
  std::string out;
  // In an argument "=K,N", K is the kind of start-up message (1 loaded, 2 failed) and N its code.
  // Other texts pass through as they are: %1 is not replaced.
  ASSERT_EQ(testRun({testProgram("msgclient"), file, "=1,0", "hello %1\n", "=2,5"}, &out), 0);
  EXPECT_EQ(out, "hello %1\n");
  EXPECT_EQ(results(file), (std::vector<std::string>{"1", "1", "1"}));
  EXPECT_EQ(eventEntries(ORV_EVENT_SYSTEM_ERROR).size(), eventsBefore);  // silent
}

// A loader record held by the test: nothing ever takes a text.
class SilentLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hostAttach(), 0u);
    bool existed = false;
    mapping = hostCreateMapping(LOADER_RECORD_NAME, 4096, &existed);
    ASSERT_NE(mapping, HOST_NO_HANDLE);
    // The mapping sets size, which the fill below and TearDown both use.
    record = static_cast<LoaderRecord*>(hostMapView(mapping, &size, nullptr, false));
    ASSERT_NE(record, nullptr);
    postEvent = hostCreateEvent(nullptr, false, false, &existed);
    takenEvent = hostCreateEvent(nullptr, false, false, &existed);
    // The events have no names. The record carries their handle values together with the id of the
    // process that owns them, here the test itself.
    record->loaderProcessId = hostSelfPid();
    record->postEvent = postEvent;
    record->takenEvent = takenEvent;
    // A known pattern after the record lets environmentUnchanged() notice a write that strays into
    // this area.
    std::memset(record->environment, 0x5A, size - sizeof(LoaderRecord));
  }
  void TearDown() override {
    hostUnmapView(record, size);
    hostCloseHandle(takenEvent);
    hostCloseHandle(postEvent);
    // The record must be gone before later tests start orvload, which refuses to run while one
    // exists.
    hostCloseHandle(mapping);
  }
  // A wait of zero only asks for the state: 0 means signalled, and the test never blocks here.
  bool posted() { return hostWaitObject(postEvent, 0) == 0; }
  bool environmentUnchanged() {
    for (uint64_t i = 0; i < size - sizeof(LoaderRecord); ++i)
      if (static_cast<uint8_t>(record->environment[i]) != 0x5A) return false;
    return true;
  }

  // gtest calls TearDown even when an ASSERT in SetUp fails, so these starting values are what it
  // then sees for the objects not yet made.
  HostHandle mapping = HOST_NO_HANDLE, postEvent = HOST_NO_HANDLE, takenEvent = HOST_NO_HANDLE;
  LoaderRecord* record = nullptr;
  uint64_t size = 0;
};

TEST_F(SilentLoader, ATextNotTakenGives258AndALongTextIsCutTo255Characters) {
  std::string file = freshResultFile();
  std::string text(1000, 'x');
  size_t eventsBefore = eventEntries(ORV_EVENT_SYSTEM_ERROR).size();
  std::string out;
  ASSERT_EQ(testRun({testProgram("msgclient"), file, text}, &out, {"ORV_TIME_SCALE=0.001"}), 0);
  // 258 is the Win32 wait time-out: the text was posted, but nothing ever signalled takenEvent.
  EXPECT_EQ(results(file), std::vector<std::string>{"258"});
  // Once a text has been posted it is not printed as well, unlike the case without a loader.
  EXPECT_EQ(out, "");
  EXPECT_TRUE(posted());
  // Reading up to the zero byte proves both the cut and the terminator after 255 characters.
  EXPECT_EQ(std::string(record->text), std::string(255, 'x'));
  EXPECT_TRUE(environmentUnchanged());

  std::vector<EventEntry> events = eventEntries(ORV_EVENT_SYSTEM_ERROR);
  // ASSERT, because the lines below index into the last entry.
  ASSERT_EQ(events.size(), eventsBefore + 1);
  ASSERT_EQ(events.back().strings.size(), 5u);
  EXPECT_EQ(events.back().strings[0], "WaitForSingleObject");
  EXPECT_EQ(events.back().strings[2], "..\\orvmess");
}

TEST_F(SilentLoader, AMessageSetsResultAndKindAndDoesNotWait) {
  std::string file = freshResultFile();
  // A marker: a start-up message must set kind and result and leave the text field as it was.
  std::strcpy(record->text, "untouched");
  ASSERT_EQ(testRun({testProgram("msgclient"), file, "=2,77"}), 0);
  // Result 0 although takenEvent is never signalled, which shows that a message does not wait to
  // be taken.
  EXPECT_EQ(results(file), std::vector<std::string>{"0"});
  EXPECT_TRUE(posted());
  EXPECT_EQ(record->kind, LOADER_KIND_FAILED);
  EXPECT_EQ(record->result, 77u);
  EXPECT_STREQ(record->text, "untouched");
}

TEST_F(SilentLoader, ALoaderThatHasEndedIsReportedAsOpenProcess) {
  record->loaderProcessId = 0xFFFF;  // no such process
  std::string file = freshResultFile();
  size_t eventsBefore = eventEntries(ORV_EVENT_SYSTEM_ERROR).size();
  std::string out;
  ASSERT_EQ(testRun({testProgram("msgclient"), file, "lost\n"}, &out), 0);
  // Result and output are the same as without a loader, but this time an event is logged, because
  // a record was there.
  EXPECT_EQ(results(file), std::vector<std::string>{"1"});
  EXPECT_EQ(out, "lost\n");
  EXPECT_FALSE(posted());
  std::vector<EventEntry> events = eventEntries(ORV_EVENT_SYSTEM_ERROR);
  ASSERT_EQ(events.size(), eventsBefore + 1);
  EXPECT_EQ(events.back().strings[0], "OpenProcess");
}

TEST(Orvload, PrintsTextsInOrderAndDecidesLoaded) {
  std::string file = freshResultFile();
  std::string out;
  // A text without its line end still ends its line, unless its line end comes next.
  int rc = testRun({testProgram("orvload"), testProgram("msgclient"), file, "first text\n",
                    "second text\n", "no line end", "a line", "\n", "and no end", "=1,0"},
                   &out);
  // "no line end" gets its end when "a line" follows, while "a line" is completed by the separate
  // "\n" and leaves no empty line.
  EXPECT_EQ(out, "first text\nsecond text\nno line end\na line\nand no end\nmsgclient loaded\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(results(file), (std::vector<std::string>{"0", "0", "0", "0", "0", "0", "0"}));
}

// A console progress count moves back over its line; the loader's output is a log, where
// each count would otherwise become a line of its own.
TEST(Orvload, AProgressLineRewrittenWithBackspacesComesOutWhole) {
  std::string file = freshResultFile();
  std::string out;
  // Five backspaces go back over "  0 %", and each count then overwrites three characters and
  // steps back again, so "  7", " 42" and "100" leave "LR (BANK) : 100 %". The second progress
  // line never gets a line end and stops at 50.
  int rc = testRun({testProgram("orvload"), testProgram("msgclient"), file,
                    "LR (BANK) :   0 %\b\b\b\b\b", "  7\b\b\b", " 42\b\b\b", "100\b\b\b",
                    "\n\r", "F: A.IDX", "\n", "LR (BANK) :   0 %\b\b\b\b\b", " 50\b\b\b", "=1,0"},
                   &out);
  // An unended progress line is shown as it stands when the loader's next line comes.
  EXPECT_EQ(out, "LR (BANK) : 100 %\nF: A.IDX\nLR (BANK) :  50 %\nmsgclient loaded\n");
  EXPECT_EQ(rc, 0);
}

TEST(Orvload, AFailedStartGivesTheFailureLineAndItsCode) {
  std::string file = freshResultFile();
  std::string out;
  // The code after the comma appears in the failure line and is also orvload's own exit code.
  int rc = testRun({testProgram("orvload"), testProgram("msgclient"), file, "=2,77"}, &out);
  EXPECT_EQ(out, "msgclient failed, code 77\n");
  EXPECT_EQ(rc, 77);
}

TEST(Orvload, AProgramThatEndsWithoutAResultFails) {
  std::string out;
  // msgclient gets no "=" argument, so it ends normally without reporting. Its exit code 0 does
  // not count as a successful start.
  int rc = testRun({testProgram("orvload"), testProgram("msgclient"), freshResultFile(), "hi\n"},
                   &out);
  EXPECT_EQ(out, "hi\nmsgclient ended without a start-up result, exit code 0\n");
  EXPECT_EQ(rc, 1);
}

TEST(Orvload, HandsTheEnvironmentBlockToThePrograms) {
  std::string out;
  // "!env" makes msgclient hand over the environment block it received as texts, which orvload
  // prints.
  int rc = testRun({testProgram("orvload"), "-e", "ZAVEL_TEST=yes", "-e", "ORVLANG=C",
                    testProgram("msgclient"), freshResultFile(), "!env", "=1,0"},
                   &out);
  EXPECT_EQ(rc, 0);
  std::vector<std::string> lines = testLines(out);
  // Guards the unsigned subtractions below. Four lines are the least possible: ORV_RUNDIR, the two
  // -e values and the loaded line.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ORV_RUNDIR=" + testRunDir());
  // The -e values end the block in the order given, just before the loaded line.
  EXPECT_EQ(lines[lines.size() - 3], "ZAVEL_TEST=yes");
  EXPECT_EQ(lines[lines.size() - 2], "ORVLANG=C");
  EXPECT_EQ(lines.back(), "msgclient loaded");
  EXPECT_NE(out.find("\nORV_HOME=" + testHomeDir() + "\n"), std::string::npos);
}

TEST(Orvload, RefusesBadOptionsAndASecondLoader) {
  EXPECT_EQ(testRun({testProgram("orvload")}), 1);
  // An -e value with nothing before its '=' is refused.
  EXPECT_EQ(testRun({testProgram("orvload"), "-e", "=x", testProgram("msgclient")}), 1);
  ASSERT_EQ(hostAttach(), 0u);
  bool existed = false;
  // The existence of the named record is enough to mark a running loader; nothing is written into
  // it here.
  HostHandle other = hostCreateMapping(LOADER_RECORD_NAME, 4096, &existed);
  ASSERT_NE(other, HOST_NO_HANDLE);
  std::string file = freshResultFile();
  EXPECT_EQ(testRun({testProgram("orvload"), testProgram("msgclient"), file, "=1,0"}), 1);
  EXPECT_EQ(testReadFile(file), "");  // the program was never started
  hostCloseHandle(other);
}

// Starts orvload with its standard output on a pipe, without waiting for its end.
struct RunningLoader {
  pid_t pid = -1;
  int output = -1;
  // Keeps everything read so far, so a text split over two reads is still found.
  std::string seen;
  bool start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2];
    // Close-on-exec keeps both original pipe ends out of the child; the copy made on descriptor 1
    // does not carry the flag and stays open.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    // Does not search PATH, so the first argument must be the path of the program.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the test held its own write end, the pipe would never report its end, and readUntil
    // would block after the loader had gone.
    close(pipefd[1]);
    output = pipefd[0];
    return rc == 0;
  }
  // Returns at once if the text has already been seen, and false when the output ends or a read
  // fails first.
  bool readUntil(const std::string& text) {
    char buffer[256];
    while (seen.find(text) == std::string::npos) {
      ssize_t n = read(output, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Call once, after a successful start: it retries until waitpid succeeds, so it needs a child
  // that has not been reaped. Death by a signal gives 128 plus its number, so SIGTERM (15) would
  // give 143 and differs from an orderly exit 0.
  int wait() {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {}
    close(output);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
};

TEST(Orvload, SigtermStopsTheProgramAndTheLoader) {
  std::string file = freshResultFile();
  RunningLoader loader;
  ASSERT_TRUE(loader.start({testProgram("orvload"), testProgram("msgclient"), file, "=1,0",
                            "!sleep"}));
  ASSERT_TRUE(loader.readUntil("msgclient loaded\n"));
  std::vector<std::string> lines;
  // The loaded line can arrive before msgclient has written that it sleeps, so this polls every 10
  // ms for up to 30 seconds.
  for (int i = 0; i < 3000 && (lines = results(file)).size() < 2; ++i) usleep(10000);
  ASSERT_EQ(lines.size(), 2u);  // the program sleeps
  ASSERT_EQ(lines[1].rfind("sleeping ", 0), 0u);
  // "sleeping " is 9 characters; the process id of the program follows it.
  pid_t program = std::stoi(lines[1].substr(9));
  // The signal goes to the loader alone; ending the program is the loader's work.
  kill(loader.pid, SIGTERM);
  EXPECT_EQ(loader.wait(), 0);
  // Signal 0 only asks whether the process exists. An ended but unreaped child would still answer,
  // so the failure proves that it was reaped too.
  EXPECT_EQ(kill(program, 0), -1);  // ended and reaped by the loader
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
