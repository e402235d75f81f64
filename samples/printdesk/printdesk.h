// printdesk: the typed text to the financial printer server as one session "OP", "WR", "CL",
// on the printer server that the supervisor's server list names last.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "samples/skeleton/sample.h"

enum PrintdeskControl { PRINT_PRINT = 1000, PRINT_CLEAR = 1001, PRINT_TEXT = 1002 };
constexpr int PRINT_TEXT_LIMIT = 4096;

// The printer server's name from the replied entries of "II" 'T' (25 bytes each): the last
// whose name begins "PRR3Q8" and does not end "##", else "PRR3Q8##".
std::string printServerFromList(const uint8_t* entries, size_t length);

const SampleProgram& printdeskProgram();
