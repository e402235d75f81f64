// The workstation form of the loader (see workstation.h).
#include "tools/orvload/workstation.h"

#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <string>

#include "host/clock.h"
#include "host/errors.h"
#include "host/fault.h"
#include "tools/orvload/decisions.h"
#include "tools/orvload/stopping.h"

namespace {

constexpr int64_t POST_POLL_MS = 100;  // how soon an end and a stop request are seen
// The ordered stop: how long the supervisor may take (its trace writer pause and default
// time-out included), and how long the others may take to end after it.
constexpr int64_t ORDERED_STOP_MS = 660000;
constexpr int64_t HUB_END_MS = 10000;
constexpr int64_t SERVERS_END_MS = 3000;

struct StartedProgram {
  std::string name;
  HostChild child;
  StartupState state;
  ServiceTableEntry* entry;  // its state in the loader's table; null without the table
  bool running;              // not yet seen ended
  bool stoppedCleanly;
};

void printLine(const std::string& line) { loaderPrintLine(line); }

void takeWaitingPost(LoaderSide* loader, StartupState* state) {
  if (hostWaitObject(loader->postEvent, POST_POLL_MS) == 0) takePost(loader, state);
}

// Notes programs that have ended; true when the first one (HUB) is among them.
bool noteEnds(std::vector<StartedProgram>* started, bool announce) {
  bool firstEnded = false;
  for (size_t i = 0; i < started->size(); ++i) {
    StartedProgram& p = (*started)[i];
    if (!p.running || hostChildWait(&p.child, 0) != 0) continue;
    p.running = false;
    if (announce) printLine(p.name + " ended, exit code " + std::to_string(p.child.exitCode) + "\n");
    if (i == 0) firstEnded = true;
  }
  return firstEnded;
}

// The wrapper of a decided program reads the record's kind and result after the decision
// event; they may be cleared for the next program only once it has reported its new state.
// A program without the wrapper never reported start-pending and is not waited for.
void awaitDecisionTaken(StartedProgram* p) {
  for (;;) {
    if (!p->entry || p->entry->processId == 0) return;
    if (p->entry->status.currentState != SERVICE_STATE_START_PENDING) return;
    if (loaderStopSignal || hostChildWait(&p->child, POST_POLL_MS) == 0) return;
  }
}

// Takes posts until the program has its start-up result, ends, or a stop is asked for.
void awaitStartup(LoaderSide* loader, StartedProgram* p, std::vector<StartedProgram>* started) {
  while (!p->state.decided && !loaderStopSignal) {
    takeWaitingPost(loader, &p->state);
    if (p->state.decided) break;
    if (hostChildWait(&p->child, 0) == 0) {
      // A result posted just before the end is still the program's.
      if (hostWaitObject(loader->postEvent, 0) == 0) takePost(loader, &p->state);
      if (!p->state.decided) exitCodeAtEnd(p->state, p->child.exitCode);
      p->running = false;
      break;
    }
    noteEnds(started, true);
  }
  if (p->state.decided) awaitDecisionTaken(p);
}

bool startProgram(LoaderSide* loader, ServiceTable* table, const std::string& directory,
                  const ListedProgram& program, uint32_t index, StartedProgram* p) {
  std::string path = directory + "/" + program.name;
  std::string service = serviceNameOf(program.name);
  *p = StartedProgram{program.name, HostChild{-1, 0, 0, false}, {program.name, false, 0, 0},
                      nameServiceEntry(table, index, service), false, false};
  // The previous program's decision is taken: the next decision is this program's alone.
  loader->record->kind = 0;
  loader->record->result = 0;
  hostResetEvent(loader->decisionEvent);
  setenv("ORV_SERVICE", service.c_str(), 1);
  std::vector<const char*> argv = {path.c_str()};
  for (const std::string& arg : program.args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  // A session of its own: a Ctrl-C at the terminal reaches the loader only, which then
  // stops the programs in order.
  uint32_t rc = hostSpawnWith(path.c_str(), argv.data(), nullptr, nullptr,
                              HOST_SPAWN_NEW_SESSION, &p->child);
  if (rc != 0) {
    const char* text = hostErrorText(rc);
    printLine(program.name + " cannot be started: " + (text ? text : "error") + " (" +
              std::to_string(rc) + ")\n");
    return false;
  }
  p->running = true;
  return true;
}

bool loaded(const StartedProgram& p) { return p.state.decided && p.state.kind == LOADER_KIND_LOADED; }

void showWhatRuns(const std::vector<StartedProgram>& started, const std::vector<ListedProgram>& programs) {
  std::string running = "running:", missing;
  for (const StartedProgram& p : started)
    if (loaded(p) && p.running) running += " " + p.name;
  for (size_t i = 0; i < programs.size(); ++i) {
    if (i >= started.size() || !loaded(started[i]) || !started[i].running)
      missing += " " + programs[i].name;
  }
  printLine(running + "\n");
  if (!missing.empty()) printLine("not started:" + missing + "\n");
  printLine("Ctrl-C stops the workstation\n");
}

void stopAll(std::vector<StartedProgram>* started) {
  for (size_t i = started->size(); i-- > 0;) {
    StartedProgram& p = (*started)[i];
    if (p.running && hostChildWait(&p.child, 0) != 0) {
      printLine("stopping " + p.name + "\n");
      p.stoppedCleanly = stopProgram(&p.child) && p.child.exitCode == 0;
    }
    p.running = false;
  }
  for (StartedProgram& p : *started) hostChildRelease(&p.child);
  printLine("workstation stopped\n");
}

std::string stopperPath() {
  std::string self = hostProgramPath() ? hostProgramPath() : "";
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/orvstop";
}

// The stop through the supervisor ("ES" to HUB by orvstop): true when HUB accepted it and
// ended. The programs that ended with it are noted; the others are left to stopAll.
bool stopThroughSupervisor(std::vector<StartedProgram>* started) {
  printLine("stopping the workstation through HUB\n");
  std::string path = stopperPath();
  const char* argv[] = {path.c_str(), nullptr};
  unsetenv("ORV_SERVICE");
  HostChild stopper{-1, 0, 0, false};
  if (hostSpawnWith(path.c_str(), argv, nullptr, nullptr, 0, &stopper) != 0) return false;
  // orvstop's life is a sanitized process's start, sign-on and exit besides the stop: real time.
  if (hostChildWait(&stopper, hostRealTimeout(ORDERED_STOP_MS)) != 0) {
    hostChildSignal(&stopper, SIGKILL);
    hostChildWait(&stopper, -1);
  }
  bool accepted = stopper.ended && stopper.exitCode == 0;
  hostChildRelease(&stopper);
  StartedProgram& hub = (*started)[0];
  // A process's way out takes real time, whatever scale the platform's own waits run at.
  if (!accepted || hostChildWait(&hub.child, hostRealTimeout(HUB_END_MS)) != 0) return false;
  // Servers end right after answering their "ES"; they may still be on their way out.
  for (size_t i = started->size(); i-- > 1;) {
    StartedProgram& p = (*started)[i];
    if (p.running) hostChildWait(&p.child, hostRealTimeout(SERVERS_END_MS));
  }
  for (size_t i = started->size(); i-- > 0;) {
    StartedProgram& p = (*started)[i];
    if (!p.running || hostChildWait(&p.child, 0) != 0) continue;
    p.running = false;
    p.stoppedCleanly = p.child.exitCode == 0;
    printLine(p.name + " ended, exit code " + std::to_string(p.child.exitCode) + "\n");
  }
  return true;
}

int failureCode(const StartupState& state) {
  if (!state.decided || state.kind == LOADER_KIND_LOADED) return 1;
  return state.result >= 1 && state.result <= 255 ? static_cast<int>(state.result) : 1;
}

}  // namespace

int runWorkstation(LoaderSide* loader, ServiceTable* table, const std::string& directory,
                   const std::vector<ListedProgram>& programs) {
  std::vector<StartedProgram> started;
  started.reserve(programs.size());
  for (uint32_t i = 0; i < programs.size() && !loaderStopSignal; ++i) {
    StartedProgram p;
    bool spawned = startProgram(loader, table, directory, programs[i], i, &p);
    started.push_back(p);
    if (spawned) awaitStartup(loader, &started.back(), &started);
    if (i == 0 && !loaded(started.back())) {
      int code = spawned ? failureCode(started.back().state) : 1;
      stopAll(&started);
      return code;
    }
  }
  if (!loaderStopSignal) showWhatRuns(started, programs);
  while (!loaderStopSignal) {
    takeWaitingPost(loader, &started[0].state);
    if (noteEnds(&started, true)) break;  // without HUB nothing else can go on
  }
  bool allLoaded = started.size() == programs.size();
  for (const StartedProgram& p : started)
    if (!loaded(p) || !p.running) allLoaded = false;
  // A stop that came before the first program started finds nothing to stop.
  if (loaderStopSignal && !started.empty() && loaded(started[0]) && started[0].running)
    stopThroughSupervisor(&started);
  stopAll(&started);
  if (!loaderStopSignal || !allLoaded) return 1;
  for (const StartedProgram& p : started)
    if (!p.stoppedCleanly) return 1;
  return 0;
}
