// Directory searches (one entry per call, the process's system handle 1 and handles of
// their own), the environment lookup and the path search.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/files.h"
#include "host/paths.h"
#include "portability/errorfilter.h"
#include "portability/files.h"

// Lists a directory in full on the first call and hands the result out from memory afterwards.
// DosFindFirst has list() translate the pattern and collect the matching entries with their
// status, then stores them under a handle in a process-wide table; DosFindNext steps through that
// snapshot, so later changes on disk do not show, and DosFindClose drops it. The table's mutex
// guards the map and the handle counter. DosSearchPath is independent of the table and uses
// DosScanEnv when its path argument names a variable.
extern char** environ;

namespace {

constexpr uint32_t ERROR_NO_MORE_FILES = 18;
constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
constexpr uint32_t ERROR_ENVVAR_NOT_FOUND = 203;
constexpr uint32_t ERROR_INVALID_LEVEL = 254;
constexpr uint32_t FIND_RECORD_MIN = sizeof(FileFindRecord);
constexpr uint32_t HIDDEN_KINDS = FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY | FILE_TEMPORARY;

struct Found {
  std::string name;
  HostFileStatus status;
};

// Each search keeps its own attribute, so that two searches never mix their filters.
struct Search {
  // Filtered before they are stored, so stepping through them needs neither the pattern nor the
  // attribute again.
  std::vector<Found> entries;
  size_t next = 0;
};

struct SearchTable {
  std::mutex lock;
  std::map<HDIR, Search> searches;
  HDIR lastHandle = HDIR_SYSTEM;
};

// Allocated once and never freed, so a call made while static objects are being destroyed still
// finds the table and its mutex.
SearchTable& searches() {
  static SearchTable* t = new SearchTable();
  return *t;
}

uint32_t findError(uint32_t rc) {
  if (rc >= 207) return HOST_ERROR_INVALID_PARAMETER;
  return letThrough(rc, {2, 3, 6, 18, 26, 87, 108, 111, 113, 206}, 87);
}

bool attributeMatches(uint32_t attributes, uint32_t wanted) {
  return attributes == wanted || !(attributes & HIDDEN_KINDS);
}

// Builds the record locally and copies it whole, so the caller's buffer needs no alignment but
// must have room for FIND_RECORD_MIN bytes, which both callers check first.
void fill(const Found& f, void* buffer) {
  FileFindRecord r{};
  uint16_t date = 0, time = 0;
  dosDateTime(f.status.created, &date, &time);
  r.creationDate = date;
  r.creationTime = time;
  dosDateTime(f.status.accessed, &date, &time);
  r.lastAccessDate = date;
  r.lastAccessTime = time;
  dosDateTime(f.status.written, &date, &time);
  r.lastWriteDate = date;
  r.lastWriteTime = time;
  // The field has 32 bits: a file of 5 GB is reported as 0xFFFFFFFF instead of its size modulo 4
  // GB.
  r.fileSize = f.status.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(f.status.size);
  r.allocatedSize = r.fileSize;
  r.attributes = f.status.attributes;
  // nameLength is a single byte, so a name of 300 bytes is cut to its first 255.
  size_t length = f.name.size() < 255 ? f.name.size() : 255;
  r.nameLength = uint8_t(length);
  std::memcpy(r.name, f.name.data(), length);
  std::memcpy(buffer, &r, sizeof r);
}

// The entries that a pattern names, as a Windows listing has them ("." and ".." below the
// top of a drive), filtered by the attribute.
uint32_t list(const char* pattern, uint32_t attribute, std::vector<Found>* out) {
  size_t length = std::strlen(pattern);
  if (length && (pattern[length - 1] == '\\' || pattern[length - 1] == '/')) return HOST_ERROR_FILE_NOT_FOUND;
  std::string path, full;
  bool parentMissing = false;
  if (uint32_t rc = hostPathToLinux(pattern, &path, HOST_PATH_PATTERN, &parentMissing, &full)) return rc;
  size_t slash = path.rfind('/');
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  size_t fullSlash = full.rfind('\\');
  if (name.empty() || fullSlash == std::string::npos) return HOST_ERROR_FILE_NOT_FOUND;
  std::vector<std::string> names;
  // The pattern's directory itself is missing here, which callers must be able to tell from a
  // directory without a matching name.
  if (uint32_t rc = hostListDirectory(dir.c_str(), &names))
    return rc == HOST_ERROR_FILE_NOT_FOUND ? HOST_ERROR_PATH_NOT_FOUND : rc;
  // In "C:\*" the last backslash is at index 2, so no dots are added; in "C:\DIR\*" it is at 6.
  // The dots still have to pass the name match and the attribute filter below.
  if (fullSlash > 2) names.insert(names.begin(), {".", ".."});  // not the top of the drive
  bool anyName = false;
  for (const std::string& n : names) {
    if (!hostNameMatches(name.c_str(), n.c_str())) continue;
    anyName = true;
    Found f;
    f.name = n;
    if (hostPathStatus((dir + "/" + n).c_str(), &f.status) != 0) continue;  // gone meanwhile
    if (attributeMatches(f.status.attributes, attribute)) out->push_back(f);
  }
  // No name matched at all, as opposed to names that matched but were filtered out or vanished,
  // which give ERROR_NO_MORE_FILES. Success therefore guarantees at least one entry, and
  // DosFindFirst relies on that when it reads entries[0].
  if (!anyName) return HOST_ERROR_FILE_NOT_FOUND;
  return out->empty() ? ERROR_NO_MORE_FILES : 0;
}

}  // namespace

uint32_t DosFindFirst(const char* pattern, HDIR* handle, uint32_t attribute, void* buffer,
                      uint32_t length, uint32_t* count, uint32_t level) {
  if (!pattern || !handle || !count) return HOST_ERROR_INVALID_PARAMETER;
  if (*handle != HDIR_CREATE && *handle != HDIR_SYSTEM) return HOST_ERROR_INVALID_HANDLE;
  // Both handles write the same record: its level and room are checked for both.
  if (level != 1) return ERROR_INVALID_LEVEL;
  if (!buffer || length < FIND_RECORD_MIN) return ERROR_BUFFER_OVERFLOW;
  SearchTable& t = searches();
  // The previous system search ends even if the new one fails; DosFindNext on that handle then
  // reports an invalid handle. The lock is dropped again so that reading the directory does not
  // hold up other searches.
  if (*handle == HDIR_SYSTEM) {
    std::lock_guard<std::mutex> hold(t.lock);
    t.searches.erase(HDIR_SYSTEM);
  }
  Search search;
  if (uint32_t rc = list(pattern, attribute, &search.entries)) return findError(rc);
  fill(search.entries[0], buffer);
  search.next = 1;
  *count = 1;
  std::lock_guard<std::mutex> hold(t.lock);
  HDIR h = HDIR_SYSTEM;
  if (*handle == HDIR_CREATE) {
    // The counter may wrap, so the reserved values, 0 and handles still open are passed over.
    do {
      h = ++t.lastHandle;
    } while (h == HDIR_SYSTEM || h == HDIR_CREATE || h == 0 || t.searches.count(h));
  }
  t.searches[h] = std::move(search);
  *handle = h;
  return 0;
}

uint32_t DosFindNext(HDIR handle, void* buffer, uint32_t length, uint32_t* count) {
  if (!buffer || length < FIND_RECORD_MIN) return ERROR_BUFFER_OVERFLOW;
  if (!count) return HOST_ERROR_INVALID_PARAMETER;
  SearchTable& t = searches();
  // Held until the record is filled, because s refers into the map and a concurrent DosFindClose
  // would destroy it.
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.searches.find(handle);
  if (it == t.searches.end()) return HOST_ERROR_INVALID_HANDLE;
  Search& s = it->second;
  // The exhausted search stays in the table, so further calls get the same answer until it is
  // closed or replaced.
  if (s.next >= s.entries.size()) {
    *count = 0;
    return ERROR_NO_MORE_FILES;
  }
  fill(s.entries[s.next++], buffer);
  *count = 1;
  return 0;
}

uint32_t DosFindClose(HDIR handle) {
  SearchTable& t = searches();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.searches.erase(handle) ? 0u : uint32_t(HOST_ERROR_INVALID_HANDLE);
}

// The value returned points into the environment itself, not to a copy, so a later change of that
// variable may invalidate it. Names compare without regard to case, and the '=' check keeps "PATH"
// from matching "PATHEXT=...".
uint32_t DosScanEnv(const char* name, const char** value) {
  if (!name || !value) return HOST_ERROR_INVALID_PARAMETER;
  size_t length = std::strlen(name);
  if (!length) return ERROR_ENVVAR_NOT_FOUND;
  for (char** e = environ; e && *e; ++e)
    if (strncasecmp(*e, name, length) == 0 && (*e)[length] == '=') {
      *value = *e + length + 1;
      return 0;
    }
  return ERROR_ENVVAR_NOT_FOUND;
}

uint32_t DosSearchPath(uint32_t flags, const char* path, const char* file, char* buffer, uint32_t length) {
  // Every failure goes through here, so a usable buffer holds an empty string instead of stale
  // text.
  auto fail = [&](uint32_t rc) {
    rc = letThrough(rc, {1, 2, 87, 111, 203}, 2);
    if (buffer && length) buffer[0] = '\0';
    return rc;
  };
  if (!path || !file || !buffer) return fail(HOST_ERROR_INVALID_PARAMETER);
  std::string list = path;
  if (flags & 0x2) {
    const char* value = nullptr;
    if (DosScanEnv(path, &value)) return fail(ERROR_ENVVAR_NOT_FOUND);
    list = value;
  }
  std::vector<std::string> dirs;
  if (flags & 0x1) dirs.push_back(".");
  size_t start = 0;
  // Empty parts are skipped, which keeps name.back() below valid: "A;;B" gives "A" and "B", with
  // start going 0, 2, 3 and then 5, past the end.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) dirs.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& dir : dirs) {
    std::string name = dir;
    // After a bare "C:" no backslash is added, since that would turn a path relative to the
    // drive's current directory into one from its root.
    if (name.back() != '\\' && name.back() != '/' && name.back() != ':') name += '\\';
    name += file;
    std::string linuxPath, full;
    HostFileStatus status;
    if (hostPathToLinux(name.c_str(), &linuxPath, 0, nullptr, &full) != 0 ||
        hostPathStatus(linuxPath.c_str(), &status) != 0)
      continue;
    // The terminator counts: a path of 12 characters needs a length of 13. A first hit that does
    // not fit ends the search; later directories are not tried.
    if (full.size() + 1 > length) return fail(ERROR_BUFFER_OVERFLOW);
    std::memcpy(buffer, full.c_str(), full.size() + 1);
    return 0;
  }
  return fail(HOST_ERROR_FILE_NOT_FOUND);
}
