// The error log: one routine records every failed call and platform error as a log record
// through the trace client; a fatal entry also writes an event-log entry, an "RC = " line on
// standard output and (when due) the dump "ORVZAVEL.LGD", then ends the process with 1
// (code 342 goes on). Any thread may call it. ORVWINNT exports these.
#pragma once
#include <cstdint>
#include "host/export.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_ERRORLOG_API ORV_EXPORT
#else
#define ORV_ERRORLOG_API
#endif

// Categories (8 characters).
constexpr const char* ERROR_CATEGORY_OS = "OS ERROR";
constexpr const char* ERROR_CATEGORY_PLATFORM = "ZAVEL/NT";
// Types: the record class of the log record.
constexpr char ERROR_TYPE_ERROR = 'E';
constexpr char ERROR_TYPE_FATAL = 'F';

// Codes of the portability layer treated apart.
constexpr uint32_t ERROR_CODE_OWNER_DIED = 105;       // recorded only at trace level 1 and up
constexpr uint32_t ERROR_CODE_ALREADY_POSTED = 299;  // likewise, and never fatal
constexpr uint32_t ERROR_CODE_ALREADY_RESET = 300;   // likewise, and never fatal
constexpr uint32_t ERROR_CODE_QUEUE_EMPTY = 342;     // fatal without ending the process

constexpr const char* ERROR_DUMP_FILE = "ORVZAVEL.LGD";
constexpr uint32_t ERROR_LOG_TEXT_LENGTH = 64;

// category: up to 8 characters; type 'E' or 'F'; fatal 1 or 0; sourceFile, buildDate and
// buildTime as the compiler gives them (__FILE__, __DATE__, __TIME__). Returns the trace
// client's result for the record (0 written or dropped); a fatal entry other than 342 does
// not return.
ORV_ERRORLOG_API uint32_t OrvLogError(const char* category, char type, uint32_t code,
                                      uint16_t fatal, const char* sourceFile,
                                      const char* buildDate, const char* buildTime,
                                      uint16_t line);
// Appends one dump to "ORVZAVEL.LGD" in the current directory (standard output when it
// cannot be opened). Returns 0.
ORV_ERRORLOG_API uint32_t OrvErrorDump(const char* category, char type, uint32_t code,
                                       uint16_t fatal, const char* sourceFile,
                                       const char* buildDate, const char* buildTime,
                                       uint16_t line);

// The 64-byte data of an error-log record, blank-filled (no terminator).
ORV_ERRORLOG_API void errorLogText(const char* category, const char* sourceFile,
                                   const char* buildDate, const char* buildTime, uint16_t line,
                                   char* text);

// The caller's own module and line.
#define ORV_LOG_ERROR(category, type, code, fatal)                                   \
  OrvLogError((category), (type), (code), (fatal), __FILE__, __DATE__, __TIME__, \
              static_cast<uint16_t>(__LINE__))
