// orvload: the outside loader. Makes the loader record of the workstation's namespace,
// starts one program, prints the texts it hands over, decides its start-up result and
// waits for its end; SIGINT or SIGTERM stops the program (SIGTERM, SIGKILL after a grace
// period). Exit codes: see tools/orvload/decisions.h.
//
//   orvload [-e NAME=VALUE]... PROGRAM [ARGS...]
//
// The environment block of the record holds ORV_RUNDIR, ORV_NS, ORV_HOME and PATH when
// set, then every -e string; programs started as services copy it into their environment.
// The program itself is started with the loader's environment, without a shell, and with
// ORV_SERVICE naming its service (its file name cut at the first '.'): that is how the
// service wrapper knows it runs as a service. SIGTERM is its stop request. The service's
// reported states are kept in "ORVLOADER_SERVICES" (see supervisor/service/service_wrapper.h).
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/namespace.h"
#include "host/spawn.h"
#include "supervisor/service/service_wrapper.h"
#include "tools/orvload/decisions.h"
#include "tools/orvload/record.h"

namespace {

constexpr int64_t POST_POLL_MS = 100;      // how soon the child's end and a stop are seen
constexpr int64_t STOP_GRACE_MS = 5000;

const char* const HANDED_DOWN[] = {"ORV_RUNDIR", "ORV_NS", "ORV_HOME", "PATH"};

volatile sig_atomic_t stopSignal = 0;

void onStopSignal(int signal) { stopSignal = signal; }

struct Options {
  std::vector<std::string> environment;
  std::vector<const char*> programArgv;  // ends with nullptr
};

void usage() {
  std::fprintf(stderr, "usage: orvload [-e NAME=VALUE]... PROGRAM [ARGS...]\n");
}

bool parseOptions(int argc, char** argv, Options* options) {
  for (const char* name : HANDED_DOWN) {
    if (const char* value = std::getenv(name)) options->environment.push_back(std::string(name) + "=" + value);
  }
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "-e") != 0 || i + 1 >= argc) return false;
    const char* entry = argv[++i];
    const char* equals = std::strchr(entry, '=');
    if (!equals || equals == entry) return false;
    options->environment.push_back(entry);
  }
  if (i >= argc) return false;
  for (; i < argc; ++i) options->programArgv.push_back(argv[i]);
  options->programArgv.push_back(nullptr);
  return true;
}

std::string programName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string serviceNameOf(const char* path) {
  std::string name = programName(path);
  return name.substr(0, name.find('.'));
}

void installStopSignals() {
  struct sigaction action{};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void stopProgram(HostChild* child) {
  hostChildSignal(child, SIGTERM);
  if (hostChildWait(child, STOP_GRACE_MS) != 0) {
    hostChildSignal(child, SIGKILL);
    hostChildWait(child, -1);
  }
}

// Takes posts until the program ends or the loader is told to stop.
int superviseProgram(LoaderSide* loader, HostChild* child, StartupState* state) {
  for (;;) {
    if (stopSignal) {
      stopProgram(child);
      return exitCodeAtStop(*state);
    }
    uint32_t waited = hostWaitObject(loader->postEvent, POST_POLL_MS);
    if (waited == 0) {
      takePost(loader, state);
    } else if (waited != HOST_WAIT_TIMEOUT) {
      std::fprintf(stderr, "orvload: waiting for %s failed: %s\n", state->program.c_str(),
                   hostErrorText(waited) ? hostErrorText(waited) : "unknown error");
      stopProgram(child);
      return 1;
    }
    if (hostChildWait(child, 0) == 0) {
      // A result posted just before the end is still the program's.
      if (hostWaitObject(loader->postEvent, 0) == 0) takePost(loader, state);
      return exitCodeAtEnd(*state, child->exitCode);
    }
  }
}

// The table of service states "ORVLOADER_SERVICES": the started program's entry is named
// before it starts, and its wrapper reports into it. Without the table the run goes on.
struct ServiceTable {
  HostHandle mapping;
  ServiceTableEntry* entries;
  uint64_t size;
};

void openServiceTable(const std::string& service, ServiceTable* table) {
  *table = ServiceTable{};
  bool existed = false;
  table->mapping = hostCreateMapping(SERVICE_TABLE_NAME,
                                     SERVICE_TABLE_ENTRIES * sizeof(ServiceTableEntry), &existed);
  if (table->mapping == HOST_NO_HANDLE) return;
  void* view = hostMapView(table->mapping, &table->size, nullptr, false);
  if (!view || table->size < SERVICE_TABLE_ENTRIES * sizeof(ServiceTableEntry)) {
    if (view) hostUnmapView(view, table->size);
    hostCloseHandle(table->mapping);
    *table = ServiceTable{};
    return;
  }
  table->entries = static_cast<ServiceTableEntry*>(view);
  std::memset(view, 0, table->size);
  std::strncpy(table->entries[0].name, service.c_str(), SERVICE_NAME_SIZE - 1);
}

void closeServiceTable(ServiceTable* table) {
  if (table->entries) hostUnmapView(table->entries, table->size);
  if (table->mapping != HOST_NO_HANDLE) hostCloseHandle(table->mapping);
  *table = ServiceTable{};
}

void reportError(const char* what, uint32_t error) {
  const char* text = hostErrorText(error);
  std::fprintf(stderr, "orvload: %s: %s (%u)\n", what, text ? text : "error", error);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    usage();
    return 1;
  }
  if (uint32_t rc = hostAttach()) {
    reportError("cannot join the workstation's namespace", rc);
    return 1;
  }
  LoaderSide loader;
  if (uint32_t rc = createLoaderRecord(options.environment, &loader)) {
    reportError(rc == HOST_ERROR_ALREADY_EXISTS ? "a loader runs already in this namespace"
                                                : "cannot create the loader record",
                rc);
    return 1;
  }
  installStopSignals();
  HostChild child{};
  const char* program = options.programArgv[0];
  std::string service = serviceNameOf(program);
  setenv("ORV_SERVICE", service.c_str(), 1);
  ServiceTable table;
  openServiceTable(service, &table);
  if (uint32_t rc = hostSpawn(program, options.programArgv.data(), nullptr, nullptr, &child)) {
    reportError((std::string("cannot start ") + program).c_str(), rc);
    closeServiceTable(&table);
    closeLoaderRecord(&loader);
    return 1;
  }
  StartupState state{programName(program), false, 0, 0};
  int exitCode = superviseProgram(&loader, &child, &state);
  hostChildRelease(&child);
  closeServiceTable(&table);
  closeLoaderRecord(&loader);
  return exitCode;
}
