// Print formatter figures: nanoseconds per byte of print data through parseData, with the
// server's trace off and on, beside a plain copy of the same bytes as the reference; the
// counter vs_copy is the ratio. The data is a 4 KB passbook page: text lines with CR LF,
// a tab rack and tabs, spacing changes and a graphics sequence.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "printserver/print_formatter.h"
#include "printserver/printer_state.h"

namespace {

std::vector<uint8_t> printData() {
  std::string page = "\x1b" "D\x05\x14\x28" + std::string(1, '\0');
  while (page.size() < 4000) {
    page += "12/16 \tDEPOSIT\t  1,250.00\x1b:\t  9,870.12\x12\r\n";
    if (page.size() % 7 == 0) page += std::string("\x1bK\x04\x00\x11\x22\x33\x44", 8);
  }
  page.resize(4096, ' ');
  page[4094] = '\r';
  page[4095] = '\n';
  return std::vector<uint8_t>(page.begin(), page.end());
}

PortRecord passbook() {
  PortRecord p;
  p.form.media = 'C';
  p.form.lineLength = 96;
  p.form.pageLength = 255;
  p.form.autoNewLine = true;
  p.realPrinterId = 28;
  resetPrintPosition(p);
  return p;
}

// The reference: a copy of the same bytes, nanoseconds per byte.
double copyNsPerByte(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(data.size());
  constexpr int ROUNDS = 20000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ROUNDS; ++i) {
    std::memcpy(out.data(), data.data(), data.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / ROUNDS / double(data.size());
}

void BM_Formatter(benchmark::State& state) {
  printerServer().options.trace = state.range(0) != 0;
  std::vector<uint8_t> data = printData();
  std::vector<uint8_t> out(BUFFER_UNIT * BUFFER_FACTOR_MAX);
  double reference = copyNsPerByte(data);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    PortRecord p = passbook();
    PrintOutput o{out.data(), out.size(), 0};
    benchmark::DoNotOptimize(parseData(p, FormatterSettings{}, o, data.data(), data.size()));
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  double perByte = ns / double(state.iterations()) / double(data.size());
  state.counters["ns_per_byte"] = perByte;
  state.counters["copy_ns_per_byte"] = reference;
  state.counters["vs_copy"] = perByte / reference;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  printerServer().options.trace = false;
}
BENCHMARK(BM_Formatter)->ArgName("trace")->Arg(0)->Arg(1);

}  // namespace

// The trace file lands in the current directory: a directory of its own, removed at the end.
int main(int argc, char** argv) {
  char pattern[] = "/tmp/orv-bench-formatter-XXXXXX";
  if (!mkdtemp(pattern) || chdir(pattern) != 0) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return 0;
}
