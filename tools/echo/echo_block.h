// What the echo server and its client share: the server's name, the echo function code,
// and the filling of a request block for a server of this workstation. Like the two
// programs, it uses the public headers only.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "orv/requests.h"

constexpr const char* ECHO_SERVER_NAME = "ORVECHO";
constexpr uint16_t FUNCTION_ECHO = ORV_FUNCTION_CODE('E', 'C');

// A request to server (up to 8 characters, blank-padded) with the areas given.
inline void fillRequest(CPRB* block, const char* server, uint16_t function, int16_t timeout,
                        void* data, uint16_t dataLength, void* reply, uint16_t replyLength) {
  std::memset(block, 0, sizeof *block);
  block->orvcprblen = ORV_CPRB_LENGTH;
  block->orvlevel = ORV_CPRB_LEVEL;
  block->orvfunct = function;
  block->orvtimeout = timeout;
  block->orvqdatal = dataLength;
  block->orvqdata = data;
  block->orvrdatal = replyLength;
  block->orvrdata = reply;
  block->orvservnamlen = ORV_CPRB_SERVER_NAME_LENGTH;
  std::memset(block->orvserver, ' ', sizeof block->orvserver);
  std::memcpy(block->orvserver, server, std::min<size_t>(std::strlen(server), sizeof block->orvserver));
}
