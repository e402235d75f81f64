/* The trace and log client of ORVWINNT: ORVTRACE32 appends a record (the 64-byte header the
 * library makes and the caller's data) to the trace pool (class 'T') or to the log pool and
 * the trace pool (any other class). Records are dropped with 0 while no trace writer runs.
 * Any thread may call it. */
#ifndef ORV_TRACE_H
#define ORV_TRACE_H

#include "orv/abi.h"

#define ORV_TRACE_ITEM_SIZE ((uint16_t)38)

/* Results of ORVTRACE32. */
#define ORV_TRACE_OK ((uint16_t)0)
#define ORV_TRACE_POOLS_STOPPED ((uint16_t)2)
#define ORV_TRACE_REFUSED ((uint16_t)6)
#define ORV_TRACE_BAD_SIZE ((uint16_t)8)
#define ORV_TRACE_TIMEOUT ((uint16_t)258)
#define ORV_TRACE_SYSTEM_ERROR ((uint16_t)1000) /* plus the system's error number */

/* Filled by the caller in its own memory. The documented size stays 38 (the data address
 * is a native pointer here, so the block itself is larger). */
typedef struct TraceItem {
  uint16_t size; /* ORV_TRACE_ITEM_SIZE */
  char function[3];
  char event;
  char bucket;
  char recordClass; /* 'T' trace; 'E', 'F' and others also go to the log pool */
  char formatNumber[4];
  char notUsed[4];
  uint32_t returnCode;
  char product[8];
  char level[4];
  uint16_t dataLength;
  const void* data;
} TraceItem;
ORV_STATIC_ASSERT(sizeof(TraceItem) == 48, "TraceItem size");
ORV_STATIC_ASSERT(offsetof(TraceItem, function) == 2, "TraceItem function");
ORV_STATIC_ASSERT(offsetof(TraceItem, event) == 5, "TraceItem event");
ORV_STATIC_ASSERT(offsetof(TraceItem, bucket) == 6, "TraceItem bucket");
ORV_STATIC_ASSERT(offsetof(TraceItem, recordClass) == 7, "TraceItem recordClass");
ORV_STATIC_ASSERT(offsetof(TraceItem, formatNumber) == 8, "TraceItem formatNumber");
ORV_STATIC_ASSERT(offsetof(TraceItem, notUsed) == 12, "TraceItem notUsed");
ORV_STATIC_ASSERT(offsetof(TraceItem, returnCode) == 16, "TraceItem returnCode");
ORV_STATIC_ASSERT(offsetof(TraceItem, product) == 20, "TraceItem product");
ORV_STATIC_ASSERT(offsetof(TraceItem, level) == 28, "TraceItem level");
ORV_STATIC_ASSERT(offsetof(TraceItem, dataLength) == 32, "TraceItem dataLength");
ORV_STATIC_ASSERT(offsetof(TraceItem, data) == 40, "TraceItem data");

ORV_BEGIN_DECLS

/* ORV_TRACE_OK written or dropped, ORV_TRACE_POOLS_STOPPED the pools stopped running,
 * ORV_TRACE_REFUSED a pool refused the record, ORV_TRACE_BAD_SIZE an item size other than
 * 38, ORV_TRACE_TIMEOUT the log pool's mutexes not free within 1000 ms, 128 or 129 written
 * after a log-pool mutex was found abandoned, ORV_TRACE_SYSTEM_ERROR + the system's error
 * number otherwise. reserved is not read. */
ORV_API uint16_t ORVTRACE32(const TraceItem* item, void* reserved);

ORV_END_DECLS

#endif
