// The trace display's figures: a trace file of 100,000 records opened and grouped by each
// of the six index fields, beside ORVTRACF listing the same file in the same run; and a
// live pool followed at 10,000 records a second, beside the appends alone. Wall time and
// CPU time of each, and their ratios.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/own_namespace.h"
#include "host/msgqueue.h"
#include "host/objects.h"
#include "host/spawn.h"
#include "tests/display/display_fixture.h"
#include "trace/display/groups.h"
#include "trace/display/source.h"
#include "trace/display/view.h"

namespace {

// Times the trace display against two references measured in the same run. main writes one
// synthetic trace file, and grouping lists it with ORVTRACF, then opens and indexes it once per
// field, dividing each wall time by the listing's. follow then runs twice on a live pool, first
// with the appends alone and then with a reader thread that keeps a view up to date. The reader
// and the appending thread share the atomics, and the reader's other results are read only after
// the join.
constexpr uint32_t RECORDS = 100000;
constexpr uint32_t LENGTH = 394;
constexpr uint32_t RATE = 10000;
constexpr double FOLLOW_SECONDS = 3.0;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
// The default clock sums all threads of the process, which suits grouping; follow passes the
// thread clock so that reader and writer are charged separately.
double cpu(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
// RUSAGE_CHILDREN counts only children already waited for, so the second reading must follow
// hostChildWait. The microsecond sums may pass one second: 700,000 + 600,000 simply adds 1.3 s.
double childrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string bigFile(const std::string& path) {
  std::vector<std::string> records;
  records.reserve(RECORDS);
  // Each name is padded to 8 bytes with NULs, so the string below is built with an explicit
  // length; without it the copy would stop at the first NUL.
  const char* components[] = {"TELLER\0\0", "RECSRV\0\0", "HUB\0\0\0\0\0", "PRR3Q8\0\0", "MSREKV\0\0"};
  const char* codes[] = {"00000000", "01004C35", "01002A2A", "000000FF"};
  for (uint32_t i = 0; i < RECORDS; ++i) {
    FixtureRecord r;
    // The number wraps at 65,536, so the last record, 99,999, carries 34,463. The other fields
    // cycle with different periods: record 7 gets pc "01", component HUB, function "RQ ", code
    // "000000FF" and the numbers 1007 and 88.
    r.entry = uint16_t(i);
    r.pc = i % 3 == 0 ? "02" : "01";
    r.component = std::string(components[i % 5], 8);
    r.function = i % 2 ? "RQ " : "RP ";
    r.returnCode = codes[i % 4];
    r.data = cprbText("01TELLER  ", std::to_string(1000 + i % 40), "01RECSRV  ", std::to_string(88 + i % 7));
    records.push_back(recordBytes(r, LENGTH));
  }
  writeFixture(path, poolImage("ORVTRACE", RECORDS, LENGTH, records));
  return path;
}

void grouping(const std::string& file, const std::string& formatter) {
  std::printf("Opening and grouping a trace file of %u records of %u bytes\n", RECORDS, LENGTH);
  double listWall = now(), listCpu = childrenCpu();
  std::string out = file + ".FMT";
  std::string option = "/O:" + out;
  const char* argv[] = {formatter.c_str(), file.c_str(), option.c_str(), nullptr};
  const char* env[] = {nullptr};
  HostChild child{};
  if (hostSpawn(formatter.c_str(), argv, env, nullptr, &child) != 0) {
    std::printf("  ORVTRACF cannot be started\n");
    return;
  }
  hostChildWait(&child, -1);
  hostChildRelease(&child);
  listWall = now() - listWall;
  listCpu = childrenCpu() - listCpu;
  std::printf("  %-34s %8.1f ms wall %8.1f ms CPU (exit %d)\n", "reference: ORVTRACF lists it", listWall * 1e3,
              listCpu * 1e3, child.exitCode);
  for (uint32_t field = INDEX_WORKSTATION; field <= INDEX_DESTINATION; ++field) {
    // The source is opened afresh for every field, so each figure includes the open; printing and
    // sourceClose fall outside the timed span.
    double wall = now(), c = cpu();
    DisplaySource source;
    uint32_t verdict = 0;
    if (sourceOpenFile(file.c_str(), &source, &verdict) != 0) {
      std::printf("  open failed: %s\n", headerMessage(verdict));
      return;
    }
    std::vector<RecordGroup> groups = buildGroups(source, field);
    wall = now() - wall;
    c = cpu() - c;
    std::printf("  open + index on %-17s %8.1f ms wall %8.1f ms CPU  %3zu groups  %.2f x ORVTRACF's wall\n",
                indexFieldName(field), wall * 1e3, c * 1e3, groups.size(), wall / listWall);
    sourceClose(&source);
  }
}

// Appends at RATE records a second for FOLLOW_SECONDS; with a display, each notification
// is taken from the queue and the view follows it (the newest row formatted).
void follow(bool display, double* threadCpu, uint64_t* seen, double* lagMs) {
  TracePool pool{};
  TracePoolSetup setup{TRACE_POOL_MAPPING, TRACE_POOL_IDENTIFIER, "", 512, LENGTH, "BENCH001"};
  // On this return the outputs keep the caller's zeros, which is why main tests alone before
  // dividing by it.
  if (tracePoolOpen(setup, &pool) != 0) return;
  HostHandle mutex = hostCreateMutex(TRACE_POOL_MUTEX, false, nullptr);
  LivePool live;
  livePoolAttach(TRACE_POOL_MAPPING, TRACE_POOL_MUTEX, &live);
  std::atomic<bool> done{false};
  std::atomic<bool> ready{false};
  HostWindow window = 0;
  double readerCpu = 0;
  std::atomic<double> lastAppend{0}, lastSeen{0};
  std::thread reader([&] {
    double start = cpu(CLOCK_THREAD_CPUTIME_ID);
    if (display) {
      hostMessageQueueCreate(&window);
      DisplayView view;
      DisplaySource source;
      uint32_t verdict = 0;
      sourceOpenLive(&live, SOURCE_LIVE_TRACE, window, 1025, &source, &verdict);
      viewShowSource(&view, &source);
      ready = true;
      HostMessage m{};
      // Once done is set, the condition itself takes the next message without waiting, so queued
      // notifications are drained before the loop ends. A message of 0 marks that none is held,
      // and only then does the body wait for one.
      while (!done || hostGetMessage(window, &m, 0) == 0) {
        if (m.message == 0 && hostGetMessage(window, &m, 50) != 0) continue;
        if (viewNewRecord(&view, m.wParam, m.lParam)) {
          // Formatting the last shown row is part of the measured work, so it counts in the
          // reader's CPU time and comes before lastSeen is taken.
          viewRow(&view, uint32_t(view.shown.size() - 1));
          ++*seen;
          lastSeen = now();
        }
        m.message = 0;
      }
      viewReset(&view);
      hostMessageQueueDestroy(window);
    }
    // Without a display nothing else sets the flag, and the appending thread would spin on it
    // forever.
    ready = true;
    readerCpu = cpu(CLOCK_THREAD_CPUTIME_ID) - start;
  });
  while (!ready) std::this_thread::yield();
  std::string record = std::string(LENGTH, ' ');
  double start = now(), writerCpu = cpu(CLOCK_THREAD_CPUTIME_ID);
  uint64_t total = uint64_t(RATE * FOLLOW_SECONDS);
  for (uint64_t i = 0; i < total; ++i) {
    // Due times count from the start, not from the previous append, so a late append does not
    // delay the rest: record 15,000 is due at 1.5 s whatever happened before.
    double due = start + double(i) / RATE;
    while (now() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // The append and the advance of the write number happen under one hold of the mutex, so no
    // other holder sees one without the other.
    hostWaitObject(mutex, -1);
    tracePoolAppend(pool.view, record.data());
    tracePoolAdvanceWriteNo(pool.view);
    hostReleaseMutex(mutex);
    lastAppend = now();
  }
  writerCpu = cpu(CLOCK_THREAD_CPUTIME_ID) - writerCpu;
  // Gives the reader time to catch up before done is set; the writer's CPU time has already been
  // taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  reader.join();
  *threadCpu = writerCpu + readerCpu;
  *lagMs = display ? (lastSeen - lastAppend) * 1e3 : 0;
  livePoolDetach(&live, window);
  hostCloseHandle(mutex);
  tracePoolClose(&pool);
}

}  // namespace

int main(int, char** argv) {
  if (!enterOwnNamespace(argv)) return 2;
  char dir[] = "/tmp/orv-bench-display-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  std::string self(4096, '\0');
  // readlink adds no terminator and returns -1 on failure, so the string is cut to the returned
  // length, with -1 becoming 0 instead of a huge size.
  self.resize(size_t(std::max<ssize_t>(0, readlink("/proc/self/exe", self.data(), self.size()))));
  std::string formatter = self.substr(0, self.rfind('/')) + "/ORVTRACF";
  std::string file = bigFile(std::string(dir) + "/ORVTRC01.DAT");
  grouping(file, formatter);

  std::printf("Following a live pool at %u records a second for %.0f s\n", RATE, FOLLOW_SECONDS);
  double alone = 0, withDisplay = 0, lag = 0, ignored = 0;
  uint64_t none = 0, seen = 0;
  follow(false, &alone, &none, &ignored);
  follow(true, &withDisplay, &seen, &lag);
  std::printf("  %-34s %8.1f ms CPU\n", "reference: the appends alone", alone * 1e3);
  std::printf("  %-34s %8.1f ms CPU  %llu of %u records shown, last one %.1f ms after its append\n",
              "appends with the display following", withDisplay * 1e3, static_cast<unsigned long long>(seen),
              unsigned(RATE * FOLLOW_SECONDS), lag);
  // With 100 ms for the appends alone and 250 ms with the display, this prints 50.0 ms per second
  // and 2.50 x.
  std::printf("  display's CPU per second of following: %.1f ms (%.2f x the appends alone)\n",
              (withDisplay - alone) / FOLLOW_SECONDS * 1e3, alone > 0 ? withDisplay / alone : 0.0);
  // With an error code passed, a failed removal does not throw, and leaveOwnNamespace still runs.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  leaveOwnNamespace();
  return 0;
}
