// Other processes and sessions: the SuicideWatcher and DosKillProcess that signals it,
// program starts (DosExecPgm, DosStartSession with its termination queue), Ctrl-C and
// Ctrl-Break handling, and the session stubs. Programs start through the host without a
// shell; a command line is split into arguments on blanks (space, tab), and a double-quoted
// run keeps its blanks, the quotes removed.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/eventlog.h"
#include "host/objects.h"
#include "host/process.h"
#include "host/spawn.h"
#include "portability/memory.h"
#include "portability/queues.h"
#include "portability/threads.h"
#include "runtime/messages.h"

extern char** environ;

namespace {

// ---- SuicideWatcher ----

HostHandle suicideEvent = HOST_NO_HANDLE;
pthread_t watcherThread;
bool watcherStarted = false;
std::atomic<bool> watcherStopping{false};
std::atomic<bool> watcherEntered{false};

void suicideEventName(char* name, size_t size, uint32_t processId) {
  snprintf(name, size, "ORV_Suicide(%d)", static_cast<int>(processId));
}

void* suicideWatcherMain(void*) {
  hostAltStackForThread();
  threadEnter();
  watcherEntered.store(true, std::memory_order_release);
  watcherEntered.notify_one();
  // A failed or abandoned wait ends only this thread.
  if (hostWaitObject(suicideEvent, -1) != 0) return nullptr;
  if (watcherStopping.load(std::memory_order_acquire)) return nullptr;
  if (!exitListRunForKill()) return nullptr;  // the process is already ending normally
  _exit(0);
}

// ---- Ending by a signal ----
// SIGTERM, SIGHUP, SIGINT and SIGQUIT sent from outside the platform (Ctrl-C, Ctrl-\ on a
// program started by hand) and SIGABRT (abort(), a failed assertion, an uncaught exception)
// end the process as DosKillProcess does: its exit list runs first, so that the platform
// learns of its end, and then the signal ends the process. The handler hands the signal to a thread of its own and never lets the
// interrupted thread go on, so the program cannot carry on (or return from main) with a
// sleep cut short. Should the list wait for a lock that thread holds, the handler ends the
// process itself after kEndDeadlineSeconds, leaving the platform to reap the dead process.

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT};
constexpr int kEndDeadlineSeconds = 5;
sem_t endRequests;
std::atomic<int> endSignal{0};
std::atomic<bool> endReleased{false};
std::atomic<bool> endWatcherReady{false};

// Async-signal-safe only: sigaction, sigprocmask, kill, nanosleep, clock_gettime.
void endNowBySignal(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  kill(getpid(), sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

void endSignalHandler(int sig) {
  int none = 0;
  if (endSignal.compare_exchange_strong(none, sig)) sem_post(&endRequests);
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const timespec tick{0, 10 * 1000 * 1000};
  // Released only when a normal end was already under way: that end then goes on.
  while (!endReleased.load()) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= kEndDeadlineSeconds) endNowBySignal(sig);
    nanosleep(&tick, nullptr);
  }
}

void* endWatcherMain(void*) {
  hostAltStackForThread();
  endWatcherReady.store(true, std::memory_order_release);
  endWatcherReady.notify_one();
  while (sem_wait(&endRequests) != 0) {
  }
  int sig = endSignal.load();
  // Only now a thread of the process's own: waiting, it takes none of the process's entries.
  threadEnter();
  if (!exitListRunForKill()) {  // the process is already ending normally
    endReleased.store(true);
    return nullptr;
  }
  endNowBySignal(sig);
  return nullptr;
}

bool endSignalIsDefault(int sig) {
  struct sigaction current{};
  return sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == SIG_DFL;
}

bool endWatcherTried = false;
bool endWatcherRunning = false;  // its handlers are installed and its thread was made

// The watcher itself never takes the signals, so that it is never the thread held.
bool endWatcherThreadStart(sigset_t* ends) {
  sigset_t previous;
  sigemptyset(ends);
  for (int sig : kEndSignals) sigaddset(ends, sig);
  pthread_sigmask(SIG_BLOCK, ends, &previous);
  pthread_t thread;
  int created = pthread_create(&thread, nullptr, endWatcherMain, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (created != 0) return false;
  pthread_detach(thread);
  // Its stack for signals is mapped before the attach goes on: a mapping made later, at
  // whatever moment the thread first runs, could take address space the program just freed.
  endWatcherReady.wait(false, std::memory_order_acquire);
  return true;
}

// Once per process, and only for signals whose handling is still the default.
void endWatcherStart() {
  if (endWatcherTried) return;
  endWatcherTried = true;
  bool any = false;
  for (int sig : kEndSignals) any = any || endSignalIsDefault(sig);
  if (!any || sem_init(&endRequests, 0, 0) != 0) return;
  sigset_t ends;
  if (!endWatcherThreadStart(&ends)) return;
  endWatcherRunning = true;
  for (int sig : kEndSignals) {
    if (!endSignalIsDefault(sig)) continue;
    struct sigaction ours{};
    ours.sa_handler = endSignalHandler;
    ours.sa_mask = ends;
    ours.sa_flags = SA_RESTART;
    sigaction(sig, &ours, nullptr);
  }
}

// ---- Command lines ----

// The first "-F" that begins a word goes, together with the character after it. One
// inside a word is part of a name ("/home/a/my-Files") and stays, or the path would be cut.
void removeFOption(std::string* line) {
  size_t at = 0;
  while ((at = line->find("-F", at)) != std::string::npos && at > 0 && (*line)[at - 1] != ' ' &&
         (*line)[at - 1] != '\t')
    ++at;
  if (at == std::string::npos) return;
  line->erase(at, at + 2 < line->size() ? 3 : 2);
}

std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> arguments;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) break;
    std::string argument;
    bool quoted = false;
    for (; at < line.size(); ++at) {
      char c = line[at];
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      argument.push_back(c);
    }
    arguments.push_back(argument);
  }
  return arguments;
}

std::string quoted(const char* text) {
  if (*text && !strpbrk(text, " \t")) return text;
  return std::string("\"") + text + "\"";
}

// NUL-terminated strings ended by an empty one.
std::vector<std::string> stringList(const char* strings) {
  std::vector<std::string> list;
  for (const char* s = strings; s && *s; s += strlen(s) + 1) list.push_back(s);
  return list;
}

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// A bare program name is looked for where Win32 looks: the directory of this program, the
// current directory, then PATH. Not found, it stays as given (the start then fails with 2).
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string own = hostProgramPath();
  size_t slash = own.rfind('/');
  if (slash != std::string::npos && executable(own.substr(0, slash + 1) + name))
    return own.substr(0, slash + 1) + name;
  if (executable(name)) return name;
  const char* path = getenv("PATH");
  for (const char* at = path; at && *at;) {
    const char* end = strchr(at, ':');
    std::string dir(at, end ? static_cast<size_t>(end - at) : strlen(at));
    if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
    if (!end) break;
    at = end + 1;
  }
  return name;
}

// What a start needs: the program, its arguments and its environment (this process's when
// inherited, else exactly the block given, which may be empty).
struct StartPlan {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  bool inheritEnvironment = true;
  bool newSession;
};

// An empty block still keeps the child in this workstation, which its variables name.
std::vector<std::string> workstationVariables() {
  std::vector<std::string> list;
  for (const char* name : {"ORV_NS", "ORV_RUNDIR", "ORV_HOME", "ORV_TIME_SCALE"})
    if (const char* value = getenv(name)) list.push_back(std::string(name) + "=" + value);
  return list;
}

// Starts the program with a platform id reserved for it (*pid, 0 when none could be had),
// which the child takes when it attaches: the caller knows the id at once, and a program
// that never loads the platform costs no wait.
uint32_t startProgram(const StartPlan& plan, HostChild* child, HostPid* pid) {
  *pid = 0;
  if (plan.arguments.empty() || plan.program.empty()) return 2;
  std::vector<const char*> argv;
  for (const std::string& a : plan.arguments) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::vector<std::string> environment = plan.environment;
  if (plan.inheritEnvironment) {
    environment.clear();
    for (char** e = environ; e && *e; ++e) environment.push_back(*e);
  }
  std::string prefix = std::string(HOST_CHILD_PID_VARIABLE) + "=";
  for (size_t i = environment.size(); i-- > 0;)
    if (environment[i].compare(0, prefix.size(), prefix) == 0) environment.erase(environment.begin() + long(i));
  *pid = hostReserveChildPid();
  if (*pid) environment.push_back(prefix + std::to_string(*pid));
  std::vector<const char*> envp;
  for (const std::string& e : environment) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  char cwd[4096];
  const char* directory = getcwd(cwd, sizeof cwd);
  uint32_t flags = plan.newSession ? HOST_SPAWN_NEW_SESSION : 0;
  uint32_t rc = hostSpawnWith(plan.program.c_str(), argv.data(), envp.data(), directory, flags, child);
  if (rc != 0) {
    hostReleaseChildPid(*pid, nullptr);
    *pid = 0;
  } else {
    hostChildPidStarted(*pid, child);
  }
  return rc;
}

// A child nobody waits for is reaped when it ends, so it leaves no zombie behind; an id it
// never took is free again then.
struct LaterReap {
  HostChild child;
  HostPid pid;
};

void* childReaperMain(void* argument) {
  auto* reap = static_cast<LaterReap*>(argument);
  hostChildWait(&reap->child, -1);
  hostReleaseChildPid(reap->pid, &reap->child);
  hostChildRelease(&reap->child);
  delete reap;
  return nullptr;
}

void reapLater(const HostChild& started, HostPid pid) {
  auto* reap = new LaterReap{started, pid};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (pthread_create(&thread, &attr, childReaperMain, reap) != 0) {
    hostChildRelease(&reap->child);
    delete reap;
  }
  pthread_attr_destroy(&attr);
}

bool oneOf(uint32_t value, std::initializer_list<uint32_t> values) {
  for (uint32_t v : values)
    if (v == value) return true;
  return false;
}

uint32_t execError(uint32_t error) {
  if ((error >= 1 && error <= 5) || (error >= 188 && error <= 192) ||
      oneOf(error, {8, 10, 11, 13, 26, 32, 33, 36, 89, 108, 127, 180, 182, 195, 196, 198, 199, 201}))
    return error;
  return 89;
}

uint32_t sessionError(uint32_t error) {
  if (oneOf(error, {2, 370, 418, 453, 454, 457, 460, 461, 478, 491, 492, 493, 503})) return error;
  return 370;
}

// The termination record goes into a small shared segment that the queue's owner gets,
// so that the owner can read it whoever wrote it.
// One that cannot be written is logged: its owner waits for it in vain.
void writeSessionEnd(uint32_t queue, uint32_t owner, uint16_t processId, uint16_t exitCode) {
  uint32_t address = 0;
  uint32_t rc = DosAllocSharedMem(&address, nullptr, sizeof(SessionEndRecord),
                                  PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GIVEABLE);
  if (rc == 0) {
    auto* record = reinterpret_cast<SessionEndRecord*>(uintptr_t(address));
    record->processId = processId;
    record->exitCode = exitCode;
    bool ours = owner == hostSelfPid();
    if (!ours) rc = DosGiveSharedMem(address, owner, PAG_READ | PAG_WRITE);
    if (rc == 0) rc = DosWriteQueue(queue, 0, sizeof(SessionEndRecord), address, 0);
    // The owner's own use keeps the segment; the owner frees it after reading.
    if (!ours || rc != 0) DosFreeMem(record);
  }
  if (rc == 0) return;
  char text[128];
  snprintf(text, sizeof text, "The end of session process %u was not written to its termination queue: error %u",
           unsigned(processId), unsigned(rc));
  OrvLogEvent(HOST_EVENTLOG_WARNING, ORV_EVENT_FREE_TEXT, text, static_cast<const char*>(nullptr));
}

void copyProgramName(const StartSessionRecord* record) {
  if (record->length != START_SESSION_LENGTH_FULL || !record->objectBuffer ||
      record->objectBufferLength == 0)
    return;
  const char* name = record->programName ? record->programName : "";
  size_t n = strnlen(name, record->objectBufferLength - 1);
  memcpy(record->objectBuffer, name, n);
  record->objectBuffer[n] = '\0';
}

// ---- Ctrl-C and Ctrl-Break ----

std::mutex signalLock;
bool signalsSwallowed = false;
struct sigaction previousInterrupt, previousQuit;

void swallowSignal(int) {}

}  // namespace

void suicideWatcherStart() {
  char name[32];
  suicideEventName(name, sizeof name, hostSelfPid());
  bool existed = false;
  // Made here rather than by the thread, so that the process can be killed as soon as its
  // attach has finished.
  suicideEvent = hostCreateEvent(name, false, false, &existed);
  if (suicideEvent == HOST_NO_HANDLE) return;
  if (existed) {
    hostCloseHandle(suicideEvent);
    suicideEvent = HOST_NO_HANDLE;
    return;
  }
  watcherStopping.store(false, std::memory_order_release);
  if (pthread_create(&watcherThread, nullptr, suicideWatcherMain, nullptr) != 0) {
    hostCloseHandle(suicideEvent);
    suicideEvent = HOST_NO_HANDLE;
    return;
  }
  watcherStarted = true;
  // Its ThreadEntry is made before the attach goes on, as a thread attach would.
  watcherEntered.wait(false, std::memory_order_acquire);
  endWatcherStart();
}

// In a child made by fork the watchers' threads are gone and the suicide event is named
// by the parent's id: the child makes its own, and its end watcher behind the handlers it
// inherited (no signal could reach it in between: the handler only hands the signal over).
void suicideWatcherRemakeAfterFork() {
  watcherStarted = false;
  suicideEvent = HOST_NO_HANDLE;  // the parent's: DosKillProcess of the parent still finds it
  watcherEntered.store(false);
  if (endWatcherRunning) {
    sem_init(&endRequests, 0, 0);
    endSignal.store(0);
    endReleased.store(false);
    endWatcherReady.store(false);
    sigset_t ends;
    endWatcherRunning = endWatcherThreadStart(&ends);
  }
  endWatcherTried = true;  // an end watcher that was never started is not started now
  suicideWatcherStart();
}

void suicideWatcherStop() {
  if (!watcherStarted) return;
  // An exit routine of a kill that ends the process itself runs on the watcher.
  if (pthread_equal(pthread_self(), watcherThread)) return;
  watcherStopping.store(true, std::memory_order_release);
  hostSetEvent(suicideEvent);
  pthread_join(watcherThread, nullptr);
  watcherStarted = false;
  hostCloseHandle(suicideEvent);
  suicideEvent = HOST_NO_HANDLE;
}

extern "C" {

uint32_t DosKillProcess(uint32_t action, uint32_t processId) {
  if (action > 1) return 303;
  if (processId == 0 || processId > 0xFFFF || !hostProcessAlive(static_cast<HostPid>(processId)))
    return 303;
  char name[32];
  suicideEventName(name, sizeof name, processId);
  HostHandle event = hostOpenObject(name, HOST_OBJECT_EVENT);
  if (event == HOST_NO_HANDLE) event = hostOpenObject(name, HOST_OBJECT_EVENT);
  if (event == HOST_NO_HANDLE) return 303;
  uint32_t rc = hostSetEvent(event);
  hostCloseHandle(event);
  return rc == 0 ? 0 : 303;
}

uint32_t DosExecPgm(char* /*objectBuffer*/, uint32_t /*objectBufferLength*/, uint32_t execFlag,
                    const char* argStrings, const char* environment, ExecResult* result,
                    const char* programName) {
  if (execFlag != EXEC_ASYNC && execFlag != EXEC_BACKGROUND) return 11;
  std::vector<std::string> strings = stringList(argStrings);
  if (!programName && strings.empty()) return 2;
  StartPlan plan;
  std::string line, application;
  std::string upperName, upperFirst;
  if (programName)
    for (const char* c = programName; *c; ++c) upperName.push_back(char(toupper((unsigned char)*c)));
  if (!strings.empty())
    for (char c : strings[0]) upperFirst.push_back(char(toupper((unsigned char)c)));
  if (programName && !strings.empty() && upperName.find(upperFirst) == std::string::npos) {
    application = programName;
    for (const std::string& s : strings) line += (line.empty() ? "" : " ") + s;
  } else {
    line = programName ? quoted(programName) : strings[0];
    for (size_t i = 1; i < strings.size(); ++i) line += " " + strings[i];
  }
  removeFOption(&line);
  plan.arguments = splitCommandLine(line);
  if (plan.arguments.empty()) return 2;
  plan.program = application.empty() ? findProgram(plan.arguments[0]) : application;
  plan.environment = stringList(environment);
  plan.inheritEnvironment = environment == nullptr;
  if (!plan.inheritEnvironment && plan.environment.empty()) plan.environment = workstationVariables();
  plan.newSession = true;
  HostChild child;
  HostPid pid = 0;
  uint32_t rc = startProgram(plan, &child, &pid);
  if (rc != 0) return execError(rc);
  reapLater(child, pid);
  if (result) {
    result->processId = pid;
    result->result = 0;
  }
  return 0;
}

uint32_t DosStartSession(const StartSessionRecord* record, uint32_t* sessionId,
                         uint32_t* processId) {
  if (!record) return 370;
  uint16_t length = record->length;
  if (!oneOf(length, {24, 30, 32, 50, 60})) return 461;
  if (record->traceOption > 1) return 478;
  bool related = record->related != 0;
  // There is no new console to open: a related session runs on this terminal; an
  // unrelated one, or one titled "D140 Term", is detached in a session of its own.
  bool detached = !related || (record->title && strstr(record->title, "D140 Term"));

  uint32_t queue = 0, queueOwner = 0;
  if (related && record->terminationQueue) {
    uint32_t rc = DosOpenQueue(&queueOwner, &queue, record->terminationQueue);
    if (rc != 0) return rc;
  }
  auto fail = [&](uint32_t error) {
    if (queue) DosCloseQueue(queue);
    return error;
  };

  StartPlan plan;
  plan.newSession = detached;
  if (length >= START_SESSION_LENGTH_INHERIT) {
    if (record->environment && *record->environment) {
      plan.environment = stringList(record->environment);
      plan.inheritEnvironment = false;
    }
    // Only the standard handles pass to a child here, so both options start it alike.
    if (record->inheritOption > 1) return fail(493);
  }
  if (length >= START_SESSION_LENGTH_WINDOW && record->sessionType > 3) return fail(491);

  std::string line = record->programName ? quoted(record->programName) : "";
  line += " ";
  if (record->programInputs) line += record->programInputs;
  removeFOption(&line);
  plan.arguments = splitCommandLine(line);
  if (!plan.arguments.empty()) plan.program = findProgram(plan.arguments[0]);

  HostChild child;
  HostPid pid = 0;
  uint32_t rc = startProgram(plan, &child, &pid);
  if (rc != 0) {
    copyProgramName(record);
    return fail(sessionError(rc));
  }
  if (sessionId) *sessionId = 0;
  if (processId) *processId = related ? pid : 0;
  if (!queue) {
    reapLater(child, pid);
    return 0;
  }
  hostChildWait(&child, -1);
  hostReleaseChildPid(pid, &child);
  writeSessionEnd(queue, queueOwner, pid, static_cast<uint16_t>(child.exitCode));
  hostChildRelease(&child);
  DosCloseQueue(queue);
  return 0;
}

uint32_t DosSetSigHandler(void* handler, void** /*previousHandler*/, uint16_t* /*previousAction*/,
                          uint16_t action, uint16_t signalNumber) {
  if (handler || (signalNumber != SIGNAL_CTRL_C && signalNumber != SIGNAL_CTRL_BREAK)) return 0;
  if (action > 1) return 209;
  std::lock_guard<std::mutex> lock(signalLock);
  if (action == 1) {
    if (signalsSwallowed) return 0;
    struct sigaction swallow {};
    swallow.sa_handler = swallowSignal;
    swallow.sa_flags = SA_RESTART;
    sigemptyset(&swallow.sa_mask);
    if (sigaction(SIGINT, &swallow, &previousInterrupt) != 0) return 209;
    if (sigaction(SIGQUIT, &swallow, &previousQuit) != 0) {
      sigaction(SIGINT, &previousInterrupt, nullptr);
      return 209;
    }
    signalsSwallowed = true;
    return 0;
  }
  if (!signalsSwallowed) return 0;
  if (sigaction(SIGINT, &previousInterrupt, nullptr) != 0 ||
      sigaction(SIGQUIT, &previousQuit, nullptr) != 0)
    return 209;
  signalsSwallowed = false;
  return 0;
}

uint32_t DosSetSession(uint32_t, void*) { return 0; }
uint32_t DosEnterMustComplete(uint32_t*) { return 1; }
uint32_t DosExitMustComplete(uint32_t*) { return 1; }

}  // extern "C"
