// The checks of queue elements (see queue_checks.h).
#include "supervisor/queue_checks.h"

#include <cstring>

#include "host/process.h"
#include "portability/memory.h"
#include "portability/semaphores.h"
#include "runtime/codes.h"
#include "runtime/elements.h"
#include "runtime/queued_messages.h"
#include "supervisor/hub_log.h"
#include "supervisor/hub_messages.h"
#include "supervisor/hub_state.h"

namespace {

constexpr ReturnCode RC_LK = returnCode('L', 'K');

}  // namespace

RequestElement* queuedElement(InfoPool* pool, uint32_t address) {
  uint32_t first = sharedAddressOf(pool->elements);
  // Tested before the subtraction, which is unsigned: an address below the array would wrap to a
  // huge offset.
  if (address < first) return nullptr;
  uint32_t offset = address - first;
  // The remainder refuses an address within an element, the quotient one past the array: 4 bytes
  // into the second element leaves remainder 4, so null.
  if (offset % sizeof(RequestElement) != 0 || offset / sizeof(RequestElement) >= INFOPOOL_ELEMENTS)
    return nullptr;
  RequestElement* element = &pool->elements[offset / sizeof(RequestElement)];
  return element->allocated ? element : nullptr;
}

bool areaMapped(uint32_t address, uint32_t length, bool writable) {
  return mappedHere(address, length, writable, false);
}

CprbImage* queuedOneWay(uint32_t message, uint32_t size) {
  // The router writes into a one-way block and releases its message, which must not happen to a
  // platform segment.
  if (insidePlatformSegment(message)) return nullptr;
  return queuedOneWayMessage(message, size);
}

uint32_t writerClaims(const InfoPool* pool, const CprbImage& block, uint32_t writer) {
  // These writers carry other processes' blocks, so neither the origin nor the "IS" check below
  // can apply to them.
  if (writer == hubState().processId || isLinkRouterProcess(pool, writer)) return 0;
  if (memcmp(block.orvpc_id, pool->workstationId, 2) != 0) return RC_LK;
  if (block.orvfunct == FUNCTION_IS && block.orvpid_origin != writer) return RC_LK;
  return 0;
}

// Must come before the queue write: a quick server's reply would otherwise meet replyWriter
// without its note.
void noteGiven(const RequestElement* element, uint32_t process) {
  HubState& hub = hubState();
  noteGivenTo(hub.given, hub.pool, *element, process);
}

bool replyWriter(const InfoPool* pool, const RequestElement& element, uint32_t writer) {
  HubState& hub = hubState();
  return mayAnswer(hub.given, pool, element, writer, hub.processId);
}

bool staleRequest(const RequestElement& element, uint32_t message, uint32_t writer) {
  HubState& hub = hubState();
  if (writer == hub.processId) return false;
  // The requester has put another message into the element since it wrote this entry.
  if (writer == element.routing.requesterPid && message != element.routing.message) return true;
  HostPid given = HostPid(givenProcess(hub.given, hub.pool, element));
  // With the request given to live process 40, an entry from 52 is stale and one from 40 is not;
  // once 40 has ended, neither is.
  return given != 0 && writer != given && hostProcessAlive(given);
}

bool writtenHere(uint32_t writer) { return writer == hubState().processId; }

void releaseQueued(uint32_t message) {
  if (ReleaseMessage(message) != 0) HUB_LOG(LOG_PLATFORM, RC_LB);
}

void postRequester(RequestElement& element) {
  HubState& hub = hubState();
  uint32_t event = element.routing.event;
  ptrdiff_t index = &element - hub.pool->elements;
  // An element outside the pool, or one without a noted event, is posted through its own field.
  if (index >= 0 && index < ptrdiff_t(INFOPOOL_ELEMENTS) && hub.elementEvents[index] != 0) {
    event = hub.elementEvents[index];
    if (element.routing.event != event) {
      HUB_LOG(LOG_PLATFORM, RC_BAD_ELEMENT);
      element.routing.event = event;
    }
  }
  uint32_t rc = DosPostEventSem(event);
  // Both codes mean that the event is posted already, so the requester wakes anyway and nothing is
  // logged.
  if (rc != 0 && rc != ERROR_TOO_MANY_POSTS && rc != ERROR_ALREADY_POSTED)
    HUB_LOG(LOG_OS_ERROR, rc);
}
