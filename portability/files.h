// Files, directories, search and serial device control of ORVMAP: the TOPA calls on the
// host's files (host/files.h) through the one path module (host/paths.h), each letting its
// own list of error numbers through and giving its fixed number for every other. The
// constants, records and calls are the public ones (orv/files.h, orv/serial.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include "host/export.h"
#include "orv/files.h"
#include "orv/serial.h"

// DOS packing of a local time; a time outside 1980 to 2107 gives date 33 and time 0.
ORV_EXPORT void dosDateTime(time_t when, uint16_t* date, uint16_t* time);
// The local time of a DOS date and time; -1 for a date that does not exist.
ORV_EXPORT time_t dosTimeOf(uint16_t date, uint16_t time);
