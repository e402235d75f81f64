// Other processes, with real children in this test's namespace: kills through the suicide
// event, program starts and their command lines, sessions with a termination queue, and
// Ctrl-C handling.
#include "portability/threads.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/eventlog.h"
#include "host/spawn.h"
#include "portability/memory.h"
#include "portability/queues.h"
#include "tests/support/testenv.h"

extern char** environ;

namespace {

std::string homeFile(const std::string& name) { return testHomeDir() + "/" + name; }

// Waits for a file a child writes whole (the probe renames it into place).
std::string awaitFile(const std::string& path) {
  for (int i = 0; i < 30000 && access(path.c_str(), F_OK) != 0; ++i) usleep(2000);
  return testReadFile(path);
}

struct Child {
  HostChild child{-1, 0, 0, false};
  ~Child() {
    if (child.pidfd < 0) return;
    if (!child.ended) hostChildSignal(&child, SIGKILL);
    hostChildWait(&child, -1);
    hostChildRelease(&child);
  }
  bool start(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return hostSpawn(argv[0], argv.data(), nullptr, nullptr, &child) == 0;
  }
  int wait() {
    hostChildWait(&child, -1);
    return child.exitCode;
  }
};

// ---- DosKillProcess ----

TEST(KillProcess, RunsTheTargetsExitListAndEndsItWithCodeZero) {
  std::string list = homeFile("killed.list"), ready = homeFile("killed.ready");
  Child target;
  ASSERT_TRUE(target.start({testProgram("exitprobe"), list, "80,10,40", "wait", ready}));
  uint32_t pid = static_cast<uint32_t>(std::stoul(awaitFile(ready)));
  EXPECT_EQ(DosKillProcess(1, pid), 0u);
  EXPECT_EQ(target.wait(), 0);
  EXPECT_EQ(testLines(testReadFile(list)),
            (std::vector<std::string>{"0x10 0", "0x40 0", "0x80 0"}));
}

TEST(KillProcess, ProcessesThatDoNotRunGive303) {
  struct Case {
    const char* what;
    int signal;  // 0: the target ends by itself
  };
  for (const Case& c : {Case{"ended", 0}, Case{"killed by SIGKILL", SIGKILL}}) {
    SCOPED_TRACE(c.what);
    std::string ready = homeFile(std::string("gone.") + std::to_string(c.signal));
    Child target;
    ASSERT_TRUE(target.start(
        {testProgram("exitprobe"), ready + ".list", "-", c.signal ? "wait" : "pid", ready}));
    uint32_t pid = static_cast<uint32_t>(std::stoul(awaitFile(ready)));
    if (c.signal) hostChildSignal(&target.child, c.signal);
    target.wait();
    EXPECT_EQ(DosKillProcess(1, pid), 303u);
    EXPECT_EQ(DosKillProcess(0, pid), 303u);
  }
  EXPECT_EQ(DosKillProcess(1, 0), 303u);
  EXPECT_EQ(DosKillProcess(1, 65000), 303u);
  EXPECT_EQ(DosKillProcess(1, 0x10000), 303u);
}

TEST(KillProcess, AnUnknownActionGives303) {
  std::string list = homeFile("action.list"), ready = homeFile("action.ready");
  Child target;
  ASSERT_TRUE(target.start({testProgram("exitprobe"), list, "10", "wait", ready}));
  uint32_t pid = static_cast<uint32_t>(std::stoul(awaitFile(ready)));
  EXPECT_EQ(DosKillProcess(2, pid), 303u);
  EXPECT_EQ(DosKillProcess(0, pid), 0u);  // the tree action ends it as well
  EXPECT_EQ(target.wait(), 0);
  EXPECT_EQ(testLines(testReadFile(list)), std::vector<std::string>{"0x10 0"});
}

// While a killed process runs its exit routines, its other threads stop at their next safe
// point and move no more (at most the one post of a cycle under way lands). A thread that
// holds a lock at the kill goes on past its safe points until it lets the lock go, so a
// routine that takes the lock finishes; then it stops as well.
TEST(KillProcess, OtherThreadsStopAtTheirSafePointsWhileTheExitListRuns) {
  struct Case {
    const char* mode;
    std::vector<std::string> before;  // lines ahead of the "moves" line
  } cases[] = {{"moving", {}}, {"locked", {"taken 0"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string out = homeFile(std::string("held.") + c.mode),
                ready = homeFile(std::string("held.") + c.mode + ".ready");
    Child target;
    ASSERT_TRUE(target.start({testProgram("exitprobe"), out, "-", c.mode, ready}));
    uint32_t pid = static_cast<uint32_t>(std::stoul(awaitFile(ready)));
    EXPECT_EQ(DosKillProcess(1, pid), 0u);
    EXPECT_EQ(target.wait(), 0);
    std::vector<std::string> lines = testLines(testReadFile(out));
    ASSERT_EQ(lines.size(), c.before.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), c.before);
    ASSERT_EQ(lines.back().rfind("moves ", 0), 0u) << lines.back();
    EXPECT_LE(std::stoul(lines.back().substr(6)), 1u);
  }
}

// A signal from outside, or abort() within, ends a process as the platform's kill does, its
// exit list first, and the process still ends by that signal. A sleep the signal cuts short never lets the program
// go on to end by itself; an exit routine that never returns cannot keep the process alive.
TEST(EndSignals, RunTheExitListAndEndTheProcessByTheSignal) {
  struct Case {
    const char* name;
    const char* mode;
    std::vector<std::string> more;
    int signal;
    std::vector<std::string> list;
  } cases[] = {
      {"waiting, SIGTERM", "wait", {}, SIGTERM, {"0x10 0", "0x40 0"}},
      {"waiting, SIGHUP", "wait", {}, SIGHUP, {"0x10 0", "0x40 0"}},
      {"asleep", "linger", {"60000", "0"}, SIGTERM, {"0x10 0", "0x40 0"}},
      {"stuck routine", "stuck", {}, SIGTERM, {"0x10 0"}},
      {"waiting, SIGINT", "wait", {}, SIGINT, {"0x10 0", "0x40 0"}},
      {"waiting, SIGQUIT", "wait", {}, SIGQUIT, {"0x10 0", "0x40 0"}},
      {"waiting, SIGABRT", "wait", {}, SIGABRT, {"0x10 0", "0x40 0"}},
      {"abort()", "abort", {}, 0, {"0x10 0", "0x40 0"}},
      {"uncaught exception", "throw", {}, 0, {"0x10 0", "0x40 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = homeFile(std::string("ends.") + c.mode + std::to_string(c.signal));
    std::vector<std::string> args = {testProgram("exitprobe"), base + ".list", "40,10", c.mode,
                                     base + ".ready"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    Child target;
    ASSERT_TRUE(target.start(args));
    awaitFile(base + ".ready");
    // No signal: the program ends itself by SIGABRT.
    if (c.signal) ASSERT_EQ(hostChildSignal(&target.child, c.signal), 0u);
    EXPECT_EQ(target.wait(), 128 + (c.signal ? c.signal : SIGABRT));
    EXPECT_EQ(testLines(testReadFile(base + ".list")), c.list);
  }
}

// ---- DosExecPgm ----

std::string stringsOf(const std::vector<std::string>& strings) {
  std::string block;
  for (const std::string& s : strings) block += s + '\0';
  return block + '\0';
}

// The probe's "argv" mode: what it saw, one thing a line; it ends once OUT.done exists,
// removing OUT, so no child outlives the test's files.
struct ArgvReport {
  std::vector<std::string> lines;
  std::string pid() const { return lines.size() > 0 ? lines[0].substr(4) : ""; }
  std::string env() const { return lines.size() > 1 ? lines[1].substr(4) : ""; }
  bool leader() const { return lines.size() > 2 && lines[2] == "leader=1"; }
  std::vector<std::string> argv() const {
    return lines.size() > 3 ? std::vector<std::string>(lines.begin() + 3, lines.end())
                            : std::vector<std::string>{};
  }
};

// Names relative to the workstation directory.
ArgvReport awaitArgv(const std::string& name) {
  ArgvReport report{testLines(awaitFile(homeFile(name)))};
  FILE* f = fopen(homeFile(name + ".done").c_str(), "w");
  if (f) fclose(f);
  for (int i = 0; i < 30000 && access(homeFile(name).c_str(), F_OK) == 0; ++i) usleep(2000);
  return report;
}

TEST(ExecPgm, BuildsTheCommandLineAndCutsTheFirstFOption) {
  struct Case {
    const char* name;
    std::vector<std::string> strings;  // OUT is put in second place
    bool oneArgumentString;            // a TOPA caller's "program\0arguments\0\0"
    std::vector<std::string> expected;  // the child's argv from argv[4]
  };
  const std::string probe = testProgram("exitprobe");
  const Case cases[] = {
      {"path", {"exitprobe", "-", "argv", "one", "-Fxtwo", "three", "-Fy"}, true,
       {"one", "two", "three", "-Fy"}},
      // A first string that the program name does not hold becomes the child's argv[0].
      {"alias", {"ALIAS", "-", "argv", "a -Fqb", "c"}, false, {"a", "b", "c"}},
      {"at the end", {"exitprobe", "-", "argv", "x", "-F"}, true, {"x"}},
      // Inside a word it is part of a name: the first one that begins a word goes.
      {"inside a word", {"exitprobe", "-", "argv", "/srv/my-Files/x", "-Fzy"}, true, {"/srv/my-Files/x", "y"}},
      {"quoted", {"exitprobe", "-", "argv", "\"two words\"", "\tnext"}, true,
       {"two words", "next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = std::string("exec.") + c.name;
    out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
    std::vector<std::string> strings = c.strings;
    strings.insert(strings.begin() + 1, out);
    std::string block;
    if (c.oneArgumentString) {
      std::string rest;
      for (size_t i = 1; i < strings.size(); ++i) rest += (i > 1 ? " " : "") + strings[i];
      block = stringsOf({strings[0], rest});
    } else {
      block = stringsOf(strings);
    }
    ExecResult result{99, 99};
    ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_ASYNC, block.data(), nullptr, &result, probe.c_str()), 0u);
    ArgvReport report = awaitArgv(out);
    EXPECT_NE(result.processId, 0u);
    EXPECT_EQ(report.pid(), std::to_string(result.processId));
    EXPECT_EQ(result.result, 0u);
    EXPECT_TRUE(report.leader());  // detached: a session of its own
    std::vector<std::string> argv = report.argv();
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(argv[0], c.oneArgumentString ? probe : "ALIAS");
    EXPECT_EQ(argv[1], out);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 4, argv.end()), c.expected);
  }
}

TEST(ExecPgm, PassesTheGivenEnvironment) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back("ORV_PROBE=from the block");
  std::string envBlock = stringsOf(env);
  std::string probe = testProgram("exitprobe");
  std::string args = stringsOf({"exitprobe", "exec.env - argv"});
  ExecResult result{};
  ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_BACKGROUND, args.data(), envBlock.data(), &result,
                       probe.c_str()),
            0u);
  EXPECT_EQ(awaitArgv("exec.env").env(), "from the block");
}

TEST(ExecPgm, AnEmptyBlockGivesNoneOfTheCallersVariables) {
  setenv("ORV_PROBE", "from the caller", 1);
  std::string probe = testProgram("exitprobe");
  std::string args = stringsOf({"exitprobe", "exec.noenv - argv"});
  const char empty[2] = {0, 0};
  ExecResult result{};
  ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_BACKGROUND, args.data(), empty, &result, probe.c_str()), 0u);
  ArgvReport report = awaitArgv("exec.noenv");
  unsetenv("ORV_PROBE");
  EXPECT_EQ(report.env(), "");
  EXPECT_NE(result.processId, 0u);  // still attached to this workstation
  EXPECT_EQ(report.pid(), std::to_string(result.processId));
}

// A program that never loads the platform gets an id of its own from the start, as every
// other does: the call does not wait to learn it. Each child stays blocked on a FIFO until
// the calls have returned.
TEST(ExecPgm, AProgramWithoutThePlatformGetsItsIdAtOnce) {
  ExecResult results[2] = {{99, 99}, {99, 99}};
  std::string fifos[2];
  for (int i = 0; i < 2; ++i) {
    fifos[i] = homeFile("exec" + std::to_string(i) + ".fifo");
    unlink(fifos[i].c_str());
    ASSERT_EQ(mkfifo(fifos[i].c_str(), 0600), 0);
    std::string args = stringsOf({"sh", "-c \"read line < " + fifos[i] + "\""});
    ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_ASYNC, args.data(), nullptr, &results[i], "/bin/sh"), 0u);
  }
  PidRecord self{};
  ASSERT_EQ(DosGetPID(&self), 0u);
  EXPECT_NE(results[0].processId, 0u);
  EXPECT_NE(results[1].processId, 0u);
  EXPECT_NE(results[0].processId, results[1].processId);
  EXPECT_NE(results[0].processId, self.processId);
  EXPECT_EQ(DosKillProcess(1, results[0].processId), 303u);  // no platform in it to end it
  for (const std::string& fifo : fifos) {
    // Without a reader (a child handed another path) the open fails rather than waits.
    int fd = -1;
    for (int i = 0; i < 3000 && fd < 0; ++i) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) usleep(2000);
    }
    EXPECT_GE(fd, 0) << "no child reads " << fifo;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, "go\n", 3), 3);
      close(fd);
    }
    unlink(fifo.c_str());
  }
}

TEST(ExecPgm, RefusesOtherFlagsAndMissingPrograms) {
  std::string args = stringsOf({"exitprobe", "- - return 0"});
  std::string probe = testProgram("exitprobe");
  ExecResult result{};
  EXPECT_EQ(DosExecPgm(nullptr, 0, 0, args.data(), nullptr, &result, probe.c_str()), 11u);
  EXPECT_EQ(DosExecPgm(nullptr, 0, 2, args.data(), nullptr, &result, probe.c_str()), 11u);
  std::string missing = testHomeDir() + "/no-such-program";
  EXPECT_EQ(DosExecPgm(nullptr, 0, EXEC_ASYNC, args.data(), nullptr, &result, missing.c_str()), 2u);
}

// ---- DosStartSession ----

std::string uniqueQueueName(const char* name) {
  return std::string("\\QUEUES\\TEST\\") + name + std::to_string(getpid()) + ".END";
}

StartSessionRecord sessionRecord(uint16_t length, const char* program, const char* inputs) {
  StartSessionRecord r{};
  r.length = length;
  r.related = 1;
  r.programName = program;
  r.programInputs = inputs;
  return r;
}

TEST(StartSession, ATerminationQueueGetsTheChildsIdAndResult) {
  uint32_t queue = 0;
  std::string queueName = uniqueQueueName("SESSION");
  ASSERT_EQ(DosCreateQueue(&queue, QUE_FIFO, queueName.c_str()), 0u);
  std::string probe = testProgram("exitprobe");
  std::string inputs = "session.list - linger session.ready 300 7";
  StartSessionRecord r = sessionRecord(START_SESSION_LENGTH_INHERIT, probe.c_str(), inputs.c_str());
  r.terminationQueue = queueName.c_str();
  uint32_t session = 99, pid = 0;
  ASSERT_EQ(DosStartSession(&r, &session, &pid), 0u);  // returns once the program has ended
  EXPECT_EQ(session, 0u);
  EXPECT_EQ(std::to_string(pid), testReadFile(homeFile("session.ready")));

  RequestData request{};
  uint32_t length = 0, address = 0;
  uint8_t priority = 99;
  ASSERT_EQ(DosReadQueue(queue, &request, &length, &address, 0, QUE_NOWAIT, &priority, 0), 0u);
  EXPECT_EQ(request.requestWord, 0u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(priority, 0);
  const auto* end = reinterpret_cast<const SessionEndRecord*>(uintptr_t(address));
  EXPECT_EQ(end->processId, pid);
  EXPECT_EQ(end->exitCode, 7);
  EXPECT_EQ(DosFreeMem(const_cast<SessionEndRecord*>(end)), 0u);
  DosCloseQueue(queue);
}

// The queue's owner closes it while the program runs: the record has nowhere to go, and the
// event log says so.
TEST(StartSession, ATerminationRecordThatCannotBeWrittenIsLogged) {
  uint32_t queue = 0;
  std::string queueName = uniqueQueueName("GONE");
  ASSERT_EQ(DosCreateQueue(&queue, QUE_FIFO, queueName.c_str()), 0u);
  std::string probe = testProgram("exitprobe");
  std::string inputs = "gone.list - linger gone.ready 300 3";
  StartSessionRecord r = sessionRecord(START_SESSION_LENGTH_INHERIT, probe.c_str(), inputs.c_str());
  r.terminationQueue = queueName.c_str();
  std::thread closer([&] {
    awaitFile(homeFile("gone.ready"));
    EXPECT_EQ(DosCloseQueue(queue), 0u);
  });
  uint32_t pid = 0;
  EXPECT_EQ(DosStartSession(&r, nullptr, &pid), 0u);
  closer.join();
  ASSERT_NE(pid, 0u);
  std::string log = testReadFile(hostEventLogPath());
  EXPECT_NE(log.find("The end of session process " + std::to_string(pid) +
                     " was not written to its termination queue: error 337"),
            std::string::npos)
      << log;
}

TEST(StartSession, TheRecordIsGivenToAQueueOwnedByAnotherProcess) {
  std::string out = homeFile("owner.out"), ownerReady = homeFile("owner.ready");
  std::string queueName = uniqueQueueName("OWNER");
  Child owner;
  ASSERT_TRUE(owner.start({testProgram("exitprobe"), out, "-", "queue-owner", queueName, ownerReady}));
  awaitFile(ownerReady);
  std::string probe = testProgram("exitprobe");
  std::string inputs = "owned.list - linger owned.ready 300 9";
  StartSessionRecord r = sessionRecord(START_SESSION_LENGTH_QUEUE, probe.c_str(), inputs.c_str());
  r.terminationQueue = queueName.c_str();
  uint32_t pid = 0;
  ASSERT_EQ(DosStartSession(&r, nullptr, &pid), 0u);
  EXPECT_EQ(owner.wait(), 0);
  EXPECT_EQ(testReadFile(out), std::to_string(pid) + " 9 4 0 0\n");
}

// A related session of a program that never loads the platform: the call returns while the
// program still runs (it waits on a FIFO until this test writes to it), with its own id.
TEST(StartSession, AProgramWithoutThePlatformGetsItsIdAtOnce) {
  std::string fifo = homeFile("session.fifo");
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string inputs = "-c \"read line < " + fifo + "\"";
  StartSessionRecord r = sessionRecord(START_SESSION_LENGTH_INHERIT, "/bin/sh", inputs.c_str());
  uint32_t session = 99, pid = 0;
  ASSERT_EQ(DosStartSession(&r, &session, &pid), 0u);
  PidRecord self{};
  ASSERT_EQ(DosGetPID(&self), 0u);
  EXPECT_EQ(session, 0u);
  EXPECT_NE(pid, 0u);
  EXPECT_NE(pid, self.processId);
  // The program reads the FIFO still: without a reader the open fails rather than waits.
  int fd = -1;
  for (int i = 0; i < 3000 && fd < 0; ++i) {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) usleep(2000);
  }
  EXPECT_GE(fd, 0) << "the program no longer runs";
  if (fd >= 0) {
    EXPECT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
  }
  unlink(fifo.c_str());
}

TEST(StartSession, RelatedSessionsReportTheirIdAndShareTheTerminalsSession) {
  struct Case {
    const char* name;
    uint16_t related;
    const char* title;
    bool leader;
  };
  const Case cases[] = {
      {"related", 1, nullptr, false},
      {"unrelated", 0, nullptr, true},
      {"terminal", 1, "Branch D140 Term 2", true},
  };
  std::string probe = testProgram("exitprobe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = std::string("session.") + c.name;
    std::string inputs = out + " - argv -Fzfirst";
    StartSessionRecord r = sessionRecord(START_SESSION_LENGTH_FULL, probe.c_str(), inputs.c_str());
    r.related = c.related;
    r.title = c.title;
    uint32_t session = 99, pid = 99;
    ASSERT_EQ(DosStartSession(&r, &session, &pid), 0u);
    ArgvReport report = awaitArgv(out);
    EXPECT_EQ(session, 0u);
    EXPECT_EQ(std::to_string(pid), c.related ? report.pid() : "0");
    EXPECT_EQ(report.leader(), c.leader);
    EXPECT_EQ(report.argv(), (std::vector<std::string>{probe, out, "-", "argv", "first"}));
  }
}

TEST(StartSession, ChecksTheRecord) {
  std::string probe = testProgram("exitprobe");
  std::string missing = testHomeDir() + "/no-such-program";
  struct Case {
    const char* what;
    StartSessionRecord record;
    uint32_t expected;
  };
  StartSessionRecord shortRecord = sessionRecord(28, probe.c_str(), "- - return 0");
  StartSessionRecord trace = sessionRecord(START_SESSION_LENGTH_QUEUE, probe.c_str(), "- - return 0");
  trace.traceOption = 2;
  StartSessionRecord inherit = sessionRecord(START_SESSION_LENGTH_INHERIT, probe.c_str(), "- - return 0");
  inherit.inheritOption = 2;
  StartSessionRecord type = sessionRecord(START_SESSION_LENGTH_WINDOW, probe.c_str(), "- - return 0");
  type.sessionType = 4;
  StartSessionRecord queue = sessionRecord(START_SESSION_LENGTH_QUEUE, probe.c_str(), "- - return 0");
  queue.terminationQueue = "\\QUEUES\\TEST\\NOBODY";
  StartSessionRecord absent = sessionRecord(START_SESSION_LENGTH_QUEUE, missing.c_str(), "");
  const Case cases[] = {
      {"length", shortRecord, 461}, {"trace option", trace, 478},
      {"inherit option", inherit, 493}, {"session type", type, 491},
      {"no such queue", queue, 343}, {"no such program", absent, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t pid = 5;
    EXPECT_EQ(DosStartSession(&c.record, nullptr, &pid), c.expected);
  }
}

TEST(StartSession, AFailedStartHandsBackTheProgramNameInTheFullRecord) {
  std::string missing = testHomeDir() + "/no-such-program";
  char buffer[10];
  memset(buffer, 'x', sizeof buffer);
  StartSessionRecord r = sessionRecord(START_SESSION_LENGTH_FULL, missing.c_str(), "");
  r.objectBuffer = buffer;
  r.objectBufferLength = sizeof buffer;
  EXPECT_EQ(DosStartSession(&r, nullptr, nullptr), 2u);
  EXPECT_EQ(std::string(buffer), missing.substr(0, sizeof buffer - 1));
}

// ---- DosSetSigHandler ----

std::atomic<int> interrupts{0};
void countInterrupt(int) { ++interrupts; }

TEST(SigHandler, SwallowsCtrlCAndCtrlBreakUntilRemoved) {
  struct sigaction counting {}, saved{};
  counting.sa_handler = countInterrupt;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &counting, &saved), 0);

  EXPECT_EQ(DosSetSigHandler(nullptr, nullptr, nullptr, 1, SIGNAL_CTRL_C), 0u);
  EXPECT_EQ(DosSetSigHandler(nullptr, nullptr, nullptr, 1, SIGNAL_CTRL_BREAK), 0u);  // already
  raise(SIGINT);
  raise(SIGQUIT);  // would end the process if it were not swallowed
  EXPECT_EQ(interrupts.load(), 0);

  EXPECT_EQ(DosSetSigHandler(nullptr, nullptr, nullptr, 0, SIGNAL_CTRL_C), 0u);
  EXPECT_EQ(DosSetSigHandler(nullptr, nullptr, nullptr, 0, SIGNAL_CTRL_BREAK), 0u);  // not installed
  raise(SIGINT);
  EXPECT_EQ(interrupts.load(), 1);  // what was there before is back

  // Only a null handler for the two signals is acted on; other actions give 209.
  EXPECT_EQ(DosSetSigHandler(reinterpret_cast<void*>(&countInterrupt), nullptr, nullptr, 1,
                             SIGNAL_CTRL_C), 0u);
  EXPECT_EQ(DosSetSigHandler(nullptr, nullptr, nullptr, 1, 2), 0u);
  raise(SIGINT);
  EXPECT_EQ(interrupts.load(), 2);
  EXPECT_EQ(DosSetSigHandler(nullptr, nullptr, nullptr, 2, SIGNAL_CTRL_C), 209u);
  sigaction(SIGINT, &saved, nullptr);
}

}  // namespace
