// Request trace records of HUB (see hub_trace.h).
#include "supervisor/hub_trace.h"

#include "runtime/trace_client.h"
#include "supervisor/hub_state.h"

void hubTraceBlock(uint32_t callKind, uint32_t callPoint, const CprbImage* block) {
  uint16_t level = hubState().traceLevel;
  // The level is tested first, so that an untraced request costs no conversion of its block. The
  // native copy lives on the stack, for this call alone.
  if (level == 0) return;
  CPRB native;
  cprbFromImage(*block, &native);
  CprbTraceCall call{CPRB_TRACE_CALL_SIZE, static_cast<uint8_t>(callKind),
                     static_cast<uint8_t>(callPoint), CPRB_LENGTH, &native};
  traceCprbAtLevel(&call, level);
}
