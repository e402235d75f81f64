// Child program of the element tests: attaches to the workstation's InfoPool and runs one
// step, printing one line.
//   send PID TEXT: takes a requester element, puts TEXT in a fresh message after the block,
//                  names it in the element, gives it to PID and ends its own view
//                  ("sent ELEMENT MESSAGE GIVE-RC")
//   seq:           advances the pool's sequence counter ("seq N")
//   pid:           its process id ("pid N")
//   elements NAME: how many request elements in use name the server NAME ("elements N")
//   segments:      how many segments of the shared region are allocated ("segments N")
//   message NAME:  the message address of an element in use naming NAME ("message HEX", 0 none)
//   segment HEX:   whether the segment at that address is allocated ("segment 1" or 0)
//   hold MUTEX READY: enters itself in the server table as "POOLHOLD", takes a requester
//                  element, then takes MUTEX ("pool" or "buffer"), posts event READY and
//                  sleeps until killed
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/objects.h"
#include "portability/memory.h"
#include "portability/region.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/elements.h"

namespace {

// A server name blank-padded to 8 characters.
void name8(const char* text, char name[8]) {
  memset(name, ' ', 8);
  memcpy(name, text, std::min<size_t>(strlen(text), 8));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string step = argv[1];
  if (step == "pid") {
    PidRecord self{};
    DosGetPID(&self);
    printf("pid %u\n", self.processId);
    return 0;
  }
  uint32_t address = 0;
  if (DosGetNamedSharedMem(&address, INFOPOOL_NAME, PAG_READ | PAG_WRITE) != 0) return 3;
  InfoPool* pool = static_cast<InfoPool*>(cprb_detail::nativeAddress(address));
  // The pool's mutexes are opened as every attaching process opens them.
  HMTX poolMutex = pool->poolMutex, bufferMutex = pool->bufferMutex;
  if (DosOpenMutexSem(nullptr, &poolMutex) != 0 || DosOpenMutexSem(nullptr, &bufferMutex) != 0)
    return 3;
  elementsUsePool(pool);
  if (step == "seq") {
    printf("seq %u\n", seq_num(&pool->sequence));
  } else if (step == "segments" || (step == "segment" && argc == 3)) {
    HostHandle mapping = hostOpenObject(REGION_CONTROL_NAME, HOST_OBJECT_MAPPING);
    uint64_t size = 0;
    auto* view = static_cast<uint8_t*>(mapping ? hostMapView(mapping, &size, nullptr, false) : nullptr);
    if (!view) return 5;
    const auto* records = reinterpret_cast<const SegmentRecord*>(view);
    const auto* settings = reinterpret_cast<const RegionSettings*>(view + size - sizeof(RegionSettings));
    int count = int((size - sizeof(RegionSettings)) / sizeof(SegmentRecord)), used = 0;
    uint32_t address = step == "segment" ? uint32_t(strtoul(argv[2], nullptr, 16)) : 0;
    bool at = false;
    for (int i = 0; i < count; ++i) {
      if (records[i].state != SEGMENT_ALLOCATED) continue;
      ++used;
      at = at || records[i].start == (address - settings->base) / REGION_UNIT;
    }
    if (step == "segments") printf("segments %d\n", used);
    else printf("segment %d\n", at ? 1 : 0);
  } else if (step == "message" && argc == 3) {
    char name[8];
    name8(argv[2], name);
    uint32_t message = 0;
    for (const RequestElement& element : pool->elements)
      if (element.allocated && memcmp(element.cprb.orvserver, name, 8) == 0) message = element.routing.message;
    printf("message %x\n", message);
  } else if (step == "elements" && argc == 3) {
    char name[8];
    name8(argv[2], name);
    int count = 0;
    for (const RequestElement& element : pool->elements)
      count += element.allocated && memcmp(element.cprb.orvserver, name, 8) == 0;
    printf("elements %d\n", count);
  } else if (step == "send" && argc == 4) {
    uint32_t record[1] = {0};
    if (GaltAllocPool(record, ELEMENT_RANGE_REQUESTER) != 0) return 4;
    uint32_t length = CPRB_LENGTH + uint32_t(strlen(argv[3]));
    uint32_t message = 0;
    if (messageAllocate(&message, length) != 0) return 5;
    auto* bytes = static_cast<uint8_t*>(cprb_detail::nativeAddress(message));
    memcpy(bytes + CPRB_LENGTH, argv[3], strlen(argv[3]));
    auto* element = static_cast<RequestElement*>(cprb_detail::nativeAddress(record[0]));
    PidRecord self{};
    DosGetPID(&self);
    element->routing.requesterPid = self.processId;
    element->routing.messageLength = static_cast<uint16_t>(length);
    element->routing.message = message;
    uint32_t given = messageGive(message, uint32_t(strtoul(argv[2], nullptr, 0)));
    messageRelease(message);
    printf("sent %x %x %u\n", record[0], message, given);
  } else if (step == "hold" && argc == 4) {
    PidRecord self{};
    DosGetPID(&self);
    if (attachRegister(pool, "POOLHOLD", pool->workstationId, self.processId, REGISTER_APPLICATION,
                       "POOLPROB") != 0)
      return 4;
    uint32_t record[1] = {0};
    if (GaltAllocPool(record, ELEMENT_RANGE_REQUESTER) != 0) return 4;
    HMTX held = std::string(argv[2]) == "pool" ? poolMutex : bufferMutex;
    HEV ready = 0;
    if (DosRequestMutexSem(held, SEM_INDEFINITE_WAIT) != 0 || DosOpenEventSem(argv[3], &ready) != 0)
      return 5;
    DosPostEventSem(ready);
    for (;;) pause();
  } else {
    return 2;
  }
  DosFreeMem(pool);
  return 0;
}
