// Helpers of the semaphore tests: a semprobe child running beside the test, and a check
// that every record of the SemTable is where exactly one chain says it is.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "host/objects.h"
#include "host/spawn.h"
#include "portability/semaphores.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"

// Runs semprobe as a child process, either beside the test or to completion, and inspects the
// semaphore table through a mapping in the test's own process. The table check walks the free
// chains first, then the open chain of each semaphore in use, marking records as it goes so that
// one reached twice or not at all shows up. It holds the table mutex throughout, while the
// open-record count takes no lock.
struct SemProbe : TestChild {
  explicit SemProbe(std::vector<std::string> args)
      : TestChild("semprobe", std::move(args)) {}
};

// Runs semprobe to its end and returns what it printed.
inline std::string semProbeRun(std::vector<std::string> args) {
  args.insert(args.begin(), testProgram("semprobe"));
  std::string out;
  EXPECT_EQ(testRun(args, &out), 0) << out;
  return out;
}

// The mapping is opened on the first call and kept for the process, so a first call that finds no
// table makes later ones return nullptr too.
inline SemTable* semTableView() {
  static SemTable* table = [] {
    HostHandle mapping = hostOpenObject(SEM_TABLE_NAME, HOST_OBJECT_MAPPING);
    uint64_t size = 0;
    return static_cast<SemTable*>(mapping ? hostMapView(mapping, &size, nullptr, false) : nullptr);
  }();
  return table;
}

// "" when the table is whole, else the first thing that is wrong.
inline std::string semTableProblems() {
  SemTable* t = semTableView();
  if (!t) return "no table";
  static HostHandle mutex = hostOpenObject(SEM_TABLE_MUTEX_NAME, HOST_OBJECT_MUTEX);
  // An abandoned mutex counts as acquired, so the table can still be checked after a process ended
  // while holding it.
  uint32_t locked = hostWaitObject(mutex, -1);
  if (locked != 0 && locked != HOST_WAIT_ABANDONED) return "table mutex";
  std::string problem;
  const SemTableHeader& h = t->header;
  // Marks by record index: 0 is not reached yet, 1 is on a free chain, 2 is on a semaphore's open
  // chain.
  std::vector<int> semPlace(SEM_RECORDS, 0), openPlace(SEM_OPEN_RECORDS, 0);
  auto fail = [&](const std::string& what) {
    if (problem.empty()) problem = what;
  };
  if (h.semHighWater < 1 || h.semHighWater > int32_t(SEM_RECORDS)) fail("semaphore high-water mark");
  if (h.openHighWater < 1 || h.openHighWater > int32_t(SEM_OPEN_RECORDS)) fail("open high-water mark");
  // The walks below use these marks as index limits, so they must not start with a bad one.
  if (!problem.empty()) {
    hostReleaseMutex(mutex);
    return problem;
  }
  int32_t last = -1;
  for (int32_t i = h.semFreeHead, n = 0; i != -1; i = t->semaphores[i].head, ++n) {
    if (i <= 0 || i >= h.semHighWater || semPlace[i] || n > int32_t(SEM_RECORDS)) {
      fail("semaphore free chain");
      break;
    }
    semPlace[i] = 1;
    last = i;
  }
  // An empty chain leaves last at -1, which the tail must then match.
  if (last != h.semFreeTail) fail("semaphore free tail");
  last = -1;
  for (int32_t o = h.openFreeHead, n = 0; o != -1; o = t->opens[o].next, ++n) {
    if (o <= 0 || o >= h.openHighWater || openPlace[o] || t->opens[o].semaphore != 0 || n > int32_t(SEM_OPEN_RECORDS)) {
      fail("open free chain");
      break;
    }
    openPlace[o] = 1;
    last = o;
  }
  if (last != h.openFreeTail) fail("open free tail");
  for (int32_t i = 1; i < h.semHighWater && problem.empty(); ++i) {
    if (semPlace[i]) continue;
    const SemRecord& s = t->semaphores[i];
    // The handle includes the generation, so an open record naming an earlier use of this slot
    // does not match.
    uint32_t handle = semMakeHandle(uint32_t(i), s.generation);
    // For a chain 3, 5 the previous links must read -1, 3 and the tail must be 5.
    int32_t previous = -1;
    for (int32_t o = s.head, n = 0; o != -1; previous = o, o = t->opens[o].next, ++n) {
      if (o <= 0 || o >= h.openHighWater || openPlace[o] || uint32_t(t->opens[o].semaphore) != handle ||
          t->opens[o].previous != previous || n > int32_t(SEM_OPEN_RECORDS)) {
        fail("chain of semaphore " + std::to_string(i));
        break;
      }
      openPlace[o] = 2;
    }
    if (previous == -1) fail("semaphore " + std::to_string(i) + " neither free nor open");
    else if (s.tail != previous) fail("tail of semaphore " + std::to_string(i));
  }
  for (int32_t o = 1; o < h.openHighWater && problem.empty(); ++o)
    if (!openPlace[o]) fail("open record " + std::to_string(o) + " in no chain");
  hostReleaseMutex(mutex);
  return problem;
}

// The number of open records of a semaphore (0 when it no longer exists).
inline int semOpenRecords(uint32_t handle) {
  SemTable* t = semTableView();
  const SemRecord& s = t->semaphores[semHandleIndex(handle)];
  // A different generation means the slot no longer belongs to this handle.
  if (semMakeHandle(semHandleIndex(handle), s.generation) != handle) return 0;
  int n = 0;
  for (int32_t o = s.head; o > 0 && n < int(SEM_OPEN_RECORDS); o = t->opens[o].next) ++n;
  return n;
}
