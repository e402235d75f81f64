// The printer server's answers: 0 or two letters (first letter in the high byte), and the
// one table that turns device results (0x0001 to 0x0514) and internal conditions (0x1000 to
// 0x1019) into them. A code in no row reads "I2".
#pragma once
#include <cstdint>

constexpr uint16_t replyCode(char first, char second) {
  return uint16_t((uint8_t(first) << 8) | uint8_t(second));
}

constexpr uint16_t REPLY_OK = 0;
constexpr uint16_t REPLY_I1 = replyCode('I', '1');
constexpr uint16_t REPLY_I2 = replyCode('I', '2');
constexpr uint16_t REPLY_I9 = replyCode('I', '9');
constexpr uint16_t REPLY_P1 = replyCode('P', '1');
constexpr uint16_t REPLY_P2 = replyCode('P', '2');
constexpr uint16_t REPLY_P3 = replyCode('P', '3');
constexpr uint16_t REPLY_P7 = replyCode('P', '7');
constexpr uint16_t REPLY_P8 = replyCode('P', '8');
constexpr uint16_t REPLY_PZ = replyCode('P', 'Z');
constexpr uint16_t REPLY_U6 = replyCode('U', '6');
constexpr uint16_t REPLY_U9 = replyCode('U', '9');

// Internal conditions of the status rules.
constexpr uint16_t CONDITION_NO_DOCUMENT = 0x1000;
constexpr uint16_t CONDITION_NO_PANEL = 0x1019;

struct ErrorCodeRow {
  uint16_t code;
  uint16_t reply;
  const char* traceText;
};

// The rows in table order; count in *rows.
const ErrorCodeRow* errorCodeTable(unsigned* rows);
uint16_t convertErrorCode(uint16_t code);
