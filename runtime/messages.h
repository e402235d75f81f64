// Messages, event log and termination handler: texts and start-up results handed to the
// loader, numbered texts from the ORVMSG catalogue, event-log entries under "ZAVEL", and the
// exception filter that writes the trap report "ORVZAVEL.TRP". Callable from any thread.
// ORVWINNT exports these; ORVMAP carries its own unexported copy.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "host/fault.h"
#include "runtime/loader.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_MESSAGES_API ORV_EXPORT
#else
#define ORV_MESSAGES_API
#endif

// Event numbers written by this module.
constexpr uint32_t ORV_EVENT_FREE_TEXT = 0;
constexpr uint32_t ORV_EVENT_EXCEPTION = 20;
constexpr uint32_t ORV_EVENT_SYSTEM_ERROR = 120;

// With a message: hands its kind and code to the loader and does not wait. Without: hands
// the text (cut to 255 characters) and waits up to 20,000 ms until the loader has taken it.
// 0 when the loader was reached; 1 with no loader record (a text then goes to standard
// output) or when the post failed; the wait's result (258 on time-out) for a text not taken.
// Calls of one process are made one at a time.
ORV_MESSAGES_API int ORVMESSAGE32(const char* text, const LoaderMessage* message);

// Text number `number` from the catalogue (fromLibrary not 0, prefix "ORV") or the system's
// text of that error number (0, prefix "SYS"), with up to ten inserts ended by nullptr.
// A missing catalogue or number gives "ORV0023 A B ..." (prefix, number, nine inserts).
// At most length - 1 characters; the buffer is always terminated. Returns buffer.
ORV_MESSAGES_API char* OrvFormatMsg(uint32_t number, int fromLibrary, char* buffer,
                                    uint32_t length, ...);

// One entry of the given type and number with up to ten strings ended by nullptr, source
// "ZAVEL", category 0. Returns 0 when the log cannot be written, else non-zero.
ORV_MESSAGES_API int OrvLogEvent(uint16_t type, uint32_t eventNumber, ...);

// Event 120 for the calling thread's last error: call name, program path, source file,
// line, system text.
ORV_MESSAGES_API void OrvLogSysErr(const char* callName, const char* sourceFile, int line);

// Exception filters. OrvTermHandler writes event 20 and appends the trap report (nothing
// for a breakpoint or single step) and returns 0; OrvTermHandlerExec does the same and
// returns 1 so that the frame's own handler runs. Safe to run in a fault handler.
ORV_MESSAGES_API int OrvTermHandler(HostExceptionPointers* pointers);
ORV_MESSAGES_API int OrvTermHandlerExec(HostExceptionPointers* pointers);
