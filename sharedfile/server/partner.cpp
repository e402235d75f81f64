// The cross-system partner (see partner.h).
#include "sharedfile/server/partner.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sharedfile/server/constants.h"

namespace {

constexpr uint16_t OP_IS = RequestCode('I', 'S'), OP_DL = RequestCode('D', 'L'),
                   OP_RP = RequestCode('R', 'P'), OP_ZD = RequestCode('Z', 'D'),
                   OP_ET = RequestCode('E', 'T'), OP_CB = RequestCode('C', 'B'),
                   OP_CP = RequestCode('C', 'P'), OP_RB = RequestCode('R', 'B');
constexpr uint32_t SEQUENCE_STEP = 10;  // a sequence entry every tenth change of a unit
constexpr uint8_t QT_UNKNOWN = 7;
constexpr uint32_t NAME_BYTES = 8;

// "ZD" is not covered by ChangesRecord here but is indexed, counted and shipped like a record
// change, so every test for a change in this part goes through this function.
bool isChange(uint16_t op) { return ChangesRecord(op) || op == OP_ZD; }

uint32_t swap32(uint32_t v, bool swapped) { return swapped ? __builtin_bswap32(v) : v; }
uint16_t swap16(uint16_t v, bool swapped) {
  return swapped ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
}
// The copy through memcpy is needed because callers pass addresses inside request data and
// parameters, where a four-byte field can start at any offset.
uint32_t take32(const uint8_t* p, bool swapped) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swap32(v, swapped);
}
void put32(uint8_t* p, uint32_t v, bool swapped) {
  v = swap32(v, swapped);
  std::memcpy(p, &v, 4);
}
void put16(uint8_t* p, uint16_t v, bool swapped) {
  v = swap16(v, swapped);
  std::memcpy(p, &v, 2);
}

// A record head between the journal's byte order and the partner's.
void swapHead(uint8_t* record, bool swapped) {
  // Swapping is its own inverse, so the same call serves a record going out in replyRecord and one
  // coming in through shipRecord.
  if (!swapped) return;
  LogRecordHead h;
  std::memcpy(&h, record, sizeof h);
  h.length = __builtin_bswap32(h.length);
  h.operation = swap16(h.operation, true);
  h.previous = __builtin_bswap32(h.previous);
  h.crossKey = __builtin_bswap32(h.crossKey);
  h.sequence = __builtin_bswap32(h.sequence);
  h.written = __builtin_bswap32(h.written);
  std::memcpy(record, &h, sizeof h);
}

// Copies the record to the reply in the requester's byte order; "MI" when it does not fit.
uint32_t replyRecord(RecordRequest* req, uint32_t at, const std::vector<uint8_t>& record) {
  // The bound counts the bytes already placed before the record: at is 1 behind the state byte of
  // "QT" and 0 for "NL".
  if (!req->reply || req->replyCapacity < at + record.size()) return REPLY_MI;
  std::memcpy(req->reply + at, record.data(), record.size());
  swapHead(req->reply + at, req->byteSwapped);
  std::memcpy(req->reply + at + record.size() - 4, &record[record.size() - 4], 4);
  // The last four bytes lie outside the head, so swapHead does not reach them; a swapped requester
  // gets the record's size there in its own order.
  if (req->byteSwapped) put32(req->reply + at + record.size() - 4, static_cast<uint32_t>(record.size()), true);
  req->replyLength = at + static_cast<uint32_t>(record.size());
  return 0;
}

// False has two meanings: with *error set the lookup failed, with *error zero the unit is in
// neither list. Callers must look at *error before they treat the unit as new or ended; kind is
// set only on true.
bool findUnit(CrossIndex* x, uint32_t unit, uint8_t* kind, uint32_t* position, uint32_t* error) {
  for (uint8_t k : {CROSS_ACTIVE, CROSS_PREPARED}) {
    bool found = false;
    *error = CrossFind(x, k, unit, &found, position);
    if (*error) return false;
    if (found) {
      *kind = k;
      return true;
    }
  }
  return false;
}

// The bookkeeping after a journal record of a partner unit (the record is in the journal's
// record buffer).
uint32_t keepIndex(CrossSystem* x, uint32_t position) {
  // The fields needed are copied out of the record buffer first, and the rest works on those
  // copies and the index.
  const LogRecordHead* head = RecordHead(x->journal);
  uint16_t op = head->operation;
  uint32_t unit = head->crossKey, sequence = head->sequence;
  // A slot number beyond the table is counted under slot 0, so that a record read back from the
  // journal cannot index outside changes.
  uint32_t slot = head->slot < LOG_SLOTS ? head->slot : 0;
  // Key 0 marks work that belongs to no partner unit. Such records stay in the journal without an
  // index entry, as do records that neither change data nor end a unit.
  if (unit == 0 || (!isChange(op) && !EndsUnit(op))) return 0;
  CrossIndex* ix = &x->index;
  uint8_t kind = 0;
  uint32_t at = 0, error = 0;
  bool known = findUnit(ix, unit, &kind, &at, &error);
  if (error) return error;
  if (EndsUnit(op)) {
    // A unit moves from the active or prepared list to the list of its outcome. An end for a unit
    // not known is still entered there, so "QT" can answer for it.
    if (known) error = CrossRemove(ix, kind, unit, at);
    uint8_t ended = op == OP_RB ? CROSS_BACKED_OUT : CROSS_COMMITTED;
    // The position kept for an ended unit is that of its end record, which queryUnit later reads
    // and sends.
    if (!error) error = CrossEnter(ix, ended, unit, position);
    if (!error) error = CrossEnter(ix, CROSS_SEQUENCE, sequence, position);
    x->changes[slot] = 0;
    return error;
  }
  // The kind matters mainly when the index is rebuilt: a record marked prepared in the journal
  // brings its unit back as prepared instead of active.
  bool prepared = head->kind == LOG_PREPARED;
  if (!known) {
    // The first record of a unit gets a sequence entry at once and starts the count anew; the
    // tenth change after it gets the next one, so records 1, 11 and 21 of an undisturbed unit have
    // entries.
    error = CrossEnter(ix, prepared ? CROSS_PREPARED : CROSS_ACTIVE, unit, position);
    if (!error) error = CrossEnter(ix, CROSS_SEQUENCE, sequence, position);
    x->changes[slot] = 0;
    return error;
  }
  if (prepared) {
    // The entry is replaced even when the unit was prepared already, so its position follows the
    // latest record.
    error = CrossRemove(ix, kind, unit, at);
    if (!error) error = CrossEnter(ix, CROSS_PREPARED, unit, position);
    return error;
  }
  // CrossMove gets neither list nor unit, so it depends on the entry findUnit has just located;
  // put no other index call between the two.
  error = CrossMove(ix, position);
  if (error) return error;
  // A sequence lower than the highest seen is entered without waiting for the tenth change,
  // because a search that steps forward from in-order entries needs to know where the order
  // breaks.
  if (++x->changes[slot] >= SEQUENCE_STEP || sequence < ix->highestSequence) {
    x->changes[slot] = 0;
    return CrossEnter(ix, CROSS_SEQUENCE, sequence, position);
  }
  // A change without an entry of its own still raises the highest sequence, which the next
  // comparison and the published figure rely on.
  CrossRaiseHighest(ix, sequence);
  return 0;
}

// Journal hook, run after a record is written, with the record still in the journal's buffer.
// Every path that writes a record, shipped ones and end records included, keeps the index through
// it.
uint32_t recordWritten(void* context, uint32_t position) {
  CrossSystem* x = static_cast<CrossSystem*>(context);
  x->recordsWritten++;
  uint32_t error = keepIndex(x, position);
  // Relaxed order is enough because StreamFigures reads this number by itself and draws no
  // conclusion from it about other data.
  x->stream.highestRecorded.store(x->index.highestSequence, std::memory_order_relaxed);
  return error;
}

// A partner unit that has records gets its end record before it ends.
uint32_t unitEnding(void* context, uint32_t slot, uint16_t operation) {
  CrossSystem* x = static_cast<CrossSystem*>(context);
  Journal* j = x->journal;
  // A slot without a chain has written nothing, so its unit needs no end record.
  if (slot >= LOG_SLOTS || j->chainEnd[slot] == 0) return 0;
  // The slot does not tell whose unit it holds; the cross key in the last record of its chain
  // does.
  if (uint32_t error = ReadLogRecord(j, j->chainEnd[slot])) return error;
  uint32_t unit = RecordHead(j)->crossKey;
  uint8_t kind = 0;
  uint32_t at = 0, error = 0;
  // Local units, and units already ended in the index, return zero here and get no further end
  // record; a failed lookup returns its error.
  if (unit == 0 || !findUnit(&x->index, unit, &kind, &at, &error)) return error;
  // Writing the end record also calls recordWritten, which moves the unit to its outcome list, so
  // nothing is entered here.
  return WriteLogRecord(j, slot, static_cast<uint16_t>(x->fs->workstation), operation, nullptr,
                        nullptr, 0, unit, nullptr);
}

// The undo pass of recovery backed out a partner unit: its "RB" end record, numbered after
// every sequence recorded.
uint32_t unitBackedOut(void* context, uint32_t slot, uint16_t workstation, uint32_t unit) {
  CrossSystem* x = static_cast<CrossSystem*>(context);
  Journal* j = x->journal;
  // One ended before a crash stopped the last recovery has its end already.
  uint8_t kind = 0;
  uint32_t at = 0, error = 0;
  if (!findUnit(&x->index, unit, &kind, &at, &error)) return error;
  // WriteLogRecord takes the sequence from the journal's request fields, so the number is lent for
  // this one write and put back even if the write fails. With 41 as the highest sequence the end
  // record carries 42.
  uint32_t keepSequence = j->requestSequence;
  j->requestSequence = x->index.highestSequence + 1;
  error = WriteLogRecord(j, slot, workstation, OP_RB, nullptr, nullptr, 0, unit, nullptr);
  j->requestSequence = keepSequence;
  return error;
}

// The cross-system index made anew from every record of the journal.
uint32_t rebuildIndex(CrossSystem* x) {
  Journal* j = x->journal;
  uint32_t error = CreateCrossIndex(&x->index, x->fs->cache, x->cfg->crossSystemIndexName);
  std::memset(x->changes, 0, sizeof x->changes);
  // Records go through keepIndex in journal order, as they did when written, because a unit's
  // later records are understood only from the entries its earlier ones made.
  for (uint32_t at = LOG_HEADER_SIZE; !error && at < j->header.end;) {
    error = ReadLogRecord(j, at);
    if (!error) error = keepIndex(x, at);
    // The step relies on the record just read still being in the buffer; keepIndex reads no other
    // journal record.
    at += RecordHead(j)->length;
  }
  if (!error) error = FlushCrossIndex(&x->index);
  x->stream.highestRecorded.store(x->index.highestSequence, std::memory_order_relaxed);
  return error;
}

// Index entries are positions in the journal, so none may outlive its contents: the index is
// created empty and the published highest sequence returns to 0.
uint32_t journalEmptied(void* context) {
  CrossSystem* x = static_cast<CrossSystem*>(context);
  std::memset(x->changes, 0, sizeof x->changes);
  uint32_t error = CreateCrossIndex(&x->index, x->fs->cache, x->cfg->crossSystemIndexName);
  x->stream.highestRecorded.store(0, std::memory_order_relaxed);
  return error;
}

uint32_t replyBusy(CrossSystem* x, RecordRequest* req) {
  uint8_t s = x->journal->serverState;
  if (req->reply && req->replyCapacity) {
    // The comparison relies on the order of the state values: the receiving states stand at or
    // above SERVER_RECEIVING and answer '1', the journals' failure states below it answer '0'.
    req->reply[0] = s >= SERVER_RECEIVING ? '1' : '0';
    req->replyLength = 1;
  }
  return REPLY_OP;
}

// Behind the file parameter come the two letters, the unit at offset 2 and the sequence at offset
// 6. The caller must have seen that the parameter has PARTNER_PARAMETER_SIZE bytes, as
// AdmitCrossSystem checks for the partner.
uint32_t unitOf(const RecordRequest* req) {
  return take32(req->parameter + FILE_PARAMETER_SIZE + 2, req->byteSwapped);
}
uint32_t sequenceOf(const RecordRequest* req) {
  return take32(req->parameter + FILE_PARAMETER_SIZE + 6, req->byteSwapped);
}

// ---- "TS" ----

// Ends the stream: no more requests join it, and those it held go back unserved, reported
// on the console with why.
uint32_t endStream(CrossSystem* x, const char* why) {
  PartnerStream& s = x->stream;
  WorkQueue* q = x->queue;
  RequestNode* held = nullptr;
  {
    // The owner is cleared and the held list taken under one hold of the queue lock.
    // QueueNumberedRequest tests the owner again under that lock, so no request can join the list
    // after it was taken.
    std::lock_guard<std::mutex> hold(q->lock);
    s.owner.store(0);
    // Zero means that no starting number is known; the next stream takes it from a request that
    // announces one.
    s.expected = 0;
    held = s.held;
    s.held = nullptr;
    s.heldCount = 0;
  }
  // The list now belongs to this call alone, so the give-back callback runs without the queue
  // lock.
  uint32_t count = 0;
  for (RequestNode* n = held; n; n = n->next, ++count)
    if (x->giveBackHeld) x->giveBackHeld(&n->block);
  if (!held) return 0;
  // Held nodes were never counted as queued.
  {
    // The nodes return to the free list in one piece and only after every block was given back,
    // since a free node may be taken for another request at once.
    std::lock_guard<std::mutex> hold(q->lock);
    RequestNode* last = held;
    while (last->next) last = last->next;
    last->next = q->freeList;
    q->freeList = held;
  }
  // More than one thread may be waiting for a free node, and several may have come free.
  q->freed.notify_all();
  char text[160];
  std::snprintf(text, sizeof text, "RECSRV: %u requests held out of order were given back unserved: %s\n", count, why);
  if (x->report.text) x->report.text(x->report.context, text);
  return count;
}

void registerPartner(CrossSystem* x, char side, uint16_t workstation, uint16_t process) {
  // The letters stay those of the last "EI".
  char letters[2] = {x->partner.letters[0], x->partner.letters[1]};
  // Clearing the record also drops the read position and last sequence of "NL", so a partner that
  // registers again starts without the old cursor.
  x->partner = CrossPartner{};
  std::memcpy(x->partner.letters, letters, 2);
  x->partner.workstation = workstation;
  x->partner.process = process;
  x->partner.side = side;
  // From here on the journal works with the mode bits of this partner's direction; 'R' selects the
  // receiving pair of bits, the other side the sending pair.
  x->journal->partnerModeShift = side == 'R' ? LOG_RECEIVING_MODE_SHIFT : LOG_SENDING_MODE_SHIFT;
  // A new stream starts: what the old one held would run in the new one's numbering.
  endStream(x, "the partner registered again");
  // This must follow endStream, which sets the owner to 0. Workstation and process are packed so
  // that one atomic load compares both: workstation 3 and process 5 give 0x00030005. Any side but
  // 'R' owns no numbered stream.
  x->stream.owner.store(side == 'R' ? (static_cast<uint32_t>(workstation) << 16) | process : 0);
}

// The greatest sequence field from the last in-order sequence entry to the journal end.
uint32_t greatestShippedSequence(CrossSystem* x, uint32_t* greatest) {
  // The index alone cannot answer this: up to nine changes of a unit after its last sequence entry
  // have none, so the journal is read on from there.
  std::vector<CrossEntry> sequences;
  if (uint32_t error = CrossEntries(&x->index, CROSS_SEQUENCE, &sequences)) return error;
  uint32_t from = 0;
  for (const CrossEntry& e : sequences)
    if (e.below == 0) from = e.position;
  *greatest = 0;
  Journal* j = x->journal;
  // Position 0 means no in-order entry was found; the loop is then skipped and the answer stays 0.
  for (uint32_t at = from; from && at < j->header.end;) {
    if (uint32_t error = ReadLogRecord(j, at)) return error;
    if (RecordHead(j)->sequence > *greatest) *greatest = RecordHead(j)->sequence;
    at += RecordHead(j)->length;
  }
  return 0;
}

uint32_t receivingStatus(CrossSystem* x, RecordRequest* req) {
  std::vector<CrossEntry> committed, prepared;
  uint32_t error = CrossEntries(&x->index, CROSS_COMMITTED, &committed);
  if (!error) error = CrossEntries(&x->index, CROSS_PREPARED, &prepared);
  uint32_t greatest = 0;
  if (!error) error = greatestShippedSequence(x, &greatest);
  if (error) return error;
  // Two state letters, the last committed unit at 2, the greatest sequence at 6, the count of
  // prepared units at 10 and their ids from 12 on: two prepared units make 20 bytes.
  std::vector<uint8_t> out(12 + 4 * prepared.size());
  out[0] = '1';
  out[1] = 'S';
  uint32_t lastCommitted = 0;
  // The list comes in index order, and the last entry is the one reported; with no committed unit
  // the field is 0.
  for (const CrossEntry& e : committed) lastCommitted = e.id;
  put32(&out[2], lastCommitted, req->byteSwapped);
  put32(&out[6], greatest, req->byteSwapped);
  put16(&out[10], static_cast<uint16_t>(prepared.size()), req->byteSwapped);
  for (size_t i = 0; i < prepared.size(); ++i) put32(&out[12 + 4 * i], prepared[i].id, req->byteSwapped);
  // A short reply buffer cuts the answer without an error; the count at offset 10 still gives the
  // full number of prepared units.
  uint32_t n = static_cast<uint32_t>(out.size()) < req->replyCapacity ? static_cast<uint32_t>(out.size())
                                                                      : req->replyCapacity;
  if (n && req->reply) std::memcpy(req->reply, out.data(), n);
  req->replyLength = n;
  return REPLY_OP;
}

// ---- "QT", "NL" ----

uint32_t queryUnit(CrossSystem* x, RecordRequest* req) {
  // The unit asked about comes in the request data and need not be the unit the request itself
  // belongs to.
  if (req->dataLength < 4 || !req->data) return REPLY_TL;
  uint32_t unit = take32(req->data, req->byteSwapped);
  const uint8_t kinds[] = {CROSS_ACTIVE, CROSS_PREPARED, CROSS_COMMITTED, CROSS_BACKED_OUT};
  for (uint8_t kind : kinds) {
    bool found = false;
    uint32_t at = 0;
    if (uint32_t error = CrossFind(&x->index, kind, unit, &found, &at)) return error;
    if (!found) continue;
    if (!req->reply || req->replyCapacity < 1) return REPLY_MI;
    // The index's own list number is the answer byte, so changing the CROSS_ values changes what
    // the partner receives.
    req->reply[0] = kind;
    req->replyLength = 1;
    // An unfinished unit has no end record to show. For an ended one the index position leads to
    // that record, which follows the state byte.
    if (kind <= CROSS_PREPARED) return 0;
    if (uint32_t error = ReadLogRecord(x->journal, at)) return error;
    return replyRecord(req, 1, x->journal->record);
  }
  if (!req->reply || req->replyCapacity < 1) return REPLY_MI;
  // An unknown unit is a normal answer with code 0, not an error.
  req->reply[0] = QT_UNKNOWN;
  req->replyLength = 1;
  return 0;
}

// The first view on the data file the record names, in place of its name.
void nameFirstView(CrossSystem* x, std::vector<uint8_t>* record) {
  LogRecordHead h;
  std::memcpy(&h, record->data(), sizeof h);
  int32_t file = FindDataFile(x->fs, &h);
  // A record that names no known data file keeps its name field as it is.
  if (file < 0) return;
  for (const ViewDefinition& v : x->cfg->viewTable) {
    if (v.fileNumber != static_cast<uint32_t>(file)) continue;
    h.fileNameLength = NAME_BYTES;
    std::memcpy(h.fileName, v.name, NAME_BYTES);
    std::memcpy(record->data(), &h, sizeof h);
    // The name lies in the checksummed part, so the checksum is made again after it changes. This
    // must happen before replyRecord turns the head, because the length is used here in the
    // journal's order.
    uint32_t crc = LogRecordCrc(record->data(), h.length);
    std::memcpy(record->data() + h.length - LOG_RECORD_TAIL, &crc, 4);
    return;
  }
}

// The requester passes the sequence it got last and receives the record after it; 0 asks for the
// first record. When the id matches the last one sent, the remembered position saves the search.
uint32_t nextRecord(CrossSystem* x, RecordRequest* req) {
  if (req->dataLength < 4 || !req->data) return REPLY_TL;
  Journal* j = x->journal;
  CrossPartner& p = x->partner;
  uint32_t id = take32(req->data, req->byteSwapped);
  uint32_t position = p.readPosition;
  if (id == 0) {
    position = LOG_HEADER_SIZE;
  } else if (id != p.lastSequence || position < LOG_HEADER_SIZE) {
    // From the last in-order sequence entry not above the id, forward to the record.
    std::vector<CrossEntry> sequences;
    if (uint32_t error = CrossEntries(&x->index, CROSS_SEQUENCE, &sequences)) return error;
    position = LOG_HEADER_SIZE;
    for (const CrossEntry& e : sequences)
      if (e.id <= id && e.below == 0) position = e.position;
    for (;;) {
      // The journal ended without a record of that sequence, which differs from finding it as the
      // last record: that case gets "IT" below.
      if (position >= j->header.end) return REPLY_SE;
      if (uint32_t error = ReadLogRecord(j, position)) return error;
      // The position moves past the record before its sequence is compared, so on a match it
      // already points at the one to send.
      position += RecordHead(j)->length;
      if (RecordHead(j)->sequence == id) break;
    }
  }
  p.readPosition = position;
  if (position >= j->header.end) return REPLY_IT;
  if (uint32_t error = ReadLogRecord(j, position)) return error;
  // The name is changed in a copy; the journal's buffer keeps the record as stored, and its head
  // is used again below.
  std::vector<uint8_t> record = j->record;
  nameFirstView(x, &record);
  if (uint32_t code = replyRecord(req, 0, record)) return code;
  // The cursor moves only once the record fitted the reply, so after "MI" the same id with a
  // larger buffer gets the same record.
  p.readPosition = position + RecordHead(j)->length;
  p.lastSequence = RecordHead(j)->sequence;
  return 0;
}

// ---- "RS", "PL", "EI" ----

uint32_t reopenJournals(CrossSystem* x) {
  // Journals that are already usable are left open, so the call can be repeated.
  if (JournalUsable(x->journal)) return 0;
  return JournalOpen(x->journal, x->fs->layer, *x->cfg);
}

uint32_t enterReceiving(CrossSystem* x, RecordRequest*) {
  Journal* j = x->journal;
  // A repeated "RS" is accepted without doing anything, which keeps units shipped so far; the
  // reset below would lose their chains.
  if (j->serverState == SERVER_RECEIVING) return 0;
  if (j->serverState != SERVER_NORMAL) return REPLY_OP;
  RecordService* w = x->work;
  uint32_t error = 0;
  // A failed close does not stop the change: the slots are still cleared and the state is still
  // entered, and the error is returned at the end.
  if (*w->mode != MODE_CLOSED && w->closeFileSet) error = w->closeFileSet(w->context);
  SlotTable* t = x->slots;
  // Every local unit is dropped from the tables, since shipped units will use the same slot
  // numbers.
  for (size_t s = 0; s < t->state.size(); ++s) {
    t->state[s] = SLOT_NOT_OPEN;
    t->process[s] = SLOT_PROCESS_FREE;
    w->unitId[s] = 0;
    if (s < w->locks.count.size()) w->locks.count[s] = 0;
    if (s < w->locks.unitStart.size()) w->locks.unitStart[s] = 0;
    ClearConflictMarks(&w->locks, static_cast<uint8_t>(s));
  }
  for (uint16_t& e : t->sessions) e = SESSION_FREE;
  w->openUnits = 0;
  w->releasePending = false;
  // slotForShipped takes a chain end of 0 as one sign of a free slot, so ends left by local units
  // would make slots look taken.
  std::memset(j->chainEnd, 0, sizeof j->chainEnd);
  if (!error) error = reopenJournals(x);
  j->serverState = SERVER_RECEIVING;
  return error;
}

// The local slot of a shipped record's unit: its own when the unit is known, else the first
// slot without an open unit.
uint32_t slotForShipped(CrossSystem* x, uint32_t unit, bool ending, uint32_t* slot) {
  Journal* j = x->journal;
  uint8_t kind = 0;
  uint32_t at = 0, error = 0;
  // The partner's slot number is not used. The unit's index entry leads to its latest record in
  // this journal, and the slot in that record is the one it was given here.
  if (findUnit(&x->index, unit, &kind, &at, &error)) {
    if ((error = ReadLogRecord(j, at))) return error;
    *slot = RecordHead(j)->slot;
    // The number comes from a stored record and becomes an array index, so it is checked first.
    if (*slot >= LOG_SLOTS) return REPLY_LB;
    // A record the partner undid is no link of the chain.
    if (ending && j->chainEnd[*slot] == 0 && RecordHead(j)->kind != LOG_BACKED_OUT) j->chainEnd[*slot] = at;
    return 0;
  }
  if (error) return error;
  // An end for a unit with no records here has nothing to end, and a new slot must not be opened
  // for it.
  if (ending) return REPLY_IT;
  for (uint32_t s = 0; s < LOG_SLOTS; ++s) {
    // Both tests are needed: the header may still name a first record for a slot whose chain end
    // in memory is 0.
    if (j->header.firstRecord[s] == 0 && j->chainEnd[s] == 0) {
      *slot = s;
      return 0;
    }
  }
  return REPLY_NS;
}

uint32_t shipRecord(CrossSystem* x, RecordRequest* req) {
  Journal* j = x->journal;
  if (j->serverState != SERVER_RECEIVING) return REPLY_NC;
  // Every length is checked against the request and the record buffer before a copy.
  if (!req->data || req->dataLength < LOG_MIN_RECORD) return REPLY_TL;
  // The record's own length field is tested twice, against the journal's buffer and against the
  // bytes sent; data beyond that length is ignored.
  uint32_t length = take32(req->data, req->byteSwapped);
  if (length < LOG_MIN_RECORD || length > j->maxRecordLength) return REPLY_LB;
  if (length > req->dataLength) return REPLY_TL;
  // The head is turned in a copy, so the request's data stays as it arrived.
  std::vector<uint8_t> record(req->data, req->data + length);
  swapHead(record.data(), req->byteSwapped);
  LogRecordHead h;
  std::memcpy(&h, record.data(), sizeof h);
  uint16_t op = h.operation;
  if (!isChange(op) && !EndsUnit(op)) return REPLY_PI;
  if (h.fileNameLength > NAME_BYTES) return REPLY_LB;
  char fileName[NAME_BYTES + 1] = {};
  if (isChange(op) && h.fileNameLength) {
    // The partner names a view; the journal names its data file.
    char view[NAME_BYTES];
    // View names in the configuration are compared over all eight bytes, so a shorter name must be
    // padded with blanks: "ABC" is sought as "ABC" and five blanks.
    std::memset(view, ' ', NAME_BYTES);
    std::memcpy(view, h.fileName, h.fileNameLength);
    const ViewDefinition* found = nullptr;
    for (const ViewDefinition& v : x->cfg->viewTable)
      if (std::memcmp(v.name, view, NAME_BYTES) == 0) found = &v;
    if (!found) return REPLY_NP;
    // The array has one zeroed byte more than a name can fill, so the name stays terminated even
    // at eight characters.
    std::memcpy(fileName, found->file->name, strnlen(found->file->name, NAME_BYTES));
  }
  uint32_t slot = 0;
  if (uint32_t code = slotForShipped(x, h.crossKey, EndsUnit(op), &slot)) return code;
  uint32_t keepKey = j->requestKey, keepSequence = j->requestSequence, chainBefore = j->chainEnd[slot];
  // The stored record must carry the unit and sequence it had at the partner, not those of the
  // "PL" request that brings it; they are lent for the write and restored before its error is
  // looked at.
  j->requestKey = h.crossKey;
  j->requestSequence = h.sequence;
  uint32_t imageLength = length - sizeof(LogRecordHead) - LOG_RECORD_TAIL, at = 0;
  // By the time this returns, recordWritten has entered the unit in the index as for an ordinary
  // change. The kind is not passed, so prepared and undone records are marked afterwards.
  uint32_t error = WriteLogRecord(j, slot, h.workstation, op, fileName[0] ? fileName : nullptr,
                                  record.data() + sizeof(LogRecordHead), imageLength, h.crossKey, &at);
  j->requestKey = keepKey;
  j->requestSequence = keepSequence;
  if (error) return error;
  // The end record is in the journal and index by now; what is left is to finish the unit in its
  // slot.
  if (EndsUnit(op)) return EndOfUnit(j, slot);
  if (h.kind == LOG_PREPARED) {
    // Prepared there: prepared here, entered as such.
    error = WriteRecordKind(j, at, LOG_PREPARED);
    bool found = false;
    uint32_t old = 0;
    // Only an active entry has to move. If the unit was prepared before, keepIndex has already
    // pointed its entry at this record.
    if (!error) error = CrossFind(&x->index, CROSS_ACTIVE, h.crossKey, &found, &old);
    if (!error && found) error = CrossRemove(&x->index, CROSS_ACTIVE, h.crossKey, old);
    if (!error && found) error = CrossEnter(&x->index, CROSS_PREPARED, h.crossKey, at);
  } else if (h.kind == LOG_BACKED_OUT || h.kind == LOG_BACKOUT_LAST) {
    // Undone there: never applied here, and left out of the unit's chain, so that no backout
    // here undoes it again over what a later unit put in its place.
    error = WriteRecordKind(j, at, LOG_BACKED_OUT);
    j->chainEnd[slot] = chainBefore;
  }
  return error;
}

uint32_t leaveReceiving(CrossSystem* x, RecordRequest* req) {
  if (req->dataLength < 2 || !req->data) return REPLY_TL;
  Journal* j = x->journal;
  FileLayer* layer = x->fs->layer;
  // The letters are taken before the state is looked at, so they change even when the answer is
  // "YO" or busy.
  x->partner.letters[0] = static_cast<char>(req->data[0]);
  x->partner.letters[1] = static_cast<char>(req->data[1]);
  switch (j->serverState) {
    case SERVER_NORMAL:
      return REPLY_YO;
    // Failure is told in two steps: the "EI" that ran recovery answered 0 and kept code and text,
    // this one delivers them and goes back to receiving, and a further "EI" tries recovery again.
    case SERVER_RECEIVING_FAILED: {
      j->serverState = SERVER_RECEIVING;
      std::string text = layer->keptJournalText;
      // The count includes the closing zero, which is lost only when the reply buffer cuts the
      // text.
      uint32_t n = static_cast<uint32_t>(text.size() + 1);
      if (n > req->replyCapacity) n = req->replyCapacity;
      if (n && req->reply) std::memcpy(req->reply, text.c_str(), n);
      req->replyLength = n;
      // Only the low byte of the kept code is added to the base: a code of 300 would add 44.
      return JOURNAL_FAILURE_BASE + (layer->keptJournalCode & 0xFF);
    }
    case SERVER_RECEIVING:
      break;
    default:
      return replyBusy(x, req);
  }
  // Index changes go to disk before recovery starts, because its undo pass looks units up and
  // writes end records through the same index.
  uint32_t error = FlushCrossIndex(&x->index);
  if (!error) error = reopenJournals(x);
  RecoveryResult r;
  if (!error) {
    r = StartupRecovery(x->fs, x->report);
    error = r.code;
  }
  // The undo pass ended the units it backed out (152 says it did) in the index.
  if (!error || error == RECOVERY_BACKED_OUT) {
    // A failed flush replaces the recovery code, so the server does not become normal with an
    // index that was not written.
    if (uint32_t ending = FlushCrossIndex(&x->index)) error = ending;
  }
  // RECOVERY_BACKED_OUT counts here as well: its text is kept and the server stays out of the
  // normal state until further "EI" requests.
  if (error) {
    layer->keptJournalCode = error;
    // Without a text from recovery, or when it did not run, the code in digits stands in, so the
    // next "EI" has something to send.
    std::snprintf(layer->keptJournalText, sizeof layer->keptJournalText, "%s",
                  r.keptText.empty() ? std::to_string(error).c_str() : r.keptText.c_str());
    j->serverState = SERVER_RECEIVING_FAILED;
    return 0;
  }
  j->serverState = SERVER_NORMAL;
  return 0;
}

// ---- "PC", "ML" ----

uint32_t prepareUnit(CrossSystem* x, RecordRequest* req) {
  uint32_t unit = unitOf(req);
  // The unit named in the parameter must be the one open in the requester's slot, or another
  // slot's unit could be prepared.
  if (unit != x->work->unitId[req->slot]) return REPLY_IT;
  bool found = false;
  uint32_t at = 0;
  uint32_t error = CrossFind(&x->index, CROSS_ACTIVE, unit, &found, &at);
  // A unit not in the active list, such as one that changed nothing or is prepared already, needs
  // no work and gets 0.
  if (error || !found) return error;
  error = WriteRecordKind(x->journal, at, LOG_PREPARED);
  // The mark must be on disk before the index changes and before the partner hears of success.
  // After a crash the index is rebuilt from the journal, so the journal's mark is what keeps the
  // unit prepared.
  if (!error) error = FlushJournals(x->journal);
  if (!error) error = CrossRemove(&x->index, CROSS_ACTIVE, unit, at);
  if (!error) error = CrossEnter(&x->index, CROSS_PREPARED, unit, at);
  // Preparing writes no journal record of its own, so the request's sequence is entered at the
  // unit's last change.
  if (!error) error = CrossEnter(&x->index, CROSS_SEQUENCE, sequenceOf(req), at);
  if (!error) error = FlushCrossIndex(&x->index);
  x->stream.highestRecorded.store(x->index.highestSequence, std::memory_order_relaxed);
  return error;
}

uint32_t journalModes(CrossSystem* x, RecordRequest* req) {
  if (req->dataLength < 2 || !req->data) return REPLY_TL;
  uint8_t which = req->data[0], action = req->data[1];
  if (which != 1 && which != 2) return REPLY_PI;
  uint32_t shift = which == 1 ? LOG_SENDING_MODE_SHIFT : LOG_RECEIVING_MODE_SHIFT;
  Journal* j = x->journal;
  // Each direction has two bits in the header flags, at its own shift.
  uint32_t mode = (j->header.flags >> shift) & 3;
  switch (action) {
    case 0:
      if (!req->reply || req->replyCapacity < 1) return REPLY_MI;
      req->reply[0] = static_cast<uint8_t>(mode);
      req->replyLength = 1;
      return 0;
    case 1: mode = PARTNER_MODE_ACTIVE; break;
    // Arming by this action affects only a mode that is off; an active one stays active, whereas
    // action 3 arms from any mode.
    case 2: if (mode == PARTNER_MODE_OFF) mode = PARTNER_MODE_ARMED; break;
    case 3: mode = PARTNER_MODE_ARMED; break;
    default: return REPLY_PI;
  }
  // A mode is changed only where the journal header can keep it: refused or not written,
  // it stays as it was.
  if (!JournalUsable(j)) return REPLY_E1;
  uint16_t before = j->header.flags;
  // Only the two bits of this direction change: with a shift of 4 the mask clears bits 4 and 5,
  // and a mode value of 1 then adds 16.
  j->header.flags = static_cast<uint16_t>((j->header.flags & ~(3u << shift)) | (mode << shift));
  uint32_t error = WriteLogHeader(j, true);
  if (error) j->header.flags = before;
  return error;
}

// Requests that carry the partner's letters.
bool carriesLetters(uint16_t code, uint8_t slotState) {
  static const uint16_t codes[] = {RequestCode('B', 'T'), OP_CB, OP_CP, OP_DL, OP_ET, OP_IS,
                                   RequestCode('O', 'B'), RequestCode('P', 'C'), OP_RB, OP_RP, OP_ZD};
  for (uint16_t c : codes)
    if (c == code) return true;
  // "CO" carries letters only while the slot has an active unit; in any other state it is admitted
  // without comparing them.
  return code == RequestCode('C', 'O') && slotState == SLOT_UNIT_ACTIVE;
}

}  // namespace

uint32_t StartCrossSystem(CrossSystem* x, FileSet* fs, SlotTable* slots, RecordService* work,
                          WorkQueue* queue, const RecoveryReport& report) {
  x->fs = fs;
  x->journal = fs->journal;
  x->cfg = fs->cfg;
  x->slots = slots;
  x->work = work;
  x->queue = queue;
  x->report = report;
  x->on = fs->cfg->keepCrossSystemIndex;
  // With the mode off no hook is set, so the journal runs without calls into this part.
  if (!x->on) return 0;
  fs->layer->crossSystemMode = true;
  Journal* j = fs->journal;
  j->crossContext = x;
  j->recordWritten = recordWritten;
  j->unitEnding = unitEnding;
  j->emptied = journalEmptied;
  j->unitBackedOut = unitBackedOut;
  work->crossSystem = x;
  work->unitPrepared = UnitPrepared;
  work->partnerLetters = PartnerLetters;
  // Without a usable journal there is nothing to index; the hooks stay set and the server state is
  // left as it was.
  if (!JournalUsable(j)) return 0;
  uint32_t error = rebuildIndex(x);
  // The server starts as a receiver. The file set is recovered later, when leaveReceiving runs
  // StartupRecovery on the way to the normal state.
  if (!error) j->serverState = SERVER_RECEIVING;
  return error;
}

void StopCrossSystem(CrossSystem* x) {
  // The index is created only when the mode is on, so otherwise there is nothing to close.
  if (!x->on) return;
  FlushCrossIndex(&x->index);
  CloseCrossIndex(&x->index);
}

bool IsPartner(const CrossSystem* x, uint16_t workstation, uint16_t process) {
  // Workstation 0 means that no partner has registered; without this test a requester with zeros
  // would match the empty record.
  return x->on && x->partner.workstation != 0 && x->partner.workstation == workstation &&
         x->partner.process == process;
}

uint32_t AdmitCrossSystem(CrossSystem* x, const FunctionTableEntry& row, uint16_t workstation,
                          uint16_t process, uint8_t slotState, const RecordRequest& req,
                          bool* fromPartner) {
  Journal* j = x->journal;
  *fromPartner = IsPartner(x, workstation, process);
  // Key and sequence are cleared for each request, so records written for a local one carry key 0
  // and keepIndex passes them by.
  if (j) j->requestKey = j->requestSequence = 0;
  if (!x->on) return 0;
  if (!*fromPartner) return row.partnerOnly ? uint32_t{REPLY_AD} : 0u;
  // The length is checked before unit, sequence and letters are read from behind the file
  // parameter.
  if (req.parameterLength < PARTNER_PARAMETER_SIZE) return REPLY_PZ;
  j->requestKey = unitOf(&req);
  j->requestSequence = sequenceOf(&req);
  const uint8_t* letters = req.parameter + FILE_PARAMETER_SIZE;
  // The comparison ignores case, and a mismatch means the request belongs to another pairing than
  // the one named by the last "EI".
  if (carriesLetters(row.code, slotState) &&
      (std::toupper(letters[0]) != std::toupper(static_cast<uint8_t>(x->partner.letters[0])) ||
       std::toupper(letters[1]) != std::toupper(static_cast<uint8_t>(x->partner.letters[1]))))
    return REPLY_IT;
  return 0;
}

uint32_t ServeStatusRequest(CrossSystem* x, RecordRequest* req, const char* name, bool registered,
                            uint16_t workstation, uint16_t process) {
  Journal* j = x->journal;
  if (x->on && req->dataLength && req->data) {
    char side = static_cast<char>(std::toupper(req->data[0]));
    // Name and side letter must agree: the display requester registers only as 'D', the report
    // requester only as 'R'. Any other combination is answered as an ordinary status request.
    bool display = std::memcmp(name, SharedFileConstants::DisplayRequester, 6) == 0 && side == 'D';
    bool receiving = std::memcmp(name, SharedFileConstants::ReportRequester, 6) == 0 && side == 'R';
    if (display || receiving) {
      // The name alone proves nothing: the platform must know the requester under it.
      if (!registered) return REPLY_AD;
      if (req->parameterLength < PARTNER_PARAMETER_SIZE) return REPLY_PZ;
      // Registration takes effect within this request, so the partner test below already holds and
      // the same reply can carry the receiving status.
      registerPartner(x, side, workstation, process);
    }
  }
  uint8_t state = j->serverState;
  if (IsPartner(x, workstation, process) && state >= SERVER_RECEIVING) return receivingStatus(x, req);
  // Only the journals' failure states are busy for anybody else; the receiving states have
  // the file set closed.
  if (state != SERVER_NORMAL && state < SERVER_RECEIVING) return replyBusy(x, req);
  if (*x->work->mode == MODE_CLOSED) return 0;
  uint32_t n = 0;
  SlotTable* t = x->slots;
  for (uint32_t s = 0; s < t->state.size(); ++s) {
    if (t->state[s] != SLOT_UNIT_ACTIVE) continue;
    // The list holds four bytes for each active unit and stops at the last whole entry that fits,
    // without an error.
    if (!req->reply || n + 4 > req->replyCapacity) break;
    uint16_t id = x->cfg->workstations[WorkstationOfSlot(*t, s)].id;
    uint8_t hi = static_cast<uint8_t>(id >> 8), lo = static_cast<uint8_t>(id);
    // The id is laid out byte by byte: 0x4142 goes out as 41 42, or as 42 41 to a swapped
    // requester.
    req->reply[n] = req->byteSwapped ? lo : hi;
    req->reply[n + 1] = req->byteSwapped ? hi : lo;
    put16(req->reply + n + 2, static_cast<uint16_t>(t->process[s]), req->byteSwapped);
    n += 4;
  }
  req->replyLength = n;
  return REPLY_NC;
}

// False means the code is not one of these and *code is untouched, so the caller must serve it
// elsewhere; true means *code holds the answer, a refusal included.
bool ServeCrossSystemRequest(CrossSystem* x, RecordRequest* req, uint32_t* code) {
  uint32_t (*handler)(CrossSystem*, RecordRequest*) = nullptr;
  switch (req->code) {
    case RequestCode('Q', 'T'): handler = queryUnit; break;
    case RequestCode('N', 'L'): handler = nextRecord; break;
    case RequestCode('R', 'S'): handler = enterReceiving; break;
    case RequestCode('P', 'L'): handler = shipRecord; break;
    case RequestCode('E', 'I'): handler = leaveReceiving; break;
    case RequestCode('P', 'C'): handler = prepareUnit; break;
    case RequestCode('M', 'L'): handler = journalModes; break;
    default: return false;
  }
  // Without cross-system mode there is no partner record to act on.
  *code = x->on ? handler(x, req) : uint32_t{REPLY_AD};
  return true;
}

// Called by the record service through a plain context pointer. A failed index lookup gives false,
// the same as a unit that is not prepared.
bool UnitPrepared(void* crossSystem, uint32_t slot) {
  CrossSystem* x = static_cast<CrossSystem*>(crossSystem);
  if (!x->on || slot >= x->work->unitId.size()) return false;
  bool found = false;
  uint32_t at = 0;
  return CrossFind(&x->index, CROSS_PREPARED, x->work->unitId[slot], &found, &at) == 0 && found;
}

// Reads exactly two bytes, so the caller must pass at least that many; case is ignored as in
// AdmitCrossSystem.
bool PartnerLetters(void* crossSystem, const uint8_t* letters) {
  const CrossSystem* x = static_cast<const CrossSystem*>(crossSystem);
  return std::toupper(letters[0]) == std::toupper(static_cast<uint8_t>(x->partner.letters[0])) &&
         std::toupper(letters[1]) == std::toupper(static_cast<uint8_t>(x->partner.letters[1]));
}

bool KeepUnitInDoubt(CrossSystem* x, uint32_t slot) {
  if (x->slots->state[slot] != SLOT_UNIT_ACTIVE || !UnitPrepared(x, slot)) return false;
  // The slot stays active with its unit in place, and only the owning process is replaced by the
  // in-doubt mark. False means nothing was kept and the caller must deal with the unit itself.
  x->slots->process[slot] = SLOT_PROCESS_IN_DOUBT;
  return true;
}

namespace {

// A numbered request's number: request parameter bytes 16 and 17, in its sender's order.
uint16_t numberOf(const RequestNode* n) {
  // The caller must know that the parameter is present and long enough; QueueNumberedRequest
  // checks both before a node can reach the held list.
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(n->block.orvqparm) + 16, 2);
  return swap16(v, n->block.orvlevel >= 0x2000);
}

}  // namespace

// False leaves the node with the caller, to be queued in the ordinary way; true means the stream
// has taken it, to run now or to wait for earlier numbers.
bool QueueNumberedRequest(CrossSystem* x, RequestNode* node, uint16_t workstation, uint16_t process) {
  uint32_t owner = x->stream.owner.load();
  CPRB& b = node->block;
  // The owner is read without the lock first, so requests from anybody else do not contend for the
  // queue here.
  if (owner == 0 || owner != ((static_cast<uint32_t>(workstation) << 16) | process)) return false;
  if (b.orvqparml != PARTNER_PARAMETER_SIZE || !b.orvqparm) return false;
  const uint8_t* p = static_cast<const uint8_t*>(b.orvqparm);
  uint16_t number = numberOf(node);
  // Zero marks a request without a number, which is why the expected number also skips it.
  if (number == 0) return false;
  WorkQueue* q = x->queue;
  PartnerStream& s = x->stream;
  {
    std::lock_guard<std::mutex> hold(q->lock);
    // The stream may have ended since the owner was read.
    if (s.owner.load() != owner) return false;
    // A new stream takes its starting number from the first request whose byte 15 is set. Until
    // then the expected number is 0, which no numbered request equals, so all of them are held.
    if (s.expected == 0 && p[15] != 0) s.expected = number;
    if (number != s.expected) {
      // The held list is in ascending order, with equal numbers in order of arrival. With 5
      // expected, 7 and then 6 are held as 6, 7; when 5 comes all three are queued and 8 is
      // expected.
      RequestNode** at = &s.held;
      while (*at && numberOf(*at) <= number) at = &(*at)->next;
      node->next = *at;
      *at = node;
      s.heldCount++;
      return true;
    }
    // After 65535 comes 1, since 0 means unnumbered.
    auto step = [&s] { s.expected = static_cast<uint16_t>(s.expected == 0xFFFF ? 1 : s.expected + 1); };
    step();
    // Arrival is counted from the moment a request becomes runnable, so time spent in the held
    // list does not count as waiting in the queue.
    node->arrival = q->dispatch;
    RequestNode* last = node;
    uint16_t count = 1;
    // Each request released may make the next held one due, so the run goes on until a number is
    // missing.
    while (s.held && numberOf(s.held) == s.expected) {
      RequestNode* n = s.held;
      s.held = n->next;
      s.heldCount--;
      n->arrival = q->dispatch;
      last->next = n;
      last = n;
      count++;
      step();
    }
    last->next = nullptr;
    // The whole run is appended in one piece under the lock, so no other request can come between
    // its members.
    RequestNode** tail = &q->head;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    // Held requests join the queue's count only here, which is why endStream returns them without
    // lowering it.
    q->queued = static_cast<uint16_t>(q->queued + count);
  }
  q->work.notify_all();
  return true;
}

uint32_t EndPartnerStream(CrossSystem* x, uint16_t workstation, uint16_t process, bool everyProcess) {
  uint32_t owner = x->stream.owner.load();
  // With everyProcess set only the workstation half of the owner is compared, for the case that
  // the whole workstation has gone.
  if (!x->on || owner == 0 || (owner >> 16) != workstation || (!everyProcess && (owner & 0xFFFF) != process))
    return 0;
  return endStream(x, "the partner ended");
}

void StreamFigures(CrossSystem* x, uint32_t* highest, uint16_t* expected, uint16_t* held,
                   uint16_t* firstHeld) {
  *highest = x->stream.highestRecorded.load(std::memory_order_relaxed);
  // Expected number and held list change under the queue lock, so these three figures belong to
  // one moment; the highest sequence, read before it, may be slightly older.
  std::lock_guard<std::mutex> hold(x->queue->lock);
  *expected = x->stream.expected;
  *held = x->stream.heldCount;
  *firstHeld = x->stream.held ? numberOf(x->stream.held) : 0;
}
