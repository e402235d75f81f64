// TOPA window message-queue calls on host thread message queues: a window is one queue of
// the thread that made it; a post or send from any process wakes that thread in WinGetMsg or
// WinWaitMuxWaitSem, and a sent message runs the window procedure there for the sender.
// QueueMessage and the calls are the public ones (orv/winqueue.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "orv/winqueue.h"

extern "C" {
// Windows, for the programs that show them: a window for the calling thread with its
// procedure, and its end (by any thread of the owning process). 0 or a Win32 error.
ORV_EXPORT uint32_t winCreateWindow(WindowProcedure procedure, uint32_t* window);
ORV_EXPORT uint32_t winDestroyWindow(uint32_t window);
}
