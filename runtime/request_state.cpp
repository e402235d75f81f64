// Per-process request state and the helpers the request calls share.
#include "runtime/request_state.h"

#include "runtime/chkcprb.h"

#include <cstdio>
#include <cstring>

#include "portability/memory.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/chkcprb.h"
#include "runtime/errorlog.h"
#include "runtime/trace_client.h"

namespace {
// Holds the one RequestState of the process and the small steps that sending, collecting and
// serving requests share. Most lookups read the InfoPool through requestPool(), so their answers
// follow the pool currently attached. Element addresses travel as 32-bit numbers and are turned
// back into pointers here after a bounds test. The attach mutex is made on first use, so
// requestAttachLock must come before requestAttachUnlock has anything to release.
RequestState state;
}  // namespace

RequestState& requestState() { return state; }

void requestLog(char errorClass, uint32_t code, const char* category, const char* file, int line) {
  // File and line are the caller's, but the date and time are those of compiling this source.
  OrvLogError(category, errorClass, code, 0, file, __DATE__, __TIME__, static_cast<uint16_t>(line));
}

void requestFatal(uint32_t code, const char* file, int line) {
  OrvLogError(ERROR_CATEGORY_OS, ERROR_TYPE_FATAL, code, 1, file, __DATE__, __TIME__,
              static_cast<uint16_t>(line));
  DosExit(1, 1);
  // Keeps the noreturn promise should DosExit come back.
  for (;;) DosSleep(1000);
}

void requestTraceHook(uint8_t callKind, uint8_t callPoint, const CPRB& block) {
  CprbTraceCall call{CPRB_TRACE_CALL_SIZE, callKind, callPoint, CPRB_LENGTH, &block};
  OrvTraceCprb(&call);
}

uint32_t requestAttachLock() {
  if (state.attachMutex == 0) {
    DosEnterCritSec();
    // Tested again with the other threads held: two threads may both have seen 0, and a second
    // create would replace a handle already in use.
    uint32_t rc = state.attachMutex ? 0 : DosCreateMutexSem(nullptr, &state.attachMutex, 0, 0);
    DosExitCritSec();
    if (rc != 0) return rc;
  }
  // The wait stays outside the critical section, where the mutex's holder could not run to release
  // it.
  return DosRequestMutexSem(state.attachMutex, SEM_INDEFINITE_WAIT);
}

void requestAttachUnlock() {
  if (state.attachMutex) DosReleaseMutexSem(state.attachMutex);
}

bool isLocalWorkstation(const char* workstationId) {
  InfoPool* pool = requestPool();
  return pool && memcmp(workstationId, pool->workstationId, 2) == 0;
}

bool mayKeepPlatformCopy() {
  InfoPool* pool = requestPool();
  if (pool == nullptr) return false;
  uint16_t lan = pool->lanRouter, other = pool->otherRouter;
  if (lan == NO_ROUTER && other == NO_ROUTER) return true;
  uint32_t self = attachState().processId & 0xFFFF;
  for (uint16_t index : {lan, other})
    if (index < INFOPOOL_SERVERS && pool->servers[index].processId == self) return true;
  return false;
}

const WorkstationEntry* workstationOf(const char* id) {
  InfoPool* pool = requestPool();
  uint16_t count = pool->workstationCount;
  // The count comes from the shared pool, so it is capped before it bounds the walk over the
  // table.
  if (count > INFOPOOL_WORKSTATIONS) count = INFOPOOL_WORKSTATIONS;
  for (uint16_t i = 0; i < count; ++i)
    if (memcmp(pool->workstations[i].id, id, 2) == 0) return &pool->workstations[i];
  return nullptr;
}

uint16_t linkRouterFor(const WorkstationEntry* workstation) {
  InfoPool* pool = requestPool();
  // A null workstation also gets otherRouter, and the result may be NO_ROUTER, so callers check
  // the range.
  return workstation && workstation->route == ROUTE_LAN ? pool->lanRouter : pool->otherRouter;
}

uint32_t addressOf(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

RequestElement* elementAt(uint32_t address) {
  InfoPool* pool = requestPool();
  if (pool == nullptr) return nullptr;
  // Signed 64-bit keeps an address below the table negative: table 0x1000 and address 0x0FF0 give
  // -16, which is refused, not a huge unsigned offset. The remainder test refuses addresses inside
  // an element.
  int64_t offset = int64_t(address) - int64_t(addressOf(pool->elements));
  if (offset < 0 || offset % int64_t(sizeof(RequestElement)) != 0) return nullptr;
  int64_t index = offset / int64_t(sizeof(RequestElement));
  return index < int64_t(INFOPOOL_ELEMENTS) ? &pool->elements[index] : nullptr;
}

int elementIndexOf(const RequestElement* element) {
  InfoPool* pool = requestPool();
  if (pool == nullptr || element == nullptr) return -1;
  // No range test here: the pointer must already be into this pool's table.
  return int(element - pool->elements);
}

SharedRange sharedRange() { return SharedRange{0, 0xFFFFFFFFu}; }

bool imageOf(const CPRB& block, CprbImage* image) {
  return cprbToImage(block, sharedRange(), image) == CPRB_CONVERT_OK;
}

bool readWrite(const void* address, uint32_t length) {
  if (address == nullptr) return false;
  PointerCheckRecord record{};
  bool good = CHKPTR(address, static_cast<uint16_t>(length), &record) == 0 && record.readable != 0;
  if (good) noteCheckedArea(address, length);
  return good;
}
