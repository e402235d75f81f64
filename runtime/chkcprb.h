// The block check that every request call runs first (`CHKCPRB`) and the pre-send test of
// the send calls. Both only read: a block that fails is never written into, so "LB" for an
// unreachable block is safe to return. The access tests use the portability layer's CHKPTR.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "orv/requests.h"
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
  CHECK_SEND = ORV_CHECK_SEND,            // RMTREQ32, limit 57,500, the caller's RequestControl or none
  CHECK_REPLY = ORV_CHECK_REPLY,          // RMTRPLY32, limit 57,606
  CHECK_ONE_WAY = ORV_CHECK_ONE_WAY,      // RMTAREQ32, limit 57,500
  CHECK_WAIT_LIST = ORV_CHECK_WAIT_LIST,  // the wait-list calls of GETREQ32, limit 57,606
  CHECK_COLLECT = ORV_CHECK_COLLECT,      // GETRPLY32, limit 57,606, RequestControl and ReplyNotification required
};

// CHKCPRB itself is declared in orv/requests.h.

// Run by RMTREQ32 and RMTAREQ32 after CHKCPRB on a readable block: 0x01000608 for a false
// "HUB     " origin or an origin that names a server of this workstation served by another
// process (a router's platform copy keeps its requester's origin), "LB" for a synchronous
// "&&" or "**", 0x01000C04 for a one-way "Z1" or "Z3" registration name without '#' (the
// caller writes the error-log entry for it).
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
