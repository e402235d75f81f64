// The road that passes the router (see link_road.h).
#include "runtime/link_road.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/process.h"
#include "portability/memory.h"
#include "portability/queues.h"
#include "runtime/attach.h"
#include "runtime/request_state.h"

namespace {

// Keeps this process's side of the direct roads: a cached mapping of the given-requests segment
// and a table of opened queue handles. A deliverer records the receiving process with noteGivenTo;
// givenProcess reads the note back, and mayAnswer weighs it against the process that wrote a
// reply. Requests go through carryPastRouter, which checks the pool, takes a handle from
// linkCarryQueue and writes with writeKeptQueue. A handle whose owner has gone leaves the table
// through forgetQueue, so the next lookup opens the queue again.
std::atomic<GivenRequests*> mapped{nullptr};
std::mutex mapLock;

// Gives -1 for an element outside the pool's array, such as a copy; noteGivenTo then writes
// nothing and mayAnswer refuses a writer other than self.
int indexIn(const InfoPool* pool, const RequestElement& element) {
  ptrdiff_t index = &element - pool->elements;
  return index >= 0 && index < ptrdiff_t(INFOPOOL_ELEMENTS) ? int(index) : -1;
}

// The acquire pairs with the release store in noteGivenTo.
uint32_t load(const GivenRequests* given, int index) {
  return std::atomic_ref<const uint32_t>(given->note[index]).load(std::memory_order_acquire);
}

// The handles this process opened, by the queue's name; a leaf lock held only here.
struct OpenedQueue {
  uint32_t handle;
  char name[QUEUE_NAME_LENGTH];
};
constexpr uint32_t OPENED_QUEUES = 64;
OpenedQueue opened[OPENED_QUEUES] = {};
std::mutex openedLock;

uint32_t openedQueue(const char* name) {
  std::lock_guard<std::mutex> hold(openedLock);
  OpenedQueue* spare = nullptr;
  // forgetQueue leaves holes in the table, so a free slot does not end the search: the name may
  // still stand in a later one.
  for (OpenedQueue& entry : opened) {
    if (entry.handle != 0 && strncmp(entry.name, name, QUEUE_NAME_LENGTH) == 0) return entry.handle;
    if (entry.handle == 0 && spare == nullptr) spare = &entry;
  }
  uint32_t owner = 0, handle = 0;
  // With all 64 slots taken, a new name gives 0 without being opened. The lock stays held across
  // the open, so two threads cannot each open the same queue and lose one handle.
  if (spare == nullptr || DosOpenQueue(&owner, &handle, name) != 0) return 0;
  spare->handle = handle;
  snprintf(spare->name, sizeof spare->name, "%s", name);
  return handle;
}

}  // namespace

void givenRequestsUse(GivenRequests* created) { mapped.store(created, std::memory_order_release); }

GivenRequests* givenRequests() {
  if (GivenRequests* given = mapped.load(std::memory_order_acquire)) return given;
  std::lock_guard<std::mutex> hold(mapLock);
  // Another thread may have mapped the segment while this one waited for the lock.
  if (GivenRequests* given = mapped.load(std::memory_order_acquire)) return given;
  uint32_t address = 0;
  // A failure is not remembered, so the next call tries again.
  if (DosGetNamedSharedMem(&address, GIVEN_REQUESTS_NAME, PAG_READ | PAG_WRITE) != 0) return nullptr;
  auto* given = reinterpret_cast<GivenRequests*>(uintptr_t(address));
  mapped.store(given, std::memory_order_release);
  return given;
}

void noteGivenTo(GivenRequests* given, const InfoPool* pool, const RequestElement& element,
                 uint32_t process) {
  int index = indexIn(pool, element);
  if (given == nullptr || index < 0) return;
  // Sequence number 0x0012 given to process 0x01A4 makes 0x001201A4. Storing both halves at once
  // keeps a reader from pairing one request with another request's process.
  uint32_t note = uint32_t(element.cprb.orvseq) << 16 | (process & 0xFFFF);
  std::atomic_ref<uint32_t>(given->note[index]).store(note, std::memory_order_release);
}

uint32_t givenProcess(const GivenRequests* given, const InfoPool* pool, const RequestElement& element) {
  int index = indexIn(pool, element);
  if (given == nullptr || index < 0) return 0;
  uint32_t note = load(given, index);
  // Once the element holds a request numbered 0x0013, the note 0x001201A4 no longer matches and
  // counts as absent.
  return note != 0 && note >> 16 == element.cprb.orvseq ? note & 0xFFFF : 0;
}

bool isLinkRouterProcess(const InfoPool* pool, uint32_t process) {
  uint16_t routers[2] = {pool->lanRouter, pool->otherRouter};  // packed: by value
  for (uint16_t router : routers)
    if (router < INFOPOOL_SERVERS && pool->servers[router].processId == process) return true;
  return false;
}

bool mayAnswer(const GivenRequests* given, const InfoPool* pool, const RequestElement& element,
               uint32_t writer, uint32_t self) {
  if (writer == self) return true;
  if (indexIn(pool, element) < 0) return false;
  if (HostPid process = HostPid(givenProcess(given, pool, element))) {
    if (writer == process) return true;
    // A process that met the end of the one given it (a reap) completed the request first.
    return !hostProcessAlive(process) && element.cprb.orvverb_type == CALL_STATE_COMPLETED;
  }
  // Reached only when no note matches the request now in the element.
  return writer == element.routing.requesterPid && isLinkRouterProcess(pool, writer);
}

bool routerPartWanted(const InfoPool* pool) {
  return pool->traceLevel != 0 || pool->lanOptions[LAN_OPTION_ACCESS_CONTROL] != 0;
}

bool carryPastRouter(uint32_t router, uint32_t word, uint32_t length, uint32_t address) {
  const InfoPool* pool = attachState().pool;
  if (pool == nullptr || routerPartWanted(pool) || !isLinkRouterProcess(pool, router)) return false;
  uint32_t queue = linkCarryQueue(router);
  if (queue == 0) return false;
  return writeKeptQueue(queue, word, length, address) == 0;
}

void linkCarryQueueName(char* name, uint32_t process) {
  // Process 0x1A4 gives the prefix followed by Y1a4.ORV. Creator and writers both build the name
  // here, so they meet at the same queue.
  snprintf(name, QUEUE_NAME_LENGTH, "%sY%x.ORV", QUEUE_NAME_PREFIX, unsigned(process & 0xFFFF));
}

uint32_t linkCarryQueueCreate(uint32_t* queue) {
  char name[QUEUE_NAME_LENGTH];
  linkCarryQueueName(name, attachState().processId);
  return DosCreateQueue(queue, QUE_FIFO, name);
}

uint32_t serverInputQueue(uint32_t process) {
  char input[QUEUE_NAME_LENGTH], request[QUEUE_NAME_LENGTH];
  create_queues_name(input, request, process, nullptr);
  return openedQueue(input);
}

uint32_t linkCarryQueue(uint32_t process) {
  char name[QUEUE_NAME_LENGTH];
  linkCarryQueueName(name, process);
  return openedQueue(name);
}

void forgetQueue(uint32_t handle) {
  {
    // The entry is cleared before the handle is closed, so openedQueue cannot hand out a handle
    // already closed here.
    std::lock_guard<std::mutex> hold(openedLock);
    for (OpenedQueue& entry : opened)
      if (entry.handle == handle) entry = OpenedQueue{};
  }
  DosCloseQueue(handle);
}

uint32_t writeKeptQueue(uint32_t queue, uint32_t word, uint32_t length, uint32_t address) {
  uint32_t rc = DosWriteQueue(queue, word, length, address, MESSAGE_PRIORITY);
  if (rc == 337) forgetQueue(queue);
  return rc;
}
