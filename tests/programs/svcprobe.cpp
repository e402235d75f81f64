// Test child linked with the service wrapper: its ServerMain runs the steps given and
// appends what it sees as lines to RESULTFILE; ServiceStop sets a flag that "!wait" awaits.
//   svcprobe RESULTFILE STEP...
//     =KIND,CODE  a start-up result to the loader     ?NAME   "NAME=VALUE" or "NAME unset"
//                 (what the environment block of DosGetInfoBlocks holds follows when it differs)
//     @STATE      waits for that service state, then "state S exit E checkpoint C"
//     !term       a stop request to itself (SIGTERM)  !wait   waits for ServiceStop
//     !cwd        the current directory               !sleep  sleeps up to a minute
//     !exitlist   an exit routine that notes "exit list ran"
//     report S    ReportServiceStatus(S, 0, 0), then its result
//     ret N       ServerMain returns N (at the end, 0); "returned N" is noted first
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "portability/threads.h"
#include "runtime/messages.h"
#include "supervisor/service/service_wrapper.h"

namespace {

FILE* results = nullptr;
std::atomic<bool> stopCalled{false};

// The value of name in the environment block the platform reports, or null.
const char* blockValue(const std::string& name) {
  ThreadInfoBlock* thread = nullptr;
  ProcessInfoBlock* process = nullptr;
  if (DosGetInfoBlocks(&thread, &process) != 0 || !process || !process->environment) return nullptr;
  for (const char* e = process->environment; *e; e += std::strlen(e) + 1)
    if (std::strncmp(e, name.c_str(), name.size()) == 0 && e[name.size()] == '=')
      return e + name.size() + 1;
  return nullptr;
}

void note(const std::string& line) {
  std::fprintf(results, "%s\n", line.c_str());
  std::fflush(results);
}

// Runs after ServerMain closed the results: the file is opened again.
const char* resultPath = nullptr;
void exitRoutine(uint16_t) {
  if (FILE* f = std::fopen(resultPath, "a")) {
    std::fprintf(f, "exit list ran\n");
    std::fclose(f);
  }
  DosExitList(EXIT_LIST_DONE, exitRoutine);
}

void awaitState(uint32_t state) {
  ServiceStatus status{};
  for (int i = 0; i < 6000; ++i) {
    ServiceCurrentStatus(&status);
    if (status.currentState == state) break;
    usleep(10000);
  }
  note("state " + std::to_string(status.currentState) + " exit " + std::to_string(status.exitCode) +
       " checkpoint " + std::to_string(status.checkPoint));
}

}  // namespace

void ServiceStop() { stopCalled = true; }

int ServerMain(int argc, char** argv) {
  if (argc < 2 || !(results = std::fopen(argv[1], "a"))) return 1;
  resultPath = argv[1];
  note(std::string(ServiceModeActive() ? "service " : "console ") + ServiceName());
  for (int i = 2; i < argc; ++i) {
    std::string step = argv[i];
    if (step[0] == '=') {
      LoaderMessage message{0, 0, 0};
      unsigned kind = 0, code = 0;
      std::sscanf(step.c_str() + 1, "%u,%u", &kind, &code);
      message.kind = static_cast<uint16_t>(kind);
      message.code = code;
      note(std::to_string(ORVMESSAGE32(nullptr, &message)));
    } else if (step[0] == '?') {
      const char* value = std::getenv(step.c_str() + 1);
      std::string seen = value ? step.substr(1) + "=" + value : step.substr(1) + " unset";
      const char* inBlock = blockValue(step.substr(1));
      if ((inBlock == nullptr) != (value == nullptr) || (value && std::strcmp(value, inBlock) != 0))
        seen += std::string(" block ") + (inBlock ? inBlock : "unset");
      note(seen);
    } else if (step[0] == '@') {
      awaitState(static_cast<uint32_t>(std::atoi(step.c_str() + 1)));
    } else if (step == "!term") {
      kill(getpid(), SIGTERM);
    } else if (step == "!wait") {
      for (int n = 0; n < 6000 && !stopCalled; ++n) usleep(10000);
      note(stopCalled ? "stop called" : "no stop");
    } else if (step == "!exitlist") {
      DosExitList(EXIT_LIST_ADD, exitRoutine);
    } else if (step == "!cwd") {
      char buffer[4096];
      note(getcwd(buffer, sizeof buffer) ? buffer : "?");
    } else if (step == "!sleep") {
      note("sleeping");
      for (int n = 0; n < 600; ++n) usleep(100000);
    } else if (step.rfind("report ", 0) == 0) {
      note(std::to_string(ReportServiceStatus(static_cast<uint32_t>(std::atoi(step.c_str() + 7)), 0, 0)));
    } else if (step.rfind("ret ", 0) == 0) {
      note("returned " + step.substr(4));
      std::fclose(results);
      return std::atoi(step.c_str() + 4);
    }
  }
  note("returned 0");
  std::fclose(results);
  return 0;
}
