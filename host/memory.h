// Private address space of the process (the VirtualAlloc/VirtualQuery stand-in) and page
// work inside shared views. Addresses are the process's own; nothing here is shared.
// Reservations made here are tracked page by page; every other range is described from
// the kernel's map of the process. All calls are thread-safe and return Win32 numbers.
#pragma once
#include <cstdint>
#include "host/export.h"

// Page protections as the platform describes ranges.
enum HostProtection : uint32_t {
  HOST_PAGE_NOACCESS = 0,
  HOST_PAGE_READ = 1,
  HOST_PAGE_READWRITE = 3,
  HOST_PAGE_EXECUTE = 4,
  HOST_PAGE_EXECUTE_READ = 5,
  HOST_PAGE_EXECUTE_READWRITE = 7,
};

enum HostMemState : uint32_t {
  HOST_MEM_COMMIT = 0x1000,
  HOST_MEM_RESERVE = 0x2000,
  HOST_MEM_FREE = 0x10000,
};

enum HostMemType : uint32_t {
  HOST_MEM_PRIVATE = 0x20000,  // anonymous private memory
  HOST_MEM_MAPPED = 0x40000,   // a shared view or a shared file mapping
  HOST_MEM_IMAGE = 0x1000000,  // a private file mapping (program and library images)
};

constexpr uint64_t HOST_PAGE_SIZE = 4096;

// One run of pages that share state, protection and type (MEMORY_BASIC_INFORMATION).
struct HostMemInfo {
  uint64_t baseAddress;     // the page that holds the queried address
  uint64_t allocationBase;  // start of the reservation or mapping; 0 when free
  uint64_t regionSize;      // bytes from baseAddress to the end of the run
  uint32_t state;           // HostMemState
  uint32_t protection;      // HostProtection of committed pages; NOACCESS otherwise
  uint32_t type;            // HostMemType; 0 when free
};

// Reserves size bytes (rounded up to pages) with no access, at exactly address when it is
// not null (487 when that range is not free). nullptr and the last error on failure.
ORV_EXPORT void* hostMemReserve(void* address, uint64_t size);
// Commits the pages of [address, address + size) inside one reservation of this module with
// the protection; committed pages read as zero until written. 487 outside a reservation.
ORV_EXPORT uint32_t hostMemCommit(void* address, uint64_t size, uint32_t protection);
// Gives the pages back; they are reserved again with no access.
ORV_EXPORT uint32_t hostMemDecommit(void* address, uint64_t size);
// Releases a whole reservation; address must be its base (487 otherwise).
ORV_EXPORT uint32_t hostMemRelease(void* address);
// Describes the run of pages that holds address; 87 above the process's address space.
ORV_EXPORT uint32_t hostMemQuery(const void* address, HostMemInfo* info);
// Tests every page of [address, address + size) for reading and for writing without
// changing a byte and without a fault. A size of 0 is readable and writable.
ORV_EXPORT void hostMemProbe(const void* address, uint64_t size, bool* readable, bool* writable);
// True when [address, address + size) lies on the calling thread's stack above the
// caller's frame, so that it can be read and written without a probe.
ORV_EXPORT bool hostOnOwnStack(const void* address, uint64_t size);

// Gives the pages of [address, address + size) of a shared view back, so they read as zero
// in every process (a freed segment must not pass its bytes to the next owner).
ORV_EXPORT uint32_t hostDiscardRange(void* address, uint64_t size);
