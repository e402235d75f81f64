// The registry stand-in. Keys are walked component by component with openat on directory
// descriptors (O_NOFOLLOW), so a name can never lead outside $ORV_HOME/registry. A key's
// values are rewritten whole under an flock on the key's directory and replaced by rename,
// so a reader always sees a complete file and concurrent writers lose nothing.
#include "host/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/namespace.h"

namespace {

// Win32 error numbers returned as they are: the first when a caller's buffer is too small, the
// second when an enumeration index is past the last subkey.
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr size_t kMaxKeyName = 255;
// 64 << 20 is 67108864 bytes of encoded text. Each data byte takes two hex digits there, so a file
// at this limit carries less than half as many bytes of value data.
constexpr off_t kMaxValuesFile = 64 << 20;
constexpr const char* kValuesFile = ".values";
constexpr const char* kValuesTemp = ".values.tmp";
// Each entry is both the accepted root name and the name of that root's directory below the
// registry directory, so changing a spelling would lose sight of the keys already stored under it.
constexpr const char* kRoots[] = {"HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                  "HKEY_USERS"};

// Owns one descriptor and closes it on every return path; -1 means it holds none. It cannot be
// copied, since two owners would close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Swaps instead of closing: the old descriptor moves into the right-hand object and is closed
  // when that one is destroyed. In openKey's walk the parent therefore stays open until its child
  // has been opened.
  Fd& operator=(Fd&& other) {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Holds an exclusive flock for a scope, on a descriptor it borrows. Declare it after the Fd that
// owns the descriptor, so that it is destroyed first and unlocks while the descriptor is still
// open.
struct DirLock {
  int fd;
  explicit DirLock(int f) : fd(f) {
    // A signal can interrupt the blocking flock, so EINTR waits again.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
  }
  ~DirLock() { flock(fd, LOCK_UN); }
};

// One registry value in memory. data holds raw bytes and may contain NULs, so its length comes
// from size().
struct Value {
  std::string name;
  uint32_t type;
  std::string data;
};

bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The values file and its temporary share the key directory with the subkeys.
bool reservedName(const char* name) { return strncasecmp(name, kValuesFile, 7) == 0; }

// Returns the table's own spelling, or nullptr for an unknown root. Callers need that spelling:
// openRegistryDirectory compares it with strcmp, and openKey uses it as a directory name.
const char* canonicalRoot(const char* root) {
  if (!root) return nullptr;
  for (const char* r : kRoots)
    if (strcasecmp(r, root) == 0) return r;
  return nullptr;
}

// Splits at backslashes and checks every component before any directory is touched. "A\B" gives
// {"A", "B"}; nullptr or "" gives no parts, meaning the root itself. A leading, doubled or
// trailing backslash makes an empty component and is refused.
uint32_t splitKey(const char* subKey, std::vector<std::string>* parts) {
  parts->clear();
  if (!subKey || !*subKey) return HOST_OK;
  const char* p = subKey;
  for (;;) {
    const char* end = strchr(p, '\\');
    std::string part = end ? std::string(p, end) : std::string(p);
    if (part.empty() || part == "." || part == ".." || part.size() > kMaxKeyName ||
        part.find('/') != std::string::npos || reservedName(part.c_str()))
      return HOST_ERROR_INVALID_PARAMETER;
    parts->push_back(std::move(part));
    if (!end) return HOST_OK;
    p = end + 1;
  }
}

bool isDirectoryEntry(int dirfd, const dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  // Some filesystems do not report entry types and give DT_UNKNOWN; only then is a stat spent. A
  // symbolic link is not followed, so a link to a directory does not count as a subkey.
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The subkey directories of a key, as stored.
bool listSubkeys(int dirfd, std::vector<std::string>* names) {
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller's stays
  // open. A lock the caller holds through dirfd also survives, because flock belongs to the open
  // file description that both share.
  int copy = dup(dirfd);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    close(copy);
    return false;
  }
  // The duplicate shares its read position with dirfd, so a second listing of the same directory
  // would start at the end without this.
  rewinddir(dir);
  while (const dirent* entry = readdir(dir)) {
    const char* n = entry->d_name;
    if (!strcmp(n, ".") || !strcmp(n, "..") || reservedName(n)) continue;
    if (isDirectoryEntry(dirfd, entry)) names->push_back(n);
  }
  closedir(dir);
  return true;
}

// The stored name of the subkey that matches name case-insensitively; when two do (made
// by hand), the first in byte order wins, so every process picks the same one.
bool findSubkey(int dirfd, const char* name, std::string* actual) {
  std::vector<std::string> names;
  if (!listSubkeys(dirfd, &names)) return false;
  bool found = false;
  for (const std::string& n : names) {
    if (!sameName(n, name)) continue;
    if (!found || n < *actual) *actual = n;
    found = true;
  }
  return found;
}

int openDirectoryAt(int dirfd, const char* name) {
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens (or makes) a directory entry below dirfd; creation is done under the parent's
// lock so two processes never make "Key" and "KEY" side by side.
int openChild(int dirfd, const char* name, bool create, uint32_t* error) {
  std::string actual;
  if (findSubkey(dirfd, name, &actual)) {
    int fd = openDirectoryAt(dirfd, actual.c_str());
    if (fd < 0) *error = hostErrorFromErrno(errno);
    return fd;
  }
  // Lookups, and creation of a key that already exists, finish before the lock and so never wait
  // for a writer.
  if (!create) {
    *error = HOST_ERROR_FILE_NOT_FOUND;
    return -1;
  }
  DirLock lock(dirfd);
  // Looks again under the lock, since another process may have made the key, perhaps in another
  // case, after the first search. Its stored spelling is then the one opened.
  if (!findSubkey(dirfd, name, &actual)) {
    actual = name;
    // EEXIST means the name is taken by something the search did not list as a directory; the open
    // below then succeeds or reports the error.
    if (mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) {
      *error = hostErrorFromErrno(errno);
      return -1;
    }
    fsync(dirfd);
  }
  int fd = openDirectoryAt(dirfd, actual.c_str());
  if (fd < 0) *error = hostErrorFromErrno(errno);
  return fd;
}

// Makes a directory and any missing parents, 0700.
bool makeDirectories(const std::string& path) {
  // The search starts at 1 to step over the leading slash. For "/a/b" the first pass makes "/a";
  // the next finds no slash, makes "/a/b" whole and returns. Directories that already exist are
  // accepted.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// HKEY_CURRENT_USER is the user's own store; every other root is the workstation's.
int openRegistryDirectory(const char* root, bool create, uint32_t* error) {
  bool user = strcmp(root, "HKEY_CURRENT_USER") == 0;
  std::string home = user ? hostUserConfigDirectory() : hostHomeDirectory();
  if (home.empty()) {
    *error = HOST_ERROR_FILE_NOT_FOUND;
    return -1;
  }
  // Only the user's configuration directory is made on demand; the workstation's home directory
  // must already exist.
  if (user && create && !makeDirectories(home)) {
    *error = hostErrorFromErrno(errno);
    return -1;
  }
  std::string path = home + "/registry";
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno != ENOENT || !create) {
    *error = errno == ENOENT ? HOST_ERROR_FILE_NOT_FOUND : hostErrorFromErrno(errno);
    return -1;
  }
  // EEXIST is accepted because another process may have made the directory since the failed open;
  // the second open below serves both cases.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = hostErrorFromErrno(errno);
    return -1;
  }
  Fd homeFd(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncs the parent so that the new directory's entry survives a crash.
  if (homeFd.fd >= 0) fsync(homeFd.fd);
  fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) *error = hostErrorFromErrno(errno);
  return fd;
}

// Opens the directory of root\subKey (making every missing key when create is set).
int openKey(const char* root, const char* subKey, bool create, uint32_t* error) {
  const char* rootName = canonicalRoot(root);
  if (!rootName) {
    *error = HOST_ERROR_INVALID_HANDLE;
    return -1;
  }
  std::vector<std::string> parts;
  if ((*error = splitKey(subKey, &parts)) != HOST_OK) return -1;
  Fd current(openRegistryDirectory(rootName, create, error));
  if (current.fd < 0) return -1;
  // The root is itself a directory made on first creation. Until then even an empty subKey gives
  // HOST_ERROR_FILE_NOT_FOUND when create is false.
  Fd next(openChild(current.fd, rootName, create, error));
  if (next.fd < 0) return -1;
  current = std::move(next);
  for (const std::string& part : parts) {
    Fd child(openChild(current.fd, part.c_str(), create, error));
    if (child.fd < 0) return -1;
    current = std::move(child);
  }
  int fd = current.fd;
  // Detaches the descriptor from its guard, which would otherwise close it on return.
  current.fd = -1;
  return fd;
}

// Value names may hold any character; the four that would break a line are escaped.
std::string escapeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

bool unescapeName(const std::string& text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *name += text[i];
      continue;
    }
    // A backslash at the very end has no partner, so the text is refused, as is an unknown escape.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 't': *name += '\t'; break;
      case 'n': *name += '\n'; break;
      case 'r': *name += '\r'; break;
      case '\\': *name += '\\'; break;
      default: return false;
    }
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One line: name TAB type TAB hex data. A line that does not parse is skipped.
bool parseValue(const std::string& line, Value* value) {
  // Names are escaped when written, so the first tab in a line always ends the name.
  size_t tab1 = line.find('\t');
  if (tab1 == std::string::npos) return false;
  size_t tab2 = line.find('\t', tab1 + 1);
  if (tab2 == std::string::npos || tab2 == tab1 + 1) return false;
  if (!unescapeName(line.substr(0, tab1), &value->name)) return false;
  uint64_t type = 0;
  for (size_t i = tab1 + 1; i < tab2; ++i) {
    // The guard runs before each multiplication: type may be at most 429496729, so the next result
    // is at most 4294967299. That fits in 64 bits, and the check after the loop refuses what
    // exceeds 32.
    if (line[i] < '0' || line[i] > '9' || type > 0xFFFFFFFFull / 10) return false;
    type = type * 10 + static_cast<uint64_t>(line[i] - '0');
  }
  if (type > 0xFFFFFFFFull) return false;
  value->type = static_cast<uint32_t>(type);
  // For a name of one character, type 4 and data 0a00, the line has 8 characters and tab2 is 3, so
  // hexLength is 4 and two bytes follow, 0x0a and 0x00. A length of 0 is a valid empty value.
  size_t hexLength = line.size() - tab2 - 1;
  if (hexLength % 2) return false;
  value->data.resize(hexLength / 2);
  for (size_t i = 0; i < hexLength / 2; ++i) {
    int hi = hexDigit(line[tab2 + 1 + 2 * i]), lo = hexDigit(line[tab2 + 2 + 2 * i]);
    if (hi < 0 || lo < 0) return false;
    value->data[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Needs no lock for a plain read, as rename swaps whole files. A caller that will write the values
// back must hold the key's lock from before this call until writeValues returns.
uint32_t readValues(int keyfd, std::vector<Value>* values) {
  values->clear();
  Fd fd(openat(keyfd, kValuesFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A key without a values file simply has no values.
  if (fd.fd < 0) return errno == ENOENT ? HOST_OK : hostErrorFromErrno(errno);
  struct stat st;
  if (fstat(fd.fd, &st) != 0) return hostErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxValuesFile) return HOST_ERROR_ACCESS_DENIED;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return hostErrorFromErrno(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // The limit is checked again on the bytes actually read, so it does not depend on the size
    // reported earlier.
    if (text.size() > static_cast<size_t>(kMaxValuesFile)) return HOST_ERROR_ACCESS_DENIED;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still parsed.
    if (end == std::string::npos) end = text.size();
    Value value;
    if (parseValue(text.substr(start, end - start), &value)) values->push_back(std::move(value));
    start = end + 1;
  }
  return HOST_OK;
}

uint32_t writeFully(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text; the loop continues from done.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return hostErrorFromErrno(errno);
    if (n == 0) return HOST_ERROR_DISK_FULL;
    done += static_cast<size_t>(n);
  }
  return HOST_OK;
}

// Replaces the values file: temporary, fsync, rename over, fsync of the directory.
// The caller holds the key's lock.
uint32_t writeValues(int keyfd, const std::vector<Value>& values) {
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (const Value& v : values) {
    text += escapeName(v.name);
    text += '\t';
    text += std::to_string(v.type);
    text += '\t';
    for (unsigned char c : v.data) {
      text += hex[c >> 4];
      text += hex[c & 15];
    }
    text += '\n';
  }
  // One fixed temporary name is enough because writers hold the key's lock. O_TRUNC clears
  // whatever an interrupted write left behind.
  Fd fd(openat(keyfd, kValuesTemp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) return hostErrorFromErrno(errno);
  uint32_t rc = writeFully(fd.fd, text);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file with missing contents.
  if (rc == HOST_OK && fsync(fd.fd) != 0) rc = hostErrorFromErrno(errno);
  if (rc == HOST_OK && renameat(keyfd, kValuesTemp, keyfd, kValuesFile) != 0)
    rc = hostErrorFromErrno(errno);
  if (rc != HOST_OK) {
    // On failure the previous values file has not been replaced and remains in force.
    unlinkat(keyfd, kValuesTemp, 0);
    return rc;
  }
  fsync(keyfd);
  return HOST_OK;
}

// nullptr and "" both name the default value. Returns end() when nothing matches; the iterator is
// good only until the vector changes.
std::vector<Value>::iterator findValue(std::vector<Value>& values, const char* name) {
  return std::find_if(values.begin(), values.end(),
                      [&](const Value& v) { return sameName(v.name, name ? name : ""); });
}

}  // namespace

// Reads the environment at each call. An empty result makes openRegistryDirectory report
// HOST_ERROR_FILE_NOT_FOUND for the user's root.
std::string hostUserConfigDirectory() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/orv";
  const char* home = getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/orv";
  return "";
}

// Any failure to open the key counts as absence, including an invalid name or a denied permission.
bool hostRegKeyExists(const char* root, const char* subKey) {
  uint32_t error = HOST_OK;
  Fd key(openKey(root, subKey, false, &error));
  return key.fd >= 0;
}

// Succeeds when the key already exists, and makes every missing key on the way.
uint32_t hostRegCreateKey(const char* root, const char* subKey) {
  uint32_t error = HOST_OK;
  Fd key(openKey(root, subKey, true, &error));
  return key.fd >= 0 ? HOST_OK : error;
}

uint32_t hostRegGetValue(const char* root, const char* subKey, const char* valueName,
                         uint32_t* type, void* data, uint32_t* size) {
  if (data && !size) return HOST_ERROR_INVALID_PARAMETER;
  uint32_t error = HOST_OK;
  Fd key(openKey(root, subKey, false, &error));
  if (key.fd < 0) return error;
  std::vector<Value> values;
  if ((error = readValues(key.fd, &values)) != HOST_OK) return error;
  auto it = findValue(values, valueName);
  if (it == values.end()) return HOST_ERROR_FILE_NOT_FOUND;
  if (type) *type = it->type;
  uint32_t needed = static_cast<uint32_t>(it->data.size());
  // Without a buffer this is a size query: type and size are filled in and the call succeeds.
  if (!data) {
    if (size) *size = needed;
    return HOST_OK;
  }
  // A buffer of 4 for a value of 8 bytes gives 234 with *size set to 8 and the buffer untouched;
  // *type has already been written by then.
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  memcpy(data, it->data.data(), needed);
  *size = needed;
  return HOST_OK;
}

uint32_t hostRegSetValue(const char* root, const char* subKey, const char* valueName,
                         uint32_t type, const void* data, uint32_t size) {
  if (!data && size) return HOST_ERROR_INVALID_PARAMETER;
  uint32_t error = HOST_OK;
  Fd key(openKey(root, subKey, false, &error));
  if (key.fd < 0) return error;
  // Taken before the read and held through writeValues, so two processes setting different values
  // of one key cannot overwrite each other's change.
  DirLock lock(key.fd);
  std::vector<Value> values;
  if ((error = readValues(key.fd, &values)) != HOST_OK) return error;
  std::string bytes(static_cast<const char*>(data), size);
  auto it = findValue(values, valueName);
  if (it != values.end()) {
    it->type = type;  // the stored name keeps its case
    it->data = std::move(bytes);
  } else {
    values.push_back(Value{valueName ? valueName : "", type, std::move(bytes)});
  }
  return writeValues(key.fd, values);
}

uint32_t hostRegDeleteValue(const char* root, const char* subKey, const char* valueName) {
  uint32_t error = HOST_OK;
  Fd key(openKey(root, subKey, false, &error));
  if (key.fd < 0) return error;
  DirLock lock(key.fd);
  std::vector<Value> values;
  if ((error = readValues(key.fd, &values)) != HOST_OK) return error;
  auto it = findValue(values, valueName);
  if (it == values.end()) return HOST_ERROR_FILE_NOT_FOUND;
  values.erase(it);
  // Removing the last value leaves an empty values file, which reads back as no values.
  return writeValues(key.fd, values);
}

uint32_t hostRegDeleteKey(const char* root, const char* subKey) {
  std::vector<std::string> parts;
  uint32_t error = splitKey(subKey, &parts);
  if (error != HOST_OK) return error;
  if (parts.empty()) return HOST_ERROR_INVALID_PARAMETER;  // a root is never deleted
  // The parent key, named by every component but the last.
  std::string parentPath;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i) parentPath += '\\';
    parentPath += parts[i];
  }
  Fd parent(openKey(root, parentPath.c_str(), false, &error));
  if (parent.fd < 0) return error;
  // Creation of keys takes the same parent lock, so no process can make a key beside this one, or
  // under its name, during the deletion.
  DirLock parentLock(parent.fd);
  std::string actual;
  // The directory must be removed by its stored name, which may differ in case from the one asked
  // for.
  if (!findSubkey(parent.fd, parts.back().c_str(), &actual)) return HOST_ERROR_FILE_NOT_FOUND;
  Fd key(openDirectoryAt(parent.fd, actual.c_str()));
  if (key.fd < 0) return hostErrorFromErrno(errno);
  std::vector<std::string> subkeys;
  if (!listSubkeys(key.fd, &subkeys)) return hostErrorFromErrno(errno);
  if (!subkeys.empty()) return HOST_ERROR_ACCESS_DENIED;  // as Win32: subkeys go first
  {
    // Waits for a writer that is in the middle of replacing the values. Both files have to go
    // first, since AT_REMOVEDIR removes only an empty directory.
    DirLock keyLock(key.fd);
    unlinkat(key.fd, kValuesFile, 0);
    unlinkat(key.fd, kValuesTemp, 0);
  }
  // A directory that gained an entry after the listing gives the same error as one with subkeys.
  if (unlinkat(parent.fd, actual.c_str(), AT_REMOVEDIR) != 0)
    return errno == ENOTEMPTY || errno == EEXIST ? HOST_ERROR_ACCESS_DENIED
                                                 : hostErrorFromErrno(errno);
  fsync(parent.fd);
  return HOST_OK;
}

uint32_t hostRegEnumKey(const char* root, const char* subKey, uint32_t index, char* name,
                        uint32_t size) {
  if (!name) return HOST_ERROR_INVALID_PARAMETER;
  uint32_t error = HOST_OK;
  Fd key(openKey(root, subKey, false, &error));
  if (key.fd < 0) return error;
  std::vector<std::string> names;
  if (!listSubkeys(key.fd, &names)) return hostErrorFromErrno(errno);
  // Directory order is arbitrary, so the names are sorted to give an index a fixed meaning. Names
  // equal but for case fall back to byte order. The list is read anew at each call, so adding or
  // deleting subkeys between calls shifts the indexes.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    int c = strcasecmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
  });
  if (index >= names.size()) return kErrorNoMoreItems;
  const std::string& n = names[index];
  // The terminating NUL counts: "QEX" needs a size of 4. Nothing is written when the buffer is too
  // small.
  if (n.size() + 1 > size) return kErrorMoreData;
  memcpy(name, n.c_str(), n.size() + 1);
  return HOST_OK;
}
