// orvstop: the loader's ordered stop of a workstation. Signs on and sends "ES" to
// "HUB     " of the namespace it runs in, which ends the servers in reverse order and then
// itself; the reply comes when the supervisor has ended. Exit code 0 when the stop was
// accepted (server return code 0), 1 otherwise. Started by orvload, not by hand.
#include <cstring>

#include "runtime/requests.h"

namespace {

// The supervisor's default time-out runs in real seconds, which a scaled request time-out
// would cut short: the loader bounds the whole stop in real time instead.
constexpr int16_t STOP_TIMEOUT_S = TIMEOUT_FOREVER;

CPRB supervisorBlock(FunctionCode function) {
  CPRB block = newRequestBlock<CPRB>(function, "HUB     ");
  memset(block.orvresource_origin, ' ', 8);
  return block;
}

}  // namespace

int main() {
  char level[6];
  CPRB on = supervisorBlock(FUNCTION_IN);
  on.orvrparm = level;
  on.orvrparml = sizeof level;
  if (RMTREQ32(&on, nullptr) != 0) return 1;
  CPRB stop = supervisorBlock(FUNCTION_ES);
  stop.orvtimeout = STOP_TIMEOUT_S;
  uint16_t result = RMTREQ32(&stop, nullptr);
  return result == 0 && stop.orvservrc == 0 ? 0 : 1;
}
