// The request element pool of the InfoPool and the request messages: taking and freeing
// elements under poolMutex, the request sequence counter, and messages allocated in the
// region (never at an address a live element still names: the address test is made on the
// allocated message, which no other allocation can get), given and released.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "orv/pool.h"
#include "runtime/codes.h"
#include "runtime/cprb.h"
#include "runtime/infopool.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_ELEMENTS_API ORV_EXPORT
#else
#define ORV_ELEMENTS_API
#endif

// Ranges of GaltAllocPool: 1 the requester range, any other value the router range.
constexpr uint32_t ELEMENT_RANGE_REQUESTER = ORV_ELEMENT_RANGE_REQUESTER;
constexpr uint32_t ELEMENT_RANGE_ROUTER = ORV_ELEMENT_RANGE_ROUTER;
// Unnamed, committed, giveable, read and write.
constexpr uint32_t MESSAGE_FLAGS = 0x213;
constexpr uint32_t ROUTER_RANGE_RETRIES = 100;
constexpr uint32_t ROUTER_RANGE_WAIT_MS = 1000;

// Where entries of the error log go (class 'E' or 'F', code, category text); none before a
// receiver is set. A failed mutex call (other than a holder that died) is fatal: the entry is written, then the process ends.
using ElementErrorLog = void (*)(char errorClass, uint32_t code, const char* category);
ORV_ELEMENTS_API void elementsSetErrorLog(ElementErrorLog log);

// The pool these calls use: set when the process attaches, null before. The first pool
// set also registers the runtime's reaper: a dead process's server entries and requester
// elements are freed.
ORV_ELEMENTS_API void elementsUsePool(InfoPool* pool);

// The router queue to which the reaper hands the requests that a dead server left
// unanswered, in a process that has not opened one of its own (the supervisor owns it).
ORV_ELEMENTS_API void elementsSetRouterQueue(uint32_t routerQueue);

// The supervisor's part in a reap: the active entries of a process that ended without its
// exit list are not cleared but marked not active (as its exit list would) and handed here,
// copied, once the pool is unlocked, so that their end is announced as for any other end.
// Without a receiver set (any other process) such entries are left to the supervisor's reap.
typedef void (*ElementsEntriesGone)(const ServerEntry* entries, uint32_t count);
ORV_ELEMENTS_API void elementsSetEntriesGone(ElementsEntriesGone gone);

// Takes poolMutex or bufferMutex for the runtime: 0 or the failure code. When a holder
// ended with it (105) the lock is taken over, what it guards is mended (requester elements
// of dead processes freed; the sequence counter is left alone), an 'E' entry with code 105
// is logged and 0 is returned; later takers find a sound mutex.
ORV_ELEMENTS_API uint32_t poolLock(uint32_t mutex);
ORV_ELEMENTS_API uint32_t poolUnlock(uint32_t mutex);

// GaltAllocPool, GaltFreePool, seq_num and ORVDosAllocSharedMem are declared in orv/pool.h.

// Bytes of the request message of block: room for the reply when the target is on this
// workstation, the request only when it is not.
ORV_ELEMENTS_API uint32_t requestMessageSize(const CPRB& block, bool localTarget);
// A fresh message of size bytes: 0 or the allocation code.
ORV_ELEMENTS_API ReturnCode messageAllocate(uint32_t* address, uint32_t size);
// Gives the message to a process with read and write access; 5 and 303: the process is gone.
ORV_ELEMENTS_API uint32_t messageGive(uint32_t message, uint32_t processId);
// Ends this process's view of the message.
ORV_ELEMENTS_API uint32_t messageRelease(uint32_t message);

// The requester's own block of an element, kept in this process only (its address is
// private and never goes into the element); null when none is recorded.
ORV_ELEMENTS_API void elementSetRequesterBlock(uint32_t element, CPRB* block);
ORV_ELEMENTS_API CPRB* elementRequesterBlock(uint32_t element);
