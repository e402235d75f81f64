// A child for the kill tests of threads at their safe points. A worker thread waits on an
// event that is never posted (a safe point, 1 ms at a time) and posts a counting event after
// each wait; its exit routine, run when the process is killed, looks whether the worker still
// moves and writes what it saw to OUT:
//   safepointprobe OUT moving READY   the routine writes "moves <posts during 300 ms>"
//   safepointprobe OUT locked READY   the worker holds a mutex semaphore across its waits until
//                                     the routine, 300 ms after its start, asks for it; it takes it
//                                     ("taken <rc>"), then writes "moves <...>" as above
// READY gets the pid once the worker runs (and holds the mutex); then the probe waits to be
// killed. A relative OUT or READY lies in $ORV_HOME. Exit code 2 on bad usage.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "portability/semaphores.h"
#include "portability/threads.h"

namespace {

constexpr int32_t ROUTINE_MUTEX_WAIT_MS = 10000;
constexpr uint32_t LOOK_MS = 300;

char outFile[4096];
HEV idle = 0;   // never posted
HEV moves = 0;  // posted once a worker cycle
HMTX lock = 0;
std::atomic<bool> routineStarted{false};

std::string homePath(const char* path) {
  const char* home = getenv("ORV_HOME");
  if (path[0] == '/' || !home) return path;
  return std::string(home) + "/" + path;
}

void appendLine(const std::string& line) {
  int fd = open(outFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

void writeFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  FILE* f = fopen(temporary.c_str(), "w");
  if (!f) return;
  fputs(text.c_str(), f);
  fclose(f);
  rename(temporary.c_str(), path.c_str());
}

uint32_t posts() {
  uint32_t count = 0;
  DosQueryEventSem(moves, &count);
  return count;
}

void cycle() {
  DosWaitEventSem(idle, 1);
  DosPostEventSem(moves);
}

void routine(uint16_t) {
  // The worker reaches a good many safe points, holding the mutex, before it lets it go.
  if (lock) DosSleep(LOOK_MS);
  routineStarted.store(true);
  if (lock) appendLine("taken " + std::to_string(DosRequestMutexSem(lock, ROUTINE_MUTEX_WAIT_MS)));
  uint32_t before = posts();
  DosSleep(LOOK_MS);
  appendLine("moves " + std::to_string(posts() - before));
  DosExitList(EXIT_LIST_DONE, routine);
}

uint16_t ownPid() {
  PidRecord record{};
  DosGetPID(&record);
  return record.processId;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  alarm(60);  // a probe that hangs ends by SIGALRM, which no test expects
  snprintf(outFile, sizeof outFile, "%s", homePath(argv[1]).c_str());
  std::string mode = argv[2];
  if (mode != "moving" && mode != "locked") return 2;
  if (DosCreateEventSem(nullptr, &idle, 0, 0) != 0 || DosCreateEventSem(nullptr, &moves, 0, 0) != 0)
    return 3;
  if (mode == "locked" && DosCreateMutexSem(nullptr, &lock, 0, 0) != 0) return 3;
  if (DosExitList(0x1000 | EXIT_LIST_ADD, routine) != 0) return 3;
  std::atomic<bool> holding{false};
  std::thread([&holding] {
    if (lock) {
      if (DosRequestMutexSem(lock, -1) != 0) return;
      holding.store(true);
      while (!routineStarted.load()) cycle();
      DosReleaseMutexSem(lock);
    }
    for (;;) cycle();
  }).detach();
  while (posts() == 0 || (lock && !holding.load())) usleep(1000);
  writeFile(homePath(argv[3]), std::to_string(ownPid()));
  for (;;) pause();
}
