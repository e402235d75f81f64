// Shared memory figures: the allocate-and-free of a request-message-sized segment (first fit,
// split, merge, page discard) with the region partly used, a named get and free of a
// segment already mapped, and CHKPTR on a segment and on private memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "portability/memory.h"

namespace {

constexpr uint32_t kGiveable = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GIVEABLE;

void BM_AllocFreeMessage(benchmark::State& state) {
  // Every other unit of the region's first quarter in use, so first fit walks and splits.
  std::vector<uint32_t> held;
  for (int i = 0; i < 128; ++i) {
    uint32_t a = 0;
    if (DosAllocSharedMem(&a, nullptr, 65536, kGiveable) == 0) held.push_back(a);
  }
  for (size_t i = 0; i < held.size(); i += 2) DosFreeMem(reinterpret_cast<void*>(uintptr_t(held[i])));
  for (auto _ : state) {
    uint32_t a = 0;
    if (DosAllocSharedMem(&a, nullptr, static_cast<uint32_t>(state.range(0)), kGiveable) != 0) {
      state.SkipWithError("alloc failed");
      break;
    }
    static_cast<volatile uint8_t*>(reinterpret_cast<void*>(uintptr_t(a)))[0] = 1;
    DosFreeMem(reinterpret_cast<void*>(uintptr_t(a)));
  }
  for (size_t i = 1; i < held.size(); i += 2) DosFreeMem(reinterpret_cast<void*>(uintptr_t(held[i])));
}
BENCHMARK(BM_AllocFreeMessage)->Arg(1000)->Arg(57606);

void BM_GetNamedAndFree(benchmark::State& state) {
  uint32_t a = 0;
  if (DosAllocSharedMem(&a, "\\SHAREMEM\\BENCH.ORV", 76989, PAG_READ | PAG_WRITE | PAG_COMMIT) != 0) {
    state.SkipWithError("alloc failed");
    return;
  }
  for (auto _ : state) {
    uint32_t got = 0;
    DosGetNamedSharedMem(&got, "\\SHAREMEM\\BENCH.ORV", PAG_READ | PAG_WRITE);
    DosFreeMem(reinterpret_cast<void*>(uintptr_t(got)));
  }
  DosFreeMem(reinterpret_cast<void*>(uintptr_t(a)));
}
BENCHMARK(BM_GetNamedAndFree);

void BM_ProbeSegment(benchmark::State& state) {
  uint32_t a = 0;
  DosAllocSharedMem(&a, nullptr, 65536, kGiveable);
  for (auto _ : state) {
    PointerCheckRecord record = {};
    benchmark::DoNotOptimize(CHKPTR(reinterpret_cast<void*>(uintptr_t(a)), 57606, &record));
  }
  DosFreeMem(reinterpret_cast<void*>(uintptr_t(a)));
}
BENCHMARK(BM_ProbeSegment);

void BM_ProbePrivate(benchmark::State& state) {
  static uint8_t block[104];
  for (auto _ : state) {
    PointerCheckRecord record = {};
    benchmark::DoNotOptimize(CHKPTR(block, sizeof block, &record));
  }
}
BENCHMARK(BM_ProbePrivate);

}  // namespace

BENCHMARK_MAIN();
