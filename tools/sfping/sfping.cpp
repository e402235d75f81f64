// sfping: tries the shared-file server by hand. Signs on, opens the file set for online work
// ("GF"; "YP" when it is open already), lists the views ("QP"), describes each ("RH"), reads
// the statistics ("SR") and signs off. -s asks as a byte-swapped requester.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/sfping/sf_request.h"

namespace {

bool swapped = false;

uint32_t number(const uint8_t* p, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++)
    v |= static_cast<uint32_t>(p[swapped ? width - 1 - i : i]) << (8 * i);
  return v;
}

std::string ask(SfRequest* r, char a, char b, const char* view, const char* data) {
  sfFill(r, a, b, view, data, data ? static_cast<uint16_t>(std::strlen(data)) : 0, swapped);
  return sfCode(RMTREQ32(&r->block, nullptr), r->block);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-s") == 0) {
      swapped = true;
    } else {
      std::fprintf(stderr, "usage: sfping [-s]\n");
      return 2;
    }
  }
  if (uint16_t rc = sfSignOn(true)) {
    std::fprintf(stderr, "sfping: sign-on to HUB failed (%u)\n", rc);
    return 1;
  }
  static SfRequest r;
  std::printf("GF %s\n", ask(&r, 'G', 'F', nullptr, "O").c_str());
  std::string code = ask(&r, 'Q', 'P', nullptr, nullptr);
  std::vector<std::string> views;
  for (uint32_t at = 0; at + 8 <= r.block.orvreplddlen; at += 8)
    views.emplace_back(reinterpret_cast<const char*>(r.reply + at), 8);
  std::printf("QP %s", code.c_str());
  for (const std::string& v : views) std::printf(" %s", v.substr(0, v.find(' ')).c_str());
  std::printf("\n");
  for (const std::string& v : views) {
    code = ask(&r, 'R', 'H', v.c_str(), nullptr);
    const uint8_t* d = r.reply;
    if (code != "0" || r.block.orvreplddlen < 96) {
      std::printf("RH %s %s\n", v.c_str(), code.c_str());
      continue;
    }
    std::string path(reinterpret_cast<const char*>(d + 30), strnlen(reinterpret_cast<const char*>(d + 30), 64));
    std::printf("RH %.8s 0 file %.8s number %u of %u record %u segment %u units %u indexes %u segments %u\n",
                v.c_str(), reinterpret_cast<const char*>(d + 22), number(d + 14, 2), number(d + 16, 2),
                number(d + 18, 2), number(d + 20, 2), number(d + 10, 4), d[94], d[95]);
  }
  code = ask(&r, 'S', 'R', nullptr, nullptr);
  std::printf("SR %s", code.c_str());
  for (uint32_t at = 0; at + 26 <= r.block.orvreplddlen; at += 26) {
    char id[3] = {static_cast<char>(r.reply[at + (swapped ? 1 : 0)]),
                  static_cast<char>(r.reply[at + (swapped ? 0 : 1)]), 0};
    std::printf(" %s", id);
    for (int c = 0; c < 12; c++) std::printf(":%u", number(r.reply + at + 2 + 2 * c, 2));
  }
  std::printf("\n");
  sfSignOn(false);
  return 0;
}
