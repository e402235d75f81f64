// The registration table and the key match.
#include "runtime/registrations.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "portability/semaphores.h"
#include "runtime/attach.h"
#include "runtime/lookups.h"
#include "runtime/request_state.h"
#include "runtime/trace_client.h"

namespace {

// Keeps a fixed table of registrations, each known by name, event id and workstation, with a
// level, a pending mark and its own copy of the notice's data. registrationApply and
// registrationNotice find or fill entries and set the mark, and registrationTakePending hands
// marked entries to a waiting thread. keyMatch stands apart and compares a wait key with an
// incoming block. The functions that change or take entries hold the table mutex and run
// initialiseOnce first. The scans for pending entries stop at usedEntries, so a newly filled slot
// must be reported through noteUsed.
ZTableEntry table[REGISTRATION_ENTRIES];
uint32_t usedEntries = 0;  // up to the highest entry ever used
uint32_t rotating = 0;     // where the any-mode take starts
bool initialised = false;
constexpr uint16_t DISCARDED_TEXT_LENGTH = 100;

const char ALL_WILD[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
const char BLANKS[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// The table mutex is made with the process's other private semaphores at its first attach;
// before that the table is only touched by the attaching thread.
struct TableLock {
  // The handle is read once, so the destructor releases the same mutex that was taken, or none if
  // there was none at the start.
  uint32_t mutex = attachState().registrationMutex;
  TableLock() {
    if (mutex) DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT);
  }
  ~TableLock() {
    if (mutex) DosReleaseMutexSem(mutex);
  }
};

// The entry owns its data block, so it is freed before the fields are reset. A freed entry has a
// blank name and workstation and the event id "PC".
void freeEntry(ZTableEntry& entry) {
  free(entry.data);
  entry = ZTableEntry{};
  memcpy(entry.name, BLANKS, 8);
  memcpy(entry.workstationId, BLANKS, 2);
  memcpy(entry.eventId, "PC", 2);
}

void initialiseOnce() {
  if (initialised) return;
  for (ZTableEntry& entry : table) {
    entry = ZTableEntry{};
    freeEntry(entry);
  }
  initialised = true;
}

// This is a bound and not a count: using index 4 makes it 5, even with slots 0 to 3 free. Freeing
// entries does not lower it; registrationClear sets it back to 0.
void noteUsed(uint32_t index) {
  if (index + 1 > usedEntries) usedEntries = index + 1;
}

// Both codes are split into characters so that the pattern comparison can work on them; any result
// but LOOKUP_NOT_FOUND counts as a match.
bool codeMatches(FunctionCode key, FunctionCode value) {
  char k[2] = {functionFirst(key), functionSecond(key)};
  char v[2] = {functionFirst(value), functionSecond(value)};
  return MOREGENERAL(v, k, 2) != LOOKUP_NOT_FOUND;
}

bool allWild(const char* name) { return memcmp(name, ALL_WILD, 8) == 0; }
bool zeroWorkstation(const char* ws) { return ws[0] == 0 && ws[1] == 0; }

// The trace record of a refused registration: a 100-character text.
void discarded(const char* name, uint8_t level, uint8_t entryLevel, bool add, ReturnCode code) {
  if (attachState().traceLevel == 0) return;
  char line[128];
  // The name has no terminating zero, so its output is limited to 8 characters.
  int length = snprintf(line, sizeof line,
                        "Z DISCARDED=> Z_num: %u HUB_num: %u Z1/Z3: %u type: %u orig: %.8s",
                        usedEntries, entryLevel, level, add ? 1u : 0u, name);
  char text[DISCARDED_TEXT_LENGTH];
  memset(text, ' ', sizeof text);
  // snprintf returns the full length of the text, which may exceed the record's 100 characters; a
  // longer text is cut and a shorter one stays padded with blanks.
  memcpy(text, line, length < int(sizeof text) ? size_t(length) : sizeof text);
  TraceItem item;
  memset(&item, ' ', sizeof item);
  item.size = TRACE_ITEM_SIZE;
  item.function[2] = '\0';
  item.recordClass = TRACE_CLASS_TRACE;
  item.returnCode = code;
  memcpy(item.product, TRACE_PRODUCT, sizeof item.product);
  memcpy(item.level, TRACE_LEVEL_TEXT, sizeof item.level);
  item.dataLength = DISCARDED_TEXT_LENGTH;
  item.data = text;
  ORVTRACE32(&item, nullptr);
}

}  // namespace

ZTableEntry* registrationTable() {
  initialiseOnce();
  return table;
}

uint32_t registrationUsedEntries() { return usedEntries; }

void registrationClear() {
  TableLock lock;
  initialiseOnce();
  for (ZTableEntry& entry : table) freeEntry(entry);
  usedEntries = 0;
  rotating = 0;
}

// Refuses a level up to five steps behind the stored one, counting across the wrap at 127. With 10
// stored, 5 to 9 are refused while 4 and 10 pass. With 2 stored, 0 and 1 are refused and so are
// 124 to 127, since 124 - 127 = -3 still lies within 2 - 5.
bool registrationLevelAccepted(int16_t n, int16_t o) {
  if (n > 127 || n < 0) return false;
  if (o - 5 <= n && n < o) return false;
  if (o - 5 <= n - 127 && n - 127 < o) return false;
  return true;
}

// Returns 0 for a match and 1 for none. Outside the wait mode, key and workstation are also
// outputs: a workstation of zeros is filled in, and an alias replaces the name too.
uint32_t keyMatch(uint32_t mode, ResourceKey* key, char* workstation, const CprbImage& block) {
  const FunctionCode wildCode = functionCode('#', '#');
  if (mode == KEY_MATCH_WAIT) {
    if (MOREGENERAL(block.orvresource_origin, key->name, 8) == LOOKUP_NOT_FOUND) return 1;
    if (!codeMatches(key->code, block.orvfunct)) return 1;
    // In wait mode a workstation of zeros or a fully wild code accepts a block from any
    // workstation.
    if (memcmp(workstation, block.orvpc_id, 2) == 0 || zeroWorkstation(workstation) ||
        key->code == wildCode)
      return 0;
    return 1;
  }
  if (zeroWorkstation(workstation)) {
    int16_t index = 0;
    InfoPool* pool = requestPool();
    if (pool && FINDALIAS(key->name, &index) == LOOKUP_EXACT) {
      memcpy(workstation, pool->aliases[index].workstationId, 2);
      memcpy(key->name, pool->aliases[index].target, 8);
    } else {
      // Without an alias the block's own workstation is taken, so the comparison below passes and
      // the caller learns where the block came from.
      memcpy(workstation, block.orvpc_id, 2);
    }
  }
  if (memcmp(workstation, block.orvpc_id, 2) != 0) return 1;
  // The order of these tests matters: both wild accepts everything, then a wild code needs the
  // exact name, then a wild name needs the exact code. What is left needs the exact code and a
  // name that fits.
  if (key->code == wildCode && allWild(key->name)) return 0;
  if (key->code == wildCode) return memcmp(block.orvresource_origin, key->name, 8) == 0 ? 0 : 1;
  if (allWild(key->name)) return block.orvfunct == key->code ? 0 : 1;
  if (block.orvfunct != key->code) return 1;
  return MOREGENERAL(key->name, block.orvresource_origin, 8) == LOOKUP_NOT_FOUND ? 1 : 0;
}

ReturnCode registrationApply(bool add, uint8_t level, const char* pair1, const char* pair2,
                             const char* givenName, const char* workstation, const char* eventId,
                             bool fromNotice) {
  TableLock lock;
  initialiseOnce();
  char name[8];
  memcpy(name, givenName, 8);
  if (!fromNotice) {
    const char* hash = static_cast<const char*>(memchr(name, '#', 8));
    if (hash == nullptr) {
      discarded(name, level, 0, add, RC_BAD_NAME_OR_LENGTHS);
      return RC_BAD_NAME_OR_LENGTHS;
    }
    size_t at = size_t(hash - name);
    const char pairs[4] = {pair1[0], pair1[1], pair2[0], pair2[1]};
    // The two pairs are written from the first '#' on and cut at the end of the name: "ABCD####"
    // with "12" and "34" gives "ABCD1234", and "ABCDEF##" gives "ABCDEF12".
    for (size_t i = 0; i < 4 && at + i < 8; ++i) name[at + i] = pairs[i];
  }
  int freeIndex = -1;
  for (uint32_t i = 0; i < REGISTRATION_ENTRIES; ++i) {
    ZTableEntry& entry = table[i];
    if (!entry.inUse) {
      // The first free slot is only remembered, since a matching entry may still follow and must
      // be preferred.
      if (freeIndex < 0) freeIndex = int(i);
      continue;
    }
    if (memcmp(entry.name, name, 8) != 0 || memcmp(entry.eventId, eventId, 2) != 0 ||
        memcmp(entry.workstationId, workstation, 2) != 0)
      continue;
    // Clearing skips the level check. From a notice it frees the entry; otherwise the entry stays
    // in use with level 0 and event id "PC", and its mark is set below.
    if (level == LEVEL_CLEAR) {
      entry.level = 0;
      if (fromNotice) {
        freeEntry(entry);
        memcpy(entry.eventId, "  ", 2);
        return RC_OK;
      }
      memcpy(entry.eventId, "PC", 2);
    } else {
      if (!registrationLevelAccepted(int16_t(level), entry.level)) {
        discarded(name, level, entry.level, add, RC_BAD_NAME_OR_LENGTHS);
        return RC_BAD_NAME_OR_LENGTHS;
      }
      entry.level = level;
      memcpy(entry.eventId, eventId, 2);
    }
    // A removal only takes the mark away. The entry stays with its level, against which the next
    // request for it is checked.
    entry.pending = add ? 1 : 0;
    return RC_OK;
  }
  if (add && freeIndex >= 0) {
    ZTableEntry& entry = table[freeIndex];
    entry.inUse = 1;
    entry.pending = 1;
    entry.level = level;
    memcpy(entry.name, name, 8);
    memcpy(entry.workstationId, workstation, 2);
    memcpy(entry.eventId, eventId, 2);
    noteUsed(uint32_t(freeIndex));
    return RC_OK;
  }
  // Reached when an addition finds no free slot, and also when a removal finds no matching entry.
  REQUEST_LOG('E', RC_P8, "ZAVEL/NT");
  discarded(name, level, 0, add, RC_P8);
  return RC_P8;
}

ReturnCode registrationNotice(bool add, const CprbImage& block, const uint8_t* data) {
  TableLock lock;
  initialiseOnce();
  // The new copy is made before the old one is freed, so running out of memory leaves the entry's
  // data as it was. A notice without data drops the old copy.
  auto copyData = [&](ZTableEntry& entry) -> bool {
    uint8_t* copy = nullptr;
    if (block.orvqdatal) {
      copy = static_cast<uint8_t*>(malloc(block.orvqdatal));
      if (copy == nullptr) return false;
      memcpy(copy, data, block.orvqdatal);
    }
    free(entry.data);
    entry.data = copy;
    entry.dataLength = copy ? block.orvqdatal : 0;
    return true;
  };
  for (uint32_t i = 0; i < REGISTRATION_ENTRIES; ++i) {
    ZTableEntry& entry = table[i];
    if (!entry.inUse) {
      if (!add) continue;
      entry.inUse = 1;
      memcpy(entry.name, block.orvresource_origin, 8);
      memcpy(entry.eventId, block.orv_event_id, 2);
      memcpy(entry.workstationId, block.orvpc_id, 2);
      if (!copyData(entry)) {
        // The slot was already marked in use, so a failed copy has to give it back.
        freeEntry(entry);
        REQUEST_LOG('E', 8, "OS ERROR");
        return 1;
      }
      entry.pending = 1;
      noteUsed(i);
      return RC_OK;
    }
    if (memcmp(entry.name, block.orvresource_origin, 8) != 0 ||
        memcmp(entry.eventId, block.orv_event_id, 2) != 0 ||
        memcmp(entry.workstationId, block.orvpc_id, 2) != 0)
      continue;
    // The scan goes on after a removal, so every entry with this key is freed.
    if (!add) {
      freeEntry(entry);
      continue;
    }
    if (!copyData(entry)) {
      REQUEST_LOG('E', 8, "OS ERROR");
      return 1;
    }
    entry.pending = 1;
    return RC_OK;
  }
  // Removing something that is not in the table counts as success here, unlike in
  // registrationApply.
  if (!add) return RC_OK;
  REQUEST_LOG('E', RC_P8, "ZAVEL/NT");
  return RC_P8;
}

void registrationClearWorkstation(const char* workstation) {
  TableLock lock;
  initialiseOnce();
  for (ZTableEntry& entry : table)
    if (entry.inUse && memcmp(entry.workstationId, workstation, 2) == 0) freeEntry(entry);
}

// The event id is not compared, so all of the resource's entries for this workstation go.
void registrationClearResource(const char* workstation, const char* name) {
  TableLock lock;
  initialiseOnce();
  for (ZTableEntry& entry : table)
    if (entry.inUse && memcmp(entry.workstationId, workstation, 2) == 0 &&
        memcmp(entry.name, name, 8) == 0)
      freeEntry(entry);
}

uint32_t registrationTakePending(ResourceKey* key, bool any, uint8_t** data, uint16_t* length) {
  // The dispatcher may replace or free an entry's data once the lock is released: the
  // taker gets a copy of its own, kept until its thread's next take.
  thread_local std::vector<uint8_t> taken;
  TableLock lock;
  initialiseOnce();
  // An empty table must return here, since the rotation below divides by usedEntries.
  if (usedEntries == 0) {
    rotating = 0;
    return 1;
  }
  // Overwrites the caller's key with the entry found. The pending mark stays set, so the same
  // entry can be handed out again. When nothing is found, key, data and length are left unwritten.
  auto hand = [&](ZTableEntry& entry) {
    key->code = functionCode(entry.eventId[0], entry.eventId[1]);
    memcpy(key->name, entry.name, 8);
    taken.assign(entry.data, entry.data + (entry.data ? entry.dataLength : 0));
    *data = taken.empty() ? nullptr : taken.data();
    *length = uint16_t(taken.size());
  };
  if (any) {
    for (uint32_t n = 0; n < usedEntries; ++n) {
      // Starts after the entry handed out last, so that one entry cannot keep the others waiting:
      // with 5 used and rotating at 3 the order is 3, 4, 0, 1, 2, and taking 4 sets rotating to 0.
      uint32_t i = (rotating + n) % usedEntries;
      if (table[i].inUse && table[i].pending) {
        hand(table[i]);
        rotating = (i + 1) % usedEntries;
        return 0;
      }
    }
    return 1;
  }
  // "PC" and "CP" stand for each other here: a key with either code also takes an entry registered
  // under the other.
  const FunctionCode pc = functionCode('P', 'C'), cp = functionCode('C', 'P');
  // A search by key starts at the first slot each time and leaves the rotation alone.
  for (uint32_t i = 0; i < usedEntries; ++i) {
    ZTableEntry& entry = table[i];
    if (!entry.inUse || !entry.pending) continue;
    if (MOREGENERAL(entry.name, key->name, 8) == LOOKUP_NOT_FOUND) continue;
    FunctionCode id = functionCode(entry.eventId[0], entry.eventId[1]);
    bool sameCode = codeMatches(key->code, id) || (key->code == pc && id == cp) ||
                    (key->code == cp && id == pc);
    if (!sameCode) continue;
    hand(entry);
    return 0;
  }
  return 1;
}
