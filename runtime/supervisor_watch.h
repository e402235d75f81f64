// The end of the supervisor as seen by a process attached to its workstation. While the
// process is attached, a thread of its own holds a pidfd of HUB; when HUB ends without its
// exit list (killed), the thread posts the pool's end event as that exit list would have,
// and wakes a GETREQ32 asleep on the request queue with an empty element (address 0, which
// no request has), so that every wait of the workstation ends with "ES" 0x01000404 at once
// instead of sleeping until a call meets the supervisor gone.
#pragma once
#include <cstdint>

// Watches supervisorPid (the router queue's owner) for the attach whose pool end event is
// endEvent; a watch of another supervisor is stopped first, one of the same kept. 0 or the
// failure (the attach goes on without the watch). Called under the platform mutex.
uint32_t supervisorWatchStart(uint32_t supervisorPid, uint32_t endEvent, uint32_t requestQueue);
// Stops the watch and waits for its thread; before the end event is closed.
void supervisorWatchStop();
// True once the watched supervisor has ended (until the next start of a watch).
bool supervisorWatchSawEnd();
// True for the element the watch writes: readers of the request queue drop it unlogged.
inline bool supervisorEndMark(uint32_t address, uint32_t length) { return address == 0 && length == 0; }
