// Request trace records of the router and the supervisor thread, written through the
// runtime's trace client at HUB's own /T: level (nothing while it is 0).
#pragma once
#include <cstdint>
#include "runtime/cprb.h"
#include "runtime/infopool.h"

// Call kinds of the request trace.
constexpr uint32_t TRACE_ROUTER = 4;
constexpr uint32_t TRACE_SUPERVISOR = 5;

void hubTraceBlock(uint32_t callKind, uint32_t callPoint, const CprbImage* block);
inline void hubTraceElement(uint32_t callKind, uint32_t callPoint, const RequestElement* element) {
  hubTraceBlock(callKind, callPoint, &element->cprb);
}
