// What the echo server and its client share: the server's name, the echo function code,
// and the filling of a request block for a server of this workstation.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/codes.h"
#include "runtime/cprb.h"

constexpr const char* ECHO_SERVER_NAME = "ORVECHO";
constexpr FunctionCode FUNCTION_ECHO = functionCode('E', 'C');

// A request to server (up to 8 characters, blank-padded) with the areas given.
inline void fillRequest(CPRB* block, const char* server, FunctionCode function, int16_t timeout,
                        void* data, uint16_t dataLength, void* reply, uint16_t replyLength) {
  std::memset(block, 0, sizeof *block);
  block->orvcprblen = CPRB_LENGTH;
  block->orvlevel = CPRB_LEVEL;
  block->orvfunct = function;
  block->orvtimeout = timeout;
  block->orvqdatal = dataLength;
  block->orvqdata = data;
  block->orvrdatal = replyLength;
  block->orvrdata = reply;
  block->orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  std::memset(block->orvserver, ' ', sizeof block->orvserver);
  std::memcpy(block->orvserver, server, std::min<size_t>(std::strlen(server), sizeof block->orvserver));
}
