// systemdsim: a stand-in for the part of systemd's D-Bus interface that ORVAUTO uses, for
// machines where no systemd runs. It owns "org.freedesktop.systemd1" on the bus that
// $DBUS_SYSTEM_BUS_ADDRESS names, reads unit files from a directory, keeps each unit's state
// and runs a unit's main process as systemd does (Type=notify through $NOTIFY_SOCKET,
// KillMode=process: a stop signals the main process only).
//
//   systemdsim serve UNITDIR NOTIFYSOCKET READYFILE   serve until killed; READYFILE is
//                                                     made once the name is owned
//   systemdsim start UNIT                             StartUnit, as the machine's boot does
//   systemdsim hold UNIT ACTIVESTATE FREEZERSTATE     the unit reports these states (a slow
//                                                     start or stop, a freeze) until
//   systemdsim hold UNIT                              lets it report its own again
//
// As systemd without a policy rule of its own, it lets anyone read and stop units and only
// the superuser start, reload, enable and disable them.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/service_manager.h"
#include "host/spawn.h"

// Runs a single-threaded loop that answers D-Bus calls, reads readiness messages from the notify
// socket and reaps child processes, all three acting on one map of units. Method handlers look a
// unit up by name, while property reads reach the same entry by decoding its object path. A start
// or stop replies as soon as the process is spawned or signalled; the state settles later, when a
// notification or an exit is seen in the loop. Since the handlers run inside that loop, the map
// needs no lock. The start and hold modes are short-lived clients that call a serving instance
// over the bus.
extern char** environ;

namespace {

constexpr const char* MANAGER_PATH = "/org/freedesktop/systemd1";
constexpr const char* TEST_INTERFACE = "org.orv.systemdsim";
constexpr const char* UNIT_PREFIX = "/org/freedesktop/systemd1/unit";
constexpr uint64_t STOP_TIMEOUT_MS = 90000;  // systemd's default TimeoutStopSec

// What is known of one unit. The first four fields come from its file and are rewritten by a
// reload; the others are run state that a reload leaves alone. The main child means something only
// while running is true, and 0 in job or stopDeadline stands for none.
struct Unit {
  bool loaded = false;
  std::string execStart;
  std::string workingDirectory;
  bool notify = false;
  std::string activeState = "inactive";
  bool running = false;
  HostChild main{-1, 0, 0, false};
  uint32_t job = 0;
  uint64_t stopDeadline = 0;
  // States held for a test: the moments between the states a unit settles in are too short
  // to be displayed otherwise.
  std::string heldActiveState, heldFreezerState;
};

std::string unitDir;
std::string notifySocket;
std::map<std::string, Unit> units;
// Starts at 1 because job 0 is how a unit says that no job is pending.
uint32_t nextJob = 1;

// Fills in the file's part of the unit, clearing the old values first so that a key removed from
// the file does not survive a reload. A file that cannot be opened leaves loaded false and the
// fields empty. Section headers are not looked at, a key counts only at the very start of a line,
// and the last of several equal keys wins.
void readUnitFile(const std::string& name, Unit* unit) {
  std::ifstream in(unitDir + "/" + name);
  unit->loaded = static_cast<bool>(in);
  unit->execStart.clear();
  unit->workingDirectory.clear();
  unit->notify = false;
  std::string line;
  while (std::getline(in, line)) {
    // Gives the text after the key, or null when the line does not start with it: for
    // "Type=notify" and the key "Type=" it points at "notify". The pointer is into line, so it
    // must be used before the next getline.
    auto value = [&](const char* key) -> const char* {
      size_t n = std::strlen(key);
      return line.compare(0, n, key) == 0 ? line.c_str() + n : nullptr;
    };
    if (const char* v = value("ExecStart=")) unit->execStart = v;
    if (const char* v = value("WorkingDirectory=")) unit->workingDirectory = v;
    if (const char* v = value("Type=")) unit->notify = std::strcmp(v, "notify") == 0;
  }
}

// Finds a unit or makes its entry on first mention, reading its file then. A name without a file
// is remembered too, as not loaded, and its file is not looked for again until a reload. The
// reference stays good while other units are added, because std::map does not move its elements
// and nothing here erases one; property lookups rely on this as well.
Unit& unitNamed(const std::string& name) {
  auto found = units.find(name);
  if (found != units.end()) return found->second;
  Unit& unit = units[name];
  readUnitFile(name, &unit);
  return unit;
}

// Object paths allow only letters, digits, underscores and slashes, so sd-bus escapes the rest of
// the name: "a.service" becomes ".../unit/a_2eservice". The encoded string is allocated for the
// caller, hence the copy and the free.
std::string unitPath(const std::string& name) {
  char* path = nullptr;
  if (sd_bus_path_encode(UNIT_PREFIX, name.c_str(), &path) < 0) return UNIT_PREFIX;
  std::string out = path;
  free(path);
  return out;
}

std::string jobPath(uint32_t job) { return std::string(MANAGER_PATH) + "/job/" + std::to_string(job); }

int noSuchUnit(sd_bus_error* error, const char* name) {
  return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
}

// Succeeds even for a unit without a file: the caller gets a path, and learns from the LoadState
// property there that it is "not-found".
int methodLoadUnit(sd_bus_message* m, void*, sd_bus_error*) {
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  unitNamed(name);
  return sd_bus_reply_method_return(m, "o", unitPath(name).c_str());
}

// Spawns the main process unless one is running already, in which case the call just replies with
// a new job path. The job number is not stored in the unit, so the Job property does not show a
// start. The mode is read because the signature has it, but is not used.
int methodStartUnit(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* name = nullptr;
  const char* mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &name, &mode);
  if (r < 0) return r;
  Unit& unit = unitNamed(name);
  if (!unit.loaded) return noSuchUnit(error, name);
  if (!unit.running) {
    // The child gets this process's environment with any inherited NOTIFY_SOCKET taken out, so
    // that the one added below is the only one it finds.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.push_back(*e);
    env.push_back("NOTIFY_SOCKET=" + notifySocket);
    // The pointers are taken once env is complete; taken earlier, they could be left dangling when
    // the vector grows and moves its strings.
    std::vector<const char*> envp;
    for (const std::string& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    // The whole ExecStart value is used as the program's path and is not split into arguments.
    const char* argv[] = {unit.execStart.c_str(), nullptr};
    if (hostSpawn(unit.execStart.c_str(), argv, envp.data(),
                  unit.workingDirectory.empty() ? nullptr : unit.workingDirectory.c_str(),
                  &unit.main) != 0) {
      unit.activeState = "failed";
      return sd_bus_error_setf(error, SD_BUS_ERROR_FAILED, "Cannot start %s.", name);
    }
    unit.running = true;
    // A notify unit stays "activating" until READY=1 arrives; any other type counts as active once
    // it is spawned.
    unit.activeState = unit.notify ? "activating" : "active";
  }
  return sd_bus_reply_method_return(m, "o", jobPath(nextJob++).c_str());
}

int methodStopUnit(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* name = nullptr;
  const char* mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &name, &mode);
  if (r < 0) return r;
  Unit& unit = unitNamed(name);
  // A reload can find the file of a running unit gone; such a unit can still be stopped.
  if (!unit.loaded && !unit.running) return noSuchUnit(error, name);
  uint32_t job = nextJob++;
  // Sends SIGTERM and returns without waiting. The job stays visible in the unit until
  // watchMainProcesses sees the exit. A stop at 1,000 ms on the monotonic clock sets the deadline
  // to 91,000 ms, after which the process is killed. Stopping a unit that is not running changes
  // nothing but still yields a job path.
  if (unit.running) {
    hostChildSignal(&unit.main, SIGTERM);
    unit.activeState = "deactivating";
    unit.job = job;
    unit.stopDeadline = hostMonotonicMs() + STOP_TIMEOUT_MS;
  }
  return sd_bus_reply_method_return(m, "o", jobPath(job).c_str());
}

int methodReload(sd_bus_message* m, void*, sd_bus_error*) {
  // Rereads the units already known; one not yet mentioned is read by unitNamed when it is first
  // asked for.
  for (auto& [name, unit] : units) readUnitFile(name, &unit);
  return sd_bus_reply_method_return(m, "");
}

// Enabling links the unit into multi-user.target.wants, as systemd's [Install] does.
int changeUnitFiles(sd_bus_message* m, bool enable) {
  std::vector<std::string> names;
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* name = nullptr;
  while ((r = sd_bus_message_read(m, "s", &name)) > 0) names.push_back(name);
  if (r < 0) return r;
  sd_bus_message_exit_container(m);
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  // The two replies differ in shape: EnableUnitFiles returns "ba(sss)", with a leading boolean,
  // and DisableUnitFiles just "a(sss)".
  if (enable) sd_bus_message_append(reply, "b", 1);
  sd_bus_message_open_container(reply, 'a', "(sss)");
  std::string wants = unitDir + "/multi-user.target.wants";
  // Only changes that were really made are reported: enabling a unit whose link exists, or
  // disabling one without a link, adds no entry. The link target is relative to the wants
  // directory, so "../a.service" leads back to the file in the unit directory.
  for (const std::string& n : names) {
    std::string link = wants + "/" + n;
    if (enable) {
      mkdir(wants.c_str(), 0755);
      if (symlink(("../" + n).c_str(), link.c_str()) == 0)
        sd_bus_message_append(reply, "(sss)", "symlink", link.c_str(), (unitDir + "/" + n).c_str());
    } else if (unlink(link.c_str()) == 0) {
      sd_bus_message_append(reply, "(sss)", "unlink", link.c_str(), "");
    }
  }
  sd_bus_message_close_container(reply);
  r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int methodEnable(sd_bus_message* m, void*, sd_bus_error*) { return changeUnitFiles(m, true); }
int methodDisable(sd_bus_message* m, void*, sd_bus_error*) { return changeUnitFiles(m, false); }

// The reverse of unitPath: null when the path is not below the unit prefix. Any name that decodes
// gets an entry through unitNamed, so an unknown unit has readable properties too.
Unit* unitOfPath(const char* path) {
  char* name = nullptr;
  if (sd_bus_path_decode(path, UNIT_PREFIX, &name) <= 0) return nullptr;
  Unit* unit = &unitNamed(name);
  free(name);
  return unit;
}

// sd-bus calls this for paths under the prefix; 0 says there is no such object, 1 that there is,
// and the pointer stored in found reaches getProperty as its userdata.
int findUnit(sd_bus*, const char* path, const char*, void*, void** found, sd_bus_error*) {
  Unit* unit = unitOfPath(path);
  if (!unit) return 0;
  *found = unit;
  return 1;
}

int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void* userdata, sd_bus_error*) {
  const Unit& unit = *static_cast<Unit*>(userdata);
  if (std::strcmp(property, "LoadState") == 0)
    return sd_bus_message_append(reply, "s", unit.loaded ? "loaded" : "not-found");
  if (std::strcmp(property, "ActiveState") == 0)
    return sd_bus_message_append(reply, "s",
                                 unit.heldActiveState.empty() ? unit.activeState.c_str() : unit.heldActiveState.c_str());
  // The held active state decides for both properties whether a hold is in force. A hold changes
  // just what is reported; the real state goes on changing underneath and shows again on release.
  if (std::strcmp(property, "FreezerState") == 0)
    return sd_bus_message_append(reply, "s",
                                 unit.heldActiveState.empty() ? "running" : unit.heldFreezerState.c_str());
  // Without a job the path is "/", since a D-Bus object path may not be empty.
  if (std::strcmp(property, "Job") == 0)
    return sd_bus_message_append(reply, "(uo)", unit.job, unit.job ? jobPath(unit.job).c_str() : "/");
  if (std::strcmp(property, "MainPID") == 0)
    // systemd speaks in the operating system's process ids.
    return sd_bus_message_append(reply, "u", unit.running ? static_cast<uint32_t>(unit.main.osPid) : 0u);
  return -EINVAL;
}

int methodHoldState(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* name = nullptr;
  const char* active = nullptr;
  const char* freezer = nullptr;
  int r = sd_bus_message_read(m, "sss", &name, &active, &freezer);
  if (r < 0) return r;
  Unit& unit = unitNamed(name);
  if (!unit.loaded) return noSuchUnit(error, name);
  unit.heldActiveState = active;
  unit.heldFreezerState = freezer;
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable TEST_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("HoldState", "sss", "", methodHoldState, 0),
    SD_BUS_VTABLE_END};

// sd-bus checks the caller's privilege before a handler runs: methods without the UNPRIVILEGED
// flag are refused to ordinary users. The signatures must agree with what each handler reads and
// appends.
const sd_bus_vtable MANAGER_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", methodLoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", methodStartUnit, 0),
    SD_BUS_METHOD("StopUnit", "ss", "o", methodStopUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reload", "", "", methodReload, 0),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", methodEnable, 0),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", methodDisable, 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable UNIT_VTABLE[] = {
    SD_BUS_VTABLE_START(SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("LoadState", "s", getProperty, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", getProperty, 0, 0),
    SD_BUS_PROPERTY("FreezerState", "s", getProperty, 0, 0),
    SD_BUS_PROPERTY("Job", "(uo)", getProperty, 0, 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable SERVICE_VTABLE[] = {
    SD_BUS_VTABLE_START(SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("MainPID", "u", getProperty, 0, 0),
    SD_BUS_VTABLE_END};

void takeNotification(const char* text) {
  for (auto& [name, unit] : units) {
    if (!unit.running) continue;
    // READY=1 counts only while activating, so that a late one cannot turn a unit being stopped
    // back to active.
    if (std::strstr(text, "READY=1") && unit.activeState == "activating") unit.activeState = "active";
    if (std::strstr(text, "STOPPING=1")) unit.activeState = "deactivating";
  }
}

// Reaps ended processes without blocking, since the wait has a timeout of 0. Exit code 0 makes the
// unit inactive and any other failed. Past its deadline a process gets SIGKILL on each pass until
// it is reaped. The exit code is read before the child is released, and clearing the job tells
// clients that the stop is over.
void watchMainProcesses() {
  for (auto& [name, unit] : units) {
    if (!unit.running) continue;
    if (unit.stopDeadline && hostMonotonicMs() >= unit.stopDeadline) hostChildSignal(&unit.main, SIGKILL);
    if (hostChildWait(&unit.main, 0) != 0) continue;
    unit.activeState = unit.main.exitCode == 0 ? "inactive" : "failed";
    hostChildRelease(&unit.main);
    unit.running = false;
    unit.job = 0;
    unit.stopDeadline = 0;
  }
}

int serve(const char* readyFile) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return 1;
  int notifyFd = -1;
  if (hostNotifySocketOpen(notifySocket.c_str(), &notifyFd) != 0) return 1;
  // The objects are registered before the name is requested, so that a client which sees the name
  // finds them there. Tests can wait for the ready file, which is made last.
  if (sd_bus_add_object_vtable(bus, nullptr, MANAGER_PATH, "org.freedesktop.systemd1.Manager",
                               MANAGER_VTABLE, nullptr) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, MANAGER_PATH, TEST_INTERFACE, TEST_VTABLE, nullptr) < 0 ||
      sd_bus_add_fallback_vtable(bus, nullptr, UNIT_PREFIX, "org.freedesktop.systemd1.Unit",
                                 UNIT_VTABLE, findUnit, nullptr) < 0 ||
      sd_bus_add_fallback_vtable(bus, nullptr, UNIT_PREFIX, "org.freedesktop.systemd1.Service",
                                 SERVICE_VTABLE, findUnit, nullptr) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0)
    return 1;
  std::fclose(std::fopen(readyFile, "w"));
  for (;;) {
    // Drained until nothing is left: sd-bus may hold messages it has already read from the socket,
    // and poll would not wake for those.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    // Built anew each turn, because the events sd-bus wants and the set of running units both
    // change. A pidfd becomes readable when its process exits, so an exit ends the wait at once;
    // the 200 ms limit lets stop deadlines be noticed when nothing else happens.
    std::vector<pollfd> fds = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                               {notifyFd, POLLIN, 0}};
    for (auto& [name, unit] : units)
      if (unit.running) fds.push_back({unit.main.pidfd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) return 1;
    char text[4096];
    while (hostNotifySocketRead(notifyFd, text, sizeof text) == 0) takeNotification(text);
    watchMainProcesses();
  }
}

// A call to the stand-in as a client: 0, or 1 with the refusal on standard error.
template <typename... Args>
int call(const char* interface, const char* method, const char* signature, Args... args) {
  sd_bus* bus = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (sd_bus_open_system(&bus) < 0) return 1;
  int r = sd_bus_call_method(bus, "org.freedesktop.systemd1", MANAGER_PATH, interface, method, &error, nullptr,
                             signature, args...);
  if (r < 0) std::fprintf(stderr, "systemdsim: %s\n", error.message ? error.message : strerror(-r));
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r < 0 ? 1 : 0;
}

int start(const char* unit) {
  return call("org.freedesktop.systemd1.Manager", "StartUnit", "ss", unit, "replace");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "serve") == 0) {
    unitDir = argv[2];
    notifySocket = argv[3];
    return serve(argv[4]);
  }
  if (argc == 3 && std::strcmp(argv[1], "start") == 0) return start(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "hold") == 0)
    return call(TEST_INTERFACE, "HoldState", "sss", argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return call(TEST_INTERFACE, "HoldState", "sss", argv[2], "", "");
  std::fprintf(stderr,
               "usage: systemdsim serve UNITDIR NOTIFYSOCKET READYFILE | start UNIT | hold UNIT [ACTIVE FREEZER]\n");
  return 80;
}
