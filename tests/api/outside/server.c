/* An application server in C, built out of tree against an installed prefix with the
 * service wrapper: it serves as "CSERVER", answers every request with its data in capitals
 * (server return code 0), and ends after answering "ES" from "HUB     ". */
#include <ctype.h>
#include <string.h>

#include "orv/requests.h"
#include "orv/service.h"

static volatile int stopAsked;

void ServiceStop(void) { stopAsked = 1; }

int ServerMain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  char names[] = "CSERVER";
  ServerNames record = {sizeof names, names};
  uint16_t rc = SRVINIT32(0, 0, 0, &record);
  if (rc != 0) return rc;
  while (!stopAsked) {
    CPRB block;
    memset(&block, 0, sizeof block);
    rc = GETREQ32(&block, NULL);
    if (rc != 0) return rc;
    int end = block.orvfunct == ORV_FUNCTION_ES &&
              memcmp(block.orvresource_origin, "HUB     ", 8) == 0;
    uint16_t length = block.orvqdatal < block.orvrdatal ? block.orvqdatal : block.orvrdatal;
    const char* in = (const char*)block.orvqdata;
    char* out = (char*)block.orvrdata;
    for (uint16_t i = 0; i < length; ++i) out[i] = (char)toupper((unsigned char)in[i]);
    block.orvservrc = 0;
    block.orvrepldplen = 0;
    block.orvreplddlen = length;
    RMTRPLY32(&block, NULL);
    if (end) return 0;
  }
  return 0;
}
