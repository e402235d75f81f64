// RMTAREQ32 inside one attached process whose test stands in for the router: the checks
// of the functions to "HUB     " with their codes in the block, the one-way message as it
// lies on the router queue (block, parameter and data in one shared block; the test's
// process is the router's, so only a message to itself stays mapped for it), a blank
// server without a process id that goes to "HUB     ", the routing failures, and the origin
// names a process may send under.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "portability/queues.h"
#include "runtime/attach.h"
#include "runtime/elements.h"
#include "runtime/requests.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testenv.h"

namespace {

PlatformObjects objects;
CreatedPool& created = objects.created;

struct Queued {
  uint32_t requestWord = 0, length = 0, address = 0;
  const CprbImage* block() const { return reinterpret_cast<const CprbImage*>(uintptr_t(address)); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(uintptr_t(address)); }
};

class OneWay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(objects.open());
    ASSERT_EQ(attachRegister(created.pool, "OTHERSRV", "7 ", 999, 'S', "OTHERSRV"), 0u);
    ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);
    while (routed().requestWord != 0) {
    }  // the attach's "IS"
  }
  static void TearDownTestSuite() { objects.close(); }

  static CPRB blockTo(const char* server, const char* code) {
    CPRB block{};
    block.orvfunct = functionCode(code[0], code[1]);
    memcpy(block.orvserver, server, 8);
    memcpy(block.orvresource_origin, "TELL####", 8);
    return block;
  }

  // The next element of the router queue, or a zero request word when it is empty.
  static Queued routed() {
    Queued q;
    RequestData request{};
    uint8_t priority = 0;
    if (DosReadQueue(objects.router, &request, &q.length, &q.address, 0, QUE_NOWAIT, &priority,
                     0) == 0)
      q.requestWord = request.requestWord;
    return q;
  }
};

TEST_F(OneWay, FunctionsToTheSupervisorCheckTheirLengths) {
  static uint8_t area[16] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    const char* code;
    uint16_t parameter, data, replyData;
    uint8_t flags;
    ReturnCode expected;
  };
  const Case cases[] = {
      {"Z4 with request data", "Z4", 2, 1, 0, 0, RC_UNEXPECTED_DATA},
      {"Z4 with reply data", "Z4", 2, 0, 1, 0, RC_UNEXPECTED_DATA},
      {"Z4 with a 1-byte parameter", "Z4", 1, 0, 0, 0, RC_PARAMETER_SHORT},
      {"Z5 with request data", "Z5", 3, 1, 0, 0, RC_UNEXPECTED_DATA},
      {"Z5 with a 2-byte parameter", "Z5", 2, 0, 0, 0, RC_PARAMETER_SHORT},
      {"Z1 with 5 bytes of data", "Z1", 0, 5, 0, 0, RC_UNEXPECTED_DATA},
      {"Z3 with 5 bytes of data", "Z3", 0, 5, 0, 0, RC_UNEXPECTED_DATA},
      {"Z7 with 6 bytes of data", "Z7", 0, 6, 0, 0, RC_UNEXPECTED_DATA},
      {"a function the supervisor does not take", "XY", 0, 0, 0, 0, RC_P1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CPRB block = blockTo("HUB     ", c.code);
    block.orvqparml = c.parameter;
    block.orvqparm = area;
    block.orvqdatal = c.data;
    block.orvqdata = area;
    block.orvrdatal = c.replyData;
    block.orvrdata = area;
    block.orv_flags = c.flags;
    EXPECT_EQ(RMTAREQ32(&block, nullptr), apiResult(c.expected));
    EXPECT_EQ(block.orvretcode, c.expected);
    EXPECT_EQ(block.orvservrc, c.expected);
    EXPECT_EQ(block.orvverb_type, CALL_STATE_ONE_WAY);
  }
  EXPECT_EQ(routed().requestWord, 0u);  // none of them travelled

  // The block check and the pre-send test come first.
  CPRB block = blockTo("HUB     ", "Z1");
  memcpy(block.orvresource_origin, "HUB     ", 8);
  EXPECT_EQ(RMTAREQ32(&block, nullptr), apiResult(RC_FALSE_SUPERVISOR));
  EXPECT_EQ(block.orvretcode, RC_FALSE_SUPERVISOR);
  block = blockTo("HUB     ", "Z1");
  memcpy(block.orvresource_origin, "PRINTER1", 8);
  block.orvverb_type = CALL_STATE_ONE_WAY;
  block.orvqdatal = 6;
  block.orvqdata = area;
  EXPECT_EQ(RMTAREQ32(&block, nullptr), apiResult(RC_BAD_NAME_OR_LENGTHS));
  EXPECT_EQ(RMTAREQ32(nullptr, nullptr), apiResult(RC_LB));
}

TEST_F(OneWay, AMessageCarriesBlockParameterAndData) {
  std::vector<uint8_t> parameter = {'P', 'A', 'R'}, data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3);
  CPRB block = blockTo("OTHERSRV", "OW");
  block.orvqparml = uint16_t(parameter.size());
  block.orvqparm = parameter.data();
  block.orvqdatal = uint16_t(data.size());
  block.orvqdata = data.data();
  block.orvpid_dest = uint16_t(attachState().processId);
  EXPECT_EQ(RMTAREQ32(&block, nullptr), 0);
  EXPECT_EQ(block.orvretcode, 0u);
  EXPECT_EQ(block.orvverb_type, CALL_STATE_ONE_WAY);

  Queued q = routed();
  ASSERT_EQ(q.requestWord, 3u);
  ASSERT_EQ(q.length, CPRB_LENGTH + parameter.size() + data.size());
  const CprbImage& image = *q.block();
  EXPECT_EQ(image.orvfunct, functionCode('O', 'W'));
  EXPECT_EQ(image.orvverb_type, CALL_STATE_ONE_WAY);
  EXPECT_EQ(image.orvlevel, CPRB_LEVEL);
  EXPECT_EQ(image.orvcprblen, CPRB_LENGTH);
  EXPECT_TRUE(image.orv_flags & CPRB_FLAG_PLATFORM_COPY);
  EXPECT_EQ(std::string(image.orvserver, 8), "OTHERSRV");
  EXPECT_EQ(std::string(image.orvpc_id, 2), "7 ");
  EXPECT_EQ(std::string(image.orvdest_pc_id, 2), "7 ");
  EXPECT_EQ(image.orvpid_origin, uint16_t(attachState().processId));
  EXPECT_EQ(uint32_t{image.orvelement}, q.address);  // packed fields read as copies
  EXPECT_EQ(uint32_t{image.orvqparm}, q.address + CPRB_LENGTH);
  EXPECT_EQ(uint32_t{image.orvqdata}, q.address + CPRB_LENGTH + parameter.size());
  EXPECT_EQ(memcmp(q.bytes() + CPRB_LENGTH, parameter.data(), parameter.size()), 0);
  EXPECT_EQ(memcmp(q.bytes() + CPRB_LENGTH + parameter.size(), data.data(), data.size()), 0);
  EXPECT_EQ(messageRelease(q.address), 0u);
}

TEST_F(OneWay, ABlankServerWithoutProcessGoesToTheSupervisor) {
  const char* blanks[] = {"        ", "\0\0\0\0\0\0\0\0"};
  for (const char* name : blanks) {
    CPRB block = blockTo(name, "&&");
    block.orvverb_type = CALL_STATE_ONE_WAY;
    EXPECT_EQ(RMTAREQ32(&block, nullptr), 0);
    EXPECT_EQ(std::string(block.orvserver, 8), "HUB     ");
    Queued q = routed();
    ASSERT_EQ(q.requestWord, 3u);
    EXPECT_EQ(std::string(q.block()->orvserver, 8), "HUB     ");
    EXPECT_EQ(q.block()->orvpid_dest, uint16_t(attachState().routerOwner));
    EXPECT_EQ(std::string(q.block()->orvdest_pc_id, 2), "7 ");
    EXPECT_EQ(messageRelease(q.address), 0u);
  }
  // With a process id it is no supervisor's: no server of that name, no router.
  CPRB block = blockTo("        ", "XY");
  block.orvpid_dest = 999;
  EXPECT_EQ(RMTAREQ32(&block, nullptr), apiResult(RC_LE));
  EXPECT_EQ(block.orvretcode, RC_LE);
  EXPECT_EQ(routed().requestWord, 0u);
}

TEST_F(OneWay, RoutingFailuresToOtherWorkstations) {
  InfoPool& pool = *created.pool;
  CPRB block = blockTo("FARAWAY ", "XY");
  memcpy(block.orvdest_pc_id, "0D", 2);
  EXPECT_EQ(RMTAREQ32(&block, nullptr), apiResult(RC_LE));
  pool.lanRouter = 0;
  pool.workstationCount = 1;
  memcpy(pool.workstations[0].id, "0B", 2);
  pool.workstations[0].up = 0;
  const struct {
    const char* workstation;
    ReturnCode code;
  } cases[] = {{"0D", RC_L3}, {"0B", RC_L2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workstation);
    block = blockTo("FARAWAY ", "XY");
    memcpy(block.orvdest_pc_id, c.workstation, 2);
    EXPECT_EQ(RMTAREQ32(&block, nullptr), apiResult(c.code));
    EXPECT_EQ(block.orvretcode, c.code);
    EXPECT_EQ(block.orvverb_type, CALL_STATE_ONE_WAY);
  }
  pool.lanRouter = NO_ROUTER;
  EXPECT_EQ(routed().requestWord, 0u);
}

// A block may carry as its origin a name of this workstation only when this process serves
// it (or nobody does): another process's server is known to its partners by that name.
TEST_F(OneWay, AnOriginNamingAnotherProcesssServerIsRefused) {
  InfoPool& pool = *created.pool;
  uint32_t self = attachState().processId & 0xFFFF;
  // Entries as the supervisor leaves them; a registration would fold a name into a pattern.
  auto entry = [&](const char* name, const char* workstation, uint32_t process) {
    for (ServerEntry& e : pool.servers)
      if (e.kind == SERVER_FREE) {
        e.kind = SERVER_ROUTABLE;
        memcpy(e.name, name, 8);
        memcpy(e.target, name, 8);
        memcpy(e.workstationId, workstation, 2);
        e.processId = process;
        e.state = process ? 1 : 0;
        return true;
      }
    return false;
  };
  ASSERT_TRUE(entry("OWNSRV  ", "7 ", self));
  ASSERT_TRUE(entry("PATT####", "7 ", 999));
  ASSERT_TRUE(entry("PATT0001", "7 ", self));
  ASSERT_TRUE(entry("IDLESRV ", "7 ", 0));
  ASSERT_TRUE(entry("FARSRV  ", "0B", 999));
  const struct {
    const char* what;
    const char* origin;
    bool copyFrom0B;  // re-issued by this process as the router, for a requester of 0B
    ReturnCode expected;
  } cases[] = {
      {"its own server", "OWNSRV  ", false, 0},
      {"another process's server", "OTHERSRV", false, RC_FALSE_SUPERVISOR},
      {"through another process's pattern", "PATT0002", false, RC_FALSE_SUPERVISOR},
      {"its own exact name beside another's pattern", "PATT0001", false, 0},
      {"a name nobody registered", "NOBODY  ", false, 0},
      {"a configured name nobody serves", "IDLESRV ", false, 0},
      {"a server of another workstation", "FARSRV  ", false, 0},
      {"blanks", "        ", false, 0},
      {"zeros", "\0\0\0\0\0\0\0\0", false, 0},
      {"forwarded by the router", "OTHERSRV", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CPRB block = blockTo("OTHERSRV", "OW");
    memcpy(block.orvresource_origin, c.origin, 8);
    block.orvpid_dest = uint16_t(self);
    if (c.copyFrom0B) {
      block.orv_flags = CPRB_FLAG_PLATFORM_COPY;
      block.orvcprblen = CPRB_LENGTH;
      memcpy(block.orvpc_id, "0B", 2);
      memcpy(block.orvdest_pc_id, "7 ", 2);
    }
    EXPECT_EQ(RMTAREQ32(&block, nullptr), apiResult(c.expected));
    EXPECT_EQ(block.orvretcode, c.expected);
    Queued q = routed();
    EXPECT_EQ(q.requestWord, c.expected ? 0u : 3u);
    if (q.requestWord == 0) continue;
    EXPECT_EQ(std::string(q.block()->orvresource_origin, 8), std::string(c.origin, 8));
    EXPECT_EQ(std::string(q.block()->orvpc_id, 2), c.copyFrom0B ? "0B" : "7 ");
    EXPECT_EQ(messageRelease(q.address), 0u);
  }
}

}  // namespace
