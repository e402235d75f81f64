// Event semaphores a process registers as wait sources ("AS"), each named "S" and a slot
// character for the wait lists, and drops again ("DS"). "AS" and "DS" run under their own
// group mutex; registeredSemaphore may be called from any thread.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "runtime/cprb.h"
#include "runtime/request_control.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_REGISTERED_SEMAPHORES_API ORV_EXPORT
#else
#define ORV_REGISTERED_SEMAPHORES_API
#endif

constexpr uint32_t REGISTERED_SEMAPHORE_SLOTS = 64;

uint16_t addSemaphoreFunction(CPRB* block, RequestControl* control);   // "AS"
uint16_t dropSemaphoreFunction(CPRB* block, RequestControl* control);  // "DS"

// The event semaphore registered in slot 1 to 64 (the item "S" + ('0' + slot)), or 0.
ORV_REGISTERED_SEMAPHORES_API uint32_t registeredSemaphore(uint32_t slot);
