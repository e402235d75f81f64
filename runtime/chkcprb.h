// The block check that every request call runs first (`CHKCPRB`) and the pre-send test of
// the send calls. Both only read: a block that fails is never written into, so "LB" for an
// unreachable block is safe to return. The access tests use the portability layer's CHKPTR.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "runtime/codes.h"
#include "runtime/cprb.h"
#include "runtime/request_control.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_CHKCPRB_API ORV_EXPORT
#else
#define ORV_CHKCPRB_API
#endif

// Check types, by caller.
enum CprbCheckType : uint32_t {
  CHECK_SEND = 1,       // RMTREQ32, limit 57,500, the caller's RequestControl or none
  CHECK_REPLY = 2,      // RMTRPLY32, limit 57,606
  CHECK_ONE_WAY = 3,    // RMTAREQ32, limit 57,500
  CHECK_WAIT_LIST = 4,  // the wait-list calls of GETREQ32, limit 57,606
  CHECK_COLLECT = 5,    // GETRPLY32, limit 57,606, RequestControl and ReplyNotification required
};

extern "C" {
// 0 when the block passes; else the code of the first failing test: "LB" (block, control,
// time-out), "L0" (areas longer than limit) or the code of the area that is not readable and
// writable. Areas of length 0 are never looked at.
ORV_CHKCPRB_API uint32_t CHKCPRB(CPRB* block, RequestControl* control, uint32_t limit,
                                 uint32_t checkType);
}

// Run by RMTREQ32 and RMTAREQ32 after CHKCPRB on a readable block: 0x01000608 for a false
// "HUB     " origin, "LB" for a synchronous "&&" or "**", 0x01000C04 for a one-way "Z1" or
// "Z3" registration name without '#' (the caller writes the error-log entry for it).
ORV_CHKCPRB_API ReturnCode checkBeforeSend(const CPRB& block);

// The areas that the current request call of this thread has found readable: its request
// trace reads them without a probe. A CheckedCall spans each request call (nested ones add
// to the outermost); areas are noted only inside one, and forgotten when the outermost ends.
class ORV_CHKCPRB_API CheckedCall {
 public:
  CheckedCall();
  ~CheckedCall();
  CheckedCall(const CheckedCall&) = delete;
  CheckedCall& operator=(const CheckedCall&) = delete;
};
ORV_CHKCPRB_API void noteCheckedArea(const void* address, uint32_t length);
// True inside a call when [address, address + length) lies in an area it has noted.
ORV_CHKCPRB_API bool areaChecked(const void* address, uint32_t length);
