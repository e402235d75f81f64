// What the soak tests read of a running workstation of the test's own namespace: the
// InfoPool's server entries and request elements, each look taken under a pool use of its
// own and let go, so that the test never keeps a pool alive past its supervisor.
#pragma once
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "runtime/attach.h"
#include "runtime/infopool.h"

namespace soak {

inline std::string name8(const std::string& name) { return (name + "        ").substr(0, 8); }

// Calls look on the pool until it returns true, a few thousand times at most (so that a
// broken workstation fails the test instead of hanging it); false when it never did.
inline bool poolUntil(const std::function<bool(const InfoPool&)>& look) {
  for (int round = 0; round < 6000; ++round) {
    bool done = false;
    if (GETINFOPOOL() == 0) {
      done = look(*attachState().pool);
      FREEINFOPOOL();
    }
    if (done) return true;
    usleep(10000);
  }
  return false;
}

// The entry of name in use (kind not 0), or nullptr.
inline const ServerEntry* entryOf(const InfoPool& pool, const std::string& name) {
  std::string padded = name8(name);
  for (const ServerEntry& entry : pool.servers)
    if (entry.kind != 0 && std::memcmp(entry.name, padded.data(), 8) == 0) return &entry;
  return nullptr;
}

// A server that has signed on is active only once it has answered the supervisor's "IN";
// until then requests for it end "L5".
inline bool serverActive(const InfoPool& pool, const std::string& name) {
  const ServerEntry* entry = entryOf(pool, name);
  return entry && entry->state == 1;
}

// Request elements in use whose request names server.
inline int elementsFor(const InfoPool& pool, const std::string& server) {
  std::string padded = name8(server);
  int n = 0;
  for (const RequestElement& element : pool.elements)
    if (element.allocated && std::memcmp(element.cprb.orvserver, padded.data(), 8) == 0) ++n;
  return n;
}

}  // namespace soak
