// The frame of the test clients that run one step per argument: "-o FILE" first (else
// standard output), the sign-on, the steps in order, the sign-off ("EJ" to "HUB"). A step
// "wait,PATH" waits (at most a minute) until PATH exists; the others go to the client.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/programs/fields.h"
#include "tests/programs/sign_on.h"

struct StepClient {
  void (*signedOn)(FILE* out);  // may be null
  void (*step)(const std::vector<std::string>& fields, FILE* out);
};

inline int runStepClient(int argc, char** argv, const StepClient& client) {
  FILE* out = stdout;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-o") == 0) {
    out = std::fopen(argv[2], "w");
    if (!out) return 2;
    first = 3;
  }
  CPRB block;
  if (signOn(&block) != 0) {
    std::fprintf(out, "signon failed ret=%08X\n", block.orvretcode);
    return 1;
  }
  if (client.signedOn) client.signedOn(out);
  for (int i = first; i < argc; ++i) {
    std::vector<std::string> f = splitFields(argv[i]);
    if (f[0] == "wait" && f.size() == 2) {
      for (int k = 0; k < 6000 && access(f[1].c_str(), F_OK) != 0; ++k) usleep(10000);
    } else {
      client.step(f, out);
    }
    std::fflush(out);
  }
  fillRequest(&block, "HUB", FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  RMTREQ32(&block, nullptr);
  return 0;
}
