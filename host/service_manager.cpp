// systemd's manager over D-Bus (org.freedesktop.systemd1), through sd-bus. One connection a
// call: the programs that use it make a handful of calls in their life.
#include "host/service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/errors.h"

namespace {

// The manager's methods are called on this fixed object; the Unit and Service interfaces are read
// on the object path that unitPath returns for a unit.
constexpr const char* MANAGER_SERVICE = "org.freedesktop.systemd1";
constexpr const char* MANAGER_PATH = "/org/freedesktop/systemd1";
constexpr const char* MANAGER_INTERFACE = "org.freedesktop.systemd1.Manager";
constexpr const char* UNIT_INTERFACE = "org.freedesktop.systemd1.Unit";
constexpr const char* SERVICE_INTERFACE = "org.freedesktop.systemd1.Service";

// Takes a negative errno, as sd-bus returns it, so callers with a plain errno pass -errno.
// Together with done it keeps the returned number and the thread's last error the same on every
// exit.
uint32_t failed(int negativeErrno) {
  uint32_t error = hostErrorFromErrno(-negativeErrno);
  hostSetLastError(error);
  return error;
}

uint32_t done() {
  hostSetLastError(HOST_OK);
  return HOST_OK;
}

// A refusal of the manager (an access-denied error) is 5; the rest by their errno.
int callError(int r, const sd_bus_error* error) {
  // Gives 0 when no error was filled in, for instance when the call failed locally; then r itself
  // is the reason.
  int mapped = sd_bus_error_get_errno(error);
  return mapped > 0 ? -mapped : r;
}

// Owns one connection. The destructor flushes and closes it on every return path, and accepts the
// null left by a failed open.
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
  int open() { return sd_bus_open_system(&bus); }
};

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Error() { sd_bus_error_free(&e); }
};

// An empty variable counts as unset.
std::string unitDirectory() {
  const char* dir = std::getenv("ORV_UNIT_DIR");
  return dir && *dir ? dir : "/etc/systemd/system";
}

// The unit's object path; LoadUnit knows every unit, also one without a file.
int unitPath(sd_bus* bus, const char* unit, std::string* path) {
  Error error;
  Message reply;
  int r = sd_bus_call_method(bus, MANAGER_SERVICE, MANAGER_PATH, MANAGER_INTERFACE, "LoadUnit",
                             &error.e, &reply.m, "s", unit);
  if (r < 0) return callError(r, &error.e);
  // Points into the reply, which is freed on return, so the text is copied into path first.
  const char* text = nullptr;
  r = sd_bus_message_read(reply.m, "o", &text);
  if (r < 0) return r;
  *path = text;
  return 0;
}

// Copies the property into out, cut to size - 1 characters and terminated. When the call fails,
// out keeps what it held. The string that sd-bus allocates is released here.
int stringProperty(sd_bus* bus, const std::string& path, const char* interface, const char* name,
                   char* out, size_t size) {
  Error error;
  char* text = nullptr;
  int r = sd_bus_get_property_string(bus, MANAGER_SERVICE, path.c_str(), interface, name,
                                     &error.e, &text);
  if (r < 0) return callError(r, &error.e);
  std::snprintf(out, size, "%s", text);
  std::free(text);
  return 0;
}

int reload(sd_bus* bus) {
  Error error;
  int r = sd_bus_call_method(bus, MANAGER_SERVICE, MANAGER_PATH, MANAGER_INTERFACE, "Reload",
                             &error.e, nullptr, "");
  return r < 0 ? callError(r, &error.e) : 0;
}

// Syncing a file does not make its directory entry durable; a created or deleted name needs this
// as well.
int syncDirectory(int dirFd) { return fsync(dirFd) == 0 ? 0 : -errno; }

}  // namespace

uint32_t hostUnitStatus(const char* unit, HostUnitStatus* status) {
  if (!unit || !status) return failed(-EINVAL);
  *status = HostUnitStatus{};
  Bus bus;
  int r = bus.open();
  if (r < 0) return failed(r);
  std::string path;
  if ((r = unitPath(bus.bus, unit, &path)) < 0) return failed(r);
  char load[24];
  if ((r = stringProperty(bus.bus, path, UNIT_INTERFACE, "LoadState", load, sizeof load)) < 0)
    return failed(r);
  // Any other load state counts as existing, also that of a unit whose file failed to load.
  status->exists = std::strcmp(load, "not-found") != 0;
  if ((r = stringProperty(bus.bus, path, UNIT_INTERFACE, "ActiveState", status->activeState,
                          sizeof status->activeState)) < 0)
    return failed(r);
  // Older managers have no freezer: such a unit is never paused.
  if (stringProperty(bus.bus, path, UNIT_INTERFACE, "FreezerState", status->freezerState,
                     sizeof status->freezerState) < 0)
    status->freezerState[0] = '\0';
  {
    Error error;
    Message reply;
    // The property is a pair of job number and job path; the number is 0 when the unit has no job.
    r = sd_bus_get_property(bus.bus, MANAGER_SERVICE, path.c_str(), UNIT_INTERFACE, "Job",
                            &error.e, &reply.m, "(uo)");
    if (r < 0) return failed(callError(r, &error.e));
    uint32_t job = 0;
    const char* jobPath = nullptr;
    if ((r = sd_bus_message_read(reply.m, "(uo)", &job, &jobPath)) < 0) return failed(r);
    status->jobPending = job != 0;
  }
  // Asked only of a unit that exists; for others mainProcessIsSelf stays false from the reset
  // above.
  if (status->exists) {
    Error error;
    uint32_t mainPid = 0;
    r = sd_bus_get_property_trivial(bus.bus, MANAGER_SERVICE, path.c_str(), SERVICE_INTERFACE,
                                    "MainPID", &error.e, 'u', &mainPid);
    if (r < 0) return failed(callError(r, &error.e));
    // MainPID is 0 when the service has no main process.
    status->mainProcessIsSelf = mainPid != 0 && mainPid == static_cast<uint32_t>(getpid());
  }
  return done();
}

uint32_t hostUnitInstall(const char* unit, const char* text) {
  // The name is joined to the unit directory, so it must be a plain file name: a slash or a
  // leading dot (as in "..") is refused.
  if (!unit || !text || std::strchr(unit, '/') || unit[0] == '.') return failed(-EINVAL);
  Bus bus;
  // Connected before anything is written, so without a reachable bus no file is left behind.
  int r = bus.open();
  if (r < 0) return failed(r);
  int dirFd = open(unitDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return failed(-errno);
  // O_EXCL makes an existing unit file fail here. That path returns before the clean-up below,
  // which would otherwise delete a file this call did not write.
  int fd = openat(dirFd, unit, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    r = -errno;
    close(dirFd);
    return failed(r);
  }
  size_t length = std::strlen(text);
  ssize_t written = write(fd, text, length);
  // A short write sets no errno, so it is reported as a full disk: 200 of 500 bytes written gives
  // -ENOSPC.
  r = written == static_cast<ssize_t>(length) ? 0 : written < 0 ? -errno : -ENOSPC;
  if (r == 0 && fsync(fd) != 0) r = -errno;
  close(fd);
  if (r == 0) r = syncDirectory(dirFd);
  // The manager reads unit files again only on a reload, so this comes after the sync and before
  // enabling.
  if (r == 0) r = reload(bus.bus);
  if (r == 0) {
    Error error;
    Message reply;
    // The arguments are an array of one name, then runtime 0 (the enabling lasts over a reboot)
    // and force 0 (links that conflict are not replaced).
    r = sd_bus_call_method(bus.bus, MANAGER_SERVICE, MANAGER_PATH, MANAGER_INTERFACE,
                           "EnableUnitFiles", &error.e, &reply.m, "asbb", 1, unit, 0, 0);
    if (r < 0) r = callError(r, &error.e);
  }
  if (r < 0) {
    // Half an installation would read as installed and never be finished.
    unlinkat(dirFd, unit, 0);
    // The results of the clean-up are dropped, so the caller gets the error that caused it.
    syncDirectory(dirFd);
    reload(bus.bus);
  }
  close(dirFd);
  return r < 0 ? failed(r) : done();
}

// Returns once the stop job is queued, not when the unit has stopped; hostUnitStatus shows the
// progress through jobPending and activeState.
uint32_t hostUnitStop(const char* unit) {
  if (!unit) return failed(-EINVAL);
  Bus bus;
  int r = bus.open();
  if (r < 0) return failed(r);
  Error error;
  Message reply;
  r = sd_bus_call_method(bus.bus, MANAGER_SERVICE, MANAGER_PATH, MANAGER_INTERFACE, "StopUnit",
                         &error.e, &reply.m, "ss", unit, "replace");
  return r < 0 ? failed(callError(r, &error.e)) : done();
}

// Disables first, so a refusal by the manager returns with the unit file still in place.
uint32_t hostUnitRemove(const char* unit) {
  if (!unit || std::strchr(unit, '/') || unit[0] == '.') return failed(-EINVAL);
  Bus bus;
  int r = bus.open();
  if (r < 0) return failed(r);
  {
    Error error;
    Message reply;
    r = sd_bus_call_method(bus.bus, MANAGER_SERVICE, MANAGER_PATH, MANAGER_INTERFACE,
                           "DisableUnitFiles", &error.e, &reply.m, "asb", 1, unit, 0);
    if (r < 0) return failed(callError(r, &error.e));
  }
  int dirFd = open(unitDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return failed(-errno);
  // A file already gone counts as deleted, so a removal that broke off after this step can be run
  // again to reach the reload.
  r = unlinkat(dirFd, unit, 0) == 0 || errno == ENOENT ? 0 : -errno;
  if (r == 0) r = syncDirectory(dirFd);
  close(dirFd);
  if (r == 0) r = reload(bus.bus);
  return r < 0 ? failed(r) : done();
}

uint32_t hostServiceNotify(const char* state) {
  // The 0 keeps NOTIFY_SOCKET in the environment, so later calls still reach the manager.
  // sd_notify gives a positive number when sent and 0 when the variable is unset; both count as
  // success.
  int r = sd_notify(0, state);
  return r < 0 ? failed(r) : done();
}

uint32_t hostNotifySocketOpen(const char* path, int* fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminator has to fit too, so a path of exactly sizeof sun_path characters is refused; the
  // strcpy below depends on this check.
  if (!path || !fd || std::strlen(path) >= sizeof address.sun_path) return failed(-EINVAL);
  std::strcpy(address.sun_path, path);
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return failed(-errno);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved before close, which may change errno.
    int r = -errno;
    close(s);
    return failed(r);
  }
  *fd = s;
  return done();
}

uint32_t hostNotifySocketRead(int fd, char* text, uint32_t size) {
  if (!text || size == 0) return failed(-EINVAL);
  // One call takes one datagram; the part beyond size - 1 bytes is discarded, not kept for the
  // next read. The byte held back is for the terminator.
  ssize_t n = recv(fd, text, size - 1, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Set directly, as an empty queue is a wait result and not an errno for failed to translate.
      hostSetLastError(HOST_WAIT_TIMEOUT);
      return HOST_WAIT_TIMEOUT;
    }
    return failed(-errno);
  }
  text[n] = '\0';
  return done();
}

// A negative fd is ignored. The socket's file stays at its path, and a new bind there fails until
// it is deleted.
void hostNotifySocketClose(int fd) {
  if (fd >= 0) close(fd);
}
