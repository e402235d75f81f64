// The server's work queue: a fixed pool of request nodes, a free list, and one queue ordered
// by priority and age (a new request goes in front of the first queued one whose age plus
// priority is below its own). The receiver inserts, the request loop takes the head; both
// under the queue's one mutex. No allocation per request.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/cprb.h"
#include "sharedfile/server/requests.h"

constexpr uint32_t REQUEST_NODES = 244;
constexpr uint32_t NODE_ROOM = 132;  // request block and the unused room behind it

struct RequestNode {
  RequestNode* next;
  void* mirror;            // the mirroring record while its reply waits; null otherwise
  CPRB block;              // as GETREQ32 filled it
  uint32_t functionIndex;  // row of the request table
  uint32_t arrival;        // dispatch sequence when it was queued
  // After its service: what its reply still waits for (the journal's sync, the partner's
  // acknowledgement, the request loop's own step); the last one sends it, when replyDue.
  uint8_t holds;
  bool replyDue;
};

struct WorkQueue {
  std::mutex lock;
  std::condition_variable work;   // the request loop: a node queued, idle work, or stop
  std::condition_variable freed;  // a node back on the free list, or stop
  RequestNode nodes[REQUEST_NODES];
  RequestNode* head = nullptr;
  RequestNode* freeList = nullptr;
  uint16_t queued = 0;      // queued or in service
  uint32_t dispatch = 0;    // counted up by every take
  bool registered = false;
  // Work the request loop does while the queue is empty, once each time it is asked for.
  void (*idle)(void* context) = nullptr;
  void* idleContext = nullptr;
  bool idleWanted = false;
};

// Under the mutex: the queue empty, every node but keep (may be null) on the free list.
void BuildFreeList(WorkQueue* q, RequestNode* keep);
// A free node, waiting in steps of retryMs while none is free; null once *stop is set.
RequestNode* TakeFreeNode(WorkQueue* q, uint32_t retryMs, const bool* stop);
// Queues the node by priority and age (caller does not hold the mutex).
void QueueRequest(WorkQueue* q, RequestNode* node, uint8_t priority);
// Inserts by priority and age; the mutex is held by the caller.
void InsertByPriority(WorkQueue* q, RequestNode* node, uint8_t priority);
// The head of the queue, waiting while it is empty; null once *stop is set and it is empty.
RequestNode* TakeNextRequest(WorkQueue* q, const bool* stop);
// Back to the free list; the queued count goes down.
void ReturnNode(WorkQueue* q, RequestNode* node);
// Asks the request loop for its idle work and wakes it.
void WakeIdle(WorkQueue* q);
// Wakes every waiter to look at its stop flag.
void WakeQueue(WorkQueue* q);
uint16_t QueuedCount(WorkQueue* q);
// A request waits to be taken.
bool RequestWaiting(WorkQueue* q);
