// TOPA memory calls of ORVMAP: shared segments in the region, private memory, the size of
// a segment and the pointer probe. The flags, PointerCheckRecord and the calls are the
// public ones (orv/memory.h); every call returns a TOPA error number (0 success).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "orv/memory.h"

// A give that a failed hand-over can undo (the router gives a message and then writes its
// element, and the write may fail): as DosGiveSharedMem, *added telling whether the target
// got a use of its own from this give. DosTakeBackSharedMem ends a use that such a give
// added, so that the target holds nothing it never heard of: 0, or 5 when the target holds
// no use of the segment.
ORV_EXPORT uint32_t DosGiveSharedMemUndoable(uint32_t address, uint32_t processId,
                                             uint32_t flags, bool* added);
ORV_EXPORT uint32_t DosTakeBackSharedMem(uint32_t address, uint32_t processId);
