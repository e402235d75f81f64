// The printer server's start-up before registration and its request loop: GETREQ32, the
// dispatch, RMTRPLY32, until "ES" from the supervisor or a service stop, which end it on
// this thread after the devices are closed and the memory released.
#pragma once
#include <cstdint>

constexpr const char* PRINTER_SERVER_NAME = "PRR3Q8##";
// GETREQ32 failures in a row after which the server ends with the last one's code.
constexpr unsigned INTAKE_FAILURES_MAX = 20;
constexpr int64_t INTAKE_PAUSE_MS = 50;

// Options, port state, buffers, TES.CFG and the form table: 0 or a start-up code (the
// memory is released again on failure).
uint32_t startPrinterServer(int argc, char** argv);
// Runs until the server is to end: 0, or the code of GETREQ32 that kept failing.
int runRequestLoop();
// Asks the loop to end (from the service wrapper's control thread) and wakes it.
void requestPrinterStop();
