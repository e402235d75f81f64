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
constexpr uint16_t CONDITION_NO_STRIPE = 0x1001;
constexpr uint16_t CONDITION_SKEW = 0x1002;
constexpr uint16_t CONDITION_STRIPE_READ = 0x1003;
constexpr uint16_t CONDITION_STRIPE_ENCODE = 0x1004;
constexpr uint16_t CONDITION_STRIPE_LENGTH = 0x1005;
constexpr uint16_t CONDITION_STRIPE_DATA = 0x1006;
constexpr uint16_t CONDITION_STRIPE_PARAMETERS = 0x1007;
constexpr uint16_t CONDITION_STRIPE_POSITION = 0x1008;
constexpr uint16_t CONDITION_STRIPE_HARDWARE = 0x1009;
constexpr uint16_t CONDITION_WARNING_LINE = 0x1010;
constexpr uint16_t CONDITION_END_OF_DOCUMENT = 0x1011;
constexpr uint16_t CONDITION_STOP_KEY = 0x1012;
constexpr uint16_t CONDITION_WRONG_START_KEY = 0x1013;
constexpr uint16_t CONDITION_START_KEY = 0x1014;
constexpr uint16_t CONDITION_NO_START_KEY = 0x1015;
constexpr uint16_t CONDITION_COMMS = 0x1017;
constexpr uint16_t CONDITION_LINE_TRUNCATED = 0x1018;
constexpr uint16_t CONDITION_NO_PANEL = 0x1019;
// Only inside the formatter: the print buffer is full.
constexpr uint16_t CONDITION_SIZE_OVERFLOW = 0x1020;

struct ErrorCodeRow {
  uint16_t code;
  uint16_t reply;
  const char* traceText;
};

// The rows in table order; count in *rows.
const ErrorCodeRow* errorCodeTable(unsigned* rows);
uint16_t convertErrorCode(uint16_t code);
