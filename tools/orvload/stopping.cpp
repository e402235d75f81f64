// Stop requests of the loader and of its programs (see stopping.h).
#include "tools/orvload/stopping.h"

#include <signal.h>

namespace {
// The signal handler only stores the signal's number, which the loader's loops poll; stopProgram
// leaves a program 5000 ms between SIGTERM and SIGKILL.
constexpr int64_t STOP_GRACE_MS = 5000;
void onStopSignal(int signal) { loaderStopSignal = signal; }
}  // namespace

volatile sig_atomic_t loaderStopSignal = 0;

void installStopSignals() {
  struct sigaction action{};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stopProgram(HostChild* child) {
  if (child->ended) return true;
  hostChildSignal(child, SIGTERM);
  if (hostChildWait(child, STOP_GRACE_MS) == 0) return true;
  hostChildSignal(child, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait needs no time limit.
  hostChildWait(child, -1);
  return false;
}
