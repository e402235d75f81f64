// The optional blocks of the send and collect calls: `RequestControl` (the element of a send
// in progress and the `ReplyNotification` to use) and `ReplyNotification` (16 bytes: reply
// id, wait mode and the window told of the reply). Both live in the caller's memory.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint16_t REQUEST_CONTROL_MIN_LENGTH = 4;
constexpr uint16_t REPLY_NOTIFICATION_MIN_LENGTH = 16;
// Wait mode of GETRPLY32: a time-out ends the wait and keeps the request.
constexpr uint32_t REPLY_WAIT_KEEP_REQUEST = 1;

#pragma pack(push, 1)
struct ReplyNotification {
  uint16_t length;    // at least 16, all of it readable
  char replyId[2];    // 'R', '0' + slot (1 to 64), written by RMTREQ32
  uint32_t waitMode;  // REPLY_WAIT_KEEP_REQUEST or 0
  uint32_t window;    // window to notify when the reply arrives, or 0
  uint32_t message;   // message number posted to that window
};
#pragma pack(pop)
static_assert(sizeof(ReplyNotification) == 16);
static_assert(offsetof(ReplyNotification, replyId) == 2);
static_assert(offsetof(ReplyNotification, waitMode) == 4);
static_assert(offsetof(ReplyNotification, window) == 8);
static_assert(offsetof(ReplyNotification, message) == 12);

struct RequestControl {
  uint16_t length;                  // at least 4, all of it readable
  uint16_t reserved;
  void* element;                    // RequestElement of a send in progress, else null
  ReplyNotification* notification;  // null: RMTREQ32 waits for the reply itself
};
