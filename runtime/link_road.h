// The road between a link router and the servers of its workstation that passes the
// supervisor's router: a request of another workstation written by the link router straight
// into its server's input queue, and the server's reply written straight into the link
// router's reply queue. Whoever delivers a request notes the process it was given to in
// GIVEN.ORV, a segment the supervisor makes beside the pool; the router and the link routers
// judge by it who may answer (mayAnswer), so a reply passing the router is held to the
// router's check. Used by the supervisor, the link routers and the reply call; each handle
// is this process's own, opened once and kept.
#pragma once
#include <atomic>
#include <cstdint>
#include "host/export.h"
#include "runtime/infopool.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_LINK_ROAD_API ORV_EXPORT
#else
#define ORV_LINK_ROAD_API
#endif

constexpr const char* GIVEN_REQUESTS_NAME = "\\SHAREMEM\\GIVEN.ORV";

// Per element, the request it held when it was last given to a process: its sequence
// number (high half) and that process; 0 never given.
#pragma pack(push, 1)
struct GivenRequests {
  uint32_t note[INFOPOOL_ELEMENTS];
};
#pragma pack(pop)
static_assert(sizeof(GivenRequests) == 2000);

// The segment as this process maps it: the supervisor's own from its creation, otherwise
// mapped at the first call and kept; null when the workstation has none.
ORV_LINK_ROAD_API void givenRequestsUse(GivenRequests* created);
ORV_LINK_ROAD_API GivenRequests* givenRequests();

// Notes that the request in element is given to process, before it is written into that
// process's queue.
ORV_LINK_ROAD_API void noteGivenTo(GivenRequests* given, const InfoPool* pool, const RequestElement& element,
                 uint32_t process);
// The process the request now in element was last given to; 0 when not noted.
ORV_LINK_ROAD_API uint32_t givenProcess(const GivenRequests* given, const InfoPool* pool, const RequestElement& element);

// True when writer may answer the request in element, read by process self: self; the
// process the request was given to; once that process has ended, whoever met its end and
// completed the request; for a request given to nobody, a communication server that is
// its requester (a re-issue it could not send).
ORV_LINK_ROAD_API bool mayAnswer(const GivenRequests* given, const InfoPool* pool, const RequestElement& element,
               uint32_t writer, uint32_t self);

// True when process is one of the registered link routers.
ORV_LINK_ROAD_API bool isLinkRouterProcess(const InfoPool* pool, uint32_t process);

// The reply queue of the link router in this process, made once (0, or the code of its
// creation), and its name for process.
ORV_LINK_ROAD_API uint32_t linkReplyQueueCreate(uint32_t* queue);
ORV_LINK_ROAD_API void linkReplyQueueName(char* name, uint32_t process);

// This process's handle of the input queue of server process, or of the reply queue of
// link router process: opened at the first use and kept; 0 when it cannot be opened. A
// write that finds the owner gone (337) is followed by forgetQueue, so that a later process
// of the same id is opened afresh.
ORV_LINK_ROAD_API uint32_t serverInputQueue(uint32_t process);
ORV_LINK_ROAD_API uint32_t linkReplyQueue(uint32_t process);
ORV_LINK_ROAD_API void forgetQueue(uint32_t handle);
