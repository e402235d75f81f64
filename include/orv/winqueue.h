/* Window message-queue calls of ORVMAP on host thread message queues: a window is one
 * queue of the thread that made it; a post or send from any process wakes that thread in
 * WinGetMsg or WinWaitMuxWaitSem, and a sent message runs the window procedure there for
 * the sender. */
#ifndef ORV_WINQUEUE_H
#define ORV_WINQUEUE_H

#include "orv/abi.h"

#pragma pack(push, 1)
// A message as WinGetMsg gives it, in the order of a Win32 message.
typedef struct QueueMessage {
  uint32_t window;
  uint32_t message;
  uint32_t firstParameter;
  uint32_t secondParameter;
  uint32_t time;
  uint32_t pointerX;
  uint32_t pointerY;
} QueueMessage;
#pragma pack(pop)
ORV_STATIC_ASSERT(sizeof(QueueMessage) == 28, "QueueMessage size");
ORV_STATIC_ASSERT(offsetof(QueueMessage, message) == 4, "QueueMessage message");
ORV_STATIC_ASSERT(offsetof(QueueMessage, firstParameter) == 8, "QueueMessage firstParameter");
ORV_STATIC_ASSERT(offsetof(QueueMessage, secondParameter) == 12, "QueueMessage secondParameter");
ORV_STATIC_ASSERT(offsetof(QueueMessage, time) == 16, "QueueMessage time");
ORV_STATIC_ASSERT(offsetof(QueueMessage, pointerX) == 20, "QueueMessage pointerX");
ORV_STATIC_ASSERT(offsetof(QueueMessage, pointerY) == 24, "QueueMessage pointerY");

#define WINDOW_MESSAGE_QUIT 0x0012u

typedef uint32_t (*WindowProcedure)(uint32_t window, uint32_t message, uint32_t first, uint32_t second);

ORV_BEGIN_DECLS
// 0 with the thread's last error set when the window does not exist or its queue is full.
ORV_API uint32_t WinSendMsg(uint32_t window, uint32_t message, uint32_t first, uint32_t second);
// 1 posted, 0 not (last error set).
ORV_API uint32_t WinPostMsg(uint32_t window, uint32_t message, uint32_t first, uint32_t second);
ORV_API uint32_t WinIsWindow(uint32_t anchor, uint32_t window);
// Waits for a message to one of the calling thread's windows (window 0) or to the given
// one, within first to last (both 0: any). 0 for a quit message, 1 for any other, and
// 0xFFFFFFFF (last error 1400) when the window is not the calling thread's.
ORV_API uint32_t WinGetMsg(uint32_t anchor, QueueMessage* message, uint32_t window, uint32_t first,
                           uint32_t last);
ORV_API uint32_t WinDispatchMsg(uint32_t anchor, const QueueMessage* message);
ORV_API uint32_t WinGetLastError(uint32_t anchor);
ORV_API uint32_t WinInitialize(uint32_t options);                    // stub: 1
ORV_API uint32_t WinTerminate(uint32_t anchor);                      // stub: 1
ORV_API uint32_t WinCreateMsgQueue(uint32_t anchor, int32_t size);   // stub: 1
ORV_API uint32_t WinDestroyMsgQueue(uint32_t queue);                 // stub: 1
ORV_API uint32_t WinCancelShutdown(uint32_t queue, uint32_t always); // stub: 1
ORV_API uint32_t WinQueryCpList(uint32_t anchor, uint32_t count, uint32_t* list);  // stub: 0
ORV_END_DECLS

#endif
