/*
 * Answers questions about registrations on a workstation by scanning the server table of the
 * attached information pool. Each function starts from attachState().pool and gives 0 or false
 * when there is no pool.
 */
#include "sharedfile/server/program/requester.h"

#include <cstring>

#include "runtime/attach.h"
#include "runtime/infopool.h"

uint32_t RegisteredProcess(const char* name) {
  InfoPool* pool = attachState().pool;
  if (!pool) return 0;
  // The smaller of the two limits bounds the scan, so a capacity above INFOPOOL_SERVERS does not
  // lengthen it.
  uint16_t n = pool->serverCapacity < INFOPOOL_SERVERS ? pool->serverCapacity : INFOPOOL_SERVERS;
  for (uint16_t i = 0; i < n; i++) {
    const ServerEntry& e = pool->servers[i];
    if (e.kind != SERVER_FREE && std::memcmp(e.name, name, 8) == 0 &&
        std::memcmp(e.workstationId, pool->workstationId, 2) == 0)
      return e.processId;
  }
  return 0;
}

bool IsOwnWorkstation(const char* id) {
  InfoPool* pool = attachState().pool;
  return pool && std::memcmp(id, pool->workstationId, 2) == 0;
}

bool ServedOnWorkstation(const char* name, const char* id, uint32_t process) {
  InfoPool* pool = attachState().pool;
  // Process 0 is refused because RegisteredProcess uses it for "none".
  if (!pool || process == 0) return false;
  uint16_t n = pool->serverCapacity < INFOPOOL_SERVERS ? pool->serverCapacity : INFOPOOL_SERVERS;
  for (uint16_t i = 0; i < n; i++) {
    const ServerEntry& e = pool->servers[i];
    if (e.kind == SERVER_FREE || e.processId != process || std::memcmp(e.workstationId, id, 2) != 0)
      continue;
    bool same = true;
    // Position by position, so "AB#45678" matches "ABC45678".
    for (int k = 0; k < 8 && same; k++) same = e.name[k] == name[k] || e.name[k] == '#' || name[k] == '#';
    if (same) return true;
  }
  return false;
}
