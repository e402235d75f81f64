// Recovery figures: the start-up recovery of a file set whose server died after 10^4, 10^5
// and 10^6 committed inserts with no checkpoint, so that every journal record is redone and
// both indexes are rebuilt from the data file. Beside it, the reference: one sequential read
// of the same journal in 64 KB pieces, the least any replay must do. The ratio lines at the
// end say how many such reads one recovery costs. Files without syncs, as the page cache
// holds them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sharedfile/server/recovery.h"
#include "tests/sharedfile/bankdescription.h"

namespace {

namespace fs = std::filesystem;

// The real files without write-through and without syncs.
uint32_t openPlain(const char* path, uint32_t flags, int* handle) {
  return hostFiles()->open(path, flags & ~HOST_FILE_WRITE_THROUGH, handle);
}
uint32_t noSync(int) { return 0; }
const HostFileMethods* plainFiles() {
  static HostFileMethods m = [] {
    HostFileMethods t = *hostFiles();
    t.open = openPlain;
    t.sync = noSync;
    return t;
  }();
  return &m;
}

std::string root() {
  static std::string dir = fs::temp_directory_path() / ("bench_recovery." + std::to_string(getpid()));
  return dir;
}

struct Server {
  FileLayer layer;
  PageCache cache{};
  SharedFileConfiguration cfg;
  Journal journal;
  FileSet set;
  Server() {
    InitFileLayer(&layer, plainFiles(), DEFAULT_OPEN_FILE_LIMIT);
    layer.serverState = &journal.serverState;
    cfg.files = &layer;
    const char* args[] = {"RECSRV"};
    if (LoadConfiguration(&cfg, 1, args) != 0) std::abort();
    InitPageCache(&cache, &layer, MAX_PAGE_BUFFERS);
    PrepareFileSet(&set, &cfg, &layer, &cache, &journal);
  }
  ~Server() {
    abandonFiles(&layer, &journal, &cfg, &set);
    FreePageCache(&cache);
  }
};

// A set whose server died after n committed inserts, kept in its own directory.
std::string crashedSet(size_t n) {
  std::string dir = root() + "/crashed" + std::to_string(n);
  if (fs::exists(dir)) return dir;
  fs::create_directories(dir);
  if (chdir(dir.c_str()) != 0) std::abort();
  writeBankConfiguration(dir);
  Server s;
  if (CreateJournalFile(&s.layer, "C:\\LOG.DAT", 4096, 4096) || JournalOpen(&s.journal, &s.layer, s.cfg) ||
      CreateFileSetFiles(&s.set)) {
    std::abort();
  }
  s.layer.serving = true;
  for (size_t i = 0; i < n; ++i) {
    char record[101];
    std::snprintf(record, sizeof record, "%08zu%-20zu%-72s", i * 7919 % 100000000, i % 5000, "HOLDER");
    uint32_t unit = 0;
    if (InsertRecord(&s.set, 0, ACCOUNTS, record, 100, &unit)) std::abort();
    if (i % 100 == 99 && CommitUnit(&s.set, 0)) std::abort();
  }
  CommitUnit(&s.set, 0);
  return dir;  // the server dies here: nothing is closed or checkpointed
}

// A fresh copy of the crashed set, made current.
void restore(const std::string& from) {
  std::string to = root() + "/work";
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
  if (chdir(to.c_str()) != 0) std::abort();
}

std::map<size_t, double> recoveryTimes, readTimes;

void BM_Recovery(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::string set = crashedSet(n);
  uint32_t redone = 0;
  for (auto _ : state) {
    state.PauseTiming();
    restore(set);
    state.ResumeTiming();
    Server s;
    RecoveryResult r;
    if (StartFileSet(&s.set, RecoveryReport{}, &r) != 0) state.SkipWithError("recovery failed");
    redone = r.redone;
  }
  state.counters["redone"] = redone;
  state.counters["journal_MB"] = static_cast<double>(fs::file_size(set + "/LOG.DAT")) / 1e6;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_JournalRead(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::string set = crashedSet(n);
  std::vector<uint8_t> chunk(65536);
  for (auto _ : state) {
    int handle = -1;
    if (hostFiles()->open((set + "/LOG.DAT").c_str(), HOST_FILE_READ_ONLY, &handle)) std::abort();
    uint64_t offset = 0;
    uint32_t done = 0;
    do {
      hostFiles()->readAt(handle, chunk.data(), 65536, offset, &done);
      offset += done;
    } while (done == 65536);
    hostFiles()->close(handle);
    benchmark::DoNotOptimize(offset);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_Recovery)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_JournalRead)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Keeps each run's real time per iteration for the ratio lines.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      size_t slash = name.find('/');
      size_t n = std::stoul(name.substr(slash + 1));
      double ms = r.GetAdjustedRealTime();
      (name.rfind("BM_Recovery", 0) == 0 ? recoveryTimes : readTimes)[n] = ms;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (auto& [n, ms] : recoveryTimes) {
    if (readTimes.count(n) && readTimes[n] > 0) {
      std::printf("ratio recovery / journal read at %zu records: %.1f (%.1f ms against %.2f ms)\n", n,
                  ms / readTimes[n], ms, readTimes[n]);
    }
  }
  fs::remove_all(root());
  return 0;
}
