// The supervisor's command line: "/" and the workstation id, then up to three of /C:, /P:,
// /T: (either case). Pure parsing; the texts "CC", "\nP1\n" and "\nP2\n" go to out.
#pragma once
#include <cstdint>
#include <cstdio>

struct HubOptions {
  char workstationId[2] = {' ', ' '};
  uint32_t optionC = 4;
  int32_t optionP = 15;
  uint16_t traceLevel = 0;
};

// Start-up codes of the command line.
constexpr uint32_t START_BAD_COMMAND_LINE = 80;
constexpr uint32_t START_BAD_WORKSTATION_ID = 81;

// 0, 80 or 81; argv[0] is the program.
uint32_t ParseHubOptions(int argc, char** argv, HubOptions* options, FILE* out);
