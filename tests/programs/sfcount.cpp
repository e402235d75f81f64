// sfcount CODE...: signs on and sends each two-letter request to "RECSRV##" on the view
// ACCT, one a line with its answer ("IS NO"), so that the server's statistics count them.
#include <cstdio>
#include <cstring>

#include "tools/sfping/sf_request.h"

int main(int argc, char** argv) {
  if (sfSignOn(true)) return 1;
  static SfRequest r;
  for (int i = 1; i < argc; ++i) {
    if (std::strlen(argv[i]) != 2) return 2;
    sfFill(&r, argv[i][0], argv[i][1], "ACCT", nullptr, 0, false);
    std::printf("%s %s\n", argv[i], sfCode(RMTREQ32(&r.block, nullptr), r.block).c_str());
  }
  sfSignOn(false);
  return 0;
}
