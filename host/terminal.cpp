// Raw terminal input for the virtual console. The saved mode is put back by an atexit
// routine, so a program that ends normally leaves the terminal as it found it.
#include "host/terminal.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "host/errors.h"

namespace {

// Switches descriptor 0 between its first-seen termios mode and a raw one, and moves bytes through
// descriptors 0 and 1. The raw switch and the restore share the saved mode under modeLock, and the
// exit hook runs that same restore. Reads, writes and size queries take no lock and don't depend
// on raw mode.
std::mutex modeLock;
bool saved = false;
termios savedMode;

void restoreAtExit() { hostTerminalRestore(); }

}  // namespace

bool hostTerminalInput() { return isatty(0) == 1; }

bool hostTerminalOutput() { return isatty(1) == 1; }

bool hostOutputOpen() { return fcntl(1, F_GETFD) != -1; }

uint32_t hostTerminalRaw(bool signals) {
  std::lock_guard<std::mutex> hold(modeLock);
  termios mode;
  if (tcgetattr(0, &mode) != 0) return errno == ENOTTY ? HOST_ERROR_INVALID_HANDLE : hostErrorFromErrno(errno);
  // Saved once only: a second call would otherwise record the raw mode as the one to put back.
  if (!saved) {
    savedMode = mode;
    saved = true;
    std::atexit(restoreAtExit);
  }
  mode.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  mode.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
  if (signals) mode.c_lflag |= ISIG;
  mode.c_cflag |= CS8;
  // With VMIN 1 and VTIME 0, read returns once one byte is there, so the time-out is left to poll.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (tcsetattr(0, TCSANOW, &mode) != 0) return hostErrorFromErrno(errno);
  return 0;
}

void hostTerminalRestore() {
  std::lock_guard<std::mutex> hold(modeLock);
  if (saved) tcsetattr(0, TCSANOW, &savedMode);
}

int hostTerminalRead(uint8_t* buffer, size_t size, int64_t timeoutMs) {
  if (!buffer || size == 0) return -1;
  pollfd p = {0, POLLIN, 0};
  int waited;
  do {
    // Clamped to poll's int range: 0x80000000 ms becomes 0x7FFFFFFF, not a negative endless wait.
    waited = poll(&p, 1, timeoutMs < 0 ? -1 : int(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs));
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return -1;
  if (waited == 0) return 0;
  // Testing POLLIN rather than POLLHUP lets bytes still queued at a hang-up be read first.
  if (!(p.revents & POLLIN)) return -1;  // hung up or closed
  ssize_t n;
  do {
    n = read(0, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? int(n) : -1;
}

uint32_t hostTerminalWrite(const void* bytes, size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t n = write(1, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return hostErrorFromErrno(errno);
    // A write may be partial: 10 bytes with 4 taken loops again for 6.
    at += n;
    size -= size_t(n);
  }
  return 0;
}

bool hostTerminalSize(uint16_t* rows, uint16_t* columns) {
  winsize w = {};
  if (ioctl(1, TIOCGWINSZ, &w) != 0 && ioctl(0, TIOCGWINSZ, &w) != 0) return false;
  if (w.ws_row == 0 || w.ws_col == 0) return false;
  *rows = w.ws_row;
  *columns = w.ws_col;
  return true;
}
