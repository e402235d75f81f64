// Child for the cross-process tests of host/sync: maps the test's shared file and runs one
// operation on the words at the given byte offsets, writing its result (and index) there.
//   syncprobe FILE RESULT set EVENT
//   syncprobe FILE RESULT wait EVENT TIMEOUT
//   syncprobe FILE RESULT waitany FIRST COUNT TIMEOUT     (COUNT events side by side)
//   syncprobe FILE RESULT trylock MUTEX TIMEOUT           (releases what it took)
//   syncprobe FILE RESULT hold MUTEX READY RELEASE        (locks, sets READY, waits RELEASE)
//   syncprobe FILE RESULT lock MUTEX READY                (locks, sets READY, sleeps until killed)
// Exit code 0 when the operation ran, 2 on bad usage.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/sync.h"

namespace {

char* base = nullptr;
uint32_t* result = nullptr;

template <typename T>
T* at(const char* offset) {
  return reinterpret_cast<T*>(base + std::strtoul(offset, nullptr, 10));
}

int64_t number(const char* text) { return std::strtoll(text, nullptr, 10); }

void report(uint32_t rc, uint32_t which = 0) {
  __atomic_store_n(&result[1], which, __ATOMIC_SEQ_CST);
  __atomic_store_n(&result[0], rc, __ATOMIC_SEQ_CST);
}

int run(const std::string& op, int argc, char** argv) {
  if (op == "set" && argc == 1) {
    report(hostEventSet(at<HostEventWord>(argv[0])) ? 1 : 0);
  } else if (op == "wait" && argc == 2) {
    report(hostEventWait(at<HostEventWord>(argv[0]), number(argv[1])));
  } else if (op == "waitany" && argc == 3) {
    HostEventWord* first = at<HostEventWord>(argv[0]);
    uint32_t count = static_cast<uint32_t>(number(argv[1]));
    if (count > HOST_WAIT_MAX) return 2;
    HostWaitItem items[HOST_WAIT_MAX];
    for (uint32_t i = 0; i < count; ++i) items[i] = {HOST_WAIT_EVENT, first + i};
    uint32_t which = UINT32_MAX;
    uint32_t rc = hostWaitMany(items, count, false, number(argv[2]), &which);
    report(rc, which);
  } else if (op == "trylock" && argc == 2) {
    HostMutexWord* mutex = at<HostMutexWord>(argv[0]);
    uint32_t rc = hostMutexLock(mutex, number(argv[1]));
    if (rc == 0 || rc == HOST_WAIT_ABANDONED) hostMutexUnlock(mutex);
    report(rc);
  } else if (op == "hold" && argc == 3) {
    HostMutexWord* mutex = at<HostMutexWord>(argv[0]);
    uint32_t rc = hostMutexLock(mutex, -1);
    hostEventSet(at<HostEventWord>(argv[1]));
    hostEventWait(at<HostEventWord>(argv[2]), 60000);
    if (rc == 0 || rc == HOST_WAIT_ABANDONED) hostMutexUnlock(mutex);
    report(rc);
  } else if (op == "lock" && argc == 2) {
    report(hostMutexLock(at<HostMutexWord>(argv[0]), -1));
    hostEventSet(at<HostEventWord>(argv[1]));
    for (;;) pause();
  } else {
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(argv[1]);
    return 2;
  }
  void* map = mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    perror("mmap");
    return 2;
  }
  base = static_cast<char*>(map);
  result = at<uint32_t>(argv[2]);
  int rc = run(argv[3], argc - 4, argv + 4);
  munmap(map, st.st_size);
  return rc;
}
