// Makes one error-log entry in a directory of the test's choosing and says whether the
// process went on: traceerror DIR CATEGORY TYPE CODE FATAL [LEVEL]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/attach.h"
#include "runtime/errorlog.h"

int main(int argc, char** argv) {
  if (argc < 6 || chdir(argv[1]) != 0) return 2;
  if (argc > 6) attachState().traceLevel = static_cast<uint16_t>(std::atoi(argv[6]));
  uint32_t code = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
  OrvLogError(argv[2], argv[3][0], code, static_cast<uint16_t>(std::atoi(argv[5])),
              "longsourcename.cpp", "Jan  3 2003", "00:58:06", 417);
  std::printf("\nwent on\n");
  return 0;
}
