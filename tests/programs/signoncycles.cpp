// Client of the sign-on cycle test: signs on and off COUNT times in one process, with one
// echo request to ROADECHO in each cycle, and prints "threads=BEFORE,AFTER fds=BEFORE,AFTER
// maps=BEFORE,AFTER ms=ELAPSED failed=N pool=BEFORE,AFTER", the counts taken after the first
// 20 cycles and after the last (pool: the uses of the pool this process holds). Exit code 0 when every call of every cycle returned 0.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/attach.h"
#include "runtime/dispatcher.h"
#include "tests/programs/sign_on.h"

namespace {

constexpr int WARM_UP_CYCLES = 20;
constexpr uint32_t DISPATCHER_END_WAIT_MS = 10000;

int threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return atoi(line.c_str() + 8);
  return -1;
}

int entriesOf(const char* path) {
  DIR* dir = opendir(path);
  if (!dir) return -1;
  int n = 0;
  while (readdir(dir)) ++n;
  closedir(dir);
  return n;
}

// The lines of /proc/self/maps. Under AddressSanitizer its own allocator maps memory as the
// heap goes round (its quarantine): the count says nothing there, and none are given.
std::vector<std::string> mappings() {
  std::vector<std::string> lines;
#if !defined(__SANITIZE_ADDRESS__)
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) lines.push_back(line);
#endif
  return lines;
}

// Each mapping of after that before did not have, as a line "new map: ...".
void printNewMappings(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  for (const std::string& line : after)
    if (std::find(before.begin(), before.end(), line) == before.end()) printf("new map: %s\n", line.c_str());
}

// 1 after a line naming the call that did not return 0, else 0.
int failure(const char* call, uint16_t result, const CPRB& block) {
  if (result == 0) return 0;
  printf("%s result=%04X ret=%08X srv=%08X\n", call, result, block.orvretcode, block.orvservrc);
  return 1;
}

// One cycle: sign-on, one request, sign-off; the number of calls that did not return 0.
int cycle() {
  CPRB block;
  int failed = failure("signon", signOn(&block), block);
  char data[16] = "cycle", back[16];
  fillRequest(&block, "ROADECHO", functionCode('E', 'C'), 0, data, sizeof data, back, sizeof back);
  failed += failure("request", RMTREQ32(&block, nullptr), block);
  fillRequest(&block, "HUB", FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  failed += failure("signoff", RMTREQ32(&block, nullptr), block);
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int count = argc > 1 ? atoi(argv[1]) : 200;
  // The first cycles make what a process makes once (the trace pools' views, the thread
  // stacks the C library keeps for reuse).
  int failed = 0;
  for (int i = 0; i < WARM_UP_CYCLES; ++i) failed += cycle();
  // A sign-off waits for its dispatcher thread only so long; under load the thread may still
  // be ending when it returns. The counts are taken once it has ended.
  dispatcherWaitEnd(DISPATCHER_END_WAIT_MS);
  int threadsBefore = threads(), fdsBefore = entriesOf("/proc/self/fd");
  std::vector<std::string> mapsBefore = mappings();
  uint32_t poolBefore = attachState().poolUses;
  auto start = std::chrono::steady_clock::now();
  for (int i = WARM_UP_CYCLES; i < count; ++i) failed += cycle();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  dispatcherWaitEnd(DISPATCHER_END_WAIT_MS);
  std::vector<std::string> mapsAfter = mappings();
  printNewMappings(mapsBefore, mapsAfter);
  printf("threads=%d,%d fds=%d,%d maps=%d,%d ms=%lld failed=%d pool=%u,%u\n", threadsBefore,
         threads(), fdsBefore, entriesOf("/proc/self/fd"), int(mapsBefore.size()), int(mapsAfter.size()),
         (long long)ms.count(), failed, poolBefore, attachState().poolUses);
  return failed == 0 ? 0 : 1;
}
