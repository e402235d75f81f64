// Namespaces and the process table across real processes: run directory and file modes,
// isolation of two namespaces, re-initialisation of a namespace whose processes were all
// killed, layout checks, platform pids, reapers (and liveness during a reap, and the watch
// of ends while another process reaps) and fork.
#include "host/namespace.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/objects.h"
#include "host/process.h"
#include "host/process_watch.h"
#include "tests/host/probe.h"
#include "tests/support/testenv.h"

namespace {

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A namespace of its own for one test, below the test's workstation directory.
std::string otherRunDir(const char* name) { return testHomeDir() + "/" + name; }
std::string runDirSetting(const std::string& dir) { return "ORV_RUNDIR=" + dir; }

TEST(RunDirectory, DirectoryIs0700AndEveryFileIn0600) {
  ASSERT_EQ(hostAttach(), 0u);
  bool existed = true;
  HostHandle mine = hostCreateMapping("modes-own", 4096, &existed);
  ASSERT_NE(mine, HOST_NO_HANDLE);
  Probe child;
  ASSERT_EQ(child.ask("create-mapping modes-child 8192", "error"), 0u);

  EXPECT_EQ(modeOf(testRunDir()) & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(modeOf(testRunDir())));
  std::vector<std::string> files = entriesOf(testRunDir());
  EXPECT_GE(files.size(), 3u);  // control and two backing files at least
  for (const std::string& name : files) {
    mode_t mode = modeOf(testRunDir() + "/" + name);
    if (S_ISDIR(mode) || S_ISSOCK(mode)) continue;  // higher layers' own
    EXPECT_TRUE(S_ISREG(mode)) << name;
    EXPECT_EQ(mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(hostCloseHandle(mine), 0u);
}

// A run directory that already exists is used only when it is ours and really a directory.
TEST(RunDirectory, ExistingDirectoryIsCheckedBeforeUse) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    uint32_t attach;
  };
  const Case cases[] = {
      {"open-dir", [](const std::string& p) { mkdir(p.c_str(), 0755); chmod(p.c_str(), 0755); }, 0},
      {"symlink-dir",
       [](const std::string& p) {
         std::string target = p + "-target";
         mkdir(target.c_str(), 0700);
         symlink(target.c_str(), p.c_str());
       },
       HOST_ERROR_ACCESS_DENIED},
      {"plain-file", [](const std::string& p) { std::ofstream(p) << "x"; }, HOST_ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = otherRunDir(c.name);
    c.make(dir);
    Probe child({runDirSetting(dir)});
    EXPECT_EQ(child.ask("attach", "attach"), c.attach);
    if (c.attach == 0) {
      EXPECT_EQ(modeOf(dir) & 07777, 0700u);
      EXPECT_EQ(modeOf(dir + "/control") & 07777, 0600u);
    } else {
      EXPECT_TRUE(entriesOf(dir + "-target").empty());  // nothing made through the link
    }
  }
}

TEST(Namespace, TwoNamespacesNeverSeeEachOthersObjects) {
  ASSERT_EQ(hostAttach(), 0u);
  std::string otherDir = otherRunDir("ns-other");
  Probe here;
  Probe there({runDirSetting(otherDir)});
  ASSERT_EQ(here.ask("create-event same-name", "existed"), 0u);
  EXPECT_EQ(there.ask("open event same-name", "error"), HOST_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(there.ask("create-event same-name", "existed"), 0u);
  EXPECT_EQ(there.ask("create-mutex only-there", "error"), 0u);

  EXPECT_EQ(hostOpenObject("only-there", HOST_OBJECT_MUTEX), HOST_NO_HANDLE);
  EXPECT_EQ(hostGetLastError(), HOST_ERROR_FILE_NOT_FOUND);
  HostHandle same = hostOpenObject("same-name", HOST_OBJECT_EVENT);
  EXPECT_EQ(same, here.ask("open event same-name", "handle"));
  EXPECT_EQ(hostCloseHandle(same), 0u);
}

TEST(Namespace, KilledNamespaceIsInitialisedAfresh) {
  std::string dir = otherRunDir("ns-killed");
  std::string setting = runDirSetting(dir);
  {
    Probe first({setting});
    Probe second({setting});
    ASSERT_EQ(first.ask("create-event left-behind", "error"), 0u);
    ASSERT_EQ(first.ask("create-mapping left-map 65536", "error"), 0u);
    ASSERT_EQ(second.ask("create-mutex left-held own", "error"), 0u);
    std::ofstream(dir + "/stray") << "left by a higher layer";
    first.kill9();
    second.kill9();
  }
  Probe next({setting});
  EXPECT_NE(next.ask("pid", "pid"), 0u);
  EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"control"});
  EXPECT_EQ(next.ask("open event left-behind", "error"), HOST_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(next.ask("open mutex left-held", "error"), HOST_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(next.ask("create-mapping left-map 4096", "existed"), 0u);

  // While a process holds the namespace, a joiner starts nothing afresh.
  std::ofstream(dir + "/kept") << "x";
  Probe joiner({setting});
  EXPECT_EQ(joiner.ask("open mapping left-map", "error"), 0u);
  EXPECT_EQ(modeOf(dir + "/kept") & S_IFMT, static_cast<mode_t>(S_IFREG));
}

// A control file of another layout is refused while its namespace is held, and left alone.
TEST(Namespace, ControlFileOfAnotherLayoutIsRefused) {
  std::string dir = otherRunDir("ns-layout");
  std::string setting = runDirSetting(dir);
  Probe holder({setting});
  ASSERT_EQ(holder.ask("create-event before-change", "error"), 0u);
  int fd = open((dir + "/control").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t otherVersion = 99;
  ASSERT_EQ(pwrite(fd, &otherVersion, sizeof otherVersion, 8), 4);
  close(fd);

  Probe joiner({setting});
  EXPECT_EQ(joiner.ask("attach", "attach"), HOST_ERROR_REVISION_MISMATCH);
  EXPECT_EQ(holder.ask("open event before-change", "error"), 0u);
  holder.finish();
  Probe afresh({setting});
  EXPECT_EQ(afresh.ask("attach", "attach"), 0u);
}

// The loader's removal at its end, asked again while the last requesters are on their way
// out: it succeeds once they are gone, however many times it was refused before.
TEST(Namespace, ARemovalRefusedWhileOthersHoldTheNamespaceSucceedsOnceTheyAreGone) {
  std::string dir = otherRunDir("ns-remove");
  std::string setting = runDirSetting(dir);
  Probe loader({setting});
  Probe first({setting});
  Probe second({setting});
  ASSERT_EQ(loader.ask("create-event loader-event", "error"), 0u);
  ASSERT_EQ(first.ask("create-event requester-event", "error"), 0u);
  ASSERT_EQ(second.ask("pid", "pid") != 0, true);
  EXPECT_EQ(loader.ask("remove", "remove"), 0u);
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(loader.ask("remove", "remove"), 0u);
  second.kill9();
  EXPECT_EQ(loader.ask("remove", "remove"), 1u);
  EXPECT_EQ(entriesOf(dir), std::vector<std::string>{});
}

// A process that has left the namespace at its end may take long to be gone (its exit
// handlers, a reader of its /proc files holding its memory and with it the control mapping):
// it no longer holds the namespace, so the removal succeeds; and a process that comes later
// starts afresh on a new control file, while the old one stays mapped where it still is.
TEST(Namespace, AProcessOnItsWayOutHoldsTheNamespaceNoLonger) {
  std::string dir = otherRunDir("ns-way-out");
  std::string setting = runDirSetting(dir);
  struct Holder {
    pid_t pid = 0;
    ~Holder() {
      if (pid > 0) kill(pid, SIGKILL);
    }
  };
  for (bool removal : {true, false}) {
    SCOPED_TRACE(removal ? "removal" : "a later process");
    Probe loader({setting});
    Probe leaving({setting});
    ASSERT_EQ(loader.ask("create-event loader-event", "error"), 0u);
    ASSERT_EQ(leaving.ask("create-event own-event", "error"), 0u);
    Holder held;
    uint32_t holder = leaving.ask("hold-memory", "holder");
    ASSERT_GT(holder, 0u);
    ASSERT_LT(holder, UINT32_MAX);
    held.pid = pid_t(holder);
    EXPECT_EQ(leaving.finish(), 0);
    if (removal) {
      EXPECT_EQ(loader.ask("remove", "remove"), 1u);
      EXPECT_EQ(entriesOf(dir), std::vector<std::string>{});
      continue;
    }
    loader.kill9();
    Probe later({setting});
    EXPECT_EQ(later.ask("open event own-event", "error"), HOST_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(later.ask("create-event own-event", "existed"), 0u);
    EXPECT_EQ(kill(held.pid, 0), 0);
  }
}

// A call that comes after the process has left the namespace at its end (from a thread
// that still runs then) finds no namespace and never joins it again.
TEST(Namespace, CallsAfterTheDetachAtExitDoNotJoinAgain) {
  std::string out;
  ASSERT_EQ(testRun({testProgram("hostprobe"), "after-exit", "pid", "exit"}, &out), 0);
  std::vector<std::string> lines = testLines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "after-exit 0");
  EXPECT_NE(lines[1], "pid 0");
  EXPECT_EQ(lines[2], "after-exit attached 0 pid 0 attached 0");
}

TEST(Process, PlatformPidsAreUniqueAndNonzero) {
  HostPid self = hostSelfPid();
  ASSERT_NE(self, 0);
  std::vector<std::unique_ptr<Probe>> children;
  std::set<uint32_t> pids = {self};
  for (int i = 0; i < 6; ++i) {
    children.push_back(std::make_unique<Probe>());
    uint32_t pid = children.back()->ask("pid", "pid");
    ASSERT_NE(pid, 0u);
    ASSERT_LE(pid, 0xFFFFu);
    EXPECT_TRUE(pids.insert(pid).second) << pid;
    EXPECT_TRUE(hostProcessAlive(static_cast<HostPid>(pid)));
    EXPECT_EQ(hostPidOfOsPid(children.back()->osPid()), pid);
    char program[256];
    ASSERT_TRUE(hostProcessProgram(static_cast<HostPid>(pid), program, sizeof program));
    char* expected = realpath(testProgram("hostprobe").c_str(), nullptr);
    EXPECT_STREQ(program, expected);
    free(expected);
  }
  EXPECT_EQ(children[0]->ask("alive " + std::to_string(self), "alive"), 1u);

  HostPid killed = static_cast<HostPid>(children[0]->ask("pid", "pid"));
  children[0]->kill9();
  EXPECT_FALSE(hostProcessAlive(killed));
  EXPECT_EQ(children[1]->ask("alive " + std::to_string(killed), "alive"), 0u);
  HostPid ended = static_cast<HostPid>(children[1]->ask("pid", "pid"));
  EXPECT_EQ(children[1]->finish(), 0);
  EXPECT_FALSE(hostProcessAlive(ended));

  // A newcomer never takes a pid that a live process has.
  pids.erase(killed);
  pids.erase(ended);
  Probe newcomer;
  EXPECT_EQ(pids.count(newcomer.ask("pid", "pid")), 0u);
}

std::vector<HostPid> reapedPids;
bool recordReaped(HostPid dead) {
  reapedPids.push_back(dead);
  return true;
}

// A dead slot stays until every layer known in the namespace has reaped it: a process
// without this layer's reaper frees the objects, this one then runs its reaper, once.
TEST(Process, RegisteredReaperRunsOnceForEachDeadProcess) {
  ASSERT_EQ(hostAttach(), 0u);
  hostRegisterReaper(HOST_REAP_RUNTIME, recordReaped);
  Probe child;
  HostPid dead = static_cast<HostPid>(child.ask("pid", "pid"));
  ASSERT_EQ(child.ask("create-event reaper-held", "error"), 0u);
  child.kill9();
  Probe other;
  EXPECT_EQ(other.ask("open event reaper-held", "error"), HOST_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(std::count(reapedPids.begin(), reapedPids.end(), dead), 0);
  hostReapDead();
  hostReapDead();
  EXPECT_EQ(std::count(reapedPids.begin(), reapedPids.end(), dead), 1);
  EXPECT_FALSE(hostProcessAlive(dead));
}

// A reaper that could not finish leaves its layer's reap to be made again: it runs at the
// next reap, and the slot is freed only once it has finished.
std::vector<HostPid> unfinishedTries;
bool finishesSecondTime(HostPid dead) {
  unfinishedTries.push_back(dead);
  return std::count(unfinishedTries.begin(), unfinishedTries.end(), dead) > 1;
}

TEST(Process, AReapThatCouldNotFinishIsMadeAgain) {
  ASSERT_EQ(hostAttach(), 0u);
  hostRegisterReaper(HOST_REAP_RUNTIME, finishesSecondTime);
  Probe child;
  HostPid dead = static_cast<HostPid>(child.ask("pid", "pid"));
  child.kill9();
  hostReapDead();
  EXPECT_EQ(std::count(unfinishedTries.begin(), unfinishedTries.end(), dead), 1);
  hostReapDead();
  hostReapDead();
  EXPECT_EQ(std::count(unfinishedTries.begin(), unfinishedTries.end(), dead), 2);
  EXPECT_FALSE(hostProcessAlive(dead));
}

// While a process reaps a dead one it holds the dead slot's lock, as the owner did: a
// third process must still find the dead one gone, or it would keep the dead one's names.
Probe* observerDuringReap = nullptr;
HostPid reapedWhileObserved = 0;
uint32_t aliveDuringReap = 99;
bool askWhileReaping(HostPid dead) {
  if (dead == reapedWhileObserved && observerDuringReap)
    aliveDuringReap = observerDuringReap->ask("alive " + std::to_string(dead), "alive");
  return true;
}

TEST(Process, ADeadProcessIsNotAliveWhileAnotherReapsIt) {
  ASSERT_EQ(hostAttach(), 0u);
  hostRegisterReaper(HOST_REAP_RUNTIME, askWhileReaping);
  Probe observer;
  ASSERT_NE(observer.ask("pid", "pid"), 0u);
  Probe child;
  reapedWhileObserved = static_cast<HostPid>(child.ask("pid", "pid"));
  EXPECT_EQ(observer.ask("alive " + std::to_string(reapedWhileObserved), "alive"), 1u);
  child.kill9();
  observerDuringReap = &observer;
  hostReapDead();
  observerDuringReap = nullptr;
  EXPECT_EQ(aliveDuringReap, 0u);
  EXPECT_EQ(observer.ask("alive " + std::to_string(reapedWhileObserved), "alive"), 0u);
}

// A watch gives a dead process again until its slot is reaped: the watcher's reap passes
// over a slot that another process is reaping at that moment, and that process leaves the
// watcher's layer undone (as the runtime layer leaves a dead process's names to the
// supervisor, whose watch is the only one to see that process's end).
TEST(Process, AWatchGivesAnEndAgainUntilTheWatcherHasReapedIt) {
  ASSERT_EQ(hostAttach(), 0u);
  hostRegisterReaper(HOST_REAP_RUNTIME, recordReaped);
  Probe victim, other;
  HostPid dead = static_cast<HostPid>(victim.ask("pid", "pid"));
  ASSERT_EQ(victim.ask("create-event watch-held", "error"), 0u);
  ASSERT_NE(other.ask("pid", "pid"), 0u);
  ASSERT_EQ(other.ask("leaving-reaper " + std::to_string(dead) + " 1000"), "leaving-reaper 0");
  HostProcessWatch* watch = hostWatchOpen();
  ASSERT_NE(watch, nullptr);
  victim.kill9();
  // The other process meets the dead one's hold on the event and reaps it meanwhile.
  other.send("open event watch-held");
  ASSERT_EQ(other.answer(), "reaping " + std::to_string(dead));
  // As the supervisor does: a reap after each wait that gave ended processes.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::count(reapedPids.begin(), reapedPids.end(), dead) == 0 && std::chrono::steady_clock::now() < end) {
    HostPid ended[64];
    if (hostWatchWait(watch, 100, ended, 64)) hostReapDead();
  }
  EXPECT_EQ(std::count(reapedPids.begin(), reapedPids.end(), dead), 1);
  EXPECT_EQ(other.answer(), "handle " + std::to_string(HOST_NO_HANDLE) + " error " +
                                std::to_string(HOST_ERROR_FILE_NOT_FOUND));
  hostWatchClose(watch);
}

// A process's memory, and its control mapping with it, can outlast the process (a reader
// of its /proc files holds it a moment): a process that has ended is dead to the others,
// and its names are free, while its memory is still held.
TEST(Process, AnEndedProcessIsDeadWhileItsMemoryIsStillHeld) {
  ASSERT_EQ(hostAttach(), 0u);
  Probe child;
  HostPid dead = static_cast<HostPid>(child.ask("pid", "pid"));
  ASSERT_NE(dead, 0);
  ASSERT_EQ(child.ask("create-mutex held-by-the-dead own", "error"), 0u);
  uint32_t holder = child.ask("hold-memory", "holder");
  ASSERT_GT(holder, 0u);
  ASSERT_LT(holder, UINT32_MAX);
  struct Holder {
    pid_t pid;
    ~Holder() { kill(pid, SIGKILL); }
  } heldMemory{pid_t(holder)};
  child.kill9();
  EXPECT_FALSE(hostProcessAlive(dead));
  Probe observer;
  EXPECT_EQ(observer.ask("alive " + std::to_string(dead), "alive"), 0u);
  bool existed = true;
  HostHandle fresh = hostCreateMutex("held-by-the-dead", false, &existed);
  ASSERT_NE(fresh, HOST_NO_HANDLE);
  EXPECT_FALSE(existed);
  EXPECT_EQ(hostWaitObject(fresh, 0), 0u);
  EXPECT_EQ(hostReleaseMutex(fresh), 0u);
  EXPECT_EQ(hostCloseHandle(fresh), 0u);
}

TEST(Process, ForkedChildAttachesAsANewProcess) {
  HostPid parent = hostSelfPid();
  ASSERT_NE(parent, 0);
  HostHandle event = hostCreateEvent("fork-event", true, false, nullptr);
  ASSERT_NE(event, HOST_NO_HANDLE);
  pid_t pid = fork();
  if (pid == 0) {
    HostPid self = hostSelfPid();
    bool ok = self != 0 && self != parent && hostProcessAlive(parent) && hostSetEvent(event) == 0;
    hostDetach();
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  bool set = false;
  EXPECT_EQ(hostEventIsSet(event, &set), 0u);
  EXPECT_TRUE(set);
  // The child's end released nothing of the parent's: its slot and its object remain.
  Probe observer;
  EXPECT_EQ(observer.ask("alive " + std::to_string(parent), "alive"), 1u);
  EXPECT_EQ(observer.ask("open event fork-event", "handle"), event);
  EXPECT_EQ(hostCloseHandle(event), 0u);
}

}  // namespace
