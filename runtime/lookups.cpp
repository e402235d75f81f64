// Server and alias table searches of the InfoPool.
#include "runtime/lookups.h"

#include <atomic>
#include <cstring>

namespace {

// Searches the pool that lookupsUsePool has set, by plain scans over the server and alias tables.
// FINDSRV is the base step: it compares one name field through MOREGENERAL and leaves the place it
// reached in the caller's index. SEARCHLTABLE, WHILE_SEARCHLTABLE and FINDRESOURCE loop over it,
// adding their own conditions and moving the index on after each entry they reject or count. The
// other searches scan the tables themselves.
std::atomic<InfoPool*> searchedPool{nullptr};

// Entries a scan may visit: the pool's count, never past the table.
int serverLimit(const InfoPool* pool) {
  return pool->serverCapacity < INFOPOOL_SERVERS ? pool->serverCapacity : INFOPOOL_SERVERS;
}

const char* nameField(const ServerEntry& entry, uint16_t type) {
  switch (type) {
    case LOOKUP_BY_NAME: return entry.name;
    case LOOKUP_BY_TARGET: return entry.target;
    case LOOKUP_BY_PROGRAM: return entry.program;
    default: return nullptr;
  }
}

// Workstation ids are two bytes, compared without a terminator.
bool sameWorkstation(const char* a, const char* b) { return memcmp(a, b, 2) == 0; }

}  // namespace

void lookupsUsePool(InfoPool* pool) { searchedPool.store(pool); }

uint16_t MOREGENERAL(const char* name, const char* tableName, uint16_t length) {
  // Tested first so that a table name holding '#' still counts as exact when the caller gives
  // those very characters.
  if (memcmp(name, tableName, length) == 0) return LOOKUP_EXACT;
  // Only a '#' on the table's side is a wildcard: PAY00001 matches the entry PAY#####, but the
  // name PAY##### does not match the entry PAY00001.
  for (uint16_t i = 0; i < length; ++i)
    if (tableName[i] != name[i] && tableName[i] != '#') return LOOKUP_NOT_FOUND;
  return LOOKUP_PATTERN;
}

uint16_t FINDSRV(const char* name, int16_t* index, uint16_t type) {
  if (name == nullptr || index == nullptr) return LOOKUP_NOT_FOUND;  // exported: refused, not followed
  InfoPool* pool = searchedPool.load();
  int limit = pool ? serverLimit(pool) : 0;
  // Without a pool the limit is 0, so each start index ends here.
  if (*index < 0 || *index >= limit) {
    *index = LOOKUP_END;
    return LOOKUP_NOT_FOUND;
  }
  // On a miss the index goes to the first free entry at or after the start, or LOOKUP_END. If
  // entry 1 is free and entry 2 matches, a scan from 0 gives 2; if nothing matches, it gives 1.
  int16_t firstFree = LOOKUP_END;
  for (int i = *index; i < limit; ++i) {
    const ServerEntry& entry = pool->servers[i];
    if (entry.kind == SERVER_FREE) {
      if (firstFree == LOOKUP_END) firstFree = static_cast<int16_t>(i);
      continue;
    }
    const char* field = nameField(entry, type);
    // An unknown lookup type matches no entry, though free ones are still noted.
    if (!field) continue;
    uint16_t result = MOREGENERAL(name, field, 8);
    // The first match in table order wins, so a pattern entry hides an exact one behind it.
    if (result != LOOKUP_NOT_FOUND) {
      *index = static_cast<int16_t>(i);
      return result;
    }
  }
  *index = firstFree;
  return LOOKUP_NOT_FOUND;
}

uint16_t SEARCHLTABLE(const char* name, const char* workstationId, uint16_t registeredOnly,
                      int16_t* index, uint16_t type) {
  if (workstationId == nullptr) return LOOKUP_NOT_FOUND;
  for (;;) {
    uint16_t result = FINDSRV(name, index, type);
    if (result == LOOKUP_NOT_FOUND) return result;
    const ServerEntry& entry = searchedPool.load()->servers[*index];
    if (sameWorkstation(entry.workstationId, workstationId) &&
        (registeredOnly == 0 || entry.kind == SERVER_ROUTABLE))
      return result;
    // Without this step FINDSRV would return the same rejected entry forever. Stepping past the
    // last entry makes it report LOOKUP_END.
    ++*index;
  }
}

uint16_t WHILE_SEARCHLTABLE(uint32_t processId, const char* name, const char* workstationId,
                            uint16_t registeredOnly, int16_t* index, uint16_t type) {
  for (;;) {
    if (SEARCHLTABLE(name, workstationId, registeredOnly, index, type) == LOOKUP_NOT_FOUND)
      return LOOKUP_NOT_FOUND;
    // A match found through '#' is also reported as LOOKUP_EXACT here.
    if (searchedPool.load()->servers[*index].processId == processId) return LOOKUP_EXACT;
    ++*index;
  }
}

uint16_t FINDRESOURCE(const char* name, const char* workstationId, int16_t* index) {
  if (name == nullptr || workstationId == nullptr || index == nullptr) return LOOKUP_NOT_FOUND;
  int count = 0;
  int16_t last = 0;
  for (;;) {
    if (FINDSRV(name, index, LOOKUP_BY_TARGET) == LOOKUP_NOT_FOUND) break;
    if (sameWorkstation(searchedPool.load()->servers[*index].workstationId, workstationId)) {
      ++count;
      // Kept apart because the FINDSRV call that ends the loop overwrites the index. With matches
      // at 3 and 7 the caller gets 7 and LOOKUP_SEVERAL.
      last = *index;
    }
    ++*index;
  }
  if (count == 0) return LOOKUP_NOT_FOUND;
  *index = last;
  return count == 1 ? LOOKUP_EXACT : LOOKUP_SEVERAL;
}

uint16_t FINDPID(const char* workstationId, uint32_t processId, int16_t* index) {
  InfoPool* pool = searchedPool.load();
  if (processId == 0 || !pool || !workstationId || !index || *index < 0) return LOOKUP_NOT_FOUND;
  for (int i = *index; i < serverLimit(pool); ++i) {
    const ServerEntry& entry = pool->servers[i];
    if (entry.kind != SERVER_FREE && entry.processId == processId &&
        sameWorkstation(entry.workstationId, workstationId)) {
      *index = static_cast<int16_t>(i);
      return LOOKUP_EXACT;
    }
  }
  // Unlike FINDSRV, a miss leaves the caller's index as it was.
  return LOOKUP_NOT_FOUND;
}

uint16_t FINDRAS(char type, int16_t* index) {
  InfoPool* pool = searchedPool.load();
  if (!pool || !index || *index < 0) return LOOKUP_NOT_FOUND;
  for (int i = *index; i < serverLimit(pool); ++i) {
    const ServerEntry& entry = pool->servers[i];
    if (entry.kind != SERVER_FREE && entry.type == type) {
      *index = static_cast<int16_t>(i);
      return LOOKUP_EXACT;
    }
  }
  return LOOKUP_NOT_FOUND;
}

uint16_t FINDALIAS(const char* name, int16_t* index) {
  InfoPool* pool = searchedPool.load();
  if (!pool || !name || !index || *index < 0) return LOOKUP_NOT_FOUND;
  int limit = pool->aliasCount < INFOPOOL_ALIASES ? pool->aliasCount : INFOPOOL_ALIASES;
  for (int i = *index; i < limit; ++i) {
    const AliasEntry& entry = pool->aliases[i];
    // Aliases are compared byte for byte; '#' has no special meaning here.
    if (entry.inUse == 1 && memcmp(entry.name, name, 8) == 0) {
      *index = static_cast<int16_t>(i);
      return LOOKUP_EXACT;
    }
  }
  return LOOKUP_NOT_FOUND;
}

bool isBlankName(const char* name) {
  bool blanks = true, zeros = true;
  for (int i = 0; i < 8; ++i) {
    blanks = blanks && name[i] == ' ';
    zeros = zeros && name[i] == 0;
  }
  // A mixture, such as four blanks and four zero bytes, is not blank.
  return blanks || zeros;
}

bool servedByAnotherProcess(const char* name, const char* workstationId, uint32_t processId) {
  InfoPool* pool = searchedPool.load();
  if (!pool) return false;
  enum Holder { NOBODY, OWN, ANOTHER };
  Holder exact = NOBODY, pattern = NOBODY;
  int limit = serverLimit(pool);
  for (int i = 0; i < limit; ++i) {
    const ServerEntry& entry = pool->servers[i];
    uint32_t served = entry.processId;
    if (entry.kind == SERVER_FREE || served == 0 || !sameWorkstation(entry.workstationId, workstationId))
      continue;
    uint16_t match = MOREGENERAL(name, entry.name, 8);
    if (match == LOOKUP_NOT_FOUND) continue;
    Holder& holder = match == LOOKUP_EXACT ? exact : pattern;
    // The process's own entry outweighs another's, whichever comes first in the table.
    if (served == processId) holder = OWN;
    else if (holder == NOBODY) holder = ANOTHER;
  }
  // If this process serves PAY##### and another serves PAY00001, the result is true for PAY00001,
  // where the exact entry judges, and false for PAY00002.
  return (exact != NOBODY ? exact : pattern) == ANOTHER;
}
