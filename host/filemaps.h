// Whole files mapped for a tool that reads or writes them in one piece: a file mapped
// read-only, shared with other readers (a process that holds it for writing, as the trace
// writer its pool files, gives 32), and a file written through a mapping of a known length,
// shared with nobody. Every call returns 0 or a Win32 error number.
#pragma once
#include <cstdint>
#include "host/export.h"

struct HostFileMap {
  uint8_t* base;  // nullptr for an empty file
  uint64_t size;
  int fd;         // -1 when closed
};

// The whole file, read-only. It stays shared for reading only until hostFileMapClose.
ORV_EXPORT uint32_t hostFileMapRead(const char* linuxPath, HostFileMap* map);
// Opens or creates the file, cuts it to 0 and maps size bytes of it for writing.
ORV_EXPORT uint32_t hostFileMapCreate(const char* linuxPath, uint64_t size, HostFileMap* map);
// Flushes a written map, unmaps it, sets the file's end to written bytes and closes it.
ORV_EXPORT uint32_t hostFileMapFinish(HostFileMap* map, uint64_t written);
ORV_EXPORT void hostFileMapClose(HostFileMap* map);
