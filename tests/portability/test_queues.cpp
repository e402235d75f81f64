// Queues: order by type, limits and codes in one process; several writers, non-owners,
// an owner killed outright and a holder killed inside the queue mutex with real processes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/objects.h"
#include "host/process.h"
#include "host/spawn.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"

namespace {

struct Element {
  uint32_t rc;
  uint32_t pid;
  uint32_t request;
  uint32_t length;
  uint32_t address;
  uint8_t priority;
};

Element readQueue(uint32_t handle, uint32_t wait = QUE_NOWAIT, uint32_t code = 0, uint32_t sem = 0) {
  Element e = {};
  RequestData data = {};
  e.rc = DosReadQueue(handle, &data, &e.length, &e.address, code, wait, &e.priority, sem);
  e.pid = data.processId;
  e.request = data.requestWord;
  return e;
}

uint32_t create(const char* name, uint32_t type = QUE_FIFO) {
  uint32_t handle = 0;
  EXPECT_EQ(DosCreateQueue(&handle, type, name), 0u) << name;
  return handle;
}

uint32_t openQueue(const char* name) {
  uint32_t owner = 0, handle = 0;
  EXPECT_EQ(DosOpenQueue(&owner, &handle, name), 0u) << name;
  return handle;
}

uint32_t count(uint32_t handle) {
  uint32_t n = 99999;
  EXPECT_EQ(DosQueryQueue(handle, &n), 0u);
  return n;
}

// A child started with the queue probe, running beside the test.
struct Probe : TestChild {
  explicit Probe(std::vector<std::string> args)
      : TestChild("queueprobe", std::move(args)) {}
};

std::vector<std::string> probeLines(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testProgram("queueprobe")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(testRun(argv, &out), 0) << out;
  return testLines(out);
}

TEST(QueueOrder, ElementsComeBackInTheOrderOfTheQueueType) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint32_t> priorities;
    std::vector<uint32_t> expected;  // indices in writing order
  };
  const Case cases[] = {
      {"\\QUEUES\\T\\PRIO.ORV", QUE_PRIORITY, {3, 9, 3, 15}, {3, 1, 0, 2}},
      // Both search directions, equal priorities first in first out.
      {"\\QUEUES\\T\\PRIO2.ORV", QUE_PRIORITY, {7, 8, 0, 12, 7, 8, 0, 15}, {7, 3, 1, 5, 0, 4, 2, 6}},
      {"\\QUEUES\\T\\LIFO.ORV", QUE_LIFO, {1, 2, 3}, {2, 1, 0}},
      {"\\QUEUES\\T\\TYPE3.ORV", 3, {5, 5, 5}, {2, 1, 0}},
      {"\\QUEUES\\T\\FIFO.ORV", QUE_FIFO, {15, 0, 9, 3}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t q = create(c.name, c.type);
    for (uint32_t i = 0; i < c.priorities.size(); ++i)
      ASSERT_EQ(DosWriteQueue(q, 100 + i, i, 0x50000000 + i, c.priorities[i]), 0u);
    EXPECT_EQ(count(q), c.priorities.size());
    for (uint32_t index : c.expected) {
      Element e = readQueue(q);
      ASSERT_EQ(e.rc, 0u);
      EXPECT_EQ(e.request, 100 + index);
      EXPECT_EQ(e.length, index);
      EXPECT_EQ(e.address, 0x50000000 + index);
      EXPECT_EQ(e.priority, c.priorities[index]);
      EXPECT_EQ(e.pid, hostSelfPid());
    }
    EXPECT_EQ(readQueue(q).rc, 342u);
    EXPECT_EQ(DosCloseQueue(q), 0u);
  }
}

TEST(QueueLimits, FullQueueBadCodesAndArguments) {
  uint32_t q = create("\\QUEUES\\T\\FULL.ORV");
  for (uint32_t i = 0; i < QUEUE_ELEMENTS_MAX; ++i) ASSERT_EQ(DosWriteQueue(q, i, 0, 0, 0), 0u) << i;
  EXPECT_EQ(DosWriteQueue(q, 9999, 0, 0, 0), 334u);
  EXPECT_EQ(count(q), QUEUE_ELEMENTS_MAX);

  // Freed slots are used again: one read makes room for exactly one write.
  Element first = readQueue(q);
  EXPECT_EQ(first.request, 0u);
  EXPECT_EQ(DosWriteQueue(q, 5000, 0, 0, 0), 0u);
  EXPECT_EQ(DosWriteQueue(q, 5001, 0, 0, 0), 334u);

  RequestData data;
  uint32_t length, address, code = 0;
  uint8_t priority;
  for (uint32_t bad : {1022u, 5000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(DosReadQueue(q, &data, &length, &address, bad, QUE_NOWAIT, &priority, 0), 333u);
    code = bad;
    EXPECT_EQ(DosPeekQueue(q, &data, &length, &address, &code, QUE_NOWAIT, &priority, 0), 333u);
  }
  EXPECT_EQ(DosReadQueue(q, &data, &length, &address, 0, 2, &priority, 0), 87u);
  code = 0;
  EXPECT_EQ(DosPeekQueue(q, &data, &length, &address, &code, 2, &priority, 0), 87u);
  EXPECT_EQ(DosCloseQueue(q), 0u);

  for (uint32_t bad : {0u, 128u, q})
    EXPECT_EQ(DosWriteQueue(bad, 0, 0, 0, 0), 337u) << bad;
  uint32_t n;
  EXPECT_EQ(DosQueryQueue(q, &n), 337u);
  EXPECT_EQ(DosCloseQueue(q), 337u);
}

TEST(QueueLimits, HandleTableHolds127Handles) {
  uint32_t q = create("\\QUEUES\\T\\MANY.ORV");
  std::vector<uint32_t> handles = {q};
  uint32_t owner, h;
  while (DosOpenQueue(&owner, &h, "\\QUEUES\\T\\MANY.ORV") == 0) handles.push_back(h);
  EXPECT_EQ(handles.size(), QUEUE_HANDLES);
  EXPECT_EQ(DosOpenQueue(&owner, &h, "\\QUEUES\\T\\MANY.ORV"), 334u);
  EXPECT_EQ(DosCreateQueue(&h, QUE_FIFO, "\\QUEUES\\T\\MANY2.ORV"), 334u);
  for (uint32_t each : handles) EXPECT_EQ(DosCloseQueue(each), 0u);
}

TEST(QueuePeek, WalksTheQueueWithoutChangingIt) {
  uint32_t q = create("\\QUEUES\\T\\PEEK.ORV");
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(DosWriteQueue(q, 0x10000 + i, 10 + i, 20 + i, i), 0u);
  uint32_t code = 0;
  std::vector<uint32_t> codes;
  for (uint32_t i = 0; i < 3; ++i) {
    RequestData data = {0xAAAAAAAA, 0xBBBBBBBB};
    uint32_t length = 0, address = 0;
    uint8_t priority = 0;
    ASSERT_EQ(DosPeekQueue(q, &data, &length, &address, &code, QUE_NOWAIT, &priority, 0), 0u);
    // A peek gives the low halves of writer and request word in the first four bytes.
    uint16_t halves[2];
    std::memcpy(halves, &data, sizeof halves);
    EXPECT_EQ(halves[0], static_cast<uint16_t>(hostSelfPid()));
    EXPECT_EQ(halves[1], i);
    EXPECT_EQ(data.requestWord, 0xBBBBBBBB);
    EXPECT_EQ(length, 10 + i);
    EXPECT_EQ(address, 20 + i);
    EXPECT_EQ(priority, i);
    EXPECT_NE(code, 0u);
    codes.push_back(code);
  }
  RequestData data;
  uint32_t length, address, last = code;
  uint8_t priority;
  EXPECT_EQ(DosPeekQueue(q, &data, &length, &address, &code, QUE_NOWAIT, &priority, 0), 340u);
  EXPECT_EQ(code, last);
  EXPECT_EQ(count(q), 3u);

  // A read by code takes that element out of the middle; its code is then unknown.
  Element middle = readQueue(q, QUE_NOWAIT, codes[1]);
  EXPECT_EQ(middle.request, 0x10001u);
  EXPECT_EQ(readQueue(q, QUE_NOWAIT, codes[1]).rc, 333u);
  EXPECT_EQ(readQueue(q).request, 0x10000u);
  EXPECT_EQ(readQueue(q).request, 0x10002u);
  EXPECT_EQ(count(q), 0u);
  EXPECT_EQ(DosCloseQueue(q), 0u);
}

TEST(QueueNames, BlankEndsTheNameAndSlashesBecomeUnderscores) {
  uint32_t q = create("\\QUEUES\\T\\NAME.ORV anything after");
  uint32_t owner = 0, w = 0;
  EXPECT_EQ(DosOpenQueue(&owner, &w, "/QUEUES/T/NAME.ORV"), 0u);
  EXPECT_EQ(owner, hostSelfPid());
  const std::pair<const char*, HostObjectKind> objects[] = {{"_QUEUES_T_NAME.ORV_FILEMAP", HOST_OBJECT_MAPPING},
                                                            {"_QUEUES_T_NAME.ORV_MUTEX", HOST_OBJECT_MUTEX},
                                                            {"_QUEUES_T_NAME.ORV_EVENT", HOST_OBJECT_EVENT}};
  for (auto [object, kind] : objects) {
    HostHandle h = hostOpenObject(object, kind);
    EXPECT_NE(h, HOST_NO_HANDLE) << object;
    if (h) hostCloseHandle(h);
  }
  // The owner's second handle writes but does not read; the owner's handle reads.
  EXPECT_EQ(DosWriteQueue(w, 7, 0, 0, 0), 0u);
  EXPECT_EQ(readQueue(w).rc, 330u);
  EXPECT_EQ(readQueue(q).request, 7u);
  EXPECT_EQ(DosCloseQueue(w), 0u);
  EXPECT_EQ(DosCloseQueue(q), 0u);
  EXPECT_EQ(DosOpenQueue(&owner, &w, "\\QUEUES\\T\\NAME.ORV"), 343u);
  EXPECT_EQ(DosOpenQueue(&owner, &w, "\\QUEUES\\T\\NEVER.ORV"), 343u);
}

// The longest suffix and its terminator must fit the object name: 119 characters before
// the first blank are the most a queue name may have.
TEST(QueueNames, ANameTooLongForItsObjectsIsRefused) {
  std::string longest = "\\QUEUES\\" + std::string(119 - 8, 'L');
  ASSERT_EQ(longest.size(), 119u);
  uint32_t q = create(longest.c_str());
  EXPECT_EQ(DosCloseQueue(q), 0u);
  uint32_t h = 0;
  std::string tooLong = longest + "M trailing words";
  EXPECT_EQ(DosCreateQueue(&h, QUE_FIFO, tooLong.c_str()), 334u);  // no room for its objects
}

TEST(QueueNames, MappingThatIsNoQueueGives335) {
  bool existed = true;
  HostHandle small = hostCreateMapping("_QUEUES_T_SMALL.ORV_FILEMAP", 4096, &existed);
  HostHandle blank = hostCreateMapping("_QUEUES_T_BLANK.ORV_FILEMAP", QUEUE_MAPPING_SIZE, &existed);
  ASSERT_TRUE(small && blank);
  uint32_t h;
  EXPECT_EQ(DosCreateQueue(&h, QUE_FIFO, "\\QUEUES\\T\\SMALL.ORV"), 335u);
  EXPECT_EQ(DosCreateQueue(&h, QUE_FIFO, "\\QUEUES\\T\\BLANK.ORV"), 335u);
  hostCloseHandle(small);
  hostCloseHandle(blank);
}

TEST(QueueClose, WriteAfterOwnerClosedGives337AndKeepsTheHandleUntilClosed) {
  uint32_t q = create("\\QUEUES\\T\\CLOSED.ORV");
  uint32_t w = openQueue("\\QUEUES\\T\\CLOSED.ORV");
  EXPECT_EQ(DosWriteQueue(w, 1, 0, 0, 0), 0u);
  EXPECT_EQ(DosCloseQueue(q), 0u);
  EXPECT_EQ(DosWriteQueue(w, 2, 0, 0, 0), 337u);
  // The number stays this handle's: no new queue gets it, and it keeps answering 337.
  uint32_t other = create("\\QUEUES\\T\\CLOSED2.ORV");
  EXPECT_NE(other, w);
  EXPECT_EQ(DosWriteQueue(w, 3, 0, 0, 0), 337u);
  uint32_t n;
  EXPECT_EQ(DosQueryQueue(w, &n), 337u);
  // A new queue under the old name is not reached through the old handle either.
  uint32_t again = create("\\QUEUES\\T\\CLOSED.ORV");
  EXPECT_EQ(DosWriteQueue(w, 4, 0, 0, 0), 337u);
  EXPECT_EQ(count(again), 0u);
  EXPECT_EQ(DosCloseQueue(w), 0u);
  EXPECT_EQ(DosCloseQueue(w), 337u);
  EXPECT_EQ(DosCloseQueue(again), 0u);
  EXPECT_EQ(DosCloseQueue(other), 0u);
}

TEST(QueueClose, OwnersCloseWakesItsWaitingReader) {
  uint32_t q = create("\\QUEUES\\T\\WAKE.ORV");
  // The event is set by hand: the reader resets it on its way into the wait, which tells
  // us that it is waiting (or about to) when the close comes.
  HostHandle event = hostOpenObject("_QUEUES_T_WAKE.ORV_EVENT", HOST_OBJECT_EVENT);
  ASSERT_NE(event, HOST_NO_HANDLE);
  hostSetEvent(event);
  uint32_t rc = 0;
  std::thread reader([&] { rc = readQueue(q, QUE_WAIT).rc; });
  for (bool set = true; set; std::this_thread::yield()) ASSERT_EQ(hostEventIsSet(event, &set), 0u);
  EXPECT_EQ(DosCloseQueue(q), 0u);
  reader.join();
  EXPECT_EQ(rc, 342u);
  EXPECT_EQ(readQueue(q).rc, 337u);
  hostCloseHandle(event);
}

TEST(QueueCreate, SecondCreateOfALiveQueueGives332) {
  uint32_t q = create("\\QUEUES\\T\\TWICE.ORV");
  uint32_t h = 0;
  EXPECT_EQ(DosCreateQueue(&h, QUE_FIFO, "\\QUEUES\\T\\TWICE.ORV"), 332u);
  EXPECT_EQ(DosWriteQueue(q, 1, 0, 0, 0), 0u);
  EXPECT_EQ(count(q), 1u);
  EXPECT_EQ(DosCloseQueue(q), 0u);
}

// Another thread of the creator's process opens the queue while it is being created: the
// open must never take the creator, which has not yet returned its handle, for a dead owner.
// Neither side waits for the other, so that the opens fall anywhere in the creates and a busy
// machine slows the rounds without stalling them; the rounds stop at a count or after a
// while, whichever comes first (how many ran is printed, never asserted).
TEST(QueueCreate, AnOpenDuringTheCreateLeavesTheCreatorItsQueue) {
  const char* name = "\\QUEUES\\T\\RACE.ORV";
  constexpr int kRounds = 200000;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<bool> stop{false};
  std::atomic<int> opens{0};
  std::thread opener([&] {
    while (!stop.load()) {
      uint32_t owner = 0, handle = 0;
      if (DosOpenQueue(&owner, &handle, name) != 0) continue;
      DosCloseQueue(handle);
      opens.fetch_add(1);
    }
  });
  int lost = -1, round = 0;
  for (; round < kRounds && lost < 0 && std::chrono::steady_clock::now() < until; ++round) {
    uint32_t q = 0;
    uint32_t rc = DosCreateQueue(&q, QUE_FIFO, name);
    if (rc != 0) {
      ADD_FAILURE() << "create " << rc << " in round " << round;
      break;
    }
    if (DosWriteQueue(q, 7, 0, 0, 0) != 0 || readQueue(q).rc != 0) lost = round;
    EXPECT_EQ(DosCloseQueue(q), 0u);
  }
  stop.store(true);
  opener.join();
  printf("%d creates, %d opens between them\n", round, opens.load());
  EXPECT_EQ(lost, -1) << "the creator lost its queue in round " << lost;
}

TEST(QueueProcesses, ThreeWritersKeepTheirOrder) {
  const char* name = "\\QUEUES\\T\\WRITERS.ORV";
  uint32_t q = create(name);
  constexpr uint32_t PER_WRITER = 1000;
  std::vector<std::unique_ptr<Probe>> writers;
  for (uint32_t tag = 1; tag <= 3; ++tag)
    writers.push_back(std::make_unique<Probe>(std::vector<std::string>{"write", name, std::to_string(PER_WRITER), std::to_string(tag)}));
  std::map<uint32_t, uint32_t> next;  // tag -> next index
  std::map<uint32_t, uint32_t> pidOf;
  for (uint32_t i = 0; i < 3 * PER_WRITER; ++i) {
    Element e = readQueue(q, QUE_WAIT);
    ASSERT_EQ(e.rc, 0u);
    uint32_t tag = e.address;
    ASSERT_TRUE(tag >= 1 && tag <= 3) << tag;
    ASSERT_EQ(e.request, tag * 100000 + next[tag]);
    ASSERT_EQ(e.length, next[tag]);
    ++next[tag];
    if (!pidOf.count(tag)) pidOf[tag] = e.pid;
    ASSERT_EQ(e.pid, pidOf[tag]);
    ASSERT_NE(e.pid, hostSelfPid());
  }
  for (auto& w : writers) EXPECT_EQ(w->finish(), 0);
  EXPECT_EQ(count(q), 0u);
  EXPECT_EQ(pidOf.size(), 3u);
  EXPECT_EQ(DosCloseQueue(q), 0u);
}

TEST(QueueProcesses, OthersMayWriteButNotReadNorCreate) {
  const char* name = "\\QUEUES\\T\\OWNED.ORV";
  uint32_t q = create(name);
  ASSERT_EQ(DosWriteQueue(q, 1, 0, 0, 0), 0u);
  // open, no-wait read, peek and create from another process
  std::vector<std::string> codes = probeLines({"try", name});
  EXPECT_EQ(codes, (std::vector<std::string>{"0", "330", "330", "332"}));
  EXPECT_EQ(count(q), 1u);
  EXPECT_EQ(DosCloseQueue(q), 0u);
  EXPECT_EQ(probeLines({"try", name}).at(0), "343");
}

TEST(QueueProcesses, NoWaitReadNamesTheSemaphoreThatTheNextWritePosts) {
  const char* name = "\\QUEUES\\T\\NOWAIT.ORV";
  uint32_t q = create(name);
  HEV sem = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &sem, DC_SEM_SHARED, 1), 0u);
  EXPECT_EQ(readQueue(q, QUE_NOWAIT, 0, sem).rc, 342u);
  EXPECT_EQ(DosWaitEventSem(sem, 0), 640u);  // the empty read reset it
  EXPECT_EQ(probeLines({"post", name, "42"}), std::vector<std::string>{"0"});
  EXPECT_EQ(DosWaitEventSem(sem, -1), 0u);
  Element e = readQueue(q, QUE_NOWAIT, 0, sem);
  EXPECT_EQ(e.rc, 0u);
  EXPECT_EQ(e.request, 42u);
  EXPECT_EQ(DosWaitEventSem(sem, 0), 640u);  // the read that emptied the queue reset it

  // The header names the host event, not a semaphore number: once the semaphore is gone
  // a later one with the same number is not posted by writes.
  ASSERT_EQ(DosCloseEventSem(sem), 0u);
  HEV next = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &next, DC_SEM_SHARED, 0), 0u);
  EXPECT_EQ(probeLines({"post", name, "43"}), std::vector<std::string>{"0"});
  EXPECT_EQ(DosWaitEventSem(next, 0), 640u);
  EXPECT_EQ(readQueue(q).request, 43u);
  DosCloseEventSem(next);
  EXPECT_EQ(DosCloseQueue(q), 0u);
}

TEST(QueueProcesses, KilledOwnerEndsItsQueue) {
  const char* name = "\\QUEUES\\T\\KILLED.ORV";
  const char* reply = "\\QUEUES\\T\\KILLED-REPLY.ORV";
  uint32_t r = create(reply);
  Probe owner({"own", name, reply});
  Element ready = readQueue(r, QUE_WAIT);
  ASSERT_EQ(ready.rc, 0u);
  ASSERT_EQ(ready.address, 0u);  // the child's create
  uint32_t ownerPid = 0, w = 0;
  ASSERT_EQ(DosOpenQueue(&ownerPid, &w, name), 0u);
  EXPECT_EQ(ownerPid, ready.length);
  EXPECT_EQ(DosWriteQueue(w, 1, 0, 0, 0), 0u);
  uint32_t h = 0;
  EXPECT_EQ(DosCreateQueue(&h, QUE_FIFO, name), 332u);

  hostChildSignal(&owner.child, SIGKILL);
  owner.finish();
  EXPECT_EQ(DosWriteQueue(w, 2, 0, 0, 0), 337u);
  EXPECT_EQ(DosWriteQueue(w, 3, 0, 0, 0), 337u);
  uint32_t w2 = 0;
  EXPECT_EQ(DosOpenQueue(&ownerPid, &w2, name), 343u);
  // The name is free again: a new owner gets a new, empty queue.
  uint32_t q = create(name);
  EXPECT_EQ(count(q), 0u);
  EXPECT_EQ(DosWriteQueue(w, 4, 0, 0, 0), 337u);
  EXPECT_EQ(probeLines({"post", name, "5"}), std::vector<std::string>{"0"});
  EXPECT_EQ(readQueue(q).request, 5u);
  EXPECT_EQ(DosCloseQueue(w), 0u);
  EXPECT_EQ(DosCloseQueue(q), 0u);
  EXPECT_EQ(DosCloseQueue(r), 0u);
}

// Mappings in the run directory (every queue is one).
int mappingsInRunDirectory() {
  int n = 0;
  if (DIR* dir = opendir(testRunDir().c_str())) {
    while (dirent* entry = readdir(dir)) n += std::strncmp(entry->d_name, "map-", 4) == 0;
    closedir(dir);
  }
  return n;
}

// A queue whose owner was killed goes from the run directory once another process has
// reaped the owner, though this one still holds a handle to it; the handle answers 337
// until it is closed.
TEST(QueueProcesses, AKilledOwnersQueueGoesWhereverItIsHeld) {
  const char* name = "\\QUEUES\\T\\SHED.ORV";
  const char* reply = "\\QUEUES\\T\\SHED-REPLY.ORV";
  uint32_t r = create(reply);
  Probe owner({"own", name, reply});
  ASSERT_EQ(readQueue(r, QUE_WAIT).rc, 0u);
  uint32_t w = openQueue(name);
  int held = mappingsInRunDirectory();
  hostChildSignal(&owner.child, SIGKILL);
  owner.finish();
  // Another process meets the dead owner and reaps it; this one's next queue call sees that.
  std::vector<std::string> tried = probeLines({"try", name});
  ASSERT_FALSE(tried.empty());
  EXPECT_EQ(tried[0], "343");
  EXPECT_EQ(DosWriteQueue(r, 2, 0, 0, 0), 0u);
  EXPECT_EQ(mappingsInRunDirectory(), held - 1);
  EXPECT_EQ(DosWriteQueue(w, 3, 0, 0, 0), 337u);
  EXPECT_EQ(DosCloseQueue(w), 0u);
  EXPECT_EQ(DosCloseQueue(w), 337u);
  EXPECT_EQ(DosCloseQueue(r), 0u);
}

TEST(QueueProcesses, HolderKilledInsideTheMutexLeavesAUsableQueue) {
  struct Case {
    const char* stage;
    std::vector<uint32_t> expected;  // requests left, in order
  };
  const Case cases[] = {
      {"locked", {1, 2, 3}},
      {"taken", {1, 2, 3}},        // the new slot was never published
      {"linked", {1, 2, 3, 777}},  // published: the element counts
      {"unlinking", {2, 3}},       // the head was out of the list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    std::string name = std::string("\\QUEUES\\T\\DIE-") + c.stage;
    uint32_t q = create(name.c_str());
    for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(DosWriteQueue(q, i, 0, 0, 0), 0u);
    std::string out;
    EXPECT_EQ(testRun({testProgram("queueprobe"), "die", name, c.stage}, &out), 128 + SIGKILL) << out;
    EXPECT_EQ(count(q), c.expected.size());
    for (uint32_t request : c.expected) EXPECT_EQ(readQueue(q).request, request);
    EXPECT_EQ(readQueue(q).rc, 342u);
    // No slot was lost: the queue still takes its full 1,021 elements.
    for (uint32_t i = 0; i < QUEUE_ELEMENTS_MAX; ++i) ASSERT_EQ(DosWriteQueue(q, i, 0, 0, 0), 0u) << i;
    EXPECT_EQ(DosWriteQueue(q, 0, 0, 0, 0), 334u);
    EXPECT_EQ(DosCloseQueue(q), 0u);
  }
}

// A writer killed after it linked its element and let the mutex go, but before it set the
// queue's event: the reader asleep on the empty queue is woken by the writer's reap (here
// this process's, as the supervisor's watch would make it at once) and gets the element.
TEST(QueueProcesses, AWriterKilledBeforeItSetTheEventLeavesNoReaderAsleep) {
  const char* name = "\\QUEUES\\T\\DIE-WRITTEN";
  uint32_t q = create(name);
  std::atomic<bool> done{false};
  Element got{};
  std::thread reader([&] {
    got = readQueue(q, QUE_WAIT);
    done.store(true);
  });
  // The reader is asleep on the empty queue before the writer comes.
  usleep(200 * 1000);
  std::string out;
  EXPECT_EQ(testRun({testProgram("queueprobe"), "die", name, "written"}, &out), 128 + SIGKILL) << out;
  hostReapDead();
  for (int i = 0; i < 100 && !done.load(); ++i) usleep(10 * 1000);
  EXPECT_TRUE(done.load()) << "the reader still sleeps a second after the reap";
  if (!done.load()) DosWriteQueue(q, 1, 0, 0, 0);
  reader.join();
  EXPECT_EQ(got.rc, 0u);
  EXPECT_EQ(got.request, 777u);
  EXPECT_EQ(DosCloseQueue(q), 0u);
}

}  // namespace
