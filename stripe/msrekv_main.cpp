// MSREKV, the magnetic-stripe server, under the service wrapper: registers as "MSREKV##"
// and serves the reader/encoder until "ES" or a service stop.
#include <cstring>

#include "runtime/requests.h"
#include "stripe/stripe_server.h"
#include "supervisor/service/service_wrapper.h"

void ServiceStop() { requestStripeStop(); }

int ServerMain(int argc, char** argv) {
  if (uint32_t rc = startStripeServer(argc, argv)) return int(rc);
  char names[9];
  std::memcpy(names, STRIPE_SERVER_NAME, sizeof names);
  ServerNames record{8, names};
  if (uint16_t rc = SRVINIT32(1, 0, 0, &record)) {
    stripeErrorLog(STRIPE_SERVER_NAME, " SRVINIT rc = ", "", rc);
    return rc;
  }
  return runStripeLoop();
}
