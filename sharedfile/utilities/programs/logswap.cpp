// LOGSWAP: asks a running shared-file server to reopen its journals ("OL") until it answers
// "YO" (nothing left to reopen) or a failure, and says what happened. It pauses between its
// requests and gives up after a bound it names.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "orv/requests.h"
#include "tools/echo/echo_block.h"
#include "sharedfile/utilities/reopen_answer.h"
#include "sharedfile/utilities/utilities.h"

namespace {

constexpr uint32_t REOPEN_PARAMETER = 26;
constexpr int MOST_REQUESTS = 40;
constexpr int PAUSE_MS = 250;

}  // namespace

int main(int argc, char** argv) {
  std::string suffix = "01";
  if (argc > 2) {
    PrintMessage(22);
    return 1;
  }
  if (argc == 2) {
    if (std::strlen(argv[1]) != 3 || argv[1][0] != '/') {
      PrintMessage(21, {"1"});
      return 1;
    }
    suffix = UpperCased(std::string(argv[1] + 1, 2));
  }
  std::string target = "RECSRV" + suffix;

  CPRB block;
  char level[6];
  fillRequest(&block, "HUB", ORV_FUNCTION_CODE('I', 'N'), 0, nullptr, 0, nullptr, 0);
  block.orvrparm = level;
  block.orvrparml = sizeof level;
  if (RMTREQ32(&block, nullptr) != 0) {
    PrintMessage(1);
    return 1;
  }
  PrintMessage(84);
  // The parameter is the first 26 bytes of the reply data area: zero at first, then what the
  // last answer left there.
  static uint8_t area[REOPEN_REPLY_DATA];
  for (int asked = 0; asked < MOST_REQUESTS; ++asked) {
    if (asked > 0) std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_MS));
    fillRequest(&block, target.c_str(), ORV_FUNCTION_CODE('O', 'L'), 0, nullptr, 0, area, sizeof area);
    block.orvqparm = area;
    block.orvqparml = REOPEN_PARAMETER;
    ReopenAnswerSeen seen;
    seen.callResult = RMTREQ32(&block, nullptr);
    seen.platformCode = block.orvretcode;
    seen.serverCode = block.orvservrc;
    seen.replyData = area;
    seen.replyLength = block.orvreplddlen < sizeof area ? block.orvreplddlen : sizeof area;
    ReopenVerdict verdict = JudgeReopenAnswer(seen, target);
    if (verdict.askAgain) continue;
    if (verdict.inserts.size() == 1) PrintMessage(verdict.message, {verdict.inserts[0]});
    else PrintMessage(verdict.message);
    if (!verdict.serverText.empty()) PrintMessage(54, {verdict.serverText});
    std::fflush(stdout);
    return verdict.exitCode;
  }
  PrintMessage(96, {std::to_string(MOST_REQUESTS)});
  std::fflush(stdout);
  return 1;
}
