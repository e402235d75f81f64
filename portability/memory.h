// TOPA memory calls of ORVMAP: shared segments in the region, private memory, the size of
// a segment and the pointer probe. The flags, PointerCheckRecord and the calls are the
// public ones (orv/memory.h); every call returns a TOPA error number (0 success).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "orv/memory.h"

// DosGiveSharedMemUndoable and DosTakeBackSharedMem (orv/memory.h) serve the router, which
// gives a message and then writes its element, and that write may fail.
