// The request calls of a process that is not attached, on a namespace without a platform:
// each refuses with its code where its callers look for it.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/requests.h"

namespace {

CPRB blockTo(const char* server, const char* code) {
  CPRB block{};
  block.orvfunct = functionCode(code[0], code[1]);
  memcpy(block.orvserver, server, 8);
  memset(block.orvresource_origin, ' ', 8);
  return block;
}

TEST(Unattached, EveryCallRefusesWithItsCodeInItsField) {
  CPRB request = blockTo("ECHO    ", "XY");
  EXPECT_EQ(RMTREQ32(&request, nullptr), 0x0402);
  EXPECT_EQ(request.orvretcode, RC_NOT_ATTACHED);

  ReplyNotification notice{16, {'R', '1'}, 0, 0, 0};
  RequestControl control{12, 0, nullptr, &notice};
  CPRB collect = blockTo("ECHO    ", "XY");
  EXPECT_EQ(GETRPLY32(&collect, &control), 0x0402);
  EXPECT_EQ(collect.orvservrc, RC_NOT_ATTACHED);

  CPRB intake = blockTo("ECHO    ", "XY");
  EXPECT_EQ(GETREQ32(&intake, nullptr), 0x0402);
  EXPECT_EQ(intake.orvservrc, RC_NOT_ATTACHED);
  EXPECT_EQ(intake.orvverb_type, CALL_STATE_RECEIVE);

  CPRB reply = blockTo("ECHO    ", "XY");
  reply.orvverb_type = CALL_STATE_IN_PROGRESS;
  EXPECT_EQ(RMTRPLY32(&reply), 0x0402);
  EXPECT_EQ(reply.orvretcode, RC_NOT_ATTACHED);
  // A block that never came from GETREQ32 is no reply at all.
  CPRB fresh = blockTo("ECHO    ", "XY");
  EXPECT_EQ(RMTRPLY32(&fresh), apiResult(RC_LB));
}

TEST(Unattached, SignOnAndServerStartFindNoPlatform) {
  CPRB signOn = blockTo("HUB     ", "IN");
  EXPECT_EQ(RMTREQ32(&signOn, nullptr), START_NOT_LOADED);
  EXPECT_EQ(signOn.orvretcode, START_NOT_LOADED);
  EXPECT_EQ(SRVINIT32(1, 0, 0, nullptr), START_NOT_LOADED);
  // A names record shorter than 8 bytes is refused before anything else.
  ServerNames shortRecord{7, "ECHO"};
  EXPECT_EQ(SRVINIT32(1, 0, 0, &shortRecord), apiResult(RC_LB));
}

}  // namespace
