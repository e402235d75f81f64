// Shared libraries by their system names: dlopen, dlsym and the loader's link map.
#include "host/modules.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "host/errors.h"
#include "host/files.h"
#include "host/paths.h"

namespace {

// Turns a module name into a short list of paths and gives them to dlopen in turn. The first that
// opens is the module, so a module value is the dlopen handle itself and no table is kept here.
// Loading and finding share this path and differ only in their dlopen flags; the other calls pass
// the handle straight to the loader.
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;

bool endsFolded(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// The library's file name: ".DLL" becomes ".so", a name without one gets it.
std::string fileName(std::string name) {
  // "ABC.DLL" is cut to "ABC" and becomes "ABC.so"; "abc.SO" stays as it is, and "x.so.6" becomes
  // "x.so.6.so".
  if (endsFolded(name, ".dll")) name.resize(name.size() - 4);
  if (!endsFolded(name, ".so")) name += ".so";
  return name;
}

std::string programDirectory() {
  char path[PATH_MAX];
  // readlink writes no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash) *slash = '\0';
  return path;
}

// The places to try, in order: a path as it names the file; else the program's directory
// (without regard to case), then the loader's own search by the bare file name.
uint32_t candidates(const char* name, std::vector<std::string>* out) {
  if (!name || !*name) return HOST_ERROR_INVALID_PARAMETER;
  std::string given = name;
  if (given.find_first_of("\\/:") != std::string::npos) {
    std::string path;
    if (uint32_t rc = hostPathToLinux(fileName(given).c_str(), &path)) return rc;
    out->push_back(path);
    return HOST_OK;
  }
  std::string file = fileName(given);
  std::string dir = programDirectory();
  std::vector<std::string> names;
  if (hostListDirectory(dir.c_str(), &names) == HOST_OK)
    for (const std::string& n : names)
      if (strcasecmp(n.c_str(), file.c_str()) == 0) {
        // Uses the directory's own spelling, because dlopen takes the case as given.
        out->push_back(dir + "/" + n);
        break;
      }
  // Without a slash in the name, dlopen searches the loader's own places.
  out->push_back(file);
  return HOST_OK;
}

uint32_t openModule(const char* name, int flags, void** module) {
  std::vector<std::string> paths;
  if (uint32_t rc = candidates(name, &paths)) return rc;
  bool seen = false;
  for (const std::string& path : paths) {
    if (void* handle = dlopen(path.c_str(), flags)) {
      *module = handle;
      return HOST_OK;
    }
    // Only a name with a slash is checked: stat would look for a bare one in the working
    // directory, which says nothing about the loader's search.
    struct stat st;
    if (path.find('/') != std::string::npos && stat(path.c_str(), &st) == 0) seen = true;
  }
  return seen ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND;
}

}  // namespace

uint32_t hostModuleLoad(const char* name, void** module) { return openModule(name, RTLD_NOW | RTLD_LOCAL, module); }

// Success still adds a reference to the library, as every dlopen does.
uint32_t hostModuleFind(const char* name, void** module) {
  return openModule(name, RTLD_NOW | RTLD_NOLOAD, module);
}

uint32_t hostModuleFree(void* module) {
  if (!module) return HOST_ERROR_INVALID_HANDLE;
  return dlclose(module) == 0 ? HOST_OK : HOST_ERROR_INVALID_HANDLE;
}

uint32_t hostModuleProcedure(void* module, const char* name, void** address) {
  *address = nullptr;
  if (!module) return HOST_ERROR_INVALID_HANDLE;
  if (!name) return ERROR_PROC_NOT_FOUND;
  dlerror();
  *address = dlsym(module, name);
  return *address ? HOST_OK : ERROR_PROC_NOT_FOUND;
}

uint32_t hostModulePath(void* module, std::string* path) {
  link_map* map = nullptr;
  if (module && (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map)) return HOST_ERROR_INVALID_HANDLE;
  // The loader gives the main program an empty name, so its handle takes the same way as a null
  // module.
  const char* name = map ? map->l_name : nullptr;
  if (!name || !*name) {
    char self[PATH_MAX];  // the program itself
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return HOST_ERROR_INVALID_HANDLE;
    self[n] = '\0';
    *path = self;
    return HOST_OK;
  }
  char resolved[PATH_MAX];
  *path = realpath(name, resolved) ? resolved : name;
  return HOST_OK;
}
