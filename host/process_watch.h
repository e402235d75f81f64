// Watching the ends of a namespace's processes. A watch holds a pidfd for every process
// attached to the namespace (taken from its slot's OS pid, and kept only when the slot is
// still that process once the pidfd is open), so that the end of any of them, with or
// without its exit list, is seen the moment it happens. One thread waits on a watch at a
// time; a wait takes in the processes attached since the last one first.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "host/process.h"

struct HostProcessWatch;

// A new watch of every attached process but the caller; nullptr (last error set) on failure.
ORV_EXPORT HostProcessWatch* hostWatchOpen();
// A watch of the one process pid; nullptr when it is not alive or on failure.
ORV_EXPORT HostProcessWatch* hostWatchOpenOne(HostPid pid);
// Waits up to ms (-1 for ever) for watched processes to end, and returns how many ended
// ones it wrote to ended (at most max). An ended process is given once its slot no longer
// says that it lives, so that a reap that follows finds it dead, and again at each wait
// while its slot is not reaped, for some seconds at most (a reap passes over a slot that
// another process is reaping, and that one may not reap every layer). 0 also after a wake.
ORV_EXPORT uint32_t hostWatchWait(HostProcessWatch* watch, int32_t ms, HostPid* ended, uint32_t max);
// Makes the current or next wait return at once; from any thread.
ORV_EXPORT void hostWatchWake(HostProcessWatch* watch);
// Ends a watch that no thread waits on any more.
ORV_EXPORT void hostWatchClose(HostProcessWatch* watch);
