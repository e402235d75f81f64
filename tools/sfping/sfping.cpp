// sfping: tries the shared-file server by hand. Signs on, opens the file set for online work
// ("GF"; "YP" when it is open already), lists the views ("QP"), describes each ("RH"), reads
// the statistics ("SR") and signs off.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/sfping/sf_request.h"

namespace {

std::string ask(SfRequest* r, char a, char b, const char* view, const char* data) {
  sfFill(r, a, b, view, data, data ? static_cast<uint16_t>(std::strlen(data)) : 0, false);
  return sfCode(RMTREQ32(&r->block, nullptr), r->block);
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: sfping\n");
    return 2;
  }
  if (uint16_t rc = sfSignOn(true)) {
    std::fprintf(stderr, "sfping: sign-on to HUB failed (%u)\n", rc);
    return 1;
  }
  static SfRequest r;
  std::printf("GF %s\n", ask(&r, 'G', 'F', nullptr, "O").c_str());
  std::string code = ask(&r, 'Q', 'P', nullptr, nullptr);
  std::vector<std::string> views;
  std::printf("%s\n", sfViewsLine(code, r.reply, r.block.orvreplddlen, &views).c_str());
  for (const std::string& v : views) {
    code = ask(&r, 'R', 'H', v.c_str(), nullptr);
    std::printf("%s\n", sfDescriptionLine(v, code, r.reply, r.block.orvreplddlen, false).c_str());
  }
  code = ask(&r, 'S', 'R', nullptr, nullptr);
  std::printf("%s\n", sfStatisticsLine(code, r.reply, r.block.orvreplddlen, false).c_str());
  sfSignOn(false);
  return 0;
}
