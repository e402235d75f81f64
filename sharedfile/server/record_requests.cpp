// Record requests: reads F/G/H/K with N/P/U and the key operators, "IS", "RP", "DL" (see
// recordservice.h). A record image from a request is cut or zero-filled to the view's record
// length before it is used; a reply carries at most what its area holds.
#include <cctype>
#include <climits>
#include <cstring>

#include "sharedfile/server/btree.h"
#include "sharedfile/server/keys.h"
#include "sharedfile/server/recordservice.h"

namespace {

// Put into *svc->interval after a successful insert, replace or delete, when the service has an
// interval to set.
constexpr uint16_t IDLE_INTERVAL = 54;
// Tested in byte 4 of a chained unit, the byte just behind the four-byte link word.
constexpr uint8_t CHAIN_FIRST_FLAG = 0x01;

// The order must match names[] in keyOperator, which casts the array index to this type. OP_BAD
// stays last, as it is both the number of operators and the "unknown" result.
enum KeyOp { OP_EQ, OP_GE, OP_GT, OP_LE, OP_LT, OP_NE, OP_PR, OP_BAD };

// The objects a request works on, looked up once from its view number. The pointers lead into the
// configuration and the file set; nothing here is owned.
struct Access {
  uint32_t view;
  const ViewDefinition* v;
  FileDefinition* d;
  uint32_t file;
  IndexContext* index;           // null: records in record-number order
  const IndexDefinition* def;
};

// The view number is used as a table index at once, so the caller must have refused a negative
// one, as ServeRecordOperation does. A view with NO_INDEX, or with an index number the file does
// not have, leaves index and def null, and its reads then go by record number.
Access accessOf(RecordService* svc, const RecordRequest* req) {
  Access a{};
  a.view = static_cast<uint32_t>(req->view);
  a.v = &svc->fs->cfg->viewTable[a.view];
  a.d = a.v->file;
  a.file = a.v->fileNumber;
  if (a.v->indexNumber != NO_INDEX && a.v->indexNumber < a.d->indexCount) {
    a.index = &svc->fs->indexes[a.file][a.v->indexNumber];
    a.def = &a.d->indexes[a.v->indexNumber];
  }
  return a;
}

// A record longer than one segment is spread over several units, so a unit may be a continuation
// and not the start of a record.
bool chainedFile(const FileDefinition& d) { return d.recordLength > d.segmentLength; }

// Upper or lower case is accepted: "ge" gives OP_GE. Letters that match no name give OP_BAD, which
// the caller must answer itself.
KeyOp keyOperator(const RecordRequest* req) {
  char a = static_cast<char>(std::toupper(req->parameter[0]));
  char b = static_cast<char>(std::toupper(req->parameter[1]));
  static const char* const names[] = {"EQ", "GE", "GT", "LE", "LT", "NE", "PR"};
  for (int i = 0; i < OP_BAD; ++i) {
    if (a == names[i][0] && b == names[i][1]) return static_cast<KeyOp>(i);
  }
  return OP_BAD;
}

// A live record begins at this unit: LinkWord 0 and the first unit of its record.
uint32_t isLive(RecordService* svc, const Access& a, uint32_t r, bool* live) {
  uint8_t head[9] = {};
  *live = false;
  // The link word alone settles a file with one unit per record; a chained file also needs the
  // flag byte behind it, so more of the unit is read.
  uint16_t n = chainedFile(*a.d) ? 9 : 4;
  uint32_t error = ReadUnit(svc->fs->layer, &a.d->data, r, head, n);
  if (error) return error;
  int32_t link = 0;
  std::memcpy(&link, head, 4);
  *live = link == LINK_LIVE && (!chainedFile(*a.d) || (head[4] & CHAIN_FIRST_FLAG));
  return 0;
}

// The first live record from r on in the direction (r itself included); 0 when none.
uint32_t liveFrom(RecordService* svc, const Access& a, int64_t r, bool forward, uint32_t* found) {
  *found = 0;
  // Units in use run from 1 to nextUnit - 1. A start outside that range ends the loop at once with
  // *found 0, which is why callers going backward first bring a start that is too high down to the
  // last unit.
  int64_t next = a.d->data.header.nextUnit;
  for (; r >= 1 && r < next; r += forward ? 1 : -1) {
    bool live = false;
    if (uint32_t error = isLive(svc, a, static_cast<uint32_t>(r), &live)) return error;
    if (live) {
      *found = static_cast<uint32_t>(r);
      return 0;
    }
  }
  return 0;
}

// ---- index walks, on the view's index ----

struct Walk {
  PageCache* cache;
  // The index that was selected before the walk, put back by endWalk.
  IndexContext* previous;
  uint16_t keyLength;
  // Key and record describe the current entry and mean something only while end is false.
  uint8_t key[MAX_KEY_BYTES + 1];
  int32_t record;
  bool end;
};

// Makes the view's index the current one of the shared page cache. Every path out of a walk must
// therefore pass through endWalk, or later cache calls would go on working on this index.
void beginWalk(Walk* w, RecordService* svc, const Access& a) {
  w->cache = svc->fs->cache;
  w->previous = SelectIndex(w->cache, a.index);
  w->keyLength = a.index->keyLength;
  w->end = true;
  w->record = 0;
}
void endWalk(Walk* w) { SelectIndex(w->cache, w->previous); }
// next and previous move the cache's cursor, not one of the walk's own, and copy the entry they
// reach into the walk.
uint32_t next(Walk* w) { return NextEntry(w->cache, w->key, &w->record, &w->end); }
uint32_t previous(Walk* w) { return PreviousEntry(w->cache, w->key, &w->record, &w->end); }
bool keyIs(const Walk* w, const uint8_t* k) { return !w->end && std::memcmp(w->key, k, w->keyLength) == 0; }

// The first entry at or above (k, record); the walk then steps on from it.
uint32_t seek(Walk* w, const uint8_t* k, int32_t record) {
  // After an exact hit, next alone would step past the entry, so the walk goes one back and one
  // forward again. With entries 10, 20 and 30, a seek for 20 moves to 10 and then 20; a seek for
  // 15 finds nothing and next gives 20.
  bool found = false;
  uint32_t error = SearchIndex(w->cache, k, record, &found);
  if (!error && found) error = previous(w);
  if (!error) error = next(w);
  return error;
}

uint32_t fromStart(Walk* w, bool forward) {
  // Depth 0 drops the cursor's path, so that next begins at the lowest entry and previous at the
  // highest.
  w->cache->current->depth = 0;
  return forward ? next(w) : previous(w);
}

// The search key from request data: plain, or composite segment by segment. *none: the data
// can match no entry ("GE" at once).
void searchKey(const SharedFileConfiguration& cfg, const IndexDefinition& x, const uint8_t* data,
               uint32_t n, uint8_t* key, bool* none) {
  *none = false;
  // Clearing the whole key first leaves zeros at its end when optional segments are dropped below.
  std::memset(key, 0, x.keyLength);
  uint8_t raw[MAX_KEY_BYTES + 1];
  if (x.segmentCount == 0) {
    // Short data is zero-filled before collating: "AB" for a key of 4 bytes becomes 'A', 'B', 0,
    // 0. Longer data is cut to the key length.
    std::memset(raw, 0, x.keyLength);
    std::memcpy(raw, data, n < x.keyLength ? n : x.keyLength);
    CollateBytes(cfg, x.collating, raw, x.keyLength, key);
    return;
  }
  // from counts bytes consumed in the request data, at counts bytes written to the key; they part
  // when a segment is dropped.
  uint32_t at = 0, from = 0;
  bool anyOptional = false, anyKept = false;
  for (uint32_t j = 0; j < x.segmentCount; ++j) {
    const KeySegment& s = x.segments[j];
    // A segment of kind 1 takes nothing from the data and adds nothing to the key.
    if (s.kind == 1) continue;
    uint32_t len = s.length;
    if (len > x.keyLength - at) len = x.keyLength - at;
    std::memset(raw, 0, len);
    if (from < n) std::memcpy(raw, data + from, n - from < len ? n - from : len);
    // The data is consumed even if the segment is then dropped. With two kind 3 segments of 3
    // bytes, fill ' ' and data "   ABC", the first is skipped, "ABC" goes to key bytes 0 to 2 and
    // bytes 3 to 5 stay zero.
    from += len;
    bool onlyFill = true;
    for (uint32_t i = 0; i < len && onlyFill; ++i) onlyFill = raw[i] == s.fill;
    // A kind 2 segment holding nothing but its fill character rules out a match for the whole key.
    if (s.kind == 2 && onlyFill) {
      *none = true;
      return;
    }
    if (s.kind == 3) {
      anyOptional = true;
      if (onlyFill) continue;
      anyKept = true;
    }
    CollateBytes(cfg, s.collating, raw, len, key + at);
    at += len;
  }
  // Where there are kind 3 segments, at least one must hold more than fill; otherwise no entry can
  // match.
  if (anyOptional && !anyKept) *none = true;
}

// ---- finishing a read ----

uint32_t finishRead(RecordService* svc, RecordRequest* req, const Access& a, char letter, uint32_t r,
                    const uint8_t* key) {
  FileDefinition& d = *a.d;
  std::vector<uint8_t> record(d.recordLength);
  uint32_t length = 0;
  uint32_t error = ReadRecord(svc->fs->layer, &d.data, d.recordLength, r, record.data(), d.recordLength, &length);
  if (error) return error;
  // The position is set before the reply is filled, so an error here returns before any record
  // data is copied out. key is null for reads in record-number order.
  if ((error = SetPosition(svc, req, letter, a.view, r, key)) != 0) return error;
  uint32_t n = length < req->replyCapacity ? length : req->replyCapacity;
  if (n && req->reply) std::memcpy(req->reply, record.data(), n);
  req->replyLength = n;
  PutReplyRecordNumber(req, r);
  return 0;
}

// Setting the position to record 0 makes the view start over: after this reply the next "N" read
// begins at the first record and the next "P" read at the last.
uint32_t endOfView(RecordService* svc, RecordRequest* req, const Access& a) {
  uint32_t error = SetPosition(svc, req, 'G', a.view, 0);
  return error ? error : REPLY_GB;
}

// Steps one record from the slot's position in the view, by record number without an index and by
// index entry with one. Position 0 means no current record, so the step starts from the end that
// suits the direction.
uint32_t readStep(RecordService* svc, RecordRequest* req, char letter, bool forward) {
  Access a = accessOf(svc, req);
  uint32_t slot = req->slot;
  uint32_t position = PositionRecord(svc, a.view, slot);
  if (!a.index) {
    // From position 10 the search starts at 11 or 9. From position 0 it starts at 1 going forward
    // and at the last unit going backward; from position 1 going backward it starts at 0 and finds
    // the end of the view.
    int64_t start = forward ? int64_t{position} + 1 : (position ? int64_t{position} - 1 : int64_t{a.d->data.header.nextUnit} - 1);
    uint32_t r = 0;
    if (uint32_t error = liveFrom(svc, a, start, forward, &r)) return error;
    return r ? finishRead(svc, req, a, letter, r, nullptr) : endOfView(svc, req, a);
  }
  Walk w;
  beginWalk(&w, svc, a);
  uint32_t error = 0;
  if (position == 0) {
    error = fromStart(&w, forward);
  } else {
    // The key of the current entry is kept in the position area from byte 5 on.
    const uint8_t* key = PositionArea(svc, a.view, slot) + 5;
    bool found = false;
    // Key and record number are searched together, so that among equal keys the walk goes on from
    // the very entry it stood on.
    error = SearchIndex(w.cache, key, static_cast<int32_t>(position), &found);
    if (!error && (forward || found)) error = forward ? next(&w) : previous(&w);
    else if (!error) {
      // The current entry has left the index and the cursor stands before the next higher one.
      // Stepping onto that and back gives the nearest lower entry: with 10 and 30 left and a
      // position of 20, next reaches 30 and previous 10.
      error = next(&w);
      if (!error) error = previous(&w);
    }
  }
  // The old index is selected again before any return; the walk's own copy of key and record
  // remains usable afterwards.
  endWalk(&w);
  if (error) return error;
  if (w.end) return endOfView(svc, req, a);
  return finishRead(svc, req, a, letter, static_cast<uint32_t>(w.record), w.key);
}

// By record number: the number from the request as its length says, then the operator.
uint32_t readByNumber(RecordService* svc, RecordRequest* req, const Access& a, char letter, KeyOp op) {
  uint32_t r = 0;
  // "PR" reads the current record again, as "EQ" on its number. Position 0 fails the r > 0 test
  // below and ends in REPLY_GE.
  if (op == OP_PR) {
    r = PositionRecord(svc, a.view, req->slot);
    op = OP_EQ;
  } else if (req->dataLength == 1) {
    return REPLY_TL;
  } else if (req->dataLength == 0) {
    // Without data the number comes from the four bytes at offset 18 of the parameter area.
    std::memcpy(&r, req->parameter + 18, 4);
    if (req->byteSwapped) r = __builtin_bswap32(r);
  } else if (req->dataLength < 4) {
    // Two or three bytes of data give a 16-bit number, high byte first whatever byteSwapped says:
    // 0x01 0x02 is record 258. A third byte is ignored.
    r = (static_cast<uint32_t>(req->data[0]) << 8) | req->data[1];
  } else {
    std::memcpy(&r, req->data, 4);
    if (req->byteSwapped) r = __builtin_bswap32(r);
  }
  int64_t last = int64_t{a.d->data.header.nextUnit} - 1;
  uint32_t found = 0, error = 0;
  switch (op) {
    case OP_EQ: {
      bool live = false;
      if (r > 0 && r <= last && (error = isLive(svc, a, r, &live)) == 0 && live) found = r;
      break;
    }
    case OP_GE:
      if (r > 0) error = liveFrom(svc, a, r, true, &found);
      break;
    case OP_GT: error = liveFrom(svc, a, int64_t{r} + 1, true, &found); break;
    // A number past the end is brought down to the last unit: with last 120, a request for 500
    // starts at 120. liveFrom would find nothing if it started at 500. "LT" does the same one
    // lower.
    case OP_LE: error = liveFrom(svc, a, r < last ? int64_t{r} : last, false, &found); break;
    case OP_LT: error = liveFrom(svc, a, int64_t{r} - 1 < last ? int64_t{r} - 1 : last, false, &found); break;
    case OP_NE:
      error = liveFrom(svc, a, 1, true, &found);
      // The first live record is the answer unless it is r itself, in which case the next live one
      // after it is taken.
      if (!error && found == r) error = liveFrom(svc, a, int64_t{r} + 1, true, &found);
      break;
    default: return REPLY_AD;
  }
  if (error) return error;
  return found ? finishRead(svc, req, a, letter, found, nullptr) : REPLY_GE;
}

// Reads by key when the view has an index and the request brings data; otherwise the same
// operators are applied to record numbers. On the index, each operator is a seek followed by steps
// until the walk stands on the wanted entry or w.end is set.
uint32_t readByKey(RecordService* svc, RecordRequest* req, char letter) {
  Access a = accessOf(svc, req);
  KeyOp op = keyOperator(req);
  if (op == OP_BAD) return REPLY_AD;
  if (!a.index || req->dataLength == 0 || !req->data) return readByNumber(svc, req, a, letter, op);
  Walk w;
  beginWalk(&w, svc, a);
  uint8_t k[MAX_KEY_BYTES + 1];
  uint32_t error = 0;
  if (op == OP_PR) {
    uint32_t position = PositionRecord(svc, a.view, req->slot);
    std::memcpy(k, PositionArea(svc, a.view, req->slot) + 5, a.index->keyLength);
    // With duplicates the record number takes the seek straight to the right entry among equal
    // keys. The check after it demands the same key and the same record, so an entry that has
    // since gone gives REPLY_GE.
    error = seek(&w, k, a.index->duplicates ? static_cast<int32_t>(position) : INT32_MIN);
    if (!error && !(keyIs(&w, k) && w.record == static_cast<int32_t>(position))) w.end = true;
  } else {
    bool none = false;
    searchKey(*svc->fs->cfg, *a.def, req->data, req->dataLength, k, &none);
    if (none) {
      // This return does not reach the common endWalk below, so the index is restored here.
      endWalk(&w);
      return REPLY_GE;
    }
    switch (op) {
      case OP_EQ:
        // INT32_MIN lies at or below any record number, so the seek stops at the first of several
        // equal keys.
        error = seek(&w, k, INT32_MIN);
        if (!error && !keyIs(&w, k)) w.end = true;
        break;
      case OP_GE: error = seek(&w, k, INT32_MIN); break;
      case OP_GT:
        // All entries with the key are passed over: in 10, 20, 20, 30 a "GT" for 20 steps over
        // both and gives 30.
        error = seek(&w, k, INT32_MIN);
        while (!error && keyIs(&w, k)) error = next(&w);
        break;
      case OP_LE:
        error = seek(&w, k, INT32_MIN);
        // In 10, 20, 20, 30 an "LE" for 20 stays on the first 20, while one for 25 lands on 30 and
        // steps back to the second 20.
        if (!error && !keyIs(&w, k)) error = previous(&w);
        break;
      case OP_LT:
        error = seek(&w, k, INT32_MIN);
        // The seek stands on the first entry not below the key, so one step back gives the highest
        // one below it: 10 for an "LT" of 20 in the same list.
        if (!error) error = previous(&w);
        break;
      case OP_NE:
        // Only entries at the front can be in the way: in 10, 10, 20 an "NE" for 10 gives 20, and
        // one for 20 gives the first 10 at once.
        error = fromStart(&w, true);
        while (!error && keyIs(&w, k)) error = next(&w);
        break;
      default: break;
    }
  }
  endWalk(&w);
  if (error) return error;
  if (w.end) return REPLY_GE;
  return finishRead(svc, req, a, letter, static_cast<uint32_t>(w.record), w.key);
}

// ---- changes ----

bool uniqueKind(uint8_t kind) { return kind == 0 || kind == 2; }

// The new key k of index x may not be taken: by a record ("II"), by a record another unit
// deleted or, for kind 2, by another unit's before-image ("RL" naming that unit).
uint32_t uniqueKeyCheck(RecordService* svc, RecordRequest* req, const Access& a, uint32_t x, const uint8_t* k) {
  FileSet* fs = svc->fs;
  IndexContext* previous = SelectIndex(fs->cache, &fs->indexes[a.file][x]);
  bool found = false;
  int32_t holder = 0;
  uint32_t error = SearchEqual(fs->cache, k, &found, &holder);
  // Restored before the error is looked at, so that each result leaves the cache on the caller's
  // index.
  SelectIndex(fs->cache, previous);
  if (error) return error;
  if (found) return REPLY_II;
  // An exclusive owner has no changes of other units to wait for, so the lock scans are left out.
  if (ExclusivelyOwned(svc, a.file, req->slot)) return 0;
  const IndexDefinition& def = a.d->indexes[x];
  uint8_t other[MAX_KEY_BYTES + 1];
  std::vector<LockEntry> deleted;
  // deleteRecord files its locks under DELETED_KEY_RECORD with the record number as value. That
  // lets the deleted records be read again and their keys rebuilt for comparison.
  if ((error = KeyedLocks(fs->cache, &svc->locks, static_cast<uint8_t>(a.file), DELETED_KEY_RECORD, &deleted)) != 0) return error;
  std::vector<uint8_t> record(a.d->recordLength);
  for (const LockEntry& e : deleted) {
    // The unit's own deletes do not count, so it may use again a key it has freed itself.
    if (e.slot == req->slot) continue;
    uint32_t length = 0;
    error = ReadRecord(fs->layer, &a.d->data, a.d->recordLength, static_cast<uint32_t>(e.value), record.data(),
                       a.d->recordLength, &length);
    if (error) return error;
    if (BuildRecordKey(*fs->cfg, def, record.data(), length, other) && std::memcmp(other, k, def.keyLength) == 0)
      return LockConflict(svc, req, e.slot);
  }
  // Kind 2 is the unique kind whose key replaceRecord lets change; for kind 0 it answers REPLY_DA.
  // So only here can an old key survive in a before-image. The value of these locks is a journal
  // position, not a record number.
  if (def.kind == 2) {
    std::vector<LockEntry> images;
    if ((error = KeyedLocks(fs->cache, &svc->locks, static_cast<uint8_t>(a.file), BEFORE_IMAGE_KEY_RECORD, &images)) != 0)
      return error;
    for (const LockEntry& e : images) {
      if (e.slot == req->slot) continue;
      std::vector<uint8_t> old;
      if ((error = ReadBeforeImage(fs, a.file, static_cast<uint32_t>(e.value), &old)) != 0) return error;
      if (BuildRecordKey(*fs->cfg, def, old.data(), static_cast<uint32_t>(old.size()), other) &&
          std::memcmp(other, k, def.keyLength) == 0)
        return LockConflict(svc, req, e.slot);
    }
  }
  ClearConflictMarks(&svc->locks, static_cast<uint8_t>(req->slot));
  return 0;
}

// The record image of a request: cut or zero-filled to a fixed length; a chained record
// takes the data up to the record length.
uint32_t requestImage(const RecordRequest* req, const FileDefinition& d, std::vector<uint8_t>* image) {
  uint32_t n = req->data ? req->dataLength : 0;
  if (n > d.recordLength) n = d.recordLength;
  if (chainedFile(d)) {
    // A chained record needs at least one byte, while a fixed one without data becomes a record of
    // zeros.
    if (n == 0) return REPLY_TL;
    image->assign(req->data, req->data + n);
  } else {
    image->assign(d.recordLength, 0);
    if (n) std::memcpy(image->data(), req->data, n);
  }
  return 0;
}

// Checks the keys of all unique indexes before InsertRecord is called, so a refused key leaves the
// file as it was. Afterwards the new record becomes the slot's position in the view.
uint32_t insertRecord(RecordService* svc, RecordRequest* req) {
  Access a = accessOf(svc, req);
  FileDefinition& d = *a.d;
  std::vector<uint8_t> image;
  if (uint32_t code = requestImage(req, d, &image)) return code;
  uint32_t length = static_cast<uint32_t>(image.size());
  uint8_t k[MAX_KEY_BYTES + 1];
  for (uint32_t x = 0; x < d.indexCount; ++x) {
    const IndexDefinition& def = d.indexes[x];
    if (!uniqueKind(def.kind)) continue;
    // A plain key that begins at or past the end of the image is not checked: a chained record of
    // 40 bytes has nothing at offset 60.
    if (def.segmentCount == 0 && def.keyOffset >= length) continue;
    if (!BuildRecordKey(*svc->fs->cfg, def, image.data(), length, k)) continue;
    if (uint32_t code = uniqueKeyCheck(svc, req, a, x, k)) return code;
  }
  // "AE" in the parameter area, in either case, asks InsertRecord to append.
  bool append = std::toupper(req->parameter[0]) == 'A' && std::toupper(req->parameter[1]) == 'E';
  uint32_t r = 0;
  uint32_t error = InsertRecord(svc->fs, req->slot, a.file, image.data(), length, &r, append);
  if (error) return error;
  // Stays null when the view has no index or the record yields no key for it; the position then
  // holds the record number without a key.
  uint8_t* key = nullptr;
  if (a.index && BuildRecordKey(*svc->fs->cfg, *a.def, image.data(), length, k)) key = k;
  if ((error = SetPosition(svc, req, 'I', a.view, r, key)) != 0) return error;
  PutReplyRecordNumber(req, r);
  if (svc->interval) *svc->interval = IDLE_INTERVAL;
  return 0;
}

// Fetches the record a replace or delete is about. The view's position must be held and name a
// record, otherwise REPLY_DJ. The buffer is cut to the length actually read, so that old keys are
// built from real bytes only.
uint32_t readHeld(RecordService* svc, RecordRequest* req, const Access& a, std::vector<uint8_t>* record, uint32_t* r) {
  if (!PositionHeld(svc, a.view, req->slot) || PositionRecord(svc, a.view, req->slot) == 0) return REPLY_DJ;
  *r = PositionRecord(svc, a.view, req->slot);
  record->assign(a.d->recordLength, 0);
  uint32_t length = 0;
  uint32_t error = ReadRecord(svc->fs->layer, &a.d->data, a.d->recordLength, *r, record->data(), a.d->recordLength, &length);
  record->resize(length);
  return error;
}

// The slot's own lock on the record changes kind (remove and add in both files).
uint32_t relock(RecordService* svc, const RecordRequest* req, const Access& a, uint32_t r, uint8_t kind,
                uint32_t keyRecord, int32_t value) {
  // A lock held by the same slot is swapped and the slot's count stays as it is here; without one,
  // the new lock is counted. A delete after a replace thus turns LOCK_REPLACED into LOCK_DELETED
  // without counting twice.
  bool found = false;
  LockEntry e{};
  PageCache* cache = svc->fs->cache;
  uint32_t error = FindRecordLock(cache, &svc->locks, static_cast<uint8_t>(a.file), r, &found, &e);
  if (error) return error;
  if (found && e.slot == req->slot) {
    // A replace adds nothing to a record this unit already inserted or replaced; in particular an
    // inserted record keeps its LOCK_INSERTED.
    if (kind == LOCK_REPLACED && (e.kind == LOCK_INSERTED || e.kind == LOCK_REPLACED)) return 0;
    if ((error = RemoveLock(cache, &svc->locks, e)) != 0) return error;
  } else {
    svc->locks.count[req->slot]++;
  }
  return AddLock(cache, &svc->locks, LockEntry{static_cast<uint8_t>(a.file), static_cast<uint8_t>(req->slot), keyRecord, kind, value});
}

// Compares the old and new key in every index before writing, then replaces the record, records
// the locks and renews the key in the position. Any refusal by the key rules comes before
// ReplaceRecord.
uint32_t replaceRecord(RecordService* svc, RecordRequest* req) {
  Access a = accessOf(svc, req);
  FileDefinition& d = *a.d;
  std::vector<uint8_t> old, image;
  uint32_t r = 0;
  if (uint32_t error = readHeld(svc, req, a, &old, &r)) return error;
  if (uint32_t code = requestImage(req, d, &image)) return code;
  uint32_t length = static_cast<uint32_t>(image.size());
  bool keyDeleted = false;
  uint8_t before[MAX_KEY_BYTES + 1], after[MAX_KEY_BYTES + 1];
  for (uint32_t x = 0; x < d.indexCount; ++x) {
    const IndexDefinition& def = d.indexes[x];
    bool had = BuildRecordKey(*svc->fs->cfg, def, old.data(), static_cast<uint32_t>(old.size()), before);
    bool has = BuildRecordKey(*svc->fs->cfg, def, image.data(), length, after);
    // An index is untouched when neither image has a key in it or both have the same one.
    if (had == has && (!had || std::memcmp(before, after, def.keyLength) == 0)) continue;
    // Kinds 0 and 3 do not let a key change, and gaining or losing one counts as a change.
    if (def.kind == 0 || def.kind == 3) return REPLY_DA;
    // An old key leaves its index, which calls for a before-image lock further down. Changing a
    // kind 2 key from "A" to "B" sets this and also has "B" checked; dropping the key sets it
    // without a check.
    if (had) keyDeleted = true;
    if (def.kind == 2 && has) {
      if (uint32_t code = uniqueKeyCheck(svc, req, a, x, after)) return code;
    }
  }
  uint32_t error = ReplaceRecord(svc->fs, req->slot, a.file, r, image.data(), length);
  if (error) return error;
  if (!ExclusivelyOwned(svc, a.file, req->slot)) {
    error = relock(svc, req, a, r, LOCK_REPLACED, r, static_cast<int32_t>(r));
    // A slot counts as journalled unless it lies below LOG_SLOTS and is marked unjournaled.
    // Without journalling there is no before-image for the lock to point to.
    bool journalled = !(req->slot < LOG_SLOTS && svc->fs->unjournaled[req->slot]);
    if (!error && keyDeleted && journalled) {
      // Read after ReplaceRecord, so that it refers to the journal as that call left it.
      // uniqueKeyCheck later hands this value to ReadBeforeImage to recover the old record and its
      // key.
      int32_t at = static_cast<int32_t>(svc->fs->journal->chainEnd[req->slot]);
      error = AddLock(svc->fs->cache, &svc->locks,
                      LockEntry{static_cast<uint8_t>(a.file), static_cast<uint8_t>(req->slot), BEFORE_IMAGE_KEY_RECORD,
                                LOCK_BEFORE_IMAGE, at});
      // This lock comes on top of the record's own, so it is counted separately.
      if (!error) svc->locks.count[req->slot]++;
    }
    if (error) return error;
  }
  // The position keeps the record, now under its new key.
  if (a.index && BuildRecordKey(*svc->fs->cfg, *a.def, image.data(), length, after))
    std::memcpy(PositionArea(svc, a.view, req->slot) + 5, after, a.index->keyLength);
  PutReplyRecordNumber(req, r);
  if (svc->interval) *svc->interval = IDLE_INTERVAL;
  return 0;
}

uint32_t deleteRecord(RecordService* svc, RecordRequest* req) {
  Access a = accessOf(svc, req);
  std::vector<uint8_t> old;
  uint32_t r = 0;
  if (uint32_t error = readHeld(svc, req, a, &old, &r)) return error;
  uint32_t error = DeleteRecord(svc->fs, req->slot, a.file, r);
  if (error) return error;
  if (!ExclusivelyOwned(svc, a.file, req->slot)) {
    // The record number goes into the value and not the key record, because uniqueKeyCheck
    // collects all deletes of a file under DELETED_KEY_RECORD.
    error = relock(svc, req, a, r, LOCK_DELETED, DELETED_KEY_RECORD, static_cast<int32_t>(r));
    if (error) return error;
  }
  // Only byte 4 is cleared; the key from byte 5 on stays, so readStep can still search from the
  // place of the deleted entry.
  PositionArea(svc, a.view, req->slot)[4] = 0;
  PutReplyRecordNumber(req, r);
  if (svc->interval) *svc->interval = IDLE_INTERVAL;
  return 0;
}

}  // namespace

// Sorts a request by its two-letter code, first letter in the high byte, and passes it to the
// matching read or change. For a code not handled here *served is false and the 0 returned says
// nothing about success.
uint32_t ServeRecordOperation(RecordService* svc, RecordRequest* req, bool* served) {
  *served = true;
  char first = static_cast<char>(req->code >> 8), second = static_cast<char>(req->code);
  bool read = (first == 'F' || first == 'G' || first == 'H' || first == 'K') &&
              (second == 'N' || second == 'P' || second == 'U');
  bool change = req->code == RequestCode('I', 'S') || req->code == RequestCode('R', 'P') ||
                req->code == RequestCode('D', 'L');
  if (!read && !change) {
    *served = false;
    return 0;
  }
  // Must come before the view number is used as an index into viewTable, here and in accessOf.
  if (req->view < 0) return REPLY_NP;
  uint32_t file = svc->fs->cfg->viewTable[static_cast<uint32_t>(req->view)].fileNumber;
  // Only rows of minimum state 2 (holds and changes) are kept off a file another slot holds
  // exclusively; plain reads go on.
  if (FunctionTable[FindRequest(req->code)].minimumSlotState == SLOT_UNIT_ACTIVE &&
      HeldByAnotherSlot(svc, file, req->slot))
    return REPLY_BL;
  if (read) {
    // "U" looks a record up by operator and key or number; "N" and "P" step from the current
    // position.
    if (second == 'U') return readByKey(svc, req, first);
    return readStep(svc, req, first, second == 'N');
  }
  if (req->code == RequestCode('I', 'S')) return insertRecord(svc, req);
  if (req->code == RequestCode('R', 'P')) return replaceRecord(svc, req);
  return deleteRecord(svc, req);
}
