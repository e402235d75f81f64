// What a workstation of the test's own namespace holds of the machine's shared things:
// free request elements, region segments, semaphores and their opens, and the named
// mappings of its run directory (every queue is one), so that a test can compare them
// before and after processes come and go.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "tests/portability/segtables.h"
#include "tests/portability/semprobe.h"
#include "tests/soak/pool_watch.h"
#include "tests/support/testenv.h"

namespace soak {

// What a workstation holds of the machine's shared things.
struct Holdings {
  int freeElements = 0;
  int segments = 0;
  int semaphores = 0;
  int semaphoreOpens = 0;
  int mappings = 0;  // named mappings outside the region; every queue is one
  std::string mappingSizes;  // each mapping's file size, for the message
  bool operator==(const Holdings& other) const {
    return freeElements == other.freeElements && segments == other.segments &&
           semaphores == other.semaphores && semaphoreOpens == other.semaphoreOpens &&
           mappings == other.mappings;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Holdings& h) {
  return out << "free elements " << h.freeElements << ", segments " << h.segments
             << ", semaphores " << h.semaphores << ", semaphore opens " << h.semaphoreOpens
             << ", mappings " << h.mappings << " (" << h.mappingSizes << ")";
}

inline int chainLength(int32_t head, const std::function<int32_t(int32_t)>& next, int limit) {
  int n = 0;
  for (int32_t at = head; at > 0 && n <= limit; at = next(at)) ++n;
  return n;
}

inline Holdings holdings() {
  Holdings h;
  poolUntil([&](const InfoPool& pool) {
    for (const RequestElement& element : pool.elements) h.freeElements += !element.allocated;
    return true;
  });
  RegionTables& region = RegionTables::get();
  for (int i = 0; i < region.count; ++i) h.segments += region.records[i].state == SEGMENT_ALLOCATED;
  if (SemTable* t = semTableView()) {
    const SemTableHeader& header = t->header;
    h.semaphores = header.semHighWater - 1 -
                   chainLength(header.semFreeHead, [&](int32_t i) { return t->semaphores[i].head; },
                               SEM_RECORDS);
    h.semaphoreOpens = header.openHighWater - 1 -
                       chainLength(header.openFreeHead, [&](int32_t i) { return t->opens[i].next; },
                                   SEM_OPEN_RECORDS);
  }
  if (DIR* dir = opendir(testRunDir().c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (std::strncmp(entry->d_name, "map-", 4) != 0) continue;
      ++h.mappings;
      struct stat info {};
      stat((testRunDir() + "/" + entry->d_name).c_str(), &info);
      h.mappingSizes += (h.mappingSizes.empty() ? "" : " ") + std::to_string(info.st_size);
    }
    closedir(dir);
  }
  return h;
}

// What the workstation holds once it is back at wanted, or after two seconds.
inline Holdings settledHoldings(const Holdings& wanted) {
  Holdings now = holdings();
  for (int round = 0; round < 100 && !(now == wanted); ++round) {
    usleep(20 * 1000);
    now = holdings();
  }
  return now;
}

// What the workstation holds once nothing has changed for a quarter of a second (or after
// five): a message on its way, a reply the supervisor has yet to let go, is held for a
// moment after the request that made it has returned.
inline Holdings steadyHoldings() {
  Holdings last = holdings();
  for (int round = 0, same = 0; round < 100 && same < 5; ++round) {
    usleep(50 * 1000);
    Holdings now = holdings();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace soak
