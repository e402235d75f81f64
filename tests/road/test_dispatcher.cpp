// The dispatcher thread of an attached process, fed through its own input queue: the
// newest resource notice of a resource is the one GETREQ32 hands over (also when the
// request queue is full), the supervisor's notices arrive as requests, 'Z1' registrations
// fill the table (or are dropped), a "**" from the supervisor clears a workstation, and
// 'Z5' and 'ZN' hand over or withdraw.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "portability/memory.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/dispatcher.h"
#include "runtime/elements.h"
#include "runtime/registrations.h"
#include "runtime/requests.h"
#include "supervisor/infopool_create.h"
#include "tests/road/registration_support.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testenv.h"

namespace {

PlatformObjects objects;
CreatedPool& created = objects.created;

class Dispatcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(objects.open());
    ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);
  }
  static void TearDownTestSuite() {
    objects.close();
  }

  struct Sent {
    const char* code;
    const char* origin;
    const char* workstation;
    uint16_t marker;  // carried in orvseq
    std::vector<uint8_t> parameter;
    std::vector<uint8_t> data;
    uint8_t flags = 0;
    const char* eventId = "  ";
    uint8_t level = 0;
    uint32_t requestWord = 3;
  };

  // Writes a one-way message into this process's input queue, as the router would.
  void deliver(const Sent& s) {
    uint32_t size = CPRB_LENGTH + uint32_t(s.parameter.size() + s.data.size());
    uint32_t message = 0;
    ASSERT_EQ(messageAllocate(&message, size), RC_OK);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(uintptr_t(message));
    CprbImage block{};
    block.orvcprblen = CPRB_LENGTH;
    block.orvverb_type = CALL_STATE_ONE_WAY;
    block.orvfunct = functionCode(s.code[0], s.code[1]);
    memcpy(block.orvresource_origin, s.origin, 8);
    memcpy(block.orvpc_id, s.workstation, 2);
    memcpy(block.orv_event_id, s.eventId, 2);
    block.orv_flags = s.flags;
    block.orvreg_level = s.level;
    block.orvseq = s.marker;
    block.orvqparml = uint16_t(s.parameter.size());
    block.orvqparm = message + CPRB_LENGTH;
    block.orvqdatal = uint16_t(s.data.size());
    block.orvqdata = message + CPRB_LENGTH + block.orvqparml;
    block.orvelement = message;
    memcpy(bytes, &block, sizeof block);
    if (!s.parameter.empty()) memcpy(bytes + CPRB_LENGTH, s.parameter.data(), s.parameter.size());
    if (!s.data.empty())
      memcpy(bytes + CPRB_LENGTH + s.parameter.size(), s.data.data(), s.data.size());
    ASSERT_EQ(DosWriteQueue(attachState().inputQueue, s.requestWord, size, message, 15), 0u);
  }

  // True once the closing "QQ" waits for GETREQ32: passed on to the request queue by the
  // dispatcher thread, or in the input queue while GETREQ32 reads that itself. Either way,
  // everything before it is dealt with before GETREQ32 hands anything over.
  bool closingQueued() {
    bool intakeReads = dispatcherIntakeReads();
    for (uint32_t queue : {attachState().requestQueue, attachState().inputQueue}) {
      if (queue == attachState().inputQueue && !intakeReads) break;
      for (uint32_t code = 0;;) {
        RequestData request{};
        uint32_t length = 0, address = 0;
        uint8_t priority = 0;
        if (DosPeekQueue(queue, &request, &length, &address, &code, 1, &priority, 0) != 0) break;
        if (address == 0) continue;  // a wake-up, no block
        const CprbImage* block = reinterpret_cast<const CprbImage*>(uintptr_t(address));
        if (block->orvfunct == functionCode('Q', 'Q')) return true;
      }
    }
    return false;
  }

  // Everything GETREQ32 hands over up to the closing "QQ", as code/origin/marker texts,
  // taken once the dispatcher has dealt with all of it (as for a server that was busy).
  std::vector<std::string> handedOver() {
    deliver({"QQ", "CLOSING ", "7 ", 0, {}, {}});
    while (!closingQueued()) DosSleep(5);
    std::vector<std::string> seen;
    for (;;) {
      CPRB block{};
      EXPECT_EQ(GETREQ32(&block, nullptr), 0);
      std::string code{functionFirst(block.orvfunct), functionSecond(block.orvfunct)};
      if (code == "QQ") return seen;
      seen.push_back(code + " " + std::string(block.orvresource_origin, 8) + " " +
                     std::to_string(block.orvseq) + " " + std::to_string(block.orvverb_type));
    }
  }

};

TEST_F(Dispatcher, OnlyTheNewestNoticeOfAResourceWaits) {
  deliver({"&&", "RECSRV01", "7 ", 1, {}, {}});
  deliver({"&&", "RECSRV02", "7 ", 2, {}, {}});
  deliver({"&&", "RECSRV01", "7 ", 3, {}, {}});
  deliver({"&&", "RECSRV01", "7 ", 4, {}, {}});
  deliver({"**", "RECSRV02", "7 ", 5, {}, {}});
  // A name that went and came back: its "**" stays beside the newer "&&", which a later
  // "**" then replaces.
  deliver({"**", "RECSRV03", "7 ", 7, {}, {}});
  deliver({"&&", "RECSRV03", "7 ", 8, {}, {}});
  deliver({"&&", "RECSRV04", "7 ", 9, {}, {}});
  deliver({"**", "RECSRV04", "7 ", 10, {}, {}});
  deliver({"**", "RECSRV05", "7 ", 11, {}, {}});
  deliver({"&&", "RECSRV05", "7 ", 12, {}, {}});
  deliver({"**", "RECSRV05", "7 ", 13, {}, {}});
  deliver({"&&", "HUB     ", "0B", 6, {}, {}});
  std::vector<std::string> expected = {"&& RECSRV01 4 3", "** RECSRV02 5 3", "** RECSRV03 7 3",
                                       "&& RECSRV03 8 3", "** RECSRV04 10 3", "** RECSRV05 11 3",
                                       "** RECSRV05 13 3", "&& HUB      6 1"};
  EXPECT_EQ(handedOver(), expected);
}

// A newer notice that comes when the request queue is full takes the room of the earlier
// notice of its resource: the resource's news is not lost.
TEST_F(Dispatcher, ANewerNoticeTakesTheRoomOfTheEarlierInAFullQueue) {
  const uint32_t queue = attachState().requestQueue;
  auto waiting = [](uint32_t q) {
    uint32_t n = 0;
    return DosQueryQueue(q, &n) == 0 ? n : 0;
  };
  deliver({"&&", "FULLRES1", "7 ", 1, {}, {}});
  for (int i = 0; i < 2000 && waiting(queue) == 0; ++i) DosSleep(5);
  ASSERT_EQ(waiting(queue), 1u);
  // The rest of the queue is filled with one block of the test's own.
  uint32_t filler = 0;
  ASSERT_EQ(messageAllocate(&filler, CPRB_LENGTH), RC_OK);
  CprbImage fill{};
  fill.orvverb_type = CALL_STATE_ONE_WAY;
  fill.orvfunct = functionCode('F', 'F');
  memcpy(reinterpret_cast<void*>(uintptr_t(filler)), &fill, sizeof fill);
  uint32_t fillers = 0;
  while (DosWriteQueue(queue, 3, CPRB_LENGTH, filler, 15) == 0) ++fillers;
  ASSERT_GT(fillers, 0u);
  deliver({"**", "FULLRES1", "7 ", 2, {}, {}});
  for (int i = 0; i < 2000 && waiting(attachState().inputQueue) != 0; ++i) DosSleep(5);
  DosSleep(100);  // the dispatcher's pass-on of what it read last
  std::vector<std::string> notices;
  uint32_t left = 0;
  RequestData request{};
  uint32_t length = 0, address = 0;
  uint8_t priority = 0;
  while (DosReadQueue(queue, &request, &length, &address, 0, QUE_NOWAIT, &priority, 0) == 0) {
    if (address == filler) {
      ++left;
      continue;
    }
    const CprbImage* block = reinterpret_cast<const CprbImage*>(uintptr_t(address));
    notices.push_back(std::string{functionFirst(block->orvfunct), functionSecond(block->orvfunct)} +
                      " " + std::string(block->orvresource_origin, 8) + " " +
                      std::to_string(block->orvseq));
    messageRelease(address);
  }
  messageRelease(filler);
  EXPECT_EQ(left, fillers);
  EXPECT_EQ(notices, std::vector<std::string>{"** FULLRES1 2"});
}

TEST_F(Dispatcher, RegistrationsFillTheTableAndTheSupervisorsNoticeClearsIt) {
  // Pair "AB", add, level 4, two unused bytes: six bytes of data (the second pair blank).
  deliver({"Z1", "TELL####", "0B", 0, {}, {'A', 'B', 1, 4, 0, 0}});
  // Seven bytes, and a name without '#', are dropped.
  deliver({"Z1", "PRIN####", "0B", 0, {}, {'A', 'B', 1, 4, 0, 0, 0}});
  deliver({"Z3", "PRINTER1", "0B", 0, {}, {'A', 'B', 1, 4, 0, 0}});
  // A registration notice carries its level and event id in the block.
  deliver({"Z3", "NOTICE01", "0C", 0, {}, {}, CPRB_FLAG_REGISTRATION, "EV", 9});
  EXPECT_TRUE(handedOver().empty());
  int entry = registrationIndexOf("TELLAB  ", "0B");
  ASSERT_GE(entry, 0);
  EXPECT_EQ(registrationTable()[entry].level, 4);
  EXPECT_EQ(registrationIndexOf("PRINAB  ", "0B"), -1);
  EXPECT_EQ(registrationIndexOf("PRINTER1", "0B"), -1);
  int notice = registrationIndexOf("NOTICE01", "0C");
  ASSERT_GE(notice, 0);
  EXPECT_EQ(std::string(registrationTable()[notice].eventId, 2), "EV");

  deliver({"**", "HUB     ", "0B", 7, {}, {}});
  std::vector<std::string> expected = {"** HUB      7 1"};
  EXPECT_EQ(handedOver(), expected);
  EXPECT_EQ(registrationIndexOf("TELLAB  ", "0B"), -1);
  EXPECT_GE(registrationIndexOf("NOTICE01", "0C"), 0);
}

TEST_F(Dispatcher, HandOversAndWithdrawalsOfZ5AndZN) {
  std::vector<uint8_t> xy = {'Y', 'X'};  // "XY" as a function code, low byte first
  std::vector<uint8_t> handOver = {xy[0], xy[1], '1'}, withdraw = {xy[0], xy[1], '0'};
  deliver({"Z5", "TELLER01", "7 ", 1, handOver, {}});
  deliver({"Z5", "TELLER02", "7 ", 2, handOver, {}});
  deliver({"Z5", "TELLER01", "7 ", 3, withdraw, {}});
  deliver({"Z5", "TELLER01", "7 ", 4, {'Y', 'X'}, {}});  // too short: dropped
  uint8_t flags = CPRB_FLAG_REGISTRATION | CPRB_FLAG_HAND_OVER;
  deliver({"ZN", "TELLER03", "7 ", 5, {}, {}, flags, "YX"});
  deliver({"ZN", "TELLER03", "7 ", 6, {}, {}, flags, "YX"});
  deliver({"ZN", "TELLER03", "7 ", 7, {}, {}, uint8_t(flags | CPRB_FLAG_WITHDRAW), "YX"});
  deliver({"ZN", "TELLER04", "7 ", 8, {}, {}});  // no registration flag: dropped
  std::vector<std::string> expected = {"XY TELLER02 2 3", "XY TELLER03 6 3"};
  EXPECT_EQ(handedOver(), expected);
}

// A "ZN" notice that came as a request carries no notice data of its own: it is refused,
// and the dispatcher goes on.
TEST_F(Dispatcher, AZNRequestWithDataIsNoNotice) {
  deliver({"ZN", "TELLER05", "7 ", 9, {}, {1, 2, 3, 4}, CPRB_FLAG_REGISTRATION, "EV", 0, 1});
  deliver({"&&", "TELLER06", "7 ", 10, {}, {}});
  std::vector<std::string> expected = {"&& TELLER06 10 3"};
  EXPECT_EQ(handedOver(), expected);
  EXPECT_EQ(registrationIndexOf("TELLER05", "7 "), -1);
}

// A one-way element whose length word claims more than its message holds: the notice's
// data running past the block is probed, not read, and the dispatcher goes on.
TEST_F(Dispatcher, ANoticeWhoseDataRunsPastItsMessageIsRefused) {
  // Every free unit of the region taken, so that one segment ends where the region ends.
  std::vector<uint32_t> taken;
  uint32_t top = 0, topEnd = 0;
  for (uint32_t size = 32u << 20; size >= 65536; size /= 2) {
    uint32_t a = 0;
    while (DosAllocSharedMem(&a, nullptr, size, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GIVEABLE) == 0) {
      taken.push_back(a);
      if (a + size > topEnd) top = a, topEnd = a + size;
    }
  }
  ASSERT_NE(top, 0u);
  for (uint32_t a : taken)
    if (a != top) DosFreeMem(reinterpret_cast<void*>(uintptr_t(a)));
  uint32_t at = topEnd - CPRB_LENGTH - 16;
  CprbImage block{};
  block.orvcprblen = CPRB_LENGTH;
  block.orvverb_type = CALL_STATE_ONE_WAY;
  block.orvfunct = FUNCTION_ZN;
  memcpy(block.orvresource_origin, "TELLER07", 8);
  memcpy(block.orvpc_id, "7 ", 2);
  memcpy(block.orv_event_id, "EV", 2);
  block.orv_flags = CPRB_FLAG_REGISTRATION;
  block.orvqdatal = 60000;
  block.orvqdata = at + CPRB_LENGTH;
  block.orvelement = at;
  memcpy(reinterpret_cast<void*>(uintptr_t(at)), &block, sizeof block);
  ASSERT_EQ(DosWriteQueue(attachState().inputQueue, 3, 0x100000, at, 15), 0u);
  deliver({"&&", "TELLER08", "7 ", 11, {}, {}});
  std::vector<std::string> expected = {"&& TELLER08 11 3"};
  EXPECT_EQ(handedOver(), expected);
  EXPECT_EQ(registrationIndexOf("TELLER07", "7 "), -1);
  DosFreeMem(reinterpret_cast<void*>(uintptr_t(top)));
}

}  // namespace
