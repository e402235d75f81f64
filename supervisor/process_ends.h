// The supervisor's watch of its workstation's processes: a thread of its own waits on a pidfd
// of every attached process, and when one ends without its exit list the supervisor does at
// once what that list would have done for the workstation: the reap that follows ends the
// requests the process had taken or queued ("L5", "L2" for another workstation's), gives
// its elements, messages, queues and holdings back, and its active names are announced gone
// with "**" through the supervisor's own queue, as for an ordered end.
#pragma once
#include <cstdint>

// Started by the supervisor thread once its queue and the pool are there; 0 or the failure.
uint32_t StartProcessEndWatch();
// Stops the watch and waits until its thread has left the pool; before the pool goes.
void StopProcessEndWatch();
