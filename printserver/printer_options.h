// The printer server's command-line options: one table of slash options, each matched by
// its compare length without regard to case; an argument that matches no row is ignored.
#pragma once
#include <cstdint>

// A "/K:" whose value is 0 or no number: buffers of no bytes cannot serve the print path.
constexpr uint32_t START_BAD_BUFFER_FACTOR = 133;

// Applies the options to printerServer().options; 0, or START_BAD_BUFFER_FACTOR.
uint32_t decodeArguments(int argc, char** argv);
