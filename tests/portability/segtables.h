// Helpers of the shared memory tests: views of SegmentControl, the use table and the atom
// table as any process of the workstation sees them, a check that the address chain is
// whole, and segprobe children running beside the test.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "host/objects.h"
#include "host/process.h"
#include "host/spawn.h"
#include "portability/atoms.h"
#include "portability/memory.h"
#include "portability/region.h"
#include "tests/support/testchild.h"
#include "tests/support/testenv.h"

inline void* mapNamed(const char* name, uint64_t* size) {
  HostHandle mapping = hostOpenObject(name, HOST_OBJECT_MAPPING);
  return mapping ? hostMapView(mapping, size, nullptr, false) : nullptr;
}

struct RegionTables {
  SegmentRecord* records = nullptr;
  RegionSettings* settings = nullptr;
  int count = 0;
  MappedSegment* uses = nullptr;
  AtomTable* atoms = nullptr;
  HostHandle mutex = HOST_NO_HANDLE;

  RegionTables() {
    uint64_t size = 0;
    auto* view = static_cast<uint8_t*>(mapNamed(REGION_CONTROL_NAME, &size));
    if (view) {
      records = reinterpret_cast<SegmentRecord*>(view);
      settings = reinterpret_cast<RegionSettings*>(view + size - sizeof(RegionSettings));
      count = static_cast<int>((size - sizeof(RegionSettings)) / sizeof(SegmentRecord));
    }
    uses = static_cast<MappedSegment*>(mapNamed(REGION_USES_NAME, &size));
    atoms = static_cast<AtomTable*>(mapNamed(ATOM_TABLE_NAME, &size));
    mutex = hostOpenObject(REGION_MUTEX_NAME, HOST_OBJECT_MUTEX);
  }
  static RegionTables& get() {
    static RegionTables tables;
    return tables;
  }
  // The record of the segment at a shared address, nullptr when none.
  SegmentRecord* segmentAt(uint32_t address) {
    uint32_t start = (address - settings->base) / REGION_UNIT;
    for (int i = 0; i < count; ++i)
      if (records[i].state == SEGMENT_ALLOCATED && records[i].start == start) return &records[i];
    return nullptr;
  }
  // A process's use count of the segment at address (0: none).
  uint32_t useCount(HostPid process, uint32_t address) {
    for (uint32_t i = 0; i < REGION_USE_ENTRIES; ++i)
      if (uses[i].process == process && uses[i].selector == (address >> 16)) return uses[i].useCount;
    return 0;
  }
  int freeBlocks() {
    int n = 0;
    for (int i = 0; i < count; ++i) n += records[i].state == SEGMENT_FREE;
    return n;
  }
};

// "" when the chain from record 0 covers the region in address order with consistent
// links and no two neighbouring free blocks, and every other record is on the spare chain.
inline std::string chainProblems() {
  RegionTables& t = RegionTables::get();
  if (!t.records) return "no control mapping";
  uint32_t units = t.settings->size / REGION_UNIT;
  std::vector<int> seen(t.count, 0);
  uint32_t pos = 0;
  int previous = -1;
  int index = 0;
  if (t.records[0].previous != SEGMENT_NO_PREVIOUS) return "record 0 has a previous";
  for (int guard = 0; index >= 0; ++guard) {
    if (guard > t.count || index >= t.count) return "chain runs wild";
    const SegmentRecord& r = t.records[index];
    if (seen[index]++) return "record twice in the chain";
    if (r.state > SEGMENT_ALLOCATED) return "spare record in the chain";
    if (r.start != pos) return "gap or overlap at unit " + std::to_string(pos);
    if (r.length == 0) return "empty block";
    if (previous >= 0 && r.previous != previous) return "broken previous link";
    if (previous >= 0 && r.state == SEGMENT_FREE && t.records[previous].state == SEGMENT_FREE)
      return "neighbouring free blocks";
    pos += r.length;
    previous = index;
    index = r.next;
  }
  if (pos != units) return "chain ends at unit " + std::to_string(pos);
  int spares = 0;
  for (int s = t.settings->spareHead, guard = 0; s >= 0 && s < t.count; s = t.records[s].next, ++guard) {
    if (guard > t.count || seen[s]++) return "spare chain loops or meets the chain";
    if (t.records[s].state != SEGMENT_SPARE) return "spare chain holds a block";
    ++spares;
  }
  for (int i = 0; i < t.count; ++i)
    if (!seen[i]) return "record " + std::to_string(i) + " is nowhere";
  (void)spares;
  return "";
}

// A segprobe child running beside the test.
struct SegProbe : TestChild {
  explicit SegProbe(std::vector<std::string> args, const char* const* env = nullptr)
      : TestChild("segprobe", std::move(args), env) {}
};

// Runs segprobe to its end; its lines.
inline std::vector<std::string> segProbeRun(std::vector<std::string> args, int* exitCode = nullptr) {
  args.insert(args.begin(), testProgram("segprobe"));
  std::string out;
  int rc = testRun(args, &out);
  if (exitCode) *exitCode = rc;
  else EXPECT_EQ(rc, 0) << out;
  return testLines(out);
}

// A manual-reset event both sides open by name.
inline HostHandle testEvent(const char* name) {
  bool existed = false;
  return hostCreateEvent(name, true, false, &existed);
}

inline std::string hex(uint32_t value) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x", value);
  return buf;
}

inline void* shared(uint32_t address) { return reinterpret_cast<void*>(uintptr_t(address)); }
