// Thread message queues: a thread makes a queue and gets a window handle for it; a message
// posted to that handle from any process of the workstation lands in the queue and wakes the
// thread waiting in hostGetMessage. A handle names its owner process; posts to a queue whose
// owner ended or destroyed it give 1400. Queues hold HOST_MESSAGE_QUEUE_SIZE messages.
#pragma once
#include <cstdint>
#include "host/export.h"

typedef uint32_t HostWindow;  // (platform pid << 16) | queue number; never 0
constexpr uint32_t HOST_MESSAGE_QUEUE_SIZE = 256;
constexpr uint32_t HOST_ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr uint32_t HOST_ERROR_NOT_ENOUGH_QUOTA = 1816;  // the queue is full

struct HostMessage {
  HostWindow window;
  uint32_t message;
  uint64_t wParam;
  uint64_t lParam;
};
static_assert(sizeof(HostMessage) == 24);

// A queue for the calling thread's window. 0 or a Win32 error number.
ORV_EXPORT uint32_t hostMessageQueueCreate(HostWindow* window);
// Only the process that made the queue may destroy it or get from it (1400 otherwise).
ORV_EXPORT uint32_t hostMessageQueueDestroy(HostWindow window);
ORV_EXPORT uint32_t hostPostMessage(HostWindow window, uint32_t message, uint64_t wParam,
                                    uint64_t lParam);
// The oldest message: 0, or 258 when none came within timeoutMs (-1 for ever, 0 poll).
ORV_EXPORT uint32_t hostGetMessage(HostWindow window, HostMessage* message, int64_t timeoutMs);

// The owner may name a host event that every later post to the queue also sets, so that a
// thread can wait for several queues and other objects at once (0 clears it). 0 or 1400.
ORV_EXPORT uint32_t hostMessageQueueSignal(HostWindow window, uint32_t event);
// Whether the queue exists: made, not destroyed, and its owner alive.
ORV_EXPORT bool hostMessageQueueExists(HostWindow window);
