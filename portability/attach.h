// Process attach and detach of ORVMAP. The library's constructor runs each module's attach
// in the documented order and stops at the first failure (the load fails: the process
// ends with a message); the detach runs the detaches in the documented order at process
// end (before the host layer leaves the namespace) or at unload, once.
// A module that is not linked in is skipped (weak references).
#pragma once
#include "host/process.h"

// Each returns 0 on success, else the failure code of the load.
int atomsProcessAttach();          // AtomTable and its mutexes
int semaphoresProcessAttach();     // SemTable, ThreadList
int threadsProcessAttach();        // thread table, exit list, process information, suicide watcher
int queuesProcessAttach();         // per-process queue handle table
int regionProcessAttach();         // SharedMemRegion, SegmentControl, segment uses

void threadsRunExitList();         // the exit list at normal end (reason 0), once
void queuesProcessDetach();        // closes every queue handle of the process
void regionProcessDetach();        // releases every MappedSegment
void semaphoresProcessDetach();    // closes every semaphore handle still open
void atomsProcessDetach();
void threadsProcessDetach();

// A child made by fork holds copies of its parent's per-process state. At its first
// sign-on processRemakeAfterFork (orv/threads.h) runs these in the attach order, each
// dropping what is its parent's (leaving the parent's shared entries as they are) and
// taking its own; the critical section and timers go first, as nothing of theirs is
// shared. parent is the platform pid whose state the child holds. 0, or the failure code.
void critSecRemakeAfterFork();
void timersRemakeAfterFork();
int atomsRemakeAfterFork();
int semaphoresRemakeAfterFork(HostPid parent);
int threadsRemakeAfterFork();
int queuesRemakeAfterFork();
int regionRemakeAfterFork(HostPid parent);

// What a dead process of the workstation held in a module's shared tables. The library
// registers one reaper for the layer (HOST_REAP_PORTABILITY) once every module is attached;
// it runs these in this order. Modules do not register reapers of their own. Each returns
// false when it could not finish (its table was not to be had), so that the reap is made
// again later rather than marked done.
bool semaphoresReapProcess(HostPid dead);
bool queuesReapProcess(HostPid dead);
bool regionReapProcess(HostPid dead);

// True once the process has begun to end (normal end or kill): critical sections and
// thread suspension do nothing from then on.
bool portabilityProcessEnding();
