// The AtomTable: string atoms 1 to 255 with their values, a free chain of deleted atoms
// and a high-water mark. A fresh table (high-water mark 0) is set up by whichever process
// first takes the mutex; a table whose mutex holder died has its free chain rebuilt from
// the names, which are written so that a cut-short change never leaves a wrong name.
#include "portability/atoms.h"

#include <algorithm>
#include <cstring>

#include "host/errors.h"
#include "host/objects.h"
#include "host/sync.h"
#include "portability/attach.h"

namespace {

constexpr int kAtomLoadFailed = -1;

bool attached = false;
HostHandle atomMutex = HOST_NO_HANDLE;
HostHandle numericMutex = HOST_NO_HANDLE;
HostHandle tableMapping = HOST_NO_HANDLE;
AtomTable* table = nullptr;

void initialise() {
  std::memset(static_cast<void*>(table), 0, sizeof *table);
  table->freeHead = table->freeTail = ATOM_CHAIN_EMPTY;
  table->numericFreeHead = table->numericFreeTail = ATOM_CHAIN_EMPTY;
  table->numericHighWater = 257;
  table->highWater = 1;  // last: from here the table is set up
}

// The free chain and the count again from the names: an atom below the high-water mark
// is in use exactly when its name is not empty.
void repair() {
  if (table->highWater == 0) return;
  uint16_t highWater = std::min<uint16_t>(table->highWater, ATOM_STRING_MAX + 1);
  table->highWater = highWater;
  uint16_t head = ATOM_CHAIN_EMPTY, tail = ATOM_CHAIN_EMPTY, inUse = 0;
  for (uint16_t a = 1; a < highWater; ++a) {
    table->names[a][sizeof table->names[a] - 1] = '\0';
    if (table->names[a][0] != '\0') {
      ++inUse;
      continue;
    }
    table->values[a] = ATOM_FREE_END;
    if (tail == ATOM_CHAIN_EMPTY) head = a;
    else table->values[tail] = a;
    tail = a;
  }
  table->freeHead = head;
  table->freeTail = tail;
  table->inUse = inUse;
}

bool lock() {
  if (!attached) return false;
  uint32_t rc = hostWaitObject(atomMutex, -1);
  if (rc == HOST_WAIT_ABANDONED) repair();  // the owner died inside a change
  else if (rc != 0) return false;
  if (table->highWater == 0) initialise();
  return true;
}

void unlock() { hostReleaseMutex(atomMutex); }

size_t storedLength(const char* name) { return strnlen(name, ATOM_NAME_MAX); }

// Lock held: the atom of a name, 0 when unknown.
uint16_t findLocked(const char* name) {
  size_t length = storedLength(name);
  uint16_t highWater = std::min<uint16_t>(table->highWater, ATOM_STRING_MAX + 1);
  for (uint16_t a = 1; a < highWater; ++a) {
    const char* slot = table->names[a];
    if (slot[0] != '\0' && std::memcmp(slot, name, length) == 0 && slot[length] == '\0') return a;
  }
  return 0;
}

}  // namespace

uint16_t atomAdd(const char* name, uint32_t value, bool overwrite) {
  // An empty name would read as a free slot.
  if (!name || name[0] == '\0' || !lock()) return 0;
  uint16_t atom = findLocked(name);
  if (atom != 0) {
    if (overwrite) table->values[atom] = value;
    else atom = 0;
    unlock();
    return atom;
  }
  if (table->freeHead != ATOM_CHAIN_EMPTY && table->freeHead <= ATOM_STRING_MAX) {
    atom = table->freeHead;
    uint32_t next = table->values[atom];
    table->freeHead = next <= ATOM_STRING_MAX ? static_cast<uint16_t>(next) : ATOM_CHAIN_EMPTY;
    if (table->freeHead == ATOM_CHAIN_EMPTY) table->freeTail = ATOM_CHAIN_EMPTY;
  } else if (table->highWater <= ATOM_STRING_MAX) {
    atom = table->highWater++;
  } else {
    unlock();
    return 0;  // full
  }
  // The first character last: until it is written the slot still reads as free.
  char* slot = table->names[atom];
  size_t length = storedLength(name);
  std::memcpy(slot + 1, name + 1, length > 0 ? length - 1 : 0);
  slot[length] = '\0';
  table->values[atom] = value;
  __atomic_store_n(&slot[0], name[0], __ATOMIC_RELEASE);
  ++table->inUse;
  unlock();
  return atom;
}

uint16_t atomAddSemaphore(const char* name, uint32_t handle, bool* segment) {
  if (segment) *segment = false;
  if (!name || name[0] == '\0' || handle == 0 || !lock()) return 0;
  // The atom mutex is recursive: the look and the add are one step for every other process.
  uint16_t atom = findLocked(name);
  if (atom != 0 && table->values[atom] == 0) {
    if (segment) *segment = true;
    atom = 0;
  } else {
    atom = atomAdd(name, handle, true);
  }
  unlock();
  return atom;
}

uint16_t atomFind(const char* name, uint32_t* value) {
  if (!name || name[0] == '\0' || !lock()) {
    if (value) *value = 0;
    return 0;
  }
  uint16_t atom = findLocked(name);
  if (value) *value = atom ? table->values[atom] : 0;
  unlock();
  return atom;
}

void atomDelete(uint16_t atom) {
  if (atom == 0 || atom > ATOM_STRING_MAX || !lock()) return;
  char* slot = table->names[atom];
  if (atom >= table->highWater || slot[0] == '\0') {  // not in use: deleting twice must not loop the chain
    unlock();
    return;
  }
  __atomic_store_n(&slot[0], '\0', __ATOMIC_RELEASE);  // first: from here it reads as free
  std::memset(slot, 0, sizeof table->names[atom]);
  table->values[atom] = ATOM_FREE_END;
  if (table->freeTail == ATOM_CHAIN_EMPTY) table->freeHead = atom;
  else table->values[table->freeTail] = atom;
  table->freeTail = atom;
  if (table->inUse > 0) --table->inUse;
  unlock();
}

void atomDeleteIfValue(uint16_t atom, uint32_t value) {
  if (atom == 0 || atom > ATOM_STRING_MAX || !lock()) return;
  if (atom < table->highWater && table->names[atom][0] != '\0' && table->values[atom] == value)
    atomDelete(atom);
  unlock();
}

const char* atomName(uint16_t atom) {
  if (!attached || atom == 0 || atom > ATOM_STRING_MAX || atom >= table->highWater) return nullptr;
  const char* slot = table->names[atom];
  return slot[0] ? slot : nullptr;
}

// ---- process attach and detach ---------------------------------------------------------------

namespace {

HostHandle openOrCreateMutex(const char* name) {
  HostHandle mutex = hostOpenObject(name, HOST_OBJECT_MUTEX);
  if (mutex || hostGetLastError() != HOST_ERROR_FILE_NOT_FOUND) return mutex;
  bool existed = false;
  return hostCreateMutex(name, false, &existed);
}

void closeAll() {
  for (HostHandle* h : {&tableMapping, &numericMutex, &atomMutex}) {
    if (*h) hostCloseHandle(*h);
    *h = HOST_NO_HANDLE;
  }
}

}  // namespace

int atomsProcessAttach() {
  if (attached) return 0;
  atomMutex = openOrCreateMutex(ATOM_MUTEX_NAME);
  if (atomMutex) numericMutex = openOrCreateMutex(ATOM_NUMERIC_MUTEX_NAME);
  bool existed = false;
  if (numericMutex) tableMapping = hostCreateMapping(ATOM_TABLE_NAME, ATOM_TABLE_SIZE, &existed);
  uint64_t size = 0;
  void* view = tableMapping ? hostMapView(tableMapping, &size, nullptr, false) : nullptr;
  if (view && size != ATOM_TABLE_SIZE) {
    hostUnmapView(view, size);
    view = nullptr;
  }
  if (!view) {
    closeAll();
    return kAtomLoadFailed;
  }
  table = static_cast<AtomTable*>(view);
  attached = true;
  // Whoever is first under the mutex sets a fresh table up (lock does it).
  if (!lock()) {
    attached = false;
    hostUnmapView(view, size);
    table = nullptr;
    closeAll();
    return kAtomLoadFailed;
  }
  unlock();
  return 0;
}

void atomsProcessDetach() {
  if (!attached) return;
  attached = false;
  // The view stays mapped: a thread still running at exit must not touch unmapped memory.
  closeAll();
}

// The handles are the parent's numbers for the same objects: opened again, the child holds
// them in its own name.
int atomsRemakeAfterFork() {
  if (!attached) return 0;
  for (HostHandle h : {atomMutex, numericMutex, tableMapping})
    if (hostDuplicateHandle(h) != 0) return kAtomLoadFailed;
  return 0;
}
