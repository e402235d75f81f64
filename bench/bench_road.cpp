// The request road against plain sockets, all in one run: request/reply over an AF_UNIX
// socket between two processes (the reference), through one relay process in between, and
// the platform's round trip through HUB to the echo server, with the trace writer running and
// without it. Each at 0 bytes and 4 KB, from 1, 8 and 32 client processes that run at once
// for a fixed time; prints p50, p99 and requests per second, and the ratios to the direct
// socket of the same size and client count.
//
//   bench_road [--seconds S] [--clients 1,8,32] [--bytes 0,4096] [--roads direct,relay,...]
//
// Roads: direct, relay, traced (HUB, ORVTRACW, orvecho) and plain (HUB, orvecho).
// Clients are this program started again with a role; they report through files.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/own_namespace.h"
#include "host/spawn.h"
#include "runtime/requests.h"
#include "tests/programs/sign_on.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"
#include "tools/echo/echo_block.h"

namespace {

// The workstations' own directories, made by the parent once it runs in its namespace.
std::string homeDirectory;

}  // namespace

// The test support's view of the namespace: this program makes it itself (own_namespace.h),
// so it supplies these instead of the test programs' start-up.
const std::string& testRunDir() {
  static const std::string dir = std::getenv("ORV_RUNDIR") ? std::getenv("ORV_RUNDIR") : "";
  return dir;
}
const std::string& testHomeDir() { return homeDirectory; }
void testRemoveOwnDirectories() {
  std::error_code ec;
  if (!homeDirectory.empty()) std::filesystem::remove_all(homeDirectory, ec);
  leaveOwnNamespace();
}

namespace {

constexpr int WARM_UP_REQUESTS = 100;
constexpr size_t MAX_BYTES = 8192;

int64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void touch(const std::string& path, const std::string& text = "") {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return;
  fputs(text.c_str(), f);
  fclose(f);
}

std::string selfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "bench_road";
  path[n] = 0;
  return path;
}

std::vector<long> numberList(const char* text) {
  std::vector<long> out;
  for (const char* p = text; *p;) {
    out.push_back(strtol(p, const_cast<char**>(&p), 10));
    if (*p == ',') ++p;
    else if (*p) break;
  }
  return out;
}

// ---- Sockets: length-prefixed messages over SOCK_STREAM, so 0 bytes is a message too ----

bool readAll(int fd, void* to, size_t n) {
  char* p = static_cast<char*>(to);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= size_t(got);
  }
  return true;
}

bool writeAll(int fd, const void* from, size_t n) {
  const char* p = static_cast<const char*>(from);
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put <= 0) {
      if (put < 0 && errno == EINTR) continue;
      return false;
    }
    p += put;
    n -= size_t(put);
  }
  return true;
}

// One message: its 4-byte length, then the bytes; false at the end of the connection.
bool readMessage(int fd, char* buffer, uint32_t* length) {
  if (!readAll(fd, length, 4) || *length > MAX_BYTES) return false;
  return readAll(fd, buffer + 4, *length);
}

int listenAt(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    perror("listen");
    exit(2);
  }
  return fd;
}

int connectTo(const std::string& path) {
  for (int tries = 0; tries < 2000; ++tries) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    usleep(1000);
  }
  perror("connect");
  exit(2);
}

// Echo server: answers every message of every connection, until all have ended.
int serveEcho(const std::string& path) {
  int listener = listenAt(path);
  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  std::vector<char> buffer(MAX_BYTES + 4);
  bool accepted = false;
  while (!accepted || fds.size() > 1) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = fds.size(); i-- > 0;) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == listener) {
        fds.push_back({accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
        accepted = true;
        continue;
      }
      uint32_t length = 0;
      if (!readMessage(fds[i].fd, buffer.data(), &length) ||
          !writeAll(fds[i].fd, (memcpy(buffer.data(), &length, 4), buffer.data()), 4 + length)) {
        close(fds[i].fd);
        fds.erase(fds.begin() + long(i));
      }
    }
  }
  return 0;
}

// Relay: every client connection gets one to the server; messages pass through both ways.
int serveRelay(const std::string& path, const std::string& serverPath) {
  int listener = listenAt(path);
  std::map<int, int> peer;
  std::vector<char> buffer(MAX_BYTES + 4);
  bool accepted = false;
  while (!accepted || !peer.empty()) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const auto& entry : peer) fds.push_back({entry.first, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (const pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (p.fd == listener) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int server = connectTo(serverPath);
        peer[client] = server;
        peer[server] = client;
        accepted = true;
        continue;
      }
      auto it = peer.find(p.fd);
      if (it == peer.end()) continue;
      uint32_t length = 0;
      int other = it->second;
      if (!readMessage(p.fd, buffer.data(), &length) ||
          !writeAll(other, (memcpy(buffer.data(), &length, 4), buffer.data()), 4 + length)) {
        peer.erase(p.fd);
        peer.erase(other);
        close(p.fd);
        close(other);
      }
    }
  }
  return 0;
}

// ---- Clients: sign on or connect, warm up, report ready, run from "go" for the time ----

struct ClientPlan {
  std::string dir;  // where ready.N, go and out.N are
  int index;
  size_t bytes;
  double seconds;
};

void waitForGo(const ClientPlan& plan) {
  touch(plan.dir + "/ready." + std::to_string(plan.index));
  while (!exists(plan.dir + "/go")) usleep(500);
}

void report(const ClientPlan& plan, const std::vector<uint32_t>& latencies, bool ok) {
  std::string path = plan.dir + "/out." + std::to_string(plan.index);
  FILE* f = fopen((path + ".tmp").c_str(), "wb");
  if (!f) return;
  uint32_t count = ok ? uint32_t(latencies.size()) : UINT32_MAX;
  fwrite(&count, sizeof count, 1, f);
  if (ok) fwrite(latencies.data(), sizeof(uint32_t), latencies.size(), f);
  fclose(f);
  rename((path + ".tmp").c_str(), path.c_str());
}

template <typename Once>
int runClient(const ClientPlan& plan, Once once) {
  for (int i = 0; i < WARM_UP_REQUESTS; ++i)
    if (!once()) {
      report(plan, {}, false);
      return 1;
    }
  std::vector<uint32_t> latencies;
  latencies.reserve(1 << 20);
  waitForGo(plan);
  int64_t end = nowNs() + int64_t(plan.seconds * 1e9);
  bool ok = true;
  for (int64_t t = nowNs(); t < end && ok;) {
    ok = once();
    int64_t after = nowNs();
    latencies.push_back(uint32_t(std::min<int64_t>(after - t, UINT32_MAX)));
    t = after;
  }
  report(plan, latencies, ok);
  return ok ? 0 : 1;
}

int socketClient(const ClientPlan& plan, const std::string& path) {
  int fd = connectTo(path);
  std::vector<char> out(MAX_BYTES + 4, 'q'), back(MAX_BYTES + 4);
  uint32_t length = uint32_t(plan.bytes);
  memcpy(out.data(), &length, 4);
  int rc = runClient(plan, [&] {
    uint32_t got = 0;
    return writeAll(fd, out.data(), 4 + plan.bytes) && readMessage(fd, back.data(), &got) &&
           got == length;
  });
  close(fd);
  return rc;
}

void signOff() {
  CPRB block;
  fillRequest(&block, "HUB", FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  RMTREQ32(&block, nullptr);
}

int platformClient(const ClientPlan& plan) {
  // What the library prints for a client (its pc id) would only clutter the table.
  if (!freopen("/dev/null", "w", stdout)) return 2;
  CPRB signOnBlock;
  if (signOn(&signOnBlock) != 0) {
    report(plan, {}, false);
    return 1;
  }
  std::vector<char> out(plan.bytes + 1, 'q'), back(plan.bytes + 1);
  int rc = runClient(plan, [&] {
    CPRB block;
    fillRequest(&block, ECHO_SERVER_NAME, FUNCTION_ECHO, 0, out.data(), uint16_t(plan.bytes),
                back.data(), uint16_t(plan.bytes));
    // A client that names itself, under a name no server holds: the send looks the name up.
    std::memcpy(block.orvresource_origin, "ROADCLNT", 8);
    return RMTREQ32(&block, nullptr) == 0 && block.orvreplddlen == plan.bytes;
  });
  signOff();
  return rc;
}

// ---- The parent ----

struct Figures {
  bool ok = false;
  double p50us = 0, p99us = 0, perSecond = 0;
};

// Starts count clients of the role, lets them go together and gathers their figures.
Figures runClients(const std::string& role, const std::string& target, int count, size_t bytes,
                   double seconds, const char* const* env) {
  char pattern[] = "/tmp/bench-road-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string self = selfPath();
  std::vector<HostChild> children(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> args = {self, role, dir, std::to_string(i), std::to_string(bytes),
                                     std::to_string(seconds), target};
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    if (hostSpawn(self.c_str(), argv.data(), env, nullptr, &children[size_t(i)]) != 0) {
      fprintf(stderr, "cannot start a client\n");
      exit(2);
    }
  }
  Figures f;
  bool ready = false;
  for (int waited = 0; waited < 120000 && !ready; ++waited) {
    ready = true;
    for (int i = 0; i < count && ready; ++i)
      ready = exists(dir + "/ready." + std::to_string(i)) || exists(dir + "/out." + std::to_string(i));
    if (!ready) usleep(1000);
  }
  touch(dir + "/go");
  std::vector<uint32_t> all;
  bool ok = ready;
  for (HostChild& child : children) {
    hostChildWait(&child, -1);
    ok = ok && child.exitCode == 0;
    hostChildRelease(&child);
  }
  for (int i = 0; i < count; ++i) {
    std::string path = dir + "/out." + std::to_string(i);
    FILE* in = fopen(path.c_str(), "rb");
    uint32_t n = UINT32_MAX;
    if (!in || fread(&n, sizeof n, 1, in) != 1 || n == UINT32_MAX) {
      ok = false;
    } else {
      size_t at = all.size();
      all.resize(at + n);
      if (fread(all.data() + at, sizeof(uint32_t), n, in) != n) ok = false;
    }
    if (in) fclose(in);
    unlink(path.c_str());
    unlink((dir + "/ready." + std::to_string(i)).c_str());
  }
  unlink((dir + "/go").c_str());
  rmdir(dir.c_str());
  if (!ok || all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.ok = true;
  f.p50us = all[all.size() / 2] / 1000.0;
  f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  f.perSecond = double(all.size()) / seconds;
  return f;
}

struct Row {
  std::string road;
  size_t bytes;
  int clients;
  Figures figures;
};

// A server process of the socket roads, running until its clients have gone.
struct SocketServer {
  HostChild child = {-1, 0, 0, false};
  SocketServer(const std::string& role, const std::string& path, const std::string& extra) {
    std::string self = selfPath();
    const char* argv[] = {self.c_str(), role.c_str(), path.c_str(), extra.c_str(), nullptr};
    if (hostSpawn(self.c_str(), argv, nullptr, nullptr, &child) != 0) exit(2);
  }
  ~SocketServer() {
    if (hostChildWait(&child, 2000) != 0) {
      hostChildSignal(&child, SIGKILL);
      hostChildWait(&child, -1);
    }
    hostChildRelease(&child);
  }
};

void runSocketRoad(const std::string& road, const std::vector<long>& sizes,
                   const std::vector<long>& clients, double seconds, std::vector<Row>* rows) {
  for (long bytes : sizes)
    for (long n : clients) {
      char pattern[] = "/tmp/bench-road-sock-XXXXXX";
      std::string dir = mkdtemp(pattern);
      std::string echo = dir + "/echo", relay = dir + "/relay";
      Figures f;
      {
        SocketServer server("--serve-echo", echo, "");
        std::unique_ptr<SocketServer> relayServer;
        if (road == "relay") relayServer = std::make_unique<SocketServer>("--serve-relay", relay, echo);
        f = runClients("--socket-client", road == "relay" ? relay : echo, int(n), size_t(bytes),
                       seconds, nullptr);
      }
      unlink(echo.c_str());
      unlink(relay.c_str());
      rmdir(dir.c_str());
      rows->push_back({road, size_t(bytes), int(n), f});
    }
}

void runPlatformRoad(const std::string& road, const std::vector<long>& sizes,
                     const std::vector<long>& clients, double seconds, std::vector<Row>* rows) {
  std::vector<std::string> programs = {"orvecho"};
  if (road == "traced") programs.insert(programs.begin(), "ORVTRACW");
  TestWorkstation workstation{workstationDescription(programs)};
  if (!workstation.start()) {
    fprintf(stderr, "the workstation did not start:\n%s\n", workstation.output().c_str());
    testRemoveOwnDirectories();
    exit(2);
  }
  for (long bytes : sizes)
    for (long n : clients)
      rows->push_back({road, size_t(bytes), int(n),
                       runClients("--platform-client", "", int(n), size_t(bytes), seconds,
                                  workstation.environment())});
  workstation.stop();
}

void printTable(const std::vector<Row>& rows) {
  const char* titles[] = {"direct", "AF_UNIX socket, two processes", "relay",
                          "AF_UNIX, one relay process", "traced", "platform, trace writer running",
                          "plain", "platform, no trace writer"};
  auto titleOf = [&](const std::string& road) {
    for (size_t i = 0; i < 8; i += 2)
      if (road == titles[i]) return titles[i + 1];
    return road.c_str();
  };
  printf("\n%-32s %6s %7s %9s %9s %10s %10s %10s\n", "road", "bytes", "clients", "p50 us",
         "p99 us", "req/s", "p50/direct", "req/s/dir");
  for (const Row& r : rows) {
    const Row* direct = nullptr;
    for (const Row& d : rows)
      if (d.road == "direct" && d.bytes == r.bytes && d.clients == r.clients) direct = &d;
    if (!r.figures.ok) {
      printf("%-32s %6zu %7d   failed\n", titleOf(r.road), r.bytes, r.clients);
      continue;
    }
    printf("%-32s %6zu %7d %9.1f %9.1f %10.0f", titleOf(r.road), r.bytes, r.clients,
           r.figures.p50us, r.figures.p99us, r.figures.perSecond);
    if (direct && direct->figures.ok)
      printf(" %10.2f %10.2f", r.figures.p50us / direct->figures.p50us,
             r.figures.perSecond / direct->figures.perSecond);
    printf("\n");
  }
}

int childRole(int argc, char** argv) {
  std::string role = argv[1];
  if (role == "--serve-echo") return serveEcho(argv[2]);
  if (role == "--serve-relay") return serveRelay(argv[2], argv[3]);
  if (argc < 7) return 2;
  ClientPlan plan{argv[2], atoi(argv[3]), size_t(atol(argv[4])), atof(argv[5])};
  if (role == "--socket-client") return socketClient(plan, argv[6]);
  if (role == "--platform-client") return platformClient(plan);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strncmp(argv[1], "--serve", 7) == 0) return childRole(argc, argv);
  if (argc > 1 && strstr(argv[1], "-client")) return childRole(argc, argv);
  double seconds = 1.0;
  std::vector<long> clients = {1, 8, 32}, sizes = {0, 4096};
  std::vector<std::string> roads = {"direct", "relay", "traced", "plain"};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    else if (strcmp(argv[i], "--clients") == 0) clients = numberList(argv[i + 1]);
    else if (strcmp(argv[i], "--bytes") == 0) sizes = numberList(argv[i + 1]);
    else if (strcmp(argv[i], "--roads") == 0) {
      roads.clear();
      std::string list = argv[i + 1];
      for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        roads.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      fprintf(stderr, "usage: bench_road [--seconds S] [--clients 1,8,32] [--bytes 0,4096] "
                      "[--roads direct,relay,traced,plain]\n");
      return 2;
    }
  }
  for (long b : sizes)
    if (b < 0 || size_t(b) > MAX_BYTES) return 2;
  if (!enterOwnNamespace(argv)) return 2;
  char home[] = "/tmp/orv-bench-road-XXXXXX";
  if (!mkdtemp(home)) {
    leaveOwnNamespace();
    return 2;
  }
  homeDirectory = home;
  // The workstation harness finds the programs beside this one.
  std::string self = selfPath();
  setenv("ORV_BIN", self.substr(0, self.rfind('/')).c_str(), 0);
  std::vector<Row> rows;
  for (const std::string& road : roads) {
    if (road == "direct" || road == "relay") runSocketRoad(road, sizes, clients, seconds, &rows);
    else runPlatformRoad(road, sizes, clients, seconds, &rows);
    fprintf(stderr, "%s done\n", road.c_str());
  }
  printTable(rows);
  testRemoveOwnDirectories();
  return 0;
}
