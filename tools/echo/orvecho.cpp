// orvecho: the echo server "ORVECHO", for trying a workstation by hand. Every request is
// answered with its own parameter and data (as much as the reply areas hold) and server
// return code 0. It answers the supervisor's "IN", and ends after answering "ES" from
// "HUB     " or after a service stop. Runs as a service under orvload, or by hand.
// Built against the public headers (orv/) only, as an application is.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "orv/requests.h"
#include "orv/service.h"
#include "echo_block.h"

namespace {

constexpr int16_t WAKE_TIMEOUT_S = 5;
const char SUPERVISOR[8] = {'H', 'U', 'B', ' ', ' ', ' ', ' ', ' '};

std::atomic<bool> stopRequested{false};

uint16_t copyArea(void* to, uint16_t room, const void* from, uint16_t length) {
  uint16_t n = std::min(room, length);
  if (n > 0 && to && from) std::memmove(to, from, n);
  return n;
}

bool fromSupervisor(const CPRB& block) {
  return std::memcmp(block.orvresource_origin, SUPERVISOR, sizeof SUPERVISOR) == 0;
}

// Fills in the reply; false when the server is to end after sending it.
bool answer(CPRB* block) {
  block->orvservrc = 0;
  block->orvrepldplen = 0;
  block->orvreplddlen = 0;
  if (block->orvfunct == ORV_FUNCTION_ES && fromSupervisor(*block)) return false;
  if (block->orvfunct == ORV_FUNCTION_IN && fromSupervisor(*block)) return true;
  block->orvrepldplen = copyArea(block->orvrparm, block->orvrparml, block->orvqparm, block->orvqparml);
  block->orvreplddlen = copyArea(block->orvrdata, block->orvrdatal, block->orvqdata, block->orvqdatal);
  return true;
}

}  // namespace

// The request loop waits in GETREQ32: a request to itself wakes it to see the stop.
void ServiceStop() {
  stopRequested = true;
  CPRB block;
  fillRequest(&block, ECHO_SERVER_NAME, FUNCTION_ECHO, WAKE_TIMEOUT_S, nullptr, 0, nullptr, 0);
  RMTREQ32(&block, nullptr);
}

int ServerMain(int, char**) {
  char names[] = "ORVECHO";
  ServerNames record{sizeof names, names};
  if (uint16_t rc = SRVINIT32(0, 0, 0, &record)) return rc;
  while (!stopRequested) {
    CPRB block{};
    if (uint16_t rc = GETREQ32(&block, nullptr)) return rc;
    bool goOn = answer(&block);
    RMTRPLY32(&block);
    if (!goOn) return 0;
  }
  return 0;
}
