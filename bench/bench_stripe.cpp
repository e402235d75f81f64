// Figures of the magnetic-stripe support against the simulated reader/encoder on a fake
// port, at the protocol's real 32-ms tick: the first open beside the waits the protocol
// itself prescribes, an encode with verify beside a plain read of the same card, the process
// CPU while a read waits for a card beside an open device that waits for nothing, and the
// swipe to its "Z5" at the owner across a workstation (HUB, MSREKV, the owner) beside the
// device library's read of the same card in this process.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/spawn.h"
#include "runtime/requests.h"
#include "stripe/mag_device.h"
#include "stripe/port_driver.h"
#include "tests/programs/sign_on.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

std::string binDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

int runSim(std::vector<std::string> words) {
  std::string path = binDir() + "/stripesim";
  std::vector<const char*> argv = {path.c_str()};
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  HostChild child{-1, 0, 0, false};
  if (hostSpawn(path.c_str(), argv.data(), nullptr, nullptr, &child) != 0) return -1;
  hostChildWait(&child, -1);
  int code = child.exitCode;
  hostChildRelease(&child);
  return code;
}

struct Simulator {
  HostChild child{-1, 0, 0, false};
  std::string dir = testRunDir();
  Simulator() {
    std::string path = binDir() + "/stripesim", port = dir + "/com1";
    const char* argv[] = {path.c_str(), "-p", port.c_str(), "-d", dir.c_str(), nullptr};
    hostSpawn(path.c_str(), argv, nullptr, nullptr, &child);
    for (int i = 0; i < 500 && (runSim({"-c", "present"}) != 0 || access(port.c_str(), F_OK) != 0); ++i)
      usleep(10000);
    setenv("ORV_COM1", port.c_str(), 1);
  }
  ~Simulator() {
    runSim({"-c", "quit"});
    hostChildWait(&child, -1);
    hostChildRelease(&child);
  }
};

double seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

// The waits of a first open with units 1 and 2 absent: the pauses after 0xFF and the probe
// (90 ms each), the reset's 800 ms and two probes of 30 ticks without an answer.
constexpr double PRESCRIBED_OPEN_S = (3 * 2 * 0.096) + 0.8 + 2 * 0.96;

void BM_FirstOpen(benchmark::State& state) {
  Simulator sim;
  double total = 0;
  for (auto _ : state) {
    double start = seconds();
    uint32_t handle = 0;
    if (PddOpen(1, 0, &handle) != 0) state.SkipWithError("open failed");
    total += seconds() - start;
    PddClose(handle);
  }
  state.counters["open_s"] = total / double(state.iterations());
  state.counters["ratio_to_prescribed"] = total / double(state.iterations()) / PRESCRIBED_OPEN_S;
}
BENCHMARK(BM_FirstOpen)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Swipes until the call ends; the time from the start of the last swipe command (whose
// steering process is part of the figure) to the end.
template <typename T>
double swipeUntilDone(std::future<T>& call, const char* card) {
  for (;;) {
    std::vector<std::string> words = {"-c", "swipe"};
    if (*card) words = {"-c", "swipe", "-", card, "-"};
    double swiped = seconds();
    runSim(words);
    if (call.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready) {
      double end = seconds();
      call.get();
      return end - swiped;
    }
  }
}

// A read of track 2 waiting for its card in a thread of its own.
std::future<uint16_t> readTrack2(uint32_t handle) {
  return std::async(std::launch::async, [handle] {
    uint8_t buffer[252];
    uint16_t length = sizeof buffer;
    return MagReadData(handle, 0x2, buffer, &length);
  });
}

void BM_EncodeWithVerifyAndRead(benchmark::State& state) {
  Simulator sim;
  uint32_t handle = 0;
  if (MagOpenParms(&handle, 1, 1, 0) != 0) return state.SkipWithError("open failed");
  const std::vector<uint8_t> input = {9, 2, 1, 2, 3, 4, 5, 6, 7, 8};
  double encode = 0, read = 0;
  double steer = 0;
  for (auto _ : state) {
    double s0 = seconds();
    runSim({"-c", "present"});
    steer += seconds() - s0;
    auto e = std::async(std::launch::async, [&] { return MagEncodeData(handle, uint16_t(input.size()), input.data()); });
    usleep(50000);
    encode += swipeUntilDone(e, "");
    auto r = readTrack2(handle);
    usleep(50000);
    read += swipeUntilDone(r, "");
  }
  MagClose(handle);
  double n = double(state.iterations());
  state.counters["swipe_to_encoded_ms"] = encode / n * 1000;
  state.counters["swipe_to_read_ms"] = read / n * 1000;
  state.counters["steering_ms"] = steer / n * 1000;
  state.counters["ratio_encode_to_read"] = encode / read;
}
BENCHMARK(BM_EncodeWithVerifyAndRead)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleCpu(benchmark::State& state) {
  Simulator sim;
  uint32_t handle = 0;
  if (MagOpenParms(&handle, 1, 1, 0) != 0) return state.SkipWithError("open failed");
  double openCpu = 0, waitingCpu = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    sleep(2);
    openCpu += cpuSeconds() - c0;
    auto r = readTrack2(handle);
    usleep(200000);
    double c1 = cpuSeconds();
    sleep(2);
    waitingCpu += cpuSeconds() - c1;
    MagAbort(handle);
    r.get();
  }
  MagClose(handle);
  double n = double(state.iterations());
  state.counters["cpu_pct_open_idle"] = openCpu / n / 2 * 100;
  state.counters["cpu_pct_waiting_for_card"] = waitingCpu / n / 2 * 100;
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The swipe to its "Z5" at the owner ----

constexpr const char* SWIPE = "swipe - 1234 -";

uint32_t stripeRequest(char a, char b, uint8_t* reply = nullptr, uint16_t room = 0) {
  char parm[26], replyParm[26];
  std::memset(parm, ' ', sizeof parm);
  CPRB block;
  fillRequest(&block, "MSREKV01", functionCode(a, b), 30, nullptr, 0, reply, room);
  block.orvqparm = parm;
  block.orvqparml = sizeof parm;
  block.orvrparm = replyParm;
  block.orvrparml = sizeof replyParm;
  RMTREQ32(&block, nullptr);
  return block.orvretcode ? block.orvretcode : block.orvservrc;
}

// The owner: this program again, inside the workstation. Signed on, it is the workstation's
// application, to which the supervisor hands the server's notices; each read is timed from
// the start of the swipe command to the moment its GETREQ32 takes the "RD" notice. Prints
// the mean in milliseconds.
int noticeClient(int reads, const std::string& simulatorRunDir) {
  CPRB block;
  if (signOn(&block) != 0) return 1;
  std::mutex lock;
  std::condition_variable arrived;
  double noticeAt = 0;
  std::thread([&] {
    for (;;) {
      CPRB notice{};
      if (GETREQ32(&notice, nullptr) != 0) return;
      double at = seconds();
      if (notice.orvfunct != functionCode('R', 'D') || std::memcmp(notice.orvresource_origin, "MSREKV", 6) != 0)
        continue;
      std::lock_guard<std::mutex> hold(lock);
      noticeAt = at;
      arrived.notify_all();
    }
  }).detach();
  if (stripeRequest('O', 'P') != 0) return 1;
  double total = 0;
  for (int i = 0; i < reads; ++i) {
    if (stripeRequest('A', 'R') != 0) return 1;
    usleep(50000);
    for (bool seen = false; !seen;) {
      double swiped = seconds();
      testSteer(testProgram("stripesim"), "-c", SWIPE, {"ORV_RUNDIR=" + simulatorRunDir});
      std::unique_lock<std::mutex> hold(lock);
      seen = arrived.wait_for(hold, std::chrono::milliseconds(300), [&] { return noticeAt > swiped; });
      if (seen) total += noticeAt - swiped;
    }
    uint8_t tracks[64];
    if (stripeRequest('R', 'D', tracks, sizeof tracks) != 0) return 1;
  }
  stripeRequest('C', 'L');
  std::printf("%.3f\n", total / reads * 1000);
  std::fflush(stdout);
  fillRequest(&block, "HUB", FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  RMTREQ32(&block, nullptr);
  return 0;
}

void BM_SwipeToNotice(benchmark::State& state) {
  Simulator sim;
  constexpr int READS = 5;
  double reference = 0, notice = 0;
  for (auto _ : state) {
    uint32_t handle = 0;
    if (MagOpenParms(&handle, 1, 1, 0) != 0) return state.SkipWithError("open failed");
    for (int i = 0; i < READS; ++i) {
      auto r = readTrack2(handle);
      usleep(50000);
      reference += swipeUntilDone(r, "1234");
    }
    MagClose(handle);
    TestWorkstation ws{workstationDescription({"MSREKV /C:1"})};
    if (!ws.start()) return state.SkipWithError(("the workstation did not start: " + ws.output()).c_str());
    std::string out;
    int rc = ws.run({"bench_stripe", "--notice-client", std::to_string(READS), testRunDir()}, &out);
    ws.stop();
    if (rc != 0) return state.SkipWithError("the owner failed");
    notice += std::atof(out.c_str()) / 1000 * READS;
  }
  double n = double(state.iterations()) * READS;
  state.counters["swipe_to_z5_ms"] = notice / n * 1000;
  state.counters["swipe_to_read_in_process_ms"] = reference / n * 1000;
  state.counters["ratio_z5_to_read"] = notice / reference;
}
BENCHMARK(BM_SwipeToNotice)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--notice-client") == 0) return noticeClient(std::atoi(argv[2]), argv[3]);
  // The workstation harness finds the programs beside this one.
  setenv("ORV_BIN", binDir().c_str(), 0);
  magUsePortDriver({PddOpen, PddDevIOCtl, PddClose});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  testRemoveOwnDirectories();
  return 0;
}
