// Preloaded into the programs of a test workstation (LD_PRELOAD), so that one server is told
// for a while that it is no longer attached: in the program named by ORV_DETACHED_IN, the
// first ORV_DETACHED_CALLS calls of GETREQ32 made while the file ORV_DETACHED exists fail
// with 0x01000402, as the platform's own call does for a process it no longer knows; every
// other call is the platform's.
#include <dlfcn.h>

#include <atomic>

#include "orv/requests.h"
#include "tests/support/preload_switch.h"

namespace {

constexpr uint32_t NOT_ATTACHED = 0x01000402;

std::atomic<long> failed{0};

bool detachedNow() {
  const char* calls = std::getenv("ORV_DETACHED_CALLS");
  if (!calls || !preloadSwitchOn("ORV_DETACHED", "ORV_DETACHED_IN")) return false;
  return failed.fetch_add(1) < std::atol(calls);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint16_t GETREQ32(CPRB* block, WaitControl* wait) {
  using Take = uint16_t (*)(CPRB*, WaitControl*);
  static Take next = reinterpret_cast<Take>(dlsym(RTLD_NEXT, "GETREQ32"));
  if (detachedNow()) {
    block->orvservrc = NOT_ATTACHED;
    return static_cast<uint16_t>(NOT_ATTACHED & 0xFFFF);
  }
  return next(block, wait);
}
