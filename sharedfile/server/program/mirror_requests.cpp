// The partner's requests and the pair's notices: admission of "GF", "XL", "XS" and "XA" by the
// partner's workstation and process, "&&" and "**" about the partner, the backup's takeover
// countdown on the timer, and "XL", "XS", "XA" themselves.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/requests.h"
#include "sharedfile/server/constants.h"
#include "sharedfile/server/journalsync.h"
#include "sharedfile/server/program/mirroring.h"
#include "sharedfile/server/program/requester.h"
#include "sharedfile/server/recovery.h"
#include "sharedfile/server/windback.h"

namespace {

constexpr uint16_t TAKEOVER_INTERVAL = 18;  // 50 ms units
constexpr uint32_t XL_RECORD_OFFSET = XL_HEAD;
constexpr int16_t POKE_TIMEOUT = 2;  // seconds

bool sameStation(const char* a, const char* b) { return std::memcmp(a, b, 2) == 0; }

// A name of the pair: the prefix and the own suffix, where either side may not know it yet.
bool pairMember(const Mirroring* m, const char* name, const char* prefix) {
  if (std::memcmp(name, prefix, 6) != 0) return false;
  if (std::memcmp(m->suffix, "##", 2) == 0 || std::memcmp(name + 6, "##", 2) == 0) return true;
  return std::memcmp(name + 6, m->suffix, 2) == 0;
}

const char* partnerPrefix(const Mirroring* m) { return m->role == ROLE_PRIMARY ? "BKFILE" : "RECSRV"; }

void console(Mirroring* m, const char* text) {
  if (m->host.console) m->host.console(text);
}

void replyNow(Mirroring* m, CPRB* b, const char* failure) {
  if (RMTRPLY32(b, nullptr) != 0) console(m, failure);
  m->replied = true;
}

void refuse(CPRB* b, uint32_t code) {
  b->orvservrc = code;
  b->orvreplddlen = 0;
}

void armTimer(Mirroring* m, uint16_t interval) {
  uint16_t value = interval;
  SendServerRequest(m, RequestCode('Z', '4'), &value, sizeof value, 0, nullptr, 0, 0,
                    SharedFileConstants::SupervisorName);
}

void startCountdown(Mirroring* m, uint16_t count, const char* name) {
  m->countdown = count;
  *m->host.interval = TAKEOVER_INTERVAL;
  if (name) ShowServerMessage(m, 523, 2, name);
  armTimer(m, TAKEOVER_INTERVAL);
}

void takeOver(Mirroring* m) {
  char own[9] = {};
  std::memcpy(own, m->host.name, 8);
  ShowServerMessage(m, 516, 1, own);
  uint32_t code = TakeOverPrimary(m);
  bool closed = code == 0;
  if (closed) {
    m->host.closeFileSet();
    *m->host.mode = 0;
    m->host.cfg->settings.mirroringRole = ROLE_PRIMARY;
    RecoveryReport report{m, [](void* context, const char* text) { console(static_cast<Mirroring*>(context), text); }};
    RecoveryResult result;
    code = StartFileSet(m->host.fileSet, report, &result);
  }
  if (code) {
    char text[16];
    std::snprintf(text, sizeof text, "%2.2X", code);
    ShowServerMessage(m, 534, 3, text);
    m->takeoverFailure = code;
    // Refused at "ORVSAM  ", it is still the backup with its files open. Past the close its
    // files and journals are shut, the pair names it the primary and it could serve neither
    // part: it ends with the code.
    if (closed && m->host.fatal) m->host.fatal(code);
    return;
  }
  Journal* j = m->host.journal;
  j->serverState = 0;
  // The name to sign off is the one registered, which keeps "##" when the supervisor gave
  // no suffix.
  char old[8];
  std::memcpy(old, m->host.name, 8);
  {
    std::lock_guard<std::mutex> hold(m->lock);
    m->role = ROLE_PRIMARY;
    m->linkState = LINK_NOT_IN_STEP;
    m->xsPending = true;
    m->partner.processKnown = false;
    m->partnerAnnounced = false;
    PairName(m, "RECSRV", m->host.name);
  }
  StartMirroring(m);
  SignOffName(m, old);
}

// The handshake's status for a wind-back to the primary's position.
uint8_t windBack(Mirroring* m, uint32_t position) {
  // Without the open file set the records cannot be backed out.
  if (*m->host.mode == 0) return WIND_BACK_NOT_MET;
  uint32_t status = WIND_BACK_NOT_MET;
  if (uint32_t error = WindBackJournal(m->host.fileSet, position, &status)) {
    char text[64];
    std::snprintf(text, sizeof text, "RECSRV: the journal was not wound back (%u)\n", error);
    console(m, text);
    return WIND_BACK_NOT_MET;
  }
  return static_cast<uint8_t>(status);
}

}  // namespace

uint32_t AdmitMirrorRequest(Mirroring* m, const CPRB& b, uint16_t code, const char station[2],
                            uint16_t process) {
  bool partner = sameStation(station, m->partner.workstation) && m->role != ROLE_NONE;
  if (partner && !m->partner.processKnown) {
    // No notice named the partner's process yet: its first "GF" (to the backup) or "XS" (to
    // the primary) does, from the process that the supervisors announced under the pair's
    // name on its workstation (whose platform lets no other process send under that name).
    const char* prefix = partnerPrefix(m);
    char name[8];
    PairName(m, prefix, name);
    uint16_t first = m->role == ROLE_BACKUP ? RequestCode('G', 'F') : RequestCode('X', 'S');
    partner = code == first && pairMember(m, b.orvresource_origin, prefix) &&
              ServedOnWorkstation(name, station, process);
    if (partner) {
      m->partner.process = process;
      m->partner.processKnown = true;
    }
  } else if (partner) {
    partner = m->partner.process == process;
  }
  if (code == RequestCode('X', 'A')) {
    if (m->role == ROLE_NONE) return REPLY_AD;
    // The paired server, or the operator at this workstation.
    bool local = sameStation(station, m->ownWorkstation) && b.orvfields_meaningful != '+';
    return partner || local ? 0 : uint32_t{REPLY_AD};
  }
  if (m->role == ROLE_BACKUP) {
    bool allowed = code == RequestCode('G', 'F') || code == RequestCode('X', 'L') ||
                   code == RequestCode('X', 'S');
    if (!partner || !allowed) return REPLY_AD;
    m->partnerContact = true;
    return 0;
  }
  if (code == RequestCode('X', 'L')) return REPLY_AD;
  if (code == RequestCode('X', 'S')) return m->role == ROLE_PRIMARY && partner ? 0 : uint32_t{REPLY_AD};
  return 0;
}

// A notice counts when the own supervisor delivered it: a block that a communication server
// re-issued for a process of another workstation is somebody's request.
bool supervisorNotice(const CPRB& b) { return b.orvfields_meaningful != '+'; }

bool MirrorStartNotice(Mirroring* m, CPRB* b) {
  const char* name = b->orvresource_origin;
  if (!supervisorNotice(*b)) return false;
  if (sameStation(b->orvpc_id, m->supervisorStation) &&
      b->orvpid_origin == m->ownProcess && std::memcmp(name + 6, "##", 2) != 0)
    std::memcpy(m->suffix, name + 6, 2);
  // A primary that registered before the link to its workstation came up is never announced
  // here: the backup tells it of itself once the workstation is reported.
  if (m->role == ROLE_BACKUP && sameStation(b->orvpc_id, m->partner.workstation) &&
      std::memcmp(name, SharedFileConstants::SupervisorName, 8) == 0)
    m->partnerStationUp = true;
  // The partner is the process that the supervisor's table holds under the name: a notice
  // that a process sent about itself, or one that names no process, does not make it one.
  if (m->role == ROLE_NONE || !sameStation(b->orvpc_id, m->partner.workstation) ||
      !pairMember(m, name, partnerPrefix(m)) ||
      !ServedOnWorkstation(name, b->orvpc_id, b->orvpid_origin))
    return false;
  {
    std::lock_guard<std::mutex> hold(m->lock);
    m->partner.process = b->orvpid_origin;
    m->partner.processKnown = true;
    m->partnerAnnounced = true;
    m->partnerLost = false;
  }
  if (m->role == ROLE_PRIMARY) {
    if (*m->host.mode != 0) LinkHandshake(m);
  } else if (m->countdown) {
    char text[9] = {};
    std::memcpy(text, name, 8);
    ShowServerMessage(m, 503, 1, text);
    m->countdown = 0;
  }
  return false;
}

bool MirrorEndNotice(Mirroring* m, CPRB* b) {
  if (m->role == ROLE_NONE || !supervisorNotice(*b) || !sameStation(b->orvpc_id, m->partner.workstation))
    return false;
  // The supervisor's notice of the partner's whole workstation, or of the partner's process.
  bool station = std::memcmp(b->orvresource_origin, SharedFileConstants::SupervisorName, 8) == 0;
  bool process = !station && m->partner.processKnown && b->orvpid_origin == m->partner.process;
  if (!station && !process) return false;
  char name[9] = {};
  {
    std::lock_guard<std::mutex> hold(m->lock);
    std::memcpy(name, m->partnerServer, 8);
  }
  if (m->role == ROLE_PRIMARY) {
    MarkPartnerBehind(m, true);
    {
      std::lock_guard<std::mutex> hold(m->lock);
      m->linkState = LINK_NOT_IN_STEP;
      m->xsPending = true;
      m->catchUpMayContinue = true;
      m->catchUpPaused = false;
      m->partnerAnnounced = false;
      if (process) m->partner.processKnown = false;
    }
    // A process that ended cannot take over; a workstation that is out of reach may still.
    if (process) PartnerEnded(m);
    return false;
  }
  uint8_t link;
  {
    std::lock_guard<std::mutex> hold(m->lock);
    link = m->linkState;
    if (process) m->partner.processKnown = false;
    if (station) m->partnerStationUp = false;
    m->partnerAnnounced = false;
    m->partnerContact = false;
  }
  // The notices of the process and of its workstation report one loss: the count starts once.
  if (link == LINK_IN_STEP && m->takeoverCount && m->countdown == 0)
    startCountdown(m, m->takeoverCount, name);
  return true;
}

bool MirrorTimer(Mirroring* m, CPRB* tick) {
  if (m->role == ROLE_PRIMARY) WarnPartner(m);
  if (m->role != ROLE_BACKUP) return false;
  if (m->countdown == 0) {
    // The primary hears of a backup that registered after it only from the backup itself.
    if ((m->partnerAnnounced || m->partnerStationUp) && !m->partnerContact) {
      char name[8];
      {
        std::lock_guard<std::mutex> hold(m->lock);
        std::memcpy(name, m->partnerServer, 8);
      }
      std::vector<uint8_t> data(XS_DATA, 0);
      std::memcpy(data.data() + 5, &m->host.journal->header, sizeof(LogHeader));
      uint8_t parameter[36] = {};
      // Briefly: a primary that is starting its handshake meanwhile waits for this loop.
      SendServerRequest(m, RequestCode('X', 'S'), parameter, sizeof parameter, sizeof parameter,
                        data.data(), XS_DATA, XS_DATA, name, nullptr, nullptr, POKE_TIMEOUT,
                        m->partner.workstation);
    }
    return false;
  }
  *m->host.interval = TAKEOVER_INTERVAL;
  // A tick the supervisor's timer gave with the interval before the count began was on its
  // way when it was armed anew: it re-arms, but only whole takeover intervals count.
  uint16_t armed = TAKEOVER_INTERVAL;
  if (tick && tick->orvqparm && tick->orvqparml >= 2) std::memcpy(&armed, tick->orvqparm, 2);
  if (armed != TAKEOVER_INTERVAL) return true;
  if (--m->countdown == 0) takeOver(m);
  return true;
}

uint32_t MirrorOpenFileSet(Mirroring* m, const CPRB&) {
  if (m->role == ROLE_PRIMARY && !m->pairingFlag) return REPLY_XI;
  return 0;
}

void MirrorFileSetOpened(Mirroring* m) {
  if (m->role != ROLE_PRIMARY) return;
  bool handshake;
  {
    std::lock_guard<std::mutex> hold(m->lock);
    handshake = m->partnerAnnounced && m->linkState == LINK_NOT_IN_STEP;
  }
  if (handshake) LinkHandshake(m);
}

void ProcessXA(Mirroring* m, CPRB* b) {
  Journal* j = m->host.journal;
  if (m->role == ROLE_BACKUP && *m->host.mode == 0 && !JournalUsable(j) &&
      JournalOpen(j, j->files, *m->host.cfg) != 0)
    return refuse(b, REPLY_OP);
  m->pairingFlag = true;
  char name[8];
  std::memcpy(name, m->pairName, sizeof name);
  SendServerRequest(m, Pairing::SetPair, name, sizeof name, sizeof name, &m->pair, sizeof m->pair, 0,
                    "ORVSAM  ");
  if (m->role == ROLE_BACKUP) startCountdown(m, 1, nullptr);
}

namespace {

// One record of an "XL" block into the journal: 0 with the bytes it took and its position.
uint32_t takeRecord(Journal* j, const uint8_t* data, uint32_t size, uint32_t* used, uint32_t* at) {
  // The record's own length must fit both what came and the record buffer.
  uint32_t length = 0;
  if (size >= XL_RECORD_OFFSET + 4) std::memcpy(&length, data + XL_RECORD_OFFSET, 4);
  if (length < LOG_MIN_RECORD || length > size - XL_RECORD_OFFSET || length > j->maxRecordLength)
    return REPLY_LB;
  uint32_t position = 0;
  std::memcpy(&position, data, 4);
  if (position != j->header.end) return REPLY_IT;
  const uint8_t* record = data + XL_RECORD_OFFSET;
  LogRecordHead head;
  std::memcpy(&head, record, sizeof head);
  uint16_t op = head.operation;
  bool update = ChangesRecord(op);
  bool end = EndsUnit(op);
  if (head.slot >= LOG_SLOTS) return REPLY_LB;
  uint32_t startOfUnit = j->header.firstRecord[head.slot];
  if (update && startOfUnit == 0) {
    j->header.firstRecord[head.slot] = j->header.end;
    if (uint32_t rc = WriteLogHeaderLater(j, head.slot < LOG_HALF_SLOTS)) return rc;
  }
  if (uint32_t rc = AppendLogRecord(j, record, length, at)) {
    if (update && startOfUnit == 0) j->header.firstRecord[head.slot] = 0;
    return rc;
  }
  j->mirrorSequence = head.sequence;
  if (end) EndOfUnit(j, head.slot);
  // The primary answers the unit's end once this acknowledgement and its own sync came; the
  // record is in this journal, and its sync runs without holding the link.
  if (end) SyncSoon(j);
  // The four bytes behind the record carry nothing; a last record may come without them.
  uint32_t behind = size - XL_RECORD_OFFSET - length;
  *used = XL_RECORD_OFFSET + length + (behind < 4 ? behind : 4);
  return 0;
}

}  // namespace

void ProcessXL(Mirroring* m, CPRB* b) {
  Journal* j = m->host.journal;
  uint8_t link;
  {
    std::lock_guard<std::mutex> hold(m->lock);
    link = m->linkState;
  }
  if (link != LINK_IN_STEP && link != LINK_CATCHING_UP) return refuse(b, REPLY_AD);
  const uint8_t* data = static_cast<const uint8_t*>(b->orvqdata);
  if (b->orvqdatal == 0 || !data) {
    // The primary announces that this server is in step.
    MarkPartnerBehind(m, false);
    {
      std::lock_guard<std::mutex> hold(m->lock);
      m->linkState = LINK_IN_STEP;
    }
    return replyNow(m, b, "ProcessXL RMTRPLY bad return\n");
  }
  // One record or several, each as position, link state, the record and four bytes that
  // carry nothing; each goes into the journal in turn, and the reply answers for all that did.
  std::vector<uint32_t> taken;
  uint32_t rc = 0;
  uint32_t offset = 0;
  uint8_t primaryLink = data[4];
  while (offset < b->orvqdatal) {
    uint32_t used = 0, at = 0;
    rc = takeRecord(j, data + offset, b->orvqdatal - offset, &used, &at);
    if (rc) break;
    primaryLink = data[offset + 4];
    taken.push_back(at);
    offset += used;
  }
  if (primaryLink != link && !taken.empty()) {
    {
      std::lock_guard<std::mutex> hold(m->lock);
      m->linkState = primaryLink;
    }
    MarkPartnerBehind(m, primaryLink != LINK_IN_STEP);
  }
  if (rc) refuse(b, rc);
  replyNow(m, b, "ProcessXL RMTRPLY bad return\n");
  // With the files shut the records wait for the recovery of the next "GF" or the takeover.
  for (size_t i = 0; i < taken.size(); ++i) {
    bool open = *m->host.mode != 0;
    // The record buffer holds the last one taken, until a backout reads its unit's chain
    // into it: of several, each is read back.
    if (open && taken.size() > 1 && ReadLogRecord(j, taken[i]) != 0) open = false;
    uint32_t error = ApplyPartnerRecord(m->host.fileSet, taken[i], open);
    if (!open || !error) continue;
    char text[96];
    std::snprintf(text, sizeof text, "RECSRV: a record of the primary was not applied (%u); the files close\n", error);
    console(m, text);
    // Shut, the files keep the journal position before it; the journal goes on taking records
    // (the units that ended are closed on disk first: the reopening forgets them).
    FlushJournals(j);
    m->host.closeFileSet();
    JournalOpen(j, j->files, *m->host.cfg);
  }
}

void ProcessXS(Mirroring* m, CPRB* b) {
  Journal* j = m->host.journal;
  if (m->role != ROLE_BACKUP) {
    // From the backup: answered at once, then the handshake.
    replyNow(m, b, "Return_cprb RMTRPLY bad return\n");
    bool handshake;
    {
      std::lock_guard<std::mutex> hold(m->lock);
      m->partnerAnnounced = true;
      m->partnerLost = false;
      handshake = *m->host.mode != 0 && m->linkState == LINK_NOT_IN_STEP;
    }
    if (handshake) LinkHandshake(m);
    return;
  }
  if (b->orvqdatal < XS_DATA || b->orvrdatal < XS_DATA || !b->orvqdata || !b->orvrdata)
    return refuse(b, REPLY_TL);
  std::vector<uint8_t> in(static_cast<const uint8_t*>(b->orvqdata),
                          static_cast<const uint8_t*>(b->orvqdata) + XS_DATA);
  LogHeader primary;
  std::memcpy(&primary, in.data() + 5, sizeof primary);
  uint32_t primaryNext = 0;
  std::memcpy(&primaryNext, in.data() + 1, 4);
  uint8_t status = 6;
  if (j->serverState == 0 && JournalUsable(j)) {
    status = 0;
    LogHeader& own = j->header;
    if (primary.nameLength != own.nameLength || std::memcmp(primary.name, own.name, 8) != 0) {
      status = 2;
    } else {
      if (own.mirrorSequence != primary.mirrorSequence) {
        status = 1;
        uint32_t message = own.mirrorSequence == primaryNext            ? 547
                           : j->mirrorSequence + 1 == primary.mirrorSequence ? 546
                                                                          : 544;
        ShowServerMessage(m, message, 2);
      }
      uint8_t ranAs = static_cast<uint8_t>((own.flags >> 8) & 3);
      // Records this server wrote as the primary beyond where the partner took over: given
      // up, so that both journals are the same up to there.
      if (status == 0 && ranAs == ROLE_PRIMARY && own.end > primary.mirrorKept)
        status = windBack(m, primary.mirrorKept);
      if (status == 0) {
        std::lock_guard<std::mutex> hold(m->lock);
        if (own.end < primary.end) {
          status = 4;
          m->linkState = LINK_CATCHING_UP;
        } else {
          status = 5;
          m->linkState = LINK_IN_STEP;
        }
      }
      if (status == 5) own.flags = static_cast<uint16_t>(own.flags & ~LOG_FLAG_PARTNER_BEHIND);
      if (status == 4) own.flags = static_cast<uint16_t>(own.flags | LOG_FLAG_PARTNER_BEHIND);
      // Only a journal that is now the partner's takes the backup's role: one that could not
      // be wound back, or whose numbering is another's, keeps the primary's role it ran
      // with, so that the next handshake still winds it back.
      if (status == 4 || status == 5) {
        own.flags = static_cast<uint16_t>((own.flags & ~0x0300) | (ROLE_BACKUP << 8));
        WriteLogHeader(j, false);
        FlushJournals(j);
      }
    }
  }
  uint8_t* out = static_cast<uint8_t*>(b->orvrdata);
  out[0] = status;
  std::memcpy(out + 1, in.data() + 1, 4);
  std::memcpy(out + 5, &j->header, sizeof j->header);
  b->orvreplddlen = XS_DATA;
}
