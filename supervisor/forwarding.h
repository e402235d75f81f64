// The forwarding request "SD": a request, a reply or a one-way request for another
// workstation, or a notice of the supervisor, carried to a communication server in an
// element of the router's range. Used by the router and the supervisor thread.
#pragma once
#include <cstdint>
#include "runtime/infopool.h"

// What an "SD" carries: the kind (ELEMENT_REQUEST, _REPLY, _ONE_WAY, or 0 for a notice of
// the supervisor), the carried element for a request (null otherwise), the message with its
// length, the workstation id of the request parameter, and the priority of the element it
// carries on, so that a forwarded request keeps its place among the notices.
struct Forwarding {
  uint8_t kind;
  RequestElement* carried;
  uint32_t message;
  uint32_t length;
  const char* workstationId;
  uint16_t sequence;   // those of the carried element; of the message's head when none
  uint32_t loadStamp;
  uint32_t priority;
  // A reply the platform gave (its server ended) whose message this process could not
  // write: its return code, which the communication server puts into the reply it carries.
  uint32_t platformCode = 0;
};

// The communication server that reaches workstationId: lanRouter for route 'L', otherRouter
// otherwise (a workstation not in the table counts as 'N'); NO_ROUTER when none is set.
uint16_t communicationServerFor(const InfoPool* pool, const char* workstationId);
// The workstation entry of id, null when the table has none.
WorkstationEntry* workstationEntry(InfoPool* pool, const char* id);

// Writes the "SD" for what into the request queue of the communication server at index
// server: 0, or the failure of the write (337: its queue has gone), in which case the
// "SD" element is freed again. No server at that index counts as 337.
uint32_t sendForwarding(uint16_t server, const Forwarding& what);
