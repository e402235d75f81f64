/*
 * Moves request nodes between the free list and the work queue under one mutex. A node goes from
 * TakeFreeNode to QueueRequest, then TakeNextRequest, and back through ReturnNode, which wakes a
 * taker waiting for a free one. BuildFreeList must link the pool first. The dispatch counter that
 * TakeNextRequest advances is the clock by which InsertByPriority ages waiting requests.
 */
#include "sharedfile/server/workqueue.h"

#include <chrono>

void BuildFreeList(WorkQueue* q, RequestNode* keep) {
  std::lock_guard<std::mutex> hold(q->lock);
  q->registered = true;
  q->head = nullptr;
  q->queued = 0;
  RequestNode** tail = &q->freeList;
  for (RequestNode& n : q->nodes) {
    if (&n == keep) continue;
    *tail = &n;
    tail = &n.next;
  }
  *tail = nullptr;
}

RequestNode* TakeFreeNode(WorkQueue* q, uint32_t retryMs, const bool* stop) {
  std::unique_lock<std::mutex> hold(q->lock);
  while (!q->freeList) {
    if (stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE)) return nullptr;
    q->freed.wait_for(hold, std::chrono::milliseconds(retryMs));
  }
  RequestNode* n = q->freeList;
  q->freeList = n->next;
  n->next = nullptr;
  return n;
}

void InsertByPriority(WorkQueue* q, RequestNode* node, uint8_t priority) {
  node->arrival = q->dispatch;
  RequestNode** at = &q->head;
  for (; *at; at = &(*at)->next) {
    RequestNode* other = *at;
    // Age counts the takes since arrival. A queued priority 3 with age 2 scores 5: a new priority
    // 5 goes behind it, a 6 in front.
    uint32_t age = static_cast<uint16_t>(q->dispatch - other->arrival);
    uint32_t otherPriority = static_cast<uint8_t>(FunctionTable[other->functionIndex].priority);
    if (priority > age + otherPriority) break;
  }
  node->next = *at;
  *at = node;
  q->queued++;
}

void QueueRequest(WorkQueue* q, RequestNode* node, uint8_t priority) {
  {
    std::lock_guard<std::mutex> hold(q->lock);
    InsertByPriority(q, node, priority);
  }
  q->work.notify_all();
}

RequestNode* TakeNextRequest(WorkQueue* q, const bool* stop) {
  std::unique_lock<std::mutex> hold(q->lock);
  while (!q->head) {
    if (stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE)) return nullptr;
    if (q->idle && q->idleWanted) {
      q->idleWanted = false;
      // The idle work runs without the mutex, so it may call queue functions; the flag is already
      // cleared, so a WakeIdle meanwhile brings another run.
      hold.unlock();
      q->idle(q->idleContext);
      hold.lock();
      continue;
    }
    q->work.wait_for(hold, std::chrono::milliseconds(1000));
  }
  RequestNode* n = q->head;
  q->head = n->next;
  n->next = nullptr;
  q->dispatch++;
  return n;
}

void ReturnNode(WorkQueue* q, RequestNode* node) {
  {
    std::lock_guard<std::mutex> hold(q->lock);
    node->next = q->freeList;
    node->mirror = nullptr;
    q->freeList = node;
    // Nodes in service still count, so the number falls here and not at the take.
    if (q->queued) q->queued--;
  }
  // Only a taker of free nodes waits for this; a wake of the idle loop would be for nothing.
  q->freed.notify_all();
}

void WakeIdle(WorkQueue* q) {
  {
    std::lock_guard<std::mutex> hold(q->lock);
    q->idleWanted = true;
  }
  q->work.notify_all();
}

// Set the stop flag before the call. Passing through the mutex lets a waiter that has just read
// the flag reach its wait before the notify.
void WakeQueue(WorkQueue* q) {
  { std::lock_guard<std::mutex> hold(q->lock); }
  q->work.notify_all();
  q->freed.notify_all();
}

uint16_t QueuedCount(WorkQueue* q) {
  std::lock_guard<std::mutex> hold(q->lock);
  return q->queued;
}

bool RequestWaiting(WorkQueue* q) {
  std::lock_guard<std::mutex> hold(q->lock);
  return q->head != nullptr;
}
