// The sign-on of the LAN test clients: "IN" to "HUB" with room for the level it replies.
// Returns what RMTREQ32 returned; the block keeps orvretcode for the caller's message.
#pragma once
#include "runtime/requests.h"
#include "tools/echo/echo_block.h"

inline uint16_t signOn(CPRB* block) {
  char level[6];
  fillRequest(block, "HUB", FUNCTION_IN, 0, nullptr, 0, nullptr, 0);
  block->orvrparm = level;
  block->orvrparml = sizeof level;
  uint16_t result = RMTREQ32(block, nullptr);
  block->orvrparm = nullptr;  // the level dies here
  block->orvrparml = 0;
  return result;
}
