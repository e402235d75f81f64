// Preloaded into the programs of a test workstation (LD_PRELOAD), so that one program cannot
// start threads for a while: in the program named by ORV_NO_THREADS_IN, pthread_create fails
// with EAGAIN (as when the system has no room for another thread) while the file
// ORV_NO_THREADS exists.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include "tests/support/preload_switch.h"

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (preloadSwitchOn("ORV_NO_THREADS", "ORV_NO_THREADS_IN")) return EAGAIN;
  return next(thread, attributes, start, argument);
}
