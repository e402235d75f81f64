// The service stop of the test servers: their request loop waits in GETREQ32, so the stop
// sends the server a request of its own to wake it to see the flag.
#pragma once
#include <cstring>

#include "runtime/requests.h"

inline void wakeSelf(const char* name, uint16_t function) {
  CPRB block{};
  block.orvfunct = function;
  memset(block.orvserver, ' ', 8);
  memcpy(block.orvserver, name, strnlen(name, 8));
  memset(block.orvresource_origin, ' ', 8);
  block.orvtimeout = 5;
  RMTREQ32(&block, nullptr);
}
