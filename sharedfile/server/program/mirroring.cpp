// The primary's side of mirroring: the queue of records for the partner, the thread Xlogger
// that sends them with "XL", the held replies, the link handshake and the catch-up.
//
// A held reply (a request whose last record is not an update, such as "ET") goes out only
// once the partner has acknowledged the record, or once no takeover with an older journal
// is possible: the platform reported the partner's process ended, the platform answered
// that no server is registered under the partner's name, or the partner came back in step
// (it then has the whole journal). Any other send failure (a time-out, a link that is down)
// keeps it held: the partner may still be in step and take over. Until the partner has been
// told that it is behind (a handshake that it answers 4 or 5), every record is still queued,
// so that a reply that would say committed is held as well, and never given alone.
//
// Requests to the partner go to the partner's workstation by the pair's record: after a
// takeover the configuration may still place the names where the roles were before.
#include <cstdio>
#include <cstring>

#include "runtime/requests.h"
#include "sharedfile/server/program/mirroring.h"

namespace {

constexpr uint32_t XL_PARAMETER = 36;
constexpr int16_t XL_TIMEOUT = 20;  // seconds
constexpr int16_t WARN_TIMEOUT = 5;  // seconds; the request loop waits for it
// An "XL" carries the records queued in order up to this many bytes (one, however long).
constexpr size_t XL_BATCH_BYTES = 32768;

void console(Mirroring* m, const char* text) {
  if (m->host.console) m->host.console(text);
}

void partnerName(Mirroring* m, char out[9]) {
  std::lock_guard<std::mutex> hold(m->lock);
  std::memcpy(out, m->partnerServer, 8);
  out[8] = 0;
}

// The record's server on the partner's workstation; by the role's prefix and the suffix
// when the record names neither workstation.
void takePartnerServer(Mirroring* m) {
  const PairRecord& r = m->pair;
  char name[8];
  if (std::memcmp(r.firstWorkstation, m->partner.workstation, 2) == 0) std::memcpy(name, r.firstServer, 8);
  else if (std::memcmp(r.secondWorkstation, m->partner.workstation, 2) == 0) std::memcpy(name, r.secondServer, 8);
  else PairName(m, m->role == ROLE_PRIMARY ? "BKFILE" : "RECSRV", name);
  std::lock_guard<std::mutex> hold(m->lock);
  std::memcpy(m->partnerServer, name, 8);
}

// Under the lock.
void setEvent(Mirroring* m) {
  m->eventSet = true;
  m->changed.notify_all();
}

bool isUpdate(const uint8_t* record) {
  uint16_t operation = reinterpret_cast<const LogRecordHead*>(record)->operation;
  return operation == RequestCode('I', 'S') || operation == RequestCode('D', 'L') ||
         operation == RequestCode('R', 'P');
}

bool partnerGone(uint32_t rc) {
  return rc == ServerCode('L', '5') || rc == ServerCode('L', '1');
}

void recordWritten(void* context, const uint8_t* record, uint32_t length, uint32_t position) {
  Mirroring* m = static_cast<Mirroring*>(context);
  bool inStep;
  {
    std::lock_guard<std::mutex> hold(m->lock);
    inStep = m->role == ROLE_PRIMARY && (m->linkState == LINK_IN_STEP || m->partnerUnwarned);
  }
  if (inStep) QueueMirrorRecord(m, record, length, position, false);
}

// Under the lock: the reply of a node whose acknowledgement came (or is no longer needed).
void finishNode(Mirroring* m, MirrorNode* n) {
  RequestNode* request = n->request;
  if (request && m->host.finishRequest) {
    // The reply may wait for the local sync too: whichever comes last sends it.
    request->mirror = nullptr;
    m->host.finishRequest(request);
  } else if (request) {
    if (n->kind == KIND_OTHER && RMTRPLY32(&request->block, nullptr) != 0)
      console(m, "Xlogger RMTRPLY bad return\n");
    request->mirror = nullptr;
    ReturnNode(m->host.queue, request);
  }
  n->request = nullptr;
  n->replyDue = false;
  n->state = NODE_FREE;
}

// Under the lock: the node queued in step with the sequence, if any.
MirrorNode* queuedInStep(Mirroring* m, uint32_t sequence) {
  for (MirrorNode* n = m->head; n; n = n->next) {
    if (n->state == NODE_QUEUED && n->kind != KIND_CATCH_UP && n->sequence == sequence) return n;
  }
  return nullptr;
}

// One walk of the queue under the lock; true when it changed something worth another walk.
bool walk(Mirroring* m, std::unique_lock<std::mutex>& hold) {
  bool progress = false;
  bool release = m->partnerLost || m->releaseHeld;
  for (MirrorNode* n = m->head; n; n = n->next) {
    if (m->failureCode) break;  // the request loop reacts first
    if (n->state == NODE_QUEUED && n->kind != KIND_CATCH_UP && m->linkState != LINK_IN_STEP)
      n->state = NODE_FAILED;  // queued in step, not sent since: held like a failed one
    switch (n->state) {
      case NODE_QUEUED: {
        if (!m->expectedKnown) {
          m->expectedSequence = n->sequence;
          m->expectedKnown = true;
        }
        if (n->sequence != m->expectedSequence) break;
        m->expectedSequence++;
        // The records queued behind it go in the same block, in order: several units' records
        // are on the link at once, and one acknowledgement answers for all of them.
        std::vector<MirrorNode*> batch{n};
        std::vector<uint8_t> data = n->wire;
        while (n->kind != KIND_CATCH_UP) {
          MirrorNode* next = queuedInStep(m, m->expectedSequence);
          if (!next || data.size() + next->wire.size() > XL_BATCH_BYTES) break;
          data.insert(data.end(), next->wire.begin(), next->wire.end());
          batch.push_back(next);
          m->expectedSequence++;
        }
        for (MirrorNode* b : batch) b->state = NODE_SENT;
        char server[9], origin[8];
        std::memcpy(server, m->partnerServer, 8);
        std::memcpy(origin, m->host.name, 8);
        hold.unlock();
        uint8_t parameter[XL_PARAMETER] = {};
        uint32_t rc = SendServerRequest(m, RequestCode('X', 'L'), parameter, sizeof parameter,
                                        sizeof parameter, data.data(),
                                        static_cast<uint16_t>(data.size()), 0, server, nullptr, origin,
                                        XL_TIMEOUT, m->partner.workstation);
        hold.lock();
        progress = true;
        if (rc) {
          m->failureCode = rc;
          // No process is registered under the partner's name any more: the one that was
          // in step is gone, and a new one must compare journals before it can take over.
          if (partnerGone(rc)) {
            m->partnerLost = true;
            m->partnerUnwarned = false;
          }
          for (MirrorNode* b : batch) b->state = NODE_FAILED;
          if (n->kind != KIND_CATCH_UP) m->partnerPosition = n->position();
          WakeIdle(m->host.queue);
          return false;
        }
        if (n->kind == KIND_CATCH_UP) {
          if (m->linkState == LINK_CATCHING_UP) m->partnerPosition += n->recordLength();
          n->state = NODE_FREE;
          m->catchUpMayContinue = true;
          m->catchUpPaused = false;
          WakeIdle(m->host.queue);
        } else {
          for (MirrorNode* b : batch) b->state = NODE_DONE;
        }
        break;
      }
      case NODE_DONE:
        // A node still tied to its request waits for the request loop to be done with it: the
        // acknowledgement may come back while the request is still being served.
        if (n->replyDue || !n->request) {
          finishNode(m, n);
          progress = true;
        }
        break;
      case NODE_FAILED:
        if (n->kind == KIND_CATCH_UP) {
          n->state = NODE_FREE;
        } else if (release) {
          n->state = NODE_DONE;
          progress = true;
        }
        break;
      default:
        break;
    }
  }
  return progress;
}

void xlogger(Mirroring* m) {
  std::unique_lock<std::mutex> hold(m->lock);
  for (;;) {
    m->changed.wait(hold, [m] { return m->eventSet; });
    m->eventSet = false;
    while (walk(m, hold)) {
    }
    m->releaseHeld = false;
  }
}

uint32_t lastSequence(Journal* j) {
  if (j->header.end == LOG_HEADER_SIZE) return j->header.mirrorSequence;
  if (ReadLogRecordBefore(j, j->header.end) != 0) return j->header.mirrorSequence;
  return RecordHead(j)->sequence;
}

void inStepReached(Mirroring* m, bool announce) {
  char name[9];
  partnerName(m, name);
  MarkPartnerBehind(m, false);
  {
    std::lock_guard<std::mutex> hold(m->lock);
    m->linkState = LINK_IN_STEP;
    m->releaseHeld = true;
    m->partnerUnwarned = false;
    // Nodes queued before were given up unsent: the next one sets the order anew.
    m->expectedKnown = false;
    setEvent(m);
  }
  if (announce) AnnounceInStep(m);
  ShowServerMessage(m, 545, 1, name);
}

}  // namespace

uint32_t MirrorNode::position() const {
  uint32_t p = 0;
  std::memcpy(&p, wire.data(), 4);
  return p;
}

void MarkPartnerBehind(Mirroring* m, bool behind) {
  Journal* j = m->host.journal;
  uint16_t flags = behind ? static_cast<uint16_t>(j->header.flags | LOG_FLAG_PARTNER_BEHIND)
                          : static_cast<uint16_t>(j->header.flags & ~LOG_FLAG_PARTNER_BEHIND);
  j->header.flags = flags;
  if (!JournalUsable(j)) return;
  WriteLogHeader(j, true);
  FlushJournals(j);
}

void StartMirroring(Mirroring* m) {
  takePartnerServer(m);
  Journal* j = m->host.journal;
  j->mirrorSequence = lastSequence(j);
  j->numberRecords = m->role == ROLE_PRIMARY;
  j->mirrorRecordWritten = recordWritten;
  j->mirrorContext = m;
  // Once: the program may have put its own idle work before this one (a takeover starts
  // the mirroring again).
  if (!m->host.queue->idle || m->host.queue->idleContext == m) {
    m->host.queue->idle = [](void* context) { MirrorIdleStep(static_cast<Mirroring*>(context)); };
    m->host.queue->idleContext = m;
  }
  // Not in step until the handshake says so: the primary's partner, or the backup itself.
  MarkPartnerBehind(m, true);
  if (m->threadStarted) return;
  m->threadStarted = true;
  m->thread = std::thread(xlogger, m);
  m->thread.detach();
}

void QueueMirrorRecord(Mirroring* m, const uint8_t* record, uint32_t length, uint32_t position,
                       bool catchUp) {
  std::lock_guard<std::mutex> hold(m->lock);
  MirrorNode* n = m->head;
  MirrorNode** tail = &m->head;
  for (; n && n->state != NODE_FREE; n = n->next) tail = &n->next;
  if (!n) {
    n = new MirrorNode();
    *tail = n;
  }
  n->sequence = m->queueSequence++;
  n->wire.assign(XL_HEAD + length + 4, 0);
  std::memcpy(n->wire.data(), &position, 4);
  n->wire[4] = m->linkState;
  std::memcpy(n->wire.data() + XL_HEAD, record, length);
  n->replyDue = false;
  n->request = nullptr;
  if (catchUp) {
    n->kind = KIND_CATCH_UP;
    m->catchUpPaused = true;
  } else {
    n->kind = isUpdate(record) ? KIND_UPDATE : KIND_OTHER;
    if (m->serving) {
      // A request that writes several records waits for the last one.
      if (MirrorNode* before = static_cast<MirrorNode*>(m->serving->mirror)) before->request = nullptr;
      n->request = m->serving;
      m->serving->mirror = n;
    }
  }
  n->state = NODE_QUEUED;
  setEvent(m);
}

void MirrorRequestBegins(Mirroring* m, RequestNode* node) {
  std::lock_guard<std::mutex> hold(m->lock);
  m->serving = node;
}

bool MirrorHoldsReply(Mirroring* m, RequestNode* node, bool replyWanted) {
  std::lock_guard<std::mutex> hold(m->lock);
  m->serving = nullptr;
  MirrorNode* n = static_cast<MirrorNode*>(node->mirror);
  if (!n) return false;
  if (replyWanted && n->kind == KIND_OTHER && n->request == node) {
    n->replyDue = true;
    setEvent(m);
    return true;
  }
  n->request = nullptr;
  node->mirror = nullptr;
  setEvent(m);
  return false;
}

void PartnerEnded(Mirroring* m) {
  std::lock_guard<std::mutex> hold(m->lock);
  m->partnerLost = true;
  m->partnerUnwarned = false;
  setEvent(m);
}

void AnnounceInStep(Mirroring* m) {
  char name[9];
  partnerName(m, name);
  uint8_t parameter[XL_PARAMETER] = {};
  SendServerRequest(m, RequestCode('X', 'L'), parameter, sizeof parameter, sizeof parameter, nullptr,
                    0, 0, name, nullptr, nullptr, XL_TIMEOUT, m->partner.workstation);
}

void MirrorIdleStep(Mirroring* m) {
  if (m->role != ROLE_PRIMARY) return;
  Journal* j = m->host.journal;
  uint32_t failure = 0;
  bool catchUp = false, warn = false;
  uint32_t from = 0;
  {
    std::lock_guard<std::mutex> hold(m->lock);
    failure = m->failureCode;
    if (failure) {
      if (m->linkState == LINK_IN_STEP) {
        m->linkState = LINK_NOT_IN_STEP;
        // Gone, it cannot take over; otherwise it still believes it is in step.
        m->partnerUnwarned = !m->partnerLost;
      } else if (m->linkState == LINK_CATCHING_UP) {
        m->firstRecordSent = false;
      }
      warn = m->partnerUnwarned;
      if (warn) m->xsPending = true;
    } else if (m->linkState == LINK_CATCHING_UP && m->catchUpMayContinue && !m->catchUpPaused &&
               *m->host.mode != 0) {
      catchUp = true;
      from = m->partnerPosition;
    }
  }
  if (failure) {
    MarkPartnerBehind(m, true);
    char code[16];
    std::snprintf(code, sizeof code, "%8.8lX", static_cast<unsigned long>(failure));
    ShowServerMessage(m, 537, 3, code);
    {
      std::lock_guard<std::mutex> hold(m->lock);
      m->failureCode = 0;
      setEvent(m);
    }
    if (warn) WarnPartner(m);
    return;
  }
  if (!catchUp) return;
  if (from != j->header.end) {
    if (ReadLogRecord(j, from) == 0) {
      QueueMirrorRecord(m, j->record.data(), static_cast<uint32_t>(j->record.size()), from, true);
      return;
    }
    // The partner's position is no record of this journal: it cannot be caught up.
    std::lock_guard<std::mutex> hold(m->lock);
    m->linkState = LINK_NOT_IN_STEP;
    m->catchUpMayContinue = false;
    return;
  }
  inStepReached(m, true);
}

namespace {

// openPartner: the primary first opens the partner's file set ("GF"); a partner that was in
// step has it open.
// The result of the last request it sent.
uint32_t handshake(Mirroring* m, int16_t timeout, bool openPartner) {
  char name[9];
  partnerName(m, name);
  uint8_t parameter[XL_PARAMETER] = {};
  if (m->role == ROLE_PRIMARY && openPartner) {
    char open[1] = {'O'};
    CPRB sent{};
    uint32_t rc = SendServerRequest(m, RequestCode('G', 'F'), parameter, sizeof parameter,
                                    sizeof parameter, open, sizeof open, 0, name, &sent, nullptr,
                                    timeout, m->partner.workstation);
    if (rc && rc != REPLY_YP) {
      char code[16];
      std::snprintf(code, sizeof code, "%8.8X", rc);
      ShowServerMessage(m, sent.orvretcode ? 525 : 526, 3, code, "GF", name);
      return rc;
    }
  }
  bool pending;
  {
    std::lock_guard<std::mutex> hold(m->lock);
    pending = m->xsPending;
  }
  if (!pending) return 0;
  Journal* j = m->host.journal;
  std::vector<uint8_t> data(XS_DATA, 0);
  uint32_t next = j->mirrorSequence + 1;
  std::memcpy(data.data() + 1, &next, 4);
  std::memcpy(data.data() + 5, &j->header, sizeof j->header);
  std::memset(parameter, 0, sizeof parameter);
  uint32_t rc = SendServerRequest(m, RequestCode('X', 'S'), parameter, sizeof parameter,
                                  sizeof parameter, data.data(), XS_DATA, XS_DATA, name, nullptr,
                                  nullptr, timeout, m->partner.workstation);
  if (rc || m->role != ROLE_PRIMARY) return rc;
  {
    std::lock_guard<std::mutex> hold(m->lock);
    m->xsPending = false;
  }
  switch (data[0]) {
    case 3: ShowServerMessage(m, 539, 0, name); break;
    case 4: {
      uint32_t position = 0;
      std::memcpy(&position, data.data() + 33, 4);
      {
        std::lock_guard<std::mutex> hold(m->lock);
        m->partnerPosition = position;
        m->catchUpMayContinue = true;
        m->catchUpPaused = false;
        m->firstRecordSent = false;
        m->failureCode = 0;
        m->linkState = LINK_CATCHING_UP;
        // Catching up, the partner does not take over: what waited for it may go, and the
        // nodes given up unsent leave the order to the catch-up's first one.
        m->partnerUnwarned = false;
        m->releaseHeld = true;
        m->expectedKnown = false;
        setEvent(m);
      }
      ShowServerMessage(m, 541, 1, name);
      WakeIdle(m->host.queue);
      break;
    }
    case 5: inStepReached(m, false); break;
    case 7: ShowServerMessage(m, 538, 0, name); break;
    default: break;
  }
  return 0;
}

}  // namespace

void LinkHandshake(Mirroring* m) { handshake(m, XL_TIMEOUT, true); }

void WarnPartner(Mirroring* m) {
  {
    std::lock_guard<std::mutex> hold(m->lock);
    if (m->role != ROLE_PRIMARY || !m->partnerUnwarned) return;
  }
  // No process has the partner's name any more: the one that was in step is gone.
  if (*m->host.mode != 0 && partnerGone(handshake(m, WARN_TIMEOUT, false))) PartnerEnded(m);
}
