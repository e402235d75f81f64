// Test child: makes DIR its current directory and faults inside an exception frame whose
// filter is OrvTermHandler, so the fault is reported and then ends the process.
//   crasher DIR segv|breakpoint|segv-in-heap
// segv-in-heap faults inside malloc while holding the heap's lock (a stand-in allocator
// over the C library's): a handler that allocates waits on that lock for ever, and an alarm
// ends the process with SIGALRM instead of the fault's SIGSEGV.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/fault.h"
#include "runtime/messages.h"

#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {
std::atomic_flag heapLock = ATOMIC_FLAG_INIT;
std::atomic<bool> faultInHeap{false};

void lockHeap() {
  while (heapLock.test_and_set(std::memory_order_acquire)) {
  }
}
void unlockHeap() { heapLock.clear(std::memory_order_release); }
}  // namespace

extern "C" void* malloc(size_t size) {
  lockHeap();
  if (faultInHeap.exchange(false)) {
    volatile uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = 1;
  }
  void* p = __libc_malloc(size);
  unlockHeap();
  return p;
}
extern "C" void* calloc(size_t count, size_t size) {
  lockHeap();
  void* p = __libc_calloc(count, size);
  unlockHeap();
  return p;
}
extern "C" void* realloc(void* old, size_t size) {
  lockHeap();
  void* p = __libc_realloc(old, size);
  unlockHeap();
  return p;
}
extern "C" void free(void* p) {
  lockHeap();
  __libc_free(p);
  unlockHeap();
}
#endif

namespace {

void fault(const char* kind) {
  if (std::strcmp(kind, "segv-in-heap") == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    alarm(10);
    faultInHeap.store(true);
    void* volatile p = malloc(32);
    free(p);
#endif
  } else if (std::strcmp(kind, "segv") == 0) {
    volatile uintptr_t bad = 16;  // volatile: the compiler must not see the fault coming
    *reinterpret_cast<volatile int*>(bad) = 1;
  } else if (std::strcmp(kind, "breakpoint") == 0) {
#if defined(__x86_64__)
    asm volatile("int3");
#else
    raise(SIGTRAP);
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || chdir(argv[1]) != 0) return 2;
  HostExceptionFrame frame;
  if (HOST_FRAME_ENTER(frame, OrvTermHandler) == 0) {
    fault(argv[2]);
    hostPopFrame(&frame);
    return 0;
  }
  return 3;  // OrvTermHandler never takes the exception
}
