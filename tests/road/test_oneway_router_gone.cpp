// A one-way request whose router queue has lost its owner: the send fails with 0x01000404
// in the block and as the result, for a notice to "HUB     " and for a server alike.
#include <gtest/gtest.h>

#include <cstring>

#include "portability/queues.h"
#include "runtime/attach.h"
#include "runtime/requests.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testenv.h"

namespace {

PlatformObjects objects;

TEST(OneWayRouterGone, TheSendReportsItsFailure) {
  ASSERT_NO_FATAL_FAILURE(objects.open());
  ASSERT_EQ(attachRegister(objects.created.pool, "OTHERSRV", "7 ", 999, 'S', "OTHERSRV"), 0u);
  ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);
  ASSERT_EQ(DosCloseQueue(objects.router), 0u);  // the router has ended
  const char* servers[] = {"HUB     ", "OTHERSRV"};
  for (const char* server : servers) {
    SCOPED_TRACE(server);
    CPRB block{};
    block.orvfunct = FUNCTION_RESOURCES_UP;
    block.orvverb_type = CALL_STATE_ONE_WAY;
    memcpy(block.orvserver, server, 8);
    memcpy(block.orvresource_origin, "TELLER01", 8);
    EXPECT_EQ(RMTAREQ32(&block, nullptr), apiResult(RC_NOT_LOADED));
    EXPECT_EQ(block.orvretcode, RC_NOT_LOADED);
  }
  objects.close();
}

}  // namespace
