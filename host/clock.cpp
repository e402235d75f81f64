// The monotonic clock and the time-out scale that tests set through ORV_TIME_SCALE.
#include "host/clock.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

double timeScale() {
  static const double scale = [] {
    const char* text = std::getenv("ORV_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (*end != '\0' || !std::isfinite(value) || value <= 0) return 1.0;
    return value;
  }();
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
