// Teller figures: 8 clients (--clients) each repeat a unit of work (a hold on a random account, its
// balance one up, a new movement record, commit) on a file of 151-byte records with a unique
// and a duplicate index, 10^5 records loaded, every commit durable. Side by side on the same
// disk: this platform (sfteller processes through HUB to RECSRV), PostgreSQL on the loopback
// (libpq, synchronous_commit on; started here in a temporary directory when installed) and
// SQLite in process (WAL, synchronous=FULL). Printed: units per second, p50/p99 unit
// latency, point-read latency (a read without hold, before each unit; and by one client
// alone on the loaded file before the units), the slowest client against the fastest, and syncs per unit: the platform's those of its server
// process counted by perf while the tellers run (without perf, one client's in process over
// a file layer that counts every sync and write-through write), PostgreSQL's from pg_stat_wal,
// SQLite's through a VFS that counts xSync. The platform runs three times on the same loaded
// file: alone, with the tellers on a second workstation linked through LAN (the server's
// requests all cross the link), and as a primary with a backup paired on a second linked
// workstation (every "ET" answered once the backup has its record); the ratios of the last
// two to the first are printed. --platform-only 1 runs the first two alone.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/spawn.h"
#include "sharedfile/server/recordservice.h"
#include "sharedfile/server/recovery.h"
#include "tests/sharedfile/pair_journal.h"
#include "tests/sharedfile/bankdescription.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"
#include "tools/sfteller/teller_record.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set at most once per option in main, before a client starts. It is at least 1 and sizes the
// session switch, the per-client vectors and the number of tellers or threads.
int CLIENTS = 8;  // --clients

// One run's result. Latencies are in microseconds. A value left at 0 or -1 was not measured and
// prints as "-" in the two optional columns. The note says why a run failed or, beside good
// figures, what to know about them.
struct Figures {
  bool ok = false;
  std::string note;
  double unitsPerSecond = 0, p50 = 0, p99 = 0, readP50 = 0, slowestToFastest = 0, syncsPerUnit = -1;
  double idleReadP50 = 0;  // one client alone
  uint64_t units = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One unit's figures of a client: its latency and its point read's, in microseconds.
void noteUnit(std::vector<double>* units, std::vector<double>* reads, Clock::time_point readStart,
              Clock::time_point unitStart, Clock::time_point unitEnd) {
  // The read ends where the unit begins, so one time point serves both and the point read is not
  // part of the unit's latency.
  units->push_back(std::chrono::duration<double, std::micro>(unitEnd - unitStart).count());
  reads->push_back(std::chrono::duration<double, std::micro>(unitStart - readStart).count());
}

// Pools the samples of all clients, so the percentiles are those of every unit and not a mean of
// per-client percentiles. The rate divides by the seconds asked for, not by a measured time. The
// note, the sync count and the idle read are left as they were.
void summarize(Figures* f, const std::vector<std::vector<double>>& units, const std::vector<std::vector<double>>& reads,
               double seconds) {
  std::vector<double> all, allReads;
  size_t most = 0, least = SIZE_MAX;
  for (size_t c = 0; c < units.size(); ++c) {
    all.insert(all.end(), units[c].begin(), units[c].end());
    allReads.insert(allReads.end(), reads[c].begin(), reads[c].end());
    most = std::max(most, units[c].size());
    least = std::min(least, units[c].size());
  }
  f->units = all.size();
  f->unitsPerSecond = static_cast<double>(all.size()) / seconds;
  f->p50 = percentile(all, 0.50);
  f->p99 = percentile(all, 0.99);
  f->readP50 = percentile(allReads, 0.50);
  // A client without a single unit makes this 0. With 900 units for the slowest client and 1000
  // for the fastest it is 0.90. If nobody did a unit, most is 0 and the division is skipped.
  f->slowestToFastest = most ? static_cast<double>(least) / static_cast<double>(most) : 0;
  f->ok = !all.empty();
}


// The clients' threads end; their figures, and the syncs per unit when counted.
void finishClients(Figures* f, std::vector<std::thread>* threads, const std::vector<std::vector<double>>& units,
                   const std::vector<std::vector<double>>& reads, double seconds, bool failed, const char* failure,
                   uint64_t syncs) {
  // The clients fill their vectors without a lock, so the figures may be read only after every
  // thread has ended. A caller that has joined its threads itself must pass an empty vector.
  for (auto& t : *threads) t.join();
  summarize(f, units, reads, seconds);
  if (failed) {
    f->ok = false;
    f->note = failure;
  }
  // A count of 0 means that nothing was counted, and syncsPerUnit then stays at -1.
  if (f->units && syncs) f->syncsPerUnit = static_cast<double>(syncs) / static_cast<double>(f->units);
}

// ---- this platform ----


const char* const SERVER = "RECSRV01";

// A session slot for every teller beside the loading and reading clients.
std::string sessionSwitch() { return "/S:" + std::to_string(std::max(16, CLIENTS + 4)); }

// The workstation's RECSRV process: its program and its run directory.
int serverProcess(TestWorkstation& ws) {
  // The link in /proc/<pid>/exe is a resolved path, so the program's path has to be made canonical
  // before the two can be equal.
  std::error_code ec;
  fs::path program = fs::canonical(testProgram("RECSRV"), ec);
  // Several workstations may run the same program at once. The run directory in the environment
  // tells this one's server from the others.
  std::string mark = "ORV_RUNDIR=" + ws.runDirectory();
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The link of a process that has gone or belongs to someone else cannot be read. The error
    // code form then yields an empty path, which does not match, instead of throwing.
    if (fs::read_symlink(e.path() / "exe", ec) != program) continue;
    std::string environ = testReadFile(e.path().string() + "/environ");
    // The environment is a row of entries, each ended by a zero byte, and the loop steps from one
    // entry's start to the next.
    for (size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
      // The zero byte is part of the comparison, so that a run directory ending in "1" does not
      // match one ending in "12". The second comparison covers a last entry without its zero byte.
      if (environ.compare(at, mark.size() + 1, mark + '\0') == 0 || environ.compare(at, std::string::npos, mark) == 0)
        return std::stoi(name);
      // Without this exit, npos + 1 would wrap to 0 and the walk would begin again at the first
      // entry.
      if (environ.find('\0', at) == std::string::npos) break;
    }
  }
  return 0;
}

// The journal syncs of the server while the tellers run, counted by the kernel's tracepoints
// through perf (which counts, not traces: the server runs at its speed); 0 when perf is not
// there or may not count.
struct SyncCount {
  // Stays null when there is no server or no perf, and finish then returns 0 for "not counted".
  std::unique_ptr<TestChild> perf;
  std::string out;
  void start(TestWorkstation& ws) {
    int pid = serverProcess(ws);
    if (pid <= 0 || !fs::exists("/usr/bin/perf")) return;
    out = ws.directory() + "/perf.txt";
    // With -x, perf stat writes one comma-separated line per event to the file, the count first.
    // With -p it attaches to the running server, which need not be started under it.
    perf = std::make_unique<TestChild>("/usr/bin/perf", std::vector<std::string>{"stat", "-x,", "-o", out, "-e",
        "syscalls:sys_enter_fdatasync,syscalls:sys_enter_fsync", "-p", std::to_string(pid)}, ws.environment());
    // Nothing reports that perf has attached, so this pause lets it do so before the first
    // teller's commits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  uint64_t finish() {
    if (!perf) return 0;
    // An attached perf stat goes on until its target ends. The interrupt makes it write its counts
    // and exit, and the file is complete only after finish has waited for it.
    hostChildSignal(&perf->child, SIGINT);
    perf->finish();
    uint64_t total = 0;
    std::istringstream in(testReadFile(out));
    std::string line;
    while (std::getline(in, line)) {
      // Skips the heading and a line such as "<not counted>", which does not begin with a digit. A
      // line beginning "1234,," adds 1234, and the two events are summed.
      if (line.empty() || line[0] == '#' || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
      total += std::stoull(line.substr(0, line.find(',')));
    }
    return total;
  }
};

// The tellers on a workstation for seconds; the figures of their units.
Figures runTellers(TestWorkstation& ws, uint32_t records, double seconds) {
  Figures f;
  SyncCount syncs;
  // Counting starts before the first teller does, so no commit of a unit is missed.
  syncs.start(ws);
  std::string d = ws.directory() + "/";
  // All tellers are started before the first is waited for, so that they run side by side. Each
  // writes its own times file, numbered from 1, while the vectors count from 0.
  std::vector<std::unique_ptr<TestChild>> tellers;
  for (int c = 1; c <= CLIENTS; ++c) {
    std::string id = std::to_string(c);
    tellers.push_back(std::make_unique<TestChild>(
        "sfteller",
        std::vector<std::string>{"-s", SERVER, "teller", id, std::to_string(seconds), std::to_string(records),
                                 d + "log" + id, d + "times" + id, "0"},
        ws.environment()));
  }
  std::vector<std::vector<double>> units(CLIENTS), reads(CLIENTS);
  for (int c = 0; c < CLIENTS; ++c) {
    // A failed teller leaves a note but does not void the run: the units in its times file still
    // count, and the row prints with the note below it.
    if (tellers[c]->finish() != 0) f.note = "a teller failed";
    std::istringstream in(testReadFile(d + "times" + std::to_string(c + 1)));
    // Each entry is a kind and a time in nanoseconds: "U 2500000" becomes a unit of 2500.0
    // microseconds, and another kind is taken as a point read.
    std::string kind;
    double ns = 0;
    while (in >> kind >> ns) (kind == "U" ? units[c] : reads[c]).push_back(ns / 1000.0);
  }
  std::string note = f.note;
  summarize(&f, units, reads, seconds);
  f.note = note;
  // Asked for only after the last teller has exited, so the syncs of every unit are in the count.
  uint64_t counted = syncs.finish();
  if (counted && f.units) f.syncsPerUnit = static_cast<double>(counted) / static_cast<double>(f.units);
  return f;
}

// The server alone (pairing off). Its loaded file set, before any teller ran, is kept in
// loadedSet for the run with a backup.
Figures runPlatform(uint32_t records, double seconds, const std::string& loadedSet) {
  Figures f;
  TestWorkstation ws(workstationDescription({"RECSRV " + sessionSwitch() + " /B:840 /X:##"}) + TELLER_FILE_SET + "journal LOG.DAT 4096 4096\n");
  if (!ws.start()) {
    f.note = "the workstation did not start: " + ws.output();
    return f;
  }
  std::string out;
  auto loadStart = Clock::now();
  if (ws.run({"sfteller", "-s", SERVER, "load", "TELL", "1", std::to_string(records)}, &out) != 0) {
    f.note = "the load failed";
    return f;
  }
  std::fprintf(stderr, "platform: %u records loaded in %.1f s\n", records,
               std::chrono::duration<double>(Clock::now() - loadStart).count());
  // The files are copied between a stop and a new start, when no server is writing them. A stop
  // that fails ends the run, as the copy would also spoil the later runs that start from it.
  if (ws.stop() != 0) {
    f.note = "the workstation did not stop after the load: " + ws.output();
    return f;
  }
  copyFileSet(ws.directory(), loadedSet);
  if (!ws.start()) {
    f.note = "the workstation did not start again: " + ws.output();
    return f;
  }
  std::string d = ws.directory() + "/";
  // One client alone first, on the loaded file.
  std::vector<double> idle;
  // A failure here does not end the run: idle stays empty, percentile gives 0 and the column shows
  // "-".
  if (ws.run({"sfteller", "-s", SERVER, "reads", "TELL", "2", std::to_string(records), d + "idle"}) == 0) {
    std::istringstream in(testReadFile(d + "idle"));
    std::string kind;
    double ns = 0;
    while (in >> kind >> ns) idle.push_back(ns / 1000.0);
  }
  f = runTellers(ws, records, seconds);
  ws.stop();
  // Set only now, because the assignment from runTellers replaces the whole Figures, this field
  // included.
  f.idleReadP50 = percentile(idle, 0.5);
  return f;
}

// The same with a backup paired on a second workstation: both start from the loaded set (a
// load runs with journaling off, so a backup could not be given it record by record), the
// tellers wait until the backup is in step and run on the primary's workstation.
Figures runPaired(uint32_t records, double seconds, const std::string& loadedSet) {
  Figures f;
  RecordServerPair pair(sessionSwitch() + " /B:840", std::string(TELLER_FILE_SET) + "journal LOG.DAT 4096 4096\n");
  // The order matters: the two workstations are written first, then the loaded set is copied into
  // their directories, and only then are they started, so that both begin with the same records.
  if (!pair.write()) {
    f.note = "the pair could not be written";
    return f;
  }
  copyFileSet(loadedSet, pair.primary->directory());
  copyFileSet(loadedSet, pair.backup->directory());
  if (!pair.primary->start() || !pair.backup->start()) {
    f.note = "the pair did not start: " + pair.primary->output() + pair.backup->output();
    return f;
  }
  // The primary shakes hands with its backup once a client has opened its file set.
  std::string open = pair.primary->directory() + "/open.txt";
  // The stream is a temporary that ends with this statement, so the script is written out and
  // closed before sfteller reads it.
  std::ofstream(open) << "GF - - O\n";
  // The script is run again every 200 ms and its result is not looked at: the only sign of success
  // is backupInStep, and after 120 seconds the waiting ends without it.
  auto end = Clock::now() + std::chrono::seconds(120);
  while (!backupInStep(*pair.backup) && Clock::now() < end) {
    std::string answer;
    pair.primary->run({"sfteller", "-s", SERVER, "script", open}, &answer);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Asked again because the loop also ends when its time is up. Tellers started without the backup
  // in step would measure something other than commits that wait for it.
  if (!backupInStep(*pair.backup)) {
    f.note = "the backup did not come in step";
    return f;
  }
  f = runTellers(*pair.primary, records, seconds);
  // The figures are kept, but the note warns that some units may have been committed without the
  // backup.
  if (!backupInStep(*pair.backup)) f.note = "the backup fell out of step";
  pair.backup->stop();
  pair.primary->stop();
  return f;
}

// The tellers on a second workstation linked through LAN, the server with the loaded set on
// the first: every request and reply crosses the link. The tellers name the server as they do
// on its own workstation; their workstation places it on the other.
Figures runRemote(uint32_t records, double seconds, const std::string& loadedSet) {
  Figures f;
  LinkedPair ports;
  if (!linkedPair(&ports)) {
    f.note = "no ports for the link";
    return f;
  }
  std::string fileSet = std::string(TELLER_FILE_SET) + "journal LOG.DAT 4096 4096\n";
  // The 21 is the length of the line searched for, its newline included. The line must stand in
  // TELLER_FILE_SET exactly so: if find returned npos, replace would throw out_of_range. A change
  // to that text has to be made here too.
  fileSet.replace(fileSet.find("services RECSRV## 01\n"), 21, "services RECSRV## 01 02\n");
  TestWorkstation server(linkedWorkstationDescription(ports, false, {"RECSRV " + sessionSwitch() + " /B:840 /X:##"}) +
                         fileSet);
  TestWorkstation tellers(linkedWorkstationDescription(ports, true) + "server RECSRV## 01\n");
  if (!server.write()) {
    f.note = "the server's workstation could not be written: " + server.output();
    return f;
  }
  copyFileSet(loadedSet, server.directory());
  if (!server.start() || !tellers.start()) {
    f.note = "the linked workstations did not start: " + server.output() + tellers.output();
    return f;
  }
  // The link comes up a moment after both have started.
  std::string probe = tellers.directory() + "/probe";
  // A probe of a few reads is repeated until one succeeds, which shows that the link and the
  // server both answer. After 60 seconds the tellers are started regardless, and a failure then
  // shows in their figures.
  auto end = Clock::now() + std::chrono::seconds(60);
  while (tellers.run({"sfteller", "-s", SERVER, "reads", "TELL", "2", "10", probe}) != 0 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f = runTellers(tellers, records, seconds);
  tellers.stop();
  server.stop();
  return f;
}

// The platform's syncs per unit: the same unit served in process, over files that count.
std::atomic<uint64_t> platformSyncs{0};
// Guards writeThrough, which the replaced file methods below may use from more than one thread.
std::mutex throughMutex;
// The open handles that were opened write-through. A write on one of them returns only once its
// data is on the disk, so it costs as much as a sync and counts as one.
std::set<int> writeThrough;

uint32_t countingOpen(const char* path, uint32_t flags, int* handle) {
  uint32_t rc = hostFiles()->open(path, flags, handle);
  std::lock_guard<std::mutex> hold(throughMutex);
  if (rc == 0 && (flags & HOST_FILE_WRITE_THROUGH)) writeThrough.insert(*handle);
  return rc;
}
uint32_t countingWrite(int handle, const void* buffer, uint32_t size, uint64_t offset, uint32_t* done) {
  {
    // The lock covers only the look-up and is released before the write itself, so that counting
    // does not make writes wait for each other.
    std::lock_guard<std::mutex> hold(throughMutex);
    if (writeThrough.count(handle)) platformSyncs++;
  }
  return hostFiles()->writeAt(handle, buffer, size, offset, done);
}
uint32_t countingSync(int handle) {
  platformSyncs++;
  return hostFiles()->sync(handle);
}
uint32_t countingClose(int handle) {
  {
    std::lock_guard<std::mutex> hold(throughMutex);
    // Erased before the real close, because the system may give the same number to another file as
    // soon as the handle is closed. Erasing afterwards could remove the entry of that new file.
    writeThrough.erase(handle);
  }
  return hostFiles()->close(handle);
}
// A copy of the host's table with four methods replaced; the others still go straight to the host.
// It is static, so the pointer stays good for as long as a file layer uses it.
const HostFileMethods* countingFiles() {
  static HostFileMethods m = [] {
    HostFileMethods t = *hostFiles();
    t.open = countingOpen;
    t.writeAt = countingWrite;
    t.sync = countingSync;
    t.close = countingClose;
    return t;
  }();
  return &m;
}

// Serves one client's units by direct calls, without a server process. No other client's commit
// can share a sync with it. Returns -1, printed as "-", when the set-up fails or no unit succeeds.
double platformSyncsPerUnit(uint32_t records, uint32_t units) {
  std::string dir = fs::temp_directory_path() / ("bench_teller_syncs." + std::to_string(getpid()));
  fs::create_directories(dir);
  // The working directory belongs to the whole process, so nothing else may depend on relative
  // paths while this function runs.
  if (chdir(dir.c_str()) != 0) return -1;
  SharedFileDescription d;
  SfFile teller;
  teller.name = "TELLER";
  teller.path = "C:\\DATA\\TELLER";
  teller.recordLength = 151;
  SfIndex number, branch;
  // The key is the record number as eight digits. The branch behind it takes only 97 values, so
  // with 100000 records about 1031 share each one, and its index has to admit duplicates.
  number.name = "NUMBER";
  number.keyLength = 8;
  branch.name = "BRANCH";
  branch.kind = '1';
  branch.keyLength = 4;
  branch.keyOffset = 8;
  teller.indexes = {number, branch};
  d.files = {teller};
  d.views = {{"TELL", "TELLER", "NUMBER"}};
  d.services = {{"RECSRV##", {"01"}}};
  writeBankConfiguration(dir, d);
  double result = -1;
  {
    // These objects live in a block of their own, so that they are gone before the directory they
    // work on is removed.
    FileLayer layer;
    PageCache cache{};
    SharedFileConfiguration cfg;
    Journal journal;
    FileSet set;
    InitFileLayer(&layer, countingFiles(), DEFAULT_OPEN_FILE_LIMIT);
    layer.serverState = &journal.serverState;
    cfg.files = &layer;
    const char* args[] = {"RECSRV", "/B:840"};
    // Each step runs only if the one before it succeeded, and FreePageCache stands inside this
    // branch, so it is reached only for a cache that was set up.
    if (LoadConfiguration(&cfg, 2, args) == 0 && InitPageCache(&cache, &layer, MAX_PAGE_BUFFERS)) {
      PrepareFileSet(&set, &cfg, &layer, &cache, &journal);
      // The journal file must exist before it can be opened, and it is opened before the files of
      // the set are created.
      if (CreateJournalFile(&layer, "C:\\LOG.DAT", 4096, 4096) == 0 && JournalOpen(&journal, &layer, cfg) == 0 &&
          CreateFileSetFiles(&set) == 0) {
        layer.serving = true;
        SlotTable slots;
        InitSlots(&slots, cfg);
        RecordService svc;
        // The service is given the addresses of these three variables, not just their values, so
        // they stay in scope until it has been closed.
        uint8_t mode = MODE_ONLINE;
        uint32_t dispatch = 0;
        uint16_t interval = 54;
        InitRecordService(&svc, &set, &slots, &dispatch, &mode, &interval);
        OpenRecordService(&svc);
        uint8_t reply[512], parameter[26], replyParameter[26];
        // Sends one request as the server would receive it: a two-letter code, and an operator in
        // the first two bytes of a blank-filled parameter. All calls share the reply buffers, so a
        // reply lasts only until the next call.
        auto call = [&](const char* code, const char* op, const std::string& data) {
          std::memset(parameter, ' ', sizeof parameter);
          std::memcpy(parameter, op, 2);
          RecordRequest req{};
          req.code = RequestCode(code[0], code[1]);
          req.view = 0;
          req.parameter = parameter;
          req.parameterLength = 26;
          req.data = reinterpret_cast<const uint8_t*>(data.data());
          req.dataLength = static_cast<uint32_t>(data.size());
          req.reply = reply;
          req.replyCapacity = sizeof reply;
          req.replyParameter = replyParameter;
          req.replyParameterCapacity = 26;
          dispatch++;
          BeginFileRequest(&layer, sizeof reply);
          uint32_t rc = 0;
          ServeRecordRequest(&svc, &req, &rc);
          return rc;
        };
        call("OO", "  ", "");
        call("IL", "  ", "");
        call("BT", "  ", "");
        for (uint32_t n = 1; n <= records; ++n) call("IS", "  ", tellerRecord(n, n % 97, 0, 0));
        call("ET", "  ", "");
        call("HL", "  ", "");
        // A fixed seed picks the same accounts in every run, which keeps the count repeatable.
        std::mt19937 random(7);
        // Read after the load, so that creating the files and inserting the first records do not
        // count towards the units.
        uint64_t before = platformSyncs.load();
        uint32_t done = 0;
        for (uint32_t u = 0; u < units; ++u) {
          char key[16];
          // Gives 1 to records, the numbers that were loaded. The key needs its leading zeros to
          // match the index: account 42 is looked up as "00000042".
          uint32_t a = random() % records + 1;
          std::snprintf(key, sizeof key, "%08u", a);
          // The requests stop at the first that fails, and only a unit committed by its "ET" is
          // counted. Movement numbers rise with u from TELLER_MOVEMENT_BASE, so each is new to the
          // unique index.
          bool good = call("BT", "  ", "") == 0 && call("HU", "EQ", key) == 0 &&
                      call("RP", "  ", tellerRecord(a, a % 97, 1, 0)) == 0 &&
                      call("IS", "  ", tellerRecord(TELLER_MOVEMENT_BASE + u, a % 97, 1, a)) == 0 && call("ET", "  ", "") == 0;
          done += good ? 1 : 0;
        }
        if (done) result = static_cast<double>(platformSyncs.load() - before) / done;
        // Taken down in the reverse order of the set-up: the service, then the file set, then the
        // cache the set works through.
        CloseRecordService(&svc);
        ShutdownFiles(&set);
      }
      FreePageCache(&cache);
    }
  }
  if (chdir("/") != 0) return result;
  fs::remove_all(dir);
  return result;
}

// ---- PostgreSQL ----

std::string postgresBin() {
  // With the error code, a missing directory gives an empty walk instead of an exception, and the
  // empty result tells the caller to skip PostgreSQL.
  std::error_code ec;
  std::string best;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string bin = e.path().string() + "/bin";
    // Only a version with both programs will do. Paths are compared as text, so 16 is chosen over
    // 15.
    if (fs::exists(bin + "/initdb") && fs::exists(bin + "/pg_ctl") && bin > best) best = bin;
  }
  return best;
}

// A shell line run as the postgres user when this process is root (initdb refuses root).
int runShell(const std::string& line) {
  std::vector<std::string> argv;
  if (geteuid() == 0) argv = {"/usr/sbin/runuser", "-u", "postgres", "--", "/bin/sh", "-c", line};
  else argv = {"/bin/sh", "-c", line};
  // These pointers refer into the strings of argv, so they are taken only once argv is complete.
  // The null at the end closes the list for the new process.
  std::vector<const char*> args;
  for (auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  HostChild child{};
  if (hostSpawn(args[0], args.data(), nullptr, nullptr, &child) != 0) return -1;
  hostChildWait(&child, -1);
  int code = child.exitCode;
  hostChildRelease(&child);
  return code;
}

// Binding to port 0 lets the system choose a free port, and getsockname tells which. The socket is
// closed again so that the server can bind the number. Returns 0 on failure.
uint16_t freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Takes over the result and clears it whether good or bad, so the caller must not touch it
// afterwards. A null result counts as an error, since PQresultStatus reports it as fatal.
bool pgOk(PGresult* r) {
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "postgres: %s", PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

// The counter is cumulative, so callers take the difference of two readings. If the server does
// not have this column both readings are 0, and the run then shows no sync count.
uint64_t pgWalSyncs(PGconn* c) {
  PGresult* r = PQexec(c, "SELECT wal_sync FROM pg_stat_wal");
  uint64_t v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) ? std::strtoull(PQgetvalue(r, 0, 0), nullptr, 10) : 0;
  PQclear(r);
  return v;
}

Figures runPostgres(uint32_t records, double seconds) {
  Figures f;
  std::string bin = postgresBin();
  if (bin.empty()) {
    f.note = "skipped: PostgreSQL is not installed (/usr/lib/postgresql/*/bin)";
    return f;
  }
  char pattern[] = "/tmp/bench_teller_pg.XXXXXX";
  if (!mkdtemp(pattern)) return f;
  std::string dir = pattern;
  // mkdtemp makes a directory that only its owner may enter. When root made it, it must be handed
  // to postgres, the user under which initdb and the server will run.
  if (geteuid() == 0) {
    passwd* pw = getpwnam("postgres");
    if (!pw || chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      f.note = "skipped: no postgres user to run PostgreSQL as";
      fs::remove_all(dir);
      return f;
    }
  }
  uint16_t port = freePort();
  std::string data = dir + "/data";
  // The -w makes pg_ctl wait until the server accepts connections, and -k keeps its socket in the
  // temporary directory. The administrator's connection and one for each client must fit within
  // max_connections.
  bool started = runShell(bin + "/initdb -D " + data + " -A trust -U bench -E UTF8 >" + dir + "/initdb.log 2>&1") == 0 &&
                 runShell(bin + "/pg_ctl -D " + data + " -w -l " + dir + "/server.log -o \"-c listen_addresses=127.0.0.1 -p " +
                          std::to_string(port) + " -k " + dir +
                          " -c synchronous_commit=on -c fsync=on -c max_connections=40\" start >/dev/null 2>&1") == 0;
  // On failure the directory is left in place, because the note sends the reader to the logs in
  // it.
  if (!started) {
    f.note = "PostgreSQL did not start (see " + dir + ")";
    return f;
  }
  std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " user=bench dbname=postgres";
  PGconn* admin = PQconnectdb(conninfo.c_str());
  // VACUUM ANALYZE gives the planner its statistics, and CHECKPOINT writes out the pages of the
  // load, so that this work does not fall into the measured time. VACUUM cannot run inside a
  // transaction block, hence a call for each statement.
  bool ok = PQstatus(admin) == CONNECTION_OK &&
            pgOk(PQexec(admin, "CREATE TABLE teller (number integer PRIMARY KEY, branch integer NOT NULL, balance bigint NOT "
                               "NULL, of_account integer NOT NULL, filler char(119))")) &&
            pgOk(PQexec(admin, "CREATE INDEX teller_branch ON teller (branch)")) &&
            pgOk(PQexec(admin, ("INSERT INTO teller SELECT n, n % 97, 0, 0, '' FROM generate_series(1, " +
                                std::to_string(records) + ") n").c_str())) &&
            pgOk(PQexec(admin, "VACUUM ANALYZE teller")) && pgOk(PQexec(admin, "CHECKPOINT"));
  if (ok) {
    pgOk(PQprepare(admin, "read", "SELECT * FROM teller WHERE number = $1", 1, nullptr));
    std::vector<double> idle;
    std::mt19937 random(1);
    for (auto end = Clock::now() + std::chrono::seconds(2); Clock::now() < end;) {
      std::string a = std::to_string(random() % records + 1);
      const char* one[] = {a.c_str()};
      auto r0 = Clock::now();
      // The rows are fetched and the result released inside the timed span, as in the clients'
      // reads below.
      pgOk(PQexecPrepared(admin, "read", 1, one, nullptr, nullptr, 0));
      idle.push_back(std::chrono::duration<double, std::micro>(Clock::now() - r0).count());
    }
    f.idleReadP50 = percentile(idle, 0.5);
    // Read before the clients start, so the syncs of the load stay outside the difference.
    uint64_t syncsBefore = pgWalSyncs(admin);
    std::vector<std::vector<double>> units(CLIENTS), reads(CLIENTS);
    std::vector<std::thread> threads;
    // One failed client ends the run for all: the others see the flag before their next unit.
    std::atomic<bool> failed{false};
    for (int c = 0; c < CLIENTS; ++c) {
      // The client number is captured by value, since the loop goes on while the thread starts.
      // Each thread writes only units[c] and reads[c], so the vectors need no lock.
      threads.emplace_back([&, c] {
        PGconn* k = PQconnectdb(conninfo.c_str());
        if (PQstatus(k) != CONNECTION_OK) {
          failed = true;
          return;
        }
        // Prepared once per connection, so the units do not pay for parsing. A prepared statement
        // belongs to its connection, so every client makes its own.
        pgOk(PQprepare(k, "read", "SELECT * FROM teller WHERE number = $1", 1, nullptr));
        pgOk(PQprepare(k, "hold", "SELECT balance FROM teller WHERE number = $1 FOR UPDATE", 1, nullptr));
        pgOk(PQprepare(k, "replace", "UPDATE teller SET balance = $2 WHERE number = $1", 2, nullptr));
        pgOk(PQprepare(k, "insert", "INSERT INTO teller VALUES ($1, $2, 1, $3, '')", 3, nullptr));
        // Client 0 starts from seed 17 and client 1 from 7936. runSqlite uses the same formula, so
        // both databases draw the same accounts in the same order.
        std::mt19937 random(static_cast<uint32_t>(c) * 7919u + 17u);
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        uint32_t sequence = 0;
        while (Clock::now() < end && !failed) {
          std::string a = std::to_string(random() % records + 1);
          // Each client numbers its movements in a range of its own, so two clients cannot collide
          // on the primary key as long as each makes fewer than TELLER_MOVEMENT_BASE units.
          std::string key = std::to_string(TELLER_MOVEMENT_BASE * (c + 1) + ++sequence);
          std::string branch = std::to_string(std::stoul(a) % 97);
          const char* one[] = {a.c_str()};
          auto r0 = Clock::now();
          bool good = pgOk(PQexecPrepared(k, "read", 1, one, nullptr, nullptr, 0));
          auto u0 = Clock::now();
          good = good && pgOk(PQexec(k, "BEGIN"));
          // FOR UPDATE keeps the row locked until COMMIT, so two clients on the same account
          // cannot both raise the same old balance. The result does not go through pgOk because
          // the value must be copied out before PQclear.
          PGresult* held = PQexecPrepared(k, "hold", 1, one, nullptr, nullptr, 0);
          std::string balance = PQresultStatus(held) == PGRES_TUPLES_OK && PQntuples(held) ? PQgetvalue(held, 0, 0) : "0";
          PQclear(held);
          std::string next = std::to_string(std::stoull(balance) + 1);
          const char* two[] = {a.c_str(), next.c_str()};
          const char* three[] = {key.c_str(), branch.c_str(), a.c_str()};
          good = good && pgOk(PQexecPrepared(k, "replace", 2, two, nullptr, nullptr, 0)) &&
                 pgOk(PQexecPrepared(k, "insert", 3, three, nullptr, nullptr, 0)) && pgOk(PQexec(k, "COMMIT"));
          auto u1 = Clock::now();
          // A failed unit is not noted. Closing the connection below makes the server roll back
          // whatever the unit left open.
          if (!good) {
            failed = true;
            break;
          }
          noteUnit(&units[c], &reads[c], r0, u0, u1);
        }
        PQfinish(k);
      });
    }
    // Joined here and not in finishClients, because the syncs are read as an argument of that
    // call, hence before it begins. The vector is then cleared, as joining a thread twice throws.
    for (auto& t : threads) t.join();
    threads.clear();
    // The clients' WAL counts reach pg_stat_wal once their backends have flushed them.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    finishClients(&f, &threads, units, reads, seconds, failed, "a PostgreSQL client failed",
                  pgWalSyncs(admin) - syncsBefore);
  } else {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    f.note = std::string("PostgreSQL set-up failed: ") + PQerrorMessage(admin);
  }
  PQfinish(admin);
  // The server must have stopped, which -w waits for, before its files are removed. The fast mode
  // ends open sessions instead of waiting for them to leave.
  runShell(bin + "/pg_ctl -D " + data + " -m fast -w stop >/dev/null 2>&1");
  fs::remove_all(dir);
  return f;
}

// ---- SQLite ----

std::atomic<uint64_t> liteSyncs{0};
// SQLite keeps a pointer to a registered VFS, so it has to be an object that outlives every
// connection.
sqlite3_vfs countingVfs;
sqlite3_vfs* realVfs = nullptr;
// A method table of the real VFS beside its copy with a counting xSync. There is one for each
// different table, not for each file.
struct MethodTable {
  const sqlite3_io_methods* real;
  sqlite3_io_methods copy;
};
// Open files point into this array, so an entry is never moved or given back.
MethodTable tables[8];
int tableCount = 0;
std::mutex tableMutex;

int countSync(sqlite3_file* file, int flags) {
  liteSyncs++;
  // The file carries only the address of its method table. That address finds the entry, and the
  // entry gives the real xSync to pass the call on to.
  for (int i = 0; i < tableCount; ++i) {
    if (file->pMethods == &tables[i].copy) return tables[i].real->xSync(file, flags);
  }
  return SQLITE_IOERR;
}

int countingOpenFile(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  int rc = realVfs->xOpen(realVfs, name, file, flags, outFlags);
  // A file that did not open may have no method table, and there is then nothing to replace.
  if (rc != SQLITE_OK || !file->pMethods) return rc;
  std::lock_guard<std::mutex> hold(tableMutex);
  // Files of the same kind share one real table, so a later one usually finds the copy already
  // made.
  for (int i = 0; i < tableCount; ++i) {
    if (tables[i].real == file->pMethods) {
      file->pMethods = &tables[i].copy;
      return rc;
    }
  }
  // With the array full the file keeps its real table: it works as usual, but its syncs are not
  // counted.
  if (tableCount == 8) return rc;
  tables[tableCount].real = file->pMethods;
  // The whole table is copied first and xSync replaced in the copy, so reads, writes and locks go
  // directly to the real methods. The entry is counted only once it is complete.
  tables[tableCount].copy = *file->pMethods;
  tables[tableCount].copy.xSync = countSync;
  file->pMethods = &tables[tableCount++].copy;
  return rc;
}

bool liteExec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
  // The message was allocated by SQLite and must be released by it. Without an error the pointer
  // is null, which sqlite3_free accepts.
  sqlite3_free(error);
  return rc == SQLITE_OK;
}

Figures runSqlite(uint32_t records, double seconds) {
  Figures f;
  realVfs = sqlite3_vfs_find(nullptr);
  countingVfs = *realVfs;
  countingVfs.zName = "counting";
  countingVfs.xOpen = countingOpenFile;
  // The 0 registers it without making it the default, so only connections that ask for "counting"
  // by name use it.
  sqlite3_vfs_register(&countingVfs, 0);
  std::string dir = fs::temp_directory_path() / ("bench_teller_lite." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string path = dir + "/teller.db";
  auto open = [&](sqlite3** db) {
    bool ok = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "counting") == SQLITE_OK;
    sqlite3_busy_timeout(*db, 10000);
    return ok && liteExec(*db, "PRAGMA journal_mode=WAL") && liteExec(*db, "PRAGMA synchronous=FULL");
  };
  sqlite3* admin = nullptr;
  bool ok = open(&admin) &&
            liteExec(admin, "CREATE TABLE teller (number INTEGER PRIMARY KEY, branch INTEGER NOT NULL, balance INTEGER NOT "
                            "NULL, of_account INTEGER NOT NULL, filler TEXT)") &&
            liteExec(admin, "CREATE INDEX teller_branch ON teller (branch)") &&
            liteExec(admin, ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                             std::to_string(records) +
                             ") INSERT INTO teller SELECT x, x % 97, 0, 0, printf('%119s', '') FROM n")
                                .c_str());
  if (!ok) {
    f.note = "SQLite set-up failed";
    sqlite3_close(admin);
    return f;
  }
  // Taken after the load. What follows is counted in full, so syncs made by checkpoints during the
  // run are part of the figure as well.
  uint64_t before = liteSyncs.load();
  std::vector<std::vector<double>> units(CLIENTS), reads(CLIENTS);
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int c = 0; c < CLIENTS; ++c) {
    threads.emplace_back([&, c] {
      sqlite3* db = nullptr;
      if (!open(&db)) {
        failed = true;
        return;
      }
      sqlite3_stmt *read, *hold, *replace, *insert;
      sqlite3_prepare_v2(db, "SELECT * FROM teller WHERE number = ?", -1, &read, nullptr);
      sqlite3_prepare_v2(db, "SELECT balance FROM teller WHERE number = ?", -1, &hold, nullptr);
      sqlite3_prepare_v2(db, "UPDATE teller SET balance = ? WHERE number = ?", -1, &replace, nullptr);
      sqlite3_prepare_v2(db, "INSERT INTO teller VALUES (?, ?, 1, ?, printf('%119s', ''))", -1, &insert, nullptr);
      std::mt19937 random(static_cast<uint32_t>(c) * 7919u + 17u);
      auto end = Clock::now() + std::chrono::duration<double>(seconds);
      uint32_t sequence = 0;
      // Runs a statement to its end and discards its rows. The reset is needed on success and
      // failure alike: without it the statement could not take new values, and a read could keep
      // its snapshot open.
      auto step = [](sqlite3_stmt* s) {
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        }
        sqlite3_reset(s);
        return rc == SQLITE_DONE;
      };
      while (Clock::now() < end && !failed) {
        int64_t a = random() % records + 1;
        auto r0 = Clock::now();
        sqlite3_bind_int64(read, 1, a);
        bool good = step(read);
        // BEGIN IMMEDIATE takes the only write lock at once, so nobody can change the balance
        // between the read of it and the update. A try that ends in SQLITE_BUSY starts over with
        // another account, and its times are not noted.
        auto u0 = Clock::now();
        // A writer that waited its whole busy timeout tries again, as a teller would.
        if (good && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY) continue;
        sqlite3_bind_int64(hold, 1, a);
        int64_t balance = 0;
        // The column is read before the reset, after which the row is no longer available.
        if (sqlite3_step(hold) == SQLITE_ROW) balance = sqlite3_column_int64(hold, 0);
        sqlite3_reset(hold);
        sqlite3_bind_int64(replace, 1, balance + 1);
        sqlite3_bind_int64(replace, 2, a);
        // Computed in 64 bits, so the client's range cannot overflow before it is bound.
        sqlite3_bind_int64(insert, 1, int64_t{TELLER_MOVEMENT_BASE} * (c + 1) + ++sequence);
        sqlite3_bind_int64(insert, 2, a % 97);
        sqlite3_bind_int64(insert, 3, a);
        good = good && step(replace) && step(insert) && liteExec(db, "COMMIT");
        auto u1 = Clock::now();
        if (!good) {
          failed = true;
          break;
        }
        noteUnit(&units[c], &reads[c], r0, u0, u1);
      }
      // sqlite3_close refuses to close a connection that still has statements, so these go first.
      for (sqlite3_stmt* s : {read, hold, replace, insert}) sqlite3_finalize(s);
      sqlite3_close(db);
    });
  }
  // The 0 leaves the syncs out, because an argument would be read before the threads are joined.
  // The next line takes the count once every client has finished.
  finishClients(&f, &threads, units, reads, seconds, failed, "an SQLite client failed", 0);
  if (f.units) f.syncsPerUnit = static_cast<double>(liteSyncs.load() - before) / static_cast<double>(f.units);
  // This connection stays open throughout, so no client's close is the last one, which would
  // checkpoint the log. That work falls here, after the count has been taken.
  sqlite3_close(admin);
  fs::remove_all(dir);
  return f;
}

void printRow(const char* name, const Figures& f, const Figures* reference) {
  if (!f.ok) {
    std::printf("%-34s %s\n", name, f.note.empty() ? "failed" : f.note.c_str());
    return;
  }
  // Zero and negative values stand for "not measured" and become "-".
  auto optional = [](double v, const char* format) {
    char text[32] = "-";
    if (v > 0) std::snprintf(text, sizeof text, format, v);
    return std::string(text);
  };
  std::printf("%-34s %9.0f %9.0f %9.0f %9.1f %9s %9.2f %8s", name, f.unitsPerSecond, f.p50, f.p99, f.readP50,
              optional(f.idleReadP50, "%.1f").c_str(), f.slowestToFastest, optional(f.syncsPerUnit, "%.2f").c_str());
  // Ratios are printed only against a reference that ran. For the rate more is better, for the
  // reads less: 3000 units against 1500 show 2.00x, a read of 50 microseconds against 100 shows
  // 0.50x.
  if (reference && reference->ok) {
    std::printf("   %5.2fx %6.2fx", f.unitsPerSecond / reference->unitsPerSecond, f.readP50 / reference->readP50);
    if (f.idleReadP50 > 0 && reference->idleReadP50 > 0) std::printf(" %6.2fx", f.idleReadP50 / reference->idleReadP50);
  }
  std::printf("\n");
  if (!f.note.empty()) std::printf("%-34s (%s)\n", "", f.note.c_str());
}

std::string selfPath() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 15;
  uint32_t records = 100000;
  bool platformOnly = false;
  // Options come in pairs of name and value. A last word without a partner is not looked at, while
  // an unknown name in a pair ends the program with the usage text.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--records") == 0) records = static_cast<uint32_t>(std::atol(argv[i + 1]));
    else if (std::strcmp(argv[i], "--clients") == 0) CLIENTS = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--platform-only") == 0) platformOnly = std::atoi(argv[i + 1]) != 0;
    else {
      std::fprintf(stderr, "usage: bench_teller [--seconds S] [--records N] [--clients C] [--platform-only 1]\n");
      return 2;
    }
  }
  std::string self = selfPath();
  // The last argument keeps an ORV_BIN that is already set; otherwise the programs are looked for
  // beside this one.
  setenv("ORV_BIN", self.substr(0, self.rfind('/')).c_str(), 0);
  std::string loadedSet = testHomeDir() + "/loaded";
  // Must be the first run, as it writes the loaded set that runRemote and runPaired copy.
  Figures platform = runPlatform(records, seconds, loadedSet);
  std::fprintf(stderr, "platform done\n");
  Figures remote = runRemote(records, seconds, loadedSet);
  std::fprintf(stderr, "platform, tellers on another workstation done\n");
  Figures paired, postgres, sqlite;
  if (!platformOnly) {
    paired = runPaired(records, seconds, loadedSet);
    std::fprintf(stderr, "platform with a backup done\n");
    // Without perf: the syncs of one client alone, counted in process.
    if (platform.syncsPerUnit < 0) platform.syncsPerUnit = platformSyncsPerUnit(records, 2000);
    postgres = runPostgres(records, seconds);
    std::fprintf(stderr, "PostgreSQL done\n");
    sqlite = runSqlite(records, seconds);
    std::fprintf(stderr, "SQLite done\n");
  } else {
    // These runs keep ok at false, so their rows print this reason in place of figures.
    paired.note = postgres.note = sqlite.note = "not run (--platform-only)";
  }
  std::printf("\nteller units, %d clients, %u records of 151 bytes, %.0f s each\n", CLIENTS, records, seconds);
  std::printf("%-34s %9s %9s %9s %9s %9s %9s %8s   %s\n", "", "units/s", "p50 us", "p99 us", "read us", "idle rd",
              "min/max", "syncs/u", "against PostgreSQL: rate, read, idle read");
  printRow("platform (sfteller, HUB, RECSRV)", platform, &postgres);
  printRow("platform, tellers over LAN", remote, &postgres);
  printRow("platform, backup paired over LAN", paired, &postgres);
  printRow("PostgreSQL (libpq, loopback)", postgres, nullptr);
  printRow("SQLite (WAL, synchronous=FULL)", sqlite, &postgres);
  // A run is ok only with at least one unit, which is why the divisions below are made under this
  // test.
  if (platform.ok && paired.ok)
    std::printf("\nwith a backup against without: units/s %.0f / %.0f = %.2fx, p50 %.0f / %.0f us = %.2fx, p99 %.0f / %.0f us = %.2fx\n",
                paired.unitsPerSecond, platform.unitsPerSecond, paired.unitsPerSecond / platform.unitsPerSecond, paired.p50,
                platform.p50, paired.p50 / platform.p50, paired.p99, platform.p99, paired.p99 / platform.p99);
  if (platform.ok && remote.ok)
    std::printf("tellers over LAN against local: units/s %.0f / %.0f = %.2fx, p50 %.0f / %.0f us = %.2fx\n",
                remote.unitsPerSecond, platform.unitsPerSecond, remote.unitsPerSecond / platform.unitsPerSecond, remote.p50,
                platform.p50, remote.p50 / platform.p50);
  testRemoveOwnDirectories();
  return 0;
}
