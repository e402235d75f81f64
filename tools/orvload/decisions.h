// What the loader does with a program's posts and how a run ends: texts are printed and
// taken, the first start-up result decides the program's start, and the loader's exit code
// follows from that decision and the program's end. Called by the loader's main loop only.
#pragma once
#include <cstdint>
#include <string>
#include "tools/orvload/record.h"

struct StartupState {
  std::string program;  // the name shown in the decision line
  bool decided;
  uint16_t kind;
  uint32_t result;
};

// Prints one of the loader's own lines; a program's text that did not end its line is
// ended first.
void loaderPrintLine(const std::string& line);
// Prints a program's line that has not ended yet; for the loader's end.
void loaderEndOpenLine();

// Handles one post: prints and takes a waiting text, then decides the start-up once a
// result of kind loaded or failed is there ("<program> loaded", "<program> failed, code N").
void takePost(LoaderSide* loader, StartupState* state);

// Exit codes of the loader:
//   loaded, then the program ended          the program's exit code (0 for a clean end)
//   failed with code N                      N when 1..255, else 1
//   no start-up result before the end       1 (after a line saying so)
//   stopped by SIGINT or SIGTERM            0 when the program had loaded, else 1
int exitCodeAtEnd(const StartupState& state, int programExitCode);
int exitCodeAtStop(const StartupState& state);
