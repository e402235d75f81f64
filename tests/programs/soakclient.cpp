// Test child of the soak tests: an application sending echo requests.
//   soakclient THREADS TIMEOUT COUNT SECONDS SERVERS
// Signs on, prints "signed on", then each of THREADS threads sends 64-byte echo requests
// with a time-out of TIMEOUT seconds to the names of SERVERS ("A,B,C") in turn, until it
// has sent COUNT requests or SECONDS have passed (0: no limit of that kind). A request
// whose result comes back more than LATE_MARGIN_MS after its time-out counts as late.
// At the end: "sent N ok N late N", one line "result R ret X srv Y count N" for each kind
// of failure, and "signoff RC". Exit code 0, 1 when the sign-on failed, 2 for bad usage.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/requests.h"
#include "tests/programs/fields.h"
#include "tools/echo/echo_block.h"

namespace {

constexpr int64_t LATE_MARGIN_MS = 15000;

using Clock = std::chrono::steady_clock;
using Failure = std::tuple<uint16_t, uint32_t, uint32_t>;

struct Tally {
  std::mutex lock;
  uint64_t sent = 0, ok = 0, late = 0;
  std::map<Failure, uint64_t> failures;
};

struct Plan {
  int timeout = 0;
  uint64_t count = 0;
  int64_t seconds = 0;
  std::vector<std::string> servers;
  Clock::time_point start;
};

bool oneRequest(const Plan& plan, const std::string& server, uint64_t index, Tally* tally) {
  char out[64], back[64];
  for (size_t i = 0; i < sizeof out; ++i) out[i] = static_cast<char>('a' + (index + i) % 26);
  std::memset(back, 0, sizeof back);
  CPRB block;
  fillRequest(&block, server.c_str(), FUNCTION_ECHO, static_cast<int16_t>(plan.timeout), out,
              sizeof out, back, sizeof back);
  Clock::time_point sentAt = Clock::now();
  uint16_t rc = RMTREQ32(&block, nullptr);
  int64_t tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sentAt).count();
  bool whole = rc == 0 && block.orvservrc == 0 && block.orvreplddlen == sizeof out &&
               std::memcmp(out, back, sizeof out) == 0;
  std::lock_guard<std::mutex> guard(tally->lock);
  ++tally->sent;
  if (tookMs > int64_t(plan.timeout) * 1000 + LATE_MARGIN_MS) ++tally->late;
  if (whole) ++tally->ok;
  else ++tally->failures[{rc, block.orvretcode, block.orvservrc}];
  return whole;
}

void sender(const Plan& plan, int thread, Tally* tally) {
  for (uint64_t i = 0; plan.count == 0 || i < plan.count; ++i) {
    if (plan.seconds > 0 && Clock::now() - plan.start >= std::chrono::seconds(plan.seconds)) return;
    oneRequest(plan, plan.servers[(thread + i) % plan.servers.size()], i, tally);
  }
}

uint16_t signOn(bool on) {
  CPRB block;
  char reply[6];
  fillRequest(&block, "HUB", on ? FUNCTION_IN : FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  block.orvrparm = reply;
  block.orvrparml = on ? sizeof reply : 0;
  return RMTREQ32(&block, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: soakclient THREADS TIMEOUT COUNT SECONDS SERVERS\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int threads = std::atoi(argv[1]);
  Plan plan;
  plan.timeout = std::atoi(argv[2]);
  plan.count = std::strtoull(argv[3], nullptr, 10);
  plan.seconds = std::atoll(argv[4]);
  for (const std::string& name : splitFields(argv[5]))
    if (!name.empty()) plan.servers.push_back(name);
  if (threads < 1 || plan.timeout < 1 || plan.servers.empty()) return 2;
  if (uint16_t rc = signOn(true)) {
    std::printf("signon %u\n", rc);
    return 1;
  }
  std::printf("signed on\n");
  plan.start = Clock::now();
  Tally tally;
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back(sender, std::cref(plan), t, &tally);
  for (std::thread& t : running) t.join();
  std::printf("sent %llu ok %llu late %llu\n", (unsigned long long)tally.sent,
              (unsigned long long)tally.ok, (unsigned long long)tally.late);
  for (const auto& [failure, count] : tally.failures)
    std::printf("result %04X ret %08X srv %08X count %llu\n", std::get<0>(failure),
                std::get<1>(failure), std::get<2>(failure), (unsigned long long)count);
  std::printf("signoff %u\n", signOn(false));
  return 0;
}
