#include "sharedfile/server/program/requester.h"

#include <cstring>

#include "runtime/attach.h"
#include "runtime/infopool.h"

uint32_t RegisteredProcess(const char* name) {
  InfoPool* pool = attachState().pool;
  if (!pool) return 0;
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
