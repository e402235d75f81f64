// Test child: prints one text of OrvFormatMsg.
//   fmtclient lib|sys NUMBER LENGTH [INSERT...]   (at most twelve inserts)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/messages.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const char* a[12] = {};
  for (int i = 4; i < argc && i - 4 < 12; ++i) a[i - 4] = argv[i];
  uint32_t length = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  std::vector<char> buffer(length ? length : 1);
  OrvFormatMsg(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
               std::strcmp(argv[1], "lib") == 0, buffer.data(), length, a[0], a[1], a[2], a[3],
               a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], nullptr);
  std::fputs(buffer.data(), stdout);
  return 0;
}
