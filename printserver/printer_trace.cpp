// The trace file (see printer_trace.h).
#include "printserver/printer_trace.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "printserver/printer_state.h"

namespace {

// Writes diagnostic text and hexadecimal dumps to the trace file. Text lines and dumps both get a
// time stamp and end in one append, which opens, writes and closes the file. The trace option is
// tested before anything is formatted, so calls cost little while it is off. The millisecond value
// of the last text line is the only state kept between calls.
constexpr size_t BLOCK_MAX = 5000;
constexpr unsigned LATE_MS = 400;
unsigned previousMs = 0;

// The stamp "MM/DD/YY HH:MM:SS.mmm   :: ", with "**" for a text line whose millisecond
// part is more than 400 above the previous text line's.
std::string stamp(bool textLine) {
  timeval now;
  gettimeofday(&now, nullptr);
  tm local;
  localtime_r(&now.tv_sec, &local);
  unsigned ms = unsigned(now.tv_usec / 1000);
  // After a text line at .120, one at .520 is unmarked and one at .521 gets "**". Dump lines
  // neither get the mark nor move the reference.
  bool late = textLine && ms > previousMs + LATE_MS;
  if (textLine) previousMs = ms;
  char date[16], time[16], text[64];
  std::strftime(date, sizeof date, "%m/%d/%y", &local);
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  std::snprintf(text, sizeof text, "%s %s.%3.3u%s:: ", date, time, ms, late ? "** " : "   ");
  return text;
}

void append(const std::string& lines) {
  // If the open fails, as it does when the name is a symbolic link, the lines are dropped and the
  // caller is not told.
  int fd = ::open(PRINTER_TRACE_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < lines.size()) {
    ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
}

void block(const uint8_t* data, size_t length) {
  // Null data here means masked output; 20 bytes make two lines, of 16 and 4.
  if (!traceIsOn() || length == 0 || length > BLOCK_MAX) return;
  std::string lines;
  for (size_t at = 0; at < length; at += 16) {
    lines += stamp(false);
    for (size_t i = at; i < length && i < at + 16; ++i) {
      char two[4];
      if (data) std::snprintf(two, sizeof two, "%02.02x ", data[i]);
      else std::snprintf(two, sizeof two, "** ");
      lines += two;
    }
    lines += "\n";
  }
  append(lines);
}

}  // namespace

bool traceIsOn() { return printerServer().options.trace; }

void traceCreate() {
  int fd = ::open(PRINTER_TRACE_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    // The mode given to open counts only for a new file, so an existing one is set here.
    fchmod(fd, 0600);
    ::close(fd);
  }
}

void traceLine(const char* format, ...) {
  if (!traceIsOn()) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  append(stamp(true) + text + "\n");
}

void traceBlock(const void* data, size_t length) {
  // Length 0 for null data keeps a missing pointer from being written as a masked block.
  block(static_cast<const uint8_t*>(data), data ? length : 0);
}

void traceMaskedBlock(size_t length) { block(nullptr, length); }

void traceFileList(const char* pattern, const char* heading) {
  if (!traceIsOn()) return;
  traceLine("%s", heading);
  DIR* dir = opendir(".");
  bool any = false;
  if (dir) {
    while (dirent* entry = readdir(dir)) {
      if (fnmatch(pattern, entry->d_name, FNM_CASEFOLD) != 0) continue;
      struct stat st;
      if (stat(entry->d_name, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      char when[32];
      ctime_r(&st.st_mtime, when);
      // The precision of 24 cuts off the newline that ctime_r puts at the end.
      traceLine("%-12s %.24s  Size: %9ld", entry->d_name, when, long(st.st_size));
      any = true;
    }
    closedir(dir);
  }
  if (!any) traceLine("display_pch : No %s files in current directory!", pattern);
}
