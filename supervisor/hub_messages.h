// Ownership of request messages as the supervisor hands them on: ReleaseMessage ends this
// process's hold on a message, GiveMessage maps it into another process. SRIUBUFF is never
// freed or given: its use count under bufferMutex stands for it (see InfoPool).
#pragma once
#include <cstdint>

// True for an address in the segment of the pool or of SRIUBUFF: it names no message (freed
// as one, it would end this process's hold on the platform's own segments).
bool insidePlatformSegment(uint32_t address);
#include <cstdint>

// 0; 1 for SRIUBUFF whose count is already 0; 5 for an address inside the pool's or SRIUBUFF's
// segment (a queue element may name any address); or the portability layer's code.
uint32_t ReleaseMessage(uint32_t message);
// 0; 2 for SRIUBUFF whose count is 0; or the code of the give (5 and 303: the process is gone).
uint32_t GiveMessage(uint32_t message, uint32_t processId, uint32_t flags);
// A give whose hand-over then failed, undone: what GiveMessage gave the process it takes
// back (nothing when the process held the message already).
struct GivenMessage {
  uint32_t message;
  uint32_t processId;
  bool added;  // the give made a use of the process's own
};
uint32_t GiveMessageUndoable(uint32_t message, uint32_t processId, uint32_t flags,
                             GivenMessage* given);
void TakeBackMessage(const GivenMessage& given);
