// The server list of "SI" (see server_info.h).
#include "supervisor/server_info.h"

#include <cstring>

#include "runtime/cprb.h"

namespace {

constexpr uint32_t ENTRY_SIZE = sizeof(ServerInfoEntry);
constexpr uint32_t TRAILER_SIZE = sizeof(ServerInfoTrailer);

// Value-initialising the entry starts flags at 0, so the bits below can be or-ed in independently.
ServerInfoEntry entryOf(const ServerEntry& entry) {
  ServerInfoEntry info{};
  if (entry.type == 'S') info.flags |= SERVER_INFO_FIRST_NAME;
  if (entry.kind == SERVER_ROUTABLE) info.flags |= SERVER_INFO_ROUTABLE;
  if (entry.state == 1) info.flags |= SERVER_INFO_ACTIVE;
  memcpy(info.target, entry.target, 8);
  memcpy(info.name, entry.name, 8);
  // Keeps only the low 16 bits: process 70000 is reported as 4464.
  info.processId = static_cast<uint16_t>(entry.processId);
  memcpy(info.workstationId, entry.workstationId, 2);
  info.platform = entry.platform;
  memcpy(info.zeros, "00", 2);
  return info;
}

ServerInfoTrailer trailerOf(const InfoPool* pool) {
  ServerInfoTrailer trailer{};
  memcpy(trailer.workstationId, pool->workstationId, 2);
  trailer.platform = '4';
  memcpy(trailer.suffix, pool->suffix, 8);
  // Copies six characters without the terminating NUL, which would run into cprbLevel.
  memcpy(trailer.level, "600004", 6);
  trailer.cprbLevel = CPRB_LEVEL;
  // Each copy is sized by its destination: slots 3 and 6 take 4 bytes, the others 6.
  memcpy(trailer.routerSlot1, pool->routerData[0], sizeof trailer.routerSlot1);
  memcpy(trailer.routerSlot2, pool->routerData[1], sizeof trailer.routerSlot2);
  memcpy(trailer.routerSlot3, pool->routerData[2], sizeof trailer.routerSlot3);
  memcpy(trailer.routerSlot4, pool->routerData[3], sizeof trailer.routerSlot4);
  memcpy(trailer.routerSlot5, pool->routerData[4], sizeof trailer.routerSlot5);
  memcpy(trailer.routerSlot6, pool->routerData[5], sizeof trailer.routerSlot6);
  return trailer;
}

}  // namespace

ServerInfoResult WriteServerInfo(const InfoPool* pool, uint8_t* data, uint16_t length) {
  // When the list is cut, the bytes behind the last entry written stay zero.
  if (length > 0) memset(data, 0, length);
  ServerInfoResult result{0, 0, true};
  uint32_t written = 0;
  for (const ServerEntry& entry : pool->servers) {
    if (entry.kind == SERVER_FREE) continue;
    ++result.count;
    // An entry is written only if the trailer would still fit behind it. With length 100, two
    // entries need 99 bytes and go in; a third needs 123, so the loop ends with count 3 and
    // written 2.
    if (length < ENTRY_SIZE * result.count + TRAILER_SIZE) {
      result.whole = false;
      break;
    }
    ServerInfoEntry info = entryOf(entry);
    memcpy(data + ENTRY_SIZE * written++, &info, ENTRY_SIZE);
  }
  // Counts the trailer even when the list is cut: 99 in that example.
  result.repliedLength = static_cast<uint16_t>(ENTRY_SIZE * written + TRAILER_SIZE);
  // Catches an empty table, where the loop tested nothing: a length below 51 cannot hold the
  // trailer.
  if (length < result.repliedLength) result.whole = false;
  if (result.whole) {
    ServerInfoTrailer trailer = trailerOf(pool);
    memcpy(data + ENTRY_SIZE * written, &trailer, TRAILER_SIZE);
  }
  return result;
}
