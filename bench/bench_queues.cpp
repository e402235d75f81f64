// Queue figures: a write that wakes the owner's waiting read in another process (measured
// as a round trip through an echoing child: two writes, two wake-ups), and a priority
// insert into a queue that holds 1,000 elements.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/fault.h"
#include "host/spawn.h"
#include "portability/queues.h"
#include "bench/own_namespace.h"

namespace {

constexpr uint32_t STOP = 0xFFFFFFFF;

std::string probePath() {
  return std::filesystem::path(hostProgramPath()).parent_path() / "queueprobe";
}

uint32_t readWaiting(uint32_t handle, RequestData* request) {
  uint32_t length, address;
  uint8_t priority;
  return DosReadQueue(handle, request, &length, &address, 0, QUE_WAIT, &priority, 0);
}

void BM_WriteWakesOwnerInOtherProcess(benchmark::State& state) {
  const char* ping = "\\QUEUES\\BENCH\\PING.ORV";
  const char* pong = "\\QUEUES\\BENCH\\PONG.ORV";
  uint32_t in = 0, out = 0, owner = 0;
  if (DosCreateQueue(&in, QUE_FIFO, pong) != 0) return state.SkipWithError("create");
  std::string path = probePath();
  const char* argv[] = {path.c_str(), "echo", ping, pong, nullptr};
  HostChild child;
  if (hostSpawn(path.c_str(), argv, nullptr, nullptr, &child) != 0) return state.SkipWithError("spawn");
  RequestData request;
  if (readWaiting(in, &request) != 0 || DosOpenQueue(&owner, &out, ping) != 0) {
    hostChildSignal(&child, SIGKILL);
    hostChildWait(&child, -1);
    return state.SkipWithError("echo child did not start");
  }
  uint32_t sequence = 0;
  for (auto _ : state) {
    DosWriteQueue(out, ++sequence, 0, 0, 15);
    if (readWaiting(in, &request) != 0 || request.requestWord != sequence) {
      state.SkipWithError("lost element");
      break;
    }
  }
  state.SetLabel("round trip = 2 writes + 2 wake-ups");
  DosWriteQueue(out, STOP, 0, 0, 0);
  hostChildWait(&child, -1);
  hostChildRelease(&child);
  DosCloseQueue(out);
  DosCloseQueue(in);
}
BENCHMARK(BM_WriteWakesOwnerInOtherProcess)->UseRealTime();

// Priorities 0 to 15 evenly; the argument is the new element's priority. Each iteration
// writes it and reads it back by its element code, so the queue stays at 1,000.
void BM_PriorityInsertInto1000(benchmark::State& state) {
  uint32_t priority = static_cast<uint32_t>(state.range(0));
  uint32_t q = 0;
  std::string name = "\\QUEUES\\BENCH\\PRIO" + std::to_string(priority) + ".ORV";
  if (DosCreateQueue(&q, QUE_PRIORITY, name.c_str()) != 0) return state.SkipWithError("create");
  for (uint32_t i = 0; i < 1000; ++i) DosWriteQueue(q, i, 0, 0, i % 16);
  constexpr uint32_t MARK = 0xABCD;
  RequestData request;
  uint32_t length, address, code = 0;
  uint8_t got;
  // Find the new element's slot once; every later write takes the same freed slot.
  DosWriteQueue(q, MARK, 0, 0, priority);
  while (DosPeekQueue(q, &request, &length, &address, &code, QUE_NOWAIT, &got, 0) == 0 &&
         (request.processId >> 16) != MARK) {}
  DosReadQueue(q, &request, &length, &address, code, QUE_NOWAIT, &got, 0);
  for (auto _ : state) {
    DosWriteQueue(q, MARK, 0, 0, priority);
    if (DosReadQueue(q, &request, &length, &address, code, QUE_NOWAIT, &got, 0) != 0 ||
        request.requestWord != MARK) {
      state.SkipWithError("element not in its slot");
      break;
    }
  }
  DosCloseQueue(q);
}
BENCHMARK(BM_PriorityInsertInto1000)->Arg(0)->Arg(7)->Arg(8)->Arg(15);

}  // namespace

int main(int argc, char** argv) {
  if (!enterOwnNamespace(argv)) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  leaveOwnNamespace();
  return 0;
}
