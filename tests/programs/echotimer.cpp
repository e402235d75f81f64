// The C++ reference of bench_javabridge: echo requests of BYTES bytes to ORVECHO for SECONDS
// after a sign-on, timed one by one. Prints "cxx requests/s p50us".
//   echotimer SECONDS BYTES
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orv/requests.h"
#include "tools/echo/echo_block.h"

// Signs on, runs untimed echoes, then sends timed ones back to back through the same block, so the
// rate is that of one request in flight, and signs off after printing.
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  double seconds = std::atof(argv[1]);
  size_t bytes = std::strtoul(argv[2], nullptr, 10);
  CPRB block;
  char signOnReply[6];
  fillRequest(&block, "HUB", ORV_FUNCTION_IN, 0, nullptr, 0, nullptr, 0);
  block.orvrparm = signOnReply;
  block.orvrparml = sizeof signOnReply;
  if (RMTREQ32(&block, nullptr)) return 1;
  std::vector<char> out(bytes), back(bytes);
  auto once = [&] {
    // Filled anew on each call, so its cost is part of every timing.
    fillRequest(&block, ECHO_SERVER_NAME, FUNCTION_ECHO, 10, out.data(), static_cast<uint16_t>(bytes),
                back.data(), static_cast<uint16_t>(bytes));
    return RMTREQ32(&block, nullptr);
  };
  // Results are ignored here; a failing echo ends the program only in the timed loop.
  for (int i = 0; i < 2000; ++i) once();
  using Clock = std::chrono::steady_clock;
  std::vector<double> took;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The end is tested after a request, so even SECONDS 0 leaves one sample for the median.
  for (;;) {
    auto t0 = Clock::now();
    if (once()) return 1;
    auto t1 = Clock::now();
    took.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (t1 >= end) break;
  }
  // Read before the sort, which would otherwise lower the rate.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(took.begin(), took.end());
  // With four samples this takes index 2, the upper middle one.
  std::printf("cxx %.0f %.1f\n", took.size() / elapsed, took[took.size() / 2]);
  fillRequest(&block, "HUB", ORV_FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  RMTREQ32(&block, nullptr);
  return 0;
}
