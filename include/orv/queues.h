/* Queues of ORVMAP between the processes of a workstation: only the creating process reads
 * a queue, any process that opens it writes. Calls return TOPA codes; element addresses are
 * 32-bit shared ones. */
#ifndef ORV_QUEUES_H
#define ORV_QUEUES_H

#include "orv/abi.h"

/* Queue types: the low two bits select the order (3 behaves as LIFO). */
#define QUE_FIFO 0u
#define QUE_LIFO 1u
#define QUE_PRIORITY 2u

#define QUE_WAIT 0u
#define QUE_NOWAIT 1u

/* Filled by DosReadQueue; DosPeekQueue stores the low halves of both as two 16-bit values
 * in the first four bytes. */
#pragma pack(push, 1)
typedef struct RequestData {
  uint32_t processId; /* the writer */
  uint32_t requestWord;
} RequestData;
#pragma pack(pop)
ORV_STATIC_ASSERT(sizeof(RequestData) == 8, "RequestData size");
ORV_STATIC_ASSERT(offsetof(RequestData, requestWord) == 4, "RequestData requestWord");

ORV_BEGIN_DECLS

/* 0, 87 (no handle pointer), 332 (a live queue of that name, or its objects exist),
 * 334 (name unusable, table full, no resources), 335 (not a queue). */
ORV_API uint32_t DosCreateQueue(uint32_t* handle, uint32_t queueType, const char* name);
/* 0, 87, 334 (table full), 343 (no live queue of that name). */
ORV_API uint32_t DosOpenQueue(uint32_t* ownerPid, uint32_t* handle, const char* name);
/* 0, 334 (queue full), 337 (bad handle, or the queue's owner is gone). */
ORV_API uint32_t DosWriteQueue(uint32_t handle, uint32_t request, uint32_t length, uint32_t address,
                               uint32_t priority);
/* Owner only (330). elementCode 0 takes the head. wait QUE_WAIT or QUE_NOWAIT (else 87);
 * a no-wait read names an event semaphore that the next write posts. 333 unknown element,
 * 337 bad handle, 342 empty. */
ORV_API uint32_t DosReadQueue(uint32_t handle, RequestData* request, uint32_t* length,
                              uint32_t* address, uint32_t elementCode, uint32_t wait,
                              uint8_t* priority, uint32_t eventSem);
/* As a read, but the element stays: code 0 gives the head, a code the element after it
 * (340 past the last); the chosen element's code is stored back. */
ORV_API uint32_t DosPeekQueue(uint32_t handle, RequestData* request, uint32_t* length,
                              uint32_t* address, uint32_t* elementCode, uint32_t wait,
                              uint8_t* priority, uint32_t eventSem);
/* 0, 87, 337. */
ORV_API uint32_t DosQueryQueue(uint32_t handle, uint32_t* count);
/* 0, 337. The owner's close ends the queue and wakes its waiting reader. */
ORV_API uint32_t DosCloseQueue(uint32_t handle);

ORV_END_DECLS

#endif
