// How the loader is told to stop (SIGINT, SIGTERM) and how it stops a program: the service
// stop request SIGTERM, then SIGKILL when the program has not ended after a grace period.
#pragma once
#include <csignal>

#include "host/spawn.h"

// The stop signal received, 0 while none.
extern volatile sig_atomic_t loaderStopSignal;
void installStopSignals();

// True when the program ended after its stop request, false when it had to be killed.
bool stopProgram(HostChild* child);
