// The dispatcher thread of an attached process: it reads the input queue that the router
// and the supervisor write, keeps the registration table from the 'Z' functions and the
// resource notices, keeps one pending "&&"/"**" per resource, passes everything else to the
// request queue that GETREQ32 reads and wakes the process's waiters after every element.
// Also the scan of a queue for blocks that match a resource key, shared with the waits.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "runtime/registrations.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_DISPATCHER_API ORV_EXPORT
#else
#define ORV_DISPATCHER_API
#endif

constexpr uint32_t WAITER_SLOTS = 100;
constexpr uint32_t DISPATCHER_START_TRIES = 10;
constexpr uint32_t DISPATCHER_RETRY_MS = 1000;
constexpr uint32_t DISPATCHER_STACK = 8192;

// The end of the dispatcher thread after a sign-off. Its last step gives writers that may
// still come 750 ms before the queues close; after a sign-off whose notices the supervisor
// has already taken (so that no writer can still come) dispatcherEndQuietly drops that
// pause. dispatcherWaitEnd waits up to ms for the thread's end: true when it has ended.
ORV_DISPATCHER_API void dispatcherEndQuietly();
ORV_DISPATCHER_API bool dispatcherWaitEnd(uint32_t ms);

// Scan types: 1 to 6 for the waits (key match mode 0), the last two for the dispatcher
// (mode 1).
enum QueueScanType : uint32_t {
  SCAN_REQUEST_OR_MATCH = 1,   // a request, or another element that matches
  SCAN_REQUESTS_ONLY = 2,
  SCAN_REQUEST_OR_NOTICE = 3,  // a request, or a matching "&&"/"**"
  SCAN_ONE_WAY = 4,            // a matching one-way element
  SCAN_ONE_WAY_NO_NOTICE = 5,  // a matching one-way element other than "&&"/"**"
  SCAN_ANY_MATCH = 6,          // any matching element; the key gets its code and origin
  SCAN_CANCEL = 7,             // dispatcher: one-way other than "&&"/"**" that matches
  SCAN_COALESCE = 8,           // dispatcher: any element that matches
};

// Peeks queue from the front: 0 and the position of the first element the scan takes, or
// the queue's end (340) or empty (342) code. Elements that are no readable request block
// are logged and removed on the way.
ORV_DISPATCHER_API uint32_t queueScan(uint32_t queue, uint32_t* position, ResourceKey* key,
                                      const char* workstation, uint32_t scanType);

// The intake's turn at the input queue, taken when its request queue is empty. The thread
// hands the reading to an intake that asks once no wait that looks at elements runs; from
// then on the intake reads and dispatches itself until such a wait starts.
// The intake reads, waiting for an element when wait is set, and dispatches everything the
// input queue holds.
enum IntakeRead {
  INTAKE_READ,   // the input queue was read to its end: the request queue is looked at
  INTAKE_WAITS,  // the thread reads: the intake waits on the request queue
  INTAKE_ENDED,  // the sign-off's teardown or the queue's close came: the thread takes it
};
ORV_DISPATCHER_API IntakeRead dispatcherIntakeRead(bool wait);
// Whether GETREQ32 has something to hand over now, without waiting: called by the intake's
// own thread, which deals with what came in first where it reads the input queue itself.
ORV_DISPATCHER_API bool dispatcherRequestWaits();
// Whether the intake reads the input queue, for tests.
ORV_DISPATCHER_API bool dispatcherIntakeReads();
// Gives the reading back to the thread (a sign-off, a wait that looks at elements).
ORV_DISPATCHER_API void dispatcherReadingToThread();
// Wakes whoever reads the input queue after a write to the request queue that passed it by.
ORV_DISPATCHER_API void dispatcherWakeReader();

// Starts the thread (first attach): 0 or 68 when the system cannot make it in 10 tries.
ORV_DISPATCHER_API uint32_t dispatcherStart();

// The waiter slots of the process: each wait holds one while it runs; the event of every
// slot in use is posted after every element passed to the request queue.
struct WaiterSlot {
  uint32_t event;   // made posted at the slot's first use, kept until the teardown
  uint8_t inUse;
  uint8_t exists;   // the event has been made
  uint8_t elements;  // the wait looks for elements: woken by each one passed on
  uint8_t closeAtRelease;  // a sign-off came while the slot was in use
};

// Event semaphores of the slots (0: none made yet).
ORV_DISPATCHER_API uint32_t* dispatcherWaiterEvents();
// Takes a free slot: its index, or -1 when all are in use or its event cannot be made.
ORV_DISPATCHER_API int waiterSlotTake();
ORV_DISPATCHER_API void waiterSlotRelease(int slot);
ORV_DISPATCHER_API uint32_t waiterSlotEvent(int slot);
// Whether the slot's wait looks for elements (a new slot does).
ORV_DISPATCHER_API void waiterSlotLooksForElements(int slot, bool elements);
// Posts the event of every slot in use whose wait looks for elements.
ORV_DISPATCHER_API void dispatcherWakeWaiters();
// Posts the event of every slot in use: its wait looks at every source again.
ORV_DISPATCHER_API void waiterSlotsWakeAll();
// Gives up the rest of the time slice only when queue holds nothing more: on a busy machine
// a yield costs a whole slice behind other work. Used after a dispatch and after a reply
// (which looks at both of the process's queues: its intake may read the input queue).
void yieldUnlessQueued(uint32_t queue, uint32_t alsoQueue = 0);
// Sign-off: closes the event of every free slot. A slot in use is woken and keeps its
// event until its wait releases it, which then closes it.
ORV_DISPATCHER_API void waiterSlotsClose();
