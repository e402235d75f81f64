// The roads between a link router and the processes of its workstation that pass the
// supervisor's router: a request of another workstation written by the link router straight
// into its server's input queue, and the server's reply written straight into the link
// router's carry queue, as are the requests and one-way requests of requesters here for the
// workstations it reaches. Whoever delivers a request notes the process it was given to in
// GIVEN.ORV, a segment the supervisor makes beside the pool; the router and the link routers
// judge by it who may answer (mayAnswer), so a reply passing the router is held to the
// router's check. Used by the supervisor, the link routers and the reply call; each handle
// is this process's own, opened once and kept.
#pragma once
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

// True when the supervisor's router must see a request or a one-way request that could
// pass it: it traces, or access control asks it to judge the request's claims.
ORV_LINK_ROAD_API bool routerPartWanted(const InfoPool* pool);
// Writes a requester's request (word ROUTER_REQUEST: message, element) or one-way request
// (ROUTER_ONE_WAY: size, message) for another workstation straight into the carry queue of
// link router process, when the router's part is not wanted: true when it was written.
ORV_LINK_ROAD_API bool carryPastRouter(uint32_t router, uint32_t word, uint32_t length, uint32_t address);

// True when process is one of the registered link routers.
ORV_LINK_ROAD_API bool isLinkRouterProcess(const InfoPool* pool, uint32_t process);

// The carry queue of the link router in this process, made once (0, or the code of its
// creation), and its name for process. Servers here write their replies to the requests it
// re-issued into it, and requesters here their requests and one-way requests for the
// workstations it reaches.
ORV_LINK_ROAD_API uint32_t linkCarryQueueCreate(uint32_t* queue);
ORV_LINK_ROAD_API void linkCarryQueueName(char* name, uint32_t process);

// This process's handle of the input queue of server process, or of the carry queue of
// link router process: opened at the first use and kept; 0 when it cannot be opened. A
// write that finds the owner gone (337) is followed by forgetQueue, so that a later process
// of the same id is opened afresh.
ORV_LINK_ROAD_API uint32_t serverInputQueue(uint32_t process);
ORV_LINK_ROAD_API uint32_t linkCarryQueue(uint32_t process);
ORV_LINK_ROAD_API void forgetQueue(uint32_t handle);
// Writes into a queue opened so, at the priority of messages, and forgets the handle when
// the owner is gone (337): the write's code.
ORV_LINK_ROAD_API uint32_t writeKeptQueue(uint32_t queue, uint32_t word, uint32_t length, uint32_t address);
