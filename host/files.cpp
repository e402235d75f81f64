// The handle table of the TOPA file calls, Win32 share modes as OFD locks, and the thin
// POSIX calls behind each file call.
#include "host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "host/errors.h"
#include "host/serial.h"

namespace {

// Gives Win32-style file calls over plain descriptors: a handle is the descriptor itself, and a
// locked table keeps the access it was opened with. hostFileOpen opens the file, claims its share
// mode through byte locks, empties it if asked and only then enters it in the table. The calls
// that take a handle look it up first, and reading, writing and resizing also check its access;
// hostFileClose removes the entry before the descriptor goes. The calls that take a path work
// without an entry of their own, except hostFileCopy, which opens both files through hostFileOpen.
constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;

// A copy of this is what the calls work with; the table owns lockFd until hostFileClose takes the
// entry out.
struct FileEntry {
  uint32_t access = 0;
  int lockFd = -1;  // a second descriptor that holds the share locks of a write-only open
};

struct FileTable {
  std::mutex lock;
  std::unordered_map<int, FileEntry> entries;
};

FileTable& table() {
  static FileTable* t = new FileTable();  // never freed: exit routines may close files
  return *t;
}

// A handle of this table, or a standard one (no entry, both accesses).
bool lookup(int handle, FileEntry* entry) {
  // Descriptors 0 to 2 pass without a table search, so reads and writes on them work though
  // nothing here opened them.
  if (handle >= 0 && handle <= 2) {
    entry->access = HOST_ACCESS_READ | HOST_ACCESS_WRITE;
    return true;
  }
  FileTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.entries.find(handle);
  if (it == t.entries.end()) return false;
  *entry = it->second;
  // The caller gets a copy, so the table lock is not held during the file operation itself.
  return true;
}

// Share locks: one byte says "open", one per access held and one per access refused to
// others. Every open holds read locks on its bytes; a test for a write lock finds those of
// other opens.
constexpr off_t SHARE_BASE = LLONG_MAX - 16;
// The bytes lie just below the largest offset, far past real data, and a lock may cover bytes that
// do not exist. hostFileDelete tests this first one to learn whether a file is open.
constexpr off_t BYTE_OPEN = SHARE_BASE;
constexpr off_t BYTE_HAS_READ = SHARE_BASE + 1;
constexpr off_t BYTE_HAS_WRITE = SHARE_BASE + 2;
constexpr off_t BYTE_DENIES_READ = SHARE_BASE + 3;
constexpr off_t BYTE_DENIES_WRITE = SHARE_BASE + 4;

// One byte's lock: F_OFD_SETLK to take (F_RDLCK) or drop (F_UNLCK) it, F_OFD_GETLK to test.
bool lockByte(int fd, int command, short type, off_t byte, short* found = nullptr) {
  // Zeroed because OFD locks require l_pid to be 0.
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  if (fcntl(fd, command, &l) != 0) return false;
  // After F_OFD_GETLK this is F_UNLCK when nothing conflicts, else the type of the lock in the
  // way.
  if (found) *found = l.l_type;
  return true;
}

bool holdByte(int fd, off_t byte) { return lockByte(fd, F_OFD_SETLK, F_RDLCK, byte); }

void dropByte(int fd, off_t byte) { lockByte(fd, F_OFD_SETLK, F_UNLCK, byte); }

// Another open description holds the byte.
bool othersHold(int fd, off_t byte) {
  // A write lock conflicts with the read locks that opens hold, and the test places no lock. Locks
  // of the same open description never conflict, so an open does not find its own bytes.
  short found = F_UNLCK;
  return lockByte(fd, F_OFD_GETLK, F_WRLCK, byte, &found) && found != F_UNLCK;
}

// Takes the bytes of this open, then looks for a conflict; two opens that race both see
// each other, so a conflict is tried again after a short pause before it is reported.
bool takeShare(int fd, uint32_t access, uint32_t share) {
  // An open for reading that shares only reading holds BYTE_OPEN, BYTE_HAS_READ and
  // BYTE_DENIES_WRITE. It then conflicts with any other open that denies reading or has write
  // access. A -1 marks a byte that is not needed.
  const off_t held[] = {BYTE_OPEN,
                        (access & HOST_ACCESS_READ) ? BYTE_HAS_READ : -1,
                        (access & HOST_ACCESS_WRITE) ? BYTE_HAS_WRITE : -1,
                        (share & HOST_SHARE_READ) ? -1 : BYTE_DENIES_READ,
                        (share & HOST_SHARE_WRITE) ? -1 : BYTE_DENIES_WRITE};
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (off_t b : held)
      if (b >= 0 && !holdByte(fd, b)) return true;  // no locks on this file system: no sharing rules
    bool conflict = ((access & HOST_ACCESS_READ) && othersHold(fd, BYTE_DENIES_READ)) ||
                    ((access & HOST_ACCESS_WRITE) && othersHold(fd, BYTE_DENIES_WRITE)) ||
                    (!(share & HOST_SHARE_READ) && othersHold(fd, BYTE_HAS_READ)) ||
                    (!(share & HOST_SHARE_WRITE) && othersHold(fd, BYTE_HAS_WRITE));
    if (!conflict) return true;
    // Dropped before the pause, or the other open would go on seeing these bytes and both would
    // fail.
    for (off_t b : held)
      if (b >= 0) dropByte(fd, b);
    // The pause grows with each attempt and differs by process id, so that two processes are less
    // likely to retry in step: with getpid() % 7 at 3 it is 800, 1300, then 1800 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (attempt + 1) + (getpid() % 7) * 100));
  }
  return false;
}

// Reads errno as it stands, so it must run before any cleanup call that could change it.
uint32_t lastErrno() { return hostErrorFromErrno(errno); }

uint32_t attributesOf(const struct stat& st, const char* name) {
  uint32_t a = S_ISDIR(st.st_mode) ? HOST_ATTR_DIRECTORY : HOST_ATTR_ARCHIVE;
  // Only the owner's write bit counts, not whether this process may write.
  if (!(st.st_mode & S_IWUSR)) a |= HOST_ATTR_READONLY;
  // Only the last part of the path decides: "/a/.cfg" is hidden, "/.a/cfg" is not. Without a name
  // the hidden attribute is never set.
  const char* base = name ? std::strrchr(name, '/') : nullptr;
  base = base ? base + 1 : name;
  if (base && base[0] == '.' && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0)
    a |= HOST_ATTR_HIDDEN;
  return a;
}

uint32_t statusOf(int dirFd, const char* path, int flags, const char* name, HostFileStatus* status) {
  struct statx sx{};
  if (statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return lastErrno();
  // Only the mode is carried over, since attributesOf reads nothing else.
  struct stat st{};
  st.st_mode = sx.stx_mode;
  status->attributes = attributesOf(st, name);
  status->size = sx.stx_size;
  status->accessed = sx.stx_atime.tv_sec;
  status->written = sx.stx_mtime.tv_sec;
  // A file system that records no birth time gives the time of the last write instead.
  status->created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  return HOST_OK;
}

// A new name lasts once its directory is on disk.
void syncDirectoryOf(const char* path) {
  std::string dir = path;
  size_t slash = dir.rfind('/');
  // "a.log" gives ".", "/a.log" gives "/" and "/x/a.log" gives "/x".
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failure here is not reported: the new name exists already, only its lasting through a crash is
  // less certain.
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void addEntry(int fd, const FileEntry& entry) {
  FileTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  // Assignment replaces whatever stood under this number, as the kernel reuses descriptor numbers.
  t.entries[fd] = entry;
}

}  // namespace

uint32_t hostFileOpen(const char* linuxPath, const HostOpenMode& mode, int* handle, bool* existed) {
  if (!linuxPath || !handle) return HOST_ERROR_INVALID_PARAMETER;
  uint32_t access = mode.access & (HOST_ACCESS_READ | HOST_ACCESS_WRITE);
  // An open that asks for neither access is treated as a read.
  if (!access) access = HOST_ACCESS_READ;
  int flags = O_CLOEXEC | O_NOCTTY;
  flags |= access == (HOST_ACCESS_READ | HOST_ACCESS_WRITE) ? O_RDWR
           : access == HOST_ACCESS_WRITE                     ? O_WRONLY
                                                             : O_RDONLY;
  if (mode.writeThrough) flags |= O_DSYNC;
  // The mode limits later opens only; the descriptor that creates a read-only file can still write
  // to it. The umask may take further bits away.
  const mode_t created = mode.readOnly ? 0440 : 0660;
  int fd = -1;
  bool was = true;
  switch (mode.disposition) {
    case HOST_OPEN_EXISTING:
      fd = open(linuxPath, flags);
      break;
    case HOST_CREATE_NEW:
      fd = open(linuxPath, flags | O_CREAT | O_EXCL, created);
      was = false;
      break;
    case HOST_CREATE_ALWAYS:
    case HOST_OPEN_ALWAYS:
      // Open, else create; a file made by another process in between is opened.
      for (int i = 0; i < 8 && fd < 0; ++i) {
        fd = open(linuxPath, flags);
        was = true;
        // Only a missing file leads on to creating it; any other error ends the loop and is
        // reported.
        if (fd >= 0 || errno != ENOENT) break;
        fd = open(linuxPath, flags | O_CREAT | O_EXCL, created);
        was = false;
        // EEXIST means another process created the file since the open above, so the next round
        // opens it. Eight rounds bound this when the file keeps appearing and vanishing.
        if (fd >= 0 || errno != EEXIST) break;
      }
      break;
    default:
      return HOST_ERROR_INVALID_PARAMETER;
  }
  if (fd < 0) return lastErrno();
  struct stat st;
  // A directory can be opened for reading, so it has to be turned away here.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return HOST_ERROR_ACCESS_DENIED;
  }
  FileEntry entry;
  entry.access = access;
  // A descriptor that can read carries the share locks itself, and they go when it is closed.
  int lockFd = fd;
  if (!(access & HOST_ACCESS_READ)) {
    // Read locks need a descriptor open for reading.
    entry.lockFd = open(linuxPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    lockFd = entry.lockFd;
  }
  if (lockFd >= 0 && !takeShare(lockFd, access, mode.share)) {
    if (entry.lockFd >= 0) close(entry.lockFd);
    close(fd);
    return HOST_ERROR_SHARING_VIOLATION;
  }
  // Emptied only once the share modes allow it.
  if (was && mode.disposition == HOST_CREATE_ALWAYS && ftruncate(fd, 0) != 0) {
    // Saved before the closes, which may change errno.
    uint32_t rc = lastErrno();
    if (entry.lockFd >= 0) close(entry.lockFd);
    close(fd);
    return rc;
  }
  if (!was) syncDirectoryOf(linuxPath);
  addEntry(fd, entry);
  *handle = fd;
  if (existed) *existed = was;
  return HOST_OK;
}

void hostFileAdoptSerial(int fd) {
  // The descriptor was opened elsewhere, so it gets both accesses and no share locks; from here on
  // hostFileClose can close it.
  FileEntry entry;
  entry.access = HOST_ACCESS_READ | HOST_ACCESS_WRITE;
  addEntry(fd, entry);
}

uint32_t hostFileClose(int handle) {
  FileTable& t = table();
  FileEntry entry;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.entries.find(handle);
    if (it == t.entries.end()) return HOST_ERROR_INVALID_HANDLE;
    entry = it->second;
    // Erased before the descriptor is closed: once closed, its number may go to another thread's
    // open, whose new entry would be the one erased. A second close of the same handle finds no
    // entry.
    t.entries.erase(it);
  }
  hostSerialForget(handle);
  if (entry.lockFd >= 0) close(entry.lockFd);
  // Linux has released the descriptor even when close reports EINTR, so trying again could close
  // another thread's file.
  return close(handle) == 0 || errno == EINTR ? HOST_OK : lastErrno();
}

uint32_t hostFileRead(int handle, void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  FileEntry entry;
  if (!lookup(handle, &entry)) return HOST_ERROR_INVALID_HANDLE;
  if (!(entry.access & HOST_ACCESS_READ)) return HOST_ERROR_ACCESS_DENIED;
  uint32_t error = 0;
  // True means the serial layer dealt with the handle, and error is then the result; otherwise the
  // plain read below runs.
  if (hostSerialRead(handle, buffer, length, done, &error)) return error;
  while (*done < length) {
    ssize_t n = read(handle, static_cast<char*>(buffer) + *done, length - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastErrno();
    // The end of the file is no error: asking for 100 bytes with 40 left returns HOST_OK and a
    // done of 40.
    if (n == 0) break;
    *done += uint32_t(n);
    // A pipe or terminal gives what it has; only a file is read to its end or the length.
    struct stat st;
    if (fstat(handle, &st) == 0 && !S_ISREG(st.st_mode)) break;
  }
  return HOST_OK;
}

uint32_t hostFileWrite(int handle, const void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  FileEntry entry;
  if (!lookup(handle, &entry)) return HOST_ERROR_INVALID_HANDLE;
  if (!(entry.access & HOST_ACCESS_WRITE)) return HOST_ERROR_ACCESS_DENIED;
  uint32_t error = 0;
  if (hostSerialWrite(handle, buffer, length, done, &error)) return error;
  // write may take only part of the buffer, so it goes on from done, which tells the caller how
  // much went out even when a later write fails.
  while (*done < length) {
    ssize_t n = write(handle, static_cast<const char*>(buffer) + *done, length - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastErrno();
    *done += uint32_t(n);
  }
  return HOST_OK;
}

uint32_t hostFileSeek(int handle, int64_t distance, uint32_t method, uint64_t* position) {
  FileEntry entry;
  if (!lookup(handle, &entry)) return HOST_ERROR_INVALID_HANDLE;
  if (method > 2) return HOST_ERROR_INVALID_PARAMETER;
  const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  off_t at = lseek(handle, distance, whence[method]);
  // EINVAL here means a position before the start of the file, since method has been checked
  // already.
  if (at < 0) return errno == EINVAL ? ERROR_NEGATIVE_SEEK : lastErrno();
  if (position) *position = uint64_t(at);
  return HOST_OK;
}

uint32_t hostFileSetSize(int handle, uint64_t size) {
  FileEntry entry;
  if (!lookup(handle, &entry)) return HOST_ERROR_INVALID_HANDLE;
  if (!(entry.access & HOST_ACCESS_WRITE)) return HOST_ERROR_ACCESS_DENIED;
  // The limit also keeps the conversion to off_t from turning negative.
  if (size > uint64_t(LLONG_MAX / 2)) return HOST_ERROR_INVALID_PARAMETER;
  // ftruncate leaves the position alone, as the call must.
  return ftruncate(handle, off_t(size)) == 0 ? HOST_OK : lastErrno();
}

uint32_t hostFileFlush(int handle) {
  FileEntry entry;
  if (!lookup(handle, &entry)) return HOST_ERROR_INVALID_HANDLE;
  if (fdatasync(handle) == 0 || errno == EINVAL || errno == EROFS) return HOST_OK;  // not a file
  return lastErrno();
}

uint32_t hostFileStatus(int handle, HostFileStatus* status) {
  FileEntry entry;
  if (!lookup(handle, &entry)) return HOST_ERROR_INVALID_HANDLE;
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself.
  return statusOf(handle, "", AT_EMPTY_PATH, nullptr, status);
}

uint32_t hostPathStatus(const char* linuxPath, HostFileStatus* status) {
  // A symbolic link is described itself, not the file it points to.
  return statusOf(AT_FDCWD, linuxPath, AT_SYMLINK_NOFOLLOW, linuxPath, status);
}

uint32_t hostFileSetTimes(int handle, time_t accessed, time_t written) {
  FileEntry entry;
  if (!lookup(handle, &entry)) return HOST_ERROR_INVALID_HANDLE;
  timespec times[2];
  times[0].tv_sec = accessed;
  // A time of -1 leaves that timestamp as it is.
  times[0].tv_nsec = accessed == time_t(-1) ? UTIME_OMIT : 0;
  times[1].tv_sec = written;
  times[1].tv_nsec = written == time_t(-1) ? UTIME_OMIT : 0;
  return futimens(handle, times) == 0 ? HOST_OK : lastErrno();
}

uint32_t hostFileDelete(const char* linuxPath) {
  struct stat st;
  // lstat, so a link to a directory counts as a link and can be deleted.
  if (lstat(linuxPath, &st) != 0) return lastErrno();
  if (S_ISDIR(st.st_mode)) return HOST_ERROR_ACCESS_DENIED;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe.
  int fd = open(linuxPath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    // This descriptor holds no locks, so a lock on the byte belongs to another open, in this
    // process or elsewhere.
    bool open = othersHold(fd, BYTE_OPEN);
    close(fd);
    if (open) return HOST_ERROR_SHARING_VIOLATION;
  }
  return unlink(linuxPath) == 0 ? HOST_OK : lastErrno();
}

uint32_t hostFileCopy(const char* source, const char* target, bool replace) {
  HostOpenMode in;
  in.access = HOST_ACCESS_READ;
  // Writers are refused during the copy. Where locks work, this also stops a replacing copy of a
  // file onto itself: the target open conflicts before it would empty the file.
  in.share = HOST_SHARE_READ;
  int from = -1;
  if (uint32_t rc = hostFileOpen(source, in, &from, nullptr)) return rc;
  struct stat st;
  fstat(from, &st);
  HostOpenMode out;
  out.access = HOST_ACCESS_WRITE;
  out.share = 0;
  out.disposition = replace ? HOST_CREATE_ALWAYS : HOST_CREATE_NEW;
  int to = -1;
  if (uint32_t rc = hostFileOpen(target, out, &to, nullptr)) {
    hostFileClose(from);
    return rc;
  }
  uint32_t rc = HOST_OK;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = lastErrno();
      break;
    }
    if (n == 0) break;
    uint32_t done = 0;
    if ((rc = hostFileWrite(to, buffer, uint32_t(n), &done)) != HOST_OK) break;
  }
  // Mode and times come after the last write, which would otherwise set a new modification time.
  if (rc == HOST_OK) {
    fchmod(to, st.st_mode & 0777);
    timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(to, times);
  }
  hostFileClose(from);
  hostFileClose(to);
  return rc;
}

uint32_t hostCreateDirectory(const char* linuxPath) {
  if (mkdir(linuxPath, 0770) != 0) return lastErrno();
  syncDirectoryOf(linuxPath);
  return HOST_OK;
}

uint32_t hostListDirectory(const char* linuxPath, std::vector<std::string>* names) {
  DIR* listing = opendir(linuxPath);
  if (!listing) return lastErrno();
  // Cleared only once the directory is open, so a failure leaves the caller's list untouched.
  names->clear();
  while (dirent* e = readdir(listing))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names->push_back(e->d_name);
  closedir(listing);
  std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
    int c = strcasecmp(a.c_str(), b.c_str());
    // Names that differ only in case are ordered by their bytes, so the result does not depend on
    // readdir: "b", "a", "A" becomes "A", "a", "b".
    return c != 0 ? c < 0 : a < b;
  });
  return HOST_OK;
}

uint32_t hostDiskSpace(const char* linuxPath, HostDiskSpace* space) {
  struct statvfs fs;
  if (statvfs(linuxPath, &fs) != 0) return lastErrno();
  // f_blocks and f_bavail count in f_frsize units; f_bsize stands in when that is 0.
  space->unitBytes = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  space->totalUnits = fs.f_blocks;
  // f_bavail leaves out the blocks reserved for root.
  space->freeUnits = fs.f_bavail;
  return HOST_OK;
}

bool hostSetMaxFiles(uint32_t count) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  // Raised as far as the hard limit allows: asking for 2048 with a hard limit of 1500 sets 1500
  // and returns false. A limit already high enough is never lowered.
  limit.rlim_cur = std::min<rlim_t>(count, limit.rlim_max);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= count;
}
