// The trace and log client (see trace_client.h).
#include "runtime/trace_client.h"

uint16_t ORVTRACE32(const TraceItem* item, void*) {
  if (!item || item->size != TRACE_ITEM_SIZE) return TRACE_BAD_SIZE;
  return TRACE_OK;  // no trace writer: the record is dropped
}

uint16_t OrvTraceCprb(const CprbTraceCall*) { return 0; }
void traceDetach() {}
bool traceAttached() { return false; }
void traceSetRequestTrace(bool) {}
uint16_t traceCprbAtLevel(const CprbTraceCall*, uint16_t) { return 0; }
void cprbTraceText(const CPRB*, uint16_t, char*) {}
