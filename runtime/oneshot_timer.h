// The one-shot timer of a process: armed with a count of 50 ms units ("Z4" to "HUB     ",
// a server's answer to "TT" or to the supervisor's "IN"), it writes one "TT" request from
// "HUB     " into the process's own input queue per arming. Guarded by the dispatcher lock.
#pragma once
#include <cstdint>
#include "runtime/codes.h"

constexpr uint32_t ONE_SHOT_UNIT_MS = 50;
constexpr uint32_t ONE_SHOT_STACK = 8192;

// Arms the timer for value x 50 ms; 0 stops a running timer. 0, "P2" (0 with no timer),
// 0x01000402 when the process is not attached (a sign-off's teardown under way), or the
// code of the failed creation of the timer's event, block or thread.
ReturnCode oneShotTimerArm(uint16_t value);
// True while the timer's thread is there (armed or stopped).
bool oneShotTimerRunning();
// Ends the timer's thread (sign-off teardown, detach); the next arming starts it again.
void oneShotTimerTeardown();
