// TOPA window message-queue calls on host thread message queues: a window is one queue of
// the thread that made it; a post or send from any process wakes that thread in WinGetMsg or
// WinWaitMuxWaitSem, and a sent message runs the window procedure there for the sender.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"

#pragma pack(push, 1)
// A message as WinGetMsg gives it, in the order of a Win32 message.
struct QueueMessage {
  uint32_t window;
  uint32_t message;
  uint32_t firstParameter;
  uint32_t secondParameter;
  uint32_t time;
  uint32_t pointerX;
  uint32_t pointerY;
};
#pragma pack(pop)
static_assert(sizeof(QueueMessage) == 28);
static_assert(offsetof(QueueMessage, message) == 4);
static_assert(offsetof(QueueMessage, firstParameter) == 8);
static_assert(offsetof(QueueMessage, secondParameter) == 12);
static_assert(offsetof(QueueMessage, time) == 16);
static_assert(offsetof(QueueMessage, pointerX) == 20);
static_assert(offsetof(QueueMessage, pointerY) == 24);

constexpr uint32_t WINDOW_MESSAGE_QUIT = 0x0012;

typedef uint32_t (*WindowProcedure)(uint32_t window, uint32_t message, uint32_t first, uint32_t second);

extern "C" {
// 0 with the thread's last error set when the window does not exist or its queue is full.
ORV_EXPORT uint32_t WinSendMsg(uint32_t window, uint32_t message, uint32_t first, uint32_t second);
// 1 posted, 0 not (last error set).
ORV_EXPORT uint32_t WinPostMsg(uint32_t window, uint32_t message, uint32_t first, uint32_t second);
ORV_EXPORT uint32_t WinIsWindow(uint32_t anchor, uint32_t window);
// Waits for a message to one of the calling thread's windows (window 0) or to the given
// one, within first to last (both 0: any). 0 for a quit message, 1 for any other, and
// 0xFFFFFFFF (last error 1400) when the window is not the calling thread's.
ORV_EXPORT uint32_t WinGetMsg(uint32_t anchor, QueueMessage* message, uint32_t window, uint32_t first,
                              uint32_t last);
ORV_EXPORT uint32_t WinDispatchMsg(uint32_t anchor, const QueueMessage* message);
ORV_EXPORT uint32_t WinGetLastError(uint32_t anchor);
ORV_EXPORT uint32_t WinInitialize(uint32_t options);                    // stub: 1
ORV_EXPORT uint32_t WinTerminate(uint32_t anchor);                      // stub: 1
ORV_EXPORT uint32_t WinCreateMsgQueue(uint32_t anchor, int32_t size);   // stub: 1
ORV_EXPORT uint32_t WinDestroyMsgQueue(uint32_t queue);                 // stub: 1
ORV_EXPORT uint32_t WinCancelShutdown(uint32_t queue, uint32_t always); // stub: 1
ORV_EXPORT uint32_t WinQueryCpList(uint32_t anchor, uint32_t count, uint32_t* list);  // stub: 0

// Windows, for the programs that show them: a window for the calling thread with its
// procedure, and its end (by any thread of the owning process). 0 or a Win32 error.
ORV_EXPORT uint32_t winCreateWindow(WindowProcedure procedure, uint32_t* window);
ORV_EXPORT uint32_t winDestroyWindow(uint32_t window);
}
