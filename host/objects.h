// Named kernel objects of a namespace: events, mutexes and mappings, with Win32 meaning.
// A handle is one number that means the same object in every process of the workstation
// (index and generation, so a stale handle never reaches a reused entry). Each process
// counts its own opens; an object exists while a live process holds it, and is freed with
// its backing file when the last holder closes it or is reaped.
// Names are the system's own ("\SEM32\ORVINREQ", "ORVLOADER_SHARED_MEM"), compared exactly;
// an empty or null name makes an unnamed object. A name longer than HOST_OBJECT_NAME_MAX
// gives 206 (ERROR_FILENAME_EXCED_RANGE).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "host/process.h"
#include "host/sync.h"  // HOST_WAIT_ABANDONED, which the waits below return

typedef uint32_t HostHandle;  // (generation << 13) | entry index; never 0 nor 0xFFFFFFFF
constexpr HostHandle HOST_NO_HANDLE = 0;
constexpr uint32_t HOST_OBJECT_NAME_MAX = 127;

enum HostObjectKind : uint32_t {
  HOST_OBJECT_FREE = 0,
  HOST_OBJECT_EVENT = 1,
  HOST_OBJECT_MUTEX = 2,
  HOST_OBJECT_MAPPING = 3,
};

// Create: returns the handle and sets *existed when a named object of that name already
// existed (the open of that object is returned, as Win32 does with ERROR_ALREADY_EXISTS).
// A name of another kind gives 6 (ERROR_INVALID_HANDLE). Errors are Win32 numbers; 0 is
// returned as handle on failure and the error is the thread's last error (0 after a new
// object, 183 after an existing one). For an existing object the other arguments are
// ignored (no initial owner, no new size). A full table gives 8.
ORV_EXPORT HostHandle hostCreateEvent(const char* name, bool manualReset, bool initialState, bool* existed);
ORV_EXPORT HostHandle hostCreateMutex(const char* name, bool initialOwner, bool* existed);
ORV_EXPORT HostHandle hostCreateMapping(const char* name, uint64_t size, bool* existed);
// Open by name: 0 and last error 2 when no such object exists.
ORV_EXPORT HostHandle hostOpenObject(const char* name, HostObjectKind kind);
// Adds one open of an existing handle for this process (DuplicateHandle). 6 when stale.
ORV_EXPORT uint32_t hostDuplicateHandle(HostHandle handle);
// Drops one open of this process; at the last one of all processes the object is freed.
ORV_EXPORT uint32_t hostCloseHandle(HostHandle handle);
// Kind of a live handle, HOST_OBJECT_FREE when stale.
ORV_EXPORT HostObjectKind hostObjectKind(HostHandle handle);

// Event and mutex operations on handles. Waits take a platform time-out in ms (-1 for ever,
// 0 poll), scaled by hostScaledTimeout;
// they return 0 (signalled or acquired), 258 (time-out), 128 (WAIT_ABANDONED: a mutex whose
// owner ended; the caller now owns it), or 6 for a bad handle.
ORV_EXPORT uint32_t hostSetEvent(HostHandle event);
// The same, with the number of threads asleep on it that the set woke in *woken.
ORV_EXPORT uint32_t hostSetEventWaking(HostHandle event, uint32_t* woken);
// Marks an event to be set each time a process that held it is reaped: a waiter whose
// wake-up was due from a process that died before it set the event is woken by the reap.
// For events whose waiters look again after every wake-up. 0 or 6.
ORV_EXPORT uint32_t hostEventSetAtHolderReap(HostHandle event);
ORV_EXPORT uint32_t hostResetEvent(HostHandle event);
ORV_EXPORT uint32_t hostEventIsSet(HostHandle event, bool* set);
ORV_EXPORT uint32_t hostWaitObject(HostHandle object, int64_t timeoutMs);
ORV_EXPORT uint32_t hostReleaseMutex(HostHandle mutex);  // 288 when not the owner
// Wait for any (index of the first signalled in *which) or all; at most 64 objects.
ORV_EXPORT uint32_t hostWaitObjects(const HostHandle* objects, uint32_t count, bool waitAll,
                                    int64_t timeoutMs, uint32_t* which);

// Mappings: a view over the whole mapping (size from the object), shared and read-write.
// With a fixed address the view lands exactly there (MAP_FIXED_NOREPLACE semantics unless
// replace is set, for addresses this process reserved itself). Returns nullptr and sets the
// last error on failure: 487 when the fixed address is taken, 6 for a stale handle. A
// mapping of size 0 gives 87. Views stay valid after the mapping's last close.
ORV_EXPORT void* hostMapView(HostHandle mapping, uint64_t* size, void* fixedAddress, bool replace);
ORV_EXPORT uint32_t hostUnmapView(void* address, uint64_t size);
ORV_EXPORT uint64_t hostMappingSize(HostHandle mapping);

// Mappings over an existing file (the trace and log pools): named like any mapping; every
// view maps that file itself (given by its host path, made absolute). The file must be at
// least size bytes (87 otherwise; 2 when missing); size 0 takes the file's size.
ORV_EXPORT HostHandle hostCreateFileMapping(const char* name, const char* path, uint64_t size, bool* existed);
