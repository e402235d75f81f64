// The start-up of a workstation's platform by HUB: LoadPlatform creates the platform's
// semaphores, the InfoPool and SRIUBUFF, the router queue and the supervisor thread, reads
// HUB.CFG, RESALIAS.CFG and LAN.CFG, and sets the pool loaded. SupervisorMain reports the
// result to the loader and then runs the router in the calling thread.
#pragma once
#include <cstdint>

constexpr uint32_t START_VERSION_MISMATCH = 64;
constexpr uint32_t START_ALREADY_LOADED = 70;
constexpr uint16_t EXPECTED_LIBRARY_VERSION = 23;
constexpr uint32_t SUPERVISOR_STACK_SIZE = 8192;
constexpr uint32_t BANNER_LINES = 5;

// 0 or a start-up code (64 to 89, or the portability layer's code passed on).
uint32_t LoadPlatform(int argc, char** argv);

// The ServerMain of HUB: 0 when the router has ended. A failed start-up ends the process.
int SupervisorMain(int argc, char** argv);

// The five lines HUB shows when it has loaded.
extern const char* const HUB_BANNER[BANNER_LINES];
