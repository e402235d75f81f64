// The event log stand-in. Each entry is formatted whole and appended with one write() on
// an O_APPEND descriptor, so entries of concurrent processes never interleave. No heap
// allocation: the termination handler writes its entry from a fault.
#include "host/eventlog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

char* putEscaped(char* out, const char* s) {
  for (; s && *s; ++s) {
    switch (*s) {
      case '\t': *out++ = '\\'; *out++ = 't'; break;
      case '\n': *out++ = '\\'; *out++ = 'n'; break;
      case '\r': *out++ = '\\'; *out++ = 'r'; break;
      case '\\': *out++ = '\\'; *out++ = '\\'; break;
      default: *out++ = *s;
    }
  }
  return out;
}

void typeWord(uint16_t type, char* out, size_t size) {
  switch (type) {
    case HOST_EVENTLOG_ERROR: snprintf(out, size, "error"); break;
    case HOST_EVENTLOG_WARNING: snprintf(out, size, "warning"); break;
    case HOST_EVENTLOG_INFORMATION: snprintf(out, size, "information"); break;
    default: snprintf(out, size, "%u", type);
  }
}

int openLog() {
  const LogPaths& paths = logPaths();
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  int fd = open(paths.file.c_str(), flags, 0600);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (mkdir(paths.directory.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  return open(paths.file.c_str(), flags, 0600);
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

}  // namespace

uint32_t hostEventLogWrite(const char* source, uint16_t type, uint16_t category,
                           uint32_t eventNumber, const char* const* strings, uint32_t count) {
  char head[128];
  time_t now = time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  char typeText[16];
  typeWord(type, typeText, sizeof typeText);
  int stamp = snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d\t", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec);
  char tail[64];
  int numbers = snprintf(tail, sizeof tail, "\t%s\t%u\t%u", typeText, category, eventNumber);

  size_t length = static_cast<size_t>(stamp) + escapedLength(source) +
                  static_cast<size_t>(numbers) + 1;
  for (uint32_t i = 0; strings && i < count; ++i) length += 1 + escapedLength(strings[i]);

  char stackLine[kStackLine];
  char* line = stackLine;
  bool mapped = length > sizeof stackLine;
  if (mapped) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return HOST_ERROR_NOT_ENOUGH_MEMORY;
    line = static_cast<char*>(p);
  }
  char* out = line;
  memcpy(out, head, static_cast<size_t>(stamp));
  out += stamp;
  out = putEscaped(out, source);
  memcpy(out, tail, static_cast<size_t>(numbers));
  out += numbers;
  for (uint32_t i = 0; strings && i < count; ++i) {
    *out++ = '\t';
    out = putEscaped(out, strings[i]);
  }
  *out++ = '\n';

  uint32_t rc;
  int fd = openLog();
  if (fd < 0) {
    rc = hostErrorFromErrno(errno);
  } else {
    rc = writeAll(fd, line, static_cast<size_t>(out - line));
    if (close(fd) != 0 && rc == HOST_OK && errno != EINTR) rc = hostErrorFromErrno(errno);
  }
  if (mapped) munmap(line, length);
  return rc;
}

const char* hostEventLogPath() { return logPaths().file.c_str(); }
