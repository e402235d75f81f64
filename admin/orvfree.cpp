// ORVFREE: asks the supervisor of this workstation to stop one server, or the whole platform.
//
//   ORVFREE NAME[.EXE] [/F | /W]
//
// /F stops at once, /W (the default) sends the server "ES". Prints "OK." and exits 0, or
// prints "RC = " and the first failing code in hexadecimal and exits with it (80 for a bad
// command line). The supervisor's reply is waited for a bounded time: a stop that hangs is
// reported as the request's time-out, not waited on for ever.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/requests.h"

namespace {

constexpr unsigned long BAD_ARGUMENTS = 80;
// Long enough for the platform's own ordered stop (the trace writer's pause and the
// default time-out of a few minutes), the bound for any "ES".
constexpr int16_t STOP_TIMEOUT_S = 600;

struct StopRequest {
  char name[8];
  char mode = 'W';
};

std::string upper(const char* text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool parseArguments(int argc, char** argv, StopRequest* request) {
  if (argc < 2 || argc > 3) return false;
  std::string name = upper(argv[1]);
  size_t dot = name.find('.');
  if (dot == std::string::npos) {
    if (name.size() > 8) return false;
  } else {
    if (name.size() >= 13 || name.compare(dot + 1, std::string::npos, "EXE") != 0) return false;
    name.resize(dot);
    if (name.size() > 8) return false;
  }
  if (name.empty()) return false;
  std::memset(request->name, ' ', 8);
  std::memcpy(request->name, name.data(), name.size());
  if (argc == 3) {
    std::string mode = upper(argv[2]);
    if (mode != "/F" && mode != "/W") return false;
    request->mode = mode[1];
  }
  return true;
}

// The code of a failed request: the platform's first, else the server's; 0 when it went well.
unsigned long failure(uint16_t result, const CPRB& block) {
  if (result != 0) return block.orvretcode != 0 ? block.orvretcode : result;
  return block.orvservrc;
}

int report(unsigned long code) {
  std::printf("RC = %lx\n", code);
  return static_cast<int>(code);
}

unsigned long send(CPRB* block) { return failure(RMTREQ32(block, nullptr), *block); }

}  // namespace

int main(int argc, char** argv) {
  StopRequest request;
  if (!parseArguments(argc, argv, &request)) return report(BAD_ARGUMENTS);

  CPRB block = newRequestBlock<CPRB>(FUNCTION_IN, "HUB     ");
  if (unsigned long code = send(&block)) return report(code);

  block = newRequestBlock<CPRB>(FUNCTION_ES, "HUB     ");
  block.orvtimeout = STOP_TIMEOUT_S;
  block.orvqparm = &request.mode;
  block.orvqparml = 1;
  block.orvqdata = request.name;
  block.orvqdatal = sizeof request.name;
  if (unsigned long code = send(&block)) return report(code);

  // The platform is going down with its supervisor: there is nobody to sign off from.
  if (std::memcmp(request.name, "HUB     ", 8) != 0) {
    block = newRequestBlock<CPRB>(FUNCTION_EJ, "HUB     ");
    if (unsigned long code = send(&block)) return report(code);
  }
  std::printf("OK.\n");
  return 0;
}
