// Private memory and probes: DosAllocMem, DosSetMem and DosQueryMem by flags, and CHKPTR on
// writable, read-only, reserved and unmapped ranges, inside and outside the region.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "host/memory.h"
#include "tests/portability/segtables.h"

namespace {

// Runs the private memory calls through tables of arguments and expected return codes, then asks
// DosQueryMem or CHKPTR what state the pages are in. Tests that need pages of differing access
// take bare address space from reserve() and commit parts of it with DosSetMem. The query() and
// probe() helpers pack a call's return code and its output into one struct, without judging the
// code, so refusals can be tested through them as well. Static arrays and a shared segment supply
// ranges that DosAllocMem did not hand out.
constexpr uint32_t kPage = 4096;

struct Query {
  uint32_t rc, length, flags;
};

// The length goes in as the most to describe and comes back as the length of the run found. The
// default sets no practical limit, so what returns is the run's own size.
Query query(const void* address, uint32_t length = 0xFFFFFFFF) {
  Query q = {0, length, 0};
  q.rc = DosQueryMem(address, &q.length, &q.flags);
  return q;
}

// Without PAG_COMMIT the pages only hold their addresses: touching one before DosSetMem commits it
// would fault. The caller frees the block with DosFreeMem.
uint8_t* reserve(uint32_t pages) {
  void* p = nullptr;
  EXPECT_EQ(DosAllocMem(&p, pages * kPage, PAG_READ | PAG_WRITE), 0u);
  return static_cast<uint8_t*>(p);
}

struct Probe {
  uint32_t rc;
  PointerCheckRecord record;
};

// The preset fills all four record fields before the call. With 0 a test sees which flags CHKPTR
// sets, with 1 whether it clears one.
Probe probe(const void* address, uint16_t length, uint16_t preset = 0) {
  Probe p = {0, {preset, preset, preset, preset}};
  p.rc = CHKPTR(address, length, &p.record);
  return p;
}

TEST(PrivateMemory, AllocFlagsAndWhatTheMemoryBecomes) {
  struct Case {
    uint32_t flags, size, rc;
  };
  // Every accepted row names at least one access flag. PAG_COMMIT by itself is refused with 87, as
  // are size 0, an unknown bit and flags that do not belong to private memory.
  const Case cases[] = {
      {PAG_READ | PAG_WRITE | PAG_COMMIT, 10000, 0}, {PAG_READ | PAG_COMMIT | OBJ_TILE, 1, 0},
      {PAG_EXECUTE, 8192, 0},                        {PAG_READ | PAG_GUARD, 4096, 0},
      {PAG_READ | 0x80, 4096, 87},                   {PAG_READ | OBJ_GIVEABLE, 4096, 87},
      {PAG_READ | PAG_DEFAULT, 4096, 87},            {PAG_COMMIT, 4096, 87},
      {PAG_READ | PAG_WRITE, 0, 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    void* p = nullptr;
    ASSERT_EQ(DosAllocMem(&p, c.size, c.flags), c.rc);
    if (c.rc != 0) continue;
    // Rounds up to whole pages: 10000 + 4095 = 14095, divided by 4096 gives 3, so the query must
    // report 12288 bytes. A size of 1 still gives one page.
    uint32_t pages = (c.size + kPage - 1) / kPage;
    Query q = query(p);
    EXPECT_EQ(q.rc, 0u);
    EXPECT_EQ(q.length, pages * kPage);
    if (c.flags & PAG_COMMIT) {
      // Committed is always readable, writable and executable, and reads zero.
      EXPECT_EQ(q.flags, PAG_COMMIT | PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_BASE);
      auto* bytes = static_cast<uint8_t*>(p);
      EXPECT_EQ(bytes[0], 0);
      // Writes the last byte asked for, index 9999 in the third page of the first row. In the
      // second row this also proves that memory asked for as read-only takes a write.
      bytes[c.size - 1] = 1;
    } else {
      EXPECT_EQ(q.flags, PAG_BASE);  // reserved: no access
    }
    EXPECT_EQ(DosFreeMem(p), 0u);
    // The freed address is only passed on as a number and not read. A second free of it is refused
    // with 5.
    EXPECT_EQ(query(p).flags & PAG_FREE, PAG_FREE);
    EXPECT_EQ(DosFreeMem(p), 5u);
  }
  EXPECT_EQ(DosAllocMem(nullptr, 4096, PAG_READ), 87u);
}

TEST(PrivateMemory, SetMemCommitsAndDecommitsWholeRunsOnly) {
  uint8_t* p = reserve(4);
  uint8_t* page1 = p + kPage;
  static uint8_t notOurs[2 * kPage];
  uint32_t base = RegionTables::get().settings->base;
  struct Case {
    const char* what;
    void* address;
    uint32_t size, flags, rc;
  };
  // The rows run in order on the same four pages, so moving one changes the others. Committing 100
  // bytes takes all of page 1, which is why the next commit gets 5. With page 0 still reserved, a
  // two-page range from p then crosses two runs and is refused. The later decommit gives page 1
  // back, and pages 2 and 3 are committed last.
  const Case cases[] = {
      {"flag outside 0x43F", page1, kPage, PAG_COMMIT | PAG_READ | 0x800, 87},
      {"commit without access", page1, kPage, PAG_COMMIT, 87},
      {"decommit with access", page1, kPage, PAG_DECOMMIT | PAG_READ, 87},
      {"decommit with default", page1, kPage, PAG_DECOMMIT | PAG_DEFAULT, 87},
      {"size 0", page1, 0, PAG_COMMIT | PAG_READ, 87},
      {"null address", nullptr, kPage, PAG_COMMIT | PAG_READ, 87},
      {"commit read-only", page1, 100, PAG_COMMIT | PAG_READ, 0},
      {"commit what is committed", page1, kPage, PAG_COMMIT | PAG_READ, 5},
      {"commit across two runs", p, 2 * kPage, PAG_COMMIT | PAG_READ, 5},
      {"decommit what is reserved", p, kPage, PAG_DECOMMIT, 5},
      {"decommit across two runs", p, 2 * kPage, PAG_DECOMMIT, 5},
      {"protection alone", page1, kPage, PAG_READ | PAG_WRITE, 5},
      {"decommit", page1, kPage, PAG_DECOMMIT, 0},
      {"commit with the default protection", p + 2 * kPage, 2 * kPage, PAG_COMMIT | PAG_DEFAULT, 0},
      {"decommit memory of someone else", notOurs, kPage, PAG_DECOMMIT, 5},
      {"anything inside the region", shared(base), kPage, PAG_DECOMMIT, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DosSetMem(c.address, c.size, c.flags), c.rc) << c.what;
  EXPECT_EQ(query(p).flags, PAG_BASE);
  EXPECT_EQ(query(p).length, 2 * kPage);  // page 1 is reserved again
  Query q = query(p + 2 * kPage);
  // Page 2 lies inside the block, so PAG_BASE is absent here although the first page reports it.
  EXPECT_EQ(q.flags, PAG_COMMIT | PAG_READ | PAG_WRITE | PAG_EXECUTE);
  EXPECT_EQ(q.length, 2 * kPage);
  // Ten bytes commit the whole page, this time really read-only, unlike memory committed by
  // DosAllocMem itself.
  EXPECT_EQ(DosSetMem(page1, 10, PAG_COMMIT | PAG_READ), 0u);
  q = query(page1, 5);
  EXPECT_EQ(q.flags, PAG_COMMIT | PAG_READ);
  EXPECT_EQ(q.length, 5u);  // never longer than asked
  EXPECT_EQ(page1[0], 0);   // a decommitted page comes back as zeros
  EXPECT_EQ(DosFreeMem(p), 0u);
}

TEST(PrivateMemory, QueryDescribesWhatIsThere) {
  static const char text[] = "read-only";
  static uint8_t data[kPage];
  RegionTables& t = RegionTables::get();
  uint32_t segment = 0;
  ASSERT_EQ(DosAllocSharedMem(&segment, nullptr, 5000, PAG_READ | PAG_WRITE | OBJ_GIVEABLE), 0u);
  // Unit 500 of the region. The query below expects 12 units from here to the end, so the region
  // spans 512.
  uint32_t unmapped = t.settings->base + 500 * REGION_UNIT;
  // PAG_BASE is masked out because it depends on where the linker puts the object.
  EXPECT_EQ(query(text).flags & ~PAG_BASE, PAG_COMMIT | PAG_READ);
  EXPECT_EQ(query(data).flags & ~PAG_BASE, PAG_COMMIT | PAG_READ | PAG_WRITE);
  EXPECT_EQ(query(reinterpret_cast<void*>(&query)).flags & ~PAG_BASE, PAG_COMMIT | PAG_READ | PAG_EXECUTE);
  Query q = query(shared(segment + 100));
  EXPECT_EQ(q.flags, PAG_COMMIT | PAG_READ | PAG_WRITE | PAG_SHARED | PAG_BASE);
  // 5000 bytes round up to two pages, 8192 bytes, and the query starts 100 bytes in, which leaves
  // 8092.
  EXPECT_EQ(q.length, 8192u - 100);
  q = query(shared(segment + 4096));
  EXPECT_EQ(q.flags, PAG_COMMIT | PAG_READ | PAG_WRITE | PAG_SHARED);
  q = query(shared(segment + 8192));  // the rest of its 64 KB unit is not mapped
  EXPECT_EQ(q.flags, 0u);
  q = query(shared(unmapped));
  EXPECT_EQ(q.flags, 0u);
  EXPECT_EQ(q.length, 12u * REGION_UNIT);  // to the region's end
  EXPECT_EQ(query(data, 0).rc, 87u);
  uint32_t length = 1;
  EXPECT_EQ(DosQueryMem(data, &length, nullptr), 87u);
  EXPECT_EQ(DosFreeMem(shared(segment)), 0u);
  EXPECT_EQ(query(shared(segment)).flags & ~PAG_BASE, 0u);  // once freed, reserved again
}

TEST(PointerProbe, ReportsReadableAndWritableSeparatelyAndNeverClearsAFlag) {
  static const char text[64] = "read-only text";
  // Three pages make the longest probe 12287 bytes, which crosses page borders and still fits the
  // 16-bit length.
  static uint8_t data[3 * kPage];
  uint8_t* mixed = reserve(2);
  ASSERT_EQ(DosSetMem(mixed, kPage, PAG_COMMIT | PAG_READ | PAG_WRITE), 0u);
  ASSERT_EQ(DosSetMem(mixed + kPage, kPage, PAG_COMMIT | PAG_READ), 0u);
  uint8_t* half = reserve(2);
  ASSERT_EQ(DosSetMem(half, kPage, PAG_COMMIT | PAG_READ | PAG_WRITE), 0u);
  uint8_t* reserved = reserve(1);
  const void* gone = reinterpret_cast<const void*>(0x1000);  // below what may ever be mapped
  RegionTables& t = RegionTables::get();
  uint32_t segment = 0;
  ASSERT_EQ(DosAllocSharedMem(&segment, nullptr, 4096, PAG_READ | PAG_WRITE | OBJ_GIVEABLE), 0u);
  uint32_t unmapped = t.settings->base + 400 * REGION_UNIT;
  struct Case {
    const char* what;
    const void* address;
    uint16_t length;
    bool readable, writable;
  };
  // A range is only as good as its weakest page. Starting 8 bytes before a border with length 16
  // puts 8 bytes on each side. In the segment, 4000 + 200 = 4200 runs 104 bytes past its single
  // page. A length of 0 passes even at an unmapped address, since no byte is checked.
  const Case cases[] = {
      {"writable data", data, sizeof data - 1, true, true},
      {"read-only text", text, sizeof text, true, false},
      {"writable page then a read-only one", mixed + kPage - 8, 16, true, false},
      {"reserved page", reserved, 16, false, false},
      {"unmapped page", gone, 1, false, false},
      {"writable page then a reserved one", half + kPage - 8, 16, false, false},
      {"segment mapped here", shared(segment), 4096, true, true},
      {"past the segment's pages", shared(segment + 4000), 200, false, false},
      {"region not mapped here", shared(unmapped), 1, false, false},
      {"no bytes", gone, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Probe p = probe(c.address, c.length);
    // The return code follows writability alone: a readable but read-only range fills in readable
    // and still returns an error.
    EXPECT_EQ(p.rc == 0, c.writable);
    EXPECT_EQ(p.record.readable, c.readable ? 1 : 0);
    EXPECT_EQ(p.record.readableToo, c.readable ? 1 : 0);
    EXPECT_EQ(p.record.writable, c.writable ? 1 : 0);
    EXPECT_EQ(p.record.reserved, 0);
    // The same range again with all flags already 1: they must stay 1 even where the range is not
    // accessible, so a caller has to zero the record first.
    Probe kept = probe(c.address, c.length, 1);
    EXPECT_EQ(kept.rc, p.rc);
    EXPECT_EQ(kept.record.readable, 1);
    EXPECT_EQ(kept.record.writable, 1);
  }
  EXPECT_EQ(text[0], 'r');  // probing changed nothing
  EXPECT_EQ(CHKPTR(data, 1, nullptr), 87u);
  EXPECT_EQ(DosFreeMem(mixed), 0u);
  EXPECT_EQ(DosFreeMem(half), 0u);
  EXPECT_EQ(DosFreeMem(reserved), 0u);
  EXPECT_EQ(DosFreeMem(shared(segment)), 0u);
}

}  // namespace
