// The monotonic clock and the time-out scale that tests set through ORV_TIME_SCALE.
#include "host/clock.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

// Known once read (0 until then). Not a function-local static: its guard, held by a thread
// that reads it at the moment another forks, would stay held in the child for ever.
std::atomic<double> knownScale{0};

double timeScale() {
  double known = knownScale.load(std::memory_order_relaxed);
  if (known > 0) return known;
  double scale = 1.0;
  const char* text = std::getenv("ORV_TIME_SCALE");
  char* end = nullptr;
  double value = text && *text ? std::strtod(text, &end) : 0;
  if (text && *text && *end == '\0' && std::isfinite(value) && value > 0) scale = value;
  knownScale.store(scale, std::memory_order_relaxed);
  return scale;
}

}  // namespace

uint64_t hostMonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

int64_t hostScaledTimeout(int64_t ms) {
  if (ms <= 0) return ms;
  double scaled = std::ceil(static_cast<double>(ms) * timeScale());
  // Far beyond any real wait; keeps the result a finite positive time-out.
  constexpr double longest = static_cast<double>(INT64_MAX / 4);
  if (scaled > longest) return static_cast<int64_t>(longest);
  if (scaled < 1) return 1;
  return static_cast<int64_t>(scaled);
}

int64_t hostRealTimeout(int64_t ms) {
  if (ms <= 0) return ms;
  double unscaled = std::ceil(static_cast<double>(ms) / timeScale());
  constexpr double longest = static_cast<double>(INT64_MAX / 4);
  return unscaled > longest ? static_cast<int64_t>(longest) : static_cast<int64_t>(unscaled);
}

int hostSetLocalClock(int year, int month, int day, int hours, int minutes, int seconds,
                      int milliseconds) {
  if (milliseconds < 0 || milliseconds > 999) return EINVAL;
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hours;
  when.tm_min = minutes;
  when.tm_sec = seconds;
  when.tm_isdst = -1;
  std::tm asked = when;
  std::time_t seconds1970 = std::mktime(&when);
  // mktime carries fields over; a date that moved was no date.
  if (seconds1970 == std::time_t(-1) || when.tm_year != asked.tm_year ||
      when.tm_mon != asked.tm_mon || when.tm_mday != asked.tm_mday ||
      when.tm_hour != asked.tm_hour || when.tm_min != asked.tm_min || when.tm_sec != asked.tm_sec)
    return EINVAL;
  timespec to{seconds1970, long(milliseconds) * 1000000};
  return clock_settime(CLOCK_REALTIME, &to) == 0 ? 0 : errno;
}
