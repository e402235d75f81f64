// Threads of the process: DosCreateThread and DosExit, the thread table of 40 entries with
// their information blocks, the process information block built at attach, priorities
// (a class and level per thread, as the calls report them) and DosSleep. Also this module's
// process attach and detach.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/fault.h"
#include "host/process.h"
#include "portability/attach.h"
#include "portability/threads.h"

extern char** environ;

// The semaphore module's ThreadList; skipped while it is not linked in.
void threadListAdd() __attribute__((weak));

namespace {

// ---- Thread table ----

struct ThreadEntry {
  bool used;
  pthread_t thread;
  uint32_t threadId;
  ThreadInfoBlock infoBlock;
  ThreadSecondBlock secondBlock;
};

std::mutex tableLock;
ThreadEntry threadTable[THREAD_TABLE_SIZE];
pthread_key_t detachKey;
bool detachKeyMade = false;

// Win32 thread priorities, which the class and level of the calls are read from.
enum ThreadPriority : int8_t {
  PRIORITY_IDLE = -15,
  PRIORITY_LOWEST = -2,
  PRIORITY_BELOW_NORMAL = -1,
  PRIORITY_NORMAL = 0,
  PRIORITY_ABOVE_NORMAL = 1,
  PRIORITY_HIGHEST = 2,
  PRIORITY_TIME_CRITICAL = 15,
};

// What each thread knows of itself. Trivially destructible: an exit routine on the main
// thread may still call in after the thread's own destructors ran.
struct ThreadSelf {
  bool entered;   // the one attempt at a ThreadEntry was made
  int8_t entry;   // index in threadTable, -1 none
  int8_t priority;  // ThreadPriority; zero-initialised, which is normal
};
thread_local ThreadSelf self = {false, -1, PRIORITY_NORMAL};

void threadLeave(void* value) {
  intptr_t index = reinterpret_cast<intptr_t>(value) - 1;
  if (index < 0 || index >= static_cast<intptr_t>(THREAD_TABLE_SIZE)) return;
  std::lock_guard<std::mutex> lock(tableLock);
  threadTable[index] = ThreadEntry{};
}

// ---- Process information ----

ProcessInfoBlock processInfo;
int baseNice = 0;  // the process's nice value at attach; thread priorities move around it

// Quotes an argument that holds blanks, so the command line splits back into it.
void appendArgument(std::string* line, const char* argument) {
  if (!line->empty()) line->push_back(' ');
  bool quote = !*argument || strpbrk(argument, " \t") != nullptr;
  if (quote) line->push_back('"');
  line->append(argument);
  if (quote) line->push_back('"');
}

char* buildCommandLine() {
  std::string raw;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) raw.append(buffer, static_cast<size_t>(n));
    close(fd);
  }
  std::string line;
  for (size_t at = 0; at < raw.size();) {
    const char* argument = raw.c_str() + at;
    appendArgument(&line, argument);
    at += strlen(argument) + 1;
  }
  return strdup(line.c_str());
}

char* buildEnvironment() {
  size_t total = 1;
  for (char** e = environ; e && *e; ++e) total += strlen(*e) + 1;
  char* block = static_cast<char*>(calloc(total, 1));
  if (!block) return nullptr;
  char* at = block;
  for (char** e = environ; e && *e; ++e) {
    size_t n = strlen(*e) + 1;
    memcpy(at, *e, n);
    at += n;
  }
  return block;
}

size_t environmentSize(const char* block) {
  const char* at = block;
  while (*at) at += strlen(at) + 1;
  return size_t(at - block) + 1;
}

// Variables set since the start (the loader's among them) show in the block too. A block
// handed out before stays as it was: a caller may still be reading it.
void refreshEnvironment() {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  char* now = buildEnvironment();
  if (!now) return;
  const char* before = processInfo.environment;
  size_t size = environmentSize(now);
  if (before && environmentSize(before) == size && memcmp(before, now, size) == 0) {
    free(now);
    return;
  }
  // Kept, never freed: callers may still hold them. Never destroyed, so still reachable at exit.
  static auto* earlier = new std::vector<const char*>;
  if (before) earlier->push_back(before);
  processInfo.environment = now;
}

// The program must be an executable image this system runs: an ELF file. Every ELF
// program here is a console program; without a terminal on any standard handle it runs
// detached.
bool readProcessType(uint32_t* type) {
  int fd = open(hostProgramPath(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[4] = {};
  ssize_t n = read(fd, header, sizeof header);
  close(fd);
  if (n != sizeof header || memcmp(header, "\x7f" "ELF", 4) != 0) return false;
  bool terminal = isatty(0) || isatty(1) || isatty(2);
  *type = terminal ? PROCESS_TYPE_CONSOLE : PROCESS_TYPE_DETACHED;
  return true;
}

// ---- Priorities ----

// Linux takes priorities as nice values per thread. Raising one is refused to a user
// without the right; the thread keeps the priority the calls report either way.
int niceOf(int8_t priority) {
  int nice = baseNice;
  switch (priority) {
    case PRIORITY_IDLE: return 19;
    case PRIORITY_LOWEST: nice += 10; break;
    case PRIORITY_BELOW_NORMAL: nice += 5; break;
    case PRIORITY_ABOVE_NORMAL: nice -= 5; break;
    case PRIORITY_HIGHEST: nice -= 10; break;
    case PRIORITY_TIME_CRITICAL: return -20;
    default: break;
  }
  return nice < -20 ? -20 : nice > 19 ? 19 : nice;
}

void applyPriority(int8_t priority) {
  self.priority = priority;
  setpriority(PRIO_PROCESS, static_cast<id_t>(hostThreadId()), niceOf(priority));
}

enum ProcessClass { CLASS_IDLE, CLASS_NORMAL, CLASS_HIGH };

struct PriorityRow {
  int8_t priority;
  uint8_t normalClass;  // in a process of normal class
  uint8_t normalLevel;
  uint8_t otherLevel;   // in a process of idle, high or real-time class
};
constexpr PriorityRow kPriorityTable[] = {
    {PRIORITY_IDLE, 2, 1, 1},          {PRIORITY_LOWEST, 2, 5, 3},
    {PRIORITY_BELOW_NORMAL, 2, 16, 10}, {PRIORITY_NORMAL, 2, 26, 16},
    {PRIORITY_ABOVE_NORMAL, 4, 10, 22}, {PRIORITY_HIGHEST, 4, 20, 28},
    {PRIORITY_TIME_CRITICAL, 4, 31, 31},
};

// The process class from the thread's scheduling policy: real-time policies stand for the
// high classes, the idle policy for the idle class.
bool readProcessClass(ProcessClass* processClass) {
  int policy = sched_getscheduler(0);
  if (policy < 0) return false;
  *processClass = policy == SCHED_IDLE                          ? CLASS_IDLE
                  : (policy == SCHED_FIFO || policy == SCHED_RR) ? CLASS_HIGH
                                                                 : CLASS_NORMAL;
  return true;
}

uint32_t readPriority(uint8_t* priorityClass, uint8_t* level) {
  ProcessClass processClass;
  if (!readProcessClass(&processClass)) return 303;
  for (const PriorityRow& row : kPriorityTable) {
    if (row.priority != self.priority) continue;
    switch (processClass) {
      case CLASS_NORMAL: *priorityClass = row.normalClass; *level = row.normalLevel; break;
      case CLASS_IDLE: *priorityClass = 1; *level = row.otherLevel; break;
      case CLASS_HIGH: *priorityClass = 3; *level = row.otherLevel; break;
    }
    return 0;
  }
  return 308;
}

int8_t priorityOfLevel(int level) {
  if (level >= 32) return PRIORITY_HIGHEST;
  if (level <= 6) return PRIORITY_LOWEST;
  if (level <= 12) return PRIORITY_BELOW_NORMAL;
  if (level <= 18) return PRIORITY_NORMAL;
  if (level <= 24) return PRIORITY_ABOVE_NORMAL;
  return PRIORITY_HIGHEST;
}

int8_t priorityOfClass(uint32_t priorityClass) {
  switch (priorityClass) {
    case 1: return PRIORITY_BELOW_NORMAL;
    case 3: return PRIORITY_TIME_CRITICAL;
    case 4: return PRIORITY_ABOVE_NORMAL;
    default: return PRIORITY_NORMAL;
  }
}

// ---- Thread start ----

struct ThreadStartRecord {
  ThreadStart start;
  uintptr_t parameter;
  uint32_t threadId;
  std::atomic<bool> entered;
};

void* threadMain(void* argument) {
  auto* record = static_cast<ThreadStartRecord*>(argument);
  ThreadStart start = record->start;
  uintptr_t parameter = record->parameter;
  hostAltStackForThread();
  threadEnter();
  if (threadListAdd) threadListAdd();
  // A new thread starts at normal priority, whatever its creator's was.
  applyPriority(PRIORITY_NORMAL);
  record->threadId = hostThreadNumber();
  record->entered.store(true, std::memory_order_release);
  record->entered.notify_one();  // the record belongs to the creator from here on
  start(parameter);
  return nullptr;
}

}  // namespace

void threadEnter() {
  if (self.entered) return;
  self.entered = true;
  std::lock_guard<std::mutex> lock(tableLock);
  for (uint32_t i = 0; i < THREAD_TABLE_SIZE; ++i) {
    ThreadEntry& entry = threadTable[i];
    if (entry.used) continue;
    entry.used = true;
    entry.thread = pthread_self();
    entry.threadId = hostThreadNumber();
    entry.secondBlock = ThreadSecondBlock{};
    entry.secondBlock.threadId = entry.threadId;
    entry.infoBlock = ThreadInfoBlock{};
    entry.infoBlock.secondBlock = &entry.secondBlock;
    self.entry = static_cast<int8_t>(i);
    if (detachKeyMade) pthread_setspecific(detachKey, reinterpret_cast<void*>(intptr_t(i) + 1));
    return;
  }
}

int threadsProcessAttach() {
  uint32_t type = 0;
  exitListProcessAttach();  // clears the ending mark and installs the unhandled filter
  if (!readProcessType(&type)) {
    static const char text[] = "The program is not an executable image\n";
    ssize_t ignored = write(2, text, sizeof text - 1);
    (void)ignored;
    _exit(1);
  }
  hostThreadNumber();  // the attaching thread is the process's first
  processInfo = ProcessInfoBlock{};
  processInfo.processId = hostSelfPid();
  processInfo.commandLine = buildCommandLine();
  processInfo.environment = buildEnvironment();
  processInfo.processType = type;
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  baseNice = errno == 0 ? nice : 0;
  detachKeyMade = pthread_key_create(&detachKey, threadLeave) == 0;
  threadEnter();
  suicideWatcherStart();
  return 0;
}

// Only the thread that forked exists in the child: the other entries go, and the table's
// lock is made anew (one of the vanished threads may have held it).
int threadsRemakeAfterFork() {
  exitListRemakeAfterFork();
  new (&tableLock) std::mutex();
  for (uint32_t i = 0; i < THREAD_TABLE_SIZE; ++i)
    if (int(i) != self.entry) threadTable[i] = ThreadEntry{};
  processInfo.processId = hostSelfPid();
  suicideWatcherRemakeAfterFork();
  return 0;
}

void threadsProcessDetach() {
  hostSetUnhandledFilter(nullptr);
  threadsRunExitList();
  suicideWatcherStop();
  if (self.entry >= 0) {
    threadLeave(reinterpret_cast<void*>(intptr_t(self.entry) + 1));
    self.entry = -1;
    if (detachKeyMade) pthread_setspecific(detachKey, nullptr);
  }
  // The command line and environment strings stay until the process ends: a thread that
  // still runs may hold the block.
}

extern "C" {

uint32_t DosCreateThread(uint32_t* threadId, ThreadStart start, uintptr_t parameter,
                         uint32_t /*flags*/, uint32_t /*stackSize*/) {
  if (!start) return 8;
  ThreadStartRecord record{start, parameter, 0, {false}};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 8;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, threadMain, &record);
  pthread_attr_destroy(&attr);
  if (rc != 0) return 8;
  record.entered.wait(false, std::memory_order_acquire);
  if (threadId) *threadId = record.threadId;
  return 0;
}

uint32_t Dos16CreateThread(ThreadStart start, uint32_t* threadId) {
  return DosCreateThread(threadId, start, 0, 0, 0);
}

uint32_t DosExit(uint32_t action, uint32_t exitCode) {
  if (action == 0) pthread_exit(nullptr);
  // A second end from another thread (one that failed on what the end already took down)
  // would run the exit handlers beside the first and cut its detach short: it waits for the
  // end under way instead.
  if (action == 1) {
    exitListAwaitAnEndElsewhere();
    // Two threads inside exit() run the exit handlers and static destructors side by side
    // (objects freed twice): the first end goes on, a later one from another thread waits.
    static std::atomic<uint32_t> endingThread{0};
    uint32_t none = 0;
    if (!endingThread.compare_exchange_strong(none, hostThreadId()) && none != hostThreadId())
      for (;;) pause();
    exit(static_cast<int>(exitCode));
  }
  return action - 1;
}

uint32_t DosGetPID(PidRecord* record) {
  if (!record) return 99;
  uint32_t processId = hostSelfPid();
  uint32_t threadId = hostThreadNumber();
  if (processId > 0xFFFF || threadId == 0) return 77;
  record->processId = static_cast<uint16_t>(processId);
  record->threadId = static_cast<uint16_t>(threadId);
  record->parentProcessId = 0;
  return 0;
}

uint32_t DosGetPrty(uint32_t scope, uint16_t* priority, uint32_t id) {
  if (scope == 0) return 303;
  if (scope != 2) return 308;
  if (id != 0) return 303;
  if (!priority) return 87;
  uint8_t priorityClass = 0, level = 0;
  uint32_t rc = readPriority(&priorityClass, &level);
  if (rc != 0) return rc;
  *priority = static_cast<uint16_t>(priorityClass << 8 | level);
  return 0;
}

uint32_t DosSetPriority(uint32_t scope, uint32_t priorityClass, int32_t delta, uint32_t id) {
  if (scope > 2 || priorityClass > 4 || delta < -31 || delta > 31) return 0;
  if (scope != 2 || id != 0) return 308;
  uint8_t currentClass = 0, currentLevel = 0;
  uint32_t rc = readPriority(&currentClass, &currentLevel);
  if (rc != 0) return rc;
  int8_t priority;
  if (priorityClass == 3 && delta == 2)
    priority = PRIORITY_TIME_CRITICAL;
  else if (priorityClass == currentClass)
    priority = priorityOfLevel(currentLevel + delta);
  else
    priority = priorityOfClass(priorityClass);
  applyPriority(priority);
  return 0;
}

uint32_t DosSleep(uint32_t milliseconds) {
  int64_t ms = hostScaledTimeout(static_cast<int64_t>(milliseconds));
  if (ms <= 0) {
    sched_yield();
    return 0;
  }
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
  return 0;
}

uint32_t DosGetInfoBlocks(ThreadInfoBlock** thread, ProcessInfoBlock** process) {
  threadEnter();
  if (thread) *thread = self.entry >= 0 ? &threadTable[self.entry].infoBlock : nullptr;
  if (process) {
    refreshEnvironment();
    *process = &processInfo;
  }
  return 0;
}

}  // extern "C"
