// The one-shot timer of an attached process: "Z4" to "HUB     " arms it, and one "TT" from
// "HUB     " per arming reaches GETREQ32 through the process's own input queue; the answer
// to "TT" re-arms it or stops it. Each test runs in a fresh process, so none sees a timer
// that another one armed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "portability/queues.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/elements.h"
#include "runtime/requests.h"
#include "tests/portability/segtables.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testenv.h"

namespace {

PlatformObjects objects;

// Long enough for a timer of 50 ms to have fired many times over.
constexpr uint32_t QUIET_WAIT_MS = 600;

class OneShotTimer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(objects.open());
    ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);
  }
  static void TearDownTestSuite() { objects.close(); }

  static uint16_t arm(uint16_t value, CPRB* out = nullptr) {
    CPRB block{};
    block.orvfunct = FUNCTION_Z4;
    memcpy(block.orvserver, "HUB     ", 8);
    memset(block.orvresource_origin, ' ', 8);
    block.orvqparml = 2;
    block.orvqparm = &value;
    uint16_t result = RMTAREQ32(&block, nullptr);
    if (out) *out = block;
    return result;
  }

  // A marker one-way notice into this process's own input queue, as the router would.
  static void mark() {
    uint32_t message = 0;
    ASSERT_EQ(messageAllocate(&message, CPRB_LENGTH), RC_OK);
    CprbImage block{};
    block.orvcprblen = CPRB_LENGTH;
    block.orvverb_type = CALL_STATE_ONE_WAY;
    block.orvfunct = functionCode('Q', 'Q');
    memcpy(block.orvresource_origin, "MARKER  ", 8);
    block.orvelement = message;
    memcpy(reinterpret_cast<void*>(uintptr_t(message)), &block, sizeof block);
    ASSERT_EQ(DosWriteQueue(attachState().inputQueue, 3, CPRB_LENGTH, message, 15), 0u);
  }

  static std::string code(const CPRB& block) {
    return {functionFirst(block.orvfunct), functionSecond(block.orvfunct)};
  }

  // The next block GETREQ32 hands over.
  static CPRB next() {
    CPRB block{};
    EXPECT_EQ(GETREQ32(&block, nullptr), 0);
    return block;
  }

  // After a quiet spell the marker comes next: no further "TT" was on its way.
  static void expectNoMoreTimerNotices() {
    DosSleep(QUIET_WAIT_MS);
    mark();
    CPRB block = next();
    EXPECT_EQ(code(block), "QQ");
    RMTRPLY32(&block);
  }

  static uint16_t answer(CPRB* block, uint16_t value) {
    memcpy(block->orvrparm, &value, 2);
    block->orvrepldplen = 2;
    block->orvservrc = 0;
    return RMTRPLY32(block);
  }
};

TEST_F(OneShotTimer, ZeroWithoutATimerAndAnAnswerWithoutATimerGiveP2) {
  CPRB block{};
  EXPECT_EQ(arm(0, &block), apiResult(RC_P2));
  EXPECT_EQ(block.orvservrc, RC_P2);
  EXPECT_EQ(block.orvretcode, RC_P2);
  EXPECT_EQ(block.orvverb_type, CALL_STATE_ONE_WAY);

  uint16_t value = 20, room = 0;
  CPRB notice{};
  notice.orvverb_type = CALL_STATE_IN_PROGRESS;
  notice.orvfunct = FUNCTION_TT;
  memcpy(notice.orvresource_origin, "HUB     ", 8);
  notice.orvqparml = 2;
  notice.orvqparm = &value;
  notice.orvrparml = 2;
  notice.orvrparm = &room;
  EXPECT_EQ(RMTRPLY32(&notice), apiResult(RC_P2));
}

TEST_F(OneShotTimer, OneArmingGivesOneNoticeFromTheSupervisor) {
  ASSERT_EQ(arm(20), 0);
  CPRB block = next();
  EXPECT_EQ(code(block), "TT");
  EXPECT_EQ(std::string(block.orvresource_origin, 8), "HUB     ");
  EXPECT_EQ(std::string(block.orvserver, 8), std::string(attachState().registrationName, 8));
  EXPECT_EQ(block.orvverb_type, CALL_STATE_IN_PROGRESS);
  EXPECT_EQ(block.orvpid_dest, uint16_t(attachState().processId));
  EXPECT_EQ(block.orvpid_origin, uint16_t(attachState().routerOwner));
  EXPECT_EQ(std::string(block.orvpc_id, 2), "7 ");
  ASSERT_EQ(block.orvqparml, 2);
  uint16_t units = 0;
  memcpy(&units, block.orvqparm, 2);
  EXPECT_EQ(units, 20);
  EXPECT_EQ(block.orvrparml, 2);
  // Not answered: the timer stays quiet.
  expectNoMoreTimerNotices();
}

TEST_F(OneShotTimer, AnAnswerReArmsAndZeroStops) {
  ASSERT_EQ(arm(1), 0);
  CPRB first = next();
  ASSERT_EQ(code(first), "TT");
  EXPECT_EQ(answer(&first, 2), 0);
  EXPECT_EQ(first.orvservrc, 0u);
  CPRB second = next();
  ASSERT_EQ(code(second), "TT");
  uint16_t units = 0;
  memcpy(&units, second.orvqparm, 2);
  EXPECT_EQ(units, 2);
  // An answer of other lengths is refused and arms nothing.
  CPRB wrong = second;
  wrong.orvrparml = 1;
  EXPECT_EQ(RMTRPLY32(&wrong), apiResult(RC_LB));
  EXPECT_EQ(wrong.orvretcode, RC_LB);
  EXPECT_EQ(answer(&second, 0), 0);
  expectNoMoreTimerNotices();
  // Once stopped, a "Z4" starts it again; 0 is accepted now that the timer is there.
  ASSERT_EQ(arm(1), 0);
  CPRB third = next();
  EXPECT_EQ(code(third), "TT");
  EXPECT_EQ(arm(0), 0);
}

TEST_F(OneShotTimer, ZeroStopsATimerBeforeItFires) {
  ASSERT_EQ(arm(200), 0);  // ten seconds
  EXPECT_EQ(arm(0), 0);
  expectNoMoreTimerNotices();
}

// A server may still hold the last "TT" when the attachment ends: its block stays.
TEST_F(OneShotTimer, TheBlockOfATTStillHeldOutlivesTheSignOff) {
  ASSERT_EQ(arm(1), 0);
  CPRB tt = next();
  ASSERT_EQ(code(tt), "TT");
  uint32_t block = uint32_t(uintptr_t(tt.orvqparm)) - CPRB_LENGTH;
  ASSERT_NE(RegionTables::get().segmentAt(block), nullptr);
  CPRB signOff{};
  memcpy(signOff.orvserver, "HUB     ", 8);
  memset(signOff.orvresource_origin, ' ', 8);
  signOff.orvfunct = FUNCTION_EJ;
  ASSERT_EQ(RMTREQ32(&signOff, nullptr), 0);
  DosSleep(QUIET_WAIT_MS);  // the timer's thread has ended
  EXPECT_NE(RegionTables::get().segmentAt(block), nullptr);
}

}  // namespace
