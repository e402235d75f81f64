// What LOGSWAP makes of one answer to its journal reopen request "OL": ask again, or end
// with a message (and the server's error text) and an exit code. Pure: the program sends.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t REOPEN_REPLY_DATA = 70;

struct ReopenAnswerSeen {
  uint16_t callResult = 0;     // what RMTREQ32 returned
  uint32_t platformCode = 0;   // orvretcode
  uint32_t serverCode = 0;     // orvservrc
  const uint8_t* replyData = nullptr;
  uint32_t replyLength = 0;    // as replied, at most REOPEN_REPLY_DATA
};

struct ReopenVerdict {
  bool askAgain = false;
  uint32_t message = 0;
  std::vector<std::string> inserts;
  std::string serverText;      // for message 54; empty when none
  int exitCode = 1;
};

ReopenVerdict JudgeReopenAnswer(const ReopenAnswerSeen& seen, const std::string& target);
