// ZVLJMAN: the Java manager. It keeps a pool of idle dispatchers (ZVLJDISP) and hands the
// next one to each client that sends "REGISTER" on "orvjman<id>", starting another in its
// place. One manager runs per workstation id, marked by a lock file it holds; "STOP" ends
// the running one through its pipe. Every dispatcher it started is reaped through its pidfd,
// so none is left a zombie; handed-out ones run on until their client ends them or ends.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/bridge_objects.h"
#include "host/errors.h"
#include "host/modules.h"
#include "host/pipes.h"
#include "host/spawn.h"
#include "javabridge/bridge_protocol.h"
#include "sharedfile/utilities/utilities.h"

namespace {

enum ManagerExit : int {
  EXIT_OK = 0,
  EXIT_BAD_OPTION = 101,
  EXIT_NO_PIPE = 103,
  EXIT_NO_DISPATCHER = 105,  // ZVLJDISP cannot be started
  EXIT_NO_STOP_MARK = 106,
  EXIT_RUNS_ALREADY = 111,
};
constexpr int STOP_OPTION = 4095;
constexpr uint32_t DEFAULT_POOL = 4, MAX_POOL = 32;
constexpr int64_t TICK_MS = 100;
constexpr int64_t ATTACH_WAIT_MS = 10000;  // a dispatcher's start, until its pipe is there
constexpr int64_t END_WAIT_MS = 5000;
constexpr int START_ATTEMPTS = 3;

volatile sig_atomic_t stopRequested = 0;
void onStopSignal(int) { stopRequested = 1; }

struct Options {
  uint32_t poolSize = DEFAULT_POOL;
  std::string workstationId;
  bool explicitId = false;
  bool stop = false;
  int sum = 0;
};

Options readOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    size_t skip = a.find_first_not_of(" /");
    a = UpperCased(skip == std::string::npos ? "" : a.substr(skip));
    if (a.size() >= 3 && a.size() <= 4 && a.compare(0, 2, "P:") == 0 && IsAllDigits(a.c_str() + 2) &&
        std::stoi(a.substr(2)) >= 1 && std::stoul(a.substr(2)) <= MAX_POOL) {
      o.poolSize = static_cast<uint32_t>(std::stoul(a.substr(2)));
    } else if (a.size() >= 3 && a.size() <= 4 && a.compare(0, 2, "W:") == 0) {
      o.workstationId = a.substr(2);
      o.explicitId = true;
    } else if (a == "STOP") {
      o.stop = true;
      o.sum += STOP_OPTION;
    } else {
      std::fprintf(stderr, "parameter '/%s' is invalid\n", a.c_str());
      o.sum += EXIT_BAD_OPTION;
    }
  }
  return o;
}

void message(uint32_t number, std::initializer_list<std::string> inserts = {}) {
  PrintMessage(number, inserts);
  std::printf("\n");
  std::fflush(stdout);
}

struct Dispatcher {
  HostChild child{-1, 0, 0, false};
  HostPid id = 0;
};

struct Manager {
  std::string workstationId;
  std::string program;  // ZVLJDISP beside this program
  std::vector<Dispatcher> pool;
  uint32_t current = 0;
  std::vector<Dispatcher> handedOut;
};

// Starts a dispatcher and waits until it is attached and listening: 0, or the Win32 error of
// the start (2 when the program is missing).
uint32_t startDispatcher(const Manager& m, Dispatcher* d) {
  uint32_t rc = 0;
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    const char* argv[] = {"ZVLJDISP", nullptr};
    rc = hostSpawn(m.program.c_str(), argv, nullptr, nullptr, &d->child);
    if (rc != 0) return rc;
    rc = hostChildPlatformPid(&d->child, ATTACH_WAIT_MS, &d->id);
    // Ready once its pipe answers: a client handed its id finds it.
    int fd = -1;
    if (rc == 0) rc = hostPipeOpen(dispatcherPipeName(d->id).c_str(), ATTACH_WAIT_MS, &fd);
    if (rc == 0) {
      hostPipeCloseClient(fd);
      return 0;
    }
    hostChildSignal(&d->child, SIGKILL);
    hostChildWait(&d->child, END_WAIT_MS);
    hostChildRelease(&d->child);
  }
  return rc;
}

// Hands the dispatcher to the client at the other end of clientFd.
bool handOver(const Dispatcher& d, int clientFd) {
  HostPeer client = HOST_NO_PEER;
  if (hostPeerOf(clientFd, &client) != 0) return false;
  int fd = -1;
  bool done = false;
  if (hostPipeOpen(dispatcherPipeName(d.id).c_str(), DISPATCHER_OPEN_WAIT_MS, &fd) == 0) {
    char answer[16];
    uint32_t length = 0;
    done = hostPeerSend(fd, client, CMD_OWNER, sizeof CMD_OWNER) == 0 &&
           hostPipeRead(fd, answer, sizeof answer, &length, MANAGER_TIMEOUT_MS) == 0 &&
           isAnswer(answer, length, ANS_OWNER_SUCC);
    hostPipeCloseClient(fd);
  }
  hostPeerRelease(&client);
  return done;
}

// "REGISTER": the current entry's dispatcher goes to the client, a new one takes its place.
uint32_t serveRegister(Manager& m, int clientFd) {
  Dispatcher& entry = m.pool[m.current];
  bool handed = handOver(entry, clientFd);
  if (handed) {
    std::string id = std::to_string(entry.id);
    hostPipeWrite(clientFd, ANS_REGISTER_SUCCEED, sizeof ANS_REGISTER_SUCCEED);
    hostPipeWrite(clientFd, id.data(), static_cast<uint32_t>(id.size()));
    m.handedOut.push_back(entry);
  } else {
    hostPipeWrite(clientFd, ANS_REQUEST_ABANDON, sizeof ANS_REQUEST_ABANDON - 1);
    hostChildSignal(&entry.child, SIGKILL);
    m.handedOut.push_back(entry);  // reaped with the others
  }
  entry = Dispatcher{};
  uint32_t rc = startDispatcher(m, &entry);
  m.current = (m.current + 1) % m.pool.size();
  return rc;
}

// Reaps handed-out dispatchers that ended, and replaces idle ones that ended.
uint32_t reapEnded(Manager& m) {
  for (size_t i = 0; i < m.handedOut.size();) {
    if (hostChildWait(&m.handedOut[i].child, 0) == 0) {
      hostChildRelease(&m.handedOut[i].child);
      m.handedOut.erase(m.handedOut.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  for (Dispatcher& d : m.pool) {
    if (d.child.pidfd >= 0 && hostChildWait(&d.child, 0) != 0) continue;
    hostChildRelease(&d.child);
    d = Dispatcher{};
    if (uint32_t rc = startDispatcher(m, &d)) return rc;
  }
  return 0;
}

void stopDispatchers(Manager& m) {
  for (Dispatcher& d : m.pool) {
    if (d.child.pidfd < 0) continue;
    message(487, {std::to_string(d.id)});
    int fd = -1;
    bool confirmed = false;
    if (hostPipeOpen(dispatcherPipeName(d.id).c_str(), DISPATCHER_TIMEOUT_MS, &fd) == 0) {
      char answer[1024];
      uint32_t length = 0;
      confirmed = hostPipeWrite(fd, CMD_DIE, sizeof CMD_DIE) == 0 &&
                  hostPipeRead(fd, answer, sizeof answer, &length, MANAGER_TIMEOUT_MS) == 0 &&
                  isAnswer(answer, length, ANS_DIE_SUCCEED);
      hostPipeCloseClient(fd);
    }
    if (!confirmed || hostChildWait(&d.child, END_WAIT_MS) != 0) {
      hostChildSignal(&d.child, SIGKILL);
      hostChildWait(&d.child, END_WAIT_MS);
    }
    hostChildRelease(&d.child);
  }
  for (Dispatcher& d : m.handedOut) {
    hostChildWait(&d.child, 0);
    hostChildRelease(&d.child);
  }
}

// The conversation with one client of the manager's pipe.
uint32_t serveClient(Manager& m, int fd) {
  if (!hostPeerIsOwnUser(fd)) return 0;
  char command[1024];
  uint32_t length = 0;
  uint32_t rc = hostPipeRead(fd, command, sizeof command, &length, MANAGER_TIMEOUT_MS);
  if (rc != 0) return 0;
  if (isCommand(command, length, CMD_REGISTER)) return serveRegister(m, fd);
  if (isCommand(command, length, CMD_STOP)) stopRequested = 1;
  return 0;
}

// Passes the stop to the running manager.
void passStop(const std::string& workstationId) {
  int fd = -1;
  if (hostPipeOpen(managerPipeName(workstationId).c_str(), MANAGER_TIMEOUT_MS, &fd) == 0) {
    hostPipeWrite(fd, CMD_STOP, sizeof CMD_STOP);
    hostPipeCloseClient(fd);
  }
}

int runManager(Manager& m, uint32_t poolSize) {
  m.pool.resize(poolSize);
  for (Dispatcher& d : m.pool) {
    if (uint32_t rc = startDispatcher(m, &d)) {
      std::fprintf(stderr, "%s cannot be started (error %u)\n", m.program.c_str(), rc);
      return EXIT_NO_DISPATCHER;
    }
  }
  message(481);
  HostPipeServer pipe{-1, -1};
  if (hostPipeCreate(managerPipeName(m.workstationId).c_str(), &pipe) != 0) return EXIT_NO_PIPE;
  int code = EXIT_OK;
  while (!stopRequested) {
    uint32_t rc = hostPipeConnectWithin(&pipe, TICK_MS);
    uint32_t failed = 0;
    if (rc == 0) failed = serveClient(m, pipe.clientFd);
    hostPipeDisconnect(&pipe);
    if (!failed) failed = reapEnded(m);
    if (failed) {
      std::fprintf(stderr, "%s cannot be started (error %u)\n", m.program.c_str(), failed);
      code = EXIT_NO_DISPATCHER;
      break;
    }
  }
  hostPipeClose(&pipe);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = readOptions(argc, argv);
  if (o.sum != 0 && o.sum != STOP_OPTION) {
    message(484, {std::to_string(o.sum)});
    return o.sum;
  }
  Manager m;
  m.workstationId = bridgeWorkstationId(o.explicitId ? o.workstationId.c_str() : nullptr);
  int lock = -1;
  uint32_t taken = hostLockFileTake(managerLockName(m.workstationId).c_str(), &lock);
  if (taken == HOST_ERROR_LOCK_VIOLATION) {
    if (!o.stop) {
      message(480);
      return EXIT_RUNS_ALREADY;
    }
    passStop(m.workstationId);
    message(486);
    return EXIT_OK;
  }
  if (taken != 0) {
    message(484, {std::to_string(EXIT_NO_STOP_MARK)});
    return EXIT_NO_STOP_MARK;
  }
  if (o.stop) {
    hostLockFileRelease(lock);
    message(483);
    return EXIT_OK;
  }
  PrintBanner();
  std::printf("\n");
  std::fflush(stdout);
  struct sigaction stop{};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &stop, nullptr);

  std::string self;
  hostModulePath(nullptr, &self);
  m.program = self.substr(0, self.find_last_of('/') + 1) + "ZVLJDISP";
  int code = runManager(m, o.poolSize);
  stopDispatchers(m);
  hostLockFileRelease(lock);
  if (code == EXIT_OK) message(483);
  else message(484, {std::to_string(code)});
  return code;
}
