// The start-up of a workstation's platform (see hub_startup.h).
#include "supervisor/hub_startup.h"

#include <cstdio>
#include <cstring>

#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/elements.h"
#include "runtime/lookups.h"
#include "runtime/loader.h"
#include "runtime/messages.h"
#include "supervisor/hub_config.h"
#include "supervisor/hub_log.h"
#include "supervisor/hub_options.h"
#include "supervisor/hub_state.h"
#include "supervisor/infopool_create.h"
#include "supervisor/router.h"
#include "supervisor/supervisor_server.h"

const char* const HUB_BANNER[BANNER_LINES] = {
    "HUB - workstation supervisor and router",
    "Branch workstation platform, level 4",
    "Requests and replies of this workstation pass through this program.",
    "Stopping HUB stops the routing of every server and application here.",
    "Platform loaded.",
};

// Built on the first call, once even if two threads call together, and shared by the router, the
// supervisor thread and the console stop thread of this process.
HubState& hubState() {
  static HubState state;
  return state;
}

namespace {

constexpr uint32_t ERROR_SEM_DUPLICATE_NAME = 285;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_QUE_DUPLICATE = 332;
constexpr uint32_t ERROR_QUE_NO_MEMORY = 334;
constexpr uint32_t RELEASE_WAIT_MS = 2000;

uint32_t createPlatformSemaphores(HubState& hub) {
  HMTX platform = 0;
  // The named mutex doubles as the test for a HUB that is already running. It is created owned and
  // stays so until LoadPlatform releases it after the last table is filled.
  uint32_t rc = DosCreateMutexSem(PLATFORM_MUTEX_NAME, &platform, DC_SEM_SHARED, 1);
  if (rc == ERROR_SEM_DUPLICATE_NAME) return START_ALREADY_LOADED;
  if (rc != 0) return rc;
  hub.platformMutex = platform;
  HEV init = 0;
  rc = DosCreateEventSem(INIT_EVENT_NAME, &init, DC_SEM_SHARED, 0);
  if (rc != 0) HUB_FATAL(LOG_OS_ERROR, rc);
  hub.initEvent = init;
  return 0;
}

// The pool's creation makes both segments, the pool's semaphores and its first values.
uint32_t createPool(HubState& hub, const HubOptions& options) {
  // The start values keep a pointer to this array, so it has to live until createInfoPool has
  // returned; the third byte ends the string.
  char id[3] = {options.workstationId[0], options.workstationId[1], 0};
  InfoPoolStart start;
  start.workstationId = id;
  start.optionC = options.optionC;
  start.optionP = options.optionP;
  start.traceLevel = options.traceLevel;
  CreatedPool created;
  uint32_t rc = createInfoPool(start, &created);
  if (rc == ERROR_ALREADY_EXISTS || rc == ERROR_SEM_DUPLICATE_NAME) return START_ALREADY_LOADED;
  if (rc == ERROR_NOT_ENOUGH_MEMORY) return START_NO_MEMORY;
  if (rc != 0) {
    HUB_LOG(LOG_OS_ERROR, rc);
    return rc;
  }
  hub.pool = created.pool;
  for (uint32_t i = 0; i < INFOPOOL_ELEMENTS; ++i) hub.elementEvents[i] = hub.pool->elements[i].routing.event;
  hub.sriuBuffer = created.sriuBuffer;
  hub.given = created.given;
  givenRequestsUse(created.given);
  hub.traceLevel = options.traceLevel;
  return 0;
}

uint32_t createRouterQueue(HubState& hub) {
  uint32_t queue = 0;
  uint32_t rc = DosCreateQueue(&queue, QUE_FIFO, ROUTER_QUEUE_NAME);
  if (rc == ERROR_QUE_DUPLICATE) return START_ALREADY_LOADED;
  if (rc == ERROR_QUE_NO_MEMORY) return START_NO_MEMORY;
  if (rc != 0) return rc;
  // Set only once the queue exists: ServiceStop tests it, and a stop that comes earlier just sets
  // stopRouter.
  hub.routerQueue = queue;
  return 0;
}

void startSupervisorThread(HubState& hub) {
  uint32_t thread = 0;
  if (uint32_t rc = DosCreateThread(&thread, SupervisorLoop, 0, 0, SUPERVISOR_STACK_SIZE))
    HUB_FATAL(LOG_OS_ERROR, rc);
  // There is no time limit: the load goes on only when initEvent has been posted, and a failed
  // wait is fatal.
  if (uint32_t rc = DosWaitEventSem(hub.initEvent, SEM_INDEFINITE_WAIT))
    HUB_FATAL(LOG_OS_ERROR, rc);
}

void reportLoaded() {
  for (const char* line : HUB_BANNER) {
    ORVMESSAGE32(line, nullptr);
    ORVMESSAGE32("\n", nullptr);
  }
  LoaderMessage message{hubState().processId, LOADER_KIND_LOADED, 0};
  ORVMESSAGE32(nullptr, &message);
}

// The platform's objects go with the router's end, not only when the namespace reaps the
// ended process: a HUB started right after this one must find none of them. The supervisor
// thread leaves its loop first (its queue has closed).
void releasePlatform(HubState& hub) {
  // At most 200 sleeps of 10 ms. The pool must not be destroyed under a thread that may still use
  // it.
  for (uint32_t waited = 0; !hub.supervisorDone.load() && waited < RELEASE_WAIT_MS; waited += 10)
    DosSleep(10);
  if (!hub.supervisorDone.load()) return;  // still busy: the namespace reaps it all later
  // The runtime's own references to the pool and the given table are dropped before
  // destroyInfoPool takes the memory away. The pointers in hub are cleared only afterwards,
  // because created is filled from them.
  elementsUsePool(nullptr);
  lookupsUsePool(nullptr);
  FREEINFOPOOL();
  givenRequestsUse(nullptr);
  CreatedPool created{hub.pool, hub.sriuBuffer, hub.given};
  destroyInfoPool(&created);
  hub.given = nullptr;
  hub.pool = nullptr;
  DosCloseEventSem(hub.initEvent);
  if (hub.platformMutex) DosCloseMutexSem(hub.platformMutex);  // not closed by EndPlatform
}

}  // namespace

uint32_t LoadPlatform(int argc, char** argv) {
  HubState& hub = hubState();
  PidRecord self{};
  if (uint32_t rc = DosGetPID(&self)) return rc;
  hub.processId = self.processId;
  // Comes before the command line is parsed and the pool is made, so a second HUB is turned away
  // here whatever its arguments are.
  if (uint32_t rc = createPlatformSemaphores(hub)) return rc;
  if (CHECK_GALT_VERSION() != EXPECTED_LIBRARY_VERSION) return START_VERSION_MISMATCH;
  HubOptions options;
  if (uint32_t rc = ParseHubOptions(argc, argv, &options, stdout)) return rc;
  set_pc_id(options.workstationId);
  if (uint32_t rc = createPool(hub, options)) return rc;
  if (uint32_t rc = createRouterQueue(hub)) return rc;
  // Puts wakeScan, wakeChar and defaultTimeout into the pool before the supervisor thread starts.
  if (uint32_t rc = ReadHubConfig(hub.pool)) return rc;
  startSupervisorThread(hub);
  // The order matters: addServer looks up targets in the alias table while LAN.CFG is read, and
  // LinkAliases then copies workstation ids and platforms back from the server table.
  if (uint32_t rc = ReadAliasConfig(hub.pool)) return rc;
  if (uint32_t rc = ReadNetworkConfig(hub.pool)) return rc;
  LinkAliases(hub.pool);
  // Set while the platform mutex is still held, so a process that waits for the mutex finds 1 once
  // it gets it. The failure returns above leave the mutex held; SupervisorMain then makes the
  // failure fatal.
  hub.pool->loaded = 1;
  DosReleaseMutexSem(hub.platformMutex);
  return 0;
}

int SupervisorMain(int argc, char** argv) {
  uint32_t rc = LoadPlatform(argc, argv);
  if (rc != 0) {
    // The loader is told first, because HUB_FATAL ends the process.
    LoaderMessage message{hubState().processId, LOADER_KIND_FAILED, rc};
    ORVMESSAGE32(nullptr, &message);
    HUB_FATAL(LOG_PLATFORM, rc);
  }
  reportLoaded();
  RouterLoop();
  EndPlatform();
  releasePlatform(hubState());
  return 0;
}
