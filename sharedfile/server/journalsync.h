// The journals' sync thread: the request loop hands it the journal writes it wants durable
// and goes on serving; the thread runs one fdatasync of each journal for everything written
// before it began, so one sync covers every end record written before it. Replies that say
// a change is durable wait here, as holds on their request nodes, until such a sync ended.
// The loop calls everything here; the thread touches only what lies under `lock`.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "host/datafiles.h"
#include "sharedfile/server/workqueue.h"

struct Journal;

struct JournalSyncer {
  const HostFileMethods* host = nullptr;
  std::mutex lock;
  std::condition_variable wake;     // the thread: something to sync, or stop
  std::condition_variable settled;  // the loop: a sync ended
  // Set by the loop: the count of journal writes it wants durable, the journal end and the
  // handles then.
  uint64_t wanted = 0;
  uint32_t wantedEnd = 0;
  int handles[2] = {-1, -1};
  bool inUse[2] = {false, false};
  // Set by the thread.
  uint64_t durable = 0;
  uint32_t durableEnd = 0;
  uint32_t failure[2] = {0, 0};  // a failed sync of journal k, for the loop to drop it
  bool busy = false;
  bool stop = false;
  bool loopWaits = false;        // the loop waits in SyncThroughSyncer
  // The loop has requests queued that may end units too: a sync waits until they are served,
  // so that it carries their end records, unless released meanwhile (go) or the wait runs
  // out (holdBackLimit: the loop may be stopped on something else).
  bool heldBack = false;
  bool go = false;
  std::chrono::microseconds holdBackLimit{1000};

  uint64_t syncs = 0;            // rounds run, each one sync of each journal in use
  struct Waiting {
    RequestNode* node;
    uint64_t ticket;
  };
  std::vector<Waiting> waiting;
  // One hold of the node less; failed: no journal took the sync ("E1").
  void (*release)(void* context, RequestNode* node, bool failed) = nullptr;
  void* context = nullptr;
  // After each sync: the loop may write the headers that close the units it made durable.
  void (*synced)(void* context) = nullptr;
  std::thread thread;
};

// Starts the thread; from then on the journal's syncs go through it.
void StartJournalSyncer(JournalSyncer* s, Journal* j, const HostFileMethods* host);
void StopJournalSyncer(JournalSyncer* s, Journal* j);
// The reply of the node waits until everything the journal had written is durable: true
// when it waits (the syncer releases one hold of the node then), false when that is durable
// already.
bool WaitForDurable(Journal* j, RequestNode* node);
// A served request's reply: a request that wrote to the journal tells its client of a
// durable change (a unit's end, its backout, an emptied file...) unless it is an update
// inside a unit, which the unit's end makes durable. Such a reply waits as WaitForDurable
// has it (true), a unit's end for the sync of its end record; a read wrote nothing and goes
// at once.
bool HoldReplyForSync(Journal* j, RequestNode* node, uint16_t code, uint64_t writtenBefore);
// The journal writes a completed sync covers (the thread's count, not yet taken in).
uint64_t SyncedWrites(Journal* j);
// A sync of everything written so far, not waited for.
void SyncSoon(Journal* j);
// The loop is about to serve a request that was queued behind others (true), or has none
// queued (false): while held back, a sync waits for the requests before it starts.
void HoldSyncsBack(Journal* j, bool hold);
// Everything written so far is durable on return (the loop waits: not on the way of a commit).
uint32_t SyncThroughSyncer(Journal* j);
// Takes in what the thread finished: the durable count and end, failed journals dropped
// ("E1"/"E2" for the first, as a failed flush of the loop's own).
uint32_t TakeSyncResults(Journal* j);
