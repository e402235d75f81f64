// Event semaphores a process registers as wait sources ("AS"), each named "S" and a slot
// character for the wait lists, and drops again ("DS").
#pragma once
#include <cstdint>
#include "runtime/cprb.h"
#include "runtime/request_control.h"

constexpr uint32_t REGISTERED_SEMAPHORE_SLOTS = 64;

uint16_t addSemaphoreFunction(CPRB* block, RequestControl* control);   // "AS"
uint16_t dropSemaphoreFunction(CPRB* block, RequestControl* control);  // "DS"

// The event semaphore registered in slot 1 to 64 (the item "S" + ('0' + slot)), or 0.
uint32_t registeredSemaphore(uint32_t slot);
