// Threads, processes, sessions and exit lists of ORVMAP: thread start and end, the thread
// table (40 entries) and the information blocks, priorities, the exit list that runs once
// per process (normal end, kill, unhandled fault), kills through the suicide event, and
// program and session starts. The blocks and calls are the public ones (orv/threads.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "host/fault.h"
#include "orv/threads.h"

constexpr uint32_t THREAD_TABLE_SIZE = 40;

// ---- Inside ORVMAP: shared by threads.cpp, exitlist.cpp and processes.cpp -------------

// Makes the calling thread's ThreadEntry (once per thread; a full table gives none).
void threadEnter();
// The exit list for a kill: false (nothing done) when a normal end has already taken it;
// otherwise the list has run and the caller ends the process.
bool exitListRunForKill();
// The unhandled-exception filter of the process (installed at attach).
int exitListUnhandledFilter(HostExceptionPointers* pointers);
void exitListProcessAttach();
void exitListRemakeAfterFork();  // in a forked child: the list as it was, its lock free
// Never returns while a thread other than the caller is ending the process (its exit list
// has begun); otherwise returns at once.
// exitListAwaitAnEndElsewhere is declared in orv/threads.h.
// The SuicideWatcher: its event and thread (none when the event exists or cannot be made).
void suicideWatcherStart();
void suicideWatcherStop();
void suicideWatcherRemakeAfterFork();  // in a forked child, a watcher of its own
