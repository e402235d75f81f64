// The frame of the test clients that run their arguments as steps: "-o FILE" first sends
// their lines to FILE (else standard output); the client registers as the workstation's
// application, hands each argument, split at commas, to its step function, and signs off.
// The step "wait,PATH" is the frame's own: it waits (at most a minute) until PATH exists.
// signedOn, when given, runs once the client is registered, before the first step.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/programs/application.h"
#include "tests/programs/fields.h"

using ClientStep = void (*)(FILE* out, const std::vector<std::string>& fields);
using ClientSignedOn = void (*)(FILE* out);

inline int runClientSteps(int argc, char** argv, ClientStep step, ClientSignedOn signedOn = nullptr) {
  FILE* out = stdout;
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "-o") == 0) {
    out = fopen(argv[2], "w");
    if (!out) return 2;
    first = 3;
  }
  CPRB block;
  if (registerAsApplication(&block) != 0) {
    fprintf(out, "signon failed ret=%08X\n", block.orvretcode);
    return 1;
  }
  if (signedOn) signedOn(out);
  for (int i = first; i < argc; ++i) {
    std::vector<std::string> f = splitFields(argv[i]);
    if (f[0] == "wait" && f.size() == 2) {
      for (int k = 0; k < 6000 && access(f[1].c_str(), F_OK) != 0; ++k) usleep(10000);
    } else {
      step(out, f);
    }
    fflush(out);
  }
  fillRequest(&block, "HUB", FUNCTION_EJ, 0, nullptr, 0, nullptr, 0);
  RMTREQ32(&block, nullptr);
  return 0;
}
