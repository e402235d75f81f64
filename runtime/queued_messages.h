// The checks of what a queue entry names, for the processes that take entries any process
// of the workstation may write: the supervisor's router and the link routers. Both link the
// platform's own libraries, whose region calls ORVWINNT does not reach; hence inline here.
#pragma once
#include <cstdint>
#include "portability/memory.h"
#include "portability/region.h"
#include "runtime/attach.h"
#include "runtime/cprb.h"
#include "runtime/link_road.h"

// True when [address, address + length) lies in shared memory this process has mapped
// (writable too when asked; with base, beginning its segment); length 0 is always true.
inline bool mappedHere(uint32_t address, uint32_t length, bool writable, bool base) {
  if (length == 0) return true;
  // Only the region holds what another process can give; the rest is this process's own.
  uint64_t first = regionBase(), end = first + regionSize();
  if (address < first || uint64_t(address) + length > end) return false;
  // DosQueryMem answers for one segment: an area must lie in one, from address on.
  uint32_t size = length, flags = 0;
  if (DosQueryMem(reinterpret_cast<void*>(uintptr_t(address)), &size, &flags) != 0) return false;
  uint32_t need = PAG_SHARED | PAG_READ | (writable ? PAG_WRITE : 0) | (base ? PAG_BASE : 0);
  return size >= length && !(flags & PAG_FREE) && (flags & need) == need;
}

// True when message lies in one of the platform's own segments (the pool, SRIUBUFF,
// GIVEN.ORV): a message is let go by its base, and none of these may ever be.
inline bool platformSegment(uint32_t message) {
  const AttachState& state = attachState();
  const void* segments[] = {state.pool, state.sriuBuffer, givenRequests()};
  for (const void* segment : segments)
    if (segment != nullptr && message >> 16 == uint32_t(uintptr_t(segment)) >> 16) return true;
  return false;
}

// True when a queue entry's message of size bytes is a message: a segment of its own,
// mapped here (writable too when asked) from its base on, none of the platform's, and
// large enough for a block.
inline bool queuedMessage(uint32_t message, uint32_t size, bool writable) {
  return size >= CPRB_LENGTH && !platformSegment(message) && mappedHere(message, size, writable, true);
}

// The block at the head of a one-way message of size bytes, when the message is mapped here
// read and write, begins its segment (none of the platform's) and holds the block with its
// parameter and data; null otherwise.
inline CprbImage* queuedOneWayMessage(uint32_t message, uint32_t size) {
  if (!queuedMessage(message, size, true)) return nullptr;
  auto* block = reinterpret_cast<CprbImage*>(uintptr_t(message));
  if (uint32_t(CPRB_LENGTH) + block->orvqparml + block->orvqdatal > size) return nullptr;
  return block;
}
