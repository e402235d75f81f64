// System values, the date and time, and the small calls of the control program.
#include "portability/system.h"

#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "host/clock.h"
#include "host/errors.h"
#include "host/terminal.h"

// Answers control program calls from what the host offers: its clock, uname, the environment
// pointer and the terminal. Results go out through the caller's pointers and the return value is a
// status. No state of its own is kept between calls, so they need no order. The last entry points
// have a fixed result or an empty body.
extern char** environ;

namespace {

constexpr uint32_t LONGEST_BEEP_MS = 10000;

// Parses the leading numbers of the release string: "6.8.0" gives 6 and 8, as strtoul stops at
// each dot. Both stay 0 if uname fails.
void kernelVersion(uint32_t* major, uint32_t* minor) {
  utsname u;
  *major = *minor = 0;
  if (uname(&u) != 0) return;
  char* end = nullptr;
  *major = uint32_t(std::strtoul(u.release, &end, 10));
  if (end && *end == '.') *minor = uint32_t(std::strtoul(end + 1, nullptr, 10));
}

}  // namespace

uint32_t DosGetDateTime(DateTime* when) {
  if (!when) return HOST_ERROR_INVALID_PARAMETER;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  when->hours = uint8_t(local.tm_hour);
  when->minutes = uint8_t(local.tm_min);
  when->seconds = uint8_t(local.tm_sec);
  when->hundredths = uint8_t(now.tv_nsec / 10000000);
  when->day = uint8_t(local.tm_mday);
  when->month = uint8_t(local.tm_mon + 1);
  when->year = uint16_t(local.tm_year + 1900);
  // Minutes west of UTC, so the sign is turned: an offset of 3600 seconds east gives -60.
  when->timeZone = int16_t(-local.tm_gmtoff / 60);
  when->weekday = uint8_t(local.tm_wday);
  return 0;
}

uint32_t DosSetDateTime(const DateTime* when) {
  if (!when || when->hundredths > 99) return HOST_ERROR_INVALID_PARAMETER;
  // Hundredths become milliseconds here, so the limit of 99 above keeps the value at 990 or less.
  int rc = hostSetLocalClock(when->year, when->month, when->day, when->hours, when->minutes,
                             when->seconds, when->hundredths * 10);
  return rc ? hostErrorFromErrno(rc) : 0;
}

uint32_t DosQuerySysInfo(uint32_t first, uint32_t last, void* buffer, uint32_t length) {
  if (!buffer) return HOST_ERROR_INVALID_PARAMETER;
  if (first == last && length >= 4) {
    const uint32_t value = 255;
    std::memcpy(buffer, &value, 4);
    return 0;
  }
  if (first == 11 && last == 12 && length >= 8) {
    uint32_t version[2];
    kernelVersion(&version[0], &version[1]);
    version[0] *= 10;
    // Clears the whole buffer first, so bytes past the two version values read as zero.
    std::memset(buffer, 0, length);
    std::memcpy(buffer, version, sizeof version);
    return 0;
  }
  return HOST_ERROR_INVALID_PARAMETER;
}

uint32_t DosGetEnv(uint16_t* selector, uint16_t* commandOffset) {
  if (selector) *selector = uint16_t(reinterpret_cast<uintptr_t>(environ) >> 16);
  if (commandOffset) *commandOffset = 0;
  return 0;
}

uint32_t DosBeep(uint32_t, uint32_t duration) {
  if (hostTerminalOutput()) hostTerminalWrite("\a", 1);
  // The wait happens with or without a terminal, and is capped: a request for 15000 ms sleeps
  // 10000.
  std::this_thread::sleep_for(std::chrono::milliseconds(duration < LONGEST_BEEP_MS ? duration : LONGEST_BEEP_MS));
  return 0;
}

uint32_t NETBIOS(NetworkControlBlock* block) {
  if (!block) return NRC_BRIDGE;
  size_t used = strnlen(reinterpret_cast<const char*>(block->reserved), sizeof block->reserved);
  std::memset(block->reserved, 0, used);
  uint8_t result = NRC_BRIDGE;
  // The mask drops the top bit, so the command matches with or without it. The length check guards
  // the one byte written.
  if ((block->command & 0x7F) == NCBENUM && block->buffer && block->length >= 1) {
    block->buffer[0] = 0;  // no adapters
    result = NRC_GOODRET;
  }
  block->returnCode = result;
  block->commandComplete = result;
  return result;
}

uint32_t DosError(uint32_t) { return HOST_ERROR_INVALID_PARAMETER; }

uint32_t DosGetInfoSeg(uint16_t*, uint16_t*) { return 1; }

void GreInitialize() {}
