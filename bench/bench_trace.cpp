// Trace figures: records per second through ORVTRACE32 for a request-sized record (the
// 328 bytes of a request trace), from 1 and from 8 processes, with the trace writer's pools
// running and with no writer (records dropped). The pools are made in this process with the
// pool code; the 8 writers are this program started again as children.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/fault.h"
#include "host/objects.h"
#include "host/spawn.h"
#include "portability/threads.h"
#include "runtime/trace_client.h"
#include "trace/pool.h"

namespace {

// Bytes of data in each record. requestItem() uses it both for the buffer size and for dataLength,
// so the two can't disagree.
constexpr uint16_t RECORD_DATA = CPRB_TRACE_TEXT_LENGTH;
constexpr int CHILDREN = 8;
constexpr int CHILD_RECORDS = 20000;
constexpr const char* CHILD_FLAG = "--trace-child";

// Builds the record that every timed call writes. The item is returned by value but its data
// pointer refers to the static buffer, which is why the pointer stays valid after the return.
TraceItem requestItem() {
  static char data[RECORD_DATA];
  std::memset(data, 'r', sizeof data);
  TraceItem item;
  // Blanks the whole item first, so text fields not filled below hold spaces rather than stack
  // garbage.
  std::memset(&item, ' ', sizeof item);
  item.size = TRACE_ITEM_SIZE;
  // Three bytes, so the terminating zero is copied along with the two letters.
  std::memcpy(item.function, "RD", 3);
  item.recordClass = TRACE_CLASS_TRACE;
  std::memcpy(item.product, TRACE_PRODUCT, 8);
  std::memcpy(item.level, TRACE_LEVEL_TEXT, 4);
  item.dataLength = RECORD_DATA;
  item.data = data;
  return item;
}

// The writer's side in this process: both pools in memory, their mutexes, and the running
// mutex held by a thread of its own until the writer stops.
class BenchWriter {
 public:
  bool start() {
    logMutex_ = hostCreateMutex(LOG_POOL_MUTEX, false, nullptr);
    traceMutex_ = hostCreateMutex(TRACE_POOL_MUTEX, false, nullptr);
    TracePoolSetup log = {LOG_POOL_MAPPING, LOG_POOL_IDENTIFIER, "", 512, 150, "BENCH"};
    TracePoolSetup trace = {TRACE_POOL_MAPPING, TRACE_POOL_IDENTIFIER, "", 4096, 394, "BENCH"};
    if (tracePoolOpen(log, &log_) != 0 || tracePoolOpen(trace, &trace_) != 0) return false;
    tracePoolHeader(log_.view)->running = 1;
    tracePoolHeader(trace_.view)->running = 1;
    std::promise<bool> held;
    std::future<bool> heldFuture = held.get_future();
    // The thread that creates the mutex as owner also releases it. It parks on stop_ in between,
    // leaving the benchmark thread free to write records.
    holder_ = std::thread([this, &held] {
      HostHandle running = hostCreateMutex(TRACE_WRITER_RUNNING_MUTEX, true, nullptr);
      held.set_value(running != HOST_NO_HANDLE);
      stop_.get_future().wait();
      if (running) {
        hostReleaseMutex(running);
        hostCloseHandle(running);
      }
    });
    // Blocks until the holder thread has reported, so no record is timed before the running mutex
    // exists. The result is false when the mutex could not be made.
    return heldFuture.get();
  }
  // Undoes start() in order: the running flags are cleared, then the holder lets go of the running
  // mutex and is joined, and only then are the pools taken down.
  void stop() {
    tracePoolHeader(log_.view)->running = 0;
    tracePoolHeader(trace_.view)->running = 0;
    stop_.set_value();
    holder_.join();
    while (traceAttached()) DosSleep(1);
    // The pools are closed only once the loop above has seen traceAttached() turn false, because
    // this process also writes records through ORVTRACE32.
    tracePoolClose(&trace_);
    tracePoolClose(&log_);
    hostCloseHandle(traceMutex_);
    hostCloseHandle(logMutex_);
  }

 private:
  HostHandle logMutex_ = HOST_NO_HANDLE, traceMutex_ = HOST_NO_HANDLE;
  TracePool log_{HOST_NO_HANDLE, -1, {}, false}, trace_{HOST_NO_HANDLE, -1, {}, false};
  // A promise can be set only once, so a BenchWriter serves a single start() and stop().
  std::promise<void> stop_;
  std::thread holder_;
};

// Argument 1 runs with the writer's pools, 0 without them; start() and stop() lie outside the
// timed loop.
void BM_TraceOneProcess(benchmark::State& state) {
  bool on = state.range(0) != 0;
  BenchWriter writer;
  if (on && !writer.start()) return state.SkipWithError("pools");
  TraceItem item = requestItem();
  for (auto _ : state) benchmark::DoNotOptimize(ORVTRACE32(&item, nullptr));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(on ? "trace on: records/s" : "trace off: records dropped/s");
  if (on) writer.stop();
}
BENCHMARK(BM_TraceOneProcess)->Arg(1)->Arg(0)->ArgName("on");

// Each child attaches (when a writer runs), says so, waits for the start and writes.
int childMain(const char* tag, int index) {
  TraceItem probe = requestItem();
  probe.size = TRACE_ITEM_SIZE - 1;  // attaches on the way, writes nothing
  ORVTRACE32(&probe, nullptr);
  std::string prefix = tag;
  // With tag BENCHTRACE1 and index 0 this signals BENCHTRACE1.READY.0. The parent creates the
  // event before it spawns the child, so the name already exists here.
  hostSetEvent(hostOpenObject((prefix + ".READY." + std::to_string(index)).c_str(), HOST_OBJECT_EVENT));
  hostWaitObject(hostOpenObject((prefix + ".GO").c_str(), HOST_OBJECT_EVENT), -1);
  TraceItem item = requestItem();
  for (int i = 0; i < CHILD_RECORDS; ++i) ORVTRACE32(&item, nullptr);
  return 0;
}

void BM_TraceEightProcesses(benchmark::State& state) {
  bool on = state.range(0) != 0;
  BenchWriter writer;
  if (on && !writer.start()) return state.SkipWithError("pools");
  std::string self = hostProgramPath();
  int round = 0;
  for (auto _ : state) {
    // A new tag for each round keeps its events apart from those of the round before:
    // BENCHTRACE1.GO, then BENCHTRACE2.GO.
    std::string tag = "BENCHTRACE" + std::to_string(++round);
    HostHandle go = hostCreateEvent((tag + ".GO").c_str(), true, false, nullptr);
    std::vector<HostHandle> ready;
    std::vector<HostChild> children(CHILDREN);
    for (int i = 0; i < CHILDREN; ++i) {
      ready.push_back(hostCreateEvent((tag + ".READY." + std::to_string(i)).c_str(), true, false, nullptr));
      std::string index = std::to_string(i);
      const char* argv[] = {self.c_str(), CHILD_FLAG, tag.c_str(), index.c_str(), nullptr};
      if (hostSpawn(self.c_str(), argv, nullptr, nullptr, &children[i]) != 0) {
        state.SkipWithError("spawn");
        return;
      }
    }
    // Start-up and attaching of the children finish before the clock starts, so they stay out of
    // the figure.
    for (HostHandle r : ready) hostWaitObject(r, -1);
    auto begin = std::chrono::steady_clock::now();
    hostSetEvent(go);
    for (HostChild& child : children) {
      hostChildWait(&child, -1);
      hostChildRelease(&child);
    }
    // Runs from the go signal until the last child has been waited for, so the children's exit is
    // included.
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
    state.SetIterationTime(spent.count());
    for (HostHandle r : ready) hostCloseHandle(r);
    hostCloseHandle(go);
  }
  // Three iterations give 3 * 8 * 20000 = 480000 records.
  state.SetItemsProcessed(state.iterations() * CHILDREN * CHILD_RECORDS);
  state.SetLabel(on ? "trace on: records/s from 8 processes" : "trace off: records dropped/s from 8 processes");
  if (on) writer.stop();
}
// Manual time makes the library use the span given to SetIterationTime instead of the whole loop
// body, which also spawns the children.
BENCHMARK(BM_TraceEightProcesses)->Arg(1)->Arg(0)->ArgName("on")->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Tested before the benchmark library sees the arguments, so a child never runs benchmarks
  // itself. The four arguments are program, flag, tag and index, as the spawning loop passes them.
  if (argc >= 4 && std::strcmp(argv[1], CHILD_FLAG) == 0) return childMain(argv[2], std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
