// Preloaded into the programs of a test workstation (LD_PRELOAD), so that one program finds
// no memory for large blocks for a while: in the program named by ORV_NO_MEMORY_IN, while
// the file ORV_NO_MEMORY exists, operator new of ORV_NO_MEMORY_FROM bytes or more fails
// (std::bad_alloc, or null for the nothrow forms). Smaller blocks, and every block of other
// programs, come from the next allocator (the C++ library's, or a sanitizer's).
#include <dlfcn.h>

#include <new>

#include "tests/support/preload_switch.h"

namespace {

bool refused(size_t size) {
  const char* from = std::getenv("ORV_NO_MEMORY_FROM");
  return from && size >= std::strtoul(from, nullptr, 10) && preloadSwitchOn("ORV_NO_MEMORY", "ORV_NO_MEMORY_IN");
}

using Plain = void* (*)(size_t);
using NoThrow = void* (*)(size_t, const std::nothrow_t&);

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

#define ORV_PRELOADED __attribute__((visibility("default")))

ORV_PRELOADED void* operator new(size_t size) {
  static Plain allocate = next<Plain>("_Znwm");
  if (refused(size)) throw std::bad_alloc();
  return allocate(size);
}

ORV_PRELOADED void* operator new[](size_t size) {
  static Plain allocate = next<Plain>("_Znam");
  if (refused(size)) throw std::bad_alloc();
  return allocate(size);
}

ORV_PRELOADED void* operator new(size_t size, const std::nothrow_t& tag) noexcept {
  static NoThrow allocate = next<NoThrow>("_ZnwmRKSt9nothrow_t");
  if (refused(size)) return nullptr;
  return allocate(size, tag);
}

ORV_PRELOADED void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  static NoThrow allocate = next<NoThrow>("_ZnamRKSt9nothrow_t");
  if (refused(size)) return nullptr;
  return allocate(size, tag);
}
