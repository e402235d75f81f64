// Process watches: one epoll set of pidfds, by process-table slot, and an eventfd to wake it.
#include "host/process_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "host/control.h"
#include "host/errors.h"

namespace {

// The kernel says a process ended before the last reference to its files is gone (a
// reader of its /proc entries may hold its memory a moment longer, and with it the
// control mapping and the slot's lock): an ended process is looked at again this often,
// for at most this long, until its slot says so too, and then until its slot is reaped.
constexpr int PENDING_LOOK_MS = 5;
constexpr int64_t PENDING_GIVE_UP_MS = 5000;
constexpr uint64_t WAKE_TAG = ~uint64_t(0);

struct Watched {
  int fd = -1;
  HostPid pid = 0;
  bool ended = false;  // its pidfd fired (or it was found dead): not watched again
};

struct Pending {
  HostPid pid;
  int64_t since;
  bool given;  // handed to a caller at least once
};

int64_t monotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int openPidfd(int osPid) { return static_cast<int>(syscall(SYS_pidfd_open, osPid, 0)); }

}  // namespace

struct HostProcessWatch {
  int epollFd = -1;
  int wakeFd = -1;
  bool whole = true;  // every attached process, or the one in slots[0]
  bool takenIn = false;
  uint32_t seenAttaches = 0;
  Watched slots[CONTROL_SLOTS];
  Pending pending[CONTROL_SLOTS];
  uint32_t pendingCount = 0;
};

namespace {

void addPending(HostProcessWatch* w, HostPid pid) {
  for (uint32_t i = 0; i < w->pendingCount; ++i)
    if (w->pending[i].pid == pid) return;
  if (w->pendingCount < CONTROL_SLOTS) w->pending[w->pendingCount++] = {pid, monotonicMs(), false};
}

// The slot still names pid as a live process: the ended process has not been reaped yet.
bool slotStillHolds(HostPid pid) {
  HostNamespace* ns = hostNamespaceIfAttached();
  return ns && hostLiveSlotOf(ns->control, pid) < CONTROL_SLOTS;
}

void forget(HostProcessWatch* w, uint32_t index) {
  Watched& x = w->slots[index];
  if (x.fd >= 0) close(x.fd);  // leaves the epoll set with it
  x.fd = -1;
}

// Watches pid at slots[index]. The pidfd is taken on the OS pid the slot names and kept
// only when the slot still names it, alive, afterwards: a pid reused by another program
// after the slot's owner ended is never watched for it.
void watchProcess(HostProcessWatch* w, uint32_t index, HostPid pid) {
  Watched& x = w->slots[index];
  x = Watched{-1, pid, false};
  int osPid = hostOsPidOf(pid);
  int fd = osPid > 0 ? openPidfd(osPid) : -1;
  if (fd >= 0 && hostOsPidOf(pid) != osPid) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    // Gone already (or its pid could not be opened): the reap that follows decides.
    x.ended = true;
    addPending(w, pid);
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = index;
  if (epoll_ctl(w->epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    x.ended = true;
    addPending(w, pid);
    return;
  }
  x.fd = fd;
}

// Takes in the processes attached since the last look. One load when nobody attached.
void takeInNewcomers(HostProcessWatch* w) {
  HostNamespace* ns = hostNamespaceIfAttached();
  if (!ns) return;
  ControlFile* control = ns->control;
  uint32_t attaches = control->header.attachCount.load(std::memory_order_acquire);
  if (w->takenIn && attaches == w->seenAttaches) return;
  w->takenIn = true;
  w->seenAttaches = attaches;
  for (uint32_t slot = 0; slot < CONTROL_SLOTS; ++slot) {
    if (slot == ns->slot) continue;
    const ControlSlot& s = control->slots[slot];
    HostPid pid = s.state.load() == SLOT_LIVE ? __atomic_load_n(&s.platformPid, __ATOMIC_ACQUIRE) : 0;
    Watched& x = w->slots[slot];
    if (x.pid == pid && (x.fd >= 0 || x.ended || pid == 0)) continue;
    // The slot has a new owner: the old one ended, whether or not its pidfd said so yet.
    if (x.fd >= 0) {
      forget(w, slot);
      addPending(w, x.pid);
    }
    x = Watched{};
    if (pid != 0) watchProcess(w, slot, pid);
  }
}

bool openSet(HostProcessWatch* w) {
  w->epollFd = epoll_create1(EPOLL_CLOEXEC);
  w->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->epollFd < 0 || w->wakeFd < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = WAKE_TAG;
  return epoll_ctl(w->epollFd, EPOLL_CTL_ADD, w->wakeFd, &event) == 0;
}

}  // namespace

HostProcessWatch* hostWatchOpen() {
  if (!hostNamespace()) return nullptr;
  // A descriptor per attached process: the soft limit may be below the table's size.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max &&
      files.rlim_cur < 4 * CONTROL_SLOTS) {
    files.rlim_cur = files.rlim_max < 4 * CONTROL_SLOTS ? files.rlim_max : 4 * CONTROL_SLOTS;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  HostProcessWatch* w = new (std::nothrow) HostProcessWatch;
  if (!w || !openSet(w)) {
    hostSetLastError(hostErrorFromErrno(errno));
    hostWatchClose(w);
    return nullptr;
  }
  takeInNewcomers(w);
  return w;
}

HostProcessWatch* hostWatchOpenOne(HostPid pid) {
  if (!hostNamespace() || pid == 0) return nullptr;
  HostProcessWatch* w = new (std::nothrow) HostProcessWatch;
  if (!w || !openSet(w)) {
    hostSetLastError(hostErrorFromErrno(errno));
    hostWatchClose(w);
    return nullptr;
  }
  w->whole = false;
  watchProcess(w, 0, pid);
  if (w->slots[0].fd < 0) {
    hostWatchClose(w);
    return nullptr;
  }
  return w;
}

uint32_t hostWatchWait(HostProcessWatch* w, int32_t ms, HostPid* ended, uint32_t max) {
  if (!w || !ended || max == 0) return 0;
  if (w->whole) takeInNewcomers(w);
  int timeout = ms < 0 ? -1 : ms;
  if (w->pendingCount && (timeout < 0 || timeout > PENDING_LOOK_MS)) timeout = PENDING_LOOK_MS;
  epoll_event events[64];
  int n = epoll_wait(w->epollFd, events, 64, timeout);
  for (int i = 0; i < n; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == WAKE_TAG) {
      uint64_t count;
      while (read(w->wakeFd, &count, sizeof count) > 0) {}
      continue;
    }
    if (tag >= CONTROL_SLOTS) continue;
    Watched& x = w->slots[tag];
    if (x.fd < 0) continue;
    forget(w, uint32_t(tag));
    x.ended = true;
    addPending(w, x.pid);
  }
  uint32_t count = 0;
  int64_t now = monotonicMs();
  for (uint32_t i = 0; i < w->pendingCount;) {
    Pending& p = w->pending[i];
    // Given again while its slot still holds it: another process may have been reaping it
    // when the caller's reap came, which then passed it over, and that process may not
    // reap every layer (the supervisor's announces the dead process's names).
    bool gone = !hostProcessAlive(p.pid);
    bool reaped = !slotStillHolds(p.pid);
    if (gone && count < max && !(p.given && reaped)) {
      ended[count++] = p.pid;
      p.given = true;
    }
    if ((p.given && reaped) || now - p.since > PENDING_GIVE_UP_MS) {
      w->pending[i] = w->pending[--w->pendingCount];
      continue;
    }
    ++i;
  }
  return count;
}

void hostWatchWake(HostProcessWatch* w) {
  if (!w || w->wakeFd < 0) return;
  uint64_t one = 1;
  ssize_t written = write(w->wakeFd, &one, sizeof one);
  (void)written;
}

void hostWatchClose(HostProcessWatch* w) {
  if (!w) return;
  for (uint32_t i = 0; i < CONTROL_SLOTS; ++i) forget(w, i);
  if (w->epollFd >= 0) close(w->epollFd);
  if (w->wakeFd >= 0) close(w->wakeFd);
  delete w;
}
