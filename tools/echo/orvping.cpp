// orvping: the echo client. Signs on to the workstation, sends COUNT requests of BYTES
// bytes of data to the echo server, checks that each reply brings the same bytes back,
// and signs off.
//
//   orvping [-n COUNT] [-s BYTES] [-t SECONDS] [SERVER]
//
// COUNT 1, BYTES 64 (0 to 57500), SECONDS 0 (the workstation's default time-out), SERVER
// ORVECHO. Prints one line: what came back, or the first failure with its codes.
// Exit code 0 when every reply came back whole, 1 when one did not, 2 for a bad command line.
// Built against the public headers (orv/) only, as an application is.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orv/requests.h"
#include "echo_block.h"

namespace {

constexpr unsigned long MAX_REQUEST_DATA = 57500;

struct Options {
  unsigned long count = 1;
  unsigned long bytes = 64;
  long timeout = 0;
  std::string server = ECHO_SERVER_NAME;
};

bool number(const char* text, unsigned long limit, unsigned long* value) {
  char* end = nullptr;
  unsigned long n = std::strtoul(text, &end, 10);
  if (!*text || *end || text[0] == '-' || n > limit) return false;
  *value = n;
  return true;
}

bool parseOptions(int argc, char** argv, Options* options) {
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    unsigned long value = 0;
    if (std::strcmp(argv[i], "-n") == 0 && number(argv[i + 1], 1000000, &value) && value > 0) {
      options->count = value;
    } else if (std::strcmp(argv[i], "-s") == 0 && number(argv[i + 1], MAX_REQUEST_DATA, &value)) {
      options->bytes = value;
    } else if (std::strcmp(argv[i], "-t") == 0 && number(argv[i + 1], 32767, &value)) {
      options->timeout = static_cast<long>(value);
    } else {
      return false;
    }
  }
  if (i < argc && argv[i][0] != '-') options->server = argv[i++];
  return i == argc && !options->server.empty() && options->server.size() <= 8;
}

// A result as its two letters when they are printable, e.g. "L1".
std::string codeText(uint32_t code) {
  char first = static_cast<char>((code >> 8) & 0xFF), second = static_cast<char>(code & 0xFF);
  char text[64];
  if (first >= 0x21 && first <= 0x7E && second >= 0x21 && second <= 0x7E)
    std::snprintf(text, sizeof text, "0x%04X \"%c%c\"", code & 0xFFFF, first, second);
  else
    std::snprintf(text, sizeof text, "0x%04X (%u)", code & 0xFFFF, code & 0xFFFF);
  return text;
}

void reportFailure(const char* what, uint16_t result, const CPRB& block) {
  std::printf("%s failed: result %s, orvretcode 0x%08X, orvservrc 0x%08X\n", what,
              codeText(result).c_str(), block.orvretcode, block.orvservrc);
}

uint16_t signOn(CPRB* block, bool on) {
  char reply[6];
  fillRequest(block, "HUB", on ? ORV_FUNCTION_IN : ORV_FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  block->orvrparm = reply;
  block->orvrparml = on ? sizeof reply : 0;
  return RMTREQ32(block, nullptr);
}

// 0, or 1 after a line saying what went wrong.
int echoOnce(const Options& options, unsigned long index, std::vector<char>* out,
             std::vector<char>* back) {
  for (size_t i = 0; i < out->size(); ++i) (*out)[i] = static_cast<char>('a' + (index + i) % 26);
  std::fill(back->begin(), back->end(), 0);
  CPRB block;
  fillRequest(&block, options.server.c_str(), FUNCTION_ECHO, static_cast<int16_t>(options.timeout),
              out->data(), static_cast<uint16_t>(out->size()), back->data(),
              static_cast<uint16_t>(back->size()));
  std::string what = "request " + std::to_string(index + 1) + " to " + options.server;
  if (uint16_t rc = RMTREQ32(&block, nullptr)) {
    reportFailure(what.c_str(), rc, block);
    return 1;
  }
  if (block.orvservrc != 0 || block.orvreplddlen != out->size() ||
      (!out->empty() && std::memcmp(out->data(), back->data(), out->size()) != 0)) {
    std::printf("%s: the reply is not the request's echo (%u of %zu bytes, orvservrc 0x%08X)\n",
                what.c_str(), block.orvreplddlen, out->size(), block.orvservrc);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: orvping [-n COUNT] [-s BYTES] [-t SECONDS] [SERVER]\n");
    return 2;
  }
  CPRB block;
  if (uint16_t rc = signOn(&block, true)) {
    reportFailure("sign-on to HUB", rc, block);
    return 1;
  }
  std::vector<char> out(options.bytes), back(options.bytes);
  int failed = 0;
  unsigned long done = 0;
  for (; done < options.count && !failed; ++done) failed = echoOnce(options, done, &out, &back);
  if (!failed)
    std::printf("%s answered %lu request%s of %lu bytes\n", options.server.c_str(), done,
                done == 1 ? "" : "s", options.bytes);
  signOn(&block, false);
  return failed;
}
