// HUB: the workstation's supervisor and router. The service wrapper owns the entry point;
// ServerMain is the supervisor's start-up and router, ServiceStop ends the router. Run from
// a console, SIGINT and SIGTERM stop it the same way.
#include <semaphore.h>
#include <signal.h>

#include "portability/threads.h"
#include "supervisor/hub_startup.h"
#include "supervisor/hub_state.h"
#include "supervisor/router.h"
#include "supervisor/service/service_wrapper.h"

namespace {

sem_t consoleStops;

void onConsoleStop(int) { sem_post(&consoleStops); }

void awaitConsoleStop(uintptr_t) {
  while (sem_wait(&consoleStops) != 0) {
  }
  ServiceStop();
}

// The router's queue is written from a thread, never from the handler itself.
void watchConsoleStops(bool terminateToo) {
  sem_init(&consoleStops, 0, 0);
  struct sigaction action{};
  action.sa_handler = onConsoleStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  if (terminateToo) sigaction(SIGTERM, &action, nullptr);
  uint32_t thread = 0;
  DosCreateThread(&thread, awaitConsoleStop, 0, 0, 0);
}

}  // namespace

int ServerMain(int argc, char** argv) {
  watchConsoleStops(!ServiceModeActive());
  return SupervisorMain(argc, argv);
}

void ServiceStop() {
  hubState().stopRouter.store(true);
  if (hubState().routerQueue) WakeRouter();
}
