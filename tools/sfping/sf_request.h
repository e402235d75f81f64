// What the shared-file clients share: a request to "RECSRV##" with the 26-byte record
// parameter naming a view, and the printing of a server return code ("0", "NP", ...).
#pragma once
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/requests.h"
#include "tools/echo/echo_block.h"

constexpr const char* SHARED_FILE_SERVER = "RECSRV##";
constexpr uint16_t SF_PARAMETER = 26;
constexpr uint16_t SF_BYTE_SWAPPED_LEVEL = 0x2000;

struct SfRequest {
  CPRB block;
  uint8_t parameter[SF_PARAMETER];
  uint8_t replyParameter[SF_PARAMETER];
  uint8_t reply[4096];
  char data[1024];  // request data must be writable memory
};

inline void sfFill(SfRequest* r, char a, char b, const char* view, const void* data, uint16_t length,
                   bool swapped) {
  if (length > sizeof r->data) length = sizeof r->data;
  if (length) std::memcpy(r->data, data, length);
  fillRequest(&r->block, SHARED_FILE_SERVER, functionCode(a, b), 10, length ? r->data : nullptr,
              length, r->reply, sizeof r->reply);
  std::memset(r->parameter, ' ', sizeof r->parameter);
  if (view) std::memcpy(r->parameter + 2, view, std::min<size_t>(std::strlen(view), 8));
  r->block.orvqparm = r->parameter;
  r->block.orvqparml = SF_PARAMETER;
  r->block.orvrparm = r->replyParameter;
  r->block.orvrparml = SF_PARAMETER;
  if (swapped) r->block.orvlevel = SF_BYTE_SWAPPED_LEVEL;
}

// The call's result when it failed, else the server's code: "0", two letters, or hex.
inline std::string sfCode(uint16_t call, const CPRB& b) {
  // A server code comes back as the call's result too; only orvretcode marks the call's own.
  bool callFailed = call != 0 && b.orvretcode != 0;
  uint32_t code = callFailed ? b.orvretcode : b.orvservrc;
  if (code == 0) return "0";
  char text[16];
  char x = static_cast<char>(code >> 8), y = static_cast<char>(code);
  if ((code >> 16) == 0x0100 && x > ' ' && x < 127 && y > ' ' && y < 127)
    std::snprintf(text, sizeof text, "%c%c", x, y);
  else
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
  return (callFailed ? "call " : "") + std::string(text);
}

inline uint16_t sfSignOn(bool on) {
  CPRB block;
  char level[6];
  fillRequest(&block, "HUB", on ? FUNCTION_IN : FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  block.orvrparm = level;
  block.orvrparml = sizeof level;
  return RMTREQ32(&block, nullptr);
}
