// Whole files mapped (see filemaps.h). Share modes are OFD locks over the whole file, the
// form the trace writer holds its pool files in, so the two refuse each other.
#include "host/filemaps.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/errors.h"

namespace {

// Maps a whole file under one lock that covers all of it, taken before the size is read or the
// contents are cut, so a file that another process holds is not emptied. Reading takes a shared
// lock and creating an exclusive one; both fill a HostFileMap that owns the descriptor and the
// mapping. A read map ends with hostFileMapClose, a written one with hostFileMapFinish. A failed
// open or create leaves the map closed.
uint32_t lockWhole(int fd, short type) {
  // The zero l_len reaches to the end of the file however far it grows, and OFD locks require the
  // zero l_pid.
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  return errno == EAGAIN || errno == EACCES ? HOST_ERROR_SHARING_VIOLATION : hostErrorFromErrno(errno);
}

uint32_t failWith(HostFileMap* map, uint32_t rc) {
  hostFileMapClose(map);
  return rc;
}

}  // namespace

uint32_t hostFileMapRead(const char* linuxPath, HostFileMap* map) {
  *map = {nullptr, 0, -1};
  map->fd = ::open(linuxPath, O_RDONLY | O_CLOEXEC);
  if (map->fd < 0) return hostErrorFromErrno(errno);
  if (uint32_t rc = lockWhole(map->fd, F_RDLCK)) return failWith(map, rc);
  struct stat st{};
  if (::fstat(map->fd, &st) != 0) return failWith(map, hostErrorFromErrno(errno));
  if (!S_ISREG(st.st_mode)) return failWith(map, HOST_ERROR_ACCESS_DENIED);
  map->size = static_cast<uint64_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file succeeds with a null base and keeps its lock
  // until closed.
  if (map->size == 0) return 0;
  void* base = ::mmap(nullptr, map->size, PROT_READ, MAP_SHARED, map->fd, 0);
  if (base == MAP_FAILED) return failWith(map, hostErrorFromErrno(errno));
  map->base = static_cast<uint8_t*>(base);
  return 0;
}

uint32_t hostFileMapCreate(const char* linuxPath, uint64_t size, HostFileMap* map) {
  *map = {nullptr, 0, -1};
  map->fd = ::open(linuxPath, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (map->fd < 0) return hostErrorFromErrno(errno);
  if (uint32_t rc = lockWhole(map->fd, F_WRLCK)) return failWith(map, rc);
  if (::ftruncate(map->fd, 0) != 0 || ::ftruncate(map->fd, static_cast<off_t>(size)) != 0)
    return failWith(map, hostErrorFromErrno(errno));
  map->size = size;
  if (size == 0) return 0;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, map->fd, 0);
  if (base == MAP_FAILED) {
    // Taken before the ftruncate below, which could overwrite errno.
    uint32_t rc = hostErrorFromErrno(errno);
    ::ftruncate(map->fd, 0);
    return failWith(map, rc);
  }
  map->base = static_cast<uint8_t*>(base);
  return 0;
}

uint32_t hostFileMapFinish(HostFileMap* map, uint64_t written) {
  uint32_t rc = 0;
  if (map->base && ::msync(map->base, map->size, MS_SYNC) != 0) rc = hostErrorFromErrno(errno);
  if (map->base) ::munmap(map->base, map->size);
  map->base = nullptr;
  // The file never ends past its mapping: with size 4096, a written of 5000 becomes 4096.
  if (written > map->size) written = map->size;
  if (map->fd >= 0 && ::ftruncate(map->fd, static_cast<off_t>(written)) != 0 && rc == 0)
    rc = hostErrorFromErrno(errno);
  if (map->fd >= 0 && ::fdatasync(map->fd) != 0 && rc == 0) rc = hostErrorFromErrno(errno);
  hostFileMapClose(map);
  return rc;
}

void hostFileMapClose(HostFileMap* map) {
  if (map->base) ::munmap(map->base, map->size);
  if (map->fd >= 0) ::close(map->fd);
  *map = {nullptr, 0, -1};
}
