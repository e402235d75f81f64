// The trace and log client of every process: ORVTRACE32 appends a record (64-byte header and
// the caller's data) to the trace pool (class 'T') or to the log pool and the trace pool
// (any other class) under the pools' named mutexes; OrvTraceCprb writes the request trace
// of the request calls. Records are dropped with 0 while no trace writer runs; a watcher
// thread detaches the process when the writer ends. ORVWINNT exports these.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "orv/trace.h"
#include "runtime/cprb.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_TRACE_API ORV_EXPORT
#else
#define ORV_TRACE_API
#endif

constexpr uint16_t TRACE_ITEM_SIZE = ORV_TRACE_ITEM_SIZE;
constexpr char TRACE_CLASS_TRACE = 'T';
constexpr char TRACE_CLASS_ERROR = 'E';
constexpr char TRACE_CLASS_FATAL = 'F';
constexpr const char* TRACE_PRODUCT = "ZAVEL/NT";
constexpr const char* TRACE_LEVEL_TEXT = " 600";

// TraceItem is the public one (orv/trace.h).

// Results of ORVTRACE32.
constexpr uint16_t TRACE_OK = ORV_TRACE_OK;
constexpr uint16_t TRACE_POOLS_STOPPED = ORV_TRACE_POOLS_STOPPED;
constexpr uint16_t TRACE_REFUSED = ORV_TRACE_REFUSED;
constexpr uint16_t TRACE_BAD_SIZE = ORV_TRACE_BAD_SIZE;
constexpr uint16_t TRACE_TIMEOUT = ORV_TRACE_TIMEOUT;
constexpr uint16_t TRACE_SYSTEM_ERROR = ORV_TRACE_SYSTEM_ERROR;  // plus the system's error number

// The descriptor a request call hands to OrvTraceCprb.
constexpr uint16_t CPRB_TRACE_CALL_SIZE = 20;
struct CprbTraceCall {
  uint16_t size;  // CPRB_TRACE_CALL_SIZE
  uint8_t callKind;
  uint8_t callPoint;
  uint32_t blockLength;  // CPRB_LENGTH
  const CPRB* block;
};
static_assert(offsetof(CprbTraceCall, callKind) == 2);
static_assert(offsetof(CprbTraceCall, callPoint) == 3);
static_assert(offsetof(CprbTraceCall, blockLength) == 4);

// Call kinds and the call points in use.
constexpr uint8_t TRACE_KIND_REQUESTER = 1;
constexpr uint8_t TRACE_KIND_ONE_WAY = 2;
constexpr uint8_t TRACE_KIND_SERVER = 3;
constexpr uint8_t TRACE_KIND_ROUTER = 4;
constexpr uint8_t TRACE_KIND_SUPERVISOR = 5;
constexpr uint8_t TRACE_POINT_ENTRY = 1;
constexpr uint8_t TRACE_POINT_HANDED_OVER = 2;
constexpr uint8_t TRACE_POINT_WAIT_ENTRY = 3;
constexpr uint8_t TRACE_POINT_RETURN = 129;
constexpr uint8_t TRACE_POINT_REPLY_ENTRY = 130;
constexpr uint8_t TRACE_POINT_REPLY_RETURN = 131;

// The data of a request trace record, blank-filled.
constexpr uint32_t CPRB_TRACE_TEXT_LENGTH = 328;
constexpr uint32_t CPRB_TRACE_AREA_BYTES = 26;

extern "C" {
// ORVTRACE32 is declared in orv/trace.h.
// The request trace at one call point: the result of ORVTRACE32, or 0 when nothing is traced.
ORV_TRACE_API uint16_t OrvTraceCprb(const CprbTraceCall* call);
}

// Lets go of the pools: the process's clean-up at its end and the sign-off call it.
ORV_TRACE_API void traceDetach();
// True while the process is attached to the pools.
ORV_TRACE_API bool traceAttached();
// The request-trace flag: set and cleared by the dispatcher thread on the "&&" and "**"
// notices that name "ORVTRACW".
ORV_TRACE_API void traceSetRequestTrace(bool on);
// The supervisor's request trace: as OrvTraceCprb without the request-trace flag, at the
// supervisor's own trace level.
ORV_TRACE_API uint16_t traceCprbAtLevel(const CprbTraceCall* call, uint16_t traceLevel);
// Builds the 328-byte request trace text of a block (no terminator).
ORV_TRACE_API void cprbTraceText(const CPRB* block, uint16_t traceLevel, char* text);
