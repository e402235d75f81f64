// The keypad sequence: "AR" prompts on the operator panel and arms the process's one-shot
// timer ("Z4"); each tick ("TT") reads the ports and tells the rows of a port whose key was
// pressed with "Z5". The timer stops once no port is armed.
#pragma once
#include <cstdint>

#include "runtime/cprb.h"

constexpr uint16_t AR_TICKS = 10;  // 500 ms

// The one-way send of the supervisor requests; replaceable so a test can watch them.
using OneWaySender = uint16_t (*)(CPRB* block);
OneWaySender& oneWaySender();

// "Z4" with the tick count: 0 or 0x0505; on success the current port's timer flag is set.
uint16_t setTimer(uint16_t ticks);
// Clears the port's timer flag and tells the workstation the sequence ended.
void cancelTimer(unsigned port, const char* workstation);

uint16_t AR_request();
uint16_t TT_request();
