// The optional blocks of the send and collect calls: `RequestControl` (the element of a send
// in progress and the `ReplyNotification` to use) and `ReplyNotification` (16 bytes: reply
// id, wait mode and the window told of the reply). Both live in the caller's memory and are
// the public ones (orv/requests.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include "orv/requests.h"

constexpr uint16_t REQUEST_CONTROL_MIN_LENGTH = ORV_REQUEST_CONTROL_MIN_LENGTH;
// The length of a RequestControl that holds the notification address: a shorter block has
// none, whatever lies in the memory after it.
constexpr uint16_t REQUEST_CONTROL_NOTIFICATION_END = 12;
constexpr uint16_t REPLY_NOTIFICATION_MIN_LENGTH = ORV_REPLY_NOTIFICATION_MIN_LENGTH;
// Wait mode of GETRPLY32: a time-out ends the wait and keeps the request.
constexpr uint32_t REPLY_WAIT_KEEP_REQUEST = ORV_REPLY_WAIT_KEEP_REQUEST;
