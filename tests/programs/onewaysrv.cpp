// Server "ONEWAYSV" of the one-way tests, run under orvload. It counts the one-way "OW"
// blocks it is handed (notices are not counted) and how many carried the client's data
// pattern (byte i = i * 7 + 2), and the timer's "TT" notices; "LG" is answered with the
// three counts as u16 in its reply data. With an argument N the supervisor's "IN" is
// answered with N in its 2-byte reply parameter (arming the one-shot timer), and each "TT"
// with 1 until the third, which is answered 0. "ES" from the supervisor ends the server.
// With the argument "unanswered" (after N, or alone) one-way blocks are not answered; with
// "deaf" the server closes its input queue once it has answered the supervisor's "IN" and
// then only sleeps, registered, until its stop.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "portability/queues.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/requests.h"
#include "supervisor/service/service_wrapper.h"
#include "tests/programs/wake_self.h"

namespace {

const char SUPERVISOR[8] = {'H', 'U', 'B', ' ', ' ', ' ', ' ', ' '};
std::atomic<bool> stopRequested{false};
uint16_t received = 0, matched = 0, timerNotices = 0, initValue = 0;
bool oneWayAnswered = true, deaf = false;

void answerParameter(CPRB* block, uint16_t value) {
  if (block->orvrparml < 2 || block->orvrparm == nullptr) return;
  memcpy(block->orvrparm, &value, 2);
  block->orvrepldplen = 2;
}

bool carriesPattern(const CPRB& block) {
  const uint8_t* data = static_cast<const uint8_t*>(block.orvqdata);
  for (uint16_t i = 0; i < block.orvqdatal; ++i)
    if (data[i] != uint8_t(i * 7 + 2)) return false;
  return block.orvqdatal > 0;
}

// Answers one block; false when the server is to end after it.
bool serve(CPRB* block) {
  block->orvservrc = 0;
  block->orvrepldplen = 0;
  block->orvreplddlen = 0;
  bool supervisor = memcmp(block->orvresource_origin, SUPERVISOR, 8) == 0;
  bool end = supervisor && block->orvfunct == FUNCTION_ES;
  if (supervisor && block->orvfunct == FUNCTION_IN && initValue) answerParameter(block, initValue);
  if (supervisor && block->orvfunct == FUNCTION_TT)
    answerParameter(block, ++timerNotices < 3 ? 1 : 0);
  if (block->orvverb_type == CALL_STATE_ONE_WAY && block->orvfunct == functionCode('O', 'W')) {
    ++received;
    if (carriesPattern(*block)) ++matched;
  } else if (block->orvfunct == functionCode('L', 'G') && block->orvrdatal >= 6) {
    uint16_t counts[3] = {received, matched, timerNotices};
    memcpy(block->orvrdata, counts, sizeof counts);
    block->orvreplddlen = sizeof counts;
  }
  if (block->orvverb_type != CALL_STATE_ONE_WAY || oneWayAnswered)
    RMTRPLY32(block);  // a one-way block is let go of here, or at the next GETREQ32 into it
  if (supervisor && block->orvfunct == FUNCTION_IN && deaf) DosCloseQueue(attachState().inputQueue);
  return !end;
}

}  // namespace

void ServiceStop() {
  stopRequested = true;
  wakeSelf("ONEWAYSV", functionCode('L', 'G'));
}

int ServerMain(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "unanswered") == 0) oneWayAnswered = false;
    else if (strcmp(argv[i], "deaf") == 0) deaf = true;
    else initValue = uint16_t(atoi(argv[i]));
  }
  char names[] = "ONEWAYSV";
  ServerNames record{sizeof names, names};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) return rc;
  for (;;) {
    CPRB block{};
    if (uint16_t rc = GETREQ32(&block, nullptr)) return rc;
    if (!serve(&block) || stopRequested) return 0;
    while (deaf && !stopRequested) DosSleep(50);
  }
}
