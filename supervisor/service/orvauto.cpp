// ORVAUTO: starts the workstation's platform when the machine boots. From a command line it
// installs, displays, stops or removes the systemd unit "orvauto.service"; started by the
// service manager as that unit's main process it runs the start-up script "AUTOGALT.SH" of
// the workstation directory with /bin/sh, waits at most 60 s for it, and ends.
//
//   ORVAUTO [/D: | /R: | /S:]
//
// Every action goes through the service manager's D-Bus interface (host/service_manager.h).
// An administrator is real uid 0; a power user is a member of the group that the registry
// value "PowerUsersGroup" of HKEY_LOCAL_MACHINE\SOFTWARE\QEX\ZAVEL\4.0 names.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/eventlog.h"
#include "host/errors.h"
#include "host/fault.h"
#include "host/paths.h"
#include "host/registry.h"
#include "host/service_manager.h"
#include "host/spawn.h"
#include "orv/messages.h"

namespace {

constexpr const char* SERVICE_NAME = "ORVAUTO";
constexpr const char* UNIT_NAME = "orvauto.service";
constexpr const char* SOURCE = "..\\orvauto";
constexpr const char* SCRIPT_NAME = "AUTOGALT.SH";
constexpr const char* SHELL = "/bin/sh";
constexpr int64_t SCRIPT_WAIT_MS = 60000;
constexpr uint32_t EVENT_SCRIPT_FAILED = 542;

constexpr int RC_DONE = 0;
constexpr int RC_NO_RIGHTS = 67;
constexpr int RC_SYSTEM_CALL = 71;
constexpr int RC_NO_SERVICE = 74;
constexpr int RC_BAD_COMMAND_LINE = 80;

enum class Action { Install, Display, Remove, Stop, RunAsService };

struct Caller {
  bool administrator;
  bool powerUser;
};

// The numbered message of each result code, and its insert.
struct CodeMessage {
  int code;
  uint32_t message;
  bool serviceInsert;
};
constexpr CodeMessage CODE_MESSAGES[] = {
    {RC_NO_RIGHTS, 304, false},
    {RC_SYSTEM_CALL, 17, false},
    {RC_NO_SERVICE, 119, true},
    {RC_BAD_COMMAND_LINE, 586, false},
};

// The service states, as the manager shows them, and the message of each.
struct StateMessage {
  const char* activeState;
  const char* freezerState;  // nullptr: any
  uint32_t message;
};
constexpr StateMessage STATE_MESSAGES[] = {
    {"inactive", nullptr, 111},      {"failed", nullptr, 111},
    {"activating", nullptr, 114},    {"deactivating", nullptr, 113},
    {"active", "frozen", 115},       {"active", "freezing", 116},
    {"active", "thawing", 117},      {"active", nullptr, 112},
};
constexpr uint32_t UNKNOWN_STATE_MESSAGE = 118;

int systemCallFailed(const char* callName, int line) {
  OrvLogSysErr(callName, SOURCE, line);
  return RC_SYSTEM_CALL;
}

int parseOptions(int argc, char** argv, Action* action) {
  *action = Action::Install;
  bool given = false;
  for (int i = 1; i < argc && argv[i][0] == '/'; ++i) {
    const char* option = argv[i];
    if (std::strlen(option) != 3 || option[2] != ':' || given) return RC_BAD_COMMAND_LINE;
    switch (std::toupper(static_cast<unsigned char>(option[1]))) {
      case 'D': *action = Action::Display; break;
      case 'R': *action = Action::Remove; break;
      case 'S': *action = Action::Stop; break;
      default: return RC_BAD_COMMAND_LINE;
    }
    given = true;
  }
  return RC_DONE;
}

// The group of power users, from the configuration; "" when none is named.
std::string powerUsersGroup() {
  char name[256];
  uint32_t type = 0;
  uint32_t size = sizeof name - 1;
  if (hostRegGetValue("HKEY_LOCAL_MACHINE", "SOFTWARE\\QEX\\ZAVEL\\4.0", "PowerUsersGroup", &type,
                      name, &size) != 0 ||
      type != HOST_REG_SZ)
    return "";
  name[size] = '\0';
  return name;
}

// The rights come from the real credentials: a set-id wrapper confers none.
int readCaller(Caller* caller) {
  caller->administrator = getuid() == 0;
  caller->powerUser = false;
  int count = getgroups(0, nullptr);
  if (count < 0) return systemCallFailed("getgroups", __LINE__);
  std::vector<gid_t> groups(static_cast<size_t>(count) + 1);
  count = getgroups(count, groups.data());
  if (count < 0) return systemCallFailed("getgroups", __LINE__);
  groups[static_cast<size_t>(count)] = getgid();
  std::string name = powerUsersGroup();
  if (name.empty()) return RC_DONE;
  group entry;
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return RC_DONE;
  for (int i = 0; i <= count; ++i)
    if (groups[static_cast<size_t>(i)] == found->gr_gid) caller->powerUser = true;
  return RC_DONE;
}

void printStateMessage(const HostUnitStatus& status) {
  uint32_t message = UNKNOWN_STATE_MESSAGE;
  for (const StateMessage& s : STATE_MESSAGES) {
    if (std::strcmp(status.activeState, s.activeState) != 0) continue;
    if (s.freezerState && std::strcmp(status.freezerState, s.freezerState) != 0) continue;
    message = s.message;
    break;
  }
  char text[512];
  std::printf("\n%s\n", OrvFormatMsg(message, 1, text, sizeof text, SERVICE_NAME, nullptr));
}

int displayService() {
  HostUnitStatus status;
  if (hostUnitStatus(UNIT_NAME, &status) != 0) return systemCallFailed("LoadUnit", __LINE__);
  printStateMessage(status);
  return RC_DONE;
}

bool stopping(const HostUnitStatus& status) {
  return std::strcmp(status.activeState, "deactivating") == 0 ||
         (status.jobPending && std::strcmp(status.activeState, "inactive") != 0 &&
          std::strcmp(status.activeState, "failed") != 0);
}

// The manager bounds the stop itself (its stop time-out ends the main process by force).
int stopService() {
  HostUnitStatus status;
  if (hostUnitStatus(UNIT_NAME, &status) != 0) return systemCallFailed("LoadUnit", __LINE__);
  if (std::strcmp(status.activeState, "inactive") == 0 || std::strcmp(status.activeState, "failed") == 0)
    return RC_DONE;
  if (hostUnitStop(UNIT_NAME) != 0) return systemCallFailed("StopUnit", __LINE__);
  do {
    usleep(500 * 1000);
    if (hostUnitStatus(UNIT_NAME, &status) != 0) return systemCallFailed("LoadUnit", __LINE__);
  } while (stopping(status));
  return RC_DONE;
}

// A service that is not stopped stays installed.
int removeService() {
  if (int code = stopService()) return code;
  HostUnitStatus status;
  if (hostUnitStatus(UNIT_NAME, &status) != 0) return systemCallFailed("LoadUnit", __LINE__);
  if (std::strcmp(status.activeState, "inactive") != 0 && std::strcmp(status.activeState, "failed") != 0)
    return RC_DONE;
  if (hostUnitRemove(UNIT_NAME) != 0) return systemCallFailed("DisableUnitFiles", __LINE__);
  return RC_DONE;
}

// A path the unit file can carry as it stands: no blank, quote, specifier or line end.
bool plainPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (unsigned char c : path)
    if (!std::isalnum(c) && !std::strchr("/._-+,@", c)) return false;
  return true;
}

std::string ownDirectory() {
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) ? cwd : "";
}

// The unit runs this program by absolute path in the workstation directory (the current
// one at install). KillMode=process: the platform that the script starts outlives the
// service's end.
int installService() {
  char program[4096];
  ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  if (n <= 0) return systemCallFailed("readlink", __LINE__);
  program[n] = '\0';
  std::string directory = ownDirectory();
  if (directory.empty()) return systemCallFailed("getcwd", __LINE__);
  if (!plainPath(program) || !plainPath(directory)) {
    hostSetLastError(HOST_ERROR_INVALID_NAME);
    return systemCallFailed("CreateService", __LINE__);
  }
  std::string unit = std::string("[Unit]\nDescription=ZAVEL ") + SERVICE_NAME +
                     "\n\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + program +
                     "\nWorkingDirectory=" + directory +
                     "\nKillMode=process\n\n[Install]\nWantedBy=multi-user.target\n";
  if (hostUnitInstall(UNIT_NAME, unit.c_str()) != 0) return systemCallFailed("CreateService", __LINE__);
  return RC_DONE;
}

// The script of the workstation directory, found without regard to case as every file of
// the platform.
std::string scriptPath() {
  std::string directory = ownDirectory();
  std::string windowsDir;
  std::string path;
  if (hostPathFromLinux(directory.c_str(), &windowsDir) == 0 &&
      hostPathToLinux((windowsDir + "\\" + SCRIPT_NAME).c_str(), &path) == 0 && !path.empty() &&
      path[0] == '/')
    return path;
  return directory + "/" + SCRIPT_NAME;
}

// A privileged service runs only a script that nobody but root can have changed.
bool scriptIsTrusted(const std::string& path) {
  const char* reason = nullptr;
  // Not blocking: a named pipe put there would hold the open until a writer came.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 && errno == ELOOP) {
    reason = "is a symbolic link";
  } else if (fd < 0 || fstat(fd, &st) != 0) {
    hostSetLastErrorFromErrno();
    if (fd >= 0) close(fd);
    OrvLogSysErr("open", SOURCE, __LINE__);
    return false;
  } else {
    close(fd);
    if (!S_ISREG(st.st_mode))
      reason = "is not a regular file";
    else if (st.st_uid != 0)
      reason = "is not owned by root";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
      reason = "is writable by others than its owner";
  }
  if (!reason) return true;
  std::string text = std::string(SERVICE_NAME) + ": " + path + " " + reason + "; it was not run.";
  OrvLogEvent(HOST_EVENTLOG_ERROR, 0, text.c_str(), nullptr);
  return false;
}

// Stop and shutdown controls: the service reports stop-pending; the script is not stopped.
void controlHandler() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) hostServiceNotify("STOPPING=1");
  }
}

void runScript() {
  std::string path = scriptPath();
  if (!scriptIsTrusted(path)) return;
  const char* argv[] = {SHELL, path.c_str(), nullptr};
  HostChild child;
  uint32_t rc = hostSpawn(SHELL, argv, nullptr, nullptr, &child);
  if (rc != 0) {
    hostSetLastError(rc);
    OrvLogSysErr("posix_spawn", SOURCE, __LINE__);
    return;
  }
  // The wait is on the process itself: its exit code is read only once it has ended.
  rc = hostChildWait(&child, SCRIPT_WAIT_MS);
  if (rc != 0) {
    hostSetLastError(rc);
    OrvLogSysErr("waitid", SOURCE, __LINE__);
  } else if (child.exitCode != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(child.exitCode));
    OrvLogEvent(HOST_EVENTLOG_ERROR, EVENT_SCRIPT_FAILED, SERVICE_NAME, SCRIPT_NAME, code, nullptr);
  }
  hostChildRelease(&child);  // a script still running goes on
}

// The service's life; its end is the report of stopped.
void autoServiceMain() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread(controlHandler).detach();
  if (hostServiceNotify("READY=1") != 0) {
    OrvLogSysErr("sd_notify", SOURCE, __LINE__);
    return;
  }
  runScript();
}

int act(Action action, const Caller& caller) {
  HostUnitStatus status;
  if (hostUnitStatus(UNIT_NAME, &status) != 0) return systemCallFailed("LoadUnit", __LINE__);
  if (status.exists && status.mainProcessIsSelf && std::strcmp(status.activeState, "activating") == 0)
    action = Action::RunAsService;
  switch (action) {
    case Action::Display:
      return status.exists ? displayService() : RC_NO_SERVICE;
    case Action::Remove:
      if (!status.exists) return RC_NO_SERVICE;
      return caller.administrator ? removeService() : RC_NO_RIGHTS;
    case Action::Stop:
      if (!status.exists) return RC_NO_SERVICE;
      return caller.administrator || caller.powerUser ? stopService() : RC_NO_RIGHTS;
    case Action::Install:
      if (status.exists) return RC_DONE;
      return caller.administrator ? installService() : RC_NO_RIGHTS;
    case Action::RunAsService:
      autoServiceMain();
      return RC_DONE;
  }
  return RC_DONE;
}

int finish(int code) {
  if (code == RC_DONE) return 0;
  char text[512] = "";
  for (const CodeMessage& m : CODE_MESSAGES)
    if (m.code == code)
      OrvFormatMsg(m.message, 1, text, sizeof text, m.serviceInsert ? SERVICE_NAME : nullptr, nullptr);
  std::printf("\n%s (RC = 0x%X)\n", text, static_cast<unsigned>(code));
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Action action;
  if (int code = parseOptions(argc, argv, &action)) return finish(code);
  Caller caller;
  if (int code = readCaller(&caller)) return finish(code);
  return finish(act(action, caller));
}
