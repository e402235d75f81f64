// RECSRV: the shared-file server as a server of the workstation. Start-up reads the
// configuration, opens the journals and recovers the file set; a receiver thread takes every
// request into the work queue ("CD" it answers itself) and the request loop serves them one
// at a time, each ending in ReturnRequest: reply, trace, statistics, idle slots released.
// A service stop queues an internal "ES", so the files shut down on the loop's own thread.
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "host/files.h"
#include "runtime/messages.h"
#include "runtime/requests.h"
#include "sharedfile/server/admission.h"
#include "sharedfile/server/constants.h"
#include "sharedfile/server/journalsync.h"
#include "sharedfile/server/partner.h"
#include "sharedfile/server/program/mirroring.h"
#include "sharedfile/server/program/requester.h"
#include "sharedfile/server/recordservice.h"
#include "sharedfile/server/recovery.h"
#include "sharedfile/server/tracering.h"
#include "sharedfile/server/workqueue.h"
#include "supervisor/service/service_wrapper.h"

namespace {

constexpr uint16_t IDLE_INTERVAL = 54;  // 50 ms units
constexpr uint32_t RECEIVE_FAILURE_LIMIT = 500;  // consecutive
constexpr uint32_t EXIT_SYSTEM_RESOURCES = 166;
constexpr uint32_t FILE_HANDLES_WANTED = 255;
constexpr uint32_t HOLD_BACK_REQUESTS = 8;  // served at most while a sync waits for them
constexpr uint32_t NOT_ATTACHED = 0x01000402;
constexpr uint32_t ECHO_PARAMETER = 26;
constexpr uint16_t BYTE_SWAPPED_LEVEL = 0x2000;
constexpr uint8_t FORWARDED_MARK = '+';
const char COMMUNICATION_SERVER[9] = "LAN     ";

struct Server {
  FileLayer layer;
  PageCache cache{};
  SharedFileConfiguration cfg;
  Journal journal;
  FileSet fs;
  SlotTable slots;
  RecordService work;
  TraceRing trace;
  WorkQueue queue;
  CrossSystem cross;
  Mirroring mirror;
  JournalSyncer syncer;
  char name[9] = "RECSRV##";
  ServerNames record{9, name};
  bool stop = true;  // read by the receiver: atomic access only
  bool registered = false;
  uint8_t mode = MODE_CLOSED;
  uint16_t interval = IDLE_INTERVAL;
  char supervisorStation[2] = {' ', ' '};
  // The current request.
  RequestNode* current = nullptr;
  uint32_t slot = 0;
  bool slotKnown = false;
  bool byteSwapped = false;
  bool internalEnd = false;
  bool ending = false;  // the current request shut the file set down: the loop ends after it
  bool ended = false;   // the files were shut down for the end of the server
  uint64_t writtenBefore = 0;  // the journal's write count when it began
  // Who sent it, as the platform says, and whether that is the cross-system partner.
  uint16_t station = 0;
  uint16_t process = 0;
  bool fromPartner = false;
};

Server* server = nullptr;
// The idle work the mirroring set, after the journal's own.
void (*loopIdle)(void*) = nullptr;
void* loopIdleContext = nullptr;

void setStop(bool value) { __atomic_store_n(&server->stop, value, __ATOMIC_RELEASE); }
bool stopping() { return __atomic_load_n(&server->stop, __ATOMIC_ACQUIRE); }

void consoleMessage(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ORVMESSAGE32(text, nullptr);
}

[[noreturn]] void FatalExit(uint32_t code) {
  consoleMessage("Rc=%d", static_cast<int16_t>(code));
  // Once registered, the end of the process is the platform's notice of it.
  if (server && !server->registered) SRVINIT32(0, code, 0, &server->record);
  std::_Exit(static_cast<int>(code));
}

bool ownWorkstation(const CPRB& b) { return IsOwnWorkstation(b.orvpc_id); }

// The supervisor of this workstation is the process registered as "HUB     ", whatever
// name a block carries.
bool fromSupervisor(const CPRB& b) {
  if (std::memcmp(b.orvresource_origin, SharedFileConstants::SupervisorName, 8) != 0) return false;
  uint32_t hub = RegisteredProcess(SharedFileConstants::SupervisorName);
  return ownWorkstation(b) && hub != 0 && static_cast<uint16_t>(hub) == b.orvpid_origin;
}

// "&&" and "**" name the process they are about; they are genuine when the platform
// delivered them as its notice: one way, stamped with the sender's own process, or as the
// supervisor's notice about a whole workstation, which comes in the state of a request
// under "HUB     ", a name only the platform sends under. Nobody may send them otherwise.
bool platformNotice(const CPRB& b) {
  return b.orvverb_type == CALL_STATE_ONE_WAY ||
         std::memcmp(b.orvresource_origin, SharedFileConstants::SupervisorName, 8) == 0;
}

uint16_t wire16(uint16_t v) {
  return server->byteSwapped ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
}
uint32_t wire32(uint32_t v) { return server->byteSwapped ? __builtin_bswap32(v) : v; }

void put16(uint8_t* p, uint16_t v) { v = wire16(v); std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { v = wire32(v); std::memcpy(p, &v, 4); }

uint16_t replyData(CPRB* b, const void* data, uint32_t length) {
  uint32_t n = length < b->orvrdatal ? length : b->orvrdatal;
  if (n && b->orvrdata) std::memcpy(b->orvrdata, data, n);
  b->orvreplddlen = static_cast<uint16_t>(n);
  return static_cast<uint16_t>(n);
}

void replyInterval(CPRB* b) {
  if (b->orvrparm && b->orvrparml >= 2) {
    std::memcpy(b->orvrparm, &server->interval, 2);
    b->orvrepldplen = 2;
  }
}

// ---- the end of every request ----

// One hold of a served request less; the last sends its reply and frees the node. A sync
// that no journal took ends the reply "E1".
void releaseRequest(RequestNode* node, bool failed) {
  if (failed && node->block.orvservrc == 0) {
    node->block.orvservrc = REPLY_E1;
    node->block.orvreplddlen = 0;
  }
  if (__atomic_sub_fetch(&node->holds, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (node->replyDue && RMTRPLY32(&node->block) != 0) consoleMessage("Return_cprb RMTRPLY bad return\n");
  ReturnNode(&server->queue, node);
}

bool skipsStatistics(uint32_t code) {
  return code == REPLY_AD || code == REPLY_NS || code == REPLY_NT || code == REPLY_PZ ||
         code == REPLY_TL;
}

void ReturnRequest() {
  Server& s = *server;
  RequestNode* node = s.current;
  CPRB& b = node->block;
  uint32_t index = node->functionIndex;
  const FunctionTableEntry& row = FunctionTable[index];
  // A notice and the internal end have nobody waiting for a reply; a request whose record
  // the partner must have first is answered by the mirroring thread. A notice's message
  // stays this process's until RMTRPLY32 gives it back; the internal end came from no queue.
  bool oneWay = b.orvverb_type == CALL_STATE_ONE_WAY;
  bool replyWanted = !s.internalEnd && !oneWay && !s.mirror.replied;
  // The reply waits for the sync that covers what the request wrote, and for the partner's
  // acknowledgement; the loop goes on meanwhile. Every holder is counted before it can let go.
  __atomic_store_n(&node->holds, 2, __ATOMIC_RELAXED);
  node->replyDue = replyWanted;
  bool waits = replyWanted && HoldReplyForSync(&s.journal, node, row.code, s.writtenBefore);
  if (!waits) __atomic_sub_fetch(&node->holds, 1, __ATOMIC_ACQ_REL);
  __atomic_add_fetch(&node->holds, 1, __ATOMIC_ACQ_REL);
  bool held = !s.internalEnd && MirrorHoldsReply(&s.mirror, node, replyWanted);
  if (!held) __atomic_sub_fetch(&node->holds, 1, __ATOMIC_ACQ_REL);
  bool deferred = waits || held;
  if (replyWanted && !deferred && RMTRPLY32(&b) != 0) consoleMessage("Return_cprb RMTRPLY bad return\n");
  if (!s.internalEnd && oneWay) RMTRPLY32(&b);
  uint8_t rec[6] = {TRACE_REPLY};
  std::memcpy(rec + 1, &b.orvservrc, 4);
  rec[5] = static_cast<uint8_t>(s.slotKnown ? s.slot : 0);
  TracePutRecord(&s.trace, rec, sizeof rec);
  if (s.slotKnown && row.statisticsClass != STATS_NONE && !skipsStatistics(b.orvservrc)) {
    bool good = b.orvservrc == 0;
    CountRequest(&s.slots.statistics[s.slot], row.statisticsClass, good);
    if (s.slot >= s.slots.workstationSlots)
      CountRequest(&s.slots.statistics[WorkstationOfSlot(s.slots, s.slot)], row.statisticsClass, good);
  }
  if (s.slotKnown) ReleaseIdleSlot(&s.slots, &s.cfg.workstations, s.slot, row.statisticsClass);
  // Only an "ES" that was served ends the loop; a refused one leaves the server as it was.
  bool end = s.ending;
  s.ending = false;
  s.current = nullptr;
  if (!deferred) ReturnNode(&s.queue, node);
  else releaseRequest(node, false);  // the loop's own hold
  if (end) setStop(true);
}

void replyCode(CPRB* b, uint32_t code) {
  b->orvservrc = code;
  if (code) b->orvreplddlen = 0;
}

// ---- control requests ----

void handleIn(CPRB* b) {
  std::memcpy(server->supervisorStation, b->orvpc_id, 2);
  std::memcpy(server->mirror.supervisorStation, b->orvpc_id, 2);
  if (server->mirror.role != ROLE_NONE) ShowServerMessage(&server->mirror, 540, 1, server->name);
  server->interval = IDLE_INTERVAL;
  replyInterval(b);
}

uint32_t closeFileSet() {
  Server& s = *server;
  uint32_t rc = 0;
  if (s.mode != MODE_CLOSED) {
    CloseRecordService(&s.work);
    rc = ShutdownFiles(&s.fs);
    s.mode = MODE_CLOSED;
  } else if (JournalUsable(&s.journal)) {
    CloseJournals(&s.journal);
  }
  return rc;
}

// Every end of the server, on the loop's thread: the file set (or the journals) and the
// cross-system index closed, so that the next start finds nothing to recover.
uint32_t endServing() {
  Server& s = *server;
  s.ended = true;
  uint32_t rc = closeFileSet();
  StopCrossSystem(&s.cross);
  s.layer.serving = false;
  if (rc) consoleMessage("RECSRV: closing the file set failed (%u)\n", rc);
  return rc;
}

void handleEnd(CPRB* b) {
  // A failure while closing is answered and reported, not fatal: the reply still goes out
  // and the loop ends in order.
  server->ending = true;
  uint32_t rc = endServing();
  if (rc && b->orvservrc == 0) replyCode(b, server->layer.returnCode ? server->layer.returnCode : REPLY_CE);
}

void closeSlot(uint32_t slot) { CloseWorkSlot(&server->work, slot, true); }

void handleEnded(CPRB* b) {
  Server& s = *server;
  uint16_t station = RequestCode(b->orvpc_id[0], b->orvpc_id[1]);
  bool platform = std::memcmp(b->orvresource_origin, SharedFileConstants::SupervisorName, 8) == 0;
  // The notice's own fields name the ended process; the notice itself comes from the
  // supervisor, which the receiver checked.
  for (uint32_t slot : SlotsOfProcess(s.slots, s.cfg.workstations, station, b->orvpid_origin, platform))
    if (!KeepUnitInDoubt(&s.cross, slot)) closeSlot(slot);
  EndPartnerStream(&s.cross, station, b->orvpid_origin, platform);
}

// A request held for a stream that ended: nobody waits for it in order any more.
void giveBackHeld(CPRB* b) {
  b->orvservrc = REPLY_SE;
  b->orvrepldplen = 0;
  b->orvreplddlen = 0;
  RMTRPLY32(b);  // a one-way block is let go of here
}

void handleTimer(CPRB* b) {
  Server& s = *server;
  if (s.mode == MODE_CLOSED) {
    // The idle work waits until the interval has come down; only a reopening step keeps
    // the short interval.
    if (s.interval < 10) {
      if (s.journal.serverState == 1) {
        ReopenJournalsRequest(&s.fs, false, true, RecoveryReport{});
      } else if (s.journal.serverState == 2) {
        s.journal.serverState = 1;
        s.fs.keptText.clear();
        s.interval = IDLE_INTERVAL;
      } else {
        s.interval = IDLE_INTERVAL;
      }
    }
  } else {
    FinishOwedBackouts(&s.work);
  }
  if (s.mode != MODE_CLOSED && s.interval < 10) {
    // Writes still held behind records that no unit's end asked to sync: a sync of them,
    // not waited for (the next tick writes them).
    if (s.layer.held) SyncSoon(&s.journal);
    s.layer.inTick = true;
    uint32_t error = 0;
    if (!LazyWriteBack(&s.cache, &error) && CheckpointStep(&s.fs) == 1) s.interval = IDLE_INTERVAL;
    s.layer.inTick = false;
  }
  replyInterval(b);
  if (s.interval > 2) s.interval /= 2;
}

void handleOpenFileSet(CPRB* b) {
  Server& s = *server;
  if (s.journal.serverState != 0) return replyCode(b, REPLY_OP);
  const char* data = static_cast<const char*>(b->orvqdata);
  char kind = b->orvqdatal && data ? static_cast<char>(std::toupper(static_cast<uint8_t>(data[0]))) : 0;
  if (kind != 'B' && kind != 'O') return replyCode(b, REPLY_PI);
  bool backoutOwed = false;
  for (int32_t p : s.slots.process) backoutOwed = backoutOwed || p == SLOT_PROCESS_BACKOUT_OWED;
  if (s.fs.owedFrom || backoutOwed) {
    // A backup's journal holds records its files lack, or a slot's unit is half undone:
    // recovery redoes them, and backs the unit out, first.
    RecoveryResult redone = StartupRecovery(&s.fs, RecoveryReport{});
    if (redone.code && redone.code != RECOVERY_BACKED_OUT) return replyCode(b, REPLY_EP);
  }
  s.layer.fileSetOpening = true;
  uint32_t rc = OpenFileSetFiles(&s.fs);
  s.layer.fileSetOpening = false;
  if (!rc) rc = OpenRecordService(&s.work);
  if (rc) return replyCode(b, s.layer.returnCode ? s.layer.returnCode : REPLY_EP);
  for (size_t i = 0; i < s.slots.state.size(); i++) s.slots.state[i] = SLOT_NOT_OPEN;
  s.mode = kind == 'B' ? MODE_BATCH : MODE_ONLINE;
  for (uint32_t slot = 0; slot < s.slots.process.size(); slot++)
    if (s.slots.process[slot] == SLOT_PROCESS_BACKOUT_OWED) CloseWorkSlot(&s.work, slot, true);
}

void handleStatistics(CPRB* b) {
  Server& s = *server;
  uint8_t out[26 * MAX_SLOTS];
  uint32_t n = 0;
  auto counters = [&](uint32_t w) {
    for (uint16_t c : s.slots.statistics[w].counters) {
      put16(out + n, c);
      n += 2;
    }
  };
  auto id = [&](uint16_t v) {
    uint8_t hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
    out[n++] = s.byteSwapped ? lo : hi;
    out[n++] = s.byteSwapped ? hi : lo;
  };
  const char* data = static_cast<const char*>(b->orvqdata);
  if (b->orvqdatal >= 2 && data) {
    uint16_t want = RequestCode(data[0], data[1]);
    size_t w = 0;
    while (w < s.cfg.workstations.size() && s.cfg.workstations[w].id != want) w++;
    if (w == s.cfg.workstations.size()) return replyCode(b, REPLY_NT);
    counters(static_cast<uint32_t>(w));
  } else {
    for (size_t w = 0; w < s.cfg.workstations.size(); w++) {
      if (!s.cfg.workstations[w].id) continue;
      id(s.cfg.workstations[w].id);
      counters(static_cast<uint32_t>(w));
    }
  }
  replyData(b, out, n);
}

int32_t findView(const char* name8) {
  const auto& views = server->cfg.viewTable;
  for (size_t v = 0; v < views.size(); v++)
    if (std::memcmp(views[v].name, name8, 8) == 0) return static_cast<int32_t>(v);
  return -1;
}

void upperName(char* name, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    name[i] = name[i] == 0 ? ' ' : static_cast<char>(std::toupper(static_cast<uint8_t>(name[i])));
}

void handleListViews(CPRB* b) {
  Server& s = *server;
  const char* data = static_cast<const char*>(b->orvqdata);
  char name[8];
  std::memset(name, ' ', 8);
  if (data) std::memcpy(name, data, b->orvqdatal < 8 ? b->orvqdatal : 8);
  upperName(name, 8);
  size_t first = 0;
  if (std::memcmp(name, "        ", 8) != 0) {
    int32_t v = findView(name);
    if (v < 0) return replyCode(b, REPLY_NP);
    first = static_cast<size_t>(v) + 1;
  }
  int32_t session = -1;
  if (b->orvqdatal > 9 && data[8] == '&') {
    uint32_t slot = 0;
    uint8_t selector[2] = {'&', static_cast<uint8_t>(data[9])};
    uint32_t rc = ChooseSlot(&s.slots, &s.cfg.workstations, RequestCode(b->orvpc_id[0], b->orvpc_id[1]),
                             b->orvpid_origin, selector, &slot);
    if (rc) return replyCode(b, rc);
    session = static_cast<int32_t>(slot);
  }
  uint32_t each = session >= 0 ? 12 : 8;
  uint32_t room = b->orvrdatal, n = 0;
  uint8_t* out = static_cast<uint8_t*>(b->orvrdata);
  for (size_t v = first; v < s.cfg.viewTable.size(); v++) {
    if (n + each > room) {
      replyCode(b, REPLY_MI);
      b->orvreplddlen = static_cast<uint16_t>(n);  // what fits goes with the code
      return;
    }
    std::memcpy(out + n, s.cfg.viewTable[v].name, 8);
    if (session >= 0) {
      const ViewDefinition& view = s.cfg.viewTable[v];
      uint32_t position = 0;
      if (view.positions && view.positionLength >= 4 && static_cast<uint32_t>(session) < s.cfg.slotCount)
        std::memcpy(&position, view.positions.get() + static_cast<size_t>(session) * view.positionLength, 4);
      put32(out + n + 8, position);
    }
    n += each;
  }
  b->orvreplddlen = static_cast<uint16_t>(n);
}

void handleDescribe(CPRB* b, const ViewDefinition& view) {
  Server& s = *server;
  uint8_t out[97 + 8 * MAX_KEY_SEGMENTS] = {};
  FileDefinition* f = view.file;
  const FileHeader& h = f->data.header;
  // The requester's own position in the view.
  put32(out, PositionRecord(&s.work, static_cast<uint32_t>(&view - s.cfg.viewTable.data()), s.slot));
  bool indexed = view.indexNumber != NO_INDEX && view.indexNumber < f->indexCount;
  uint32_t changed = 0;
  if (indexed && view.fileNumber < s.fs.indexes.size())
    changed = s.fs.indexes[view.fileNumber][view.indexNumber].changedPages;
  put16(out + 4, static_cast<uint16_t>(changed));
  put32(out + 6, h.nextUnit);
  put32(out + 10, h.nextUnit - h.freeCount - 1);
  put16(out + 14, view.fileNumber);
  put16(out + 16, static_cast<uint16_t>(s.cfg.fileTable.size()));
  put16(out + 18, f->recordLength);
  put16(out + 20, f->recordLength > f->segmentLength ? f->segmentLength : 0);
  std::memset(out + 22, ' ', 8);
  std::memcpy(out + 22, f->name, strnlen(f->name, 8));
  // Up to the first '.' of the file's own name: a directory may have one too.
  const char* path = f->data.file.fileName;
  const char* name = path;
  for (const char* c = path; *c; ++c)
    if (*c == '\\' || *c == '/' || *c == ':') name = c + 1;
  const char* dot = std::strchr(name, '.');
  size_t pathLength = dot ? static_cast<size_t>(dot - path) : std::strlen(path);
  std::memcpy(out + 30, path, pathLength < 64 ? pathLength : 64);
  out[94] = f->indexCount;
  uint32_t n = 96;
  if (indexed) {
    const IndexDefinition& x = f->indexes[view.indexNumber];
    out[96] = x.kind;
    n = 97;
    if (x.segmentCount <= 1) {
      out[95] = 1;
      out[n] = 0;
      put16(out + n + 1, x.keyLength);
      put16(out + n + 3, x.keyOffset);
      out[n + 5] = x.collating;
      n += 8;
    } else {
      out[95] = x.segmentCount;
      for (uint32_t i = 0; i < x.segmentCount && i < MAX_KEY_SEGMENTS; i++, n += 8) {
        const KeySegment& k = x.segments[i];
        out[n] = k.kind;
        put16(out + n + 1, k.length);
        put16(out + n + 3, k.offset);
        out[n + 5] = k.collating;
        out[n + 6] = k.fill;
        out[n + 7] = k.extra;
      }
    }
  }
  replyData(b, out, n);
}

// "OL": the journals reopen by the state byte; the kept text goes back NUL-terminated.
void handleReopen(CPRB* b) {
  Server& s = *server;
  // The receiving states belong to the partner's "EI".
  if (s.journal.serverState >= SERVER_RECEIVING) {
    replyData(b, "1", 1);
    b->orvservrc = REPLY_OP;
    return;
  }
  ReopenAnswer answer = ReopenJournalsRequest(&s.fs, b->orvqdatal != 0, ownWorkstation(*b), RecoveryReport{});
  if (!answer.text.empty()) replyData(b, answer.text.c_str(), static_cast<uint32_t>(answer.text.size() + 1));
  b->orvservrc = answer.code;
  s.interval = IDLE_INTERVAL;
}

// The record, slot, unit-of-work and batch requests.
void serveWork(CPRB* b, uint32_t index, const ViewDefinition* view) {
  Server& s = *server;
  RecordRequest req{};
  req.code = FunctionTable[index].code;
  req.slot = s.slot;
  req.view = view ? static_cast<int32_t>(view - s.cfg.viewTable.data()) : -1;
  req.parameter = static_cast<const uint8_t*>(b->orvqparm);
  req.parameterLength = b->orvqparml;
  req.data = static_cast<const uint8_t*>(b->orvqdata);
  req.dataLength = b->orvqdata ? b->orvqdatal : 0;
  req.reply = static_cast<uint8_t*>(b->orvrdata);
  req.replyCapacity = b->orvrdata ? b->orvrdatal : 0;
  req.replyParameter = static_cast<uint8_t*>(b->orvrparm);
  req.replyParameterCapacity = b->orvrparm ? b->orvrparml : 0;
  req.replyParameterLength = b->orvrepldplen;
  req.byteSwapped = s.byteSwapped;
  req.fromPartner = s.fromPartner;
  uint32_t code = 0;
  uint32_t written = s.cross.recordsWritten;
  if (!s.slotKnown) return replyCode(b, REPLY_AD);
  if (req.code == RequestCode('T', 'S')) {
    // The platform knows the requester under its name: registered here, or forwarded (the
    // admission took that only from the communication server).
    bool registered = b->orvfields_meaningful == FORWARDED_MARK ||
                      (ownWorkstation(*b) && static_cast<uint16_t>(RegisteredProcess(b->orvresource_origin)) == s.process);
    code = ServeStatusRequest(&s.cross, &req, b->orvresource_origin, registered, s.station, s.process);
  } else if (!ServeCrossSystemRequest(&s.cross, &req, &code) && !ServeRecordRequest(&s.work, &req, &code)) {
    return replyCode(b, REPLY_AD);
  }
  // The partner learns whether its request reached the journal.
  if (s.fromPartner && req.replyParameter && req.replyParameterCapacity >= PARTNER_PARAMETER_SIZE) {
    req.replyParameter[15] = s.cross.recordsWritten != written ? 1 : 0;
    if (req.replyParameterLength < PARTNER_PARAMETER_SIZE) req.replyParameterLength = PARTNER_PARAMETER_SIZE;
  }
  b->orvrepldplen = static_cast<uint16_t>(req.replyParameterLength);
  b->orvreplddlen = static_cast<uint16_t>(req.replyLength);
  // "RL" and "OP" carry their hints, the journal failure of "EI" its text; every other
  // refusal carries no data.
  if (code == REPLY_RL || code == REPLY_OP || code == REPLY_NC || code - JOURNAL_FAILURE_BASE < 0x100) b->orvservrc = code;
  else if (code) replyCode(b, code);
}

void handleTraceRequest(CPRB* b) {
  Server& s = *server;
  const char* data = static_cast<const char*>(b->orvqdata);
  if (b->orvqdatal >= 11 && data && std::memcmp(data, SharedFileConstants::TraceDumpRequest, 11) == 0) {
    bool written = false;
    DumpTraceRing(&s.trace, &s.layer, TraceDumpName("", std::time(nullptr), s.queue.dispatch), &written);
    b->orvreplddlen = 0;
    return;
  }
  replyData(b, s.trace.bytes.get(), s.trace.size);
}

// ---- admission ----

uint32_t admit(CPRB* b, uint32_t index, const ViewDefinition** view) {
  Server& s = *server;
  const FunctionTableEntry& row = FunctionTable[index];
  const uint8_t* parameter = static_cast<const uint8_t*>(b->orvqparm);
  if (index == UNKNOWN_REQUEST_INDEX) return REPLY_AD;
  if (!row.workstationBound) {
    // "&&", "**" and "OL" from anybody, the rest from the supervisor.
    bool open = row.code == RequestCode('&', '&') || row.code == RequestCode('*', '*') ||
                row.code == RequestCode('O', 'L');
    if (!open && !fromSupervisor(*b)) {
      consoleMessage("RECSRV: %c%c refused, not sent by the supervisor (%u, %u)\n", b->orvfunct >> 8, b->orvfunct & 0xFF, b->orvpid_origin, RegisteredProcess(SharedFileConstants::SupervisorName));
      return REPLY_AD;
    }
  } else {
    // The requester is who the platform says sent the block: its workstation and process.
    // The forwarded form names the first origin, and only the communication server may
    // send it.
    uint16_t station = RequestCode(b->orvpc_id[0], b->orvpc_id[1]);
    uint16_t process = b->orvpid_origin;
    if (b->orvfields_meaningful == FORWARDED_MARK) {
      uint32_t router = RegisteredProcess(COMMUNICATION_SERVER);
      if (!ownWorkstation(*b) || router == 0 || static_cast<uint16_t>(router) != process) {
        consoleMessage("RECSRV: forwarded request refused, not sent by the communication server\n");
        return REPLY_AD;
      }
      station = RequestCode(b->orvfirst_pc_origin[0], b->orvfirst_pc_origin[1]);
      process = b->orvreserved78;
    }
    const char* from = b->orvfields_meaningful == FORWARDED_MARK ? b->orvfirst_pc_origin : b->orvpc_id;
    if (uint32_t rc = AdmitMirrorRequest(&s.mirror, *b, row.code, from, process)) {
      consoleMessage("RECSRV: %c%c refused, not from the partner\n", b->orvfunct >> 8, b->orvfunct & 0xFF);
      return rc;
    }
    // The parameter only once the sender is known to be one that may send this.
    if (b->orvqparml < FILE_PARAMETER_SIZE || !parameter) return REPLY_PZ;
    s.station = station;
    s.process = process;
    if (IsPartner(&s.cross, station, process) && b->orvrparm && b->orvqparml >= PARTNER_PARAMETER_SIZE) {
      uint16_t echo = b->orvrparml < PARTNER_PARAMETER_SIZE ? b->orvrparml : PARTNER_PARAMETER_SIZE;
      std::memcpy(b->orvrparm, b->orvqparm, echo);
      if (b->orvrepldplen < echo) b->orvrepldplen = echo;
    }
    uint32_t rc = ChooseSlot(&s.slots, &s.cfg.workstations, station, process, parameter + 10, &s.slot);
    if (rc) return rc;
    s.slotKnown = true;
  }
  uint8_t state = s.slotKnown ? s.slots.state[s.slot] : static_cast<uint8_t>(SLOT_NOT_OPEN);
  if (row.workstationBound) {
    RecordRequest shape{};
    shape.parameter = parameter;
    shape.parameterLength = b->orvqparml;
    shape.byteSwapped = s.byteSwapped;
    if (uint32_t rc = AdmitCrossSystem(&s.cross, row, s.station, s.process, state, shape, &s.fromPartner))
      return rc;
  }
  if (uint32_t rc = AdmitByMode(row, s.mode, state, s.journal.serverState, row.code)) return rc;
  if (row.lockIntent != INTENT_NONE) {
    char name[8];
    std::memcpy(name, parameter + 2, 8);
    upperName(name, 8);
    int32_t v = findView(name);
    if (v < 0) return REPLY_NP;
    *view = &s.cfg.viewTable[v];
    // Batch work takes no locks: it holds and changes only a file the slot took with "EX".
    if (s.mode == MODE_BATCH && row.lockIntent > INTENT_READ && s.slotKnown &&
        !TookFile(&s.work, (*view)->fileNumber, s.slot))
      return REPLY_DH;
  }
  return 0;
}

// The data and index writes whose journal records a completed sync made durable go to the
// kernel; a failure is traced, not answered to the request about to be served.
void drainHeld() {
  if (!server->layer.held) return;
  bool tick = server->layer.inTick;
  server->layer.inTick = true;
  DrainHeldWrites(&server->layer);
  server->layer.inTick = tick;
}

void handle(CPRB* b, uint32_t index);

// A plain read: it moves the slot's position and nothing else.
bool changesNothing(uint32_t index) {
  const FunctionTableEntry& row = FunctionTable[ResolveAlias(index)];
  return row.lockIntent == INTENT_READ && row.statisticsClass == STATS_READ;
}

void serve(RequestNode* node) {
  Server& s = *server;
  CPRB* b = &node->block;
  s.current = node;
  s.slotKnown = false;
  s.fromPartner = false;
  s.journal.requestKey = s.journal.requestSequence = 0;
  s.journal.endQueued = false;
  if (!s.journal.pendingEnds.empty()) WriteDurableEnds(&s.journal);
  drainHeld();
  ReleaseDurableLocks(&s.work);
  // Counted after the closing headers written above: a read served now wrote nothing and
  // waits for no sync of theirs.
  s.writtenBefore = s.journal.written;
  s.byteSwapped = b->orvlevel >= BYTE_SWAPPED_LEVEL;
  s.layer.byteSwapped = s.byteSwapped;
  BeginFileRequest(&s.layer, b->orvrdatal);
  uint8_t rec[13] = {TRACE_REQUEST, static_cast<uint8_t>(b->orvfunct >> 8), static_cast<uint8_t>(b->orvfunct)};
  if (b->orvqparml >= 12 && b->orvqparm) {
    const uint8_t* p = static_cast<const uint8_t*>(b->orvqparm);
    rec[3] = p[10];
    rec[4] = p[11];
    std::memcpy(rec + 5, p + 2, 8);
  }
  TracePutRecord(&s.trace, rec, sizeof rec);
  b->orvservrc = 0;
  b->orvreplddlen = 0;
  uint32_t index = ResolveAlias(node->functionIndex);
  node->functionIndex = index;
  if (s.internalEnd) {
    handleEnd(b);
    return ReturnRequest();
  }
  s.mirror.replied = false;
  MirrorRequestBegins(&s.mirror, node);
  // The work memory of a request comes from the library's containers. Memory that cannot
  // be had ends a read "ME", and the server goes on; any other request may have been
  // stopped half-way through a change of the files or the tables, so the server ends as
  // at start-up, and its next start redoes and backs out from the journal what was under way.
  try {
    handle(b, index);
  } catch (const std::bad_alloc&) {
    if (!changesNothing(index)) FatalExit(EXIT_SYSTEM_RESOURCES);
    replyCode(b, REPLY_ME);
  }
  ReturnRequest();
}

// Admission, the handler of the request's code, and the file layer's failure report.
void handle(CPRB* b, uint32_t index) {
  Server& s = *server;
  const ViewDefinition* view = nullptr;
  if (uint32_t rc = admit(b, index, &view)) {
    replyCode(b, rc);
    // "OP" says which states keep the files: "0" the journals' failure, "1" the partner's.
    if (rc == REPLY_OP) replyData(b, s.journal.serverState >= SERVER_RECEIVING ? "1" : "0", 1);
    return;
  }
  switch (FunctionTable[index].code) {
    case RequestCode('I', 'N'): handleIn(b); break;
    case RequestCode('E', 'S'): handleEnd(b); break;
    case RequestCode('*', '*'):
      if (platformNotice(*b)) {
        if (!MirrorEndNotice(&s.mirror, b)) handleEnded(b);
      }
      else {
        consoleMessage("RECSRV: end notice refused, not sent by the supervisor\n");
        replyCode(b, REPLY_AD);
      }
      break;
    case RequestCode('&', '&'):
      if (!platformNotice(*b)) {
        consoleMessage("RECSRV: start notice refused, not sent by the supervisor\n");
        replyCode(b, REPLY_AD);
      } else {
        MirrorStartNotice(&s.mirror, b);
      }
      break;
    case RequestCode('T', 'T'):
      if (MirrorTimer(&s.mirror, b)) replyInterval(b);
      else handleTimer(b);
      break;
    case RequestCode('G', 'F'):
      if (uint32_t rc = MirrorOpenFileSet(&s.mirror, *b)) {
        replyCode(b, rc);
      } else {
        handleOpenFileSet(b);
        if (b->orvservrc == 0 && s.mode != MODE_CLOSED) MirrorFileSetOpened(&s.mirror);
      }
      break;
    case RequestCode('X', 'A'): ProcessXA(&s.mirror, b); break;
    case RequestCode('X', 'L'): ProcessXL(&s.mirror, b); break;
    case RequestCode('X', 'S'): ProcessXS(&s.mirror, b); break;
    case RequestCode('S', 'R'): handleStatistics(b); break;
    case RequestCode('Q', 'P'): handleListViews(b); break;
    case RequestCode('R', 'H'): handleDescribe(b, *view); break;
    case RequestCode('T', 'R'): handleTraceRequest(b); break;
    case RequestCode('O', 'L'): handleReopen(b); break;
    default: serveWork(b, index, view); break;
  }
  // A file failure answers with the layer's code and what failed, also where the handler
  // passed the bare system error on.
  // A handler that answered the layer's own code ("FC") leaves its reply data to the layer.
  if (s.layer.failureReported && s.layer.returnCode &&
      (b->orvservrc == 0 || b->orvservrc < 0x01000000 || b->orvservrc == s.layer.returnCode)) {
    replyCode(b, s.layer.returnCode);
    replyData(b, s.layer.replyData, s.layer.replyLength);
  }
}

// ---- the receiver ----

void answerQueueStatistics(RequestNode* node) {
  CPRB& b = node->block;
  b.orvrepldplen = 0;
  if (b.orvrdatal < 12 || !b.orvrdata) {
    b.orvservrc = REPLY_MI;
    b.orvreplddlen = 0;
  } else {
    uint8_t out[12] = {};
    uint32_t highest = 0;
    uint16_t expected = 0, held = 0, firstHeld = 0;
    if (server->cross.on) StreamFigures(&server->cross, &highest, &expected, &held, &firstHeld);
    std::memcpy(out, &highest, 4);
    std::memcpy(out + 4, &expected, 2);
    uint16_t queued = QueuedCount(&server->queue);
    std::memcpy(out + 6, &queued, 2);
    std::memcpy(out + 8, &held, 2);
    std::memcpy(out + 10, &firstHeld, 2);
    std::memcpy(b.orvrdata, out, 12);
    b.orvservrc = 0;
    b.orvreplddlen = 12;
  }
  RMTRPLY32(&b);
}

void receiver() {
  Server& s = *server;
  uint32_t failures = 0;
  for (;;) {
    RequestNode* node = TakeFreeNode(&s.queue, 1000, nullptr);
    CPRB& b = node->block;
    std::memset(&b, 0, sizeof b);
    if (GETREQ32(&b, nullptr) != 0) {
      ReturnNode(&s.queue, node);
      // After a takeover the old name is signed off: the server registers under the new one.
      if (b.orvservrc == NOT_ATTACHED && s.mirror.signedOff) {
        s.mirror.signedOff = false;
        if (SRVINIT32(1, 0, 0, &s.record) == 0) continue;
      }
      // Every failure is asked again up to the limit, a detached process's too: one that
      // passes must not end the server.
      if (++failures >= RECEIVE_FAILURE_LIMIT) {
        setStop(true);
        WakeQueue(&s.queue);
        return;
      }
      continue;
    }
    failures = 0;
    node->functionIndex = FindRequest(b.orvfunct);
    uint16_t echo = b.orvqparml < ECHO_PARAMETER ? b.orvqparml : ECHO_PARAMETER;
    if (echo > b.orvrparml) echo = b.orvrparml;
    if (echo && b.orvrparm && b.orvqparm) std::memcpy(b.orvrparm, b.orvqparm, echo);
    b.orvrepldplen = echo;
    if (b.orvfunct == RequestCode('C', 'D')) {
      answerQueueStatistics(node);
      std::lock_guard<std::mutex> hold(s.queue.lock);
      node->next = s.queue.freeList;
      s.queue.freeList = node;
      continue;
    }
    if (s.cross.on) {
      // A receiving partner's numbered requests go in their order; a forwarded block names
      // the partner only when the communication server sent it.
      uint16_t station = RequestCode(b.orvpc_id[0], b.orvpc_id[1]), process = b.orvpid_origin;
      if (b.orvfields_meaningful == FORWARDED_MARK &&
          static_cast<uint16_t>(RegisteredProcess(COMMUNICATION_SERVER)) == process) {
        station = RequestCode(b.orvfirst_pc_origin[0], b.orvfirst_pc_origin[1]);
        process = b.orvreserved78;
      }
      if (QueueNumberedRequest(&s.cross, node, station, process)) continue;
    }
    uint8_t priority = static_cast<uint8_t>(FunctionTable[ResolveAlias(node->functionIndex)].priority);
    QueueRequest(&s.queue, node, priority);
    if (b.orvfunct == RequestCode('E', 'S') && fromSupervisor(b)) return;
  }
}

// ---- start-up ----

void fatalHook(void*, const char* text) {
  consoleMessage("%s", text);
  FatalExit(EXIT_FILE_ERROR);
}

void traceFileError(void*, uint8_t error, uint32_t unit, const char* name) {
  uint8_t rec[255];
  size_t length = strnlen(name, sizeof rec - 6);
  rec[0] = TRACE_FILE_ERROR;
  rec[1] = error;
  std::memcpy(rec + 2, &unit, 4);
  std::memcpy(rec + 6, name, length);
  TracePutRecord(&server->trace, rec, static_cast<uint8_t>(length + 6));
}

// "AN" to the system manager after a device failure or a full disk; nothing of its answer
// is used, and a system manager that is not there answers at once.
void sendAlert(void*, char alertClass, char drive) {
  uint8_t parameter[FILE_PARAMETER_SIZE] = {'Y', 'Y', '0', '4', '2', static_cast<uint8_t>(alertClass)};
  char data[1] = {drive};
  CPRB b = newRequestBlock<CPRB>(RequestCode('A', 'N'), SharedFileConstants::SystemManager);
  std::memcpy(b.orvresource_origin, SharedFileConstants::ServerName, 8);
  b.orvqparm = parameter;
  b.orvqparml = sizeof parameter;
  b.orvqdata = data;
  b.orvqdatal = sizeof data;
  RMTREQ32(&b, nullptr);
}

// After a failure on another file the journals reopen; a journal that comes back is news for
// the cross-system partner: "ZN" to the supervisor hands it a one-way "SC" with the status.
void reopenJournals(void*) {
  Server& s = *server;
  if (!ReopenJournals(&s.journal) || !s.cross.on || s.cross.partner.workstation == 0) return;
  uint8_t status = JournalStatus(&s.journal);
  CPRB b = newRequestBlock<CPRB>(RequestCode('Z', 'N'), SharedFileConstants::SupervisorName);
  std::memcpy(b.orvresource_origin, SharedFileConstants::ServerName, 8);
  b.orv_flags = CPRB_FLAG_HAND_OVER;
  uint16_t event = RequestCode('S', 'C');
  std::memcpy(b.orv_event_id, &event, 2);
  b.orvdest_pc_id[0] = static_cast<char>(s.cross.partner.workstation >> 8);
  b.orvdest_pc_id[1] = static_cast<char>(s.cross.partner.workstation);
  b.orvpid_dest = s.cross.partner.process;
  b.orvqdata = &status;
  b.orvqdatal = 1;
  if (uint16_t rc = RMTAREQ32(&b, nullptr)) consoleMessage("RECSRV: the journal status did not go to the partner (%04X)\n", rc);
}

void dumpTrace(void*) {
  bool written = false;
  DumpTraceRing(&server->trace, &server->layer,
                TraceDumpName("", std::time(nullptr), server->queue.dispatch), &written);
}

// Unless /X switched it off, the pairing decides the role before the configuration is read;
// a failed pairing ends the start with its code.
void pairAtStart(int argc, char** argv) {
  Server& s = *server;
  SharedFileConfiguration switches;
  if (ParseServerSwitches(&switches, argc, argv) != 0 || !switches.settings.pairing) return;
  Mirroring& m = s.mirror;
  m.host = MirrorHost{&s.journal, &s.fs, &s.queue, &s.cfg, &s.mode, &s.interval, s.name,
                      [] { return closeFileSet(); }, [](const char* text) { ORVMESSAGE32(text, nullptr); }};
  m.host.finishRequest = [](RequestNode* node) { releaseRequest(node, false); };
  m.host.fatal = [](uint32_t code) { FatalExit(code); };
  m.noPairWait = switches.settings.noPairWait;
  m.takeoverCount = switches.settings.takeoverDelay;
  if (uint32_t rc = PairWithPartner(&m)) FatalExit(rc);
}

void startUp(int argc, char** argv) {
  Server& s = *server;
  // Data and index files, journals, lock files and dumps: a process that cannot have this
  // many open would fail some request half-way.
  if (!hostSetMaxFiles(FILE_HANDLES_WANTED)) FatalExit(EXIT_SYSTEM_RESOURCES);
  InitFileLayer(&s.layer, hostFiles(), DEFAULT_OPEN_FILE_LIMIT);
  s.layer.hooks.fatal = fatalHook;
  s.layer.hooks.traceFileError = traceFileError;
  // A damaged free chain: the file's record of kind 31, its chain's head as the unit.
  s.layer.hooks.traceFreeChain = [](void* context, const char* name, int32_t unit) {
    traceFileError(context, 0, static_cast<uint32_t>(unit), name);
  };
  s.layer.hooks.dumpTrace = dumpTrace;
  s.layer.hooks.sendAlert = sendAlert;
  s.layer.hooks.reopenJournals = reopenJournals;
  s.layer.serverState = &s.journal.serverState;
  s.cfg.files = &s.layer;
  pairAtStart(argc, argv);
  // Known before the .DBD is read: a paired server keeps no cross-system index.
  s.cfg.settings.mirroringRole = s.mirror.role;
  if (uint32_t rc = LoadConfiguration(&s.cfg, argc, argv)) {
    if (!s.cfg.report.empty()) consoleMessage("%s\n\r", s.cfg.report.c_str());
    FatalExit(rc);
  }
  std::memcpy(s.name + 6, s.cfg.settings.instanceSuffix, 2);
  s.cfg.settings.mirroringRole = s.mirror.role;
  InitTraceRing(&s.trace, s.cfg.settings.traceRingSize);
  uint32_t buffers = s.cfg.settings.pageBuffers;
  if (!InitPageCache(&s.cache, &s.layer, buffers)) FatalExit(EXIT_SYSTEM_RESOURCES);
  PrepareFileSet(&s.fs, &s.cfg, &s.layer, &s.cache, &s.journal);
  InitSlots(&s.slots, s.cfg);
  InitRecordService(&s.work, &s.fs, &s.slots, &s.queue.dispatch, &s.mode, &s.interval);
  // A release closes the file set as "ES" does; the journals open again for the next "GF".
  s.work.closeFileSet = [](void*) {
    uint32_t rc = closeFileSet();
    return rc ? rc : JournalOpen(&server->journal, &server->layer, server->cfg);
  };
  s.fs.statistics = &s.slots.statistics;
  RecoveryReport report{nullptr, [](void*, const char* text) { consoleMessage("%s", text); }};
  if (!s.cfg.keepCrossSystemIndex) {
    RecoveryResult result;
    if (uint32_t rc = StartFileSet(&s.fs, report, &result)) FatalExit(rc);
  } else {
    // Recovery waits for the partner's "EI".
    uint32_t rc = JournalOpen(&s.journal, &s.layer, s.cfg);
    if (rc) rc = FinishRecovery(&s.fs, rc, true);
    if (rc) FatalExit(rc);
  }
  s.cross.giveBackHeld = giveBackHeld;
  if (uint32_t rc = StartCrossSystem(&s.cross, &s.fs, &s.slots, &s.work, &s.queue, report)) {
    consoleMessage("RECSRV: the cross-system index could not be made (%u)\n", rc);
    FatalExit(EXIT_FILE_ERROR);
  }
  if (s.mirror.role != ROLE_NONE) StartMirroring(&s.mirror);
}

}  // namespace

// The wrapper's thread: the files are shut down by the request loop, in order.
void ServiceStop() {
  if (!server) return;
  RequestNode* node = TakeFreeNode(&server->queue, 1000, nullptr);
  std::memset(&node->block, 0, sizeof node->block);
  node->block.orvfunct = RequestCode('E', 'S');
  node->functionIndex = FindRequest(node->block.orvfunct);
  node->mirror = &server->internalEnd;  // marks the internal request
  QueueRequest(&server->queue, node, static_cast<uint8_t>(FunctionTable[node->functionIndex].priority));
}

int ServerMain(int argc, char** argv) {
  server = new (std::nothrow) Server();
  if (!server) FatalExit(EXIT_SYSTEM_RESOURCES);
  startUp(argc, argv);
  // From here on the loop never waits on the disk for a commit.
  server->syncer.release = [](void*, RequestNode* node, bool failed) { releaseRequest(node, failed); };
  // A sync ended: the loop, even when idle, writes the headers of the units it made durable.
  server->syncer.synced = [](void*) { WakeIdle(&server->queue); };
  loopIdle = server->queue.idle;
  loopIdleContext = server->queue.idleContext;
  server->queue.idleContext = &server->journal;
  server->queue.idle = [](void*) {
    if (!server->journal.pendingEnds.empty()) WriteDurableEnds(&server->journal);
    drainHeld();
    ReleaseDurableLocks(&server->work);
    if (loopIdle) loopIdle(loopIdleContext);
  };
  StartJournalSyncer(&server->syncer, &server->journal, hostFiles());
  BuildFreeList(&server->queue, nullptr);
  setStop(false);
  server->layer.serving = true;
  if (SRVINIT32(1, 0, 0, &server->record) != 0) FatalExit(EXIT_SYSTEM_RESOURCES);
  server->registered = true;
  server->mirror.ownProcess = static_cast<uint16_t>(RegisteredProcess(server->name));
  // Started once registered: its first GETREQ32 needs the attachment.
  std::thread(receiver).detach();
  uint32_t heldRun = 0;
  while (!stopping()) {
    // A unit's end queued behind others shares their sync: the sync waits while the loop
    // serves what is queued already, a few requests at most, so that no end waits long.
    heldRun = heldRun < HOLD_BACK_REQUESTS && RequestWaiting(&server->queue) ? heldRun + 1 : 0;
    HoldSyncsBack(&server->journal, heldRun != 0);
    RequestNode* node = TakeNextRequest(&server->queue, &server->stop);
    if (!node) break;
    server->internalEnd = node->mirror == &server->internalEnd;
    serve(node);
  }
  // The receiver gave up: the files close as at "ES".
  if (!server->ended) endServing();
  return 0;
}
