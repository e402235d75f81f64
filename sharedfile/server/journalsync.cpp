#include "sharedfile/server/journalsync.h"

#include <algorithm>
#include <chrono>

#include "sharedfile/server/journal.h"
#include "sharedfile/server/requests.h"

namespace {

// Under the lock: what the loop has written, for the thread to cover.
void want(JournalSyncer* s, const Journal* j) {
  if (j->written > s->wanted) {
    s->wanted = j->written;
    s->wantedEnd = j->header.end;
  }
  for (int k = 0; k < 2; ++k) {
    s->inUse[k] = j->inUse[k];
    s->handles[k] = j->inUse[k] ? j->file[k].handle : -1;
  }
  // Held back, the thread waits for the loop's release, not for each request's writes.
  if (!s->heldBack || s->go || s->loopWaits) s->wake.notify_one();
}

void syncLoop(JournalSyncer* s) {
  std::vector<JournalSyncer::Waiting> done;
  done.reserve(REQUEST_NODES);
  std::unique_lock<std::mutex> hold(s->lock);
  for (;;) {
    s->wake.wait(hold, [s] { return s->stop || s->wanted > s->durable; });
    if (s->wanted <= s->durable) return;  // stopping with nothing left
    // Requests queued at the loop may end units: one sync carries their end records too.
    if (s->heldBack && !s->go && !s->loopWaits && !s->stop) {
      s->wake.wait_for(hold, s->holdBackLimit, [s] { return s->stop || s->loopWaits || s->go || !s->heldBack; });
    }
    s->go = false;
    uint64_t covering = s->wanted;
    uint32_t end = s->wantedEnd;
    int handles[2] = {s->handles[0], s->handles[1]};
    bool inUse[2] = {s->inUse[0], s->inUse[1]};
    s->busy = true;
    hold.unlock();
    uint32_t errors[2] = {0, 0};
    // A journal in use whose handle is closed was synced when it closed.
    bool anyGood = false;
    for (int k = 0; k < 2; ++k) {
      if (!inUse[k]) continue;
      if (handles[k] >= 0) errors[k] = s->host->sync(handles[k]);
      anyGood = anyGood || errors[k] == 0;
    }
    hold.lock();
    s->busy = false;
    s->syncs++;
    for (int k = 0; k < 2; ++k) {
      if (errors[k] && !s->failure[k]) s->failure[k] = errors[k];
    }
    s->durable = covering;
    s->durableEnd = end;
    done.clear();
    auto& w = s->waiting;
    for (size_t i = 0; i < w.size();) {
      if (w[i].ticket <= covering) {
        done.push_back(w[i]);
        w[i] = w.back();
        w.pop_back();
      } else {
        ++i;
      }
    }
    s->settled.notify_all();
    hold.unlock();
    // The loop is woken to write the headers that close the units this sync made durable;
    // the next sync carries them, and no reply waits for them.
    if (s->synced) s->synced(s->context);
    for (const auto& d : done) s->release(s->context, d.node, !anyGood);
    hold.lock();
  }
}

}  // namespace

void StartJournalSyncer(JournalSyncer* s, Journal* j, const HostFileMethods* host) {
  s->host = host;
  s->waiting.reserve(REQUEST_NODES);
  {
    std::lock_guard<std::mutex> hold(s->lock);
    s->wanted = s->durable = j->written;
    s->durableEnd = s->wantedEnd = j->header.end;
    s->stop = false;
  }
  j->durable = j->written;
  j->syncer = s;
  s->thread = std::thread(syncLoop, s);
}

void StopJournalSyncer(JournalSyncer* s, Journal* j) {
  if (j->syncer != s) return;
  WriteOwedHeader(j);
  {
    std::lock_guard<std::mutex> hold(s->lock);
    want(s, j);
    s->stop = true;
    s->wake.notify_one();
  }
  if (s->thread.joinable()) s->thread.join();
  j->syncer = nullptr;
  j->durable = s->durable;
  j->durableEnd = s->durableEnd;
}

bool WaitForDurable(Journal* j, RequestNode* node) {
  JournalSyncer* s = j->syncer;
  if (!s) return false;
  // A failure drops the journal; the sync then covers what the others took.
  WriteOwedHeader(j);
  std::lock_guard<std::mutex> hold(s->lock);
  uint64_t ticket = j->written;
  if (s->durable >= ticket) return false;
  s->waiting.push_back({node, ticket});
  want(s, j);
  return true;
}

uint64_t SyncedWrites(Journal* j) {
  JournalSyncer* s = j->syncer;
  std::lock_guard<std::mutex> hold(s->lock);
  return s->durable;
}

bool HoldReplyForSync(Journal* j, RequestNode* node, uint16_t code, uint64_t writtenBefore) {
  bool unitEnd = j->endQueued;
  bool tells = j->written != writtenBefore && code != RequestCode('I', 'S') && code != RequestCode('A', 'E') &&
               code != RequestCode('D', 'L') && code != RequestCode('R', 'P');
  return (unitEnd || tells) && WaitForDurable(j, node);
}

void SyncSoon(Journal* j) {
  JournalSyncer* s = j->syncer;
  if (!s) return;
  WriteOwedHeader(j);
  std::lock_guard<std::mutex> hold(s->lock);
  want(s, j);
}

void HoldSyncsBack(Journal* j, bool hold) {
  JournalSyncer* s = j->syncer;
  if (!s) return;
  std::lock_guard<std::mutex> guard(s->lock);
  if (s->heldBack == hold) return;
  s->heldBack = hold;
  if (hold) return;
  // What was asked for while held back goes now, even if the loop holds back again at once.
  if (s->wanted > s->durable) {
    s->go = true;
    s->wake.notify_one();
  }
}

uint32_t TakeSyncResults(Journal* j) {
  JournalSyncer* s = j->syncer;
  uint32_t result = 0;
  uint32_t failure[2] = {0, 0};
  {
    std::lock_guard<std::mutex> hold(s->lock);
    j->durable = s->durable;
    j->durableEnd = std::min(s->durableEnd, j->header.end);
    for (int k = 0; k < 2; ++k) {
      failure[k] = s->failure[k];
      s->failure[k] = 0;
    }
  }
  for (int k = 0; k < 2; ++k) {
    if (failure[k] && j->inUse[k]) {
      // As a failed flush of the loop's own would: traced, the journal dropped.
      ReportFileError(j->files, &j->file[k], failure[k]);
      CloseFile(j->files, &j->file[k]);
      j->inUse[k] = false;
      j->dropped[k] = true;
      j->droppedAt[k] = j->header.writeCounter;
      if (!result) result = k == 0 ? uint32_t{REPLY_E1} : uint32_t{REPLY_E2};
    }
  }
  if (!JournalUsable(j) && !result) result = REPLY_E1;
  return result;
}

uint32_t SyncThroughSyncer(Journal* j) {
  JournalSyncer* s = j->syncer;
  uint32_t owed = WriteOwedHeader(j);
  {
    std::unique_lock<std::mutex> hold(s->lock);
    uint64_t target = j->written;
    // The loop waits here, and writes no header meanwhile: no sync waits for one.
    s->loopWaits = true;
    if (s->durable < target) want(s, j);
    s->wake.notify_one();
    s->settled.wait(hold, [s, target] { return s->durable >= target && !s->busy; });
    s->loopWaits = false;
  }
  uint32_t result = TakeSyncResults(j);
  return result ? result : owed;
}
