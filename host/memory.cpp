// Private address space: reservations with their pages' state kept here, everything else
// read from /proc/self/maps; a probe that tests pages without touching their bytes.
#include "host/memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/errors.h"

namespace {

constexpr uint32_t ERROR_INVALID_ADDRESS = 487;
// The top of a process's user address space (47-bit on x86-64 and most 64-bit kernels).
constexpr uint64_t kUserTop = 1ull << 47;

// Page state of a reservation: 0 reserved, else PAGE_COMMITTED | HostProtection.
constexpr uint8_t PAGE_COMMITTED = 0x80;

struct Reservation {
  uint64_t size;
  std::vector<uint8_t> pages;
};

std::mutex reservationLock;
std::map<uint64_t, Reservation> reservations;  // by base

uint64_t pageDown(uint64_t a) { return a & ~(HOST_PAGE_SIZE - 1); }
uint64_t pageUp(uint64_t a) { return (a + HOST_PAGE_SIZE - 1) & ~(HOST_PAGE_SIZE - 1); }

int protFlags(uint32_t protection) {
  int prot = PROT_NONE;
  if (protection & 1) prot |= PROT_READ;
  if (protection & 2) prot |= PROT_READ | PROT_WRITE;
  if (protection & 4) prot |= PROT_EXEC;
  return prot;
}

// The reservation that holds [address, address + size), under reservationLock.
std::map<uint64_t, Reservation>::iterator findReservation(uint64_t address, uint64_t size) {
  auto it = reservations.upper_bound(address);
  if (it == reservations.begin()) return reservations.end();
  --it;
  if (address + size > it->first + it->second.size || address + size < address)
    return reservations.end();
  return it;
}

struct MapsEntry {
  uint64_t start, end;
  uint32_t protection;
  uint32_t type;
  bool shared;
};

bool readMaps(std::string* text) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16384];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

// Parses one line "start-end perms offset dev inode [path]".
bool parseMapsLine(const char* line, MapsEntry* e) {
  char perms[5] = {};
  unsigned long long start = 0, end = 0, offset = 0, inode = 0;
  char dev[16] = {};
  if (sscanf(line, "%llx-%llx %4s %llx %15s %llu", &start, &end, perms, &offset, dev, &inode) < 6)
    return false;
  e->start = start;
  e->end = end;
  uint32_t prot = 0;
  if (perms[0] == 'r') prot |= 1;
  if (perms[1] == 'w') prot |= 3;
  if (perms[2] == 'x') prot |= 4;
  e->protection = prot;
  e->shared = perms[3] == 's';
  if (e->shared) e->type = HOST_MEM_MAPPED;
  else if (inode != 0) e->type = HOST_MEM_IMAGE;
  else e->type = HOST_MEM_PRIVATE;
  return true;
}

// Describes address from the kernel's map: the entry that holds it, or the free gap up to
// the next entry.
uint32_t queryMaps(uint64_t address, HostMemInfo* info) {
  std::string text;
  if (!readMaps(&text)) return hostErrorFromErrno(errno ? errno : EIO);
  uint64_t nextStart = kUserTop;
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    MapsEntry e;
    if (!parseMapsLine(line.c_str(), &e)) continue;
    if (address >= e.end) continue;
    if (address >= e.start) {
      info->baseAddress = pageDown(address);
      info->allocationBase = e.start;
      info->regionSize = e.end - info->baseAddress;
      info->state = e.protection ? HOST_MEM_COMMIT : HOST_MEM_RESERVE;
      info->protection = e.protection;
      info->type = e.type;
      return 0;
    }
    nextStart = e.start;
    break;
  }
  if (address >= kUserTop) return HOST_ERROR_INVALID_PARAMETER;
  info->baseAddress = pageDown(address);
  info->allocationBase = 0;
  info->regionSize = nextStart - info->baseAddress;
  info->state = HOST_MEM_FREE;
  info->protection = HOST_PAGE_NOACCESS;
  info->type = 0;
  return 0;
}

// futex calls as page probes: the kernel reads (WAIT) or atomically adds 0 (WAKE_OP) to
// the word and reports EFAULT for a page that does not allow it; no signal, no change.
bool wordReadable(const uint32_t* word) {
  timespec zero{0, 0};
  long rc = syscall(SYS_futex, word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0xFFFFFFFFu, &zero,
                    nullptr, 0);
  return rc == 0 || errno != EFAULT;
}

bool wordWritable(uint32_t* word) {
  static uint32_t wakeWord;
  long rc = syscall(SYS_futex, &wakeWord, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 0,
                    static_cast<uintptr_t>(0), word,
                    FUTEX_OP(FUTEX_OP_ADD, 0, FUTEX_OP_CMP_EQ, 0));
  return rc >= 0 || errno != EFAULT;
}

}  // namespace

void* hostMemReserve(void* address, uint64_t size) {
  if (size == 0) {
    hostSetLastError(HOST_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint64_t length = pageUp(size);
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (address) {
    if (reinterpret_cast<uint64_t>(address) % HOST_PAGE_SIZE != 0) {
      hostSetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    flags |= MAP_FIXED_NOREPLACE;
  }
  void* p = mmap(address, length, PROT_NONE, flags, -1, 0);
  if (p == MAP_FAILED) {
    hostSetLastError(errno == EEXIST ? ERROR_INVALID_ADDRESS : hostErrorFromErrno(errno));
    return nullptr;
  }
  if (address && p != address) {  // a kernel without MAP_FIXED_NOREPLACE treats it as a hint
    munmap(p, length);
    hostSetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(reservationLock);
  reservations[reinterpret_cast<uint64_t>(p)] = Reservation{length, std::vector<uint8_t>(length / HOST_PAGE_SIZE, 0)};
  return p;
}

uint32_t hostMemCommit(void* address, uint64_t size, uint32_t protection) {
  uint64_t from = pageDown(reinterpret_cast<uint64_t>(address));
  uint64_t to = pageUp(reinterpret_cast<uint64_t>(address) + size);
  if (size == 0 || to <= from) return HOST_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(reservationLock);
  auto it = findReservation(from, to - from);
  if (it == reservations.end()) return ERROR_INVALID_ADDRESS;
  if (mprotect(reinterpret_cast<void*>(from), to - from, protFlags(protection)) != 0)
    return hostErrorFromErrno(errno);
  for (uint64_t a = from; a < to; a += HOST_PAGE_SIZE)
    it->second.pages[(a - it->first) / HOST_PAGE_SIZE] = PAGE_COMMITTED | (protection & 7);
  return 0;
}

uint32_t hostMemDecommit(void* address, uint64_t size) {
  uint64_t from = pageDown(reinterpret_cast<uint64_t>(address));
  uint64_t to = pageUp(reinterpret_cast<uint64_t>(address) + size);
  if (size == 0 || to <= from) return HOST_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(reservationLock);
  auto it = findReservation(from, to - from);
  if (it == reservations.end()) return ERROR_INVALID_ADDRESS;
  void* p = reinterpret_cast<void*>(from);
  // Dropping the pages first makes a later commit read zeros.
  if (madvise(p, to - from, MADV_DONTNEED) != 0 || mprotect(p, to - from, PROT_NONE) != 0)
    return hostErrorFromErrno(errno);
  for (uint64_t a = from; a < to; a += HOST_PAGE_SIZE)
    it->second.pages[(a - it->first) / HOST_PAGE_SIZE] = 0;
  return 0;
}

uint32_t hostMemRelease(void* address) {
  std::lock_guard<std::mutex> hold(reservationLock);
  auto it = reservations.find(reinterpret_cast<uint64_t>(address));
  if (it == reservations.end()) return ERROR_INVALID_ADDRESS;
  if (munmap(address, it->second.size) != 0) return hostErrorFromErrno(errno);
  reservations.erase(it);
  return 0;
}

uint32_t hostMemQuery(const void* address, HostMemInfo* info) {
  if (!info) return HOST_ERROR_INVALID_PARAMETER;
  uint64_t a = reinterpret_cast<uint64_t>(address);
  {
    std::lock_guard<std::mutex> hold(reservationLock);
    auto it = findReservation(a, 1);
    if (it != reservations.end()) {
      const Reservation& r = it->second;
      uint64_t page = (pageDown(a) - it->first) / HOST_PAGE_SIZE;
      uint8_t state = r.pages[page];
      uint64_t last = page;
      while (last + 1 < r.pages.size() && r.pages[last + 1] == state) ++last;
      info->baseAddress = pageDown(a);
      info->allocationBase = it->first;
      info->regionSize = (last + 1 - page) * HOST_PAGE_SIZE;
      info->state = (state & PAGE_COMMITTED) ? HOST_MEM_COMMIT : HOST_MEM_RESERVE;
      info->protection = state & 7;
      info->type = HOST_MEM_PRIVATE;
      return 0;
    }
  }
  return queryMaps(a, info);
}

namespace {

// The calling thread's stack, found once per thread.
thread_local uint64_t stackLow = 0, stackTop = 0;

void findOwnStack() {
  if (stackTop != 0) return;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0) {
    stackLow = reinterpret_cast<uint64_t>(low);
    stackTop = stackLow + size;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

// Everything between this frame and the stack's top is mapped and writable: the caller's
// own blocks on its stack need no probe. Not so on another stack (a signal handler's).
__attribute__((noinline)) bool hostOnOwnStack(const void* address, uint64_t size) {
  uint64_t from = reinterpret_cast<uint64_t>(address), to = from + size;
  uint64_t here = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  findOwnStack();
  return here >= stackLow && here < stackTop && to >= from && from >= here && to <= stackTop;
}

void hostMemProbe(const void* address, uint64_t size, bool* readable, bool* writable) {
  bool canRead = true, canWrite = true;
  uint64_t from = reinterpret_cast<uint64_t>(address);
  uint64_t to = from + size;
  if (size != 0 && hostOnOwnStack(address, size)) {
    // Readable and writable, as the defaults say.
  } else if (size != 0 && (to < from || to > kUserTop)) {
    canRead = canWrite = false;
  } else if (size != 0) {
    for (uint64_t page = pageDown(from); page < to && canRead; page += HOST_PAGE_SIZE) {
      uint32_t* word = reinterpret_cast<uint32_t*>(page < from ? (from & ~3ull) : page);
      canRead = wordReadable(word);
      if (canWrite) canWrite = canRead && wordWritable(word);
    }
  }
  if (readable) *readable = canRead;
  if (writable) *writable = canWrite && canRead;
}

uint32_t hostDiscardRange(void* address, uint64_t size) {
  uint64_t from = reinterpret_cast<uint64_t>(address);
  if (size == 0 || from % HOST_PAGE_SIZE != 0) return HOST_ERROR_INVALID_PARAMETER;
  uint64_t length = pageUp(size);
  if (madvise(address, length, MADV_REMOVE) == 0) return 0;
  if (errno != EINVAL && errno != EOPNOTSUPP) return hostErrorFromErrno(errno);
  // A view whose file cannot punch holes still must not pass its bytes on.
  std::memset(address, 0, length);
  return 0;
}
