// The event log stand-in: an append-only text file $ORV_HOME/log/events.log, one entry a
// line: local time "YYYY-MM-DD hh:mm:ss", source, type ("error", "warning", "information",
// else its number), category, event number and the strings, separated by tabs (a tab, line
// end, CR or backslash inside the source or a string is written \t, \n, \r, \\). Each
// entry is one write() to an O_APPEND file, so entries of several processes never mix.
// Entries are put together by hand; hostEventLogWriteInFault is the form a fault handler
// calls.
#pragma once
#include <cstdint>
#include "host/export.h"

constexpr uint16_t HOST_EVENTLOG_ERROR = 1;
constexpr uint16_t HOST_EVENTLOG_WARNING = 2;
constexpr uint16_t HOST_EVENTLOG_INFORMATION = 4;

// Returns 0 when written; a Win32 error number when the log cannot be opened or written.
ORV_EXPORT uint32_t hostEventLogWrite(const char* source, uint16_t type, uint16_t category,
                                      uint32_t eventNumber, const char* const* strings,
                                      uint32_t count);
// The same entry from a signal handler: async-signal-safe calls only (no heap, stdio, locale
// or zone lookup). The time is local by the zone offset that the last ordinary write (or
// hostEventLogPrepareForFaults) saw; the file is the one ordinary writes use.
ORV_EXPORT uint32_t hostEventLogWriteInFault(const char* source, uint16_t type,
                                             uint16_t category, uint32_t eventNumber,
                                             const char* const* strings, uint32_t count);
// Takes the zone offset for hostEventLogWriteInFault; called at load, outside any fault.
ORV_EXPORT void hostEventLogPrepareForFaults();
// The path of the log file.
ORV_EXPORT const char* hostEventLogPath();
