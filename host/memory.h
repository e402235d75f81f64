// Private address space of the process (the VirtualAlloc/VirtualQuery stand-in) and page
// work inside shared views. Addresses are the process's own; nothing here is shared.
#pragma once
#include <cstdint>
#include "host/export.h"

// Page protections as the platform describes ranges.
enum HostProtection : uint32_t {
  HOST_PAGE_NOACCESS = 0,
  HOST_PAGE_READ = 1,
  HOST_PAGE_READWRITE = 3,
  HOST_PAGE_EXECUTE_READ = 5,
  HOST_PAGE_EXECUTE_READWRITE = 7,
};

// Gives the pages of [address, address + size) of a shared view back, so they read as zero
// in every process (a freed segment must not pass its bytes to the next owner).
ORV_EXPORT uint32_t hostDiscardRange(void* address, uint64_t size);
