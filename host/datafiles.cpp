// Plain files over POSIX calls (see files.h). Share modes are OFD locks on a byte far beyond
// any data, so they follow the open file, not the process, and end with its last descriptor.
#include "host/datafiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string>

#include "host/errors.h"

namespace {

// The byte whose write lock marks an opener that writes or denies writers.
constexpr off_t SHARE_LOCK_BYTE = static_cast<off_t>(LLONG_MAX - 1);

// Reads errno, so it must run straight after the failed call, before another call such as close
// can overwrite it.
uint32_t fail() { return hostErrorFromErrno(errno); }

// Makes a created, renamed or removed name last, which syncing the file itself does not promise.
// The directory is cut from the path as text: "a/b.dat" gives "a", "/b.dat" gives "/", and "b.dat"
// gives ".".
uint32_t syncDirectoryOf(const char* path) {
  std::string directory(path);
  size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : directory.substr(0, slash));
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  uint32_t error = fsync(fd) == 0 ? 0 : fail();
  ::close(fd);
  return error;
}

// The kernel refuses an OFD lock request unless l_pid is 0, hence the memset.
uint32_t takeShareLock(int fd) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = SHARE_LOCK_BYTE;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  // A held lock is caught here because the errno table would turn EAGAIN into 33 and EACCES into
  // 5, while a share conflict must be 32.
  return (errno == EAGAIN || errno == EACCES) ? HOST_ERROR_SHARING_VIOLATION : fail();
}

uint32_t openFile(const char* path, uint32_t flags, int* handle) {
  *handle = -1;
  int mode = (flags & HOST_FILE_READ_ONLY) ? O_RDONLY : O_RDWR;
  if (flags & HOST_FILE_WRITE_THROUGH) mode |= O_DSYNC;
  // Truncation waits for the share lock: a file someone else holds is never cut.
  if (flags & HOST_FILE_CREATE) mode |= O_CREAT;
  // With O_NOFOLLOW a symbolic link as the last path component fails with ELOOP (1921). The mode
  // 0600 matters only when the file is created.
  int fd = ::open(path, mode | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail();
  uint32_t error = 0;
  if (flags & (HOST_FILE_DENY_WRITE)) error = takeShareLock(fd);
  if (error == 0 && (flags & HOST_FILE_CREATE) && ftruncate(fd, 0) != 0) error = fail();
  if (error == 0 && (flags & HOST_FILE_CREATE)) error = syncDirectoryOf(path);
  // Closing also drops the share lock. A file that O_CREAT has just made stays on the disk, and
  // *handle stays -1.
  if (error != 0) {
    ::close(fd);
    return error;
  }
  *handle = fd;
  return 0;
}

// Loops until size bytes are read or the file ends. Asking for 100 bytes at offset 4050 of a
// 4096-byte file reads 46, then 0, and returns success with *done = 46. After an error *done still
// counts the bytes read before it.
uint32_t readAt(int handle, void* buffer, uint32_t size, uint64_t offset, uint32_t* done) {
  *done = 0;
  while (*done < size) {
    ssize_t n = pread(handle, static_cast<char*>(buffer) + *done, size - *done,
                      static_cast<off_t>(offset + *done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    if (n == 0) break;
    *done += static_cast<uint32_t>(n);
  }
  return 0;
}

uint32_t writeAt(int handle, const void* buffer, uint32_t size, uint64_t offset,
                 uint32_t* done) {
  *done = 0;
  while (*done < size) {
    ssize_t n = pwrite(handle, static_cast<const char*>(buffer) + *done, size - *done,
                       static_cast<off_t>(offset + *done));
    // A signal came before any byte moved, so *done is unchanged and the same range is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    if (n == 0) break;
    *done += static_cast<uint32_t>(n);
  }
  return 0;
}

uint32_t syncFile(int handle) { return fdatasync(handle) == 0 ? 0 : fail(); }

uint32_t sizeOf(int handle, uint64_t* size) {
  struct stat st;
  if (fstat(handle, &st) != 0) return fail();
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

uint32_t truncateFile(int handle, uint64_t size) {
  return ftruncate(handle, static_cast<off_t>(size)) == 0 ? 0 : fail();
}

// A file system without fallocate counts as success, so a full disk then shows only at the write.
// A size of 0 is refused by the kernel with EINVAL (87).
uint32_t reserveRoom(int handle, uint64_t offset, uint64_t size) {
  if (fallocate(handle, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(size)) == 0) return 0;
  return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : fail();
}

// Linux gives up the descriptor even when close reports an error, so a caller must not close the
// handle again.
uint32_t closeFile(int handle) { return ::close(handle) == 0 ? 0 : fail(); }

// stat follows symbolic links, so a link to a directory passes; an existing path of another kind
// gives 3.
uint32_t isDirectory(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return fail();
  return S_ISDIR(st.st_mode) ? 0u : static_cast<uint32_t>(HOST_ERROR_PATH_NOT_FOUND);
}

uint32_t makeDirectory(const char* path) {
  // EEXIST is caught here because the table would make it 80 instead of 183.
  if (mkdir(path, 0700) == 0) return 0;
  return errno == EEXIST ? HOST_ERROR_ALREADY_EXISTS : fail();
}

uint32_t removeFile(const char* path) { return unlink(path) == 0 ? 0 : fail(); }

// Filled by position, in the field order of HostFileMethods. Several members share a type (sync
// and close, for example), so the compiler would not notice two of them swapped.
const HostFileMethods realFiles = {openFile, readAt,     writeAt,     syncFile,     sizeOf,
                                   truncateFile, closeFile, isDirectory, makeDirectory,
                                   removeFile, reserveRoom};

}  // namespace

const HostFileMethods* hostFiles() { return &realFiles; }

// An error can also come from the directory sync, when the rename has already happened; from may
// then be gone.
uint32_t hostReplaceFile(const char* from, const char* to) {
  if (::rename(from, to) != 0) return fail();
  return syncDirectoryOf(to);
}

uint32_t hostRenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) return fail();
  return syncDirectoryOf(to);
}

uint32_t hostRemoveFile(const char* path) {
  if (::unlink(path) != 0) return fail();
  return syncDirectoryOf(path);
}
