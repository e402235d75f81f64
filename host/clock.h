// Time for timers and time-outs. Tests shorten long waits by setting ORV_TIME_SCALE
// (a factor applied to every platform time-out, e.g. 0.01); the default is 1.
#pragma once
#include <cstdint>
#include "host/export.h"

// Milliseconds of a monotonic clock.
ORV_EXPORT uint64_t hostMonotonicMs();
// A platform time-out in milliseconds, scaled for the host wait; 0 and negative values
// (no wait, wait for ever) pass unchanged, and a positive value never scales below 1.
ORV_EXPORT int64_t hostScaledTimeout(int64_t ms);
// The time-out to pass for a wait that keeps ms of real time under any scale: a bound on a
// lock that others hold only for a moment, which a shortened wait would turn into a refusal
// whenever a holder is not scheduled at once. 0 and negative values pass unchanged.
ORV_EXPORT int64_t hostRealTimeout(int64_t ms);
// Sets the machine's clock to a local date and time: 0, EINVAL for a date or time that does
// not exist, or the system's refusal (EPERM without the privilege to set it).
ORV_EXPORT int hostSetLocalClock(int year, int month, int day, int hours, int minutes, int seconds,
                                 int milliseconds = 0);
