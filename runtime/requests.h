// The request calls of every client and server: RMTREQ32 sends a request and (unless the
// caller asks to collect it later) waits for its reply, GETRPLY32 collects a reply,
// SRVINIT32 attaches a server under its names, GETREQ32 hands a server its next request,
// RMTRPLY32 returns the server's reply, RMTAREQ32 sends one-way. Each returns the low 16 bits of its result code and
// keeps the whole code in the block; any thread may call them.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "runtime/cprb.h"
#include "runtime/request_control.h"

// Inside the library these names are the workers, under symbols of their own; the
// exported forms of the same names (exported_calls.cpp) run them inside a trap frame.
#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_REQUESTS_API
#define ORV_REQUEST_WORKER(name) __asm__("orv_worker_" #name)
#else
#define ORV_REQUESTS_API
#define ORV_REQUEST_WORKER(name)
#endif

// The names record of SRVINIT32: one or more names of 1 to 8 characters separated by ';'
// and ended by a zero byte.
struct ServerNames {
  uint32_t length;    // at least 8
  const char* names;
};

// An awaited (function code, 8-character name) pair of a wait list.
#pragma pack(push, 1)
struct WaitItem {
  uint16_t code;  // as orvfunct
  char name[8];
};
#pragma pack(pop)
static_assert(sizeof(WaitItem) == 10);

// The optional second argument of GETREQ32. With listLength 0 the selector says what is
// taken: 0 any element, 1 requests only.
struct WaitControl {
  uint8_t reserved[8];  // not read
  uint16_t listLength;  // bytes of the WaitItem list
  union {
    const WaitItem* list;
    uintptr_t selector;
  };
};

constexpr uint32_t WAIT_SELECT_ANY = 0;
constexpr uint32_t WAIT_SELECT_REQUESTS = 1;

// Sign-on reply parameter: the library's level text.
constexpr const char* SIGN_ON_LEVEL_TEXT = "600004";

extern "C" {
// control may be null (wait for the reply here). With a ReplyNotification in the control
// the call returns at once and the reply is collected with GETRPLY32 under the reply id it
// writes there.
ORV_REQUESTS_API uint16_t RMTREQ32(CPRB* block, RequestControl* control)
    ORV_REQUEST_WORKER(RMTREQ32);
// control and its ReplyNotification are required.
ORV_REQUESTS_API uint16_t GETRPLY32(CPRB* block, RequestControl* control)
    ORV_REQUEST_WORKER(GETRPLY32);
// first and third are not read; status not 0 reports a failed start and ends the process;
// names may be null (the program name is used).
ORV_REQUESTS_API uint16_t SRVINIT32(uint32_t first, uint32_t status, uint32_t third,
                                    const ServerNames* names) ORV_REQUEST_WORKER(SRVINIT32);
// wait may be null. Failures go into orvservrc.
ORV_REQUESTS_API uint16_t GETREQ32(CPRB* block, WaitControl* wait) ORV_REQUEST_WORKER(GETREQ32);
ORV_REQUESTS_API uint16_t RMTRPLY32(CPRB* block) ORV_REQUEST_WORKER(RMTRPLY32);
// One-way: no reply comes back; control is not read. Failures go into orvretcode (call
// state 3), and for the functions to "HUB     " also into orvservrc. "Z4" to "HUB     "
// arms the one-shot timer with the u16 of its parameter instead of travelling.
ORV_REQUESTS_API uint16_t RMTAREQ32(CPRB* block, RequestControl* control)
    ORV_REQUEST_WORKER(RMTAREQ32);
}
