// The Java bridge's debug dumps: a block or an area written to a fixed name in the current
// directory when the object's "debug" field is true, each file anew, 0600, never through a
// link left under that name.
#pragma once
#include <cstdint>

#include "orv/requests.h"

void dumpBytes(const char* fileName, const void* data, uint32_t length);
// The 104-byte image of the block (addresses as 0: they name nothing outside this process).
void dumpBlock(const char* fileName, const CPRB& block);
