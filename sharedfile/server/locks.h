// Record locks: every lock a slot holds is one entry in each of two B-tree files, by slot and
// by record, so a slot's locks are found and dropped together and a record's holder is found
// at once. Nobody waits on a lock: a conflict is answered "RL" with a hint from the waits-for
// links (R retry, A back out may help, D a cycle). Request-loop thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "sharedfile/server/cache.h"
#include "sharedfile/server/configuration.h"

enum LockKind : uint8_t {
  LOCK_HOLD = 0,         // released when the view's position moves on
  LOCK_INSERTED = 1,
  LOCK_REPLACED = 2,
  LOCK_DELETED = 3,      // keyed by record -1; the value is the record
  LOCK_KEEP = 5,
  LOCK_BEFORE_IMAGE = 6, // keyed by record -2; the value is the journal position
};
constexpr uint8_t NO_SLOT = 255;
constexpr uint32_t LOCK_KEY_BYTES = 7;
constexpr uint32_t DELETED_KEY_RECORD = 0xFFFFFFFFu;
constexpr uint32_t BEFORE_IMAGE_KEY_RECORD = 0xFFFFFFFEu;

struct LockEntry {
  uint8_t file;
  uint8_t slot;
  uint32_t record;  // as keyed: -1 for kind 3, -2 for kind 6
  uint8_t kind;
  int32_t value;
};

struct LockTable {
  IndexContext bySlot;    // file, slot, record, kind
  IndexContext byRecord;  // file, record, slot, kind
  bool open = false;
  uint32_t fileCount = 0;              // data files of the configuration
  std::vector<uint32_t> count;         // per slot
  std::vector<uint8_t> releaseOwed;    // per slot: an ended unit's locks that failed to go
  std::vector<uint8_t> lastConflict;   // per slot, NO_SLOT none
  std::vector<uint8_t> waitsFor;       // per slot, NO_SLOT none
  std::vector<uint32_t> unitStart;     // dispatch sequence at the unit's begin, per slot
};

void InitLocks(LockTable* t, uint32_t slots, const SharedFileConfiguration& cfg);
// Creates both lock files empty (the old ones closed, their errors ignored).
uint32_t CreateLockFiles(PageCache* cache, LockTable* t);
// Closes both lock files; their names are kept in the contexts for the caller to remove.
void CloseLockFiles(PageCache* cache, LockTable* t);

uint32_t AddLock(PageCache* cache, LockTable* t, const LockEntry& e);
uint32_t RemoveLock(PageCache* cache, LockTable* t, const LockEntry& e);
// The first entry for the record in the file (the holder, whoever it is).
uint32_t FindRecordLock(PageCache* cache, LockTable* t, uint8_t file, uint32_t record,
                        bool* found, LockEntry* e);
// Every entry of the slot (in one file, or in all when file is -1), in key order.
uint32_t SlotLocks(PageCache* cache, LockTable* t, uint8_t slot, int32_t file,
                   std::vector<LockEntry>* out);
// Every entry of the file keyed by the given record (-1 deleted, -2 before-images).
uint32_t KeyedLocks(PageCache* cache, LockTable* t, uint8_t file, uint32_t keyRecord,
                    std::vector<LockEntry>* out);
// Every entry of the file, of any slot.
uint32_t FileLocks(PageCache* cache, LockTable* t, uint8_t file, std::vector<LockEntry>* out);

// The "RL" bookkeeping for a conflict of slot with holder: waits-for links, and the hint.
char LockConflictHint(LockTable* t, uint8_t slot, uint8_t holder);
void ClearConflictMarks(LockTable* t, uint8_t slot);
