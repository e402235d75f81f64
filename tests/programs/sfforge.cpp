// A client that pretends: "IN", "ES" and "**" under the supervisor's name, and "QP" in the
// forwarded form naming another workstation's process (also with a parameter too short).
// Prints each server code.
#include <cstdio>

#include "tools/sfping/sf_request.h"

int main() {
  if (sfSignOn(true)) return 1;
  static SfRequest r;
  const char pretend[][2] = {{'I', 'N'}, {'E', 'S'}, {'*', '*'}};
  for (const auto& code : pretend) {
    sfFill(&r, code[0], code[1], nullptr, nullptr, 0, false);
    std::memcpy(r.block.orvresource_origin, "HUB     ", 8);
    std::printf("%c%c %s\n", code[0], code[1], sfCode(RMTREQ32(&r.block, nullptr), r.block).c_str());
  }
  sfFill(&r, 'Q', 'P', nullptr, nullptr, 0, false);
  r.block.orvfields_meaningful = '+';
  std::memcpy(r.block.orvfirst_pc_origin, "02", 2);
  r.block.orvreserved78 = 1;
  std::printf("forwarded QP %s\n", sfCode(RMTREQ32(&r.block, nullptr), r.block).c_str());
  // Who sent it is checked before the parameter is.
  sfFill(&r, 'Q', 'P', nullptr, nullptr, 0, false);
  r.block.orvfields_meaningful = '+';
  std::memcpy(r.block.orvfirst_pc_origin, "02", 2);
  r.block.orvreserved78 = 1;
  r.block.orvqparml = 25;
  std::printf("forwarded short QP %s\n", sfCode(RMTREQ32(&r.block, nullptr), r.block).c_str());
  sfSignOn(false);
  return 0;
}
