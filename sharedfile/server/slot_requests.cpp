// Slots, positions, units of work and batch work (see recordservice.h).
#include <cctype>
#include <cstring>

#include "sharedfile/server/btree.h"
#include "sharedfile/server/journalsync.h"
#include "sharedfile/server/keys.h"
#include "sharedfile/server/recordservice.h"

namespace {

// Runs the requests that open and close slots, begin and end units of work, move positions and
// take whole files. ServeRecordRequest is the way in: it sets up the journal's names and the lock
// counters, then runs the handler of the code or passes the request to ServeRecordOperation.
// Handlers check the slot state and unit id first, then change locks, positions and ownership
// through shared helpers such as SetPosition and EndWorkUnit. The service keeps a count of open
// units, and a pending release of the file set waits until that count reaches 0. InitRecordService
// has to run before the rest, since it sizes the tables that are indexed by slot, view and file.
constexpr uint16_t IDLE_INTERVAL = 54;

// The view number is not checked here, so callers must pass a valid index into the view table.
const ViewDefinition& viewOf(const RecordService* svc, uint32_t view) { return svc->fs->cfg->viewTable[view]; }
uint32_t slotCount(const RecordService* svc) { return static_cast<uint32_t>(svc->slots->state.size()); }

// The unit id the request names: the cross-system partner's, else 0.
uint32_t requestUnitId(const RecordRequest* req) {
  // Anyone but the partner works with id 0, so the later comparison of ids is 0 against 0 and
  // passes. A unit begun by the partner under another id cannot be ended that way.
  if (!req->fromPartner || req->parameterLength < PARTNER_PARAMETER_SIZE) return 0;
  uint32_t id = 0;
  // The id lies at bytes 28 to 31 of the parameter, after the 26 common bytes and two letters. It
  // is copied out because that place need not be aligned.
  std::memcpy(&id, req->parameter + FILE_PARAMETER_SIZE + 2, 4);
  return req->byteSwapped ? __builtin_bswap32(id) : id;
}

// Reply parameter bytes 26 to 31 of the cross-system partner: a lock let go, more let go
// than taken, and a 32-bit count in the requester's byte order.
void putPartnerLockChange(RecordRequest* req, bool released, bool moreReleased, uint32_t count) {
  if (!req->fromPartner || !req->replyParameter || req->replyParameterCapacity < 32) return;
  req->replyParameter[26] = released ? 1 : 0;
  req->replyParameter[27] = moreReleased ? 1 : 0;
  if (req->byteSwapped) count = __builtin_bswap32(count);
  std::memcpy(req->replyParameter + 28, &count, 4);
  // The length is only raised, so a longer reply parameter already filled in keeps its length.
  if (req->replyParameterLength < 32) req->replyParameterLength = 32;
}

void closeIfReleased(RecordService* svc) {
  // Paths that end a unit call this afterwards, so the close asked for by "RF" happens with the
  // last open unit.
  if (!svc->releasePending || svc->openUnits != 0) return;
  // Cleared before the callback, so that coming back here during the close does not start a second
  // one.
  svc->releasePending = false;
  if (svc->closeFileSet) svc->closeFileSet(svc->context);
}

// Every lock of the slot goes. One that fails to go (a lock file's write) leaves the slot owing
// the release, which the slot's next begin or the timer pays. Unless told to answer with it,
// the request is not answered with that failure: the unit's outcome stands.
uint32_t releaseSlotLocks(RecordService* svc, uint32_t slot, bool answerFailure = false) {
  FileLayer* layer = svc->fs->layer;
  // Lock file trouble would otherwise overwrite the failure state the layer already had, so both
  // fields are saved and put back below.
  bool reported = layer->failureReported;
  uint32_t code = layer->returnCode;
  std::vector<LockEntry> all;
  uint32_t lockError = SlotLocks(svc->fs->cache, &svc->locks, static_cast<uint8_t>(slot), -1, &all);
  // The locks were gathered in a list first, so removing them does not disturb the search. A
  // failure does not stop the loop: the remaining locks are still tried, and the first error is
  // the one kept.
  for (const LockEntry& e : all) {
    uint32_t error = RemoveLock(svc->fs->cache, &svc->locks, e);
    if (!lockError) lockError = error;
  }
  // The count goes to 0 even after a failure; releaseOwed is what remembers that locks may be
  // left.
  svc->locks.count[slot] = 0;
  svc->locks.releaseOwed[slot] = lockError != 0;
  ClearConflictMarks(&svc->locks, static_cast<uint8_t>(slot));
  if (!answerFailure) {
    layer->failureReported = reported;
    layer->returnCode = code;
  }
  return lockError;
}

// A new unit never takes over locks of the slot's last one.
uint32_t beginUnit(RecordService* svc, uint32_t slot, const RecordRequest* req) {
  // This comes before any change, so when the old locks still cannot be removed the begin fails
  // with the unit count, id and slot state as they were.
  if (svc->locks.releaseOwed[slot]) {
    if (uint32_t error = releaseSlotLocks(svc, slot, true)) return error;
  }
  svc->unitId[slot] = requestUnitId(req);
  svc->locks.unitStart[slot] = svc->dispatch ? *svc->dispatch : 0;
  // Paired with the decrement in EndWorkUnit; a unit counted without that call would hold back a
  // pending close.
  svc->openUnits++;
  return 0;
}

// ---- slot requests ----

uint32_t openSlot(RecordService* svc, RecordRequest* req) {
  // Only a closed slot can be opened; an open one, or one with an active unit, keeps its state and
  // gets "YO".
  if (svc->slots->state[req->slot] != SLOT_NOT_OPEN) return REPLY_YO;
  svc->slots->state[req->slot] = SLOT_OPEN;
  return DropPositions(svc, req->slot, -1);
}

// Gives the requester's workstation a further slot. An entry holds the workstation in its low byte
// and the session number in its high byte. One pass finds the first free entry and marks the
// numbers this workstation already uses, and the lowest unused number is taken. With entries
// 0x0103 and 0x0303, workstation 3 gets number 2, stored as 0x0203 and answered as "&2".
uint32_t openSession(RecordService* svc, RecordRequest* req) {
  SlotTable* t = svc->slots;
  uint32_t w = WorkstationOfSlot(*t, req->slot);
  uint32_t free = UINT32_MAX;
  bool used[256] = {};
  for (size_t j = 0; j < t->sessions.size(); ++j) {
    uint16_t entry = t->sessions[j];
    if (entry == SESSION_FREE) {
      // Entries marked as process slots share the table but do not use up a session number.
      if (free == UINT32_MAX) free = static_cast<uint32_t>(j);
    } else if ((entry & 0xFF) == w && (entry >> 8) != PROCESS_SLOT_MARK) {
      used[entry >> 8] = true;
    }
  }
  uint32_t number = 1;
  while (number < PROCESS_SLOT_MARK && used[number]) number++;
  // Either shortage gives "NS": no free entry in the table, or no number left below the mark.
  if (free == UINT32_MAX || number >= PROCESS_SLOT_MARK) return REPLY_NS;
  t->sessions[free] = static_cast<uint16_t>((number << 8) | w);
  // Session slots are numbered after the workstation slots, so entry j is slot workstationSlots +
  // j. It belongs to the requester's process but starts closed and needs its own open.
  t->process[t->workstationSlots + free] = t->process[req->slot];
  t->state[t->workstationSlots + free] = SLOT_NOT_OPEN;
  if (req->replyParameterCapacity >= 12 && req->replyParameter) {
    req->replyParameter[10] = '&';
    req->replyParameter[11] = static_cast<uint8_t>('0' + number);
    if (req->replyParameterLength < 12) req->replyParameterLength = 12;
  }
  return 0;
}

uint32_t closeSlotRequest(RecordService* svc, RecordRequest* req) { return CloseWorkSlot(svc, req->slot, true); }

uint32_t beginTransaction(RecordService* svc, RecordRequest* req) {
  uint8_t state = svc->slots->state[req->slot];
  if (state == SLOT_NOT_OPEN) return REPLY_NO;
  if (state == SLOT_UNIT_ACTIVE) return REPLY_YA;
  // No new unit may start while a release is pending, or the count of open units might never come
  // down to 0.
  if (svc->releasePending) return REPLY_CO;
  if (uint32_t error = beginUnit(svc, req->slot, req)) return error;
  // Set only after beginUnit succeeded, so an active state always has a counted unit behind it
  // here.
  svc->slots->state[req->slot] = SLOT_UNIT_ACTIVE;
  return 0;
}

// "ET" and "CB": the named unit commits and the slot goes to the state.
uint32_t commitUnit(RecordService* svc, RecordRequest* req, uint8_t state) {
  if (requestUnitId(req) != svc->unitId[req->slot]) return REPLY_IT;
  // EndWorkUnit drops the unit from the count even when the commit fails, so the state and id
  // below are reset in both cases and the error is still answered.
  uint32_t error = EndWorkUnit(svc, req->slot, true, false);
  svc->slots->state[req->slot] = state;
  svc->unitId[req->slot] = 0;
  closeIfReleased(svc);
  return error;
}

uint32_t endTransaction(RecordService* svc, RecordRequest* req) { return commitUnit(svc, req, SLOT_OPEN); }

// Ends the online session of a slot. An active unit is committed first, under the same id check as
// "ET"; a slot that is merely open is just closed. Positions are left alone here and are cleared
// when the slot is opened again.
uint32_t closeOnline(RecordService* svc, RecordRequest* req) {
  uint8_t state = svc->slots->state[req->slot];
  if (state == SLOT_NOT_OPEN) return REPLY_NO;
  uint32_t error = 0;
  if (state == SLOT_UNIT_ACTIVE) {
    if (requestUnitId(req) != svc->unitId[req->slot]) return REPLY_IT;
    error = EndWorkUnit(svc, req->slot, true, false);
  }
  svc->slots->state[req->slot] = SLOT_NOT_OPEN;
  svc->unitId[req->slot] = 0;
  closeIfReleased(svc);
  return error;
}

uint32_t commitAndContinue(RecordService* svc, RecordRequest* req) {
  uint32_t slot = req->slot;
  // Without a new id from the partner, the following unit goes on under the id of the one just
  // committed.
  uint32_t newId = svc->unitId[slot];
  if (req->fromPartner) {
    // The partner's data carries two letters and then the new unit's id in bytes 2 to 5, hence at
    // least 6 bytes.
    if (req->dataLength < 6) return REPLY_TL;
    if (svc->partnerLetters && !svc->partnerLetters(svc->crossSystem, req->data)) return REPLY_IT;
    std::memcpy(&newId, req->data + 2, 4);
    if (req->byteSwapped) newId = __builtin_bswap32(newId);
  }
  if (requestUnitId(req) != svc->unitId[slot]) return REPLY_IT;
  // Counts the following unit before the old one ends. With one unit open the count goes 1, 2, 1
  // and never touches 0, and the slot state stays active throughout.
  svc->openUnits++;
  // Ownership of files taken by "EX" is kept, since the slot carries on with its work.
  uint32_t error = EndWorkUnit(svc, slot, true, true);
  svc->unitId[slot] = newId;
  svc->locks.unitStart[slot] = svc->dispatch ? *svc->dispatch : 0;
  return error;
}

// BackOutWorkUnit resets the state and id itself. If it fails, the unit stays counted, so
// closeIfReleased does nothing yet.
uint32_t rollBack(RecordService* svc, RecordRequest* req) {
  if (requestUnitId(req) != svc->unitId[req->slot]) return REPLY_IT;
  uint32_t error = BackOutWorkUnit(svc, req->slot);
  closeIfReleased(svc);
  return error;
}

uint32_t openBatch(RecordService* svc, RecordRequest* req) {
  if (svc->slots->state[req->slot] != SLOT_NOT_OPEN) return REPLY_YB;
  if (svc->releasePending) return REPLY_CO;
  if (uint32_t error = beginUnit(svc, req->slot, req)) return error;
  // Batch work has no separate open state: the slot goes straight from closed to an active unit,
  // and "CB" takes it straight back.
  svc->slots->state[req->slot] = SLOT_UNIT_ACTIVE;
  return DropPositions(svc, req->slot, -1);
}

uint32_t closeBatch(RecordService* svc, RecordRequest* req) { return commitUnit(svc, req, SLOT_NOT_OPEN); }

uint32_t journalingOn(RecordService* svc, RecordRequest* req) {
  // Journaling cannot be switched in the middle of a unit, which would leave only part of its
  // changes journaled.
  if (svc->slots->state[req->slot] == SLOT_UNIT_ACTIVE) return REPLY_TO;
  if (req->slot < LOG_SLOTS) svc->fs->unjournaled[req->slot] = 0;
  return 0;
}

uint32_t journalingOff(RecordService* svc, RecordRequest* req) {
  if (svc->slots->state[req->slot] == SLOT_UNIT_ACTIVE) return REPLY_TO;
  if (req->slot < LOG_SLOTS) svc->fs->unjournaled[req->slot] = 1;
  // Remembers which process asked, so that ServeRecordRequest can cancel the setting once the slot
  // belongs to another.
  svc->journalingOffBy[req->slot] = svc->slots->process[req->slot];
  return 0;
}

uint32_t dropFilePositions(RecordService* svc, RecordRequest* req) {
  // The view only serves to find the file: the slot's positions in every view of that file are
  // dropped.
  return DropPositions(svc, req->slot, viewOf(svc, static_cast<uint32_t>(req->view)).fileNumber);
}

uint32_t dropAllPositions(RecordService* svc, RecordRequest* req) { return DropPositions(svc, req->slot, -1); }

uint32_t takeExclusive(RecordService* svc, RecordRequest* req) {
  uint32_t slot = req->slot;
  uint32_t file = viewOf(svc, static_cast<uint32_t>(req->view)).fileNumber;
  bool taken = false;
  // Ownership by another slot is refused at once, without looking at record locks.
  if (HeldByAnotherSlot(svc, file, slot)) return REPLY_BL;
  // A slot that already owns the file gets a plain success, and the partner is told a count of 0
  // instead of 1.
  if (svc->owner[file] != slot) {
    if (*svc->mode != MODE_BATCH) {
      std::vector<LockEntry> all;
      uint32_t error = FileLocks(svc->fs->cache, &svc->locks, static_cast<uint8_t>(file), &all);
      if (error) return error;
      // The whole list is checked before anything is removed, so a conflict leaves the slot's own
      // locks in place.
      for (const LockEntry& e : all) {
        if (e.slot != slot) return LockConflict(svc, req, e.slot);
      }
      // Its own locks go: the file is its alone now. Deleted records stay in the unit's
      // list and are freed at its end.
      for (const LockEntry& e : all) {
        if ((error = RemoveLock(svc->fs->cache, &svc->locks, e)) != 0) return error;
        if (svc->locks.count[slot]) svc->locks.count[slot]--;
      }
      ClearConflictMarks(&svc->locks, static_cast<uint8_t>(slot));
    }
    svc->owner[file] = static_cast<uint8_t>(slot);
    taken = true;
  }
  putPartnerLockChange(req, false, false, taken ? 1 : 0);
  return 0;
}

// Only asks and changes nothing. "BL" here says that the asking slot has the file to itself, or
// that batch mode is on; in "EX" the same code says that another slot has it.
uint32_t queryExclusive(RecordService* svc, RecordRequest* req) {
  uint32_t file = viewOf(svc, static_cast<uint32_t>(req->view)).fileNumber;
  return ExclusivelyOwned(svc, file, req->slot) ? REPLY_BL : REPLY_DH;
}

// A 32-bit number of a partner's request data, in its byte order.
uint32_t dataWord(const RecordRequest* req, uint32_t at) {
  // The caller must have checked that four bytes exist at the offset; emptyFile reads up to offset
  // 16 and so demands 20 bytes.
  uint32_t v = 0;
  std::memcpy(&v, req->data + at, 4);
  return req->byteSwapped ? __builtin_bswap32(v) : v;
}

uint32_t emptyFile(RecordService* svc, RecordRequest* req) {
  uint32_t slot = req->slot;
  uint32_t file = viewOf(svc, static_cast<uint32_t>(req->view)).fileNumber;
  // Real ownership through "EX" is needed; batch mode alone does not count here.
  if (svc->owner[file] != slot) return REPLY_DH;
  bool partner = req->fromPartner;
  if (partner && req->dataLength < 20) return REPLY_TL;
  if (partner && svc->partnerLetters &&
      (!svc->partnerLetters(svc->crossSystem, req->data) || !svc->partnerLetters(svc->crossSystem, req->data + 10)))
    return REPLY_IT;
  if (requestUnitId(req) != svc->unitId[slot]) return REPLY_IT;
  // The unit so far is committed; the emptying is a unit of its own, committed too. The
  // partner names the emptying's unit and sequences, and the unit that follows it.
  svc->openUnits++;
  // The extra count just above offsets the decrement inside, so the slot still has one open unit
  // while the file is emptied.
  uint32_t error = EndWorkUnit(svc, slot, true, true);
  Journal* j = svc->fs->journal;
  if (partner && j) {
    // The emptying's unit id is at bytes 2 to 5 and its sequence at 6 to 9. After the second pair
    // of letters, bytes 12 to 15 name the next unit and 16 to 19 its sequence.
    j->requestKey = dataWord(req, 2);
    j->requestSequence = dataWord(req, 6);
  }
  if (!error) error = EmptyDataFile(svc->fs, slot, file);
  if (partner && j) j->requestSequence = dataWord(req, 16);
  if (!error) {
    svc->openUnits++;
    error = EndWorkUnit(svc, slot, true, true);
  }
  if (partner) svc->unitId[slot] = dataWord(req, 12);
  if (svc->interval) *svc->interval = IDLE_INTERVAL;
  return error;
}

uint32_t releaseFileSet(RecordService* svc, RecordRequest* req) {
  // A request without data counts as 'N', and a lower-case letter is accepted like its capital.
  char how = req->dataLength && req->data ? static_cast<char>(std::toupper(req->data[0])) : 'N';
  if (how != ' ' && how != 'N' && how != 'F') return REPLY_PI;
  // Set before the units are looked at: from here on "BT" and "OB" are refused, and
  // closeIfReleased acts only when it is set.
  svc->releasePending = true;
  if (svc->openUnits == 0) {
    closeIfReleased(svc);
    return 0;
  }
  if (how == 'F') {
    // The loop ends as soon as the pending flag drops, because the file set has then been closed.
    for (uint32_t s = 0; s < slotCount(svc) && svc->releasePending; ++s) {
      if (svc->slots->state[s] != SLOT_UNIT_ACTIVE) continue;
      // Units that unitPrepared reports are left open, and the close waits for them to end.
      if (svc->unitPrepared && svc->unitPrepared(svc->crossSystem, s)) continue;
      // A unit that cannot be backed out stays in the count, so the close waits for that one too.
      BackOutWorkUnit(svc, s);
      closeIfReleased(svc);
    }
  }
  return 0;
}

// Pairs a request code with the function that runs it.
struct SlotHandler {
  uint16_t code;
  uint32_t (*run)(RecordService*, RecordRequest*);
};

// Holds base codes only. "AT" or "FT" would match no row, so an alias has to be resolved to "BT"
// or "ET" before the request gets here.
const SlotHandler SLOT_HANDLERS[] = {
    {RequestCode('O', 'O'), openSlot},         {RequestCode('O', 'S'), openSession},
    {RequestCode('C', 'S'), closeSlotRequest}, {RequestCode('B', 'T'), beginTransaction},
    {RequestCode('E', 'T'), endTransaction},   {RequestCode('C', 'O'), closeOnline},
    {RequestCode('C', 'P'), commitAndContinue}, {RequestCode('R', 'B'), rollBack},
    {RequestCode('O', 'B'), openBatch},        {RequestCode('C', 'B'), closeBatch},
    {RequestCode('H', 'L'), journalingOn},     {RequestCode('I', 'L'), journalingOff},
    {RequestCode('I', 'D'), dropFilePositions}, {RequestCode('I', 'P'), dropAllPositions},
    {RequestCode('E', 'X'), takeExclusive},    {RequestCode('Q', 'B'), queryExclusive},
    {RequestCode('Z', 'D'), emptyFile},        {RequestCode('R', 'F'), releaseFileSet},
};

}  // namespace

void InitRecordService(RecordService* svc, FileSet* fs, SlotTable* slots, const uint32_t* dispatch,
                       uint8_t* mode, uint16_t* interval) {
  // The pointers are kept, not what they point to, so all of it must outlive the service. The slot
  // table must be set before slotCount is called below.
  svc->fs = fs;
  svc->slots = slots;
  svc->dispatch = dispatch;
  svc->mode = mode;
  svc->interval = interval;
  uint32_t n = slotCount(svc);
  InitLocks(&svc->locks, n, *fs->cfg);
  svc->positions.clear();
  // One block per view, in view table order, with positionLength bytes for each slot.
  for (const ViewDefinition& v : fs->cfg->viewTable) svc->positions.emplace_back(static_cast<size_t>(v.positionLength) * n, 0);
  svc->unitId.assign(n, 0);
  svc->journalingOffBy.assign(n, SLOT_PROCESS_FREE);
  svc->owner.assign(fs->cfg->fileTable.size(), NO_SLOT);
  svc->openUnits = 0;
  svc->releasePending = false;
}

uint32_t OpenRecordService(RecordService* svc) {
  for (auto& area : svc->positions) std::fill(area.begin(), area.end(), 0);
  for (ViewDefinition& v : svc->fs->cfg->viewTable) {
    // The view's own copies are sized by the configured slot count, not by the slot table, which
    // also has the session slots.
    if (v.positions) std::memset(v.positions.get(), 0, static_cast<size_t>(v.positionLength) * svc->fs->cfg->slotCount);
  }
  std::fill(svc->unitId.begin(), svc->unitId.end(), 0);
  std::fill(svc->owner.begin(), svc->owner.end(), NO_SLOT);
  svc->openUnits = 0;
  svc->releasePending = false;
  svc->lingering.clear();
  // Every slot journals again after an open; an earlier "IL" does not carry over.
  std::memset(svc->fs->unjournaled, 0, sizeof svc->fs->unjournaled);
  return CreateLockFiles(svc->fs->cache, &svc->locks);
}

void CloseRecordService(RecordService* svc) {
  // The lock files go as a whole, so locks still waiting for a durable commit need no release of
  // their own.
  svc->lingering.clear();
  CloseLockFiles(svc->fs->cache, &svc->locks);
  DeleteClosedFile(svc->fs->layer, &svc->locks.bySlot.index.file);
  DeleteClosedFile(svc->fs->layer, &svc->locks.byRecord.index.file);
}

bool ServeRecordRequest(RecordService* svc, RecordRequest* req, uint32_t* code) {
  // The journal records name the requester's workstation, first character first; the table
  // holds it in the high byte.
  uint32_t w = WorkstationOfSlot(*svc->slots, req->slot);
  uint16_t id = w < svc->fs->cfg->workstations.size() ? svc->fs->cfg->workstations[w].id : 0;
  // An id of 0x4142 becomes 0x4241, which little-endian memory holds as the bytes 41 42, first
  // character first.
  svc->fs->workstation = static_cast<uint16_t>((id >> 8) | (id << 8));
  svc->fs->operation = req->code;
  // "IL" holds for the process that asked: a slot freed after it and taken by another
  // process journals again.
  if (req->slot < LOG_SLOTS && svc->fs->unjournaled[req->slot] &&
      svc->journalingOffBy[req->slot] != svc->slots->process[req->slot])
    svc->fs->unjournaled[req->slot] = 0;
  // The counters cover a single request, since the partner is told the net change of each one.
  svc->locksTaken = svc->locksReleased = 0;
  bool served = false;
  for (const SlotHandler& h : SLOT_HANDLERS) {
    if (h.code != req->code) continue;
    *code = h.run(svc, req);
    served = true;
    break;
  }
  // A code without a slot handler is offered to the record operations, which report through served
  // whether they took it.
  if (!served) *code = ServeRecordOperation(svc, req, &served);
  // "EX" tells the partner of its ownership there instead.
  if (served && req->code != RequestCode('E', 'X')) {
    uint32_t taken = svc->locksTaken, released = svc->locksReleased;
    // With 3 taken and 1 released the partner sees a release, no surplus of releases and a count
    // of 2. With 1 taken and 3 released the count is again 2, but the second flag is set.
    putPartnerLockChange(req, released > 0, released > taken, released > taken ? released - taken : taken - released);
  }
  return served;
}

// ---- positions ----

uint8_t* PositionArea(RecordService* svc, uint32_t view, uint32_t slot) {
  // Each area holds the record number in bytes 0 to 3, the held flag in byte 4 and, for a view
  // with an index, the key from byte 5 on. Record 0 means no position.
  return svc->positions[view].data() + static_cast<size_t>(viewOf(svc, view).positionLength) * slot;
}

uint32_t PositionRecord(RecordService* svc, uint32_t view, uint32_t slot) {
  uint32_t r = 0;
  std::memcpy(&r, PositionArea(svc, view, slot), 4);
  return r;
}

bool PositionHeld(RecordService* svc, uint32_t view, uint32_t slot) { return PositionArea(svc, view, slot)[4] != 0; }

bool TookFile(const RecordService* svc, uint32_t file, uint32_t slot) { return svc->owner[file] == slot; }

bool ExclusivelyOwned(const RecordService* svc, uint32_t file, uint32_t slot) {
  // In batch mode every slot counts as owner, which is why the locking paths skip record locks
  // there.
  return *svc->mode == MODE_BATCH || TookFile(svc, file, slot);
}

bool HeldByAnotherSlot(const RecordService* svc, uint32_t file, uint32_t slot) {
  return svc->owner[file] != NO_SLOT && svc->owner[file] != slot;
}

namespace {

// The view's copy of the slot's position, which "QP" shows.
void mirrorPosition(RecordService* svc, uint32_t view, uint32_t slot) {
  ViewDefinition& v = svc->fs->cfg->viewTable[view];
  // A slot past the configured count has no copy in the view.
  if (slot >= svc->fs->cfg->slotCount || !v.positions) return;
  std::memcpy(v.positions.get() + static_cast<size_t>(v.positionLength) * slot, PositionArea(svc, view, slot), v.positionLength);
}

// Step 3 of a position change: a hold on the old record ends.
uint32_t releaseOldHold(RecordService* svc, uint32_t view, uint32_t slot, bool* released) {
  const ViewDefinition& v = viewOf(svc, view);
  uint8_t* area = PositionArea(svc, view, slot);
  uint32_t old = PositionRecord(svc, view, slot);
  // Under exclusive use no record lock was taken for the position, so there is none to look for.
  if (!area[4] || old == 0 || ExclusivelyOwned(svc, v.fileNumber, slot)) return 0;
  bool found = false;
  LockEntry e{};
  uint32_t error = FindRecordLock(svc->fs->cache, &svc->locks, static_cast<uint8_t>(v.fileNumber), old, &found, &e);
  // Only a plain hold ends when the position moves on. Locks of the keep and inserted kinds stay,
  // as does a lock of another slot.
  if (error || !found || e.slot != slot || e.kind != LOCK_HOLD) return error;
  error = RemoveLock(svc->fs->cache, &svc->locks, e);
  if (error) return error;
  if (svc->locks.count[slot]) svc->locks.count[slot]--;
  svc->locksReleased++;
  *released = true;
  return 0;
}

void writePosition(RecordService* svc, uint32_t view, uint32_t slot, uint32_t record, bool held,
                   const uint8_t* key = nullptr) {
  const ViewDefinition& v = viewOf(svc, view);
  uint8_t* area = PositionArea(svc, view, slot);
  // The whole area is cleared first, so no part of a longer old key survives behind the new one.
  std::memset(area, 0, v.positionLength);
  std::memcpy(area, &record, 4);
  area[4] = held ? 1 : 0;
  if (record != 0 && v.indexNumber != NO_INDEX && key) {
    // A key handed in must be at least positionLength - 5 bytes long, as that many are copied
    // whatever its real length.
    std::memcpy(area + 5, key, v.positionLength - 5u);
  } else if (record != 0 && v.indexNumber != NO_INDEX) {
    FileDefinition& d = *v.file;
    std::vector<uint8_t> buffer(d.recordLength);
    uint32_t length = 0;
    // If the record cannot be read, the position still names it but its key bytes stay zero.
    if (ReadRecord(svc->fs->layer, &d.data, d.recordLength, record, buffer.data(), d.recordLength, &length) == 0)
      BuildRecordKey(*svc->fs->cfg, d.indexes[v.indexNumber], buffer.data(), length, area + 5);
  }
  mirrorPosition(svc, view, slot);
}

}  // namespace

// Moves a slot's position in one view and adjusts the locks to match. The letter decides: 'H', 'K'
// and 'I' hold the record, 'F' gives up the slot's own lock, and others only read. The order is
// conflict check, flags in sibling views, end of the old hold, new lock, new position. A conflict
// therefore returns before any position or lock has changed.
uint32_t SetPosition(RecordService* svc, RecordRequest* req, char letter, uint32_t view, uint32_t record,
                     const uint8_t* key) {
  uint32_t slot = req->slot;
  const ViewDefinition& v = viewOf(svc, view);
  uint8_t file = static_cast<uint8_t>(v.fileNumber);
  bool exclusive = ExclusivelyOwned(svc, file, slot);
  bool holding = letter == 'H' || letter == 'K' || letter == 'I';
  bool mine = false;
  LockEntry own{};
  PageCache* cache = svc->fs->cache;
  if (!exclusive && letter != 'I' && record != 0) {
    bool found = false;
    LockEntry e{};
    if (uint32_t error = FindRecordLock(cache, &svc->locks, file, record, &found, &e)) return error;
    if (found && e.slot != slot) {
      // Another slot's lock stops only a holding request; a plain read goes on and sets its
      // position unheld.
      if (holding) return LockConflict(svc, req, e.slot);
    } else if (found) {
      mine = true;
      own = e;
    }
    if (holding) ClearConflictMarks(&svc->locks, static_cast<uint8_t>(slot));
  }
  if (exclusive || mine) {
    // Other views of the file standing on the same record lose their held flag. If view A held
    // record 7 and view B now reads it with hold, moving A on later must not remove the lock that
    // B relies on.
    for (uint32_t w = 0; w < svc->positions.size(); ++w) {
      if (w == view || viewOf(svc, w).fileNumber != file) continue;
      if (PositionRecord(svc, w, slot) == record) {
        PositionArea(svc, w, slot)[4] = 0;
        mirrorPosition(svc, w, slot);
      }
    }
  }
  bool released = false;
  if (uint32_t error = releaseOldHold(svc, view, slot, &released)) return error;
  // Reading the same held record again through the same view has just removed its lock. Clearing
  // mine makes 'H' add a fresh one below and keeps 'F' from removing it twice.
  if (released && mine && own.kind == LOCK_HOLD && PositionRecord(svc, view, slot) == record) mine = false;
  // A record without a key in the view's index (a sparse index) leaves the view where it
  // was; that old record is not held through it (its hold ended above), so "RP" and "DL"
  // through the view cannot reach a record the slot does not hold. An insert gives the key
  // when the record has one.
  uint8_t built[256];
  bool keyless = false;
  if (record != 0 && v.indexNumber != NO_INDEX && !key) {
    // An insert into an indexed view that arrives without a key means the record has none there,
    // so nothing is read.
    keyless = letter == 'I';
    FileDefinition& d = *v.file;
    std::vector<uint8_t> buffer(d.recordLength);
    uint32_t length = 0;
    if (!keyless && ReadRecord(svc->fs->layer, &d.data, d.recordLength, record, buffer.data(), d.recordLength, &length) == 0) {
      keyless = !BuildRecordKey(*svc->fs->cfg, d.indexes[v.indexNumber], buffer.data(), length, built);
      key = built;
    }
  }
  auto place = [&](bool held) {
    if (!keyless) return writePosition(svc, view, slot, record, held, key);
    PositionArea(svc, view, slot)[4] = 0;
    mirrorPosition(svc, view, slot);
  };
  // The lock before the held flag: a position held without its lock would pass the check
  // of "RP" and "DL" while another slot may take the record.
  if (holding && !mine && !exclusive && record != 0) {
    uint8_t kind = letter == 'H' ? LOCK_HOLD : letter == 'K' ? LOCK_KEEP : LOCK_INSERTED;
    if (uint32_t error = AddLock(cache, &svc->locks, LockEntry{file, static_cast<uint8_t>(slot), record, kind, static_cast<int32_t>(record)})) {
      // The lock could not be added, so the position still moves but is marked as not held.
      place(false);
      return error;
    }
    svc->locks.count[slot]++;
    svc->locksTaken++;
  }
  place(holding);
  // Covers a hold taken through another view and a keep lock. The lock of an inserted record is
  // not given up this way.
  if (letter == 'F' && mine && (own.kind == LOCK_HOLD || own.kind == LOCK_KEEP)) {
    if (uint32_t error = RemoveLock(cache, &svc->locks, own)) return error;
    if (svc->locks.count[slot]) svc->locks.count[slot]--;
    svc->locksReleased++;
  }
  return 0;
}

uint32_t DropPositions(RecordService* svc, uint32_t slot, int32_t file) {
  for (uint32_t w = 0; w < svc->positions.size(); ++w) {
    if (file >= 0 && viewOf(svc, w).fileNumber != static_cast<uint32_t>(file)) continue;
    bool released = false;
    // The old hold has to end first, because the record number it needs is wiped by writePosition.
    // An error stops the loop with the earlier views already cleared.
    if (uint32_t error = releaseOldHold(svc, w, slot, &released)) return error;
    writePosition(svc, w, slot, 0, false);
  }
  return 0;
}

uint32_t LockConflict(RecordService* svc, RecordRequest* req, uint8_t holder) {
  char hint = LockConflictHint(&svc->locks, static_cast<uint8_t>(req->slot), holder);
  uint8_t out[2] = {static_cast<uint8_t>(hint), '0'};
  uint32_t n = 1;
  if (req->fromPartner) {
    uint32_t W = svc->slots->workstationSlots;
    // A holder on a session slot is shown by its session number: an entry of 0x0305 gives '3'. A
    // holder on a workstation slot stays '0'.
    if (holder >= W) out[1] = static_cast<uint8_t>('0' + (svc->slots->sessions[holder - W] >> 8));
    n = 2;
  }
  // A short reply buffer cuts the answer down, and the reply code is "RL" all the same.
  if (n > req->replyCapacity) n = req->replyCapacity;
  if (n && req->reply) std::memcpy(req->reply, out, n);
  req->replyLength = n;
  return REPLY_RL;
}

void ReleaseDurableLocks(RecordService* svc) {
  if (svc->lingering.empty()) return;
  Journal* j = svc->fs->journal;
  if (j->syncer) TakeSyncResults(j);
  auto& l = svc->lingering;
  for (size_t i = 0; i < l.size();) {
    // Without a syncer there is nothing to wait for, so all remaining entries are released.
    if (l[i].second <= j->durable || !j->syncer) {
      releaseSlotLocks(svc, l[i].first);
      // The last entry fills the gap and i stays put, so the moved entry is tested next. With 12
      // durable and tickets 10, 15, 12, the first goes, 12 takes its place and goes too, and 15
      // remains.
      l[i] = l.back();
      l.pop_back();
    } else {
      ++i;
    }
  }
}

// Common end of a unit, whether committed or already backed out. It settles the locks, clears the
// held flags, gives up owned files unless told to keep them, and lowers the count. The slot state,
// the unit id and a pending close are left to the caller.
uint32_t EndWorkUnit(RecordService* svc, uint32_t slot, bool commit, bool keepOwnership) {
  FileSet* fs = svc->fs;
  uint32_t error = commit ? CommitUnit(fs, slot) : 0;
  // A committed unit keeps its locks until its end is durable: a unit that changed its
  // records meanwhile could be backed out after it at a restart, bringing its changes back.
  uint64_t ticket = 0;
  if (commit && !error && fs->journal->syncer) {
    // The loop runs to the end, so the last pending entry of the slot decides. A ticket of 0 means
    // nothing to wait for, and the locks go at once.
    for (const Journal::PendingEnd& e : fs->journal->pendingEnds)
      if (e.slot == slot) ticket = e.ticket;
  }
  if (ticket) svc->lingering.push_back({slot, ticket});
  else releaseSlotLocks(svc, slot);
  // The unit's holds are gone with its locks: no position stays held.
  for (uint32_t w = 0; w < svc->positions.size(); ++w) {
    uint8_t* area = PositionArea(svc, w, slot);
    if (area[4]) {
      area[4] = 0;
      mirrorPosition(svc, w, slot);
    }
  }
  if (!keepOwnership) {
    for (auto& o : svc->owner) {
      if (o == slot) o = NO_SLOT;
    }
  }
  // The count is unsigned, and the test keeps it from wrapping below 0.
  if (svc->openUnits) svc->openUnits--;
  return error;
}

uint32_t BackOutWorkUnit(RecordService* svc, uint32_t slot) {
  // With journaling off the backout is refused before anything changes; the caller decides what
  // becomes of the unit.
  if (slot < LOG_SLOTS && svc->fs->unjournaled[slot]) return REPLY_LI;
  uint32_t error = BackOutOpenUnit(svc->fs, slot);
  // Half undone, the unit stays open with its locks and id, as it stays open in the journal.
  if (error) return error;
  uint32_t endError = EndWorkUnit(svc, slot, false, false);
  // Goes back to the state before the unit: closed for batch work, which has no open state of its
  // own, and open otherwise.
  svc->slots->state[slot] = *svc->mode == MODE_BATCH ? SLOT_NOT_OPEN : SLOT_OPEN;
  svc->unitId[slot] = 0;
  return error ? error : endError;
}

// Frees a slot for the next process. An active unit is backed out first, then positions,
// journaling flag, state, process, unit id and session entry are reset. Those resets are skipped
// while a backout is still owed.
uint32_t CloseWorkSlot(RecordService* svc, uint32_t slot, bool enableJournaling) {
  uint32_t error = 0;
  if (svc->slots->state[slot] == SLOT_UNIT_ACTIVE && *svc->mode != MODE_CLOSED) {
    // A unit that cannot be backed out (journaling off) is ended as it stands.
    error = BackOutWorkUnit(svc, slot);
    if (error == REPLY_LI) error = EndWorkUnit(svc, slot, true, false);
    if (error && error != REPLY_LI) {
      // Half undone: no other slot may change its records and no next process may add to
      // its chain, so the unit keeps its locks and the slot until its backout is finished.
      svc->slots->process[slot] = SLOT_PROCESS_BACKOUT_OWED;
      if (enableJournaling && slot < LOG_SLOTS) svc->fs->unjournaled[slot] = 0;
      return error;
    }
    closeIfReleased(svc);
  }
  // The mode is read again because closeIfReleased may just have closed the file set.
  if (*svc->mode != MODE_CLOSED) DropPositions(svc, slot, -1);
  if (enableJournaling && slot < LOG_SLOTS) svc->fs->unjournaled[slot] = 0;
  SlotTable* t = svc->slots;
  t->state[slot] = SLOT_NOT_OPEN;
  t->process[slot] = SLOT_PROCESS_FREE;
  svc->unitId[slot] = 0;
  // Only slots past the workstation slots have a session entry; freeing it makes its number
  // available to openSession again.
  if (slot >= t->workstationSlots) t->sessions[slot - t->workstationSlots] = SESSION_FREE;
  return error;
}

// Retries what earlier calls could not finish and returns true while something is still owed. Owed
// backouts come first, through CloseWorkSlot, and then lock releases that had failed.
bool FinishOwedBackouts(RecordService* svc) {
  bool owed = false;
  if (*svc->mode == MODE_CLOSED) return false;
  for (uint32_t s = 0; s < slotCount(svc); ++s) {
    if (svc->slots->process[s] != SLOT_PROCESS_BACKOUT_OWED) continue;
    if (CloseWorkSlot(svc, s, true) != 0) owed = true;
  }
  for (uint32_t s = 0; s < slotCount(svc); ++s) {
    // A slot with an active unit is passed over, since releasing would take the locks of that unit
    // as well.
    if (svc->locks.releaseOwed[s] && svc->slots->state[s] != SLOT_UNIT_ACTIVE && releaseSlotLocks(svc, s) != 0)
      owed = true;
  }
  return owed;
}

void PutReplyRecordNumber(RecordRequest* req, uint32_t record) {
  if (!req->replyParameter) return;
  // Each copy has its own capacity check, so a buffer of 22 to 25 bytes gets the number in the
  // requester's order only.
  if (req->replyParameterCapacity >= 22) {
    uint32_t v = req->byteSwapped ? __builtin_bswap32(record) : record;
    std::memcpy(req->replyParameter + 18, &v, 4);
    if (req->replyParameterLength < 22) req->replyParameterLength = 22;
  }
  if (req->replyParameterCapacity >= 26) {
    // Swapping gives most significant byte first on a little-endian machine: record 258 is written
    // as 00 00 01 02.
    uint32_t msb = __builtin_bswap32(record);
    std::memcpy(req->replyParameter + 22, &msb, 4);
    if (req->replyParameterLength < 26) req->replyParameterLength = 26;
  }
}
