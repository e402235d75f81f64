// A child for the exit-list, process and session tests. It first adds one exit routine per
// order in ORDERS (hex, comma-separated, "-" for none); each routine appends "<order> <reason>"
// to FILE. Then it ends as MODE says:
//   exitprobe FILE ORDERS return N | exit N | dosexit N   ends normally with code N
//   exitprobe FILE ORDERS second-end N                     ends with code N; its first routine has
//                                                          another thread end the process with 99
//   exitprobe FILE ORDERS segv | bus | ill                 faults with no frame to take it
//   exitprobe FILE ORDERS wait READY                       writes its pid to READY, waits to be killed
//   exitprobe FILE ORDERS pid READY                        writes its pid to READY and ends (code 0)
//   exitprobe FILE ORDERS abort | throw READY              writes its pid to READY, then calls abort() or
//                                                          lets an exception leave main
//   exitprobe FILE ORDERS linger READY MS N                writes its pid to READY, sleeps MS, ends with N
//   exitprobe FILE ORDERS stuck READY                      as wait, but each routine, once it has
//                                                          written its line, never returns
//   exitprobe OUT - argv ARGS...                           writes "pid=<pid>", "env=<ORV_PROBE>",
//                                                          "leader=<1 when it leads its own session>"
//                                                          and every argv on a line to OUT, then
//                                                          waits for OUT.done and removes OUT
//   exitprobe OUT - threads N                              N threads at once take their information
//                                                          blocks, twice: "entries <with a block> mismatches <k>"
//   exitprobe OUT - queue-owner NAME READY                 creates queue NAME, writes READY, reads one
//                                                          element and writes "<pid> <code> <length>" to OUT
//   exitprobe FILE - moving READY                          a worker thread waits 1 ms on an event never
//                                                          posted (a safe point) and posts a counting event,
//                                                          over and over; the exit routine writes "moves <posts
//                                                          during 300 ms>"; READY as for wait
//   exitprobe FILE - locked READY                          as moving, but the worker holds a mutex semaphore
//                                                          across its waits until the routine, 300 ms after its
//                                                          start, asks for it: "taken <rc>", then "moves ..."
// A relative FILE, OUT or READY lies in $ORV_HOME. Exit code 2 on bad usage.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "portability/memory.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"

namespace {

constexpr int kMaxRoutines = 8;
// Plain storage: the routines of a normal end run after this program's static destructors.
char listFile[4096];
unsigned routineOrders[kMaxRoutines];
bool routinesStick = false;
bool secondEnd = false;

std::string homePath(const char* path) {
  const char* home = getenv("ORV_HOME");
  if (path[0] == '/' || !home) return path;
  return std::string(home) + "/" + path;
}

void appendLine(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

// Written whole under a temporary name, so a reader never sees a part of it.
void writeFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  FILE* f = fopen(temporary.c_str(), "w");
  if (!f) return;
  fputs(text.c_str(), f);
  fclose(f);
  rename(temporary.c_str(), path.c_str());
}

template <int I>
void routine(uint16_t reason) {
  char line[32];
  snprintf(line, sizeof line, "0x%02x %u", routineOrders[I], reason);
  appendLine(listFile, line);
  while (routinesStick) pause();
  if (secondEnd) {
    secondEnd = false;
    std::thread([] { DosExit(1, 99); }).detach();
    usleep(100000);
  }
  // As the runtime's clean-up does: report the routine finished, from inside the run.
  DosExitList(EXIT_LIST_DONE, routine<I>);
}

constexpr ExitRoutine kRoutines[kMaxRoutines] = {routine<0>, routine<1>, routine<2>, routine<3>,
                                                 routine<4>, routine<5>, routine<6>, routine<7>};

bool addRoutines(const char* orders) {
  if (strcmp(orders, "-") == 0) return true;
  int i = 0;
  for (const char* at = orders; *at && i < kMaxRoutines; ++i) {
    char* end = nullptr;
    routineOrders[i] = static_cast<unsigned>(strtoul(at, &end, 16));
    if (DosExitList(routineOrders[i] << 8 | EXIT_LIST_ADD, kRoutines[i]) != 0) return false;
    at = *end == ',' ? end + 1 : end;
  }
  return true;
}

uint16_t ownPid() {
  PidRecord record{};
  DosGetPID(&record);
  return record.processId;
}

void waitForFile(const std::string& path) {
  while (access(path.c_str(), F_OK) != 0) usleep(2000);
}

int argvMode(const std::string& out, int argc, char** argv) {
  const char* probe = getenv("ORV_PROBE");
  std::string text = "pid=" + std::to_string(ownPid()) + "\n";
  text += std::string("env=") + (probe ? probe : "") + "\n";
  text += std::string("leader=") + (getsid(0) == getpid() ? "1" : "0") + "\n";
  for (int i = 0; i < argc; ++i) text += std::string(argv[i]) + "\n";
  writeFile(out, text);
  waitForFile(out + ".done");
  unlink(out.c_str());  // tells the test that this child is done with its files
  return 0;
}

// Every thread takes its block while all of them are alive.
int threadBatch(int count, int* mismatches) {
  std::mutex lock;
  std::condition_variable allChecked;
  int checked = 0, entries = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      ThreadInfoBlock* tib = nullptr;
      DosGetInfoBlocks(&tib, nullptr);
      PidRecord self{};
      DosGetPID(&self);
      std::unique_lock<std::mutex> hold(lock);
      if (tib) {
        ++entries;
        if (!tib->secondBlock || tib->secondBlock->threadId != self.threadId) ++*mismatches;
      }
      if (++checked == count) allChecked.notify_all();
      allChecked.wait(hold, [&] { return checked == count; });
    });
  }
  for (std::thread& t : threads) t.join();
  return entries;
}

int threadsMode(const std::string& out, int count) {
  int mismatches = 0;
  int first = threadBatch(count, &mismatches);
  int second = threadBatch(count, &mismatches);
  writeFile(out, "entries " + std::to_string(first) + " " + std::to_string(second) +
                     " mismatches " + std::to_string(mismatches) + "\n");
  return 0;
}

int queueOwnerMode(const std::string& out, const char* name, const std::string& ready) {
  uint32_t queue = 0;
  if (DosCreateQueue(&queue, QUE_FIFO, name) != 0) return 3;
  writeFile(ready, std::to_string(ownPid()));
  RequestData request{};
  uint32_t length = 0, address = 0;
  uint8_t priority = 0;
  if (DosReadQueue(queue, &request, &length, &address, 0, QUE_WAIT, &priority, 0) != 0) return 4;
  const auto* record = reinterpret_cast<const SessionEndRecord*>(uintptr_t(address));
  writeFile(out, std::to_string(record->processId) + " " + std::to_string(record->exitCode) + " " +
                     std::to_string(length) + " " + std::to_string(request.requestWord) + " " +
                     std::to_string(priority) + "\n");
  DosFreeMem(const_cast<SessionEndRecord*>(record));
  DosCloseQueue(queue);
  return 0;
}

// ---- Other threads while the exit list runs ----

constexpr int32_t WATCH_MUTEX_WAIT_MS = 10000;
constexpr uint32_t WATCH_LOOK_MS = 300;

HEV idle = 0;   // never posted
HEV moves = 0;  // posted once a worker cycle
HMTX workerLock = 0;
std::atomic<bool> watchStarted{false};

uint32_t posts() {
  uint32_t count = 0;
  DosQueryEventSem(moves, &count);
  return count;
}

void workerCycle() {
  DosWaitEventSem(idle, 1);
  DosPostEventSem(moves);
}

void watchRoutine(uint16_t) {
  // The worker reaches a good many safe points, holding the mutex, before it is asked for it.
  if (workerLock) DosSleep(WATCH_LOOK_MS);
  watchStarted.store(true);
  if (workerLock)
    appendLine(listFile, "taken " + std::to_string(DosRequestMutexSem(workerLock, WATCH_MUTEX_WAIT_MS)));
  uint32_t before = posts();
  DosSleep(WATCH_LOOK_MS);
  appendLine(listFile, "moves " + std::to_string(posts() - before));
  DosExitList(EXIT_LIST_DONE, watchRoutine);
}

int watchMode(bool locked, const std::string& ready) {
  if (DosCreateEventSem(nullptr, &idle, 0, 0) != 0 || DosCreateEventSem(nullptr, &moves, 0, 0) != 0)
    return 3;
  if (locked && DosCreateMutexSem(nullptr, &workerLock, 0, 0) != 0) return 3;
  if (DosExitList(0x1000 | EXIT_LIST_ADD, watchRoutine) != 0) return 3;
  std::atomic<bool> holding{false};
  std::thread([&holding] {
    if (workerLock) {
      if (DosRequestMutexSem(workerLock, -1) != 0) return;
      holding.store(true);
      while (!watchStarted.load()) workerCycle();
      DosReleaseMutexSem(workerLock);
    }
    for (;;) workerCycle();
  }).detach();
  while (posts() == 0 || (locked && !holding.load())) usleep(1000);
  writeFile(ready, std::to_string(ownPid()));
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  alarm(60);  // a probe that hangs ends by SIGALRM, which no test expects
  snprintf(listFile, sizeof listFile, "%s", homePath(argv[1]).c_str());
  std::string mode = argv[3];
  if (!addRoutines(argv[2])) return 2;
  if (mode == "return" && argc > 4) return atoi(argv[4]);
  if (mode == "second-end" && argc > 4) {
    secondEnd = true;
    return atoi(argv[4]);
  }
  if (mode == "exit" && argc > 4) exit(atoi(argv[4]));
  if (mode == "dosexit" && argc > 4) DosExit(1, static_cast<uint32_t>(atoi(argv[4])));
  if (mode == "segv") {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
    return 3;
  }
  if (mode == "bus") {  // a mapped page past the end of its file
    int fd = memfd_create("exitprobe", 0);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    return *static_cast<volatile int*>(page);
  }
  if (mode == "ill") {
    __asm__ volatile("ud2");
    return 3;
  }
  routinesStick = mode == "stuck";
  if ((mode == "wait" || mode == "pid" || mode == "stuck") && argc > 4) {
    writeFile(homePath(argv[4]), std::to_string(ownPid()));
    if (mode == "pid") return 0;
    for (;;) pause();
  }
  if ((mode == "abort" || mode == "throw") && argc > 4) {
    writeFile(homePath(argv[4]), std::to_string(ownPid()));
    if (mode == "abort") abort();
    throw std::runtime_error("exitprobe");
  }
  if (mode == "linger" && argc > 6) {
    writeFile(homePath(argv[4]), std::to_string(ownPid()));
    usleep(static_cast<useconds_t>(atoi(argv[5])) * 1000);
    return atoi(argv[6]);
  }
  if (mode == "argv") return argvMode(listFile, argc, argv);
  if (mode == "threads" && argc > 4) return threadsMode(listFile, atoi(argv[4]));
  if ((mode == "moving" || mode == "locked") && argc > 4) return watchMode(mode == "locked", homePath(argv[4]));
  if (mode == "queue-owner" && argc > 5) return queueOwnerMode(listFile, argv[4], homePath(argv[5]));
  return 2;
}
