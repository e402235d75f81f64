// Queues: TOPA queues between the processes of a workstation. A queue is three named host
// objects ("<name>_FILEMAP", "_MUTEX", "_EVENT"); only the creating process reads it, any
// process that opens it writes. Calls return TOPA codes; addresses are 32-bit shared ones.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"

constexpr uint32_t QUEUE_MAGIC = 0x5158454D;  // "MEXQ"
constexpr uint32_t QUEUE_SLOTS = 1022;        // slot 0 is never used
constexpr uint32_t QUEUE_ELEMENTS_MAX = QUEUE_SLOTS - 1;
constexpr uint32_t QUEUE_HANDLES = 127;       // handles 1 .. 127 per process
constexpr uint64_t QUEUE_MAPPING_SIZE = 24560;

// Queue types: the low two bits select the order (3 behaves as LIFO).
constexpr uint32_t QUE_FIFO = 0;
constexpr uint32_t QUE_LIFO = 1;
constexpr uint32_t QUE_PRIORITY = 2;

constexpr uint32_t QUE_WAIT = 0;
constexpr uint32_t QUE_NOWAIT = 1;

#pragma pack(push, 1)
struct QueueHeader {
  uint32_t magic;
  int16_t head;         // first element slot, -1 when empty
  int16_t tail;         // last element slot, -1 when empty
  int16_t nextNewSlot;  // high-water mark of slots ever used, starts at 1
  int16_t freeHead;     // free-slot chain, -1 empty
  int16_t freeTail;
  int16_t count;
  uint32_t ownerPid;     // platform process id, 0 once the owner closed the queue
  uint32_t ownerHandle;  // the owner's queue handle, 0 once closed
  uint32_t noWaitEvent;  // host event of the semaphore named by the last no-wait read, 0 none
  uint32_t type;
};

struct QueueElement {
  uint32_t request;
  uint32_t writerPid;  // 0 for a free slot
  uint32_t length;
  uint32_t address;
  uint32_t priority;
  int16_t previous;  // -1 none
  int16_t next;      // next element or next free slot, -1 none
};

struct QueueMapping {
  QueueHeader header;
  QueueElement slots[QUEUE_SLOTS];
};

// Filled by DosReadQueue; DosPeekQueue stores the low halves of both as two 16-bit values
// in the first four bytes.
struct RequestData {
  uint32_t processId;    // the writer
  uint32_t requestWord;
};
#pragma pack(pop)

static_assert(sizeof(QueueHeader) == 32);
static_assert(offsetof(QueueHeader, magic) == 0);
static_assert(offsetof(QueueHeader, head) == 4);
static_assert(offsetof(QueueHeader, tail) == 6);
static_assert(offsetof(QueueHeader, nextNewSlot) == 8);
static_assert(offsetof(QueueHeader, freeHead) == 10);
static_assert(offsetof(QueueHeader, freeTail) == 12);
static_assert(offsetof(QueueHeader, count) == 14);
static_assert(offsetof(QueueHeader, ownerPid) == 16);
static_assert(offsetof(QueueHeader, ownerHandle) == 20);
static_assert(offsetof(QueueHeader, noWaitEvent) == 24);
static_assert(offsetof(QueueHeader, type) == 28);
static_assert(sizeof(QueueElement) == 24);
static_assert(offsetof(QueueElement, request) == 0);
static_assert(offsetof(QueueElement, writerPid) == 4);
static_assert(offsetof(QueueElement, length) == 8);
static_assert(offsetof(QueueElement, address) == 12);
static_assert(offsetof(QueueElement, priority) == 16);
static_assert(offsetof(QueueElement, previous) == 20);
static_assert(offsetof(QueueElement, next) == 22);
static_assert(offsetof(QueueMapping, slots) == 32);
static_assert(sizeof(QueueMapping) == QUEUE_MAPPING_SIZE);
static_assert(sizeof(RequestData) == 8);
static_assert(offsetof(RequestData, requestWord) == 4);

extern "C" {
// 0, 87 (no handle pointer), 332 (a live queue of that name, or its objects exist),
// 334 (name unusable, table full, no resources), 335 (not a queue).
ORV_EXPORT uint32_t DosCreateQueue(uint32_t* handle, uint32_t queueType, const char* name);
// 0, 87, 334 (table full), 343 (no live queue of that name).
ORV_EXPORT uint32_t DosOpenQueue(uint32_t* ownerPid, uint32_t* handle, const char* name);
// 0, 334 (queue full), 337 (bad handle, or the queue's owner is gone).
ORV_EXPORT uint32_t DosWriteQueue(uint32_t handle, uint32_t request, uint32_t length,
                                  uint32_t address, uint32_t priority);
// Owner only (330). elementCode 0 takes the head. wait QUE_WAIT or QUE_NOWAIT (else 87);
// a no-wait read names an event semaphore that the next write posts. 333 unknown element,
// 337 bad handle, 342 empty.
ORV_EXPORT uint32_t DosReadQueue(uint32_t handle, RequestData* request, uint32_t* length,
                                 uint32_t* address, uint32_t elementCode, uint32_t wait,
                                 uint8_t* priority, uint32_t eventSem);
// As a read, but the element stays: code 0 gives the head, a code the element after it
// (340 past the last); the chosen element's code is stored back.
ORV_EXPORT uint32_t DosPeekQueue(uint32_t handle, RequestData* request, uint32_t* length,
                                 uint32_t* address, uint32_t* elementCode, uint32_t wait,
                                 uint8_t* priority, uint32_t eventSem);
// 0, 87, 337.
ORV_EXPORT uint32_t DosQueryQueue(uint32_t handle, uint32_t* count);
// 0, 337. The owner's close ends the queue and wakes its waiting reader.
ORV_EXPORT uint32_t DosCloseQueue(uint32_t handle);
}
