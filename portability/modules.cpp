// The module table of the process: small handles for the loader's handles, with their loads.
#include "portability/modules.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "host/errors.h"
#include "host/modules.h"
#include "portability/errorfilter.h"

namespace {

// Hands out small numbers as handles for loaded libraries and answers name and address queries
// through them. DosLoadModule and DosQueryModuleHandle enter a library in one locked table,
// DosFreeModule counts its loads down and removes the entry at the last, and the queries work on a
// copy of the entry. While it is entered, a library keeps one handle however often it is loaded or
// found.
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_DLL_INIT_FAILED = 1114;

struct Module {
  void* library = nullptr;
  uint32_t loads = 0;  // 0: found loaded by DosQueryModuleHandle, never freed here
};

struct ModuleTable {
  std::mutex lock;
  std::map<HMODULE, Module> modules;
  HMODULE last = 0;
};

// The table is never deleted, so calls made while static objects are being destroyed at exit still
// find it.
ModuleTable& modules() {
  static ModuleTable* t = new ModuleTable();
  return *t;
}

// The handle of a library, entered once; the table holds one use of the loader per entry,
// so a second use of the same library is given back. The caller holds the lock.
HMODULE enter(ModuleTable& t, void* library, bool counted) {
  for (auto& [handle, m] : t.modules)
    if (m.library == library) {
      hostModuleFree(library);
      if (counted) ++m.loads;
      return handle;
    }
  HMODULE h = ++t.last;
  // Handle 0 is skipped when the counter wraps, since DosQueryModuleName takes it for the program
  // itself.
  if (h == 0) h = ++t.last;
  t.modules[h] = Module{library, counted ? 1u : 0u};
  return h;
}

// Copies the entry, so that callers can go to the loader without holding the lock.
bool find(HMODULE handle, Module* out) {
  ModuleTable& t = modules();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.modules.find(handle);
  if (it == t.modules.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace

uint32_t DosLoadModule(char* failureName, uint32_t failureLength, const char* name, HMODULE* handle) {
  if (!handle) return HOST_ERROR_INVALID_PARAMETER;
  void* library = nullptr;
  uint32_t rc = hostModuleLoad(name, &library);
  if (rc == 0) {
    ModuleTable& t = modules();
    std::lock_guard<std::mutex> hold(t.lock);
    *handle = enter(t, library, true);
    return 0;
  }
  if (failureName && failureLength) {
    size_t n = name ? std::strlen(name) : 0;
    // Cuts the name to leave room for the terminator: with length 4, "ABCDEF" becomes "ABC". A
    // null name gives an empty string.
    if (n > failureLength - 1) n = failureLength - 1;
    if (n) std::memcpy(failureName, name, n);
    failureName[n] = '\0';
  }
  // These two are translated before the filter, whose list lacks both and would turn them into 95.
  if (rc == ERROR_MOD_NOT_FOUND) return 2;
  if (rc == ERROR_DLL_INIT_FAILED) return 295;
  return letThrough(rc, {2,   3,   4,   5,   8,   11,  26,  32,  33,  36,  95,  108, 123, 127, 180, 182,
                         190, 191, 192, 194, 195, 196, 198, 199, 201, 206, 295},
                    95);
}

uint32_t DosFreeModule(HMODULE handle) {
  ModuleTable& t = modules();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.modules.find(handle);
  if (it == t.modules.end() || it->second.loads == 0) return HOST_ERROR_INVALID_HANDLE;
  // After a query and two loads the count is 2: the first free leaves 1, the second reaches the
  // loader. The entry then goes whatever the loader answers.
  if (--it->second.loads) return 0;
  uint32_t rc = hostModuleFree(it->second.library);
  t.modules.erase(it);
  return letThrough(rc, {6, 12, 95}, 95);
}

uint32_t DosQueryModuleHandle(const char* name, HMODULE* handle) {
  if (!handle) return HOST_ERROR_INVALID_PARAMETER;
  *handle = 0;
  void* library = nullptr;
  if (hostModuleFind(name, &library)) return HOST_ERROR_INVALID_NAME;
  ModuleTable& t = modules();
  std::lock_guard<std::mutex> hold(t.lock);
  *handle = enter(t, library, false);
  return 0;
}

// Every failure, a short buffer included, gives the same error and writes nothing. A path of 10
// characters needs a length of 11.
uint32_t DosQueryModuleName(HMODULE handle, uint32_t length, char* buffer) {
  Module m{};
  std::string path;
  // Handle 0, the process information's module handle, is the program's own file.
  if ((handle != 0 && !find(handle, &m)) || hostModulePath(handle ? m.library : nullptr, &path) ||
      !buffer || path.size() + 1 > length)
    return HOST_ERROR_INVALID_HANDLE;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

uint32_t DosQueryProcAddr(HMODULE handle, uint32_t ordinal, const char* name, PFN* address) {
  if (!address) return HOST_ERROR_INVALID_PARAMETER;
  *address = nullptr;
  Module m;
  if (!find(handle, &m)) return HOST_ERROR_INVALID_HANDLE;
  // Lookup is by name only: a nonzero ordinal is refused even when a name comes with it.
  if (ordinal) return HOST_ERROR_INVALID_NAME;
  void* found = nullptr;
  uint32_t rc = hostModuleProcedure(m.library, name, &found);
  if (rc) return letThrough(rc, {6, 123, 65079}, 123);
  *address = reinterpret_cast<PFN>(found);
  return 0;
}

uint32_t DosQueryProcType(HMODULE, uint32_t, const char*, uint32_t* type) {
  if (type) *type = 1;  // 32-bit
  return 0;
}
