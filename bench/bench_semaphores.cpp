// Semaphores across two processes: event post to waiter wake-up (round trip), mutex
// request and release uncontended and handed over against another process, and a
// 64-member muxwait woken by one post. Runs in a namespace of its own (ORV_RUNDIR, made
// when not given); the second process is this program started again with a role.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/fault.h"
#include "host/spawn.h"
#include "portability/semaphores.h"

extern char** environ;

namespace {

const char* const PING = "\\SEM32\\BENCH_PING";
const char* const PONG = "\\SEM32\\BENCH_PONG";
const char* const STOP = "\\SEM32\\BENCH_STOP";
const char* const READY = "\\SEM32\\BENCH_READY";
const char* const MUTEX = "\\SEM32\\BENCH_MUTEX";
const std::string MEMBER = "\\SEM32\\BENCH_MEMBER";
constexpr uint32_t MEMBERS = 64;

HEV create(const char* name) {
  HEV h = 0;
  DosCreateEventSem(name, &h, 0, 0);
  return h;
}

HEV open(const char* name) {
  HEV h = 0;
  DosOpenEventSem(name, &h);
  return h;
}

void take(HEV h) {
  uint32_t count = 0;
  DosWaitEventSem(h, -1);
  DosResetEventSem(h, &count);
}

bool stopped(HEV stop) {
  uint32_t count = 0;
  DosQueryEventSem(stop, &count);
  return count != 0;
}

// ---- the second process ----

// Answers every PING with a post of `answer`, until STOP.
int echo(const char* answer) {
  HEV ping = open(PING), pong = open(answer), stop = open(STOP);
  DosPostEventSem(open(READY));
  for (;;) {
    take(ping);
    if (stopped(stop)) return 0;
    DosPostEventSem(pong);
  }
}

int contend() {
  HMTX m = 0;
  DosOpenMutexSem(MUTEX, &m);
  HEV stop = open(STOP);
  DosPostEventSem(open(READY));
  while (!stopped(stop)) {
    DosRequestMutexSem(m, -1);
    DosReleaseMutexSem(m);
  }
  return 0;
}

// ---- the benchmark process ----

struct Peer {
  HostChild child = {-1, 0, 0, false};
  HEV stop = 0, ready = 0, ping = 0;
  explicit Peer(std::vector<std::string> args) {
    stop = create(STOP);
    ready = create(READY);
    ping = create(PING);
    args.insert(args.begin(), hostProgramPath());
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    hostSpawn(argv[0], argv.data(), nullptr, nullptr, &child);
    take(ready);
  }
  ~Peer() {
    DosPostEventSem(stop);
    DosPostEventSem(ping);
    hostChildWait(&child, -1);
    hostChildRelease(&child);
    for (HEV h : {stop, ready, ping}) DosCloseEventSem(h);
  }
};

void BM_EventPostToWakeup(benchmark::State& state) {
  HEV pong = create(PONG);
  Peer peer({"--peer", "echo", PONG});
  for (auto _ : state) {
    DosPostEventSem(peer.ping);
    take(pong);
  }
  state.SetLabel("round trip: two posts, two wake-ups");
  DosCloseEventSem(pong);
}
BENCHMARK(BM_EventPostToWakeup)->UseRealTime();

void BM_MutexUncontended(benchmark::State& state) {
  HMTX m = 0;
  DosCreateMutexSem(MUTEX, &m, 0, 0);
  for (auto _ : state) {
    DosRequestMutexSem(m, -1);
    DosReleaseMutexSem(m);
  }
  DosCloseMutexSem(m);
}
BENCHMARK(BM_MutexUncontended);

void BM_MutexContendedHandOver(benchmark::State& state) {
  HMTX m = 0;
  DosCreateMutexSem(MUTEX, &m, 0, 0);
  {
    Peer peer({"--peer", "contend"});
    for (auto _ : state) {
      DosRequestMutexSem(m, -1);
      DosReleaseMutexSem(m);
    }
  }
  state.SetLabel("another process requests and releases the same mutex meanwhile");
  DosCloseMutexSem(m);
}
BENCHMARK(BM_MutexContendedHandOver)->UseRealTime();

void BM_MuxWait64WokenByOnePost(benchmark::State& state) {
  std::vector<HEV> members;
  std::vector<SEMRECORD> records;
  for (uint32_t i = 0; i < MEMBERS; ++i) {
    members.push_back(create((MEMBER + std::to_string(i)).c_str()));
    records.push_back({members.back(), i});
  }
  HMUX mux = 0;
  DosCreateMuxWaitSem(nullptr, &mux, MEMBERS, records.data(), DCMW_WAIT_ANY);
  // The peer answers each ping by posting the last member.
  std::string last = MEMBER + std::to_string(MEMBERS - 1);
  {
    Peer peer({"--peer", "echo", last});
    uint32_t user = 0, count = 0;
    for (auto _ : state) {
      DosPostEventSem(peer.ping);
      DosWaitMuxWaitSem(mux, -1, &user);
      DosResetEventSem(members[user], &count);
    }
  }
  state.SetLabel("round trip: ping to the peer, its post wakes the muxwait");
  DosCloseMuxWaitSem(mux);
  for (HEV h : members) DosCloseEventSem(h);
}
BENCHMARK(BM_MuxWait64WokenByOnePost)->UseRealTime();

// Runs this program again inside a namespace of its own, removed afterwards. (ORVMAP
// attaches when it loads, before main: the namespace must be in the environment at exec.)
int runInFreshNamespace(char** argv) {
  char dir[] = "/dev/shm/orv-bench-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  std::vector<std::string> env = {std::string("ORV_RUNDIR=") + dir};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ORV_RUNDIR=", 11) != 0) env.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return 2;
  while (waitpid(pid, &status, 0) < 0) {}
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--peer") == 0) {
    if (std::strcmp(argv[2], "echo") == 0 && argc == 4) return echo(argv[3]);
    if (std::strcmp(argv[2], "contend") == 0) return contend();
    return 2;
  }
  if (!getenv("ORV_RUNDIR")) return runInFreshNamespace(argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
