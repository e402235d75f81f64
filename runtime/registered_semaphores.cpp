// "AS" and "DS": event semaphores registered as wait sources.
#include "runtime/registered_semaphores.h"

#include <atomic>
#include <cstring>

#include "host/objects.h"
#include "portability/semaphores.h"
#include "runtime/dispatcher.h"
#include "runtime/supervisor_functions.h"

namespace {

constexpr ReturnCode RESULT_NO_FREE_SLOT = returnCode('P', '5');
constexpr char SLOT_NAME_LETTER = 'S';
constexpr char FIRST_SLOT_CHARACTER = '1';

// The handle is read by the waits without the "AS"/"DS" mutex, hence atomic.
struct RegisteredSemaphoreSlot {
  std::atomic<uint32_t> handle{0};  // the wrapped event, 0 free
  uint8_t inUse = 0;
};

RegisteredSemaphoreSlot slots[REGISTERED_SEMAPHORE_SLOTS];

uint16_t answer(CPRB* block, ReturnCode rc) {
  block->orvservrc = rc;
  return apiResult(rc);
}

}  // namespace

uint16_t addSemaphoreFunction(CPRB* block, RequestControl*) {
  if (block->orvqdatal < 4 || block->orvqdata == nullptr || block->orvrdatal < 2 ||
      block->orvrdata == nullptr)
    return answer(block, RC_P2);
  uint32_t given = 0;
  memcpy(&given, block->orvqdata, 4);
  // The wrapper takes an open of its own, so that dropping it leaves the caller's handle
  // (and whatever object it names) open.
  if (given == 0 || hostDuplicateHandle(given) != 0) return answer(block, RC_P4);
  uint32_t wrapped = CreateMexHandle(given);
  if (wrapped == 0) {
    hostCloseHandle(given);
    return answer(block, RC_P4);
  }
  uint32_t posts = 0;
  if (DosQueryEventSem(wrapped, &posts) != 0) {
    ReleaseMexHandle(wrapped);
    return answer(block, RC_P4);
  }
  for (uint32_t i = 0; i < REGISTERED_SEMAPHORE_SLOTS; ++i) {
    if (slots[i].inUse) continue;
    slots[i].handle.store(wrapped);
    slots[i].inUse = 1;
    char* name = static_cast<char*>(block->orvrdata);
    name[0] = SLOT_NAME_LETTER;
    name[1] = char(FIRST_SLOT_CHARACTER + i);
    block->orvreplddlen = 2;
    return answer(block, RC_OK);
  }
  ReleaseMexHandle(wrapped);
  return answer(block, RESULT_NO_FREE_SLOT);
}

uint16_t dropSemaphoreFunction(CPRB* block, RequestControl*) {
  if (block->orvqdatal < 2 || block->orvqdata == nullptr) return answer(block, RC_P2);
  const char* name = static_cast<const char*>(block->orvqdata);
  uint32_t i = uint32_t(uint8_t(name[1])) - uint8_t(FIRST_SLOT_CHARACTER);
  if (name[0] != SLOT_NAME_LETTER || i >= REGISTERED_SEMAPHORE_SLOTS)
    return answer(block, RC_P4);
  uint32_t wrapped = slots[i].handle.exchange(0);
  if (wrapped) ReleaseMexHandle(wrapped);
  slots[i].inUse = 0;
  // The waits on the slot look again, answer that it is gone and let the closed event go.
  waiterSlotsWakeAll();
  return answer(block, RC_OK);
}

uint32_t registeredSemaphore(uint32_t slot) {
  if (slot < 1 || slot > REGISTERED_SEMAPHORE_SLOTS) return 0;
  return slots[slot - 1].handle.load();
}
