// B-tree figures: inserts and point lookups per second at 10^4, 10^5 and 10^6 keys, for the
// shared-file server's B-tree (499 page buffers of 2 KB over an index file), beside
// std::multimap and SQLite (in process, a WITHOUT ROWID table on a file, the same keys in the
// same order, a page cache of the same bytes, no journal and no sync, as the B-tree has
// none). The ratio lines at the end compare each reference with the B-tree.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/datafiles.h"
#include "sharedfile/server/btree.h"

namespace {

// Gives each structure the same keys in the same shuffled order and times whole loads and single
// lookups separately. Tree and Sqlite wrap their libraries behind the same insert and find, so one
// template can build either of them for the lookups. Every benchmark reports its items processed;
// the reporter collects the resulting rates by benchmark name, and main finds them again by that
// name to print the ratios. Files live in one directory per process, which main removes at the
// end.
constexpr uint32_t KEY_BYTES = 8;
constexpr uint32_t BUFFERS = 499;
// 499 pages of 2048 bytes make 998 KiB, the figure handed to SQLite.
constexpr int64_t CACHE_KIB = BUFFERS * PAGE_BYTES / 1024;

std::string workDirectory() {
  // The directory is created on the first call only; the process number in its name keeps
  // simultaneous runs apart.
  static std::string dir = [] {
    std::string d = std::filesystem::temp_directory_path() / ("bench_btree." + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Distinct keys in a random order; big-endian numbers, so byte order is numeric order.
const std::vector<std::string>& keys(size_t n) {
  // Kept per size, so the shuffle is paid for once. References handed out stay valid because a
  // std::map does not move its elements when it grows.
  static std::map<size_t, std::vector<std::string>> made;
  auto& k = made[n];
  if (k.empty()) {
    std::vector<uint64_t> numbers(n);
    // The product is formed in 64 bits and does not wrap at these sizes, so the numbers are
    // distinct. Seeding the shuffle with n gives the same order on every call for that size.
    for (size_t i = 0; i < n; ++i) numbers[i] = i * 2654435761u;
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937_64(n));
    for (uint64_t v : numbers) {
      std::string key(KEY_BYTES, '\0');
      // The highest byte goes first: 2654435761, which is 9E3779B1 in hexadecimal, becomes 00 00
      // 00 00 9E 37 79 B1.
      for (uint32_t b = 0; b < KEY_BYTES; ++b) key[b] = static_cast<char>(v >> (56 - 8 * b));
      k.push_back(key);
    }
  }
  return k;
}

// The constructor works upwards from file layer to page cache to index. InsertEntry and
// SearchEqual are given only the cache, so they depend on the index selected there at the end of
// construction. The destructor closes the index while the cache still exists.
struct Tree {
  FileLayer layer;
  PageCache cache;
  IndexContext ctx;
  explicit Tree(const std::string& name) {
    InitFileLayer(&layer, hostFiles(), DEFAULT_OPEN_FILE_LIMIT);
    layer.serving = true;
    InitPageCache(&cache, &layer, BUFFERS);
    std::string path = workDirectory() + "/" + name;
    PrepareIndexContext(&ctx, path.c_str(), KEY_BYTES, false);
    FileIdentity id{"BENCH", 100, 1, 0, true, 0};
    CreateIndexFile(&cache, &ctx, id);
    SelectIndex(&cache, &ctx);
  }
  ~Tree() {
    CloseIndex(&cache, &ctx);
    FreePageCache(&cache);
  }
  void insert(const std::string& key, int32_t record) {
    bool already;
    InsertEntry(&cache, reinterpret_cast<const uint8_t*>(key.data()), record, &already);
  }
  // Records are numbered from 1 by the callers, so -1 cannot be mistaken for a stored one.
  int32_t find(const std::string& key) {
    bool found = false;
    int32_t record = 0;
    SearchEqual(&cache, reinterpret_cast<const uint8_t*>(key.data()), &found, &record);
    return found ? record : -1;
  }
};

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  explicit Sqlite(const std::string& name) {
    std::string path = workDirectory() + "/" + name;
    // Insert runs reuse one file name; without the removal the next run would find the table and
    // its rows already there.
    std::filesystem::remove(path);
    sqlite3_open(path.c_str(), &db);
    // A negative cache_size is a size in KiB rather than a number of pages. The table has to exist
    // before the two statements below can be prepared.
    std::string setup = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-" +
                        std::to_string(CACHE_KIB) +
                        "; CREATE TABLE t(k BLOB PRIMARY KEY, r INTEGER) WITHOUT ROWID;";
    sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO t VALUES(?, ?)", -1, &put, nullptr);
    sqlite3_prepare_v2(db, "SELECT r FROM t WHERE k = ?", -1, &get, nullptr);
  }
  ~Sqlite() {
    // Statements come first: sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    sqlite3_finalize(put);
    sqlite3_finalize(get);
    sqlite3_close(db);
  }
  // Groups a whole load into one transaction; otherwise each insert would be a transaction of its
  // own.
  void begin() { sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr); }
  void commit() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  void insert(const std::string& key, int32_t record) {
    // SQLITE_STATIC makes SQLite use the key's bytes without copying them, so the key must stay
    // alive until the step is done. The reset afterwards is needed before the statement can be
    // bound again.
    sqlite3_bind_blob(put, 1, key.data(), KEY_BYTES, SQLITE_STATIC);
    sqlite3_bind_int(put, 2, record);
    sqlite3_step(put);
    sqlite3_reset(put);
  }
  int32_t find(const std::string& key) {
    sqlite3_bind_blob(get, 1, key.data(), KEY_BYTES, SQLITE_STATIC);
    // The column is read before the reset, which ends access to the row.
    int32_t r = sqlite3_step(get) == SQLITE_ROW ? sqlite3_column_int(get, 0) : -1;
    sqlite3_reset(get);
    return r;
  }
};

void BM_Insert_BTree(benchmark::State& state) {
  const auto& k = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Creating the index file and closing it are part of the measured time; making the keys is
    // not.
    Tree tree("insert.IX1");
    for (size_t i = 0; i < k.size(); ++i) tree.insert(k[i], static_cast<int32_t>(i + 1));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(k.size()));
}

void BM_Insert_Multimap(benchmark::State& state) {
  const auto& k = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::multimap<std::string, int32_t> map;
    for (size_t i = 0; i < k.size(); ++i) map.emplace(k[i], static_cast<int32_t>(i + 1));
    // Keeps the compiler from discarding a map whose contents are never read.
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(k.size()));
}

void BM_Insert_Sqlite(benchmark::State& state) {
  const auto& k = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Sqlite db("insert.db");
    db.begin();
    for (size_t i = 0; i < k.size(); ++i) db.insert(k[i], static_cast<int32_t>(i + 1));
    // The commit and the closing of the database fall inside the timing.
    db.commit();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(k.size()));
}

// Lookups in a structure built once per size, outside the timing.
template <typename Structure>
Structure* built(size_t n, const char* name) {
  // The library may call a benchmark several times with growing iteration counts; keeping the
  // structure per size avoids loading it again each time.
  static std::map<size_t, std::unique_ptr<Structure>> made;
  auto& s = made[n];
  if (!s) {
    s = std::make_unique<Structure>(std::string(name) + std::to_string(n));
    const auto& k = keys(n);
    // Only Sqlite has begin and commit; with if constexpr the call is not compiled for Tree.
    if constexpr (std::is_same_v<Structure, Sqlite>) s->begin();
    for (size_t i = 0; i < k.size(); ++i) s->insert(k[i], static_cast<int32_t>(i + 1));
    if constexpr (std::is_same_v<Structure, Sqlite>) s->commit();
  }
  return s.get();
}

template <typename Find>
void lookups(benchmark::State& state, Find find) {
  const auto& k = keys(static_cast<size_t>(state.range(0)));
  // The fixed seed gives every structure the same sequence of keys. All of them are present, so
  // only successful lookups are measured; the cost of drawing a key is included for each structure
  // alike.
  std::mt19937 random(7);
  for (auto _ : state) benchmark::DoNotOptimize(find(k[random() % k.size()]));
  state.SetItemsProcessed(state.iterations());
}

void BM_Lookup_BTree(benchmark::State& state) {
  Tree* tree = built<Tree>(static_cast<size_t>(state.range(0)), "lookup.IX");
  lookups(state, [&](const std::string& key) { return tree->find(key); });
}

void BM_Lookup_Multimap(benchmark::State& state) {
  // Held here rather than through built(), because std::multimap has neither the constructor from
  // a name nor the two-argument insert that built() calls.
  static std::map<size_t, std::multimap<std::string, int32_t>> made;
  size_t n = static_cast<size_t>(state.range(0));
  auto& map = made[n];
  if (map.empty()) {
    const auto& k = keys(n);
    for (size_t i = 0; i < k.size(); ++i) map.emplace(k[i], static_cast<int32_t>(i + 1));
  }
  lookups(state, [&](const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? -1 : it->second;
  });
}

void BM_Lookup_Sqlite(benchmark::State& state) {
  Sqlite* db = built<Sqlite>(static_cast<size_t>(state.range(0)), "lookup.db");
  lookups(state, [&](const std::string& key) { return db->find(key); });
}

#define SIZES ->Arg(10000)->Arg(100000)->Arg(1000000)
BENCHMARK(BM_Insert_BTree) SIZES->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_Multimap) SIZES->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_Sqlite) SIZES->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup_BTree) SIZES;
BENCHMARK(BM_Lookup_Multimap) SIZES;
BENCHMARK(BM_Lookup_Sqlite) SIZES;

// Keeps each run's items per second, for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  // Picks up the rate that SetItemsProcessed leads to, then passes the runs on so that the usual
  // console table still appears.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nper second, B-tree against its references (reference / B-tree):\n");
  for (const char* what : {"Insert", "Lookup"}) {
    // These sizes, and the words in the loop above, must match SIZES and the benchmark function
    // names, or the lines are silently left out.
    for (const char* n : {"10000", "100000", "1000000"}) {
      auto rate = [&](const char* who) {
        // Compares only the beginning of the name, since MinTime adds a suffix to it. "10000" also
        // begins "100000", so the result relies on the map's sorted order: the exact size, when it
        // was run, comes before the longer ones.
        for (auto& [name, value] : reporter.rates) {
          if (name.rfind(std::string("BM_") + what + "_" + who + "/" + n, 0) == 0) return value;
        }
        return 0.0;
      };
      double tree = rate("BTree"), map = rate("Multimap"), sql = rate("Sqlite");
      // A B-tree run that was filtered out has rate 0; skipping it also avoids dividing by zero. A
      // ratio above 1 means the reference is faster: 3000000/s against 1000000/s prints 3.00x.
      if (tree <= 0) continue;
      std::printf("%s %8s keys: B-tree %10.0f/s  multimap %10.0f/s (%.2fx)  SQLite %10.0f/s (%.2fx)\n",
                  what, n, tree, map, map / tree, sql, sql / tree);
    }
  }
  std::filesystem::remove_all(workDirectory());
  benchmark::Shutdown();
  return 0;
}
