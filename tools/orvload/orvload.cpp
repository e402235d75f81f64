// orvload: the outside loader. Makes the loader record of the workstation's namespace and
// starts either one program or a whole workstation from its directory, prints the texts
// the programs hand over, decides each start-up result and waits; SIGINT or SIGTERM stops
// the programs (SIGTERM, the service stop request; SIGKILL after a grace period).
//
//   orvload [-e NAME=VALUE]... PROGRAM [ARGS...]
//   orvload [-e NAME=VALUE]... -w DIRECTORY
//
// With -w the programs are those of DIRECTORY/PROGRAMS.LST, started by their path in the
// directory, and ORV_HOME is the directory (see tools/orvload/workstation.h). The
// environment block of the record holds ORV_RUNDIR, ORV_NS, ORV_HOME and PATH when set,
// then every -e string; programs started as services copy it into their environment.
// Each program is started with the loader's environment, without a shell, and with
// ORV_SERVICE naming its service (its file name cut at the first '.'): that is how the
// service wrapper knows it runs as a service. The services' reported states are kept in
// "ORVLOADER_SERVICES" (see tools/orvload/services.h). When the loader ends and no other
// process holds the namespace, its run directory is emptied.
// Exit codes: see tools/orvload/decisions.h and tools/orvload/workstation.h.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.h"
#include "host/namespace.h"
#include "host/spawn.h"
#include "tools/orvload/decisions.h"
#include "tools/orvload/program_list.h"
#include "tools/orvload/record.h"
#include "tools/orvload/services.h"
#include "tools/orvload/stopping.h"
#include "tools/orvload/workstation.h"

namespace {

constexpr int64_t POST_POLL_MS = 100;  // how soon the child's end and a stop are seen
constexpr int NAMESPACE_WAIT_MS = 3000;
constexpr int NAMESPACE_POLL_MS = 20;

const char* const HANDED_DOWN[] = {"ORV_RUNDIR", "ORV_NS", "ORV_HOME", "PATH"};

struct Options {
  std::vector<std::string> environment;  // -e strings
  std::string directory;                 // -w; "" for the one-program form
  std::vector<const char*> programArgv;  // ends with nullptr
};

void usage() {
  std::fprintf(stderr,
               "usage: orvload [-e NAME=VALUE]... PROGRAM [ARGS...]\n"
               "       orvload [-e NAME=VALUE]... -w DIRECTORY\n");
}

bool parseOptions(int argc, char** argv, Options* options) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
      options->directory = argv[++i];
      continue;
    }
    if (std::strcmp(argv[i], "-e") != 0 || i + 1 >= argc) return false;
    const char* entry = argv[++i];
    const char* equals = std::strchr(entry, '=');
    if (!equals || equals == entry) return false;
    options->environment.push_back(entry);
  }
  if (!options->directory.empty()) return i == argc;
  if (i >= argc) return false;
  for (; i < argc; ++i) options->programArgv.push_back(argv[i]);
  options->programArgv.push_back(nullptr);
  return true;
}

// The block handed to the programs: the namespace and directory first, then the -e strings.
std::vector<std::string> environmentBlock(const Options& options) {
  std::vector<std::string> block;
  for (const char* name : HANDED_DOWN) {
    if (const char* value = std::getenv(name)) block.push_back(std::string(name) + "=" + value);
  }
  block.insert(block.end(), options.environment.begin(), options.environment.end());
  return block;
}

std::string programName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void reportError(const std::string& what, uint32_t error) {
  const char* text = hostErrorText(error);
  std::fprintf(stderr, "orvload: %s: %s (%u)\n", what.c_str(), text ? text : "error", error);
}

// Takes posts until the program ends or the loader is told to stop.
int superviseProgram(LoaderSide* loader, HostChild* child, StartupState* state) {
  for (;;) {
    if (loaderStopSignal) {
      stopProgram(child);
      return exitCodeAtStop(*state);
    }
    uint32_t waited = hostWaitObject(loader->postEvent, POST_POLL_MS);
    if (waited == 0) {
      takePost(loader, state);
    } else if (waited != HOST_WAIT_TIMEOUT) {
      reportError("waiting for " + state->program + " failed", waited);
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

int runOneProgram(LoaderSide* loader, ServiceTable* table, const Options& options) {
  const char* program = options.programArgv[0];
  std::string service = serviceNameOf(programName(program));
  setenv("ORV_SERVICE", service.c_str(), 1);
  nameServiceEntry(table, 0, service);
  HostChild child{};
  if (uint32_t rc = hostSpawn(program, options.programArgv.data(), nullptr, nullptr, &child)) {
    reportError(std::string("cannot start ") + program, rc);
    return 1;
  }
  StartupState state{programName(program), false, 0, 0};
  int exitCode = superviseProgram(loader, &child, &state);
  hostChildRelease(&child);
  return exitCode;
}

// The directory made absolute, and its program list; false after saying why.
bool readWorkstation(std::string* directory, std::vector<ListedProgram>* programs) {
  char resolved[4096];
  if (!realpath(directory->c_str(), resolved)) {
    std::fprintf(stderr, "orvload: no workstation directory %s\n", directory->c_str());
    return false;
  }
  *directory = resolved;
  std::ifstream in(*directory + "/" + PROGRAM_LIST_FILE, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "orvload: %s has no %s (orvcfg writes it)\n", directory->c_str(),
                 PROGRAM_LIST_FILE);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  if (!parseProgramList(text.str(), programs, &error)) {
    std::fprintf(stderr, "orvload: %s/%s: %s\n", directory->c_str(), PROGRAM_LIST_FILE,
                 error.c_str());
    return false;
  }
  if (programs->empty()) {
    std::fprintf(stderr, "orvload: %s/%s lists no program\n", directory->c_str(), PROGRAM_LIST_FILE);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    usage();
    return 1;
  }
  std::vector<ListedProgram> programs;
  if (!options.directory.empty()) {
    if (!readWorkstation(&options.directory, &programs)) return 1;
    // The workstation's registry and event log are in its directory.
    setenv("ORV_HOME", options.directory.c_str(), 1);
  }
  if (uint32_t rc = hostAttach()) {
    reportError("cannot join the workstation's namespace", rc);
    return 1;
  }
  LoaderSide loader;
  if (uint32_t rc = createLoaderRecord(environmentBlock(options), &loader)) {
    reportError(rc == HOST_ERROR_ALREADY_EXISTS ? "a loader runs already in this namespace"
                                                : "cannot create the loader record",
                rc);
    return 1;
  }
  installStopSignals();
  ServiceTable table;
  openServiceTable(&table);
  int exitCode = options.directory.empty()
                     ? runOneProgram(&loader, &table, options)
                     : runWorkstation(&loader, &table, options.directory, programs);
  loaderEndOpenLine();
  closeServiceTable(&table);
  closeLoaderRecord(&loader);
  // Requesters of the workstation (a stop's among them) may still be on their way out
  // when their programs have ended: the last of them to go leaves the run directory here.
  for (int waited = 0; !hostDetachAndRemoveNamespace() && waited < NAMESPACE_WAIT_MS;
       waited += NAMESPACE_POLL_MS)
    std::this_thread::sleep_for(std::chrono::milliseconds(NAMESPACE_POLL_MS));
  return exitCode;
}
