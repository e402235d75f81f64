// A C++ client of the Java bridge tests: signs on, sends one request and prints its outcome.
//   javacaller SERVER FUNCTION DATA REPLYPARM REPLYDATA
// Line: "result=HHHH ret=HHHHHHHH srv=HHHHHHHH rp=N rd=N parm=TEXT data=TEXT"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orv/requests.h"
#include "tools/echo/echo_block.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  CPRB block;
  char signOnReply[6];
  fillRequest(&block, "HUB", ORV_FUNCTION_IN, 0, nullptr, 0, nullptr, 0);
  block.orvrparm = signOnReply;
  block.orvrparml = sizeof signOnReply;
  if (uint16_t rc = RMTREQ32(&block, nullptr)) {
    std::printf("sign-on result=%04X\n", rc);
    return 1;
  }
  std::string data = argv[3];
  std::vector<char> parm(std::strtoul(argv[4], nullptr, 10)), reply(std::strtoul(argv[5], nullptr, 10));
  fillRequest(&block, argv[1], ORV_FUNCTION_CODE(argv[2][0], argv[2][1]), 10, data.data(),
              static_cast<uint16_t>(data.size()), reply.data(), static_cast<uint16_t>(reply.size()));
  block.orvrparm = parm.data();
  block.orvrparml = static_cast<uint16_t>(parm.size());
  uint16_t rc = RMTREQ32(&block, nullptr);
  std::printf("result=%04X ret=%08X srv=%08X rp=%u rd=%u parm=%.*s data=%.*s\n", rc, block.orvretcode,
              block.orvservrc, block.orvrepldplen, block.orvreplddlen,
              static_cast<int>(std::min<size_t>(block.orvrepldplen, parm.size())), parm.data(),
              static_cast<int>(std::min<size_t>(block.orvreplddlen, reply.size())), reply.data());
  fillRequest(&block, "HUB", ORV_FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  RMTREQ32(&block, nullptr);
  return 0;
}
