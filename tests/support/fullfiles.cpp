// Preloaded into a program under test: its writes to the files named in ORV_FULL_FILES fail
// as on a full disk, so that a test can show what the program does when a write fails.
// Entries are blank-separated, NAME (every write fails) or NAME:N (writes from the file's
// N-th on fail, counted within the run); NAME is the file's last path component.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

using PwriteFunction = ssize_t (*)(int, const void*, size_t, off_t);

// Counts this write to the file of fd; true when it is to fail.
bool failsNow(int fd) {
  static std::map<std::string, int> written;
  const char* list = std::getenv("ORV_FULL_FILES");
  if (!list) return false;
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = 0;
  const char* slash = std::strrchr(path, '/');
  std::string name = slash ? slash + 1 : path;
  int count = ++written[name];
  std::string entries = list;
  for (size_t at = 0; at < entries.size();) {
    size_t end = entries.find(' ', at);
    if (end == std::string::npos) end = entries.size();
    std::string entry = entries.substr(at, end - at);
    at = end + 1;
    size_t colon = entry.find(':');
    int from = colon == std::string::npos ? 1 : std::atoi(entry.c_str() + colon + 1);
    if (entry.substr(0, colon) == name && count >= from) return true;
  }
  return false;
}

ssize_t failOrWrite(const char* symbol, int fd, const void* buffer, size_t n, off_t offset) {
  if (failsNow(fd)) {
    errno = ENOSPC;
    return -1;
  }
  auto real = reinterpret_cast<PwriteFunction>(dlsym(RTLD_NEXT, symbol));
  return real(fd, buffer, n, offset);
}

}  // namespace

// Seen by the dynamic linker although the build hides symbols by default.
#define INTERPOSED extern "C" __attribute__((visibility("default")))

INTERPOSED ssize_t pwrite(int fd, const void* buffer, size_t n, off_t offset) {
  return failOrWrite("pwrite", fd, buffer, n, offset);
}

INTERPOSED ssize_t pwrite64(int fd, const void* buffer, size_t n, off_t offset) {
  return failOrWrite("pwrite64", fd, buffer, n, offset);
}
