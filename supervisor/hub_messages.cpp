// Ownership of request messages (see hub_messages.h).
#include "supervisor/hub_messages.h"

#include "portability/memory.h"
#include "runtime/elements.h"
#include "supervisor/hub_log.h"
#include "supervisor/hub_state.h"

namespace {

bool isSriuBuffer(uint32_t message) {
  const HubState& hub = hubState();
  return hub.sriuBuffer && message == sharedAddressOf(hub.sriuBuffer);
}

constexpr uint32_t ERROR_ACCESS_DENIED = 5;

}  // namespace

// Compares the upper 16 bits, that is 64 KB units: with the pool at 0x00230000, the address
// 0x00231234 has unit 0x23 too and is reported. The start address of SRIUBUFF is reported as well,
// so ReleaseMessage asks isSriuBuffer first.
bool insidePlatformSegment(uint32_t message) {
  const HubState& hub = hubState();
  uint32_t unit = message >> 16;
  return (hub.pool && unit == sharedAddressOf(hub.pool) >> 16) ||
         (hub.sriuBuffer && unit == sharedAddressOf(hub.sriuBuffer) >> 16) ||
         (hub.given && unit == sharedAddressOf(hub.given) >> 16);
}

uint32_t ReleaseMessage(uint32_t message) {
  if (!isSriuBuffer(message) && insidePlatformSegment(message)) return ERROR_ACCESS_DENIED;
  if (!isSriuBuffer(message)) return DosFreeMem(sharedPointer<void>(message));
  InfoPool* pool = hubState().pool;
  if (uint32_t rc = poolLock(pool->bufferMutex)) return rc;
  uint32_t result = 1;
  // Only the release that takes the count from 1 to 0 ends the reservation; a count of 0 is not
  // taken lower.
  if (pool->bufferUseCount != 0) {
    if (--pool->bufferUseCount == 0) pool->bufferReserved = 0;
    result = 0;
  }
  poolUnlock(pool->bufferMutex);
  return result;
}

uint32_t GiveMessage(uint32_t message, uint32_t processId, uint32_t flags) {
  if (!isSriuBuffer(message)) return DosGiveSharedMem(message, processId, flags);
  InfoPool* pool = hubState().pool;
  if (uint32_t rc = poolLock(pool->bufferMutex)) return rc;
  uint32_t result = 2;
  // A count of 0 means that the buffer has no user left, and a give does not bring it back: only
  // an existing hold can be passed on.
  if (pool->bufferUseCount != 0) {
    ++pool->bufferUseCount;
    result = 0;
  }
  poolUnlock(pool->bufferMutex);
  return result;
}

uint32_t GiveMessageUndoable(uint32_t message, uint32_t processId, uint32_t flags,
                             GivenMessage* given) {
  *given = GivenMessage{message, processId, false};
  if (isSriuBuffer(message)) {
    uint32_t rc = GiveMessage(message, processId, flags);
    // TakeBackMessage goes by this flag, so a give that failed is not taken back.
    given->added = rc == 0;
    return rc;
  }
  return DosGiveSharedMemUndoable(message, processId, flags, &given->added);
}

// Has no result to report: a failure to take back is logged and the caller goes on.
void TakeBackMessage(const GivenMessage& given) {
  if (!given.added) return;
  // SRIUBUFF's give was a count of its use: taken back as a release is.
  uint32_t rc = isSriuBuffer(given.message) ? ReleaseMessage(given.message)
                                            : DosTakeBackSharedMem(given.message, given.processId);
  if (rc != 0) HUB_LOG(LOG_OS_ERROR, rc);
}
