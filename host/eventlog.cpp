// The event log stand-in. Each entry is formatted whole and appended with one write() on
// an O_APPEND descriptor, so entries of concurrent processes never interleave. The entry
// is formatted by hand into a stack buffer (or an anonymous mapping): the termination
// handler writes its entry from a fault, where stdio, the heap and the zone lookup of
// localtime_r may be held by the very thread that faulted.
#include "host/eventlog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include "host/errors.h"
#include "host/namespace.h"

namespace {

constexpr size_t kStackLine = 4096;

struct LogPaths {
  std::string directory;
  std::string file;
};

const LogPaths& logPaths() {
  static const LogPaths paths = [] {
    LogPaths p;
    p.directory = hostHomeDirectory() + "/log";
    p.file = p.directory + "/events.log";
    return p;
  }();
  return paths;
}

size_t escapedLength(const char* s) {
  size_t n = 0;
  for (; s && *s; ++s)
    n += (*s == '\t' || *s == '\n' || *s == '\r' || *s == '\\') ? 2 : 1;
  return n;
}

uint32_t writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hostErrorFromErrno(errno);
    }
    if (n == 0) return HOST_ERROR_DISK_FULL;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return HOST_OK;
}

// Local time of an entry, without the zone lookup of localtime_r where a fault handler
// writes: seconds east of UTC as last seen by an ordinary write (or hostEventLogPrepareForFaults).
std::atomic<long> lastZoneOffset{0};

struct EntryTime {
  int year, month, day, hour, minute, second;
};

EntryTime entryTimeFromZone() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t local = static_cast<int64_t>(now.tv_sec) + lastZoneOffset.load();
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t seconds = local - days * 86400;
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  unsigned shifted = (5 * dayOfYear + 2) / 153;
  EntryTime t;
  t.day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  t.month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  t.year = static_cast<int>(yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0));
  t.hour = static_cast<int>(seconds / 3600);
  t.minute = static_cast<int>(seconds / 60 % 60);
  t.second = static_cast<int>(seconds % 60);
  return t;
}

EntryTime entryTimeFromClock() {
  time_t now = time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  lastZoneOffset.store(local.tm_gmtoff);
  return EntryTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec};
}

// The entry is put together by hand, so that a fault handler can write it: no stdio,
// no locale, no heap.
struct EntryWriter {
  char* out;
  char* end;  // the writer never passes it
  void put(char c) {
    if (out < end) *out++ = c;
  }
  void put(const char* s) {
    while (s && *s) put(*s++);
  }
  void putNumber(uint64_t value, int digits) {
    char reversed[24];
    int n = 0;
    do {
      reversed[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n < digits) reversed[n++] = '0';
    while (n > 0) put(reversed[--n]);
  }
  void putEscaped(const char* s) {
    for (; s && *s; ++s) {
      switch (*s) {
        case '\t': put('\\'); put('t'); break;
        case '\n': put('\\'); put('n'); break;
        case '\r': put('\\'); put('r'); break;
        case '\\': put('\\'); put('\\'); break;
        default: put(*s);
      }
    }
  }
};

void putType(EntryWriter* w, uint16_t type) {
  switch (type) {
    case HOST_EVENTLOG_ERROR: w->put("error"); break;
    case HOST_EVENTLOG_WARNING: w->put("warning"); break;
    case HOST_EVENTLOG_INFORMATION: w->put("information"); break;
    default: w->putNumber(type, 1);
  }
}

constexpr size_t kHeadRoom = 128;  // time stamp, type and numbers

// "path/log" and "path/log/events.log" of a home directory, into fixed buffers; false when
// they do not fit.
bool logPathsOf(const char* home, char* directory, char* file, size_t size) {
  size_t length = strlen(home);
  while (length > 1 && home[length - 1] == '/') --length;
  static const char kDir[] = "/log", kFile[] = "/log/events.log";
  if (length + sizeof kFile > size) return false;
  memcpy(directory, home, length);
  memcpy(directory + length, kDir, sizeof kDir);
  memcpy(file, home, length);
  memcpy(file + length, kFile, sizeof kFile);
  return true;
}

int openLogAt(const char* directory, const char* file) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  int fd = open(file, flags, 0600);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (mkdir(directory, 0700) != 0 && errno != EEXIST) return -1;
  return open(file, flags, 0600);
}

uint32_t writeEntry(const char* directory, const char* file, const EntryTime& t,
                    const char* source, uint16_t type, uint16_t category, uint32_t eventNumber,
                    const char* const* strings, uint32_t count) {
  size_t length = kHeadRoom + escapedLength(source);
  for (uint32_t i = 0; strings && i < count; ++i) length += 1 + escapedLength(strings[i]);

  char stackLine[kStackLine];
  char* line = stackLine;
  bool mapped = length > sizeof stackLine;
  if (mapped) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return HOST_ERROR_NOT_ENOUGH_MEMORY;
    line = static_cast<char*>(p);
  }
  EntryWriter w{line, line + length};
  w.putNumber(static_cast<uint64_t>(t.year < 0 ? 0 : t.year), 4);
  w.put('-');
  w.putNumber(t.month, 2);
  w.put('-');
  w.putNumber(t.day, 2);
  w.put(' ');
  w.putNumber(t.hour, 2);
  w.put(':');
  w.putNumber(t.minute, 2);
  w.put(':');
  w.putNumber(t.second, 2);
  w.put('\t');
  w.putEscaped(source);
  w.put('\t');
  putType(&w, type);
  w.put('\t');
  w.putNumber(category, 1);
  w.put('\t');
  w.putNumber(eventNumber, 1);
  for (uint32_t i = 0; strings && i < count; ++i) {
    w.put('\t');
    w.putEscaped(strings[i]);
  }
  w.put('\n');

  uint32_t rc;
  int fd = openLogAt(directory, file);
  if (fd < 0) {
    rc = hostErrorFromErrno(errno);
  } else {
    rc = writeAll(fd, line, static_cast<size_t>(w.out - line));
    if (close(fd) != 0 && rc == HOST_OK && errno != EINTR) rc = hostErrorFromErrno(errno);
  }
  if (mapped) munmap(line, length);
  return rc;
}

}  // namespace

uint32_t hostEventLogWrite(const char* source, uint16_t type, uint16_t category,
                           uint32_t eventNumber, const char* const* strings, uint32_t count) {
  const LogPaths& paths = logPaths();
  return writeEntry(paths.directory.c_str(), paths.file.c_str(), entryTimeFromClock(), source,
                    type, category, eventNumber, strings, count);
}

uint32_t hostEventLogWriteInFault(const char* source, uint16_t type, uint16_t category,
                                  uint32_t eventNumber, const char* const* strings,
                                  uint32_t count) {
  char directory[4096], file[4096];
  const char* home = hostHomeDirectoryIfKnown();
  char cwd[4096];
  if (!home) {
    // What hostHomeDirectory would answer at this first call.
    const char* fromEnvironment = getenv("ORV_HOME");
    home = fromEnvironment && *fromEnvironment ? fromEnvironment
                                               : getcwd(cwd, sizeof cwd) ? cwd : ".";
  }
  if (!logPathsOf(home, directory, file, sizeof file)) return HOST_ERROR_FILENAME_EXCED_RANGE;
  return writeEntry(directory, file, entryTimeFromZone(), source, type, category, eventNumber,
                    strings, count);
}

void hostEventLogPrepareForFaults() { entryTimeFromClock(); }

const char* hostEventLogPath() { return logPaths().file.c_str(); }
