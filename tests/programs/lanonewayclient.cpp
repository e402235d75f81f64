// lanonewayclient SERVER DEST COUNT [SIZE [PARM]]: signs on, sends COUNT one-way "OW" blocks
// of SIZE (16) data bytes (byte i = i * 7 + 2) and PARM (0) parameter bytes to SERVER on
// workstation DEST, then asks that server with an
// "LG" request across what it received. Prints "sent COUNT FAILURES", then
// "received N MATCHED" (the server's counts) or "code XXXX" when the "LG" failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/requests.h"
#include "tests/programs/sign_on.h"
#include "tools/echo/echo_block.h"

namespace {

void toDestination(CPRB* block, const char* destination) {
  block->orv_flags |= CPRB_FLAG_DESTINATION;
  block->orvdest_pc_id[0] = destination[0];
  block->orvdest_pc_id[1] = destination[1] ? destination[1] : ' ';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const char* server = argv[1];
  const char* destination = argv[2];
  int count = std::atoi(argv[3]);
  CPRB block;
  if (signOn(&block) != 0) {
    std::printf("sign-on %04X\n", unsigned(block.orvretcode & 0xFFFF));
    return 1;
  }
  size_t size = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 16;
  size_t parameterSize = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0;
  std::vector<uint8_t> data(size + 1), parameter(parameterSize + 1, uint8_t('p'));
  for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7 + 2);
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    fillRequest(&block, server, functionCode('O', 'W'), 0, data.data(), uint16_t(size), nullptr, 0);
    block.orvqparm = parameterSize ? parameter.data() : nullptr;
    block.orvqparml = uint16_t(parameterSize);
    toDestination(&block, destination);
    if (RMTAREQ32(&block, nullptr) != 0 || block.orvretcode != 0) ++failures;
  }
  std::printf("sent %d %d\n", count, failures);

  uint16_t counts[3] = {0, 0, 0};
  fillRequest(&block, server, functionCode('L', 'G'), 10, nullptr, 0, counts, sizeof counts);
  toDestination(&block, destination);
  RMTREQ32(&block, nullptr);
  if (block.orvretcode != 0 || block.orvservrc != 0)
    std::printf("code %04X %08X\n", unsigned(block.orvretcode & 0xFFFF), unsigned(block.orvservrc));
  else
    std::printf("received %u %u\n", counts[0], counts[1]);
  fillRequest(&block, "HUB", FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  RMTREQ32(&block, nullptr);
  std::fflush(stdout);
  return 0;
}
