/*
 * Keeps every lock as an entry in two index files, one ordered by file and slot, the other by file
 * and record, so that a question about either becomes a scan over a key prefix. Changes go through
 * changeBoth and lookups through scan, and both select the index they need in the shared page
 * cache and then put the previous one back. Arrays in memory, one element per slot, serve the
 * answer to a lock conflict. InitLocks comes first, since CreateLockFiles takes the file names
 * from the contexts it prepares.
 */
#include "sharedfile/server/locks.h"

#include <climits>
#include <cstring>

#include "sharedfile/server/btree.h"
#include "sharedfile/server/constants.h"

namespace {

// File and slot lead the key, so a two-byte prefix finds a slot's locks in one file.
void slotKey(const LockEntry& e, uint8_t* k) {
  k[0] = e.file;
  k[1] = e.slot;
  PutKeyNumber(k + 2, e.record);
  k[6] = e.kind;
}
// File and record lead here: one byte of prefix finds a file's locks, five bytes those of one
// record.
void recordKey(const LockEntry& e, uint8_t* k) {
  k[0] = e.file;
  PutKeyNumber(k + 1, e.record);
  k[5] = e.slot;
  k[6] = e.kind;
}
LockEntry fromSlotKey(const uint8_t* k, int32_t value) {
  return LockEntry{k[0], k[1], KeyNumber(k + 2), k[6], value};
}
LockEntry fromRecordKey(const uint8_t* k, int32_t value) {
  return LockEntry{k[0], k[5], KeyNumber(k + 1), k[6], value};
}

// Only the error goes back to the caller; what the index calls report in flag and held is dropped.
uint32_t change(PageCache* cache, IndexContext* ctx, const uint8_t* key, int32_t value, bool add) {
  IndexContext* previous = SelectIndex(cache, ctx);
  bool flag = false;
  int32_t held = 0;
  uint32_t error = add ? InsertEntry(cache, key, value, &flag) : DeleteEntry(cache, key, value, &flag, &held);
  SelectIndex(cache, previous);
  return error;
}

// Entries whose key begins with the prefix, in order, each turned into a LockEntry.
uint32_t scan(PageCache* cache, IndexContext* ctx, const uint8_t* prefix, uint32_t prefixLength,
              bool bySlot, std::vector<LockEntry>* out) {
  uint8_t start[LOCK_KEY_BYTES] = {};
  std::memcpy(start, prefix, prefixLength);
  IndexContext* previous = SelectIndex(cache, ctx);
  bool found = false;
  // The prefix padded with zeros, with the smallest value, sorts ahead of the entries wanted, so
  // NextEntry starts at the first of them whether or not the search finds a match.
  uint32_t error = SearchIndex(cache, start, INT32_MIN, &found);
  for (;;) {
    if (error) break;
    uint8_t key[LOCK_KEY_BYTES];
    int32_t value = 0;
    bool end = false;
    error = NextEntry(cache, key, &value, &end);
    // Keys come in order, so the first one with another prefix ends the scan. After an error, out
    // keeps what was already added.
    if (error || end || std::memcmp(key, prefix, prefixLength) != 0) break;
    out->push_back(bySlot ? fromSlotKey(key, value) : fromRecordKey(key, value));
  }
  SelectIndex(cache, previous);
  return error;
}

uint32_t createOne(PageCache* cache, IndexContext* ctx, const char* name) {
  if (ctx->index.file.handle != FILE_CLOSED) CloseIndex(cache, ctx);
  PrepareIndexContext(ctx, name, LOCK_KEY_BYTES, true, FILE_LOCKS);
  FileIdentity id{"ORVLOCKS", LOCK_KEY_BYTES, 0, 0, true, 0};
  return CreateIndexFile(cache, ctx, id);
}

}  // namespace

void InitLocks(LockTable* t, uint32_t slots, const SharedFileConfiguration& cfg) {
  PrepareIndexContext(&t->bySlot, cfg.lockIndexNames[0], LOCK_KEY_BYTES, true, FILE_LOCKS);
  PrepareIndexContext(&t->byRecord, cfg.lockIndexNames[1], LOCK_KEY_BYTES, true, FILE_LOCKS);
  // A zero handle would pass for an open file in createOne and CloseLockFiles.
  t->bySlot.index.file.handle = FILE_CLOSED;
  t->byRecord.index.file.handle = FILE_CLOSED;
  t->open = false;
  t->fileCount = static_cast<uint32_t>(cfg.fileTable.size());
  t->count.assign(slots, 0);
  t->releaseOwed.assign(slots, 0);
  t->lastConflict.assign(slots, NO_SLOT);
  t->waitsFor.assign(slots, NO_SLOT);
  t->unitStart.assign(slots, 0);
}

uint32_t CreateLockFiles(PageCache* cache, LockTable* t) {
  // The names are copied out because createOne prepares anew the very context that holds them.
  char names[2][FILE_NAME_SIZE];
  std::memcpy(names[0], t->bySlot.index.file.fileName, FILE_NAME_SIZE);
  std::memcpy(names[1], t->byRecord.index.file.fileName, FILE_NAME_SIZE);
  uint32_t error = createOne(cache, &t->bySlot, names[0]);
  if (!error) error = createOne(cache, &t->byRecord, names[1]);
  // The table counts as open only when both files were made; the counts and conflict marks are
  // cleared either way.
  t->open = error == 0;
  for (auto& c : t->count) c = 0;
  for (auto& o : t->releaseOwed) o = 0;
  for (size_t s = 0; s < t->count.size(); ++s) ClearConflictMarks(t, static_cast<uint8_t>(s));
  return error;
}

void CloseLockFiles(PageCache* cache, LockTable* t) {
  // A context that still has changed pages is closed too, even when its file handle is already
  // closed.
  if (t->bySlot.index.file.handle != FILE_CLOSED || t->bySlot.changedPages) CloseIndex(cache, &t->bySlot);
  if (t->byRecord.index.file.handle != FILE_CLOSED || t->byRecord.changedPages) CloseIndex(cache, &t->byRecord);
  t->open = false;
}

namespace {

// Every entry by record has its entry by slot, whatever fails: an entry is added by slot
// first and removed by record first, and an entry left by slot alone (a failed put-back or
// second removal) locks nothing and goes with the slot's next release, as a removal of an
// entry already gone is done.
uint32_t changeBoth(PageCache* cache, LockTable* t, const LockEntry& e, bool add) {
  uint8_t bySlot[LOCK_KEY_BYTES], byRecord[LOCK_KEY_BYTES];
  slotKey(e, bySlot);
  recordKey(e, byRecord);
  if (!add) {
    uint32_t error = change(cache, &t->byRecord, byRecord, e.value, false);
    return error ? error : change(cache, &t->bySlot, bySlot, e.value, false);
  }
  uint32_t error = change(cache, &t->bySlot, bySlot, e.value, true);
  if (error) return error;
  error = change(cache, &t->byRecord, byRecord, e.value, true);
  // The entry by slot is taken back, and the caller gets the error of the failed insertion, not of
  // this removal.
  if (error) change(cache, &t->bySlot, bySlot, e.value, false);
  return error;
}

}  // namespace

// Only the two indexes change here; the slot's element in count is left to the caller.
uint32_t AddLock(PageCache* cache, LockTable* t, const LockEntry& e) {
  return changeBoth(cache, t, e, true);
}

uint32_t RemoveLock(PageCache* cache, LockTable* t, const LockEntry& e) {
  return changeBoth(cache, t, e, false);
}

uint32_t FindRecordLock(PageCache* cache, LockTable* t, uint8_t file, uint32_t record,
                        bool* found, LockEntry* e) {
  uint8_t prefix[5];
  prefix[0] = file;
  PutKeyNumber(prefix + 1, record);
  std::vector<LockEntry> all;
  uint32_t error = scan(cache, &t->byRecord, prefix, sizeof prefix, false, &all);
  *found = !error && !all.empty();
  // With several locks on the record, the one with the lowest slot is given, as the slot follows
  // the record in the key. Without one, e stays untouched.
  if (*found) *e = all.front();
  return error;
}

uint32_t SlotLocks(PageCache* cache, LockTable* t, uint8_t slot, int32_t file,
                   std::vector<LockEntry>* out) {
  // The file leads the key, so a negative file number, meaning all files, takes one scan per file:
  // with fileCount 12, files 0 to 11. File 3 alone runs from 3 to 4.
  uint32_t first = file >= 0 ? static_cast<uint32_t>(file) : 0;
  uint32_t last = file >= 0 ? first + 1 : t->fileCount;
  for (uint32_t i = first; i < last; ++i) {
    uint8_t prefix[2] = {static_cast<uint8_t>(i), slot};
    if (uint32_t error = scan(cache, &t->bySlot, prefix, 2, true, out)) return error;
  }
  return 0;
}

uint32_t KeyedLocks(PageCache* cache, LockTable* t, uint8_t file, uint32_t keyRecord,
                    std::vector<LockEntry>* out) {
  uint8_t prefix[5];
  prefix[0] = file;
  PutKeyNumber(prefix + 1, keyRecord);
  return scan(cache, &t->byRecord, prefix, sizeof prefix, false, out);
}

uint32_t FileLocks(PageCache* cache, LockTable* t, uint8_t file, std::vector<LockEntry>* out) {
  return scan(cache, &t->byRecord, &file, 1, false, out);
}

// A first conflict with a holder is only noted; a second in a row with the same holder makes it
// the slot's waitsFor. If slot 3 meets holder 7 twice, lastConflict[3] is 7 after the first and
// waitsFor[3] is 7 after the second.
char LockConflictHint(LockTable* t, uint8_t slot, uint8_t holder) {
  if (t->lastConflict[slot] == holder) t->waitsFor[slot] = holder;
  else t->lastConflict[slot] = holder;
  // A slot whose unitStart is lower than the holder's, or that has no locks counted, gets 'R'
  // without a look at the chain.
  if (t->unitStart[slot] < t->unitStart[holder] || t->count[slot] == 0) return 'R';
  std::vector<uint8_t> marked(t->waitsFor.size(), 0);
  uint8_t at = slot;
  // Each slot waits for at most one other, so this follows a single chain, and the marks end it.
  // If 2 waits for 5 and 5 for 2, the walk marks both, meets 2 again and gives 'D'; if 5 waits for
  // none, it gives 'A'.
  for (;;) {
    marked[at] = 1;
    uint8_t next = t->waitsFor[at];
    if (next == NO_SLOT || next >= marked.size()) return 'A';
    if (marked[next]) return 'D';
    at = next;
  }
}

// Clears what this slot waits for; other slots that wait for it keep their marks.
void ClearConflictMarks(LockTable* t, uint8_t slot) {
  if (slot >= t->lastConflict.size()) return;
  t->lastConflict[slot] = NO_SLOT;
  t->waitsFor[slot] = NO_SLOT;
}
