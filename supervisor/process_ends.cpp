// The supervisor's watch of process ends (see process_ends.h).
#include "supervisor/process_ends.h"

#include <atomic>
#include <cstring>

#include "host/errors.h"
#include "host/process.h"
#include "host/process_watch.h"
#include "portability/queues.h"
#include "portability/threads.h"
#include "runtime/elements.h"
#include "supervisor/router.h"
#include "supervisor/hub_messages.h"
#include "supervisor/hub_log.h"
#include "supervisor/hub_state.h"
#include "supervisor/supervisor_server.h"

namespace {

// How long one wait lasts at most: processes attached meanwhile are taken in at the next.
constexpr int32_t TAKE_IN_MS = 100;
constexpr uint32_t ENDS_AT_ONCE = 64;

HostProcessWatch* watch = nullptr;
std::atomic<bool> stopWatch{false}, watching{false};

// The "**" of each entry of a process that ended without its exit list, into the
// supervisor's own queue, as that process's exit list would have sent them.
void announceEntriesGone(const ServerEntry* entries, uint32_t count) {
  HubState& hub = hubState();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t message = 0;
    if (messageAllocate(&message, CPRB_LENGTH) != RC_OK) {
      HUB_LOG(LOG_OS_ERROR, RC_NO_MEMORY);
      continue;
    }
    CprbImage* block = sharedPointer<CprbImage>(message);
    *block = NoticeFor(entries[i], FUNCTION_RESOURCES_DOWN);
    memcpy(block->orvserver, SUPERVISOR_NAME, 8);
    block->orvpid_dest = static_cast<uint16_t>(hub.processId);
    block->orvelement = message;
    if (uint32_t rc = DosWriteQueue(hub.supervisorQueue, ROUTER_ONE_WAY, CPRB_LENGTH, message,
                                    NOTICE_PRIORITY)) {
      HUB_LOG(LOG_OS_ERROR, rc);
      ReleaseMessage(message);
    }
  }
}

void watchProcessEnds(uintptr_t) {
  HostPid ended[ENDS_AT_ONCE];
  while (!stopWatch.load()) {
    uint32_t count = hostWatchWait(watch, TAKE_IN_MS, ended, ENDS_AT_ONCE);
    if (stopWatch.load() || hubState().ending.load()) break;
    if (count) hostReapDead();
  }
  watching.store(false);
}

}  // namespace

uint32_t StartProcessEndWatch() {
  watch = hostWatchOpen();
  if (!watch) return hostGetLastError();
  elementsSetEntriesGone(announceEntriesGone);
  watching.store(true);
  uint32_t thread = 0;
  if (uint32_t rc = DosCreateThread(&thread, watchProcessEnds, 0, 0, 0)) {
    watching.store(false);
    elementsSetEntriesGone(nullptr);
    return rc;
  }
  return 0;
}

void StopProcessEndWatch() {
  elementsSetEntriesGone(nullptr);
  if (!watch) return;
  stopWatch.store(true);
  hostWatchWake(watch);
  while (watching.load()) DosSleep(1);
  hostWatchClose(watch);
  watch = nullptr;
}
