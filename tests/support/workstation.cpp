/*
 * Builds workstation descriptions, writes them out with orvcfg, and runs them under orvload in a
 * run directory that is either fresh or the test program's own. A reader thread collects the
 * loader's output and wakes the callers that wait for a text; the mutex guards that output and its
 * end flag. Ending a workstation reaps the loader first, then joins the reader and closes the
 * pipe. Around this, ports are reserved for linked pairs, processes are found through /proc by
 * their ORV_RUNDIR, and modules are preloaded through the environment.
 */
#include "tests/support/workstation.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/sockets.h"
#include "tests/support/testenv.h"

extern char** environ;

namespace {

constexpr const char* STARTED_MARK = "Ctrl-C stops the workstation\n";
constexpr const char* ENDED_MARK = "workstation stopped\n";

// orvcfg gets this directory with -b, cut from the path of a program known to be in it.
std::string binDirectory() {
  std::string probe = testProgram("orvload");
  return probe.substr(0, probe.rfind('/'));
}

bool replacedByWorkstation(const char* entry) {
  // Each name includes its equals sign, so longer names with the same start are kept. ORV_RUNDIR
  // and ORV_HOME are set anew by the constructors; ORV_NS is dropped without a successor.
  for (const char* name : {"ORV_RUNDIR=", "ORV_HOME=", "ORV_NS="})
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  return false;
}

}  // namespace

std::string workstationDescription(const std::vector<std::string>& runLines) {
  std::string text = "section 01\nstation 01\nrun HUB /01\n";
  for (const std::string& line : runLines) text += "run " + line + "\n";
  return text;
}

// Holds the locked descriptors behind a shared pointer, so the ports stay reserved until the last
// holder lets go.
struct TestPortLocks {
  std::vector<int> fds;
  ~TestPortLocks() {
    for (int fd : fds) close(fd);  // closing drops the lock; the files stay for the next test
  }
};

namespace {

constexpr const char* PORT_LOCK_DIR = "/tmp/orv-test-ports";

// The ports tests may reserve: below the ephemeral range when there is room, else above it.
void reservablePorts(unsigned* low, unsigned* high) {
  // These values stand when the file cannot be read. They give the range 20000 to 32767.
  unsigned ephemeralLow = 32768, ephemeralHigh = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow >> ephemeralHigh;
  // The bound leaves at least 1001 ports: a low end of 21001 gives 20000 to 21000.
  if (ephemeralLow > 21000) {
    *low = 20000;
    *high = ephemeralLow - 1;
  } else if (ephemeralHigh < 64000) {
    *low = ephemeralHigh + 1;
    *high = 65535;
  } else {
    *low = 1024;  // no room outside: the locks still keep tests apart
    *high = 65535;
  }
}

// Locks a port's file and checks that the port can be listened on; the held lock's fd, or -1.
int lockPort(unsigned port) {
  std::string path = std::string(PORT_LOCK_DIR) + "/" + std::to_string(port);
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);  // flock needs no write
  if (fd < 0) return -1;
  int listenFd = -1;
  // The lock keeps other tests away, and the trial listen finds ports used by programs that know
  // nothing of the locks. The listening socket is closed at once so that the workstation can take
  // the port; the lock remains as the reservation.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && hostTcpListen(uint16_t(port), &listenFd) == 0) {
    close(listenFd);
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace

bool linkedPair(LinkedPair* pair) {
  // Only the creator of the directory sets the mode, and needs chmod for it because the umask
  // trims what mkdir was given.
  if (mkdir(PORT_LOCK_DIR, 0777) == 0) chmod(PORT_LOCK_DIR, 01777);  // shared by every user's tests
  unsigned low = 0, high = 0;
  reservablePorts(&low, &high);
  unsigned count = high - low + 1;
  static unsigned calls = 0;
  // For process 10 and 12768 ports, the first call starts at 79190 % 12768 = 2582, which is port
  // 22582 from a low end of 20000; the next call starts 97 further on.
  unsigned start = (unsigned(getpid()) * 7919u + 97u * calls++) % count;  // spread the searches
  auto locks = std::make_shared<TestPortLocks>();
  uint16_t ports[2] = {};
  // Goes round the range at most once, wrapping at its end, so the two ports always differ. The
  // number of locks held is the index of the next port.
  for (unsigned i = 0; i < count && locks->fds.size() < 2; ++i) {
    unsigned port = low + (start + i) % count;
    int fd = lockPort(port);
    if (fd < 0) continue;
    ports[locks->fds.size()] = uint16_t(port);
    locks->fds.push_back(fd);
  }
  // A single lock already taken is dropped as locks goes out of scope, and the pair is left
  // untouched.
  if (locks->fds.size() < 2) return false;
  pair->firstPort = ports[0];
  pair->secondPort = ports[1];
  pair->locks = std::move(locks);
  return true;
}

std::string linkedPairKeyFile(const LinkedPair& pair) {
  // Depends on the pair alone, so both workstations name the same file. It lies beside their
  // directories, not inside one of them.
  return testHomeDir() + "/link-" + std::to_string(pair.firstPort) + "-" +
         std::to_string(pair.secondPort) + ".key";
}

std::string linkedWorkstationDescription(const LinkedPair& pair, bool second,
                                         const std::vector<std::string>& runLines,
                                         const std::string& lanArgs) {
  // second swaps ids and ports together: each side links on its own port and names the other as
  // its peer. The station lines keep the same order on both sides.
  const std::string& id = second ? pair.secondId : pair.firstId;
  const std::string& other = second ? pair.firstId : pair.secondId;
  uint16_t port = second ? pair.secondPort : pair.firstPort;
  uint16_t otherPort = second ? pair.firstPort : pair.secondPort;
  std::string text = "section " + id + "\nstation " + pair.firstId + "\nstation " + pair.secondId +
                     "\nlink " + std::to_string(port) + "\npeer " + other + " " +
                     std::to_string(otherPort) + "\nkeyfile " + other + " " + linkedPairKeyFile(pair) +
                     "\nrun HUB /" + id + "\nrun LAN" +
                     (lanArgs.empty() ? "" : " " + lanArgs) + "\n";
  for (const std::string& line : runLines) text += "run " + line + "\n";
  return text;
}

TestWorkstation::TestWorkstation(std::string description) : description_(std::move(description)) {
  static int count = 0;
  dir_ = testHomeDir() + "/ws-" + std::to_string(++count);
  char pattern[] = "/dev/shm/orv-ws-XXXXXX";
  if (mkdtemp(pattern)) runDir_ = pattern;
  EXPECT_FALSE(runDir_.empty()) << "cannot make a run directory: " << std::strerror(errno);
  for (char** e = environ; *e; ++e)
    if (!replacedByWorkstation(*e)) envStore_.push_back(*e);
  envStore_.push_back("ORV_RUNDIR=" + runDir_);
  envStore_.push_back("ORV_HOME=" + dir_);
  // Pointers are taken only once envStore_ is complete, since a later push_back could move the
  // strings they point to.
  for (const std::string& entry : envStore_) env_.push_back(entry.c_str());
  env_.push_back(nullptr);
}

TestWorkstation::TestWorkstation(std::string description, InThisNamespace) : description_(std::move(description)) {
  static int count = 0;
  // This constructor counts on its own, so the different prefix keeps its directories apart from
  // those of the other one.
  dir_ = testHomeDir() + "/own-ws-" + std::to_string(++count);
  runDir_ = testRunDir();
  // Tells the destructor to leave the run directory alone, neither checked for leftovers nor
  // removed.
  ownNamespace_ = true;
  for (char** e = environ; *e; ++e)
    if (!replacedByWorkstation(*e)) envStore_.push_back(*e);
  envStore_.push_back("ORV_RUNDIR=" + runDir_);
  envStore_.push_back("ORV_HOME=" + dir_);
  for (const std::string& entry : envStore_) env_.push_back(entry.c_str());
  env_.push_back(nullptr);
}

TestWorkstation::~TestWorkstation() {
  if (loaderPid_ > 0) stop();
  // The test program itself holds its own namespace to its end.
  if (ownNamespace_) return;
  // Leftovers count only after a loader that was started and ended by itself or by stop(); after
  // killEverything() nothing had the chance to clean up.
  if (loaderExit_ >= 0 && !killed_) {
    EXPECT_TRUE(runDirectoryEmpty()) << "left in " << runDir_ << ": " << runDirectoryListing();
  }
  std::error_code ec;
  if (!runDir_.empty()) std::filesystem::remove_all(runDir_, ec);
}

bool TestWorkstation::write() {
  std::vector<std::string> argv = {testProgram("orvcfg"), "-b", binDirectory()};
  if (description_.empty()) {
    argv.push_back("-d");
  } else {
    std::string path = dir_ + ".description";
    std::ofstream(path, std::ios::binary) << description_;
    argv.push_back(path);
  }
  argv.push_back(dir_);
  std::string command;
  // Quoted for the shell, so no argument may contain a single quote.
  for (const std::string& arg : argv) command += "'" + arg + "' ";
  std::string messages;
  // The shell is there for 2>&1: testRun captures standard output only, and the error messages are
  // wanted as well.
  int rc = testRun({"/bin/sh", "-c", command + "2>&1"}, &messages);
  std::lock_guard<std::mutex> guard(mutex_);
  output_ += messages;
  written_ = rc == 0;
  return written_;
}

void TestWorkstation::readOutput() {
  char buffer[4096];
  for (;;) {
    // Reads without the mutex, so waiting for data never blocks a caller that wants the output so
    // far.
    ssize_t n = read(outputFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> guard(mutex_);
    // The end comes when the last process holding the pipe's write end has closed it, which can be
    // later than the loader's own end.
    if (n <= 0) {
      outputEnded_ = true;
      changed_.notify_all();
      return;
    }
    output_.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
}

bool TestWorkstation::start() {
  // Later starts reuse the directory as it is, so changes a test made there survive a restart.
  if (!written_ && !write()) return false;
  if (loaderExit_ >= 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    output_.clear();  // a restart: output() shows the new run
  }
  std::string orvload = testProgram("orvload");
  std::vector<char*> args = {orvload.data(), const_cast<char*>("-w"), dir_.data(), nullptr};
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  // A process group of its own, as at a terminal: stop() sends Ctrl-C's SIGINT to the group.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  int rc = posix_spawn(&loaderPid_, args[0], &actions, &attributes, args.data(),
                       const_cast<char* const*>(env_.data()));
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Only the workstation's processes may hold the write end, or the reader would never meet the
  // end of the output.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    // Marks that there is no loader, so that stop() and the destructor send no signal.
    loaderPid_ = -1;
    return false;
  }
  outputFd_ = pipefd[0];
  outputEnded_ = false;
  reader_ = std::thread(&TestWorkstation::readOutput, this);
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits without a time limit until the loader reports success, reports its stop or closes its
  // output. The result below also demands that no program was reported as not started.
  changed_.wait(lock, [this] {
    return outputEnded_ || output_.find(STARTED_MARK) != std::string::npos ||
           output_.find(ENDED_MARK) != std::string::npos;
  });
  // Not at a line's start only: a program that failed may have left its last line open
  // ("RC = 186" has no line end), and the loader's line then goes on from it.
  return output_.find(STARTED_MARK) != std::string::npos &&
         output_.find("not started:") == std::string::npos &&
         output_.find(ENDED_MARK) == std::string::npos;
}

bool TestWorkstation::waitForOutput(const std::string& text) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Bounded, so that a message that never comes fails the test instead of hanging it.
  changed_.wait_for(lock, std::chrono::seconds(120),
                    [&] { return outputEnded_ || output_.find(text) != std::string::npos; });
  // Searches everything since the last start, so a text that came earlier counts at once. It is
  // searched again here because the wait may have ended by time-out or end of output.
  return output_.find(text) != std::string::npos;
}

std::string TestWorkstation::output() {
  std::lock_guard<std::mutex> guard(mutex_);
  return output_;
}

bool TestWorkstation::running() {
  if (loaderPid_ <= 0) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  return !outputEnded_;
}

int TestWorkstation::stop() {
  if (loaderPid_ <= 0) return -1;
  // The negative id addresses the whole process group that start() set up.
  kill(-loaderPid_, SIGINT);
  return reapLoader();
}

int TestWorkstation::reapLoader() {
  int status = 0;
  while (waitpid(loaderPid_, &status, 0) < 0 && errno == EINTR) {}
  loaderPid_ = -1;
  // The reader ends at the end of the output and must be joined before the descriptor is closed,
  // as it may still be reading from it.
  if (reader_.joinable()) reader_.join();
  close(outputFd_);
  outputFd_ = -1;
  loaderExit_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return loaderExit_;
}

std::string TestWorkstation::runDirectoryListing() const {
  std::string names;
  if (DIR* dir = opendir(runDir_.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names += std::string(names.empty() ? "" : " ") + entry->d_name;
    closedir(dir);
  }
  return names;
}

bool TestWorkstation::runDirectoryEmpty() const {
  DIR* dir = opendir(runDir_.c_str());
  // A run directory that no longer exists counts as empty; one that cannot be opened for another
  // reason does not.
  if (!dir) return errno == ENOENT;
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
  }
  closedir(dir);
  return empty;
}

namespace {

// The processes whose environment holds ORV_RUNDIR=runDir and, when program is not empty,
// whose program is that file.
// Gone, or a zombie: its files are closed.
bool endedProcess(int pid) {
  std::string stat = testReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain blanks or parentheses, so the
  // last one is sought. In "12 (a) b) Z 1" the state Z is two places after it. A process that is
  // gone gives no text and counts as ended.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

std::vector<int> processesOf(const std::string& runDir, const std::filesystem::path& program) {
  std::error_code ec;
  std::string mark = "ORV_RUNDIR=" + runDir;
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent* entry = readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    // The test program is left out: in its own namespace it carries the same ORV_RUNDIR and would
    // otherwise kill itself.
    if (pid <= 0 || pid == getpid()) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    // An unreadable link counts as no match, for instance when the process ends during the search.
    if (!program.empty() && (std::filesystem::read_symlink(base + "/exe", ec) != program || ec)) continue;
    std::string environment = testReadFile(base + "/environ");
    bool ours = false;
    for (size_t at = 0; at < environment.size() && !ours; at = environment.find('\0', at) + 1) {
      // The closing zero byte is compared too, so a run directory whose name merely starts with
      // this one does not match.
      ours = environment.compare(at, mark.size() + 1, mark + '\0') == 0;
      // Without this, npos + 1 would wrap to 0 and the search would begin again at the first
      // entry.
      if (environment.find('\0', at) == std::string::npos) break;
    }
    if (ours) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

}  // namespace

int TestWorkstation::killProgram(const std::string& name, int signal) {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::canonical(testProgram(name.c_str()), ec);
  int count = 0;
  // Only processes that took the signal are waited for, each for up to 1000 rounds of 10 ms, about
  // ten seconds.
  std::vector<int> killed;
  for (int pid : processesOf(runDir_, program))
    if (::kill(pid, signal) == 0) {
      ++count;
      killed.push_back(pid);
    }
  // A process being killed still holds its files, and so looks alive to the platform, until
  // it is a zombie: wait for that, so the test goes on against a process that has ended.
  if (signal == SIGKILL)
    for (int pid : killed)
      for (int round = 0; round < 1000 && !endedProcess(pid); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return count;
}

std::vector<int> TestWorkstation::processIds(const std::string& name) const {
  std::error_code ec;
  return processesOf(runDir_, std::filesystem::canonical(testProgram(name.c_str()), ec));
}

void TestWorkstation::killEverything() {
  if (loaderPid_ <= 0) return;
  // Set before the first kill, so the destructor does not expect an empty run directory.
  killed_ = true;
  kill(-loaderPid_, SIGKILL);
  // A process of the workstation may have left the group; one that forks while it is killed
  // is met by the next round (a dead one shows no environment).
  for (int round = 0; round < 100; ++round) {
    // The empty path means every program, not one executable.
    std::vector<int> left = processesOf(runDir_, {});
    if (left.empty()) break;
    for (int pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reapLoader();
}

const char* const* TestWorkstation::environment() { return env_.data(); }

int TestWorkstation::run(const std::vector<std::string>& argv, std::string* out,
                         const std::vector<std::string>& extraEnv) {
  std::vector<std::string> args = argv;
  // The first word is a program name from the bin directory; the others are passed on unchanged.
  if (!args.empty()) args[0] = testProgram(args[0].c_str());
  std::vector<std::string> env = {"ORV_RUNDIR=" + runDir_, "ORV_HOME=" + dir_};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return testRun(args, out, env);
}

int regionSegments(TestWorkstation& ws) {
  std::string out;
  // Expects output such as "segments 12", where the number starts at offset 9. A failed run or
  // another answer gives -1.
  if (ws.run({"poolprobe", "segments"}, &out) != 0 || out.compare(0, 9, "segments ") != 0) return -1;
  return std::atoi(out.c_str() + 9);
}

int settledRegionSegments(TestWorkstation& ws, int before) {
  int now = regionSegments(ws);
  // Polls up to 100 times with 50 ms between, about five seconds plus the probes. A failed probe's
  // -1 ends the loop as well, and the last value is returned even if it is still above before.
  for (int i = 0; i < 100 && now > before; ++i) {
    usleep(50000);
    now = regionSegments(ws);
  }
  return now;
}

RecordServerPair::RecordServerPair(const std::string& recsrvSwitches, const std::string& fileSet,
                                   const std::string& backupSwitches, const std::string& backupFileSet) {
  // Without two ports neither workstation is made, and write() then returns false.
  if (!linkedPair(&ports)) return;
  auto run = [](const std::string& switches) { return "RECSRV" + (switches.empty() ? "" : " " + switches); };
  // Both workstations place both servers: a server is named by its own workstation's record.
  std::string servers = std::string("server ") + PRIMARY + " " + ports.firstId + "\nserver " + BACKUP + " " +
                        ports.secondId + "\n";
  primary = std::make_unique<TestWorkstation>(
      linkedWorkstationDescription(ports, false, {"ORVSAM", run(recsrvSwitches)}) + servers + fileSet);
  // Empty backup arguments mean the same switches and file set as the primary's.
  backup = std::make_unique<TestWorkstation>(
      linkedWorkstationDescription(ports, true, {"ORVSAM", run(backupSwitches.empty() ? recsrvSwitches : backupSwitches)}) +
      servers + (backupFileSet.empty() ? fileSet : backupFileSet));
}

bool RecordServerPair::write() {
  if (!primary || !primary->write() || !backup->write()) return false;
  std::string pair = std::string("pair ") + PAIR + " " + PRIMARY + " " + ports.firstId + " " + BACKUP + " " +
                     ports.secondId + "\n";
  // Both workstations get the same pair line. An ofstream makes no directories, so this has to
  // follow both write() calls.
  for (TestWorkstation* ws : {primary.get(), backup.get()})
    if (!(std::ofstream(ws->directory() + "/ORVSAM.INI", std::ios::binary) << pair)) return false;
  return true;
}

PreloadedModule::PreloadedModule(const char* module,
                                 const std::vector<std::pair<const char*, std::string>>& variables)
    : variables_(variables) {
  const char* given = getenv("ASAN_OPTIONS");
  // Kept apart from the text so that the destructor can tell an unset variable from an empty one.
  hadAsanOptions_ = given != nullptr;
  asanOptions_ = given ? given : "";
  // Changes the test program's own environment, which its children inherit. A TestWorkstation
  // copies the environment when it is constructed, so its loader sees the module only if this
  // object was made first.
  setenv("LD_PRELOAD", testProgram(module).c_str(), 1);
  // The sanitizer runtime would refuse a module loaded ahead of it.
  setenv("ASAN_OPTIONS", (asanOptions_ + (asanOptions_.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  for (const auto& [name, value] : variables_) setenv(name, value.c_str(), 1);
}

PreloadedModule::~PreloadedModule() {
  // These are unset, not put back to earlier values; only ASAN_OPTIONS is restored. Two such
  // objects therefore cannot be nested.
  unsetenv("LD_PRELOAD");
  for (const auto& [name, value] : variables_) unsetenv(name);
  if (hadAsanOptions_) setenv("ASAN_OPTIONS", asanOptions_.c_str(), 1);
  else unsetenv("ASAN_OPTIONS");
}
