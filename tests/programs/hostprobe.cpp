// Child for the cross-process tests of host namespaces, processes and objects. Runs each
// argument as one command, then with "serve" reads further commands from standard input,
// one a line, until its end. Every command answers one line on standard output:
//   attach                         -> attach RC
//   pid                            -> pid P
//   alive P                        -> alive 0|1
//   create-event NAME [manual] [set] / create-mutex NAME [own] / create-mapping NAME SIZE
//                                  -> handle H existed 0|1 error E   (NAME "-": unnamed)
//   create-file-mapping NAME PATH SIZE -> the same
//   open event|mutex|mapping NAME  -> handle H error E
//   close H / set H / reset H / release H -> RC
//   wait H MS                      -> wait RC
//   write H OFFSET TEXT            -> write RC        (through a view of the mapping)
//   read H OFFSET LENGTH           -> read TEXT
//   churn MUTEXNAME MAPPING COUNT  -> churn FAILURES  (COUNT times: create the named mutex,
//                                     take it, add 1 to the first word of MAPPING, give it
//                                     back and close it)
//   after-exit                     -> after-exit 0; given before the first attach, its exit
//                                     handler runs after the host's and answers
//                                     "after-exit attached A pid P attached A"
//   remove                         -> remove 0|1     (hostDetachAndRemoveNamespace: 1 when
//                                     the namespace was no one else's and is gone)
//   exit                           -> ends normally (the host detaches)
//   sleep                          -> answers "sleeping", then waits to be killed
//   hold-memory                    -> holder P: a process of its own (OS pid P) that shares
//                                     this one's memory and waits to be killed, as a reader
//                                     of its /proc files holds it for a while
//   leaving-reaper P MS            -> leaving-reaper 0: a reaper of the runtime layer that
//                                     leaves the layer to another process, as that layer
//                                     leaves a dead process's names to the supervisor; when
//                                     it reaps P it first answers "reaping P" (inside the
//                                     command that met P dead), then takes MS ms
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/namespace.h"
#include "host/objects.h"
#include "host/process.h"

namespace {

uint32_t number(const std::string& text) { return static_cast<uint32_t>(std::strtoull(text.c_str(), nullptr, 0)); }

const char* objectName(const std::string& word) { return word == "-" ? "" : word.c_str(); }

bool has(const std::vector<std::string>& words, const char* flag) {
  for (size_t i = 2; i < words.size(); ++i)
    if (words[i] == flag) return true;
  return false;
}

std::string created(HostHandle handle, bool existed) {
  uint32_t error = hostGetLastError();
  return "handle " + std::to_string(handle) + " existed " + (existed ? "1" : "0") + " error " + std::to_string(error);
}

HostObjectKind kindOf(const std::string& word) {
  if (word == "event") return HOST_OBJECT_EVENT;
  if (word == "mutex") return HOST_OBJECT_MUTEX;
  if (word == "mapping") return HOST_OBJECT_MAPPING;
  return HOST_OBJECT_FREE;
}

std::string viewWork(const std::vector<std::string>& words, bool write) {
  uint64_t size = 0;
  char* view = static_cast<char*>(hostMapView(number(words[1]), &size, nullptr, false));
  if (!view) return write ? "write " + std::to_string(hostGetLastError()) : "read ";
  uint64_t offset = number(words[2]);
  std::string reply;
  if (write) {
    const std::string& text = words[3];
    bool fits = offset + text.size() <= size;
    if (fits) memcpy(view + offset, text.data(), text.size());
    reply = fits ? "write 0" : "write 87";
  } else {
    uint64_t length = number(words[3]);
    std::string text;
    for (uint64_t i = offset; i < size && i < offset + length && view[i]; ++i) text += view[i];
    reply = "read " + text;
  }
  hostUnmapView(view, size);
  return reply;
}

std::string churn(const std::vector<std::string>& w) {
  uint64_t size = 0;
  auto* counter = static_cast<volatile uint32_t*>(hostMapView(number(w[2]), &size, nullptr, false));
  if (!counter) return "churn " + w[3];
  uint32_t count = number(w[3]), failures = 0;
  for (uint32_t i = 0; i < count; ++i) {
    HostHandle mutex = hostCreateMutex(w[1].c_str(), false, nullptr);
    if (mutex == HOST_NO_HANDLE || hostWaitObject(mutex, -1) != 0) {
      ++failures;
      continue;
    }
    uint32_t value = *counter;
    *counter = value + 1;
    if (hostReleaseMutex(mutex) != 0 || hostCloseHandle(mutex) != 0) ++failures;
  }
  hostUnmapView(const_cast<uint32_t*>(counter), size);
  return "churn " + std::to_string(failures);
}

// Runs on the memory it shares: raw system calls only, never this process's library state.
std::atomic<bool> holderReady{false};

int holdMemory(void*) {
  // Its copies of the descriptors go: only the memory is held.
  syscall(SYS_close_range, 0u, ~0u, 0u);
  holderReady.store(true);
  for (;;) syscall(SYS_pause);
  return 0;
}

std::string startMemoryHolder() {
  static char stack[65536] __attribute__((aligned(16)));
  int pid = clone(holdMemory, stack + sizeof stack, CLONE_VM | SIGCHLD, nullptr);
  while (pid > 0 && !holderReady.load()) usleep(100);
  return "holder " + std::to_string(pid);
}

HostPid slowlyReaped = 0;
uint32_t slowReapMs = 0;

bool leaveToOthers(HostPid dead) {
  static bool told = false;
  if (dead == slowlyReaped && !told) {
    told = true;
    std::printf("reaping %u\n", dead);
    std::fflush(stdout);
    usleep(slowReapMs * 1000);
  }
  return false;
}

// Calls in after the host's exit handler has left the namespace, as a thread that still
// runs at the process's end does.
void afterExit() {
  bool before = hostAttached();
  HostPid pid = hostSelfPid();
  std::printf("after-exit attached %d pid %u attached %d\n", before ? 1 : 0, pid, hostAttached() ? 1 : 0);
  std::fflush(stdout);
}

std::string run(const std::vector<std::string>& w) {
  const std::string& op = w[0];
  bool existed = false;
  if (op == "after-exit") return "after-exit " + std::to_string(std::atexit(afterExit));
  if (op == "attach") return "attach " + std::to_string(hostAttach());
  if (op == "remove") return std::string("remove ") + (hostDetachAndRemoveNamespace() ? "1" : "0");
  if (op == "pid") return "pid " + std::to_string(hostSelfPid());
  if (op == "hold-memory") return startMemoryHolder();
  if (op == "leaving-reaper" && w.size() == 3) {
    slowlyReaped = static_cast<HostPid>(number(w[1]));
    slowReapMs = number(w[2]);
    hostRegisterReaper(HOST_REAP_RUNTIME, leaveToOthers);
    return "leaving-reaper 0";
  }
  if (op == "alive" && w.size() == 2) return std::string("alive ") + (hostProcessAlive(static_cast<HostPid>(number(w[1]))) ? "1" : "0");
  if (op == "create-event" && w.size() >= 2) {
    HostHandle h = hostCreateEvent(objectName(w[1]), has(w, "manual"), has(w, "set"), &existed);
    return created(h, existed);
  }
  if (op == "create-mutex" && w.size() >= 2) {
    HostHandle h = hostCreateMutex(objectName(w[1]), has(w, "own"), &existed);
    return created(h, existed);
  }
  if (op == "create-mapping" && w.size() == 3) {
    HostHandle h = hostCreateMapping(objectName(w[1]), number(w[2]), &existed);
    return created(h, existed);
  }
  if (op == "create-file-mapping" && w.size() == 4) {
    HostHandle h = hostCreateFileMapping(objectName(w[1]), w[2].c_str(), number(w[3]), &existed);
    return created(h, existed);
  }
  if (op == "open" && w.size() == 3) {
    HostHandle h = hostOpenObject(w[2].c_str(), kindOf(w[1]));
    return "handle " + std::to_string(h) + " error " + std::to_string(hostGetLastError());
  }
  if (op == "close" && w.size() == 2) return std::to_string(hostCloseHandle(number(w[1])));
  if (op == "set" && w.size() == 2) return std::to_string(hostSetEvent(number(w[1])));
  if (op == "reset" && w.size() == 2) return std::to_string(hostResetEvent(number(w[1])));
  if (op == "release" && w.size() == 2) return std::to_string(hostReleaseMutex(number(w[1])));
  if (op == "wait" && w.size() == 3)
    return "wait " + std::to_string(hostWaitObject(number(w[1]), std::strtoll(w[2].c_str(), nullptr, 10)));
  if (op == "churn" && w.size() == 4) return churn(w);
  if (op == "write" && w.size() == 4) return viewWork(w, true);
  if (op == "read" && w.size() == 4) return viewWork(w, false);
  return "usage";
}

bool execute(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return true;
  if (words[0] == "exit") return false;
  if (words[0] == "sleep") {
    std::printf("sleeping\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  std::printf("%s\n", run(words).c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "serve") == 0) {
      serve = true;
      continue;
    }
    if (!execute(argv[i])) return 0;
  }
  if (serve)
    for (std::string line; std::getline(std::cin, line);)
      if (!execute(line)) break;
  return 0;
}
