// Loading ORVWINNT for the Java bridge (see winnt_entries.h).
#include "javabridge/winnt_entries.h"

#include <mutex>

#include "host/modules.h"

namespace {

std::once_flag loadOnce;
WinntEntries entries{};
WinntLoadResult loadResult = WINNT_NOT_LOADED;

template <typename F>
bool lookUp(void* module, const char* name, F* to) {
  void* address = nullptr;
  if (hostModuleProcedure(module, name, &address) != 0 || !address) return false;
  *to = reinterpret_cast<F>(address);
  return true;
}

void load() {
  void* module = nullptr;
  if (hostModuleLoad("ORVWINNT", &module) != 0) {
    loadResult = WINNT_NOT_LOADED;
    return;
  }
  // The && chain stops at the first name that is missing and leaves the later pointers null, so
  // callers must see WINNT_LOADED before calling through an entry.
  bool all = lookUp(module, "RMTREQ", &entries.rmtreq) && lookUp(module, "SRVINIT", &entries.srvinit) &&
             lookUp(module, "GETREQ", &entries.getreq) && lookUp(module, "RMTRPLY", &entries.rmtrply);
  loadResult = all ? WINNT_LOADED : WINNT_ENTRY_MISSING;
}

}  // namespace

WinntLoadResult winntEntries(const WinntEntries** out) {
  // Threads arriving during the first load wait until it has finished. Nothing writes entries or
  // loadResult afterwards, so both are read without a lock.
  std::call_once(loadOnce, load);
  *out = &entries;
  return loadResult;
}
