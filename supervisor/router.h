// The router: HUB's main thread after the start-up. It reads "\QUEUES\ZAVEL\ROUTER.ORV" and
// carries each request, reply and one-way request to the input queue of its target process
// on this workstation, applies the access control and posts a requester's element event
// when its reply is there. Only the router thread reads the router queue.
#pragma once
#include <cstdint>
#include "runtime/infopool.h"

// RouterRequestCode: the request word of an element on the router queue.
constexpr uint32_t ROUTER_REQUEST = 1;
constexpr uint32_t ROUTER_REPLY = 2;
constexpr uint32_t ROUTER_ONE_WAY = 3;
constexpr uint32_t ROUTER_WAKE_UP = 4;

// Runs until the stop flag is set and the wake-up element has been read.
void RouterLoop();
// Queues the wake-up element (code 4, one blank); the stop hook sets the flag first.
void WakeRouter();
// Completes element as a reply: to the supervisor thread, or the requester's event.
void RouteReply(RequestElement* element, uint32_t message, uint32_t priority);

// The access control of a request that writerPid put on the router queue: 0 allowed, else
// the return code to answer it with. A request of this workstation is judged by the entry of
// the process that wrote it, not by the origin its block claims.
uint32_t CheckAccess(const InfoPool* pool, const RequestElement* element, uint32_t writerPid);
