// Process-shared synchronisation words that live inside any shared mapping: events on a
// futex word and robust recursive mutexes. Named objects (objects.h) embed them; portability
// tables may embed them too. A post without waiters makes no system call. Waits take a
// platform time-out in ms (-1 for ever, 0 poll), scaled by hostScaledTimeout.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include "host/export.h"

struct HostEventWord {
  std::atomic<uint32_t> state;    // futex word: 0 reset, 1 set
  std::atomic<uint32_t> waiters;  // threads in a futex wait on state
  uint32_t manualReset;
  uint32_t reserved;  // marks a word made by hostEventInit; a zeroed word gives 6
};
static_assert(sizeof(HostEventWord) == 16);

struct HostMutexWord {
  pthread_mutex_t mutex;  // process-shared, robust, recursive
  uint32_t ownerOsTid;    // 0 when free; for waits on several objects
  uint32_t abandoned;     // set once an owner ended holding it, until the next taker
};
static_assert(sizeof(HostMutexWord) == 48);

// Results shared by every wait: 0 done, 128 abandoned (mutex now owned by the caller),
// 258 time-out, 6 a word that is not initialised.
constexpr uint32_t HOST_WAIT_ABANDONED = 128;

ORV_EXPORT void hostEventInit(HostEventWord* event, bool manualReset, bool initialState);
// Returns true when the event was already set.
ORV_EXPORT bool hostEventSet(HostEventWord* event);
// Sets the event and returns how many threads asleep on it the set woke: one or more show
// that a waiter lives, without asking the system.
ORV_EXPORT uint32_t hostEventSetWaking(HostEventWord* event);
// Returns true when the event was set before the reset.
ORV_EXPORT bool hostEventReset(HostEventWord* event);
ORV_EXPORT bool hostEventIsSetWord(const HostEventWord* event);
// An auto-reset event is reset by the wait that consumes it.
ORV_EXPORT uint32_t hostEventWait(HostEventWord* event, int64_t timeoutMs);

ORV_EXPORT uint32_t hostMutexInit(HostMutexWord* mutex);
// Takes a process-shared robust mutex (-1 waits for ever); the pthread result: 0, EOWNERDEAD
// (the caller owns it and makes it consistent), ETIMEDOUT or another error.
int hostRobustMutexLock(pthread_mutex_t* mutex, int64_t timeoutMs);
ORV_EXPORT uint32_t hostMutexLock(HostMutexWord* mutex, int64_t timeoutMs);
ORV_EXPORT uint32_t hostMutexUnlock(HostMutexWord* mutex);  // 288 when the caller is not the owner
ORV_EXPORT void hostMutexDestroy(HostMutexWord* mutex);

// Waits on several words at once (futex_waitv, at most 64 items here): any (lowest
// signalled index first, in *which) or all. Mutexes are taken by try-lock in short slices
// so that an owner's death is seen; an abandoned mutex gives 128 with its index in *which.
// 87 for no items, more than 64, a null word, or a word named twice in a wait for all.
enum HostWaitKind : uint32_t { HOST_WAIT_EVENT = 1, HOST_WAIT_MUTEX = 2 };
struct HostWaitItem {
  HostWaitKind kind;
  void* word;  // HostEventWord* or HostMutexWord*
};
constexpr uint32_t HOST_WAIT_MAX = 64;
ORV_EXPORT uint32_t hostWaitMany(const HostWaitItem* items, uint32_t count, bool waitAll,
                                 int64_t timeoutMs, uint32_t* which);

// How many robust mutexes the calling thread holds now, the namespace's table lock among
// them (each acquisition of a recursive one counts): a thread holding none can be held
// still without keeping a lock from anyone.
ORV_EXPORT uint32_t hostLocksHeld();
// Counts a lock taken or released beside hostMutexLock (the namespace's table lock).
void hostLockCounted(bool taken);
