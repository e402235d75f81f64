// What the shared-file clients share: a request to "RECSRV##" with the 26-byte record
// parameter naming a view, and the printing of a server return code ("0", "NP", ...).
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// A return code: "0", two letters, or hex.
inline std::string sfCodeText(uint32_t code) {
  if (code == 0) return "0";
  char text[16];
  char x = static_cast<char>(code >> 8), y = static_cast<char>(code);
  if ((code >> 16) == 0x0100 && x > ' ' && x < 127 && y > ' ' && y < 127)
    std::snprintf(text, sizeof text, "%c%c", x, y);
  else
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
  return text;
}

// The call's result when it failed, else the server's code.
inline std::string sfCode(uint16_t call, const CPRB& b) {
  // A server code comes back as the call's result too; only orvretcode marks the call's own.
  bool callFailed = call != 0 && b.orvretcode != 0;
  return (callFailed ? "call " : "") + sfCodeText(callFailed ? b.orvretcode : b.orvservrc);
}

// ---- the answers as one line each; numbers least significant byte first unless swapped ----

inline uint32_t sfNumber(const uint8_t* p, int width, bool swapped) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++)
    v |= static_cast<uint32_t>(p[swapped ? width - 1 - i : i]) << (8 * i);
  return v;
}

// "QP CODE VIEW ..." from the replied data; the view names, blank-padded, into *views.
inline std::string sfViewsLine(const std::string& code, const uint8_t* data, uint32_t length,
                               std::vector<std::string>* views) {
  std::string line = "QP " + code;
  for (uint32_t at = 0; at + 8 <= length; at += 8) {
    views->emplace_back(reinterpret_cast<const char*>(data + at), 8);
    line += " " + views->back().substr(0, views->back().find(' '));
  }
  return line;
}

// "RH VIEW 0 file ..." from the replied data of a description, or "RH VIEW CODE".
inline std::string sfDescriptionLine(const std::string& view, const std::string& code,
                                     const uint8_t* d, uint32_t length, bool swapped) {
  char text[256];
  if (code != "0" || length < 96) {
    std::snprintf(text, sizeof text, "RH %s %s", view.c_str(), code.c_str());
    return text;
  }
  std::snprintf(text, sizeof text,
                "RH %.8s 0 file %.8s number %u of %u record %u segment %u units %u indexes %u segments %u "
                "changed %u path %.64s",
                view.c_str(), reinterpret_cast<const char*>(d + 22), sfNumber(d + 14, 2, swapped),
                sfNumber(d + 16, 2, swapped), sfNumber(d + 18, 2, swapped),
                sfNumber(d + 20, 2, swapped), sfNumber(d + 10, 4, swapped), d[94], d[95],
                sfNumber(d + 4, 2, swapped), reinterpret_cast<const char*>(d + 30));
  return text;
}

// "SR CODE ID:COUNTER:..." with the twelve counters of each listed workstation.
inline std::string sfStatisticsLine(const std::string& code, const uint8_t* d, uint32_t length,
                                    bool swapped) {
  std::string line = "SR " + code;
  for (uint32_t at = 0; at + 26 <= length; at += 26) {
    line += " ";
    line += static_cast<char>(d[at + (swapped ? 1 : 0)]);
    line += static_cast<char>(d[at + (swapped ? 0 : 1)]);
    for (int c = 0; c < 12; c++) line += ":" + std::to_string(sfNumber(d + at + 2 + 2 * c, 2, swapped));
  }
  return line;
}

inline uint16_t sfSignOn(bool on) {
  CPRB block;
  char level[6];
  fillRequest(&block, "HUB", on ? FUNCTION_IN : FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  block.orvrparm = level;
  block.orvrparml = sizeof level;
  return RMTREQ32(&block, nullptr);
}
