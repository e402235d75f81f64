// Messages, event log and termination handler: texts and start-up results handed to the
// loader, numbered texts from the ORVMSG catalogue, event-log entries under "ZAVEL", and the
// exception filter that writes the trap report "ORVZAVEL.TRP". Callable from any thread.
// ORVWINNT exports the calls of orv/messages.h; ORVMAP carries its own unexported copy.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "host/fault.h"
#include "orv/messages.h"
#include "runtime/loader.h"

// The event numbers (ORV_EVENT_*), ORVMESSAGE32, OrvFormatMsg, OrvLogEvent, OrvLogSysErr and
// OrvTermHandler are declared in orv/messages.h.

extern "C" {
// As OrvTermHandler, but returns 1 so that the frame's own handler runs. Safe to run in a
// fault handler, as OrvTermHandler is.
ORV_MESSAGES_API int OrvTermHandlerExec(HostExceptionPointers* pointers);
}
