// A client of the administration server "ORVSAM  ": sends one pairing request and prints
// its result, for a "GS" with the record it got back.
//   samclient [-o ORIGIN] GS PAIR | SS PAIR SERVER WS SERVER WS [FLAG] | SP SERVER | XM TEXT
// The parameter goes as given (a short name stays short). Exit code 0 when the request was
// answered, 1 when the call failed, 2 for a bad command line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sharedfile/server/pairing.h"
#include "tests/programs/sign_on.h"
#include "tools/sfping/sf_request.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: samclient [-o ORIGIN] GS PAIR | SS PAIR SERVER WS SERVER WS [FLAG] | "
               "SP SERVER | XM TEXT\n");
  return 2;
}

void padded(char* to, size_t width, const std::string& from) {
  std::memset(to, ' ', width);
  std::memcpy(to, from.data(), std::min(width, from.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string origin;
  if (args.size() >= 2 && args[0] == "-o") {
    origin = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2 || args[0].size() != 2) return usage();
  const std::string& function = args[0];
  bool shape = (function == "GS" || function == "SP" || function == "XM") ? args.size() == 2
               : function == "SS" ? args.size() == 6 || args.size() == 7
                                  : false;
  if (!shape) return usage();

  static CPRB block;
  if (uint16_t rc = signOn(&block)) {
    std::printf("sign-on failed: %u\n", rc);
    return 1;
  }
  std::string parameter = args[1];
  static PairRecord record;
  std::memset(&record, 0, sizeof record);
  void* data = nullptr;
  uint16_t dataLength = 0;
  if (function == "SS") {
    padded(record.firstServer, 8, args[2]);
    padded(record.firstWorkstation, 2, args[3]);
    padded(record.secondServer, 8, args[4]);
    padded(record.secondWorkstation, 2, args[5]);
    record.pairReady = 1;
    record.secondFlag = args.size() == 7 ? static_cast<uint8_t>(std::stoi(args[6])) : 0;
    data = &record;
    dataLength = sizeof record;
  }
  static PairRecord reply;
  fillRequest(&block, "ORVSAM", functionCode(function[0], function[1]), 10, data, dataLength,
              function == "GS" ? &reply : nullptr, function == "GS" ? sizeof reply : 0);
  block.orvqparm = parameter.data();
  block.orvqparml = static_cast<uint16_t>(parameter.size());
  if (!origin.empty()) padded(block.orvresource_origin, 8, origin);
  uint16_t call = RMTREQ32(&block, nullptr);
  std::string code = sfCode(call, block);
  std::printf("%s %s", function.c_str(), code.c_str());
  if (function == "GS" && code == "0" && block.orvreplddlen == sizeof reply)
    std::printf(" %.8s %.2s %.8s %.2s ready %u flag %u", reply.firstServer, reply.firstWorkstation,
                reply.secondServer, reply.secondWorkstation, reply.pairReady, reply.secondFlag);
  std::printf("\n");
  sfSignOn(false);
  return call != 0 && block.orvretcode != 0 ? 1 : 0;
}
