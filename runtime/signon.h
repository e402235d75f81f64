// The supervisor functions of the request path that the library carries out in the
// caller's own process: the sign-on "IN" and the sign-off "EJ" to "HUB     ", and the
// notices a process sends the supervisor itself ("IS" after an attach, "**" for a name it
// gives up), each one a one-way message through the router queue.
#pragma once
#include <cstdint>
#include "runtime/codes.h"
#include "runtime/cprb.h"
#include "runtime/infopool.h"
#include "runtime/oneway.h"

// Announces this process's registration name to the supervisor ("IS").
ReturnCode announceAttach();

// The resource-gone notice of an entry of this process: marked not active, "**" sent.
ReturnCode announceGone(ServerEntry& entry, bool atExit);

// "IN" to "HUB     ": attaches as an application; the result (a start-up number or 0).
uint32_t signOn(CPRB* block);
// "EJ" to "HUB     ": the sign-off function under the platform mutex; 0, 69 or a code.
uint32_t signOff(CPRB* block);
// The sign-off of a stale registration (origin = the registration name).
bool signOffInProcess();
