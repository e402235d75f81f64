// System information, date and time, the environment selector, the beep, the NETBIOS entry
// point and the stubs of ORVMAP. Setting the clock goes through the host (host/clock.h).
// The records, constants and calls are the public ones (orv/system.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "orv/system.h"
