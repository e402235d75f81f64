// The request road against plain sockets, all in one run: request/reply over an AF_UNIX
// socket between two processes (the reference), over TCP on loopback, through one relay
// process in between, the platform's round trip through HUB to the echo server, with the
// trace writer running and without it, and to the echo server on another workstation linked
// through the two LANs. Each at 0 bytes and 4 KB, from 1, 8 and 32 client processes that run at once
// for a fixed time; prints p50, p99 and requests per second, and the ratios to the direct
// socket of the same size and client count.
//
//   bench_road [--seconds S | --requests N] [--hold S] [--clients 1,8,32] [--bytes 0,4096]
//              [--roads direct,relay,...]
//
// --requests: each client sends N requests (after its warm-up) instead of running for a
// time; --hold: the remote road waits S seconds once its workstations are linked, before its
// clients start, so that strace or perf can be attached to their programs.
//
// Roads: direct, tcp, relay, traced (HUB, ORVTRACW, orvecho), plain (HUB, orvecho) and
// remote (client on 01 with HUB and LAN, linked by key to 02 with HUB, LAN and orvecho).
// Below the table, the remote road against the local one (plain) and the TCP hop.
// Clients are this program started again with a role; they report through files.
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include "host/sockets.h"
#include "host/spawn.h"
#include "runtime/requests.h"
#include "tests/programs/sign_on.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"
#include "tools/echo/echo_block.h"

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

// "tcp:PORT" is 127.0.0.1:PORT, anything else an AF_UNIX path.
bool tcpAddress(const std::string& path, sockaddr_in* a) {
  if (path.rfind("tcp:", 0) != 0) return false;
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_port = htons(uint16_t(atoi(path.c_str() + 4)));
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return true;
}

void noDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int listenAt(const std::string& path) {
  sockaddr_in in;
  if (tcpAddress(path, &in)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(fd, 64) != 0) {
      perror("listen");
      exit(2);
    }
    return fd;
  }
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
  sockaddr_in in;
  if (tcpAddress(path, &in)) {
    for (int tries = 0; tries < 2000; ++tries) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0) {
        noDelay(fd);
        return fd;
      }
      close(fd);
      usleep(1000);
    }
    perror("connect");
    exit(2);
  }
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
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        noDelay(fd);  // refused, harmlessly, by an AF_UNIX socket
        fds.push_back({fd, POLLIN, 0});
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
  double seconds;  // below 0: that many requests, for counting what each one costs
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
  size_t count = plan.seconds < 0 ? size_t(-plan.seconds) : SIZE_MAX;
  bool ok = true;
  for (int64_t t = nowNs(); (plan.seconds < 0 ? latencies.size() < count : t < end) && ok;) {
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

// destination: "" for the server found by name here, else the workstation that runs it.
int platformClient(const ClientPlan& plan, const std::string& destination) {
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
    if (!destination.empty()) {
      block.orv_flags |= CPRB_FLAG_DESTINATION;
      std::memcpy(block.orvdest_pc_id, destination.c_str(), 2);
    }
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
  std::string self = ownProgramPath();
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
  int64_t started = nowNs();
  std::vector<uint32_t> all;
  bool ok = ready;
  for (HostChild& child : children) {
    hostChildWait(&child, -1);
    ok = ok && child.exitCode == 0;
    hostChildRelease(&child);
  }
  double took = double(nowNs() - started) / 1e9;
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
  f.perSecond = double(all.size()) / (seconds < 0 ? took : seconds);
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
    std::string self = ownProgramPath();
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
      if (road == "tcp") {
        uint16_t port = 0;
        if (hostTcpFreePort(&port) != 0) exit(2);
        echo = "tcp:" + std::to_string(port);
      }
      Figures f;
      {
        SocketServer server("--serve-echo", echo, "");
        std::unique_ptr<SocketServer> relayServer;
        if (road == "relay") relayServer = std::make_unique<SocketServer>("--serve-relay", relay, echo);
        f = runClients("--socket-client", road == "relay" ? relay : echo, int(n), size_t(bytes),
                       seconds, nullptr);
      }
      if (road != "tcp") unlink(echo.c_str());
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

// Seconds to wait once the workstations are up, before the clients start: time to attach
// strace or perf to their programs.
double holdSeconds = 0;

// Workstation 01 with HUB and LAN, linked by key to 02 with HUB, LAN and the echo server; the
// clients run on 01 and name 02 as the destination.
void runRemoteRoad(const std::vector<long>& sizes, const std::vector<long>& clients, double seconds,
                   std::vector<Row>* rows) {
  LinkedPair ports;
  if (!linkedPair(&ports)) {
    fprintf(stderr, "no ports for the link\n");
    return;
  }
  TestWorkstation first{linkedWorkstationDescription(ports, false)};
  TestWorkstation second{linkedWorkstationDescription(ports, true, {"orvecho"})};
  if (!first.start() || !second.start()) {
    fprintf(stderr, "the linked workstations did not start:\n%s\n%s\n", first.output().c_str(),
            second.output().c_str());
    testRemoveOwnDirectories();
    exit(2);
  }
  // The link comes up a moment after both LANs have started.
  std::string answer;
  for (int i = 0; i < 300 && answer != "echo 0\n"; ++i) {
    answer.clear();
    first.run({"lanping", "ORVECHO", "02", "0", "2"}, &answer);
    if (answer != "echo 0\n") usleep(100000);
  }
  if (answer != "echo 0\n") fprintf(stderr, "the link did not come up: %s\n", answer.c_str());
  if (holdSeconds > 0) {
    fprintf(stderr, "linked workstations up (bench pid %d); clients in %.0f s\n", int(getpid()), holdSeconds);
    usleep(useconds_t(holdSeconds * 1e6));
  }
  for (long bytes : sizes)
    for (long n : clients)
      rows->push_back({"remote", size_t(bytes), int(n),
                       runClients("--platform-client", "02", int(n), size_t(bytes), seconds,
                                  first.environment())});
  second.stop();
  first.stop();
}

void printTable(const std::vector<Row>& rows) {
  const char* titles[] = {"direct", "AF_UNIX socket, two processes", "relay",
                          "AF_UNIX, one relay process", "traced", "platform, trace writer running",
                          "plain", "platform, no trace writer", "tcp", "TCP loopback, two processes",
                          "remote", "platform, other workstation"};
  auto titleOf = [&](const std::string& road) {
    for (size_t i = 0; i < std::size(titles); i += 2)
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
  // The other workstation's road against the local one's and the TCP hop it rides on.
  auto find = [&](const char* road, size_t bytes, int clients) -> const Figures* {
    for (const Row& r : rows)
      if (r.road == road && r.bytes == bytes && r.clients == clients && r.figures.ok) return &r.figures;
    return nullptr;
  };
  bool headed = false;
  for (const Row& r : rows) {
    if (r.road != "remote" || !r.figures.ok) continue;
    const Figures* local = find("plain", r.bytes, r.clients);
    const Figures* tcp = find("tcp", r.bytes, 1);
    if (!headed) {
      printf("\n%-32s %6s %7s %12s %14s %12s %12s\n", "remote against local", "bytes", "clients",
             "p50-local us", "2 tcp trips us", "req/s/local", "req/s/8 cl.");
      headed = true;
    }
    printf("%-32s %6zu %7d", "", r.bytes, r.clients);
    if (local) printf(" %12.1f", r.figures.p50us - local->p50us);
    else printf(" %12s", "-");
    if (tcp) printf(" %14.1f", 2 * tcp->p50us);
    else printf(" %14s", "-");
    if (local) printf(" %12.2f", r.figures.perSecond / local->perSecond);
    else printf(" %12s", "-");
    const Figures* eight = find("remote", r.bytes, 8);
    if (eight) printf(" %12.2f", r.figures.perSecond / eight->perSecond);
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
  if (role == "--platform-client") return platformClient(plan, argc > 6 ? argv[6] : "");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strncmp(argv[1], "--serve", 7) == 0) return childRole(argc, argv);
  if (argc > 1 && (strcmp(argv[1], "--socket-client") == 0 || strcmp(argv[1], "--platform-client") == 0))
    return childRole(argc, argv);
  double seconds = 1.0;
  std::vector<long> clients = {1, 8, 32}, sizes = {0, 4096};
  std::vector<std::string> roads = {"direct", "tcp", "relay", "traced", "plain", "remote"};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    else if (strcmp(argv[i], "--requests") == 0) seconds = -atof(argv[i + 1]);
    else if (strcmp(argv[i], "--hold") == 0) holdSeconds = atof(argv[i + 1]);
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
      fprintf(stderr, "usage: bench_road [--seconds S | --requests N] [--hold S] [--clients 1,8,32] [--bytes 0,4096] "
                      "[--roads direct,tcp,relay,traced,plain,remote]\n");
      return 2;
    }
  }
  for (long b : sizes)
    if (b < 0 || size_t(b) > MAX_BYTES) return 2;
  if (!enterOwnWorkstations(argv, "road")) return 2;
  std::vector<Row> rows;
  for (const std::string& road : roads) {
    if (road == "direct" || road == "relay" || road == "tcp") runSocketRoad(road, sizes, clients, seconds, &rows);
    else if (road == "remote") runRemoteRoad(sizes, clients, seconds, &rows);
    else runPlatformRoad(road, sizes, clients, seconds, &rows);
    fprintf(stderr, "%s done\n", road.c_str());
  }
  printTable(rows);
  testRemoveOwnDirectories();
  return 0;
}
