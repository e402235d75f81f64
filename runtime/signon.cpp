// Sign-on, sign-off and the process's notices to the supervisor.
#include "runtime/signon.h"

#include <cstring>

#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/dispatcher.h"
#include "runtime/elements.h"
#include "runtime/lookups.h"
#include "runtime/request_state.h"
#include "runtime/requests.h"
#include "runtime/trace_client.h"

namespace {

constexpr uint32_t SIGN_OFF_PAUSE_MS = 1000;
constexpr uint32_t ENTRY_GONE_PAUSE_MS = 500;

CPRB noticeBlock(FunctionCode code, const char* origin) {
  InfoPool* pool = requestPool();
  AttachState& state = attachState();
  CPRB block = newRequestBlock<CPRB>(code, SUPERVISOR_NAME);
  block.orvverb_type = CALL_STATE_ONE_WAY;
  memcpy(block.orvresource_origin, origin, 8);
  memcpy(block.orvpc_id, pool->workstationId, 2);
  memcpy(block.orvdest_pc_id, pool->workstationId, 2);
  block.orvpid_origin = uint16_t(state.processId);
  block.orvpid_dest = uint16_t(state.routerOwner);
  return block;
}

// The "**" that tells a server's own GETREQ32 loop that a name of it has gone: the write's
// result.
uint32_t noticeToOwnQueue(const ServerEntry& entry) {
  AttachState& state = attachState();
  uint32_t message = 0;
  if (ReturnCode rc = messageAllocate(&message, CPRB_LENGTH)) {
    REQUEST_LOG('E', RC_L5, "ZAVEL/NT");
    return rc;
  }
  CPRB block = noticeBlock(FUNCTION_RESOURCES_DOWN, entry.name);
  memcpy(block.orvserver, entry.name, 8);
  block.orvpid_dest = uint16_t(state.processId);
  block.orvelement = pointerAt(message);
  CprbImage image{};
  imageOf(block, &image);
  memcpy(pointerAt(message), &image, sizeof image);
  uint32_t rc = DosWriteQueue(state.requestQueue, ROUTER_ONE_WAY, CPRB_LENGTH, message,
                              MESSAGE_PRIORITY);
  if (rc != 0) {
    REQUEST_LOG('E', RC_L5, "ZAVEL/NT");
    messageRelease(message);
  } else {
    dispatcherWakeReader();
  }
  return rc;
}

// The resource-gone notice: the entry is marked not active and "**" goes to the supervisor.
}  // namespace

ReturnCode announceGone(ServerEntry& entry, bool atExit) {
  InfoPool* pool = requestPool();
  if (uint32_t rc = poolLock(pool->poolMutex)) {
    if (!atExit) REQUEST_FATAL(rc);
    REQUEST_LOG('E', rc, "OS ERROR");
    return rc;
  }
  entry.state = 0;
  poolUnlock(pool->poolMutex);
  CPRB block = noticeBlock(FUNCTION_RESOURCES_DOWN, entry.name);
  block.orvpid_origin = uint16_t(entry.processId);
  ReturnCode rc = sendOneWay(block, atExit);
  if (rc != RC_OK) REQUEST_LOG('E', rc, "ZAVEL/NT");
  return rc;
}

namespace {

bool ownEntry(const InfoPool* pool, const ServerEntry& entry) {
  return entry.processId == (attachState().processId & 0xFFFF) &&
         memcmp(entry.workstationId, pool->workstationId, 2) == 0;
}

// Whether the last sign-off function took entries out, and whether that ended the attachment.
bool entriesTakenOut = false;
bool attachmentEnded = false;

// The supervisor takes an announced entry out of the table when it reads its "**" (the
// entry loses its process). Waits for that up to ms: true when every entry of this process
// that was announced gone (state 0) has been taken out.
bool waitEntriesTakenOut(const InfoPool* pool, uint32_t self, uint32_t ms) {
  for (uint32_t waited = 0;; ++waited) {
    bool left = false;
    for (const ServerEntry& entry : pool->servers)
      if (entry.kind != SERVER_FREE && entry.state == 0 && ownEntry(pool, entry) &&
          entry.processId == self)
        left = true;
    if (!left) return true;
    if (waited >= ms) return false;
    DosSleep(1);
  }
}

// The sign-off function itself; platform mutex held.
uint32_t signOffFunction(CPRB* block) {
  entriesTakenOut = false;
  attachmentEnded = false;
  AttachState& state = attachState();
  if (block->orvqdatal != 0 || block->orvrdatal != 0) {
    block->orvretcode = RC_UNEXPECTED_DATA;
    return RC_UNEXPECTED_DATA;
  }
  if (!state.attached) {
    block->orvretcode = RC_NOT_ATTACHED;
    return RC_NOT_ATTACHED;
  }
  DosPostEventSem(state.events[WAKE_UP_EVENT]);
  InfoPool* pool = requestPool();
  uint32_t self = state.processId & 0xFFFF;
  bool blank = isBlankName(block->orvresource_origin);
  int16_t index = 0;
  uint16_t found = blank ? FINDPID(pool->workstationId, self, &index)
                         : SEARCHLTABLE(block->orvresource_origin, block->orvpc_id, 0, &index,
                                        LOOKUP_BY_NAME);
  if (found == LOOKUP_NOT_FOUND) {
    if (attachLoadStampTest() != 0) attachTearDown();
    block->orvservrc = 0;
    return 0;
  }
  ServerEntry& entry = pool->servers[index];
  // A process signs off only its own names: another's would lose its server.
  if (!ownEntry(pool, entry)) {
    block->orvservrc = RC_L5;
    return RC_L5;
  }
  bool shared = false;
  for (int i = 0; i < int(INFOPOOL_SERVERS); ++i)
    if (i != index && pool->servers[i].kind != SERVER_FREE &&
        pool->servers[i].processId == entry.processId &&
        memcmp(pool->servers[i].workstationId, entry.workstationId, 2) == 0)
      shared = true;
  bool last = !((entry.link == 2 || entry.type == REGISTER_FURTHER_NAME) && shared);
  entriesTakenOut = true;
  char type = entry.type;
  // The sign-off goes on without its own notice (no queue, a full one, no message), and
  // says so.
  bool ownNoticeFailed = noticeToOwnQueue(entry) != 0;
  announceGone(entry, false);
  if (blank)
    for (int i = 0; i < int(INFOPOOL_SERVERS); ++i) {
      ServerEntry& other = pool->servers[i];
      if (i != index && other.kind != SERVER_FREE && ownEntry(pool, other))
        announceGone(other, false);
    }
  // The pause lets the supervisor take the notices; it ends as soon as it has taken them.
  bool taken = waitEntriesTakenOut(pool, self, ENTRY_GONE_PAUSE_MS);
  bool teardown = (type == REGISTER_SERVER || type == REGISTER_APPLICATION) && last;
  if (teardown && taken) dispatcherEndQuietly();
  if (teardown) attachTearDown();
  attachmentEnded = teardown;
  block->orvservrc = ownNoticeFailed ? RC_L5 : 0;
  return ownNoticeFailed ? RC_L5 : 0;
}

}  // namespace

ReturnCode announceAttach() {
  CPRB block = noticeBlock(FUNCTION_IS, attachState().registrationName);
  return sendOneWay(block);
}

uint32_t signOn(CPRB* block) {
  if (block->orvqdatal != 0) {
    block->orvretcode = RC_UNEXPECTED_DATA;
    return RC_UNEXPECTED_DATA;
  }
  if (uint32_t rc = requestAttachLock()) REQUEST_FATAL(rc);
  bool exitListFailed = false;
  uint32_t result = attachSerialised(REGISTER_APPLICATION, nullptr, &exitListFailed);
  if (result == START_NOT_LOADED || exitListFailed) {
    block->orvretcode = result;
    block->orvverb_type = CALL_STATE_COMPLETED;
    if (result == START_NOT_LOADED) {
      block->orvservrc = result;
      if (attachState().attached) signOffInProcess();
    }
    requestAttachUnlock();
    return result;
  }
  block->orvservrc = result;
  if (InfoPool* pool = requestPool()) memcpy(block->orvpc_id, pool->workstationId, 2);
  // The library's level, whatever the attach gave.
  uint16_t room = block->orvrparml;
  if (room >= 5 && block->orvrparm) {
    uint16_t length = room >= 6 ? 6 : 5;
    memcpy(block->orvrparm, SIGN_ON_LEVEL_TEXT, length);
    block->orvrepldplen = length;
  }
  requestAttachUnlock();
  return result;
}

uint32_t signOff(CPRB* block) {
  if (uint32_t rc = requestAttachLock()) REQUEST_FATAL(rc);
  HMTX platform = 0;
  if (attachOpenPlatformMutex(&platform) != 0) {
    requestAttachUnlock();
    block->orvretcode = START_NOT_LOADED;
    return START_NOT_LOADED;
  }
  uint32_t rc = DosRequestMutexSem(platform, SEM_INDEFINITE_WAIT);
  if (rc == 105) rc = DosResetMutexOwnerDied(platform);  // its holder was killed: take it over
  if (rc != 0) REQUEST_FATAL(rc);
  uint32_t lock = attachState().replyIdMutex;
  DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT);
  uint32_t result = signOffFunction(block);
  DosReleaseMutexSem(lock);
  DosReleaseMutexSem(platform);
  DosCloseMutexSem(platform);
  requestAttachUnlock();
  // The pause gives the ending attachment's dispatcher time to end; it ends with it. A
  // sign-off that took nothing out has nothing to wait for.
  if (attachmentEnded) dispatcherWaitEnd(SIGN_OFF_PAUSE_MS);
  else if (entriesTakenOut) DosSleep(SIGN_OFF_PAUSE_MS);
  // The attachment has ended: the reply-id mutex goes with it, made again at the next one.
  if (!attachState().attached && attachState().replyIdMutex == lock) {
    DosCloseMutexSem(lock);
    attachState().replyIdMutex = 0;
  }
  return result;
}

bool signOffInProcess() {
  CPRB block{};
  memcpy(block.orvresource_origin, attachState().registrationName, 8);
  if (InfoPool* pool = requestPool()) memcpy(block.orvpc_id, pool->workstationId, 2);
  signOff(&block);
  return entriesTakenOut;
}
