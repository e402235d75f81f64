// The verdict on an "OL" answer (see reopen_answer.h).
#include "sharedfile/utilities/reopen_answer.h"

#include <cstdio>
#include <cstring>

#include "sharedfile/utilities/utilities.h"

namespace {

constexpr uint32_t SERVER_CODE_BASE = 0x01000000;
// Two ASCII letters packed high byte first: 0x4C is 'L', 0x38 is '8', 0x4A is 'J'.
constexpr uint32_t L8 = 0x4C38, LJ = 0x4C4A;

uint16_t letters(uint32_t code) { return static_cast<uint16_t>(code & 0xFFFF); }

}  // namespace

// Each early return leaves exitCode at its default 1; the "YO" branch alone sets 0.
ReopenVerdict JudgeReopenAnswer(const ReopenAnswerSeen& seen, const std::string& target) {
  ReopenVerdict v;
  uint32_t code = 0;
  if (seen.callResult != 0) {
    // A platform code that isn't 0 decides alone; the server code is looked at only when it is 0.
    if (seen.platformCode != 0) {
      uint16_t platform = letters(seen.platformCode);
      if (platform == L8) {
        v.askAgain = true;
        return v;
      }
      v.message = platform == LJ ? 95 : 81;
      if (v.message == 81) v.inserts = {target};
      return v;
    }
    code = seen.serverCode;
  }
  // Reached with 0 after a successful call, or after a failed one that carries neither code.
  if (code == 0) {
    v.askAgain = true;
    return v;
  }
  // For example, 0x0100594F splits into 0x59 'Y' and 0x4F 'O'.
  char first = static_cast<char>((code >> 8) & 0xFF), second = static_cast<char>(code & 0xFF);
  if ((code & 0xFFFF0000u) == SERVER_CODE_BASE && first == 'Y' && second == 'O') {
    v.message = 82;
    v.exitCode = 0;
    return v;
  }
  if ((code & 0xFFFF0000u) == SERVER_CODE_BASE && first == 'O' && second == 'P') {
    // Without reply data the state counts as '0', which selects message 83.
    char state = seen.replyLength > 0 && seen.replyData ? static_cast<char>(seen.replyData[0]) : '0';
    v.message = state == '1' ? 412 : 83;
    return v;
  }
  char shown[3];
  uint32_t numeric = 0;
  if (first == 'U') {
    // The server's numeric codes: 0x01005480 + code, the low byte read as signed.
    numeric = static_cast<uint32_t>(static_cast<int8_t>(second) + 128);
    // Code 167 arrives as 0x01005527: the low byte 0x27 is 39, plus 128 is 167, shown as "A7". The
    // sum stays within 0 to 255, so two digits and the terminator fit.
    std::snprintf(shown, sizeof shown, "%02X", numeric);
  } else {
    shown[0] = first;
    shown[1] = second;
    shown[2] = '\0';
  }
  v.message = 85;
  v.inserts = {UpperCased(shown)};
  // Codes shown as letters leave numeric at 0 and so never pick up server text.
  if ((numeric == 167 || numeric == 151) && seen.replyData) {
    uint32_t n = seen.replyLength < REOPEN_REPLY_DATA ? seen.replyLength : REOPEN_REPLY_DATA;
    const char* text = reinterpret_cast<const char*>(seen.replyData);
    // The text ends at its first zero byte or after n bytes, so it needs no terminator.
    v.serverText.assign(text, strnlen(text, n));
  }
  return v;
}
