// The namespace: run directory, control file, election of the initialising process, attach
// and detach. The namespace lock (byte 0 of the control file) is held for reading by every
// attached process; a process that gets it for writing is alone and starts afresh.
#include "host/namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/control.h"
#include "host/errors.h"
#include "host/sync.h"

namespace {

constexpr uint32_t NAMESPACE_BYTE = 0;
constexpr size_t CONTROL_SIZE = sizeof(ControlFile);

HostNamespace attachedNamespace = {nullptr, -1, -1, CONTROL_SLOTS, 0, -1};
std::atomic<HostNamespace*> current{nullptr};
pthread_once_t forkHandlerOnce = PTHREAD_ONCE_INIT;
bool exitHandlerSet = false;  // under the reap lock
// Set by the detach at the process's end: a thread still running then must not join the
// namespace again (a slot, the run directory made anew) after the process has left it.
std::atomic<bool> leftAtExit{false};

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The run directory, made 0700 when missing. An existing one must be a real directory of
// ours; a symlink or another user's directory is refused, never followed or changed.
uint32_t openRunDirectory(const std::string& path, int* dirFd) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return hostErrorFromErrno(errno);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return (errno == ELOOP || errno == ENOTDIR) ? HOST_ERROR_ACCESS_DENIED : hostErrorFromErrno(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return HOST_ERROR_ACCESS_DENIED;
  }
  *dirFd = fd;
  return 0;
}

// Opens or creates a file of the run directory: a regular file of ours, mode 0600.
uint32_t openRunFile(int dirFd, const char* name, int* fileFd) {
  int fd = openat(dirFd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return (errno == ELOOP) ? HOST_ERROR_ACCESS_DENIED : hostErrorFromErrno(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)) {
    close(fd);
    return HOST_ERROR_ACCESS_DENIED;
  }
  *fileFd = fd;
  return 0;
}

void removeTree(int parentFd, const char* name) {
  if (unlinkat(parentFd, name, 0) == 0 || errno != EISDIR) return;
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* dir = fdopendir(fd)) {
      while (dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) removeTree(fd, entry->d_name);
      closedir(dir);
    } else {
      close(fd);
    }
  }
  unlinkat(parentFd, name, AT_REMOVEDIR);
}

// Whatever a namespace that no live process holds left behind goes: sockets, backing files
// and the files of higher layers. Only the control file stays (it is rewritten).
void wipeRunDirectory(int dirFd) {
  int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strcmp(name, "control") != 0) removeTree(dirFd, name);
  }
  closedir(dir);
}

uint32_t mapControl(int fd, ControlFile** control) {
  void* map = mmap(nullptr, CONTROL_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return hostErrorFromErrno(errno);
  *control = static_cast<ControlFile*>(map);
  return 0;
}

// A fresh control file, all zero (sparse) but for the header; the magic goes in last.
uint32_t initialiseControl(int fd, ControlFile** control) {
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, CONTROL_SIZE) != 0) return hostErrorFromErrno(errno);
  uint32_t rc = mapControl(fd, control);
  if (rc != 0) return rc;
  ControlHeader& header = (*control)->header;
  header.fileSize = CONTROL_SIZE;
  header.slotCount = CONTROL_SLOTS;
  header.objectCount = CONTROL_OBJECTS;
  header.nextPid = 1;
  header.reaperMask.store(HOST_REAP_HOST);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  header.initTimeMs = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  int err = pthread_mutex_init(&header.tableMutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (err != 0) return hostErrorFromErrno(err);
  header.layoutVersion = CONTROL_LAYOUT_VERSION;
  std::atomic_thread_fence(std::memory_order_release);
  memcpy(header.magic, CONTROL_MAGIC, sizeof CONTROL_MAGIC);
  return 0;
}

// A control file made by someone else: used only when it is exactly our layout.
uint32_t joinControl(int fd, ControlFile** control) {
  struct stat st;
  if (fstat(fd, &st) != 0) return hostErrorFromErrno(errno);
  if (static_cast<uint64_t>(st.st_size) != CONTROL_SIZE) return HOST_ERROR_REVISION_MISMATCH;
  uint32_t rc = mapControl(fd, control);
  if (rc != 0) return rc;
  const ControlHeader& header = (*control)->header;
  if (memcmp(header.magic, CONTROL_MAGIC, sizeof CONTROL_MAGIC) != 0 ||
      header.layoutVersion != CONTROL_LAYOUT_VERSION || header.fileSize != CONTROL_SIZE ||
      header.slotCount != CONTROL_SLOTS || header.objectCount != CONTROL_OBJECTS) {
    munmap(*control, CONTROL_SIZE);
    *control = nullptr;
    return HOST_ERROR_REVISION_MISMATCH;
  }
  return 0;
}

// Whether fd is still the file named "control" in the run directory: an initialiser may
// have put a fresh one in its place after fd was opened.
bool namedControl(int runDirFd, int fd) {
  struct stat named, held;
  return fstatat(runDirFd, "control", &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// A fresh control file, write-locked on *lockFd, put in the place of the old one. The old
// file is never truncated: a process on its way out may still map it (its mapping stays
// after the detach at exit), and must not fault on it.
uint32_t replaceControl(int runDirFd, int* lockFd) {
  unlinkat(runDirFd, "control.new", 0);
  int fd = openat(runDirFd, "control.new", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return hostErrorFromErrno(errno);
  int err = controlLockByte(fd, F_OFD_SETLK, F_WRLCK, NAMESPACE_BYTE);
  if (err == 0 && renameat(runDirFd, "control.new", runDirFd, "control") != 0) err = errno;
  if (err != 0) {
    unlinkat(runDirFd, "control.new", 0);
    close(fd);
    return hostErrorFromErrno(err);
  }
  close(*lockFd);
  *lockFd = fd;
  return 0;
}

// The election, on the namespace lock's own description. A write lock on the namespace byte
// means no live process holds the namespace: this process wipes it, initialises a control
// file, and turns the lock into a read lock (one atomic step). Otherwise it waits for a read
// lock (the initialiser may be at work) and joins, unless by then it is alone after all.
// The control file is mapped through a second description, which holds no lock.
uint32_t joinNamespace(HostNamespace* ns) {
  bool alone = false;
  for (;;) {
    uint32_t rc = openRunFile(ns->runDirFd, "control", &ns->lockFd);
    if (rc != 0) return rc;
    alone = controlLockByte(ns->lockFd, F_OFD_SETLK, F_WRLCK, NAMESPACE_BYTE) == 0;
    if (!alone) {
      int err = controlLockByte(ns->lockFd, F_OFD_SETLKW, F_RDLCK, NAMESPACE_BYTE);
      if (err != 0) return hostErrorFromErrno(err);
      alone = controlLockByte(ns->lockFd, F_OFD_SETLK, F_WRLCK, NAMESPACE_BYTE) == 0;
    }
    if (namedControl(ns->runDirFd, ns->lockFd)) break;
    close(ns->lockFd);
    ns->lockFd = -1;
  }
  uint32_t rc = 0;
  if (alone) {
    wipeRunDirectory(ns->runDirFd);
    struct stat st;
    if (fstat(ns->lockFd, &st) != 0) rc = hostErrorFromErrno(errno);
    else if (st.st_size != 0) rc = replaceControl(ns->runDirFd, &ns->lockFd);
  }
  // Locked, the name is this file's until the lock goes.
  if (rc == 0) rc = openRunFile(ns->runDirFd, "control", &ns->controlFd);
  if (rc == 0 && !namedControl(ns->runDirFd, ns->controlFd)) rc = HOST_ERROR_BUSY;
  if (rc == 0 && alone) {
    rc = initialiseControl(ns->controlFd, &ns->control);
    int err = controlLockByte(ns->lockFd, F_OFD_SETLK, F_RDLCK, NAMESPACE_BYTE);
    if (rc == 0 && err != 0) rc = hostErrorFromErrno(err);
  } else if (rc == 0) {
    rc = joinControl(ns->controlFd, &ns->control);
  }
  if (rc != 0 && ns->control) {
    munmap(ns->control, CONTROL_SIZE);
    ns->control = nullptr;
  }
  return rc;
}

// The child of a fork shares the parent's open file description, and with it its locks:
// it must not use them. It closes its copies (the parent keeps its locks) and attaches
// anew on first use. The old control mapping goes too: no other thread exists in the child.
void forgetNamespaceInChild() {
  HostNamespace* ns = current.exchange(nullptr);
  if (ns) {
    close(ns->controlFd);
    close(ns->lockFd);
    close(ns->runDirFd);
    munmap(ns->control, CONTROL_SIZE);
    *ns = {nullptr, -1, -1, CONTROL_SLOTS, 0, -1};
  }
  leftAtExit.store(false);
  hostProcessForgetAfterFork();
  hostObjectsForgetAfterFork();
}

void installForkHandler() { pthread_atfork(nullptr, nullptr, forgetNamespaceInChild); }

void detachFrom(bool atExit);

void detachAtExit() {
  leftAtExit.store(true);
  detachFrom(true);
}

}  // namespace

// Both are made once and never freed: threads still running at exit may ask for them
// after the static destructors have run.
std::string hostRunDirectory() {
  static const std::string* dir = new std::string([] {
    const char* explicitDir = std::getenv("ORV_RUNDIR");
    if (explicitDir && *explicitDir) return withoutTrailingSlashes(explicitDir);
    const char* ns = std::getenv("ORV_NS");
    return std::string("/dev/shm/orv-") + (ns && *ns ? ns : "default");
  }());
  return *dir;
}

namespace {
std::atomic<const std::string*> knownHomeDirectory{nullptr};
}

std::string hostHomeDirectory() {
  static const std::string* dir = new std::string([] {
    const char* home = std::getenv("ORV_HOME");
    if (home && *home) return withoutTrailingSlashes(home);
    char cwd[4096];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : ".");
  }());
  knownHomeDirectory.store(dir, std::memory_order_release);
  return *dir;
}

const char* hostHomeDirectoryIfKnown() {
  const std::string* dir = knownHomeDirectory.load(std::memory_order_acquire);
  return dir ? dir->c_str() : nullptr;
}

// The test for other holders is made on this process's own description, as a change of its
// read lock into a write lock, before it detaches. While others hold the namespace the
// caller stays attached, so that it can ask again.
bool hostDetachAndRemoveNamespace() {
  int dirFd = open(hostRunDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    hostDetach();
    return errno == ENOENT;
  }
  while (flock(dirFd, LOCK_EX) != 0 && errno == EINTR) {}
  bool alone = false;
  struct stat st;
  if (fstat(dirFd, &st) == 0 && st.st_uid == geteuid()) {
    hostReapLock();
    if (HostNamespace* ns = current.load()) {
      alone = controlLockByte(ns->lockFd, F_OFD_SETLK, F_WRLCK, NAMESPACE_BYTE) == 0;
    } else {
      int controlFd = openat(dirFd, "control", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      alone = controlFd < 0 ? errno == ENOENT
                            : controlLockByte(controlFd, F_OFD_SETLK, F_WRLCK, NAMESPACE_BYTE) == 0;
      if (controlFd >= 0) close(controlFd);
    }
    hostReapUnlock();
  }
  bool attached = current.load() != nullptr;
  if (alone || !attached) hostDetach();
  if (alone) {
    wipeRunDirectory(dirFd);
    unlinkat(dirFd, "control", 0);
  }
  flock(dirFd, LOCK_UN);
  close(dirFd);
  return alone;
}

std::string hostRunPath(const char* name) { return hostRunDirectory() + "/" + name; }

int controlLockByte(int fd, int command, short type, uint32_t byte) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, command, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The namespace being joined by this process's attach (reap lock held), before it is current.
static HostNamespace* attaching = nullptr;

void controlLock(ControlFile* control) {
  // An owner that died mid-update left nothing harmful in the tables (writes are ordered
  // for that), but perhaps a backing file that no entry names any more.
  int rc = hostRobustMutexLock(&control->header.tableMutex, -1);
  if (rc == 0 || rc == EOWNERDEAD) hostLockCounted(true);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&control->header.tableMutex);
    HostNamespace* ns = hostNamespaceIfAttached();
    if (!ns) ns = attaching;
    if (ns && ns->control == control) hostObjectsSweepFiles(ns);
  }
}

void controlUnlock(ControlFile* control) {
  if (pthread_mutex_unlock(&control->header.tableMutex) == 0) hostLockCounted(false);
}

uint32_t hostAttach() {
  if (current.load(std::memory_order_acquire)) return 0;
  if (hostReapingThread() || leftAtExit.load()) return HOST_ERROR_INVALID_HANDLE;
  pthread_once(&forkHandlerOnce, installForkHandler);
  hostReapLock();
  if (current.load()) {
    hostReapUnlock();
    return 0;
  }
  if (leftAtExit.load()) {
    hostReapUnlock();
    return HOST_ERROR_INVALID_HANDLE;
  }
  HostNamespace ns = {nullptr, -1, -1, CONTROL_SLOTS, 0, -1};
  uint32_t rc = openRunDirectory(hostRunDirectory(), &ns.runDirFd);
  // Shared with other attaches, exclusive to an emptying: the control file found here is
  // the one joined, never one being removed.
  if (rc == 0 && flock(ns.runDirFd, LOCK_SH) != 0) rc = hostErrorFromErrno(errno);
  if (rc == 0) rc = joinNamespace(&ns);
  if (ns.runDirFd >= 0) flock(ns.runDirFd, LOCK_UN);
  attaching = &ns;
  if (rc == 0) rc = hostClaimSlot(&ns);
  attaching = nullptr;
  if (rc != 0) {
    if (ns.control) munmap(ns.control, CONTROL_SIZE);
    if (ns.controlFd >= 0) close(ns.controlFd);
    if (ns.lockFd >= 0) close(ns.lockFd);
    if (ns.runDirFd >= 0) close(ns.runDirFd);
    hostReapUnlock();
    return rc;
  }
  attachedNamespace = ns;
  current.store(&attachedNamespace, std::memory_order_release);
  if (!exitHandlerSet) exitHandlerSet = atexit(detachAtExit) == 0;
  hostReapUnlock();
  hostReapDead();
  return 0;
}

bool hostAttached() { return current.load(std::memory_order_acquire) != nullptr; }

HostNamespace* hostNamespaceIfAttached() { return current.load(std::memory_order_acquire); }

HostNamespace* hostNamespace() {
  if (HostNamespace* ns = current.load(std::memory_order_acquire)) return ns;
  uint32_t rc = hostAttach();
  if (rc != 0) {
    hostSetLastError(rc);
    return nullptr;
  }
  return current.load(std::memory_order_acquire);
}

namespace {
// The control mapping stays: threads still running at exit may be inside a wait on one of
// its words, and must never touch unmapped memory. Nor freed objects: what only this
// process holds is left, with its slot, to the reap after the process is gone (its slot
// lock's descriptor stays open until then).
void detachFrom(bool atExit) {
  if (hostReapingThread()) return;
  hostReapLock();
  HostNamespace* ns = current.load();
  if (ns) {
    bool kept = atExit ? hostObjectsDetachAtExit(ns) : (hostObjectsDetach(ns), false);
    if (!kept) hostReleaseSlot(ns);
    current.store(nullptr);
    close(ns->controlFd);
    // The namespace lock goes now, though the mapping stays. A slot kept for the reap after
    // the process is gone keeps its lock until then.
    if (kept) controlLockByte(ns->lockFd, F_OFD_SETLK, F_UNLCK, NAMESPACE_BYTE);
    else close(ns->lockFd);
    close(ns->runDirFd);
    ns->controlFd = ns->runDirFd = ns->lockFd = -1;
  }
  hostReapUnlock();
}
}  // namespace

void hostDetach() { detachFrom(false); }
