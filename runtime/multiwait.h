// The multi-source wait: "WM" waits for the first ready source of a list, "AA" reports every
// source of a list that is ready now; GETREQ32 waits the same way. A wait holds one of the
// process's waiter slots while it runs and writes its result into a 104-byte result block.
#pragma once
#include <cstdint>
#include "portability/semaphores.h"
#include "runtime/cprb.h"
#include "runtime/request_control.h"
#include "runtime/requests.h"

uint16_t waitFunction(CPRB* block, RequestControl* control);          // "WM"
uint16_t readySourcesFunction(CPRB* block, RequestControl* control);  // "AA"

// Wait modes: what a request item (or, without a list, any element) takes from the queue.
enum WaitMode : uint32_t {
  WAIT_MODE_LIST = 1,         // GETREQ32 with a list: any request, or a match
  WAIT_MODE_REQUESTS = 2,     // GETREQ32 with selector 1
  WAIT_MODE_ANY = 3,          // GETREQ32 with selector 0: a request, or a matching "&&"/"**"
  WAIT_MODE_ONE_WAY = 4,      // "WM" with a list
  WAIT_MODE_NO_LIST = 5,      // "WM" without a list
  WAIT_MODE_READY = 6,        // "AA" with a list
};

constexpr ReturnCode RC_P3 = returnCode('P', '3');  // reply area too small
constexpr ReturnCode RC_P6 = returnCode('P', '6');  // no keyboard or mouse source
constexpr ReturnCode RC_P7 = returnCode('P', '7');  // all waiter slots in use
constexpr uint32_t WAIT_LIST_MAX_BYTES = 1020;

// The wait routine: items of list (count items, or none), the mode, the result block, a time
// limit in ms (-1 none), the caller's mux-wait and a cancel event (0 none). 0 or a code; the
// result is in result, and the message of a one-way element delivered in *message (0 none).
ReturnCode multiWait(const WaitItem* list, uint32_t count, uint32_t mode, CPRB* result,
                     int32_t limitMs, HMUX mux, HEV cancel, uint32_t* message = nullptr);

// The "ES" notice of a supervisor that has ended (0x01000404); returns that code.
ReturnCode platformEndNotice(CPRB* result);

// The "AA" routine: the ready sources of list (or of the process, without one) as 10-byte
// items into area; 0 or a code, *reported the bytes written.
ReturnCode readySources(const WaitItem* list, uint32_t count, uint8_t* area, uint32_t room,
                        uint32_t* reported);

// Reads the element at position of the request queue into block as GETREQ32 hands it over
// (intake.cpp). A one-way element's message is left in *message (0 for a request).
enum DeliverResult { DELIVERED, DELIVER_DROPPED, DELIVER_GONE };
DeliverResult deliverQueued(CPRB* block, uint32_t position, uint32_t* message);
// The block of a one-way message that GETREQ32 handed over is answered: false when the
// message had already gone (its block was handed to GETREQ32 again) or was never handed over.
bool oneWayAnswered(uint32_t message);

// Closes the waiter slots' events (sign-off teardown).
void waitersTeardown();
