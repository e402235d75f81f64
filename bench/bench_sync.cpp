// Costs of the synchronisation words between two processes: the words live in a shared
// anonymous mapping and a forked partner plays the other side until the benchmark ends.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "host/sync.h"

namespace {

struct Arena {
  HostEventWord ping;
  HostEventWord pong;
  HostEventWord idle;
  HostEventWord many[HOST_WAIT_MAX];
  HostMutexWord mutex;
  uint32_t lastOwner;  // guarded by mutex
  std::atomic<uint32_t> stop;
};

Arena* makeArena() {
  void* map = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  Arena* arena = static_cast<Arena*>(map);
  hostEventInit(&arena->ping, false, false);
  hostEventInit(&arena->pong, false, false);
  hostEventInit(&arena->idle, false, false);
  for (auto& e : arena->many) hostEventInit(&e, false, false);
  hostMutexInit(&arena->mutex);
  return arena;
}

// The partner process: runs its loop until stop is set, and dies with its parent.
struct Partner {
  Arena* arena;
  pid_t pid;
  template <typename Loop>
  Partner(Arena* a, Loop loop) : arena(a) {
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() == parent) loop(a);
      _exit(0);
    }
  }
  ~Partner() {
    arena->stop.store(1);
    hostEventSet(&arena->ping);
    if (pid > 0) waitpid(pid, nullptr, 0);
    hostMutexDestroy(&arena->mutex);
    munmap(arena, sizeof(Arena));
  }
};

// The partner answers every ping with a set of `answer`.
void answerPings(Arena* a, HostEventWord* answer) {
  for (;;) {
    hostEventWait(&a->ping, -1);
    if (a->stop.load()) return;
    hostEventSet(answer);
  }
}

void EventRoundTrip(benchmark::State& state) {
  Arena* arena = makeArena();
  if (!arena) return state.SkipWithError("no shared mapping");
  Partner partner(arena, [](Arena* a) { answerPings(a, &a->pong); });
  for (auto _ : state) {
    hostEventSet(&arena->ping);
    hostEventWait(&arena->pong, -1);
  }
}

// Same round trip, but this side waits on 64 events and is woken by the last one.
void WaitManyOf64RoundTrip(benchmark::State& state) {
  Arena* arena = makeArena();
  if (!arena) return state.SkipWithError("no shared mapping");
  Partner partner(arena, [](Arena* a) { answerPings(a, &a->many[HOST_WAIT_MAX - 1]); });
  HostWaitItem items[HOST_WAIT_MAX];
  for (uint32_t i = 0; i < HOST_WAIT_MAX; ++i) items[i] = {HOST_WAIT_EVENT, &arena->many[i]};
  uint32_t which = 0;
  for (auto _ : state) {
    hostEventSet(&arena->ping);
    hostWaitMany(items, HOST_WAIT_MAX, false, -1, &which);
  }
  if (which != HOST_WAIT_MAX - 1) state.SkipWithError("woken by the wrong member");
}

// A set and a reset with nobody waiting: two atomic operations and no system call.
void EventSetWithoutWaiters(benchmark::State& state) {
  Arena* arena = makeArena();
  if (!arena) return state.SkipWithError("no shared mapping");
  Partner partner(arena, [](Arena* a) { answerPings(a, &a->pong); });
  for (auto _ : state) {
    hostEventSet(&arena->idle);
    hostEventReset(&arena->idle);
  }
}

void MutexUncontended(benchmark::State& state) {
  Arena* arena = makeArena();
  if (!arena) return state.SkipWithError("no shared mapping");
  Partner partner(arena, [](Arena* a) { answerPings(a, &a->pong); });
  for (auto _ : state) {
    hostMutexLock(&arena->mutex, -1);
    hostMutexUnlock(&arena->mutex);
  }
}

// Both processes take the mutex in a loop; "handovers" counts acquisitions that found
// the other process as the last owner.
void MutexContended(benchmark::State& state) {
  Arena* arena = makeArena();
  if (!arena) return state.SkipWithError("no shared mapping");
  Partner partner(arena, [](Arena* a) {
    while (!a->stop.load()) {
      hostMutexLock(&a->mutex, -1);
      a->lastOwner = 2;
      hostMutexUnlock(&a->mutex);
    }
  });
  int64_t handovers = 0;
  for (auto _ : state) {
    hostMutexLock(&arena->mutex, -1);
    if (arena->lastOwner != 1) ++handovers;
    arena->lastOwner = 1;
    hostMutexUnlock(&arena->mutex);
  }
  state.counters["handovers"] = benchmark::Counter(static_cast<double>(handovers), benchmark::Counter::kAvgIterations);
}

BENCHMARK(EventRoundTrip)->UseRealTime();
BENCHMARK(WaitManyOf64RoundTrip)->UseRealTime();
BENCHMARK(EventSetWithoutWaiters)->UseRealTime();
BENCHMARK(MutexUncontended)->UseRealTime();
BENCHMARK(MutexContended)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
