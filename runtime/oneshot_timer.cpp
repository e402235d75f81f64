// The one-shot timer and its thread.
#include "runtime/oneshot_timer.h"

#include <cstring>

#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/elements.h"
#include "runtime/request_state.h"
#include "runtime/trap_frame.h"

namespace {

constexpr uint32_t WAIT_TIMED_OUT = 640;
constexpr int32_t WAIT_FOR_EVER = -1;
constexpr uint32_t TEARDOWN_WAIT_MS = 2000;
// The "TT" block, its 2-byte parameter and its 2-byte answer area, in one shared block:
// queue elements and the block's areas are 32-bit shared addresses.
constexpr uint32_t TT_VALUE = CPRB_LENGTH;
constexpr uint32_t TT_ANSWER = CPRB_LENGTH + 2;
constexpr uint32_t TT_SIZE = CPRB_LENGTH + 4;

struct OneShotTimer {
  bool running = false;    // the thread is there
  bool posted = false;     // armed again since the thread last looked
  bool detaching = false;
  int32_t intervalMs = WAIT_FOR_EVER;
  HEV event = 0;
  uint32_t block = 0;
};
OneShotTimer timer;

uint32_t lockDispatcher() {
  uint32_t lock = attachState().replyIdMutex;
  if (lock) DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT);
  return lock;
}

void unlockDispatcher(uint32_t lock) {
  if (lock) DosReleaseMutexSem(lock);
}

int32_t waitFor(int32_t intervalMs) { return intervalMs > 0 ? intervalMs : WAIT_FOR_EVER; }

// Lock held. The "TT" block stays for the next arming: a server may still hold the last
// "TT" as its request and write its answer into it.
void stopThread() {
  DosCloseEventSem(timer.event);
  uint32_t block = timer.block;
  timer = OneShotTimer{};
  timer.block = block;
}

// Lock held: the "TT" notice into this process's own input queue.
void fire() {
  AttachState& state = attachState();
  InfoPool* pool = requestPool();
  uint8_t* bytes = static_cast<uint8_t*>(pointerAt(timer.block));
  uint16_t units = uint16_t(uint32_t(timer.intervalMs) / ONE_SHOT_UNIT_MS);
  CprbImage block = newRequestBlock<CprbImage>(FUNCTION_TT, state.registrationName);
  block.orvverb_type = CALL_STATE_IN_PROGRESS;
  memcpy(block.orvresource_origin, SUPERVISOR_NAME, 8);
  if (pool) {
    memcpy(block.orvpc_id, pool->workstationId, 2);
    memcpy(block.orvdest_pc_id, pool->workstationId, 2);
  }
  block.orvpid_dest = uint16_t(state.processId);
  block.orvpid_origin = uint16_t(state.routerOwner);
  block.orvqparml = 2;
  block.orvqparm = timer.block + TT_VALUE;
  block.orvrparml = 2;
  block.orvrparm = timer.block + TT_ANSWER;
  memcpy(bytes, &block, sizeof block);
  memcpy(bytes + TT_VALUE, &units, 2);
  memset(bytes + TT_ANSWER, 0, 2);
  DosSleep(0);
  uint32_t rc = DosWriteQueue(state.inputQueue, ROUTER_REQUEST, CPRB_LENGTH, timer.block,
                              MESSAGE_PRIORITY);
  if (rc == 337)
    REQUEST_LOG('E', RC_L5, "ZAVEL/NT");
  else if (rc != 0)
    REQUEST_FATAL(rc);
}

void timerThread(uintptr_t) {
  uint32_t lock = lockDispatcher();
  int32_t wait = waitFor(timer.intervalMs);
  timer.posted = false;
  HEV event = timer.event;
  unlockDispatcher(lock);
  for (;;) {
    uint32_t rc = DosWaitEventSem(event, wait);
    lock = lockDispatcher();
    uint32_t posts = 0;
    DosResetEventSem(event, &posts);
    if (timer.detaching || !attachState().attached) {
      stopThread();
      unlockDispatcher(lock);
      return;
    }
    if (timer.posted) {
      // An arming restarts the wait, also one that came as the time ran out.
      timer.posted = false;
      wait = waitFor(timer.intervalMs);
    } else if (rc == WAIT_TIMED_OUT) {
      fire();
      wait = WAIT_FOR_EVER;  // once per arming
    } else if (rc != 0) {
      stopThread();
      unlockDispatcher(lock);
      return;
    }
    unlockDispatcher(lock);
  }
}

}  // namespace

ReturnCode oneShotTimerArm(uint16_t value) {
  uint32_t lock = lockDispatcher();
  // A teardown has told the thread to stop, and the thread would take this arming with it: a
  // new attachment waits for that stop and starts a thread of its own; none is refused.
  for (uint32_t waited = 0; timer.running && timer.detaching && attachState().attached &&
                            waited < TEARDOWN_WAIT_MS;
       ++waited) {
    unlockDispatcher(lock);
    DosSleep(1);
    lock = lockDispatcher();
  }
  if (!attachState().attached || (timer.running && timer.detaching)) {
    unlockDispatcher(lock);
    return RC_NOT_ATTACHED;
  }
  ReturnCode result = RC_OK;
  int32_t interval = int32_t(value) * int32_t(ONE_SHOT_UNIT_MS);
  if (timer.running) {
    timer.intervalMs = interval;
    timer.posted = true;
    uint32_t rc = DosPostEventSem(timer.event);
    if (rc != 0 && rc != ERROR_TOO_MANY_POSTS && rc != ERROR_ALREADY_POSTED) result = rc;
  } else if (value == 0) {
    result = RC_P2;
  } else if ((result = DosCreateEventSem(nullptr, &timer.event, 0, 0)) == 0) {
    if (timer.block == 0 && (result = messageAllocate(&timer.block, TT_SIZE)) != 0) {
      DosCloseEventSem(timer.event);
      timer = OneShotTimer{};
    } else {
      timer.running = true;
      timer.intervalMs = interval;
      uint32_t thread = 0;
      if ((result = DosCreateThread(&thread, inTrapFrameThread<timerThread>, 0, 0, ONE_SHOT_STACK)) != 0)
        stopThread();
    }
  } else {
    timer.event = 0;
  }
  unlockDispatcher(lock);
  return result;
}

bool oneShotTimerRunning() {
  uint32_t lock = lockDispatcher();
  bool running = timer.running;
  unlockDispatcher(lock);
  return running;
}

void oneShotTimerTeardown() {
  uint32_t lock = lockDispatcher();
  if (timer.running) {
    timer.detaching = true;
    DosPostEventSem(timer.event);
  }
  unlockDispatcher(lock);
}
