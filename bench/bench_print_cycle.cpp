// Printer server figures: the cycles "OP", "DF", "WR" of 4 KB, "CL" per second through the
// server's request handling on a printer simulator that answers at once, beside the same
// device traffic sent straight through fprdevio (open, begin, the write, a status, end,
// close) as the reference; the counter vs_device is the ratio of the two cycle times. Runs
// in a namespace of its own with the simulator as its child.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/fault.h"
#include "host/spawn.h"
#include "printserver/dispatch.h"
#include "printserver/printer_state.h"
#include "runtime/codes.h"
#include "tools/printsim/fprdevio.h"
#include "bench/own_namespace.h"

namespace {

constexpr size_t WRITE_BYTES = 4096;
constexpr unsigned BENCH_FACTOR = 3;  // 4,704 bytes: a 4 KB write fits

std::vector<uint8_t> printData() {
  std::string page;
  while (page.size() < WRITE_BYTES) page += "12/16  DEPOSIT      1,250.00      9,870.12\r\n";
  page.resize(WRITE_BYTES, ' ');
  return std::vector<uint8_t>(page.begin(), page.end());
}

struct Client {
  uint8_t parm[26];
  uint8_t reply[26];
  std::vector<uint8_t> data = printData();

  uint16_t request(const char* function, char first, uint16_t length) {
    std::memset(parm, ' ', sizeof parm);
    parm[0] = uint8_t(first);
    CPRB b{};
    b.orvfunct = functionCode(function[0], function[1]);
    std::memcpy(b.orvserver, "PRR3Q801", 8);
    std::memcpy(b.orvpc_id, "01", 2);
    std::memcpy(b.orvresource_origin, "APPL    ", 8);
    b.orvpid_origin = 7;
    b.orvqparml = 26;
    b.orvqparm = parm;
    b.orvqdatal = length;
    b.orvqdata = length ? data.data() : nullptr;
    b.orvrparml = sizeof reply;
    b.orvrparm = reply;
    return handleRequest(&b);
  }
  // One cycle; false when a request did not answer 0.
  bool cycle() {
    return request("OP", ' ', 0) == 0 && request("DF", 'D', 0) == 0 &&
           request("WR", ' ', uint16_t(WRITE_BYTES)) == 0 && request("CL", ' ', 0) == 0;
  }
};

void setUpServer() {
  resetPrinterServer();
  addWorkstationRow("01", "01", 1, ' ');
  holdPrintBuffers(BENCH_FACTOR);
}

// The device traffic of one cycle alone.
bool deviceCycle(const std::vector<uint8_t>& data) {
  uint32_t handle = 0;
  if (PrtOpenDevice(&handle, 1, 0) != 0) return false;
  uint16_t n = uint16_t(data.size()), length = 16;
  uint16_t words[PRT_STATUS_WORDS];
  bool ok = PrtBeginTrans(handle, 1) == 0 && PrtWriteDevice(handle, 1, data.data(), &n) == 0;
  uint16_t status = PrtDeviceStatus(handle, 1, 0, words, &length);
  ok = ok && (status == 0 || status == PRT_NO_NEW_STATUS);
  PrtEndTrans(handle);
  PrtCloseDevice(handle);
  return ok;
}

double deviceCycleNs(const std::vector<uint8_t>& data) {
  constexpr int ROUNDS = 300;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ROUNDS; ++i)
    if (!deviceCycle(data)) return 0;
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / ROUNDS;
}

void BM_PrintCycle(benchmark::State& state) {
  setUpServer();
  Client client;
  double reference = deviceCycleNs(client.data);
  if (reference == 0) return state.SkipWithError("the simulator did not answer");
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!client.cycle()) {
      state.SkipWithError("a request of the cycle failed");
      break;
    }
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
              double(state.iterations());
  state.counters["cycles_per_s"] = 1e9 / ns;
  state.counters["device_cycles_per_s"] = 1e9 / reference;
  state.counters["vs_device"] = ns / reference;
  resetPrinterServer();
}
BENCHMARK(BM_PrintCycle)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!enterOwnNamespace(argv)) return 2;
  // The simulator's logs and the server's files go into a directory of their own.
  char logs[] = "/tmp/orv-bench-print-XXXXXX";
  if (!mkdtemp(logs) || chdir(logs) != 0) return 2;
  std::string sim = std::filesystem::path(hostProgramPath()).parent_path() / "printsim";
  const char* simArgv[] = {sim.c_str(), "-d", logs, nullptr};
  HostChild child;
  if (hostSpawn(sim.c_str(), simArgv, nullptr, nullptr, &child) != 0) return 2;
  uint32_t probe = 0;
  for (int i = 0; i < 500 && PrtOpenDevice(&probe, 1, 0) != 0; ++i) usleep(10000);
  PrtCloseDevice(probe);
  // A journal: the "CL" of each cycle feeds no form out, so every cycle finds its media.
  const char* insert[] = {sim.c_str(), "-c", "1", "insert", "journal", nullptr};
  HostChild command;
  if (hostSpawn(sim.c_str(), insert, nullptr, nullptr, &command) == 0) hostChildWait(&command, -1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* quit[] = {sim.c_str(), "-c", "0", "quit", nullptr};
  if (hostSpawn(sim.c_str(), quit, nullptr, nullptr, &command) == 0) hostChildWait(&command, -1);
  hostChildWait(&child, 5000);
  hostChildRelease(&child);
  std::error_code ec;
  std::filesystem::remove_all(logs, ec);
  leaveOwnNamespace();
  return 0;
}
