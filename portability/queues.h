// Queues: TOPA queues between the processes of a workstation. A queue is three named host
// objects ("<name>_FILEMAP", "_MUTEX", "_EVENT"); only the creating process reads it, any
// process that opens it writes. Calls return TOPA codes; addresses are 32-bit shared ones.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "orv/queues.h"

constexpr uint32_t QUEUE_MAGIC = 0x5158454D;  // "MEXQ"
constexpr uint32_t QUEUE_SLOTS = 1022;        // slot 0 is never used
constexpr uint32_t QUEUE_ELEMENTS_MAX = QUEUE_SLOTS - 1;
constexpr uint32_t QUEUE_HANDLES = 127;       // handles 1 .. 127 per process
constexpr uint64_t QUEUE_MAPPING_SIZE = 24560;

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

// The queue types, the wait values, RequestData and the calls are the public ones
// (orv/queues.h).
