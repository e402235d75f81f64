// What the supervisor's two threads share inside HUB: the pool and buffer it created, its
// queues, the platform semaphores and the router's stop flag. Filled by the start-up before
// the router and the supervisor thread read it; only the stop flag changes afterwards.
#pragma once
#include <atomic>
#include <cstdint>
#include "runtime/infopool.h"
#include "runtime/link_road.h"

constexpr const char* SUPERVISOR_NAME = "HUB     ";
constexpr const char* SUPERVISOR_QUEUE_NAME = "\\QUEUES\\ZAVEL\\HUB.ORV";
constexpr const char* INIT_EVENT_NAME = "\\SEM32\\ORVINIT";

struct HubState {
  InfoPool* pool = nullptr;
  void* sriuBuffer = nullptr;
  uint32_t processId = 0;        // this process's platform process id
  uint32_t routerQueue = 0;      // "\QUEUES\ZAVEL\ROUTER.ORV", read by the router
  uint32_t supervisorQueue = 0;  // "\QUEUES\ZAVEL\HUB.ORV", read by the supervisor thread
  uint32_t platformMutex = 0;    // "\SEM32\ORVINREQ"
  uint32_t initEvent = 0;        // "\SEM32\ORVINIT"
  uint16_t traceLevel = 0;       // the /T: switch
  std::atomic<bool> stopRouter{false};
  std::atomic<bool> ending{false};  // the router has ended: the queues close
  std::atomic<bool> supervisorDone{false};  // the supervisor thread has left its loop
  // Each element's event as the pool was made with it: the pool's field is any process's to
  // write, so the supervisor posts its own copy and puts the field right (postRequester).
  uint32_t elementEvents[INFOPOOL_ELEMENTS] = {};
  // Each element's request as it was last given to a process (GIVEN.ORV, which the link
  // routers note in too when they pass the router). The element's own fields are any
  // process's to write; the router judges who may answer by these notes (replyWriter).
  GivenRequests* given = nullptr;
};

HubState& hubState();

// The 32-bit shared address of p and back.
inline uint32_t sharedAddressOf(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
template <typename T>
inline T* sharedPointer(uint32_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
