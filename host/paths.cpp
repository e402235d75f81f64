// Windows paths to Linux paths: the drive table, the current directories, the lookup of
// existing names without regard to case.
#include "host/paths.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/errors.h"

namespace {

constexpr uint32_t ERROR_INVALID_DRIVE = 15;
constexpr uint32_t ERROR_DIRECTORY = 267;

using Components = std::vector<std::string>;

// All path state of the process, shared by every host function below except hostNameMatches. Each
// of them takes lock, then calls loadLocked before reading the tables. A Windows path goes through
// parse, which gives a drive and a list of names, then through resolve, which walks those names on
// disk under the drive's root. The helpers take no lock themselves, and since std::mutex is not
// recursive, none of them may call back into a host function that does.
struct PathState {
  std::mutex lock;
  bool loaded = false;
  std::string roots[26];  // Linux directory of each drive, "" when not configured
  // Index 0 is A. An empty list means the root of the drive.
  Components current[26];  // current directory of each drive, as names found on disk
  int drive = -1;          // the current drive, -1 when none is configured
};

PathState& state() {
  static PathState* s = new PathState();  // never freed: used by exit routines
  return *s;
}

int driveIndex(char letter) {
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  return -1;
}

char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// A root is kept canonical, so that the working directory can be found on it.
std::string canonicalRoot(const char* directory) {
  char resolved[PATH_MAX];
  std::string root = realpath(directory, resolved) ? resolved : directory;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The part of a Linux path below root, or false when it does not lie under it.
bool below(const std::string& root, const std::string& path, std::string* rest) {
  if (root == "/") {
    *rest = path.substr(1);
    return path[0] == '/';
  }
  if (path.compare(0, root.size(), root) != 0) return false;
  if (path.size() == root.size()) {
    rest->clear();
    return true;
  }
  // The match must end at a component border: root "/srv/c" holds "/srv/c/x" but not "/srv/cd".
  if (path[root.size()] != '/') return false;
  *rest = path.substr(root.size() + 1);
  return true;
}

// Empty pieces are dropped, so "a//b/" gives a and b, and an empty text gives no names.
Components split(const std::string& text, char separator) {
  Components parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The drive (longest root) that holds a canonical Linux path.
int driveOf(const PathState& s, const std::string& path, std::string* rest) {
  int best = -1;
  for (int d = 0; d < 26; ++d) {
    std::string r;
    if (s.roots[d].empty() || !below(s.roots[d], path, &r)) continue;
    // Roots may be nested: with C at "/srv" and D at "/srv/data", "/srv/data/x" belongs to D. For
    // equal roots the lower letter stays, because only a strictly longer root replaces it.
    if (best < 0 || s.roots[d].size() > s.roots[best].size()) {
      best = d;
      *rest = r;
    }
  }
  return best;
}

// Takes the drive that holds the process's working directory, and sets that drive's current
// directory from it. Otherwise it falls back to C, then to the lowest configured letter, and
// leaves the current directories alone. Needs the roots filled in first.
void chooseCurrentDrive(PathState& s) {
  s.drive = -1;
  char cwd[PATH_MAX];
  std::string rest;
  if (getcwd(cwd, sizeof cwd)) {
    int d = driveOf(s, canonicalRoot(cwd), &rest);
    if (d >= 0) {
      s.drive = d;
      s.current[d] = split(rest, '/');
      return;
    }
  }
  if (!s.roots[2].empty()) s.drive = 2;
  for (int d = 0; d < 26 && s.drive < 0; ++d)
    if (!s.roots[d].empty()) s.drive = d;
}

// The caller holds the lock. The environment is read once, so later changes to the variables have
// no effect.
void loadLocked(PathState& s) {
  if (s.loaded) return;
  s.loaded = true;
  bool any = false;
  for (int d = 0; d < 26; ++d) {
    char name[] = "ORV_DRIVE_X";
    name[10] = char('A' + d);
    const char* dir = std::getenv(name);
    if (dir && *dir) {
      s.roots[d] = canonicalRoot(dir);
      any = true;
    }
  }
  // Without any configured drive, a single C is made from ORV_HOME or, failing that, from the
  // working directory.
  if (!any) {
    const char* home = std::getenv("ORV_HOME");
    char cwd[PATH_MAX];
    if (home && *home)
      s.roots[2] = canonicalRoot(home);
    else if (getcwd(cwd, sizeof cwd))
      s.roots[2] = canonicalRoot(cwd);
  }
  chooseCurrentDrive(s);
}

bool isPatternChar(char c) { return c == '*' || c == '?'; }

// A Windows path as drive and names, with "." and ".." resolved.
uint32_t parse(PathState& s, const char* path, uint32_t flags, int* drive, Components* names) {
  if (!path) return HOST_ERROR_INVALID_PARAMETER;
  size_t length = strnlen(path, HOST_MAX_PATH);
  if (length >= HOST_MAX_PATH) return HOST_ERROR_FILENAME_EXCED_RANGE;
  if (length == 0) return HOST_ERROR_PATH_NOT_FOUND;
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (separator(path[0]) && separator(path[1])) return HOST_ERROR_PATH_NOT_FOUND;  // network
  const char* rest = path;
  int d = s.drive;
  if (driveIndex(path[0]) >= 0 && path[1] == ':') {
    d = driveIndex(path[0]);
    rest = path + 2;
  }
  if (d < 0 || s.roots[d].empty()) return HOST_ERROR_PATH_NOT_FOUND;
  Components out;
  // "C:\a" starts at the root, "C:a" at the current directory of C, and "\a" at the root of the
  // current drive. "C:" alone is that drive's current directory.
  if (!separator(*rest)) out = s.current[d];
  const char* p = rest;
  while (*p) {
    while (separator(*p)) ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && !separator(*p)) ++p;
    std::string name(start, size_t(p - start));
    bool last = true;
    // A name still counts as the last when only separators follow it, so "dir\*.txt\" may hold a
    // pattern there too.
    for (const char* q = p; *q; ++q)
      if (!separator(*q)) last = false;
    for (char c : name) {
      unsigned char u = static_cast<unsigned char>(c);
      // A colon is valid only in the drive prefix, which has been skipped by now.
      if (u < 32 || std::strchr("<>:\"|", c)) return HOST_ERROR_INVALID_NAME;
      if (isPatternChar(c) && !(last && (flags & HOST_PATH_PATTERN))) return HOST_ERROR_INVALID_NAME;
    }
    if (name.size() > HOST_MAX_NAME) return HOST_ERROR_FILENAME_EXCED_RANGE;
    if (name == ".") continue;
    if (name == "..") {
      // Going above the root of the drive is an error rather than staying at the root.
      if (out.empty()) return HOST_ERROR_ACCESS_DENIED;
      out.pop_back();
      continue;
    }
    out.push_back(name);
  }
  *drive = d;
  *names = std::move(out);
  return HOST_OK;
}

// The entry of dir whose name equals name without regard to case: the exact name first,
// else the lowest in byte order, so that the same entry is always found.
bool findEntry(const std::string& dir, const std::string& name, std::string* found) {
  struct stat st;
  std::string exact = dir + "/" + name;
  // lstat does not follow links, so a link whose target is gone still counts as an existing entry.
  // An exact hit also saves reading the directory.
  if (lstat(exact.c_str(), &st) == 0) {
    *found = name;
    return true;
  }
  DIR* listing = opendir(dir.c_str());
  if (!listing) return false;
  bool any = false;
  while (dirent* e = readdir(listing)) {
    if (strcasecmp(e->d_name, name.c_str()) != 0) continue;
    // readdir gives no fixed order, hence the comparison: for "readme" with "Readme" and "README"
    // present, "README" wins, as 'E' sorts before 'e'.
    if (!any || std::strcmp(e->d_name, found->c_str()) < 0) *found = e->d_name;
    any = true;
  }
  closedir(listing);
  return any;
}

// The Linux path of parsed names, each taken as found on disk.
uint32_t resolve(const PathState& s, int drive, const Components& names, uint32_t flags,
                 std::string* linuxPath, Components* real, bool* parentMissing) {
  std::string path = s.roots[drive];
  bool missing = false;
  if (parentMissing) *parentMissing = false;
  for (size_t i = 0; i < names.size(); ++i) {
    bool last = i + 1 == names.size();
    std::string name = names[i];
    // A pattern in the last place is no name to look up and is passed through unchanged.
    if (!missing && !(last && (flags & HOST_PATH_PATTERN))) {
      std::string found;
      if (findEntry(path, name, &found)) {
        name = found;
      } else {
        missing = true;
        if (!last && parentMissing) *parentMissing = true;
      }
    } else if (missing && parentMissing) {
      *parentMissing = true;
    }
    if (path != "/") path += '/';
    path += name;
    if (!last && !missing) {
      struct stat st;
      // A file in the middle of a path cannot hold further names, so this fails here instead of
      // reporting them as missing.
      if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return HOST_ERROR_PATH_NOT_FOUND;
    }
    if (real) real->push_back(name);
  }
  *linuxPath = path;
  return HOST_OK;
}

// The separator goes only between names, so no names give "C:\" and two give "C:\a\b".
std::string windowsForm(int drive, const Components& names) {
  std::string out = std::string(1, char('A' + drive)) + ":\\";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += '\\';
    out += names[i];
  }
  return out;
}

}  // namespace

uint32_t hostPathToLinux(const char* windowsPath, std::string* linuxPath, uint32_t flags,
                         bool* parentMissing, std::string* windowsFull) {
  PathState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  loadLocked(s);
  int drive = -1;
  Components names;
  if (uint32_t rc = parse(s, windowsPath, flags, &drive, &names)) return rc;
  // Built from the parsed names, so it keeps the caller's upper and lower case, not that found on
  // disk. It is set even when resolve then fails.
  if (windowsFull) *windowsFull = windowsForm(drive, names);
  return resolve(s, drive, names, flags, linuxPath, nullptr, parentMissing);
}

// Links in the path are resolved before the drive is sought, since the roots are stored resolved.
// With C at "/srv/c", "/srv/c/a/b" gives "C:\a\b".
uint32_t hostPathFromLinux(const char* linuxPath, std::string* windowsPath) {
  if (!linuxPath) return HOST_ERROR_INVALID_PARAMETER;
  PathState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  loadLocked(s);
  std::string rest;
  int d = driveOf(s, canonicalRoot(linuxPath), &rest);
  if (d < 0) return HOST_ERROR_PATH_NOT_FOUND;
  *windowsPath = windowsForm(d, split(rest, '/'));
  return HOST_OK;
}

// A null directory removes the drive.
uint32_t hostSetDriveRoot(char drive, const char* directory) {
  int d = driveIndex(drive);
  if (d < 0) return ERROR_INVALID_DRIVE;
  PathState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  // Loading first matters: a later first load would overwrite this root with the one from the
  // environment.
  loadLocked(s);
  s.roots[d] = directory ? canonicalRoot(directory) : std::string();
  // The stored names belonged to the old root.
  s.current[d].clear();
  if (s.drive == d || s.drive < 0 || (s.drive >= 0 && s.roots[s.drive].empty()))
    chooseCurrentDrive(s);
  return HOST_OK;
}

bool hostDriveRoot(char drive, std::string* directory) {
  int d = driveIndex(drive);
  if (d < 0) return false;
  PathState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  loadLocked(s);
  if (s.roots[d].empty()) return false;
  if (directory) *directory = s.roots[d];
  return true;
}

// Bit 0 is A, so C and D alone give 4 + 8 = 12.
uint32_t hostDriveMap() {
  PathState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  loadLocked(s);
  uint32_t map = 0;
  for (int d = 0; d < 26; ++d)
    if (!s.roots[d].empty()) map |= 1u << d;
  return map;
}

char hostCurrentDrive() {
  PathState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  loadLocked(s);
  return s.drive < 0 ? 0 : char('A' + s.drive);
}

// Returns to the directory last current on that drive. The working directory of the whole process
// moves with it, and the state changes only after chdir has succeeded.
uint32_t hostSetCurrentDrive(char drive) {
  int d = driveIndex(drive);
  PathState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  loadLocked(s);
  if (d < 0 || s.roots[d].empty()) return ERROR_INVALID_DRIVE;
  std::string path;
  if (resolve(s, d, s.current[d], 0, &path, nullptr, nullptr) || chdir(path.c_str()) != 0)
    return ERROR_INVALID_DRIVE;
  s.drive = d;
  return HOST_OK;
}

// Drive 0 asks for the current drive.
uint32_t hostCurrentDir(char drive, std::string* windowsDir) {
  PathState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  loadLocked(s);
  int d = drive == 0 ? s.drive : driveIndex(drive);
  if (d < 0 || s.roots[d].empty()) return ERROR_INVALID_DRIVE;
  *windowsDir = windowsForm(d, s.current[d]);
  return HOST_OK;
}

uint32_t hostSetCurrentDir(const char* windowsPath) {
  PathState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  loadLocked(s);
  int drive = -1;
  Components names, real;
  // Flags are 0, so a pattern is refused as an invalid name.
  if (uint32_t rc = parse(s, windowsPath, 0, &drive, &names)) return rc;
  std::string path;
  bool parentMissing = false;
  if (uint32_t rc = resolve(s, drive, names, 0, &path, &real, &parentMissing)) return rc;
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT && parentMissing ? HOST_ERROR_PATH_NOT_FOUND : hostErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
  if (chdir(path.c_str()) != 0) return hostErrorFromErrno(errno);
  // Stores the names as found on disk, and only once chdir has succeeded, so a failure leaves the
  // old drive and directory in place.
  s.current[drive] = real;
  s.drive = drive;
  return HOST_OK;
}

bool hostNameMatches(const char* pattern, const char* name) {
  // "*.*" matches names without a dot too.
  if (std::strcmp(pattern, "*.*") == 0) return true;
  // Greedy match with one point of return for the last '*'.
  const char* star = nullptr;
  // On a mismatch the last '*' takes one more character and matching restarts behind it. For "*ab"
  // on "aab", 'b' fails against the second 'a', the star takes the first 'a', and "ab" then
  // matches.
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || (*pattern && fold(*pattern) == fold(*name))) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // Only stars may be left over, as they match nothing: "a*" matches "a", but "a?" does not.
  return *pattern == '\0';
}
