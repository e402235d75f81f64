// Work queue: priorities and ageing, the free list, and a request beyond the pool waiting
// for a node.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sharedfile/server/workqueue.h"

namespace {

// Checks the order in which the queue hands out requests and how its fixed pool of nodes runs dry
// and refills. Each test builds the free list on a fresh queue, then fills it through this helper,
// which takes a free node, stamps it with a two-letter code and queues it at the priority
// FunctionTable gives that code. The helper uses the node unchecked, so a test must not ask for
// more than REQUEST_NODES of them.
RequestNode* queueCode(WorkQueue* q, char a, char b) {
  RequestNode* n = TakeFreeNode(q, 10, nullptr);
  n->functionIndex = FindRequest(RequestCode(a, b));
  n->block.orvfunct = RequestCode(a, b);
  QueueRequest(q, n, static_cast<uint8_t>(FunctionTable[n->functionIndex].priority));
  return n;
}

// Follows the links from head without taking anything, so the queue can still be drained
// afterwards.
std::vector<uint16_t> order(WorkQueue* q) {
  std::vector<uint16_t> codes;
  for (RequestNode* n = q->head; n; n = n->next) codes.push_back(n->block.orvfunct);
  return codes;
}

}  // namespace

TEST(WorkQueue, PriorityAgainstAgeOfTheQueued) {
  struct Case { uint32_t dispatches; bool overtakes; } cases[] = {{10, false}, {5, true}, {0, true}};
  for (const Case& c : cases) {
    auto q = std::make_unique<WorkQueue>();
    BuildFreeList(q.get(), nullptr);
    queueCode(q.get(), 'G', 'N');  // priority 6
    // Moved between the two queueings so that only GN ages: 10 dispatches outweigh the priority
    // gap of 14 - 6 = 8, 5 do not.
    q->dispatch += c.dispatches;
    queueCode(q.get(), 'B', 'T');  // priority 14
    std::vector<uint16_t> expect = c.overtakes
        ? std::vector<uint16_t>{RequestCode('B', 'T'), RequestCode('G', 'N')}
        : std::vector<uint16_t>{RequestCode('G', 'N'), RequestCode('B', 'T')};
    EXPECT_EQ(expect, order(q.get())) << c.dispatches << " dispatches";
  }
}

TEST(WorkQueue, EndRequestFirstTimerLast) {
  auto q = std::make_unique<WorkQueue>();
  BuildFreeList(q.get(), nullptr);
  queueCode(q.get(), 'G', 'N');
  queueCode(q.get(), 'T', 'T');
  queueCode(q.get(), 'B', 'T');
  queueCode(q.get(), 'E', 'S');
  queueCode(q.get(), 'T', 'T');
  // ES was queued fourth yet leads, while the first TT, queued second, falls behind BT.
  std::vector<uint16_t> expect = {RequestCode('E', 'S'), RequestCode('B', 'T'), RequestCode('G', 'N'),
                                  RequestCode('T', 'T'), RequestCode('T', 'T')};
  EXPECT_EQ(expect, order(q.get()));
  EXPECT_EQ(5, QueuedCount(q.get()));
  for (uint16_t code : expect) {
    RequestNode* n = TakeNextRequest(q.get(), nullptr);
    EXPECT_EQ(code, n->block.orvfunct);
    ReturnNode(q.get(), n);
  }
  // The five takes alone advanced the counter.
  EXPECT_EQ(5u, q->dispatch);
  EXPECT_EQ(0, QueuedCount(q.get()));
}

TEST(WorkQueue, RequestBeyondThePoolWaitsForANode) {
  auto q = std::make_unique<WorkQueue>();
  BuildFreeList(q.get(), nullptr);
  for (uint32_t i = 0; i < REQUEST_NODES; i++) queueCode(q.get(), 'Q', 'P');
  EXPECT_EQ(REQUEST_NODES, QueuedCount(q.get()));
  std::atomic<bool> got{false};
  std::thread receiver([&] {
    RequestNode* n = TakeFreeNode(q.get(), 5, nullptr);
    got = n != nullptr;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  // Must precede the join, since the receiver waits until a node is back on the free list.
  ReturnNode(q.get(), TakeNextRequest(q.get(), nullptr));
  receiver.join();
  EXPECT_TRUE(got);
  // A stop ends the waits.
  bool stop = true;
  // The receiver kept the returned node, so the pool is empty again and only the stop flag lets
  // this call return.
  EXPECT_EQ(nullptr, TakeFreeNode(q.get(), 5, &stop));
}
