/* An application client in C, built out of tree against an installed prefix: it signs on to
 * its workstation, sends one request of text to the server "CSERVER", prints the reply
 * ("CSERVER answered: TEXT") and signs off. Exit code 0 when the reply is the text in
 * capitals, 1 otherwise. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "orv/requests.h"

static void fill(CPRB* block, const char* server, uint16_t function) {
  memset(block, 0, sizeof *block);
  block->orvcprblen = ORV_CPRB_LENGTH;
  block->orvlevel = ORV_CPRB_LEVEL;
  block->orvfunct = function;
  block->orvservnamlen = ORV_CPRB_SERVER_NAME_LENGTH;
  memcpy(block->orvserver, server, 8);
}

static int failed(const char* what, uint16_t result, const CPRB* block) {
  printf("%s failed: result 0x%04X, orvretcode 0x%08X, orvservrc 0x%08X\n", what, result,
         (unsigned)block->orvretcode, (unsigned)block->orvservrc);
  return 1;
}

int main(int argc, char** argv) {
  const char* text = argc > 1 ? argv[1] : "hello from C";
  char level[6];
  CPRB block;
  fill(&block, "HUB     ", ORV_FUNCTION_IN);
  block.orvrparm = level;
  block.orvrparml = sizeof level;
  uint16_t rc = RMTREQ32(&block, NULL);
  if (rc != 0) return failed("sign-on", rc, &block);

  char reply[64] = {0};
  fill(&block, "CSERVER ", ORV_FUNCTION_CODE('U', 'P'));
  block.orvqdata = (void*)text;
  block.orvqdatal = (uint16_t)strlen(text);
  block.orvrdata = reply;
  block.orvrdatal = sizeof reply - 1;
  rc = RMTREQ32(&block, NULL);
  int status = 0;
  if (rc != 0) {
    status = failed("request to CSERVER", rc, &block);
  } else {
    printf("CSERVER answered: %.*s\n", (int)block.orvreplddlen, reply);
    size_t length = strlen(text);
    status = block.orvreplddlen != length;
    for (size_t i = 0; i < length && !status; ++i)
      status = reply[i] != (char)toupper((unsigned char)text[i]);
  }

  fill(&block, "HUB     ", ORV_FUNCTION_EJ);
  RMTREQ32(&block, NULL);
  return status;
}
