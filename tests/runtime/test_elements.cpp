// The element pool and request messages on a real InfoPool: the search order and its
// wrap, the requester limit and the reclaim of other workstations' old elements, the
// sequence counter's wrap, message sizes, message addresses never named by a live element,
// an element and its message shared by two processes, a process killed while it holds
// poolMutex or bufferMutex, and a queue lock of a killed writer taken while another
// process holds poolMutex.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "host/process.h"
#include "portability/memory.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/elements.h"
#include "supervisor/infopool_create.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"

namespace {

struct LogEntry {
  char errorClass;
  uint32_t code;
  std::string category;
};
std::vector<LogEntry> logged;
void collect(char errorClass, uint32_t code, const char* category) {
  logged.push_back({errorClass, code, category});
}

template <typename T>
T val(T value) {
  return value;
}

class ElementPool : public ::testing::Test {
 protected:
  CreatedPool created;
  void SetUp() override {
    InfoPoolStart start;
    start.workstationId = "7";
    ASSERT_EQ(createInfoPool(start, &created), 0u);
    elementsUsePool(created.pool);
    elementsSetErrorLog(collect);
    logged.clear();
  }
  void TearDown() override {
    elementsSetErrorLog(nullptr);
    elementsUsePool(nullptr);
    destroyInfoPool(&created);
  }
  InfoPool& pool() { return *created.pool; }
  // Index of a taken element, -1 when the take failed.
  int takeRequester() {
    uint32_t record[1] = {0};
    if (GaltAllocPool(record, ELEMENT_RANGE_REQUESTER) != RC_OK) return -1;
    return int((record[0] - uint32_t(uintptr_t(pool().elements))) / sizeof(RequestElement));
  }
  void freeIndex(int index) {
    uint32_t record[1] = {uint32_t(uintptr_t(&pool().elements[index]))};
    EXPECT_EQ(GaltFreePool(record), RC_OK);
  }
  void fillRequesterRange(const char* origin) {
    for (int i = 0; i < int(ROUTER_ELEMENT_FIRST); ++i) {
      ASSERT_EQ(takeRequester(), i);
      memcpy(pool().elements[i].cprb.orvpc_id, origin, 2);
    }
  }
};

TEST_F(ElementPool, SearchResumesAfterTheLastTakenAndWrapsAtTheRouterRange) {
  EXPECT_EQ(takeRequester(), 0);
  EXPECT_EQ(takeRequester(), 1);
  RequestElement& first = pool().elements[0];
  EXPECT_EQ(val(first.allocated), 1);
  EXPECT_LE(int64_t(std::time(nullptr)) - int64_t(val(first.allocTime)), 2);
  freeIndex(0);
  EXPECT_EQ(takeRequester(), 2);  // not back to the freed 0
  for (int i = 3; i < int(ROUTER_ELEMENT_FIRST); ++i) ASSERT_EQ(takeRequester(), i);
  EXPECT_EQ(val(pool().nextRequesterElement), 0u);
  EXPECT_EQ(takeRequester(), 0);
  EXPECT_EQ(val(pool().elements[ROUTER_ELEMENT_FIRST].allocated), 0);  // router range untouched

  uint32_t record[1] = {0};
  ASSERT_EQ(GaltAllocPool(record, ELEMENT_RANGE_ROUTER), RC_OK);
  EXPECT_EQ(record[0], uint32_t(uintptr_t(&pool().elements[ROUTER_ELEMENT_FIRST])));
  EXPECT_TRUE(logged.empty());
}

TEST_F(ElementPool, FreeClearsSequenceAndStamp) {
  int index = takeRequester();
  RequestElement& element = pool().elements[index];
  element.cprb.orvseq = 77;
  element.cprb.orvload_stamp = 12345;
  freeIndex(index);
  EXPECT_EQ(val(element.allocated), 0);
  EXPECT_EQ(val(element.cprb.orvseq), 0);
  EXPECT_EQ(val(element.cprb.orvload_stamp), 0u);
}

TEST_F(ElementPool, LocalRequestersAreNeverReclaimedAndTheNextGetsLG) {
  fillRequesterRange("7 ");
  for (int i = 0; i < int(ROUTER_ELEMENT_FIRST); ++i) {
    pool().elements[i].allocTime = 1;  // very old
    pool().elements[i].cprb.orvtimeout = TIMEOUT_FOREVER;
  }
  uint32_t record[1] = {0xDEAD};
  EXPECT_EQ(GaltAllocPool(record, ELEMENT_RANGE_REQUESTER), RC_LG);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].errorClass, 'E');
  EXPECT_EQ(logged[0].code, RC_LG);
  for (int i = 0; i < int(ROUTER_ELEMENT_FIRST); ++i) ASSERT_EQ(val(pool().elements[i].allocated), 1);
}

TEST_F(ElementPool, OldElementsOfOtherWorkstationsAreReclaimed) {
  struct Case {
    int16_t timeout;
    int64_t age;
    bool reclaimed;
  };
  const Case cases[] = {{30, 61, true}, {30, 60, false}, {TIMEOUT_FOREVER, 0, true}, {5, 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout * 10000 + c.age);
    fillRequesterRange("7 ");
    RequestElement& element = pool().elements[40];
    memcpy(element.cprb.orvpc_id, "RM", 2);
    element.cprb.orvtimeout = c.timeout;
    element.cprb.orvseq = 9;
    element.cprb.orvload_stamp = 99;
    element.allocTime = uint32_t(std::time(nullptr) - c.age);
    logged.clear();
    int taken = takeRequester();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].code, RC_LG);
    if (c.reclaimed) {
      EXPECT_EQ(taken, 40);
      EXPECT_EQ(logged[0].category, "1");
      EXPECT_EQ(val(element.allocated), 1);
      EXPECT_EQ(val(element.cprb.orvverb_type), CALL_STATE_IN_PROGRESS);
      EXPECT_EQ(val(element.cprb.orvseq), 0);
      EXPECT_EQ(val(element.cprb.orvload_stamp), 0u);
      EXPECT_EQ(val(pool().nextRequesterElement), 41u);
    } else {
      EXPECT_EQ(taken, -1);
      EXPECT_EQ(val(element.cprb.orvseq), 9);
    }
    for (int i = 0; i < int(ROUTER_ELEMENT_FIRST); ++i) freeIndex(i);
    pool().nextRequesterElement = 0;
  }
}

// An element just taken still holds its last occupant's block until the send fills it:
// a reclaim must not judge it by that.
TEST_F(ElementPool, AJustTakenElementIsNotReclaimedForItsLastOccupant) {
  fillRequesterRange("7 ");
  freeIndex(40);
  RequestElement& element = pool().elements[40];
  memcpy(element.cprb.orvpc_id, "RM", 2);
  element.cprb.orvtimeout = TIMEOUT_FOREVER;
  pool().nextRequesterElement = 40;
  ASSERT_EQ(takeRequester(), 40);
  logged.clear();
  EXPECT_EQ(takeRequester(), -1);
  EXPECT_EQ(val(element.allocated), 1);
  for (int i = 0; i < int(ROUTER_ELEMENT_FIRST); ++i) freeIndex(i);
  pool().nextRequesterElement = 0;
}

TEST_F(ElementPool, SequenceCounterWrapsToZero) {
  pool().sequence = 65534;
  EXPECT_EQ(seq_num(&pool().sequence), 65535);
  EXPECT_EQ(seq_num(&pool().sequence), 0);
  EXPECT_EQ(seq_num(&pool().sequence), 1);
  EXPECT_EQ(val(pool().sequence), 1);
}

TEST(MessageSize, LocalHasRoomForTheReplyRemoteOnlyForTheRequest) {
  struct Case {
    uint16_t qparml, qdatal, rparml, rdatal;
    uint32_t local, remote;
  };
  const Case cases[] = {{10, 0, 20, 200, 324, 114}, {300, 50, 20, 0, 454, 454}, {0, 0, 0, 0, 104, 104}};
  for (const Case& c : cases) {
    CPRB block{};
    block.orvqparml = c.qparml;
    block.orvqdatal = c.qdatal;
    block.orvrparml = c.rparml;
    block.orvrdatal = c.rdatal;
    EXPECT_EQ(requestMessageSize(block, true), c.local);
    EXPECT_EQ(requestMessageSize(block, false), c.remote);
  }
}

TEST_F(ElementPool, MessageIsNeverAtAnAddressALiveElementNames) {
  // Free blocks come back at the same addresses: a stale element must not see a new message.
  std::vector<uint32_t> named;
  for (int i = 0; i < 3; ++i) {
    uint32_t message = 0;
    ASSERT_EQ(messageAllocate(&message, 324), RC_OK);
    named.push_back(message);
    int index = takeRequester();
    pool().elements[index].routing.message = message;
  }
  for (uint32_t message : named) EXPECT_EQ(messageRelease(message), 0u);
  for (int round = 0; round < 4; ++round) {
    uint32_t message = 0;
    ASSERT_EQ(messageAllocate(&message, 324), RC_OK);
    for (uint32_t old : named) EXPECT_NE(message, old);
    EXPECT_EQ(messageRelease(message), 0u);
  }
  EXPECT_EQ(val(pool().bufferUseCount), 1u);  // the library leaves SRIUBUFF's count alone
}

TEST_F(ElementPool, AnotherProcessSharesAnElementAndItsMessage) {
  PidRecord self{};
  ASSERT_EQ(DosGetPID(&self), 0u);
  std::string out;
  ASSERT_EQ(testRun({testProgram("poolprobe"), "send", std::to_string(self.processId), "hello pool"}, &out), 0)
      << out;
  unsigned element = 0, message = 0, given = 99;
  ASSERT_EQ(sscanf(out.c_str(), "sent %x %x %u", &element, &message, &given), 3) << out;
  EXPECT_EQ(given, 0u);
  EXPECT_EQ(element, uint32_t(uintptr_t(&pool().elements[0])));
  RequestElement& shared = pool().elements[0];
  EXPECT_EQ(val(shared.allocated), 1);
  EXPECT_EQ(val(shared.routing.message), message);
  EXPECT_EQ(val(shared.routing.messageLength), CPRB_LENGTH + 10);
  EXPECT_NE(val(shared.routing.requesterPid), self.processId);
  // The child has ended; the message lives on in this process, which was given it.
  const char* text = static_cast<const char*>(cprb_detail::nativeAddress(message)) + CPRB_LENGTH;
  EXPECT_EQ(std::string(text, 10), "hello pool");
  uint32_t record[1] = {element};
  EXPECT_EQ(GaltFreePool(record), RC_OK);
  EXPECT_EQ(messageRelease(message), 0u);

  // The counter is the pool's, one for every process.
  pool().sequence = 41;
  out.clear();
  ASSERT_EQ(testRun({testProgram("poolprobe"), "seq"}, &out), 0);
  EXPECT_EQ(out, "seq 42\n");
  EXPECT_EQ(seq_num(&pool().sequence), 43);
}

TEST_F(ElementPool, AllocationFailuresAreLoggedAndMapped) {
  struct Case {
    uint32_t size;
    ReturnCode code;
    const char* category;
  };
  const Case cases[] = {{0x7FFFFFFF, RC_NO_MEMORY, "OS 8"}, {0, RC_OS, "OS 87"}};
  for (const Case& c : cases) {
    logged.clear();
    uint32_t message = 0;
    EXPECT_EQ(messageAllocate(&message, c.size), c.code);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].errorClass, 'E');
    EXPECT_EQ(logged[0].category, c.category);
  }
  // The buffer mutex was given back: another allocation goes through.
  uint32_t message = 0;
  ASSERT_EQ(messageAllocate(&message, 104), RC_OK);
  EXPECT_EQ(messageRelease(message), 0u);
}

TEST_F(ElementPool, GivingToAProcessThatEndedFails) {
  std::string out;
  ASSERT_EQ(testRun({testProgram("poolprobe"), "pid"}, &out), 0);
  unsigned gone = 0;
  ASSERT_EQ(sscanf(out.c_str(), "pid %u", &gone), 1);
  uint32_t message = 0;
  ASSERT_EQ(messageAllocate(&message, 200), RC_OK);
  uint32_t rc = messageGive(message, gone);
  EXPECT_TRUE(rc == 5 || rc == 303) << rc;
  EXPECT_EQ(messageRelease(message), 0u);
}

}  // namespace

TEST_F(ElementPool, HolderKilledWithAPoolLockLeavesTheWorkstationWorking) {
  struct Case {
    const char* mutex;
    bool pool;  // poolMutex: elements are taken next; bufferMutex: the SRIUBUFF count's take
  };
  const Case cases[] = {{"pool", true}, {"buffer", false}};
  HEV ready = 0;
  ASSERT_EQ(DosCreateEventSem("\\SEM32\\POOLHOLD_READY", &ready, 0, 0), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutex);
    logged.clear();
    pool().sequence = 77;
    uint32_t posted = 0;
    DosResetEventSem(ready, &posted);
    TestChild holder("poolprobe", {"hold", c.mutex, "\\SEM32\\POOLHOLD_READY"});
    if (DosWaitEventSem(ready, 30000) != 0) FAIL() << "probe ended with " << holder.finish();
    int entry = -1;
    for (int i = 0; i < int(INFOPOOL_SERVERS); ++i)
      if (pool().servers[i].kind != SERVER_FREE && memcmp(pool().servers[i].name, "POOLHOLD", 8) == 0)
        entry = i;
    ASSERT_GE(entry, 0);
    uint32_t dead = pool().servers[entry].processId;
    int element = -1;
    for (int i = 0; i < int(ROUTER_ELEMENT_FIRST); ++i)
      if (pool().elements[i].allocated && pool().elements[i].routing.requesterPid == dead) element = i;
    ASSERT_GE(element, 0);
    holder.kill();

    for (int round = 0; round < 2; ++round) {
      if (c.pool) {
        int taken = takeRequester();
        ASSERT_GE(taken, 0);
        freeIndex(taken);
      } else {
        // Messages never wait for bufferMutex; the take that guards the count mends it.
        uint32_t message = 0;
        ASSERT_EQ(messageAllocate(&message, 200), RC_OK);
        EXPECT_EQ(messageRelease(message), 0u);
        ASSERT_EQ(poolLock(pool().bufferMutex), 0u);
        EXPECT_EQ(poolUnlock(pool().bufferMutex), 0u);
      }
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].errorClass, 'E');
    EXPECT_EQ(logged[0].code, 105u);
    EXPECT_EQ(val(pool().sequence), 77);

    // Whatever mended it, once the dead process is reaped its entry and element are gone.
    hostReapDead();
    EXPECT_EQ(pool().servers[entry].kind, SERVER_FREE);
    EXPECT_EQ(val(pool().servers[entry].processId), 0u);
    EXPECT_EQ(val(pool().elements[element].allocated), 0);

    // Both locks are sound for every later taker, in this process and in another.
    for (uint32_t mutex : {pool().poolMutex, pool().bufferMutex}) {
      EXPECT_EQ(DosRequestMutexSem(mutex, 0), 0u);
      EXPECT_EQ(DosReleaseMutexSem(mutex), 0u);
    }
    std::string out;
    ASSERT_EQ(testRun({testProgram("poolprobe"), "send", std::to_string(hostSelfPid()), "after"}, &out), 0)
        << out;
    unsigned taken = 0, message = 0, given = 99;
    ASSERT_EQ(sscanf(out.c_str(), "sent %x %x %u", &taken, &message, &given), 3) << out;
    uint32_t record[1] = {taken};
    EXPECT_EQ(GaltFreePool(record), RC_OK);
    EXPECT_EQ(messageRelease(message), 0u);
    EXPECT_EQ(seq_num(&pool().sequence), 78);
    EXPECT_EQ(logged.size(), 1u);
  }
  EXPECT_EQ(DosCloseEventSem(ready), 0u);
}

// A server replies under poolMutex and writes to the router's queue meanwhile. The one that
// takes that queue's lock after a writer was killed inside it must therefore not wait for
// poolMutex while it holds the lock: a reap of the dead writer, whose reaper takes
// poolMutex, would do so. Here the holder of poolMutex sleeps, so such a read never ends.
TEST_F(ElementPool, QueueLockOfAKilledWriterIsTakenWhileAnotherProcessHoldsPoolMutex) {
  const char* name = "\\QUEUES\\ZAVEL\\POOLHOLD.ORV";
  uint32_t queue = 0;
  ASSERT_EQ(DosCreateQueue(&queue, QUE_FIFO, name), 0u);
  HEV ready = 0;
  ASSERT_EQ(DosCreateEventSem("\\SEM32\\POOLHOLD_QUEUE", &ready, 0, 0), 0u);
  TestChild holder("poolprobe", {"hold", "pool", "\\SEM32\\POOLHOLD_QUEUE"});
  if (DosWaitEventSem(ready, 30000) != 0) FAIL() << "probe ended with " << holder.finish();
  std::string out;
  ASSERT_EQ(testRun({testProgram("queueprobe"), "die", name, "locked"}, &out), 128 + SIGKILL) << out;

  RequestData request{};
  uint32_t length = 0, address = 0;
  uint8_t priority = 0;
  EXPECT_EQ(DosReadQueue(queue, &request, &length, &address, 0, QUE_NOWAIT, &priority, 0), 342u);
  EXPECT_EQ(DosWriteQueue(queue, 55, 0, 0, 0), 0u);
  EXPECT_EQ(DosReadQueue(queue, &request, &length, &address, 0, QUE_NOWAIT, &priority, 0), 0u);
  EXPECT_EQ(request.requestWord, 55u);

  // Once the holder is gone too, the pool is mended by its next taker.
  holder.kill();
  int taken = takeRequester();
  ASSERT_GE(taken, 0);
  freeIndex(taken);
  EXPECT_EQ(DosCloseQueue(queue), 0u);
  EXPECT_EQ(DosCloseEventSem(ready), 0u);
}
