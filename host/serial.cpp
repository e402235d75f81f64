// Serial ports: termios settings, modem lines, reads and writes with Win32 time-outs, and
// the fake port (a pty with a lines file) for tests and device simulators.
#include "host/serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "host/clock.h"
#include "host/errors.h"
#include "host/files.h"

namespace {

// What termios does not keep, per open port.
struct Port {
  // The whole state as last set, not only part of it: hostSerialGetState starts from this copy and
  // then overwrites the fields that termios can answer for.
  HostSerialState extra;  // the fields below termios's reach
  // Starts with both totals at -1, so until hostSerialSetTimeouts is called a read or write waits
  // without limit.
  HostSerialTimeouts timeouts;
  std::string linesPath;  // set for a fake port
  serial_icounter_struct counts{};  // the driver's error counts at the last status
};

// Open ports keyed by descriptor. The lock guards the map alone and is released before device I/O,
// so a read that waits without limit does not stop calls on other ports.
struct PortTable {
  std::mutex lock;
  std::unordered_map<int, Port> ports;
};

// Made on first use and not destroyed, so it can still be used while static objects are torn down
// at exit.
PortTable& ports() {
  static PortTable* t = new PortTable();
  return *t;
}

// Hands out a copy, so the caller works without the lock; a change made meanwhile does not reach a
// call already running. What must be kept has to be written to the table entry itself. With port
// null it only tells whether fd is a port.
bool findPort(int fd, Port* port) {
  PortTable& t = ports();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.ports.find(fd);
  if (it == t.ports.end()) return false;
  if (port) *port = it->second;
  return true;
}

struct Speed {
  uint32_t rate;
  speed_t code;
};
// The only rates accepted: hostSerialSetState refuses one that is missing here, such as 14400, and
// hostSerialGetState reports 0 for a speed code without an entry.
const Speed SPEEDS[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},
                        {150, B150},     {200, B200},     {300, B300},     {600, B600},
                        {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
                        {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},
                        {115200, B115200}, {230400, B230400}};

std::string linesPathOf(const char* path) { return std::string(path) + ".lines"; }

// A file too short to hold the byte reads as 0 with HOST_OK; only a failed open is an error, and
// then value is left untouched.
uint32_t readLinesByte(const std::string& linesPath, off_t at, uint8_t* value) {
  int fd = open(linesPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hostErrorFromErrno(errno);
  ssize_t n = pread(fd, value, 1, at);
  close(fd);
  if (n != 1) *value = 0;
  return HOST_OK;
}

// Replaces one byte in place, without O_CREAT or O_TRUNC, so the bytes owned by the other end
// survive and a missing file is an error instead of a new fake port.
uint32_t writeLinesByte(const std::string& linesPath, off_t at, uint8_t value) {
  int fd = open(linesPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return hostErrorFromErrno(errno);
  ssize_t n = pwrite(fd, &value, 1, at);
  close(fd);
  return n == 1 ? HOST_OK : HOST_ERROR_GEN_FAILURE;
}

// Sets DTR and RTS as their control asks; a pty has no lines, a fake port keeps them.
void setOutputs(int fd, const Port& port) {
  // Anything but HOST_LINE_OFF raises the line, so handshake and toggle start with it on.
  bool dtr = port.extra.dtrControl != HOST_LINE_OFF;
  bool rts = port.extra.rtsControl != HOST_LINE_OFF;
  if (!port.linesPath.empty()) {
    writeLinesByte(port.linesPath, 1, uint8_t((dtr ? HOST_MODEM_DTR : 0) | (rts ? HOST_MODEM_RTS : 0)));
    return;
  }
  int dtrBit = TIOCM_DTR, rtsBit = TIOCM_RTS;
  ioctl(fd, dtr ? TIOCMBIS : TIOCMBIC, &dtrBit);
  ioctl(fd, rts ? TIOCMBIS : TIOCMBIC, &rtsBit);
}

// The whole time allowed in ms, or -1 for no limit. With a total of 100, 2 per byte and 50 bytes
// it is 100 + 2 * 50 = 200; a negative total wins over any per-byte part.
int64_t limitFor(int64_t total, int64_t perByte, uint32_t length) {
  if (total < 0) return -1;
  return total + perByte * int64_t(length);
}

// Waits for the descriptor until the deadline (-1 for ever): false after the time-out or
// when the other end is gone.
bool waitFor(int fd, short events, int64_t deadline) {
  // Each round works out the time left anew, so a signal that interrupts poll does not lengthen
  // the wait.
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - int64_t(hostMonotonicMs());
      if (left <= 0) return false;
      // poll takes an int, so the 64-bit rest is capped before the cast.
      wait = int(left > INT32_MAX ? INT32_MAX : left);
    }
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Tested before the hang-up case: poll can report POLLIN together with POLLHUP, and the bytes
    // still queued must be read first.
    if (p.revents & events) return true;
    return false;  // hung up or in error
  }
}

}  // namespace

// Port 3 is taken from ORV_COM3 and otherwise becomes /dev/ttyS2, as Linux counts from 0. An empty
// variable counts as unset, and number 0 falls back to /dev/ttyS0 instead of wrapping round.
std::string hostSerialPortPath(uint32_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "ORV_COM%u", number);
  const char* path = std::getenv(name);
  if (path && *path) return path;
  std::snprintf(name, sizeof name, "/dev/ttyS%u", number ? number - 1 : 0);
  return name;
}

uint32_t hostSerialOpen(const char* linuxPath, int* handle) {
  // O_NONBLOCK keeps the open from waiting for a carrier and makes reads and writes give EAGAIN,
  // on which hostSerialRead and hostSerialWrite rely to apply their own time-outs. O_NOCTTY keeps
  // the port from becoming the process's controlling terminal.
  int fd = open(linuxPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return hostErrorFromErrno(errno);
  // One handle at a time, as Windows opens a port.
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_len = 1;
  // An open file description lock belongs to this open, not to the process, so a second open
  // within the same process is refused too. It goes away when the last descriptor of this open is
  // closed. l_pid must be 0 for this command, which the zeroed struct gives.
  if (fcntl(fd, F_OFD_SETLK, &l) != 0 && (errno == EAGAIN || errno == EACCES)) {
    close(fd);
    return HOST_ERROR_ACCESS_DENIED;
  }
  termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    // CLOCAL ignores the modem status lines, so a missing carrier does not hang up the port; CREAD
    // turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
  }
  Port port;
  struct stat st;
  std::string lines = linesPathOf(linuxPath);
  // The lines file alone decides whether this is a fake port, and it is looked for only here: one
  // created later has no effect on an open handle.
  if (stat(lines.c_str(), &st) == 0) port.linesPath = lines;
  {
    PortTable& table = ports();
    std::lock_guard<std::mutex> hold(table.lock);
    // Assignment, not insertion, so an entry left under a reused descriptor number is replaced.
    table.ports[fd] = port;
  }
  hostFileAdoptSerial(fd);
  *handle = fd;
  return HOST_OK;
}

// Merges two sources: the stored state gives what termios cannot express, and the live termios
// settings overwrite the rest.
uint32_t hostSerialGetState(int handle, HostSerialState* state) {
  Port port;
  termios t;
  if (!findPort(handle, &port) || tcgetattr(handle, &t) != 0) return HOST_ERROR_INVALID_HANDLE;
  *state = port.extra;
  speed_t code = cfgetospeed(&t);
  state->bitRate = 0;
  for (const Speed& s : SPEEDS)
    if (s.code == code) state->bitRate = s.rate;
  switch (t.c_cflag & CSIZE) {
    case CS5: state->dataBits = 5; break;
    case CS6: state->dataBits = 6; break;
    case CS7: state->dataBits = 7; break;
    default: state->dataBits = 8; break;
  }
  // CMSPAR turns odd and even into mark and space: PARENB with CMSPAR and PARODD is 3 (mark),
  // without PARODD 4 (space).
  if (!(t.c_cflag & PARENB))
    state->parity = 0;
  else if (t.c_cflag & CMSPAR)
    state->parity = (t.c_cflag & PARODD) ? 3 : 4;
  else
    state->parity = (t.c_cflag & PARODD) ? 1 : 2;
  // CSTOPB means one and a half stop bits with five data bits and two with more, so this needs
  // dataBits to be filled in already.
  state->stopBits = (t.c_cflag & CSTOPB) ? (state->dataBits == 5 ? 1 : 2) : 0;
  if (!port.linesPath.empty()) {
    // A pty always frames eight bits without parity; a fake port keeps what was set.
    state->dataBits = port.extra.dataBits;
    state->parity = port.extra.parity;
    state->stopBits = port.extra.stopBits;
  }
  state->ctsOutFlow = (t.c_cflag & CRTSCTS) != 0;
  state->xonOutput = (t.c_iflag & IXON) != 0;
  state->xonInput = (t.c_iflag & IXOFF) != 0;
  state->xonChar = t.c_cc[VSTART];
  state->xoffChar = t.c_cc[VSTOP];
  return HOST_OK;
}

// Checks everything first, then sets termios, then stores the state and last drives DTR and RTS. A
// refused value or a failed tcsetattr therefore leaves the stored state as it was.
uint32_t hostSerialSetState(int handle, const HostSerialState& state) {
  Port port;
  termios t;
  if (!findPort(handle, &port) || tcgetattr(handle, &t) != 0) return HOST_ERROR_INVALID_HANDLE;
  const Speed* speed = nullptr;
  for (const Speed& s : SPEEDS)
    if (s.rate == state.bitRate) speed = &s;
  // One and a half stop bits go only with five data bits, and two never do: 8 data bits with
  // stopBits 1 compares true with false, 5 data bits with stopBits 2 compares false with true, and
  // both are refused.
  if (!speed || state.dataBits < 5 || state.dataBits > 8 || state.parity > 4 || state.stopBits > 2 ||
      (state.stopBits == 1) != (state.stopBits != 0 && state.dataBits == 5) ||
      state.dtrControl > HOST_LINE_HANDSHAKE || state.rtsControl > HOST_LINE_TOGGLE)
    return HOST_ERROR_INVALID_PARAMETER;
  // Kept from before the flags are rebuilt, for the fake port's framing below.
  tcflag_t framing = t.c_cflag;
  cfsetispeed(&t, speed->code);
  cfsetospeed(&t, speed->code);
  const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  // The range check above keeps the index within 0 to 3; 7 data bits pick sizes[2], CS7.
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS)) | sizes[state.dataBits - 5];
  if (state.parity) t.c_cflag |= PARENB;
  if (state.parity == 1 || state.parity == 3) t.c_cflag |= PARODD;
  if (state.parity >= 3) t.c_cflag |= CMSPAR;
  if (state.stopBits) t.c_cflag |= CSTOPB;
  // A pty frames eight bits without parity and refuses a request that differs from it only
  // there; a fake port keeps data bits and parity itself, so termios keeps what it has.
  if (!port.linesPath.empty()) t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB)) | (framing & (CSIZE | PARENB));
  // termios has one flag for RTS/CTS flow control in both directions, so either request turns it
  // on.
  if (state.ctsOutFlow || state.rtsControl == HOST_LINE_HANDSHAKE) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF);
  if (state.xonOutput) t.c_iflag |= IXON;
  if (state.xonInput) t.c_iflag |= IXOFF;
  t.c_cc[VSTART] = state.xonChar;
  t.c_cc[VSTOP] = state.xoffChar;
  if (tcsetattr(handle, TCSANOW, &t) != 0) return hostErrorFromErrno(errno);
  {
    PortTable& table = ports();
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.ports.find(handle);
    // The lock was free since findPort, so another thread may have forgotten the port by now.
    if (it == table.ports.end()) return HOST_ERROR_INVALID_HANDLE;
    it->second.extra = state;
    // Takes the new state along, so that setOutputs can run after the lock is released.
    port = it->second;
  }
  setOutputs(handle, port);
  return HOST_OK;
}

// Takes effect from the next read or write; one in progress keeps the limits it copied at its
// start.
uint32_t hostSerialSetTimeouts(int handle, const HostSerialTimeouts& timeouts) {
  PortTable& table = ports();
  std::lock_guard<std::mutex> hold(table.lock);
  auto it = table.ports.find(handle);
  if (it == table.ports.end()) return HOST_ERROR_INVALID_HANDLE;
  it->second.timeouts = timeouts;
  return HOST_OK;
}

uint32_t hostSerialModemLines(int handle, uint8_t* lines) {
  Port port;
  if (!findPort(handle, &port)) return HOST_ERROR_INVALID_HANDLE;
  if (!port.linesPath.empty()) {
    // Byte 0 is written by the other end, so bits that are not modem inputs are masked off.
    uint32_t rc = readLinesByte(port.linesPath, 0, lines);
    *lines &= HOST_MODEM_CTS | HOST_MODEM_DSR | HOST_MODEM_RING | HOST_MODEM_CARRIER;
    return rc;
  }
  int bits = 0;
  if (ioctl(handle, TIOCMGET, &bits) != 0) return HOST_ERROR_GEN_FAILURE;
  *lines = uint8_t(((bits & TIOCM_CTS) ? HOST_MODEM_CTS : 0) | ((bits & TIOCM_DSR) ? HOST_MODEM_DSR : 0) |
                   ((bits & TIOCM_RI) ? HOST_MODEM_RING : 0) | ((bits & TIOCM_CD) ? HOST_MODEM_CARRIER : 0));
  return HOST_OK;
}

// False means only that fd is not a port. A time-out is not an error: the result is true, with
// done below length.
bool hostSerialRead(int fd, void* buffer, uint32_t length, uint32_t* done, uint32_t* error) {
  Port port;
  if (!findPort(fd, &port)) return false;
  *done = 0;
  *error = HOST_OK;
  const HostSerialTimeouts& t = port.timeouts;
  int64_t limit = limitFor(t.readTotalMs, t.readPerByteMs, length);
  // One deadline for the whole call, fixed before the first read; bytes that arrive do not extend
  // it.
  int64_t deadline = limit < 0 ? -1 : int64_t(hostMonotonicMs()) + limit;
  while (*done < length) {
    ssize_t n = read(fd, static_cast<char*>(buffer) + *done, length - *done);
    if (n > 0) {
      *done += uint32_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;  // the other end of a pty is gone: what came, came
    // Reached when nothing is queued. The read comes before this test, so an immediate read still
    // collects all that is there, and an expired deadline does not lose bytes that already came.
    if (t.readImmediate || n == 0 || !waitFor(fd, POLLIN, deadline)) break;
  }
  return true;
}

// Works as hostSerialRead does, but a failure other than EAGAIN is reported in error. After a
// time-out error stays HOST_OK, and done tells how much was accepted.
bool hostSerialWrite(int fd, const void* buffer, uint32_t length, uint32_t* done, uint32_t* error) {
  Port port;
  if (!findPort(fd, &port)) return false;
  *done = 0;
  *error = HOST_OK;
  const HostSerialTimeouts& t = port.timeouts;
  int64_t limit = limitFor(t.writeTotalMs, t.writePerByteMs, length);
  int64_t deadline = limit < 0 ? -1 : int64_t(hostMonotonicMs()) + limit;
  while (*done < length) {
    ssize_t n = write(fd, static_cast<const char*>(buffer) + *done, length - *done);
    if (n > 0) {
      *done += uint32_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      *error = hostErrorFromErrno(errno);
      break;
    }
    if (!waitFor(fd, POLLOUT, deadline)) break;
  }
  return true;
}

// Has to run when the descriptor is closed; otherwise a later file with the same number would be
// taken for a port.
void hostSerialForget(int fd) {
  PortTable& table = ports();
  std::lock_guard<std::mutex> hold(table.lock);
  table.ports.erase(fd);
}

// The driver's error counts since the last call; none where it keeps none (a pty).
uint32_t countedLineErrors(int fd) {
  serial_icounter_struct now{};
  if (ioctl(fd, TIOCGICOUNT, &now) != 0) return 0;
  PortTable& table = ports();
  std::lock_guard<std::mutex> hold(table.lock);
  auto it = table.ports.find(fd);
  if (it == table.ports.end()) return 0;
  // A reference into the table, so that the assignment below moves the baseline for the next call.
  // Comparing with != also holds when a counter wraps round.
  serial_icounter_struct& was = it->second.counts;
  uint32_t errors = (now.overrun != was.overrun || now.buf_overrun != was.buf_overrun ? HOST_LINE_OVERRUN : 0) |
                    (now.parity != was.parity ? HOST_LINE_PARITY : 0) |
                    (now.frame != was.frame ? HOST_LINE_FRAME : 0) | (now.brk != was.brk ? HOST_LINE_BREAK : 0);
  was = now;
  return errors;
}

uint32_t hostSerialLineStatus(int handle, uint32_t* errors, uint32_t* inputQueued, uint32_t* outputQueued) {
  Port port;
  if (!findPort(handle, &port)) return HOST_ERROR_INVALID_HANDLE;
  // With errors null neither the driver's baseline nor the fake port's byte is touched, so a
  // caller that wants only the queue sizes does not use up errors.
  uint32_t found = errors ? countedLineErrors(handle) : 0;
  if (errors && !port.linesPath.empty()) {
    uint8_t reported = 0;
    readLinesByte(port.linesPath, 2, &reported);
    // Cleared once read, so each report is delivered by one status call.
    if (reported) writeLinesByte(port.linesPath, 2, 0);
    found |= reported;
  }
  int in = 0, out = 0;
  if (ioctl(handle, FIONREAD, &in) != 0 || ioctl(handle, TIOCOUTQ, &out) != 0) return HOST_ERROR_GEN_FAILURE;
  if (outputQueued && !port.linesPath.empty()) {
    uint8_t held = 0;
    readLinesByte(port.linesPath, 3, &held);
    // Added to the pty's own count: with 0 there and 5 in byte 3 the caller sees 5.
    out += held;
  }
  if (errors) *errors = found;
  if (inputQueued) *inputQueued = uint32_t(in);
  if (outputQueued) *outputQueued = uint32_t(out);
  return HOST_OK;
}

uint32_t hostSerialPurgeInput(int handle) {
  if (!findPort(handle, nullptr)) return HOST_ERROR_INVALID_HANDLE;
  return tcflush(handle, TCIFLUSH) == 0 ? HOST_OK : hostErrorFromErrno(errno);
}

uint32_t hostFakePortCreate(const char* path, int* otherEnd) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return hostErrorFromErrno(errno);
  char slave[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof slave) != 0) {
    uint32_t rc = hostErrorFromErrno(errno);
    close(master);
    return rc;
  }
  // Removes a link left by an earlier run, as symlink does not replace an existing name.
  unlink(path);
  std::string lines = linesPathOf(path);
  // Made before the link, so whoever can open the port through path also finds its lines file.
  int fd = open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const uint8_t zero[4] = {0, 0, 0, 0};
  if (symlink(slave, path) != 0 || fd < 0 || write(fd, zero, 4) != 4) {
    uint32_t rc = hostErrorFromErrno(errno);
    if (fd >= 0) close(fd);
    close(master);
    return rc;
  }
  close(fd);
  *otherEnd = master;
  return HOST_OK;
}

uint32_t hostFakePortSetInputs(const char* path, uint8_t lines) {
  return writeLinesByte(linesPathOf(path), 0, lines);
}

uint32_t hostFakePortOutputs(const char* path, uint8_t* lines) {
  return readLinesByte(linesPathOf(path), 1, lines);
}

uint32_t hostFakePortSetLineErrors(const char* path, uint8_t errors) {
  return writeLinesByte(linesPathOf(path), 2, errors);
}

uint32_t hostFakePortSetOutputQueued(const char* path, uint8_t count) {
  return writeLinesByte(linesPathOf(path), 3, count);
}

// Opens the port a second time without taking the lock, so it works while a handle holds it.
// FIONREAD only counts the bytes and leaves them for the port's reader.
uint32_t hostFakePortAwaitInput(const char* path, uint32_t count, int ms) {
  int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return hostErrorFromErrno(errno);
  // Zero or negative ms still gives one look, since the deadline is tested after the count.
  uint64_t end = hostMonotonicMs() + uint64_t(ms > 0 ? ms : 0);
  uint32_t rc = HOST_ERROR_TIMEOUT;
  for (;;) {
    int in = 0;
    if (ioctl(fd, FIONREAD, &in) != 0) {
      rc = hostErrorFromErrno(errno);
      break;
    }
    if (in >= 0 && uint32_t(in) >= count) {
      rc = HOST_OK;
      break;
    }
    if (hostMonotonicMs() >= end) break;
    usleep(200);
  }
  close(fd);
  return rc;
}
