/* Messages, event log and termination handler of ORVWINNT: texts and start-up results handed
 * to the loader, numbered texts from the message catalogue, event-log entries under the
 * source "ZAVEL", and the exception filter that writes the trap report "ORVZAVEL.TRP".
 * Callable from any thread; the calls of one process to ORVMESSAGE32 are made one at a time. */
#ifndef ORV_MESSAGES_H
#define ORV_MESSAGES_H

#include "orv/abi.h"

/* ORVMAP carries its own copy of these calls and keeps it to itself. */
#if defined(ORV_BUILDING_ORVMAP)
#define ORV_MESSAGES_API __attribute__((visibility("hidden")))
#else
#define ORV_MESSAGES_API ORV_API
#endif

/* Kinds of a start-up result handed to the loader. */
#define ORV_LOADER_KIND_LOADED ((uint16_t)1)
#define ORV_LOADER_KIND_FAILED ((uint16_t)2)

/* A start-up result for ORVMESSAGE32. */
#pragma pack(push, 1)
typedef struct LoaderMessage {
  uint32_t processId; /* not read */
  uint16_t kind;      /* ORV_LOADER_KIND_* */
  uint32_t code;
} LoaderMessage;
#pragma pack(pop)
ORV_STATIC_ASSERT(sizeof(LoaderMessage) == 10, "LoaderMessage size");
ORV_STATIC_ASSERT(offsetof(LoaderMessage, kind) == 4, "LoaderMessage kind");
ORV_STATIC_ASSERT(offsetof(LoaderMessage, code) == 6, "LoaderMessage code");

/* Event numbers written by these calls. */
#define ORV_EVENT_FREE_TEXT 0u
#define ORV_EVENT_EXCEPTION 20u
#define ORV_EVENT_SYSTEM_ERROR 120u

/* An exception as the platform's exception frames hand it to their filter. */
typedef struct HostExceptionPointers HostExceptionPointers;

ORV_BEGIN_DECLS

/* With a message: hands its kind and code to the loader and does not wait. Without: hands
 * the text (cut to 255 characters) and waits up to 20,000 ms until the loader has taken it.
 * 0 when the loader was reached; 1 with no loader record (a text then goes to standard
 * output) or when the post failed; the wait's result (258 on time-out) for a text not taken. */
ORV_MESSAGES_API int ORVMESSAGE32(const char* text, const LoaderMessage* message);

/* Text number `number` from the catalogue (fromLibrary not 0, prefix "ORV") or the system's
 * text of that error number (0, prefix "SYS"), with up to ten inserts ended by a null.
 * A missing catalogue or number gives "ORV0023 A B ..." (prefix, number, nine inserts).
 * At most length - 1 characters; the buffer is always terminated. Returns buffer. */
ORV_MESSAGES_API char* OrvFormatMsg(uint32_t number, int fromLibrary, char* buffer, uint32_t length,
                                    ...);

/* One entry of the given type and number with up to ten strings ended by a null, source
 * "ZAVEL", category 0. Returns 0 when the log cannot be written, else non-zero. */
ORV_MESSAGES_API int OrvLogEvent(uint16_t type, uint32_t eventNumber, ...);

/* Event 120 for the calling thread's last error: call name, program path, source file,
 * line, system text. */
ORV_MESSAGES_API void OrvLogSysErr(const char* callName, const char* sourceFile, int line);

/* Exception filter: writes event 20 and appends the trap report (nothing for a breakpoint
 * or single step) and returns 0, so that the search for a handler goes on. */
ORV_MESSAGES_API int OrvTermHandler(HostExceptionPointers* pointers);

ORV_END_DECLS

#endif
