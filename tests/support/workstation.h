// A whole workstation for cross-process tests: a directory in the test's ORV_HOME written by
// orvcfg (configuration files, PROGRAMS.LST, links to the built programs and ORVMSG.txt), a
// namespace of its own, and orvload running it as a child of the test. Its programs, and the
// children a test starts with its environment(), see only this workstation.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// An orvcfg description of workstation "01" ("section 01", "station 01") whose programs are
// HUB ("run HUB /01") and then each line of runLines ("run NAME ARGS..." without "run").
std::string workstationDescription(const std::vector<std::string>& runLines = {});

// Two workstations linked by their communication servers: ids and LAN ports of each.
struct TestPortLocks;
struct LinkedPair {
  std::string firstId = "01", secondId = "02";
  uint16_t firstPort = 0, secondPort = 0;  // ports of 127.0.0.1 reserved by linkedPair()
  std::shared_ptr<TestPortLocks> locks;    // the reservation, held while any copy lives
};
// Reserves two ports that were free: outside the kernel's range of ephemeral ports (which
// outgoing connections take) and each under a lock file of the machine, so that no other
// test, of this program or another running beside it, is handed one of them while the pair
// lives. False when none could be had.
bool linkedPair(LinkedPair* pair);
// An orvcfg description of one workstation of the pair (second false: the first one): its
// section names both workstations as stations, its LAN link file its own port and the
// other's, the link's key is the pair's shared key file (linkedPairKeyFile), and its
// programs are HUB, LAN (with lanArgs) and then each line of runLines.
std::string linkedWorkstationDescription(const LinkedPair& pair, bool second,
                                         const std::vector<std::string>& runLines = {},
                                         const std::string& lanArgs = "");
// The key file that both descriptions of the pair name; orvcfg makes it with the first.
std::string linkedPairKeyFile(const LinkedPair& pair);

class TestWorkstation {
 public:
  // description: orvcfg text (see README); "" is orvcfg's default workstation.
  explicit TestWorkstation(std::string description = workstationDescription());
  // The workstation in the test program's own namespace (testRunDir()), so that the
  // platform calls the test makes itself reach it: a GUI test drives a tool's windows in
  // its own process. The run directory stays the test program's.
  struct InThisNamespace {};
  TestWorkstation(std::string description, InThisNamespace);
  // Stops a workstation that still runs, checks (a test failure) that a workstation it
  // started left its run directory empty, and removes the run directory.
  ~TestWorkstation();
  TestWorkstation(const TestWorkstation&) = delete;
  TestWorkstation& operator=(const TestWorkstation&) = delete;

  // Writes the directory with orvcfg; false when orvcfg refuses (its message in output()).
  bool write();
  // Writes the directory unless write() was called, starts orvload on it and waits until
  // every program has its start-up result. True when orvload reports all of them loaded;
  // false when one failed or orvload ended (output() says why). After a stop() it starts the
  // workstation again, and output() then holds the new run's output.
  bool start();
  // Waits until orvload's output holds text; false when orvload ends before, or after two
  // minutes without it.
  bool waitForOutput(const std::string& text);
  // Everything orvload has printed so far (or orvcfg's refusal).
  std::string output();
  // Ctrl-C (SIGINT to orvload's process group, as a terminal sends it), then waits for
  // orvload's end: its exit code (-1 when not started).
  int stop();
  bool running();
  // True when the run directory holds nothing or is gone.
  bool runDirectoryEmpty() const;
  // Sends signal to every process of this workstation (ORV_RUNDIR its run directory) whose
  // program is the built program name; how many got it. After SIGKILL it returns once each
  // of them has ended.
  int killProgram(const std::string& name, int signal);
  // The host process ids of this workstation's processes whose program is the built program
  // name.
  std::vector<int> processIds(const std::string& name) const;
  // The workstation dies at once: SIGKILL to orvload's process group and to every process of
  // the workstation, until none is left; orvload is reaped. What its programs left in the
  // run directory stays until the destructor removes it, which then checks nothing.
  void killEverything();
  // The names in the run directory, separated by blanks.
  std::string runDirectoryListing() const;

  const std::string& directory() const { return dir_; }        // ORV_HOME of its programs
  const std::string& runDirectory() const { return runDir_; }  // ORV_RUNDIR of its programs
  // The test's environment with ORV_RUNDIR and ORV_HOME of this workstation, for children
  // (TestChild's env); stays valid as long as the workstation.
  const char* const* environment();
  // Runs a program of the build (a name from the bin directory) to its end inside this
  // workstation; its exit code (128 + signal), its standard output in *out when given.
  // extraEnv's NAME=VALUE strings replace the test's own values of those names.
  int run(const std::vector<std::string>& argv, std::string* out = nullptr,
          const std::vector<std::string>& extraEnv = {});

 private:
  void readOutput();
  // Waits for orvload's end and its output's; its exit code (128 + signal).
  int reapLoader();

  std::string description_;
  std::string dir_;
  std::string runDir_;
  bool written_ = false;
  std::vector<std::string> envStore_;
  std::vector<const char*> env_;
  int loaderPid_ = -1;
  int loaderExit_ = -1;
  bool killed_ = false;
  bool ownNamespace_ = false;
  int outputFd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool outputEnded_ = false;
};

// The allocated segments of the workstation's region, as poolprobe counts them; -1 when
// poolprobe cannot tell.
int regionSegments(TestWorkstation& ws);
// Messages in flight come and go: the count once it is back to at most before (five seconds
// at most), or the last seen.
int settledRegionSegments(TestWorkstation& ws, int before);

// A backup pair of shared-file servers on a linked pair: the primary's workstation (the
// pair's first, "01") and the backup's ("02"), each with HUB, LAN, its own ORVSAM and a
// RECSRV with the given switches on the file set fileSet (orvcfg statements), and one
// ORVSAM.INI on both naming the pair "ORVXLR##" (the name a server asks for at its start,
// before its workstation names it, and keeps) of "RECSRV01" on 01 and "BKFILE01" on 02. Each
// LAN.CFG places both servers, so that each takes its name from its own workstation's record
// and requests to the partner by name find it on the other.
class RecordServerPair {
 public:
  static constexpr const char* PAIR = "ORVXLR##";
  static constexpr const char* PRIMARY = "RECSRV01";
  static constexpr const char* BACKUP = "BKFILE01";
  // The backup's switches and file set when they differ ("": the primary's).
  RecordServerPair(const std::string& recsrvSwitches, const std::string& fileSet, const std::string& backupSwitches = "",
             const std::string& backupFileSet = "");
  // False when no ports could be reserved or orvcfg refused (output() of the workstation says why).
  bool write();
  LinkedPair ports;
  std::unique_ptr<TestWorkstation> primary, backup;
};

// While it lives, the workstations made take module (a test program's name, such as
// "THREADMODULE.so") preloaded into their programs, with the variables set: a workstation
// takes the environment when it is made. At its end the test's own environment is as before.
class PreloadedModule {
 public:
  PreloadedModule(const char* module, const std::vector<std::pair<const char*, std::string>>& variables);
  ~PreloadedModule();
  PreloadedModule(const PreloadedModule&) = delete;
  PreloadedModule& operator=(const PreloadedModule&) = delete;

 private:
  std::vector<std::pair<const char*, std::string>> variables_;
  bool hadAsanOptions_ = false;
  std::string asanOptions_;
};
