// The request calls of every client and server: RMTREQ32 sends a request and (unless the
// caller asks to collect it later) waits for its reply, GETRPLY32 collects a reply,
// SRVINIT32 attaches a server under its names, GETREQ32 hands a server its next request,
// RMTRPLY32 returns the server's reply, RMTAREQ32 sends one-way. Each returns the low 16 bits of its result code and
// keeps the whole code in the block; any thread may call them. The blocks, codes and
// exported calls are the public ones (orv/requests.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include "orv/requests.h"
#include "runtime/cprb.h"
#include "runtime/request_control.h"

constexpr uint32_t WAIT_SELECT_ANY = ORV_WAIT_SELECT_ANY;
constexpr uint32_t WAIT_SELECT_REQUESTS = ORV_WAIT_SELECT_REQUESTS;

// Sign-on reply parameter: the library's level text.
constexpr const char* SIGN_ON_LEVEL_TEXT = "600004";

// Inside the library the "32" names are the workers, under symbols of their own; the
// exported forms of the same names (exported_calls.cpp) run them inside a trap frame.
// Every other program has the exported forms from orv/requests.h.
#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_REQUEST_WORKER(name) __asm__("orv_worker_" #name)

extern "C" {
// control may be null (wait for the reply here). With a ReplyNotification in the control
// the call returns at once and the reply is collected with GETRPLY32 under the reply id it
// writes there.
uint16_t RMTREQ32(CPRB* block, RequestControl* control) ORV_REQUEST_WORKER(RMTREQ32);
// control and its ReplyNotification are required.
uint16_t GETRPLY32(CPRB* block, RequestControl* control) ORV_REQUEST_WORKER(GETRPLY32);
// first and third are not read; status not 0 reports a failed start and ends the process;
// names may be null (the program name is used).
uint16_t SRVINIT32(uint32_t first, uint32_t status, uint32_t third, const ServerNames* names)
    ORV_REQUEST_WORKER(SRVINIT32);
// wait may be null. Failures go into orvservrc.
uint16_t GETREQ32(CPRB* block, WaitControl* wait) ORV_REQUEST_WORKER(GETREQ32);
uint16_t RMTRPLY32(CPRB* block) ORV_REQUEST_WORKER(RMTRPLY32);
// One-way: no reply comes back; control is not read. Failures go into orvretcode (call
// state 3), and for the functions to "HUB     " also into orvservrc. "Z4" to "HUB     "
// arms the one-shot timer with the u16 of its parameter instead of travelling.
uint16_t RMTAREQ32(CPRB* block, RequestControl* control) ORV_REQUEST_WORKER(RMTAREQ32);
}
#endif
