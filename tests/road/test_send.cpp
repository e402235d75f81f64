// The checks of the request calls inside one attached process, before anything travels:
// RMTREQ32's refusals and routing failures with the codes in the block, the sign-on's reply
// parameter, the supervisor functions it does not carry, the 64 reply ids, GETRPLY32's
// collection by reply id without a reply, and RMTRPLY32's checks of a server's reply
// against its element (state, element, sequence, replied lengths).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "portability/queues.h"
#include "portability/semaphores.h"
#include "runtime/attach.h"
#include "runtime/dispatcher.h"
#include "runtime/elements.h"
#include "runtime/request_state.h"
#include "runtime/requests.h"
#include "supervisor/infopool_create.h"
#include "tests/portability/segtables.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testenv.h"

namespace {

PlatformObjects objects;
CreatedPool& created = objects.created;
uint32_t& router = objects.router;

template <typename T>
T val(T value) {
  return value;
}

CPRB requestTo(const char* server, const char* code = "XY") {
  CPRB block{};
  block.orvfunct = functionCode(code[0], code[1]);
  memcpy(block.orvserver, server, 8);
  memset(block.orvresource_origin, ' ', 8);
  block.orvtimeout = 1;
  return block;
}

int entryOfName(const char* name) {
  for (int i = 0; i < int(INFOPOOL_SERVERS); ++i)
    if (created.pool->servers[i].kind != SERVER_FREE &&
        memcmp(created.pool->servers[i].name, name, 8) == 0)
      return i;
  return -1;
}

// One loaded platform for the whole program, with this process attached.
class Platform : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(objects.open());
    InfoPool& pool = *created.pool;
    // This process serves "SELFSRV ": messages can be given to it and nobody answers.
    ASSERT_EQ(attachRegister(&pool, "SELFSRV ", "7 ", 0, 'S', "SELFSRV "), 0u);
    ASSERT_EQ(attachRegister(&pool, "SLEEPER ", "7 ", 999, 'S', "SLEEPER "), 0u);
    pool.workstationCount = 2;
    memcpy(pool.workstations[0].id, "0B", 2);
    pool.workstations[0].up = 0;
    memcpy(pool.workstations[1].id, "0D", 2);
    pool.workstations[1].up = 1;
    ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);
    ServerEntry& self = pool.servers[entryOfName("SELFSRV ")];
    self.processId = attachState().processId & 0xFFFF;
    self.state = 1;
  }
  void TearDown() override {
    objects.close();
  }
};
const auto* platformEnvironment = ::testing::AddGlobalTestEnvironment(new Platform);

class Send : public ::testing::Test {
 protected:
  static int entryOf(const char* name) { return entryOfName(name); }
};

TEST_F(Send, RefusalsAndRoutingFailuresAreWrittenIntoTheBlock) {
  static uint8_t area[60000];
  struct Case {
    const char* what;
    void (*prepare)(CPRB&);
    ReturnCode code;
    bool staleStamp = false;  // sent as if the platform had been loaded again since the attach
  };
  const Case cases[] = {
      // The send takes no time-out below -1; the refusal is written like any other.
      {"time-out -2", [](CPRB& b) { b.orvtimeout = -2; }, RC_LB},
      {"time-out -3", [](CPRB& b) { b.orvtimeout = -3; }, RC_LB},
      {"time-out -7", [](CPRB& b) { b.orvtimeout = -7; }, RC_LB},
      {"57,501 bytes",
       [](CPRB& b) {
         b.orvqparml = 57000;
         b.orvqparm = area;
         b.orvqdatal = 501;
         b.orvqdata = area + 57000;
       },
       RC_L0},
      {"supervisor's origin", [](CPRB& b) { memcpy(b.orvresource_origin, "HUB     ", 8); },
       RC_FALSE_SUPERVISOR},
      {"synchronous notice", [](CPRB& b) { b.orvfunct = functionCode('&', '&'); }, RC_LB},
      {"unknown server", [](CPRB& b) { memcpy(b.orvserver, "NOBODY  ", 8); }, RC_L1},
      {"inactive server", [](CPRB& b) { memcpy(b.orvserver, "SLEEPER ", 8); }, RC_L5},
      {"remote, no router",
       [](CPRB& b) {
         b.orv_flags = CPRB_FLAG_DESTINATION;
         memcpy(b.orvdest_pc_id, "0D", 2);
       },
       RC_LE},
      {"local destination, name not there",
       [](CPRB& b) {
         b.orv_flags = CPRB_FLAG_DESTINATION;
         memcpy(b.orvserver, "NOBODY  ", 8);
         memcpy(b.orvdest_pc_id, "7 ", 2);
       },
       RC_L1},
      {"sign-on with data",
       [](CPRB& b) {
         b.orvfunct = functionCode('I', 'N');
         memcpy(b.orvserver, "HUB     ", 8);
         b.orvqdatal = 1;
         b.orvqdata = area;
       },
       RC_UNEXPECTED_DATA},
      // A reloaded platform refuses every function but "IN" and "EJ", whoever they go to.
      {"stale load stamp", [](CPRB&) {}, RC_NOT_ATTACHED, true},
      {"stale load stamp, sign-on to a server",
       [](CPRB& b) {
         b.orvfunct = functionCode('I', 'N');
         memcpy(b.orvserver, "NOBODY  ", 8);
       },
       RC_L1, true},
      {"stale load stamp, sign-off to a server",
       [](CPRB& b) {
         b.orvfunct = functionCode('E', 'J');
         memcpy(b.orvserver, "NOBODY  ", 8);
       },
       RC_L1, true},
  };
  const uint32_t loadStamp = attachState().loadStamp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CPRB block = requestTo("SELFSRV ");
    c.prepare(block);
    if (c.staleStamp) attachState().loadStamp = loadStamp + 1;
    EXPECT_EQ(RMTREQ32(&block, nullptr), apiResult(c.code));
    EXPECT_EQ(block.orvretcode, c.code);
    EXPECT_EQ(block.orvverb_type, CALL_STATE_COMPLETED);
    attachState().loadStamp = loadStamp;
    // A refused stale send signs the process off: attached again for the next case.
    if (!attachState().attached) ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);
  }
  // With a link router registered: a workstation not in the table, one that is down.
  InfoPool& pool = *created.pool;
  pool.lanRouter = uint16_t(entryOf("SELFSRV "));
  const struct {
    const char* workstation;
    ReturnCode code;
  } remote[] = {{"0C", RC_L3}, {"0B", RC_L2}};
  for (const auto& r : remote) {
    SCOPED_TRACE(r.workstation);
    CPRB block = requestTo("FARAWAY ");
    block.orv_flags = CPRB_FLAG_DESTINATION;
    memcpy(block.orvdest_pc_id, r.workstation, 2);
    EXPECT_EQ(RMTREQ32(&block, nullptr), apiResult(r.code));
    EXPECT_EQ(block.orvretcode, r.code);
  }
  pool.lanRouter = NO_ROUTER;
}

TEST_F(Send, BadControlsAreRefusedUnwritten) {
  CPRB block = requestTo("SELFSRV ");
  block.orvretcode = 0x12345678;
  RequestControl shortControl{3, 0, nullptr, nullptr};
  EXPECT_EQ(RMTREQ32(&block, &shortControl), apiResult(RC_LB));
  EXPECT_EQ(block.orvretcode, 0x12345678u);
  ReplyNotification shortNotice{15, {0, 0}, 0, 0, 0};
  RequestControl control{12, 0, nullptr, &shortNotice};
  EXPECT_EQ(RMTREQ32(&block, &control), apiResult(RC_LB));
  RequestControl noNotice{12, 0, nullptr, nullptr};
  EXPECT_EQ(GETRPLY32(&block, &noNotice), apiResult(RC_LB));
  EXPECT_EQ(block.orvretcode, 0x12345678u);
}

TEST_F(Send, SignOnOfAnAttachedProcessWritesTheLevelText) {
  struct Case {
    uint16_t room;
    const char* text;
  };
  const Case cases[] = {{8, "600004"}, {6, "600004"}, {5, "60000"}, {4, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    char reply[8] = {};
    CPRB block = requestTo("HUB     ", "IN");
    block.orvrparml = c.room;
    block.orvrparm = reply;
    EXPECT_EQ(RMTREQ32(&block, nullptr), 0);
    EXPECT_EQ(block.orvrepldplen, strlen(c.text));
    EXPECT_EQ(std::string(reply, strlen(c.text)), c.text);
  }
  // A sign-on whose attach fails still learns the library's level.
  CPRB signOff = requestTo("HUB     ", "EJ");
  ASSERT_EQ(RMTREQ32(&signOff, nullptr), 0);
  InfoPool& pool = *created.pool;
  const uint16_t capacity = pool.serverCapacity;
  pool.serverCapacity = 0;  // no entry free for the process
  char reply[8] = {};
  CPRB refused = requestTo("HUB     ", "IN");
  refused.orvrparml = sizeof reply;
  refused.orvrparm = reply;
  EXPECT_NE(RMTREQ32(&refused, nullptr), 0);
  EXPECT_NE(refused.orvservrc, 0u);
  EXPECT_EQ(refused.orvrepldplen, 6);
  EXPECT_EQ(std::string(reply, 6), "600004");
  pool.serverCapacity = capacity;
  if (!attachState().attached) ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);

  CPRB other = requestTo("HUB     ", "ZZ");
  EXPECT_EQ(RMTREQ32(&other, nullptr), apiResult(RC_P1));
  EXPECT_EQ(other.orvservrc, RC_P1);
  EXPECT_EQ(other.orvretcode, 0u);
}

TEST_F(Send, SixtyFourRepliesOutstandingAndCollectionsWithoutAReply) {
  std::vector<ReplyNotification> notices(65);
  std::vector<RequestControl> controls(65);
  std::vector<CPRB> blocks(65);
  for (int i = 0; i < 64; ++i) {
    notices[i] = ReplyNotification{16, {0, 0}, 0, 0, 0};
    controls[i] = RequestControl{12, 0, nullptr, &notices[i]};
    blocks[i] = requestTo("SELFSRV ");
    ASSERT_EQ(RMTREQ32(&blocks[i], &controls[i]), 0) << i;
    EXPECT_EQ(notices[i].replyId[0], 'R');
    EXPECT_EQ(notices[i].replyId[1], char('1' + i));
    EXPECT_EQ(controls[i].element, nullptr);
  }
  notices[64] = ReplyNotification{16, {0, 0}, 0, 0, 0};
  controls[64] = RequestControl{12, 0, nullptr, &notices[64]};
  blocks[64] = requestTo("SELFSRV ");
  EXPECT_EQ(RMTREQ32(&blocks[64], &controls[64]), apiResult(RC_P9));

  // Not waiting: "L8" at once. Wait mode 1 keeps the request for a later collection.
  CPRB collect = requestTo("SELFSRV ");
  collect.orvtimeout = TIMEOUT_NO_WAIT;
  notices[0].waitMode = REPLY_WAIT_KEEP_REQUEST;
  EXPECT_EQ(GETRPLY32(&collect, &controls[0]), apiResult(RC_L8));
  EXPECT_EQ(GETRPLY32(&collect, &controls[0]), apiResult(RC_L8));
  notices[0].waitMode = 0;
  EXPECT_EQ(GETRPLY32(&collect, &controls[0]), apiResult(RC_L8));
  EXPECT_EQ(GETRPLY32(&collect, &controls[0]), apiResult(RC_LL));
  EXPECT_EQ(collect.orvretcode, RC_LL);
  // The freed slot serves the next send; bad reply ids are refused.
  EXPECT_EQ(RMTREQ32(&blocks[64], &controls[64]), 0);
  EXPECT_EQ(std::string(notices[64].replyId, 2), "R1");
  for (const char* id : {"R0", "Rq", "\0\0"}) {
    SCOPED_TRACE(id);
    ReplyNotification bad{16, {id[0], id[1]}, 0, 0, 0};
    RequestControl control{12, 0, nullptr, &bad};
    EXPECT_EQ(GETRPLY32(&collect, &control), apiResult(RC_LL));
  }
  for (int i = 1; i <= 64; ++i) {
    GETRPLY32(&collect, &controls[i]);
  }
}

// The one-way messages on the router queue, as "CODE ORIGIN STATE FLAGS" texts.
std::vector<std::string> routerNotices() {
  std::vector<std::string> seen;
  RequestData request{};
  uint32_t length = 0, address = 0;
  uint8_t priority = 0;
  while (DosReadQueue(router, &request, &length, &address, 0, QUE_NOWAIT, &priority, 0) == 0) {
    if (request.requestWord != 3) continue;
    const CprbImage* block = reinterpret_cast<const CprbImage*>(uintptr_t(address));
    EXPECT_EQ(val(block->orvelement), address);
    EXPECT_EQ(std::string(block->orvserver, 8), "HUB     ");
    seen.push_back(std::string{functionFirst(block->orvfunct), functionSecond(block->orvfunct)} +
                   " " + std::string(block->orvresource_origin, 8) + " " +
                   std::to_string(block->orvverb_type) + " " + std::to_string(block->orv_flags));
  }
  return seen;
}

TEST_F(Send, AttachAnnouncesItselfAndTheExitListReportsTheNamesGone) {
  std::vector<std::string> own = routerNotices();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.front(), "IS ROAD_TES 3 1");
  // A child that attaches and ends: "IS", then "**" from its exit list.
  std::string out;
  ASSERT_EQ(testRun({testProgram("attachprobe"), "-"}, &out), 0);
  std::vector<std::string> expected = {"IS ATTACHPR 3 1", "** ATTACHPR 3 1"};
  EXPECT_EQ(routerNotices(), expected);
  EXPECT_EQ(entryOf("ATTACHPR"), -1);
}

TEST_F(Send, WithEveryElementTakenTheSendRetriesWithinItsTimeOutThenGivesLG) {
  InfoPool& pool = *created.pool;
  std::vector<uint32_t> taken;
  for (;;) {
    uint32_t record[1] = {0};
    if (GaltAllocPool(record, ELEMENT_RANGE_REQUESTER) != RC_OK) break;
    // Elements of this workstation's requesters are never reclaimed.
    RequestElement* element = reinterpret_cast<RequestElement*>(uintptr_t(record[0]));
    memcpy(element->cprb.orvpc_id, pool.workstationId, 2);
    taken.push_back(record[0]);
  }
  ASSERT_FALSE(taken.empty());
  CPRB block = requestTo("SELFSRV ");
  block.orvtimeout = 1;
  EXPECT_EQ(RMTREQ32(&block, nullptr), apiResult(RC_LG));
  EXPECT_EQ(block.orvretcode, RC_LG);
  EXPECT_EQ(block.orvtimeout, 1);  // the caller's time-out is given back
  for (uint32_t element : taken) {
    uint32_t record[1] = {element};
    GaltFreePool(record);
  }
  // Elements free again: the send goes through.
  ReplyNotification notice{16, {0, 0}, 0, 0, 0};
  RequestControl control{12, 0, nullptr, &notice};
  EXPECT_EQ(RMTREQ32(&block, &control), 0);
  block.orvtimeout = TIMEOUT_NO_WAIT;
  EXPECT_EQ(GETRPLY32(&block, &control), apiResult(RC_L8));
}

// A block that a router process re-issues for a requester on workstation "0B".
CPRB platformCopyTo(const char* server) {
  CPRB block = requestTo(server, "EC");
  block.orv_flags = CPRB_FLAG_PLATFORM_COPY;
  block.orvcprblen = CPRB_LENGTH;
  memcpy(block.orvpc_id, "0B", 2);
  memcpy(block.orvdest_pc_id, "7 ", 2);
  memcpy(block.orvresource_origin, "FARCLNT ", 8);
  block.orvelement = reinterpret_cast<void*>(uintptr_t(0x4A5A6A7A));
  block.orvseq = 4321;
  block.orvload_stamp = 0x12345678;
  return block;
}

TEST_F(Send, PlatformCopiesAreReissuedHereOnlyForARouter) {
  routerNotices();  // empties the router queue
  auto nextElement = [](uint32_t* word, uint32_t* message) -> RequestElement* {
    RequestData request{};
    uint32_t address = 0;
    uint8_t priority = 0;
    if (DosReadQueue(router, &request, message, &address, 0, QUE_NOWAIT, &priority, 0) != 0)
      return nullptr;
    *word = request.requestWord;
    return reinterpret_cast<RequestElement*>(uintptr_t(address));
  };
  uint32_t word = 0, message = 0;

  // No router registered: the copy keeps its fields and travels to the server.
  CPRB copy = platformCopyTo("SELFSRV ");
  EXPECT_EQ(RMTREQ32(&copy, nullptr), 0);
  RequestElement* element = nextElement(&word, &message);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(word, 1u);
  const CprbImage* inMessage = reinterpret_cast<const CprbImage*>(uintptr_t(message));
  EXPECT_EQ(val(inMessage->orvseq), 4321);
  EXPECT_EQ(val(inMessage->orvload_stamp), 0x12345678u);
  EXPECT_EQ(val(inMessage->orvelement), 0x4A5A6A7Au);
  EXPECT_EQ(inMessage->orv_flags & CPRB_FLAG_PLATFORM_COPY, 0);
  EXPECT_EQ(std::string(inMessage->orvpc_id, 2), "0B");
  EXPECT_NE(val(element->cprb.orvseq), 4321);
  EXPECT_EQ(val(element->cprb.orvelement), uint32_t(uintptr_t(element)));
  uint32_t record[1] = {uint32_t(uintptr_t(element))};
  GaltFreePool(record);

  // A server that is not here: the failure goes back through the reply path. One re-issued
  // to the supervisor keeps the whole code as the server's too.
  const struct {
    const char* server;
    ReturnCode serverCode;
  } lostCopies[] = {{"NOBODY  ", 0}, {"HUB     ", RC_L5}};
  for (const auto& l : lostCopies) {
    SCOPED_TRACE(l.server);
    CPRB lost = platformCopyTo(l.server);
    EXPECT_EQ(RMTREQ32(&lost, nullptr), apiResult(RC_L5));
    EXPECT_EQ(lost.orvretcode, RC_L5);
    EXPECT_EQ(lost.orvservrc, l.serverCode);
    element = nextElement(&word, &message);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(word, 2u);
    EXPECT_EQ(val(element->cprb.orvretcode), RC_L5);
    record[0] = uint32_t(uintptr_t(element));
    GaltFreePool(record);
  }

  // A copy that claims to come from this workstation's supervisor is no copy: refused.
  CPRB forged = platformCopyTo("SELFSRV ");
  memcpy(forged.orvpc_id, "7 ", 2);
  memcpy(forged.orvresource_origin, "HUB     ", 8);
  EXPECT_EQ(RMTREQ32(&forged, nullptr), apiResult(RC_FALSE_SUPERVISOR));
  EXPECT_EQ(forged.orvretcode, RC_FALSE_SUPERVISOR);
  EXPECT_EQ(nextElement(&word, &message), nullptr);

  // With a router registered that is another process, the bit goes: an ordinary request.
  created.pool->lanRouter = uint16_t(entryOf("SLEEPER "));
  CPRB ordinary = platformCopyTo("NOBODY  ");
  EXPECT_EQ(RMTREQ32(&ordinary, nullptr), apiResult(RC_L1));
  EXPECT_EQ(ordinary.orv_flags & CPRB_FLAG_PLATFORM_COPY, 0);
  EXPECT_EQ(std::string(ordinary.orvpc_id, 2), "7 ");
  created.pool->lanRouter = NO_ROUTER;
}

// The router queue's owner is gone: a re-issued copy, whether it found its server or goes
// back as a reply, ends with 0x01000404 in its block and keeps no element nor message.
TEST_F(Send, APlatformCopyWhoseRouterQueueIsGoneKeepsNothing) {
  routerNotices();  // empties the router queue
  RegionTables& region = RegionTables::get();
  ASSERT_NE(region.records, nullptr);
  auto elementsInUse = [] {
    int n = 0;
    for (const RequestElement& element : created.pool->elements) n += element.allocated != 0;
    return n;
  };
  auto segmentsInUse = [&] {
    int n = 0;
    for (int i = 0; i < region.count; ++i) n += region.records[i].state == SEGMENT_ALLOCATED;
    return n;
  };
  int elements = elementsInUse(), segments = segmentsInUse();
  ASSERT_EQ(DosCloseQueue(router), 0u);  // the owner's close: the queue is gone
  for (const char* server : {"SELFSRV ", "NOBODY  "}) {
    SCOPED_TRACE(server);
    CPRB copy = platformCopyTo(server);
    EXPECT_EQ(RMTREQ32(&copy, nullptr), apiResult(RC_NOT_LOADED));
    EXPECT_EQ(copy.orvretcode, RC_NOT_LOADED);
    EXPECT_EQ(copy.orvverb_type, CALL_STATE_COMPLETED);
    EXPECT_EQ(elementsInUse(), elements);
    EXPECT_EQ(segmentsInUse(), segments);
  }
  // Made again for the tear-down, which closes it.
  ASSERT_EQ(DosCreateQueue(&router, QUE_FIFO, ROUTER_QUEUE_NAME), 0u);
}

// A server's block as GETREQ32 hands it over for a request that is still in flight.
class Reply : public Send {
 protected:
  ReplyNotification notice{16, {0, 0}, 0, 0, 0};
  RequestControl control{12, 0, nullptr, &notice};
  char replyData[10] = {};
  RequestElement* element = nullptr;
  CPRB server{};

  void SetUp() override { send(); }
  void send() {
    element = nullptr;
    notice = ReplyNotification{16, {0, 0}, 0, 0, 0};
    control = RequestControl{12, 0, nullptr, &notice};
    CPRB request = requestTo("SELFSRV ");
    request.orvrdatal = sizeof replyData;
    request.orvrdata = replyData;
    ASSERT_EQ(RMTREQ32(&request, &control), 0);
    for (RequestElement& e : created.pool->elements)
      if (e.allocated && e.cprb.orvseq == request.orvseq) element = &e;
    ASSERT_NE(element, nullptr);
    cprbFromImage(element->cprb, &server);
  }
  void TearDown() override {
    CPRB collect = requestTo("SELFSRV ");
    collect.orvtimeout = TIMEOUT_NO_WAIT;
    GETRPLY32(&collect, &control);
  }
};

TEST_F(Reply, StateElementSequenceAndLengthsAreChecked) {
  CPRB fresh = server;
  fresh.orvverb_type = CALL_STATE_RECEIVE;
  EXPECT_EQ(RMTRPLY32(&fresh), apiResult(RC_LB));

  CPRB noElement = server;
  noElement.orvelement = reinterpret_cast<uint8_t*>(element) + 1;
  EXPECT_EQ(RMTRPLY32(&noElement), apiResult(RC_LB));
  EXPECT_EQ(noElement.orvretcode, RC_LB);

  CPRB stale = server;
  stale.orvseq = uint16_t(stale.orvseq + 1);
  EXPECT_EQ(RMTRPLY32(&stale), apiResult(RC_LH));
  EXPECT_EQ(stale.orvretcode, RC_LH);
  EXPECT_EQ(element->allocated, 1);

  // One byte more than the requester's area: stored, "LB", the element freed.
  CPRB tooLong = server;
  tooLong.orvreplddlen = uint16_t(sizeof replyData + 1);
  EXPECT_EQ(RMTRPLY32(&tooLong), apiResult(RC_LB));
  EXPECT_EQ(tooLong.orvretcode, RC_BAD_NAME_OR_LENGTHS);
  EXPECT_EQ(element->allocated, 0);
  EXPECT_EQ(val(element->cprb.orvseq), 0);
}

// A server that answers one block twice: the second answer finds its request answered and
// gets "LH", whether the requester has collected meanwhile or not.
TEST_F(Reply, ASecondReplyOfOneBlockGetsLH) {
  for (bool collected : {false, true}) {
    SCOPED_TRACE(collected ? "collected" : "not collected");
    if (collected) send();
    CPRB answered = server;
    ASSERT_EQ(RMTRPLY32(&answered), 0);
    if (collected) {
      CPRB collect = requestTo("SELFSRV ");
      collect.orvtimeout = TIMEOUT_NO_WAIT;
      GETRPLY32(&collect, &control);
    }
    EXPECT_EQ(RMTRPLY32(&answered), apiResult(RC_LH));
    EXPECT_EQ(answered.orvretcode, RC_LH);
  }
}

// The element a too-long reply freed goes to the next request; the first requester's
// collection finds its request gone and leaves the element to the next.
TEST_F(Reply, ATimeOutAfterATooLongReplyLeavesTheElementToItsNextRequest) {
  CPRB tooLong = server;
  tooLong.orvreplddlen = uint16_t(sizeof replyData + 1);
  EXPECT_EQ(RMTRPLY32(&tooLong), apiResult(RC_LB));
  ASSERT_EQ(element->allocated, 0);

  created.pool->nextRequesterElement = uint32_t(element - created.pool->elements);
  ReplyNotification otherNotice{16, {0, 0}, 0, 0, 0};
  RequestControl other{12, 0, nullptr, &otherNotice};
  CPRB next = requestTo("SELFSRV ");
  ASSERT_EQ(RMTREQ32(&next, &other), 0);
  ASSERT_EQ(val(element->cprb.orvseq), next.orvseq);

  CPRB collect = requestTo("SELFSRV ");
  collect.orvtimeout = TIMEOUT_NO_WAIT;
  EXPECT_EQ(GETRPLY32(&collect, &control), apiResult(RC_LL));
  EXPECT_EQ(element->allocated, 1);
  EXPECT_EQ(val(element->cprb.orvseq), next.orvseq);
  EXPECT_EQ(GETRPLY32(&collect, &other), apiResult(RC_L8));
  EXPECT_EQ(element->allocated, 0);
}

// A too-long reply frees the element while the request waits for its collection by reply
// id; the collection, which finds the request gone, lets go of this process's hold on the
// request's message, so the segment goes.
TEST_F(Reply, ACollectionAfterATooLongReplyLetsGoOfTheMessage) {
  uint32_t message = element->routing.message;
  RegionTables& tables = RegionTables::get();
  ASSERT_NE(tables.segmentAt(message), nullptr);
  CPRB tooLong = server;
  tooLong.orvreplddlen = uint16_t(sizeof replyData + 1);
  EXPECT_EQ(RMTRPLY32(&tooLong), apiResult(RC_LB));
  ASSERT_EQ(element->allocated, 0);
  EXPECT_EQ(tables.useCount(hostSelfPid(), message), 1u);

  CPRB collect = requestTo("SELFSRV ");
  collect.orvtimeout = TIMEOUT_NO_WAIT;
  EXPECT_EQ(GETRPLY32(&collect, &control), apiResult(RC_LL));
  EXPECT_EQ(tables.useCount(hostSelfPid(), message), 0u);
  EXPECT_EQ(tables.segmentAt(message), nullptr);
  // The reply id is gone with it: a second collection lets go of nothing more.
  EXPECT_EQ(GETRPLY32(&collect, &control), apiResult(RC_LL));
}

// A sign-off and a new sign-on leave no reply id of the earlier attachment to collect.
TEST_F(Send, AReplyIdOfAnEarlierAttachmentCollectsNothing) {
  ReplyNotification notice{16, {0, 0}, 0, 0, 0};
  RequestControl control{12, 0, nullptr, &notice};
  CPRB request = requestTo("SELFSRV ");
  ASSERT_EQ(RMTREQ32(&request, &control), 0);
  CPRB signOff = requestTo("HUB     ", "EJ");
  ASSERT_EQ(RMTREQ32(&signOff, nullptr), 0);
  ASSERT_FALSE(attachState().attached);
  ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);
  CPRB collect = requestTo("SELFSRV ");
  collect.orvtimeout = TIMEOUT_NO_WAIT;
  EXPECT_EQ(GETRPLY32(&collect, &control), apiResult(RC_LL));
}

// A block that names an element is a request whatever its function: its reply travels.
TEST_F(Reply, AZ9SentAsARequestIsAnsweredLikeOne) {
  CPRB z9 = server;
  z9.orvfunct = FUNCTION_Z9;
  EXPECT_EQ(RMTRPLY32(&z9), 0);
  bool replied = false;
  RequestData request{};
  uint32_t length = 0, address = 0;
  uint8_t priority = 0;
  while (DosReadQueue(router, &request, &length, &address, 0, QUE_NOWAIT, &priority, 0) == 0)
    if (request.requestWord == 2 && address == uint32_t(uintptr_t(element))) replied = true;
  EXPECT_TRUE(replied);
}

// A one-way block is released by its first reply only: a second reply of the same block
// leaves alone a message that took the same place meanwhile.
TEST_F(Send, AOneWayBlockRepliedTwiceReleasesItsMessageOnce) {
  uint32_t message = 0;
  ASSERT_EQ(messageAllocate(&message, CPRB_LENGTH + 4), RC_OK);
  CprbImage image{};
  image.orvcprblen = CPRB_LENGTH;
  image.orvverb_type = CALL_STATE_ONE_WAY;
  image.orvfunct = functionCode('X', 'Y');
  memcpy(image.orvresource_origin, "TELLER01", 8);
  memcpy(image.orvpc_id, "7 ", 2);
  image.orvqdatal = 4;
  image.orvqdata = message + CPRB_LENGTH;
  image.orvelement = message;
  memcpy(reinterpret_cast<void*>(uintptr_t(message)), &image, sizeof image);
  CPRB block{};
  cprbFromImage(image, &block);
  EXPECT_EQ(RMTRPLY32(&block), 0);
  EXPECT_EQ(block.orvelement, nullptr);
  uint32_t again = 0;
  ASSERT_EQ(messageAllocate(&again, CPRB_LENGTH + 4), RC_OK);
  memcpy(reinterpret_cast<void*>(uintptr_t(again)), &image, sizeof image);
  EXPECT_EQ(RMTRPLY32(&block), 0);
  EXPECT_EQ(messageRelease(again), 0u);
}

// What a reply or a collection decided, as the requester's block shows it after the
// router's part (the element's event posted for every reply on the router queue).
TEST_F(Reply, WhatTheReplyAndTheCollectionDecideIsInTheBlock) {
  struct Case {
    const char* what;
    void (*prepare)(CPRB& server);  // null: no reply
    uint32_t routerWord;            // of the element on the router queue after the reply
    int16_t collectTimeout;
    ReturnCode collected;  // the collection's code in orvretcode
    bool waitersWoken;
  };
  const Case cases[] = {
      {"a time-out of -7 is refused and the request kept", nullptr, 0, -7, RC_LB, false},
      {"re-sent to a name nobody serves: answered L5",
       [](CPRB& b) {
         b.orvservrc = RC_OC;
         memcpy(b.orvserver, "NOBODY  ", 8);
       },
       ROUTER_REPLY, 5, RC_L5, false},
      {"re-sent to a server here: a new request", [](CPRB& b) {
         b.orvservrc = RC_OC;
         memcpy(b.orvserver, "SELFSRV ", 8);
       },
       ROUTER_REQUEST, TIMEOUT_NO_WAIT, RC_L8, false},
      {"a registration added wakes the waiters",
       [](CPRB& b) {
         b.orv_flags |= CPRB_FLAG_REGISTRATION;
         memcpy(b.orv_event_id, "PC", 2);
         b.orvreg_level = 3;
       },
       ROUTER_REPLY, 5, 0, true},
  };
  int waiter = waiterSlotTake();
  ASSERT_GE(waiter, 0);
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) {
      TearDown();
      send();
      ASSERT_NE(element, nullptr);
    }
    first = false;
    routerNotices();
    uint32_t posts = 0;
    DosResetEventSem(waiterSlotEvent(waiter), &posts);
    if (c.prepare) {
      CPRB reply = server;
      c.prepare(reply);
      EXPECT_EQ(RMTRPLY32(&reply), 0);
      RequestData request{};
      uint32_t length = 0, address = 0;
      uint8_t priority = 0;
      uint32_t word = 0;
      while (DosReadQueue(router, &request, &length, &address, 0, QUE_NOWAIT, &priority, 0) == 0)
        if (address == uint32_t(uintptr_t(element))) word = request.requestWord;
      EXPECT_EQ(word, c.routerWord);
      if (word == ROUTER_REPLY) DosPostEventSem(element->routing.event);
    }
    CPRB collect = requestTo("SELFSRV ");
    collect.orvtimeout = c.collectTimeout;
    GETRPLY32(&collect, &control);
    EXPECT_EQ(collect.orvretcode, c.collected);
    EXPECT_EQ(collect.orvverb_type, CALL_STATE_COMPLETED);
    DosQueryEventSem(waiterSlotEvent(waiter), &posts);
    EXPECT_EQ(posts > 0, c.waitersWoken);
  }
  // The refused collection left the request: a later one still finds it.
  waiterSlotRelease(waiter);
}

// A send's time-out 0 stands for the workstation's default, and the block keeps the default.
TEST_F(Send, ATimeOutOfZeroBecomesTheDefaultInTheBlock) {
  uint16_t saved = attachState().defaultTimeout;
  attachState().defaultTimeout = 45;
  ReplyNotification notice{16, {0, 0}, 0, 0, 0};
  RequestControl control{12, 0, nullptr, &notice};
  CPRB request = requestTo("SELFSRV ");
  request.orvtimeout = 0;
  EXPECT_EQ(RMTREQ32(&request, &control), 0);
  EXPECT_EQ(request.orvtimeout, 45);
  attachState().defaultTimeout = saved;
  CPRB collect = requestTo("SELFSRV ");
  collect.orvtimeout = TIMEOUT_NO_WAIT;
  EXPECT_EQ(GETRPLY32(&collect, &control), apiResult(RC_L8));
}

}  // namespace
