// The request calls of a process that is not attached, on a namespace without a platform:
// each refuses with its code where its callers look for it.
#include <gtest/gtest.h>

#include <sys/mman.h>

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

// The record and its text are tested whole: a record whose address field, or a text whose
// end, lies on an unreadable page is refused instead of read.
TEST(Unattached, ANamesRecordOrTextRunningIntoAnUnreadablePageIsRefused) {
  const size_t page = 4096;
  char* pages = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  ServerNames* cut = reinterpret_cast<ServerNames*>(pages + page - 8);
  cut->length = 8;
  EXPECT_EQ(SRVINIT32(1, 0, 0, cut), apiResult(RC_LB));

  char* text = pages + page - 4;
  memcpy(text, "ECHO", 4);  // no terminator before the unreadable page
  ServerNames unterminated{8, text};
  EXPECT_EQ(SRVINIT32(1, 0, 0, &unterminated), apiResult(RC_LB));
  munmap(pages, 2 * page);
}

}  // namespace
