// The shared memory region: SegmentControl's blocks (units, first fit, split, merge), the
// segment calls with their uses and errors, and with real processes: one named segment in
// two processes, a give, a holder killed outright or inside the region mutex, and where
// the region goes (registry value, default, free address space, a base that is taken).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "host/eventlog.h"
#include "host/memory.h"
#include "host/registry.h"
#include "portability/memory.h"
#include "portability/semaphores.h"
#include "tests/portability/segtables.h"

namespace {

// Named segments are allocated with this set and unnamed ones need a giveable or gettable bit on
// top: the argument table below expects 87 for this set without a name, and for a name together
// with either bit.
constexpr uint32_t kShared = PAG_READ | PAG_WRITE | PAG_COMMIT;
constexpr uint32_t kGiveable = kShared | OBJ_GIVEABLE;
constexpr uint32_t kGettable = kShared | OBJ_GETTABLE;

// Flags of 0 pick the set that suits the name: kShared with one, kGiveable without. A failed call
// is recorded but does not stop the test, so callers that depend on the address assert on the
// segment afterwards.
uint32_t alloc(uint32_t size, const char* name = nullptr, uint32_t flags = 0) {
  uint32_t address = 0;
  EXPECT_EQ(DosAllocSharedMem(&address, name, size, flags ? flags : name ? kShared : kGiveable), 0u);
  return address;
}

// Turns an address into the index its block has in SegmentRecord::start: base + 0x30000 gives 3
// with 64 KB units. An address below the base would wrap round to a huge index.
uint32_t startUnit(uint32_t address) { return (address - RegionTables::get().settings->base) / REGION_UNIT; }

TEST(SegmentControl, RegionStartsAsOneFreeBlockWithEveryOtherRecordSpare) {
  RegionTables& t = RegionTables::get();
  ASSERT_TRUE(t.records);
  // The unary plus hands the macro a plain value instead of a reference to the field itself.
  EXPECT_EQ(+t.settings->ready, REGION_SETTINGS_READY);
  EXPECT_EQ(+t.settings->size, REGION_DEFAULT_SIZE);
  // One record for each unit: 32 MB / 64 KB = 512. Even a region cut into one-unit blocks has a
  // record for each block.
  EXPECT_EQ(t.count, 512);
  EXPECT_EQ(t.settings->base % REGION_UNIT, 0u);
  // Added in 64 bits, since a region that ends exactly at 4 GB would give 0 in 32 bits and pass
  // for any base.
  EXPECT_LE(uint64_t(t.settings->base) + t.settings->size, 1ull << 32);
  EXPECT_EQ(t.records[0].start, 0);
  EXPECT_EQ(t.records[0].length, 512);
  EXPECT_EQ(t.records[0].state, SEGMENT_FREE);
  EXPECT_EQ(t.records[0].next, -1);
  // Record 0 describes the whole region, so the list of spare records starts at 1 and is linked
  // through the same next field that chains the blocks.
  EXPECT_EQ(t.settings->spareHead, 1);
  EXPECT_EQ(t.records[1].next, 2);
  EXPECT_EQ(t.records[511].state, SEGMENT_SPARE);
  EXPECT_EQ(chainProblems(), "");
}

// Two roundings apply to one size. 65537 bytes take 2 units of address space but map 17 pages,
// 69632 bytes; 196609 is one byte over 3 units, so it takes 4 units and 49 pages, 200704 bytes.
TEST(SharedSegments, SizeTakesWholeUnitsAndItsMappingWholePages) {
  struct Case {
    uint32_t size, units, mapped;
  };
  const Case cases[] = {
      {1, 1, 4096}, {4096, 1, 4096}, {4097, 1, 8192}, {65536, 1, 65536}, {65537, 2, 69632}, {196609, 4, 200704},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    uint32_t a = alloc(c.size);
    SegmentRecord* r = RegionTables::get().segmentAt(a);
    ASSERT_TRUE(r);
    EXPECT_EQ(a % REGION_UNIT, 0u);
    EXPECT_EQ(r->length, c.units);
    EXPECT_EQ(r->byteSize, c.size);
    EXPECT_EQ(r->mapCount, 1);
    EXPECT_EQ(r->flags, 0);
    uint32_t size = 0;
    // The selector is the upper half of the address. That loses nothing because segments start on
    // a 64 KB boundary. The size comes back as it was asked for, not rounded to pages.
    EXPECT_EQ(Dos16SizeSeg(static_cast<uint16_t>(a >> 16), &size), 0u);
    EXPECT_EQ(size, c.size);
    // The length goes in as the largest possible range, so what comes back is bounded by the
    // mapping and not by the request.
    uint32_t length = 0xFFFFFFFF, flags = 0;
    EXPECT_EQ(DosQueryMem(shared(a), &length, &flags), 0u);
    EXPECT_EQ(length, c.mapped);
    EXPECT_EQ(flags, PAG_COMMIT | PAG_READ | PAG_WRITE | PAG_SHARED | PAG_BASE);
    // Freed inside the loop, so each case starts from the same free region and the chain check
    // after the loop expects no leftovers.
    EXPECT_EQ(DosFreeMem(shared(a)), 0u);
  }
  EXPECT_EQ(chainProblems(), "");
}

TEST(SharedSegments, FreeingTheSegmentBetweenTwoFreeBlocksLeavesOneBlockForAllThree) {
  RegionTables& t = RegionTables::get();
  // With the region empty, first fit lays these side by side. The test rests on that adjacency,
  // hence the assertions on b and d; d stays allocated to keep c's hole apart from the free rest.
  uint32_t a = alloc(65536), b = alloc(65536), c = alloc(65536), d = alloc(65536);
  ASSERT_EQ(startUnit(b), startUnit(a) + 1);
  ASSERT_EQ(startUnit(d), startUnit(c) + 1);
  EXPECT_EQ(DosFreeMem(shared(a)), 0u);
  EXPECT_EQ(DosFreeMem(shared(c)), 0u);
  EXPECT_EQ(t.freeBlocks(), 3);  // a, c and the rest of the region
  // b has a free neighbour on both sides, so this free has to join in both directions: three free
  // blocks become two, one of 3 units at a's start and the rest after d.
  EXPECT_EQ(DosFreeMem(shared(b)), 0u);
  EXPECT_EQ(t.freeBlocks(), 2);
  const SegmentRecord* merged = nullptr;
  // Scans the whole record array by state and start, so the test does not depend on which of the
  // three records survives the merge.
  for (int i = 0; i < t.count; ++i)
    if (t.records[i].state == SEGMENT_FREE && t.records[i].start == startUnit(a)) merged = &t.records[i];
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->length, 3);
  // next is an index into records. It is a valid one here because d, still in use, follows the
  // merged block.
  EXPECT_EQ(t.records[merged->next].start, startUnit(d));
  EXPECT_EQ(chainProblems(), "");
  // d now lies between the merged block and the rest, so the region closes up into a single block,
  // described by record 0 again as at the start.
  EXPECT_EQ(DosFreeMem(shared(d)), 0u);
  EXPECT_EQ(t.freeBlocks(), 1);
  EXPECT_EQ(t.records[0].length, 512);
  EXPECT_EQ(chainProblems(), "");
}

// With a, b and c in units 0, 1 and 2, freeing b leaves a hole of one unit. The two-unit request
// has to skip it and start at unit 3; the 100-byte request then takes the hole, since it is lower
// than the free rest.
TEST(SharedSegments, FirstFitTakesTheLowestFreeBlockLargeEnough) {
  uint32_t a = alloc(65536), b = alloc(65536), c = alloc(65536);
  EXPECT_EQ(DosFreeMem(shared(b)), 0u);
  uint32_t two = alloc(2 * 65536);  // does not fit the hole b left
  EXPECT_EQ(startUnit(two), startUnit(c) + 1);
  uint32_t one = alloc(100);
  EXPECT_EQ(one, b);
  EXPECT_EQ(chainProblems(), "");
  for (uint32_t s : {a, c, two, one}) EXPECT_EQ(DosFreeMem(shared(s)), 0u);
  EXPECT_EQ(chainProblems(), "");
}

// Reused units must not show the previous owner's bytes. The non-zero fill makes stale memory
// visible, and the equal size makes first fit return the same address.
TEST(SharedSegments, AFreedSegmentReadsAsZeroWhenItsUnitsAreAllocatedAgain) {
  uint32_t a = alloc(3 * 4096);
  memset(shared(a), 0xAB, 3 * 4096);
  EXPECT_EQ(DosFreeMem(shared(a)), 0u);
  uint32_t again = alloc(3 * 4096);
  // Without the same address the comparison below would look at memory that was never filled and
  // prove nothing.
  ASSERT_EQ(again, a);
  std::vector<uint8_t> zero(3 * 4096, 0);
  EXPECT_EQ(memcmp(shared(again), zero.data(), zero.size()), 0);
  EXPECT_EQ(DosFreeMem(shared(again)), 0u);
}

// An unnamed get by a process that already has the segment adds no use, so one free releases it
// and the next one gives 5. Named gets behave differently, as the next test shows.
TEST(SharedSegments, GetOfASegmentAlreadyMappedChangesNothing) {
  RegionTables& t = RegionTables::get();
  uint32_t a = alloc(5000, nullptr, kGettable);
  EXPECT_EQ(DosGetSharedMem(a, PAG_READ | PAG_WRITE), 0u);
  EXPECT_EQ(t.useCount(hostSelfPid(), a), 1u);
  EXPECT_EQ(t.segmentAt(a)->mapCount, 1);
  EXPECT_EQ(DosFreeMem(shared(a)), 0u);
  EXPECT_EQ(t.segmentAt(a), nullptr);
  EXPECT_EQ(DosFreeMem(shared(a)), 5u);
}

// The allocation is one use and each of the two named gets adds another, so three frees are
// needed. mapCount stays 1 throughout the gets because it counts the processes that map the
// segment, not their uses.
TEST(SharedSegments, EachNamedGetCountsAUseThatNeedsItsOwnFree) {
  RegionTables& t = RegionTables::get();
  uint32_t a = alloc(70000, "\\SHAREMEM\\COUNTED.ORV");
  uint32_t got = 0;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(DosGetNamedSharedMem(&got, "\\SHAREMEM\\COUNTED.ORV", PAG_READ), 0u);
    EXPECT_EQ(got, a);
  }
  EXPECT_EQ(t.useCount(hostSelfPid(), a), 3u);
  EXPECT_EQ(t.segmentAt(a)->mapCount, 1);
  EXPECT_EQ(DosFreeMem(shared(a)), 0u);
  EXPECT_EQ(DosFreeMem(shared(a)), 0u);
  // Two of three uses are gone and the segment must still be there; asserted so that the last free
  // is known to be the one that removes it.
  ASSERT_TRUE(t.segmentAt(a));
  EXPECT_EQ(DosFreeMem(shared(a)), 0u);
  EXPECT_EQ(t.segmentAt(a), nullptr);
  EXPECT_EQ(DosGetNamedSharedMem(&got, "\\SHAREMEM\\COUNTED.ORV", PAG_READ), 2u);  // the name went with it
  EXPECT_EQ(DosFreeMem(shared(a)), 5u);
}

// Each row is one call with one thing wrong and the code it must return. The two segments and the
// semaphore stay open for the whole table, because rows refer to them as valid or as the wrong
// kind of target.
TEST(SharedSegments, BadArgumentsAndUnknownSegmentsGiveTheirCodes) {
  uint32_t named = alloc(100, "\\SHAREMEM\\ARGS.ORV");
  uint32_t unnamed = alloc(100, nullptr, kGettable);
  HEV sem = 0;
  ASSERT_EQ(DosCreateEventSem("\\SEM32\\ARGS", &sem, 0, 0), 0u);  // a name that is no segment
  // Unit 300 of 512 is inside the region but far above the two small segments, which first fit
  // puts at the bottom. It therefore stands for an address that is in range yet belongs to no
  // segment.
  uint32_t free = RegionTables::get().settings->base + 300 * REGION_UNIT;
  uint32_t out = 0, size = 0;
  int local = 0;
  struct Case {
    const char* what;
    // The lambdas capture by reference and run in the loop below, so they see the values that out,
    // size and the addresses have at that moment.
    std::function<uint32_t()> call;
    uint32_t expected;
  };
  // 87 is for malformed arguments, 5 for a target the caller may not use, 2 for an unknown name,
  // 123 for a name of another kind and 183 for one already taken. The 33 MB request gives 8
  // because the whole region holds 32 MB.
  const Case cases[] = {
      {"alloc flag outside 0x35F", [&] { return DosAllocSharedMem(&out, nullptr, 10, kGiveable | 0x800); }, 87},
      {"alloc without access", [&] { return DosAllocSharedMem(&out, nullptr, 10, PAG_COMMIT | OBJ_GIVEABLE); }, 87},
      {"alloc size 0", [&] { return DosAllocSharedMem(&out, nullptr, 0, kGiveable); }, 87},
      {"alloc named giveable", [&] { return DosAllocSharedMem(&out, "\\SHAREMEM\\X", 10, kGiveable); }, 87},
      {"alloc named gettable", [&] { return DosAllocSharedMem(&out, "\\SHAREMEM\\X", 10, kGettable); }, 87},
      {"alloc unnamed private", [&] { return DosAllocSharedMem(&out, nullptr, 10, kShared); }, 87},
      {"alloc no output", [&] { return DosAllocSharedMem(nullptr, nullptr, 10, kGiveable); }, 87},
      {"alloc larger than the region", [&] { return DosAllocSharedMem(&out, nullptr, 33u << 20, kGiveable); }, 8},
      {"alloc name taken", [&] { return DosAllocSharedMem(&out, "\\SHAREMEM\\ARGS.ORV", 10, kShared); }, 183},
      {"give flags 16", [&] { return DosGiveSharedMem(unnamed, hostSelfPid(), 16); }, 87},
      {"give without access", [&] { return DosGiveSharedMem(unnamed, hostSelfPid(), 0x8); }, 87},
      {"give named", [&] { return DosGiveSharedMem(named, hostSelfPid(), PAG_READ); }, 5},
      {"give a free block", [&] { return DosGiveSharedMem(free, hostSelfPid(), PAG_READ); }, 5},
      {"give to pid 0", [&] { return DosGiveSharedMem(unnamed, 0, PAG_READ); }, 5},
      {"give to no process", [&] { return DosGiveSharedMem(unnamed, 0xFFF0, PAG_READ); }, 5},
      {"get flags 0", [&] { return DosGetSharedMem(unnamed, 0); }, 87},
      {"get named", [&] { return DosGetSharedMem(named, PAG_READ); }, 5},
      {"get outside the region", [&] { return DosGetSharedMem(0x1000, PAG_READ); }, 5},
      {"get a free block", [&] { return DosGetSharedMem(free, PAG_READ); }, 5},
      {"getnamed flags 16", [&] { return DosGetNamedSharedMem(&out, "\\SHAREMEM\\ARGS.ORV", 16); }, 87},
      {"getnamed unknown", [&] { return DosGetNamedSharedMem(&out, "\\SHAREMEM\\NONE", PAG_READ); }, 2},
      {"getnamed case differs", [&] { return DosGetNamedSharedMem(&out, "\\sharemem\\args.orv", PAG_READ); }, 2},
      {"getnamed a semaphore's name", [&] { return DosGetNamedSharedMem(&out, "\\SEM32\\ARGS", PAG_READ); }, 123},
      {"getnamed null name", [&] { return DosGetNamedSharedMem(&out, nullptr, PAG_READ); }, 87},
      {"free a stack address", [&] { return DosFreeMem(&local); }, 5},
      {"free a free block", [&] { return DosFreeMem(shared(free)); }, 5},
      {"size of a free block", [&] { return Dos16SizeSeg(static_cast<uint16_t>(free >> 16), &size); }, 5},
      {"size outside the region", [&] { return Dos16SizeSeg(1, &size); }, 5},
  };
  for (const Case& c : cases) {
    out = 0x12345678;
    EXPECT_EQ(c.call(), c.expected) << c.what;
  }
  // A marker value, so that the 0 checked below must have been written by the failing call itself.
  out = 0x12345678;
  EXPECT_EQ(DosGetNamedSharedMem(&out, "\\SHAREMEM\\NONE", PAG_READ), 2u);
  EXPECT_EQ(out, 0u);  // set to 0 before the name is looked up
  EXPECT_EQ(DosCloseEventSem(sem), 0u);
  EXPECT_EQ(DosFreeMem(shared(named)), 0u);
  EXPECT_EQ(DosFreeMem(shared(unnamed)), 0u);
  EXPECT_EQ(chainProblems(), "");
}

// ---- with other processes --------------------------------------------------------------------

TEST(SharedSegmentsAcrossProcesses, BothSeeANamedSegmentAtOneAddressAndASecondAllocGives183) {
  uint32_t a = alloc(100000, "\\SHAREMEM\\TWIN.ORV");
  auto* bytes = static_cast<uint8_t*>(shared(a));
  // The product is cut to a byte, so the pattern repeats after 256 bytes and neighbouring bytes
  // differ.
  for (int i = 0; i < 100000; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  uint32_t sum = 0;
  // The sum depends on byte order and wraps in 32 bits; the probe's sum step has to compute the
  // same one for the lines to match.
  for (int i = 0; i < 100000; ++i) sum = sum * 31 + bytes[i];
  // "cur" in the probe's steps is the segment it last obtained. The refused alloc does not change
  // it, so both frees aim at TWIN. 19 is READ 1 + WRITE 2 + COMMIT 16, the same as kShared.
  auto lines = segProbeRun({"getnamed", "\\SHAREMEM\\TWIN.ORV", "3", "sum", "cur", "100000", "alloc",
                            "\\SHAREMEM\\TWIN.ORV", "100", "19", "free", "cur", "free", "cur"});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "getnamed 0 " + hex(a));
  EXPECT_EQ(lines[1], "sum " + hex(sum));
  EXPECT_EQ(lines[2], "alloc 183 0");
  EXPECT_EQ(lines[3], "free 0");
  // The child held one use, from its getnamed, as the refused alloc added none. Its second free
  // gives 5 although the segment still lives in this process.
  EXPECT_EQ(lines[4], "free 5");
  EXPECT_EQ(RegionTables::get().segmentAt(a)->mapCount, 1);
  // And the other way round: a segment the child made, seen here until the child frees it.
  lines = segProbeRun({"alloc", "\\SHAREMEM\\CHILD.ORV", "4096", "19", "fill", "cur", "90", "4096", "pid"});
  EXPECT_EQ(lines[0].substr(0, 8), "alloc 0 ");
  uint32_t got = 0;
  EXPECT_EQ(DosGetNamedSharedMem(&got, "\\SHAREMEM\\CHILD.ORV", PAG_READ), 2u);  // gone with the child
  EXPECT_EQ(DosFreeMem(shared(a)), 0u);
}

// The two events fix the order: the child tries to free a segment it does not have, reports its
// pid and waits; this process gives the segment and drops its own use; only then may the child
// read and free it.
TEST(SharedSegmentsAcrossProcesses, AGiveLetsALiveTargetUseAndFreeTheSegment) {
  std::string file = testRunDir() + "/give.out";
  HostHandle ready = testEvent("segprobe.ready"), go = testEvent("segprobe.go");
  uint32_t a = alloc(8192);
  memset(shared(a), 0x5A, 8192);
  SegProbe child({"out", file, "free", hex(a), "pid", "post", "segprobe.ready", "wait", "segprobe.go",
                  "sum", hex(a), "16", "free", hex(a), "free", hex(a)});
  ASSERT_EQ(hostWaitObject(ready, -1), 0u);
  auto lines = testLines(testReadFile(file));
  // The child is still running and its line for the post step may not be written yet, so two lines
  // are the most that can be required here.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "free 5");  // not its segment yet
  // The line reads "pid N"; the first four characters are skipped.
  uint32_t pid = static_cast<uint32_t>(std::stoul(lines[1].substr(4)));
  EXPECT_EQ(DosGiveSharedMem(a, pid, PAG_READ | PAG_WRITE), 0u);
  // The give itself maps the segment in the target and counts a use for it, with no call needed
  // from the target.
  EXPECT_EQ(RegionTables::get().segmentAt(a)->mapCount, 2);
  EXPECT_EQ(DosGiveSharedMem(a, pid, PAG_READ), 0u);  // already mapped there: no change
  EXPECT_EQ(RegionTables::get().useCount(static_cast<HostPid>(pid), a), 1u);
  EXPECT_EQ(DosFreeMem(shared(a)), 0u);  // the target's use keeps it
  ASSERT_TRUE(RegionTables::get().segmentAt(a));
  // Set only after this process has freed the segment, so the child's sum reads memory that its
  // creator has already let go.
  hostSetEvent(go);
  EXPECT_EQ(child.finish(), 0);
  lines = testLines(testReadFile(file));
  // One line for each step after "out": free, pid, post, wait, sum, free, free. That puts the sum
  // at index 4.
  ASSERT_EQ(lines.size(), 7u);
  uint32_t sum = 0;
  for (int i = 0; i < 16; ++i) sum = sum * 31 + 0x5A;
  EXPECT_EQ(lines[4], "sum " + hex(sum));
  EXPECT_EQ(lines[5], "free 0");
  EXPECT_EQ(lines[6], "free 5");
  EXPECT_EQ(RegionTables::get().segmentAt(a), nullptr);  // the target's free was the last
  // The target is gone now: a give to it fails.
  uint32_t b = alloc(100);
  // The pid is still a well-formed number but its process has ended. The refused give must leave
  // no use behind, so the single free after it is enough.
  EXPECT_EQ(DosGiveSharedMem(b, pid, PAG_READ), 5u);
  EXPECT_EQ(DosFreeMem(shared(b)), 0u);
  hostCloseHandle(ready);
  hostCloseHandle(go);
}

// The child holds an unnamed segment once and a named one twice, then hangs until it is killed, so
// it never frees anything itself. The named segment must vanish with both uses, the unnamed one
// must survive through this process's use.
TEST(SharedSegmentsAcrossProcesses, TheUsesOfAKilledProcessAreReaped) {
  std::string file = testRunDir() + "/doomed.out";
  HostHandle ready = testEvent("segprobe.ready");
  SegProbe child({"out", file, "alloc", "-", "65537", "275", "alloc", "\\SHAREMEM\\DOOMED.ORV", "200000", "19",
                  "getnamed", "\\SHAREMEM\\DOOMED.ORV", "1", "pid", "post", "segprobe.ready", "hang"});
  ASSERT_EQ(hostWaitObject(ready, -1), 0u);
  auto lines = testLines(testReadFile(file));  // the post's own line may still be coming
  ASSERT_GE(lines.size(), 4u);
  // The line is "alloc 0 " followed by the address in hex, so the address starts at character 8.
  uint32_t unnamed = static_cast<uint32_t>(std::stoul(lines[0].substr(8), nullptr, 16));
  uint32_t named = static_cast<uint32_t>(std::stoul(lines[1].substr(8), nullptr, 16));
  HostPid pid = static_cast<HostPid>(std::stoul(lines[3].substr(4)));
  RegionTables& t = RegionTables::get();
  EXPECT_EQ(t.useCount(pid, named), 2u);
  // Has to come before the kill: once the child's uses are reaped, a segment with no other user is
  // gone.
  EXPECT_EQ(DosGetSharedMem(unnamed, PAG_READ), 0u);  // this process keeps that one alive
  child.kill();
  // Reaps explicitly, so the checks below do not depend on some later call noticing the dead
  // process.
  hostReapDead();
  EXPECT_EQ(t.segmentAt(named), nullptr);
  uint32_t got = 0;
  EXPECT_EQ(DosGetNamedSharedMem(&got, "\\SHAREMEM\\DOOMED.ORV", PAG_READ), 2u);
  ASSERT_TRUE(t.segmentAt(unnamed));
  EXPECT_EQ(t.segmentAt(unnamed)->mapCount, 1);
  EXPECT_EQ(t.useCount(pid, unnamed), 0u);
  // useCount looks at one segment at a time; this goes through the whole use table, so an entry
  // left over for any other segment would show as well.
  for (uint32_t i = 0; i < REGION_USE_ENTRIES; ++i) EXPECT_NE(t.uses[i].process, pid);
  EXPECT_EQ(DosFreeMem(shared(unnamed)), 0u);
  EXPECT_EQ(t.freeBlocks(), 1);
  EXPECT_EQ(chainProblems(), "");
  hostCloseHandle(ready);
}

// Covers two effects of such a death: the mutex must become available again, and the half-changed
// block chain must be put right from what is still known, without losing the segments of live
// processes.
TEST(SharedSegmentsAcrossProcesses, AHolderKilledInsideTheRegionMutexBlocksNoLaterLoad) {
  uint32_t kept = alloc(65536);
  HostHandle ready = testEvent("segprobe.ready");
  SegProbe holder({"lock", REGION_MUTEX_NAME, "gap", "post", "segprobe.ready", "hang"});
  ASSERT_EQ(hostWaitObject(ready, -1), 0u);
  // This returns while the holder hangs inside the mutex, so the check itself reads the tables
  // without taking it.
  EXPECT_NE(chainProblems(), "");  // the holder left a change half done
  holder.kill();
  // A new process has to load, allocate and free with the chain broken as the killed holder left
  // it. 275 is kShared's 19 plus the 256 bit, for an unnamed segment.
  auto lines = segProbeRun({"alloc", "-", "65536", "275", "free", "cur"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 8), "alloc 0 ");
  EXPECT_EQ(lines[1], "free 0");
  EXPECT_EQ(chainProblems(), "");
  ASSERT_TRUE(RegionTables::get().segmentAt(kept));  // what the live process holds survives
  EXPECT_EQ(DosFreeMem(shared(kept)), 0u);
  EXPECT_EQ(RegionTables::get().freeBlocks(), 1);
  hostCloseHandle(ready);
}

// A check that an address lies in a mapped segment reads the tables without their mutex:
// it answers while another process holds the mutex (and would answer only after it, if ever).
TEST(SharedSegmentsAcrossProcesses, AnAddressIsCheckedWhileAnotherProcessHoldsTheRegionMutex) {
  uint32_t kept = alloc(4096);
  HostHandle ready = testEvent("segprobe.ready");
  SegProbe holder({"lock", REGION_MUTEX_NAME, "post", "segprobe.ready", "hang"});
  ASSERT_EQ(hostWaitObject(ready, -1), 0u);
  auto check = [](uint32_t address, uint16_t length) {
    // A thread of its own for each check, so that one stuck on the mutex shows up as a timeout
    // instead of hanging the test.
    return std::async(std::launch::async, [address, length] {
      PointerCheckRecord record{};
      return CHKPTR(shared(address), length, &record) == 0 && record.readable == 1;
    });
  };
  // The second range starts inside the segment but runs to offset 4200, past its 4096 bytes, so
  // the answer must be no although its first byte is readable.
  auto inside = check(kept, 4096), past = check(kept + 4000, 200);
  bool answered = inside.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                  past.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Killed before get() is called: if a check were waiting for the mutex, the holder's death would
  // release it, whereas get() or the future's destructor would otherwise wait without end.
  holder.kill();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(inside.get());
  EXPECT_FALSE(past.get());
  EXPECT_EQ(DosFreeMem(shared(kept)), 0u);
  hostCloseHandle(ready);
}

// ---- where the region lies -------------------------------------------------------------------

// Segments and semaphores keep their names in one atom table: neither kind may take over,
// or delete at its close, a name the other kind holds in another process.
TEST(SharedSegmentsAcrossProcesses, ANameHeldByOneKindIsRefusedToTheOtherAndStaysWhole) {
  struct Case {
    const char* holder;             // what this process holds under the name
    std::vector<std::string> steps;  // the child's steps; NAME stands for the name
    std::vector<std::string> expected;  // ADDR: the holder's address; a final * ends a prefix
  };
  // A semaphore call on a segment's name gives 285 for create and 187 for open; a segment call on
  // a semaphore's name gives 183 for alloc and 123 for get. Steps that follow a refusal show that
  // the name still serves its real kind.
  const Case cases[] = {
      {"segment", {"semcreate", "mutex", "NAME", "semopen", "mutex", "NAME", "getnamed", "NAME", "3", "free", "cur"},
       {"semcreate 285 0", "semopen 187 0", "getnamed 0 ADDR", "free 0"}},
      {"segment", {"semcreate", "event", "NAME", "alloc", "\\SHAREMEM\\LATER.ORV", "4096", "19", "getnamed", "NAME", "3"},
       {"semcreate 285 0", "alloc 0 *", "getnamed 0 ADDR"}},
      {"mutex", {"alloc", "NAME", "4096", "19", "getnamed", "NAME", "3", "semopen", "mutex", "NAME"},
       {"alloc 183 0", "getnamed 123 0", "semopen 0 0"}},
      {"event", {"alloc", "NAME", "65536", "19", "semopen", "event", "NAME", "semcreate", "event", "NAME"},
       {"alloc 183 0", "semopen 0 0", "semcreate 285 0"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh name for each case, so nothing left from one case can decide the next.
    std::string name = "\\SHAREMEM\\KINDS" + std::to_string(n++) + ".ORV";
    std::string holder = c.holder;
    uint32_t address = 0, h = 0;
    if (holder == "segment") address = alloc(8192, name.c_str());
    else if (holder == "mutex") ASSERT_EQ(DosCreateMutexSem(name.c_str(), &h, 0, 0), 0u);
    else ASSERT_EQ(DosCreateEventSem(name.c_str(), &h, 0, 0), 0u);
    std::vector<std::string> steps;
    for (const std::string& step : c.steps) steps.push_back(step == "NAME" ? name : step);
    auto lines = segProbeRun(steps);
    ASSERT_EQ(lines.size(), c.expected.size()) << holder << " " << name;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string want = c.expected[i];
      // ADDR occurs only in the segment cases; for the other holders address stays 0.
      if (auto at = want.find("ADDR"); at != std::string::npos) want.replace(at, 4, hex(address));
      // "alloc 0 *" compares the first 8 characters only, because the address of the child's new
      // segment is not fixed by the test.
      if (want.back() == '*') EXPECT_EQ(lines[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1));
      else EXPECT_EQ(lines[i], want) << holder << " " << name << " step " << i;
    }
    // The holder's name still leads to it here, after the child's closes and its end.
    if (holder == "segment") {
      // The get adds a second use of the same address, which is why two frees follow.
      uint32_t got = 0;
      EXPECT_EQ(DosGetNamedSharedMem(&got, name.c_str(), PAG_READ), 0u);
      EXPECT_EQ(got, address);
      EXPECT_EQ(DosFreeMem(shared(got)), 0u);
      EXPECT_EQ(DosFreeMem(shared(address)), 0u);
      continue;
    }
    bool mutex = holder == "mutex";
    uint32_t again = 0;
    // The open returns the handle the create gave and counts once more, so the loop below closes
    // the same handle twice.
    EXPECT_EQ(mutex ? DosOpenMutexSem(name.c_str(), &again) : DosOpenEventSem(name.c_str(), &again), 0u);
    EXPECT_EQ(again, h);
    for (int close = 0; close < 2; ++close)
      EXPECT_EQ(mutex ? DosCloseMutexSem(h) : DosCloseEventSem(h), 0u);
  }
  EXPECT_EQ(chainProblems(), "");
}

// Runs segprobe in a namespace of its own (its own creator), with extra environment.
std::vector<std::string> runInFreshNamespace(const std::vector<std::string>& args, int* exitCode,
                                             const std::vector<std::string>& extra = {}) {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char dir[] = "/dev/shm/orv-test-region-XXXXXX";
  EXPECT_TRUE(mkdtemp(dir));
  // The inherited ORV_RUNDIR is left out before the new one is added; with two entries, the one
  // that counts would depend on how the child searches its environment.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "ORV_RUNDIR=", 11) != 0) env.push_back(*e);
  env.push_back(std::string("ORV_RUNDIR=") + dir);
  for (auto& e : extra) env.push_back(e);
  // Built only after env is complete: growing env could move its strings and leave these pointers
  // dangling.
  std::vector<const char*> envp;
  for (auto& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  std::string file = std::string(dir) + ".out";
  std::vector<std::string> full = {"out", file};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<std::string> lines;
  {
    // The inner block ends the probe object's life before its directory is removed. The output
    // file lies beside that directory, not in it.
    SegProbe child(full, envp.data());
    *exitCode = child.finish();
    lines = testLines(testReadFile(file));
  }
  // With an error code the removals report a failure here instead of throwing, so a failed cleanup
  // does not fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove(file, ec);
  return lines;
}

const char* kHklm = "HKEY_LOCAL_MACHINE";

// Three states of the key: without the value and with a value of the wrong size the base is
// 0x50000000, with a 4-byte value it is that value. Each run needs a fresh namespace, because a
// region that already exists keeps the base it was created with.
TEST(RegionBase, TheRegistryValueElseTheDefaultBase) {
  ASSERT_EQ(hostRegCreateKey(kHklm, REGION_REGISTRY_KEY), 0u);
  int rc = -1;
  auto lines = runInFreshNamespace({"base"}, &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "base 50000000 2000000");  // key without the value
  uint32_t value = 0x40000000;
  ASSERT_EQ(hostRegSetValue(kHklm, REGION_REGISTRY_KEY, REGION_REGISTRY_VALUE, HOST_REG_DWORD, &value, 4), 0u);
  lines = runInFreshNamespace({"base", "alloc", "-", "100", "275"}, &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "base 40000000 2000000");
  // The first segment of a new region lies in unit 0, so its address is the base itself. This
  // shows that the configured base is really used and not just reported.
  EXPECT_EQ(lines[1], "alloc 0 40000000");
  uint8_t wrong[2] = {0, 0x40};  // a value that is not 4 bytes is unreadable as a base
  ASSERT_EQ(hostRegSetValue(kHklm, REGION_REGISTRY_KEY, REGION_REGISTRY_VALUE, HOST_REG_BINARY, wrong, 2), 0u);
  lines = runInFreshNamespace({"base"}, &rc);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "base 50000000 2000000");
  // Must be removed again, since the next test starts by asserting that the key does not exist.
  EXPECT_EQ(hostRegDeleteKey(kHklm, REGION_REGISTRY_KEY), 0u);
}

TEST(RegionBase, WithoutTheKeyTheRegionEnds32MBBelowTheTopOfAFreeBlock) {
  ASSERT_FALSE(hostRegKeyExists(kHklm, REGION_REGISTRY_KEY));
  int rc = -1;
  auto lines = runInFreshNamespace({"base"}, &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(lines.size(), 1u);
  uint32_t base = 0, size = 0;
  ASSERT_EQ(sscanf(lines[0].c_str(), "base %x %x", &base, &size), 2);
  EXPECT_EQ(size, REGION_DEFAULT_SIZE);
  EXPECT_EQ(base % REGION_UNIT, 0u);
  // This process was made the same way (its workstation has no key either): the 32 MB
  // above its region are free and end at 2 GB (where a Java VM's heap may begin) or where
  // something else is mapped.
  RegionTables& t = RegionTables::get();
  uint64_t end = uint64_t(t.settings->base) + t.settings->size;
  // Asks about the address just past the region, so info describes the free block between the
  // region and whatever lies above it.
  HostMemInfo info;
  ASSERT_EQ(hostMemQuery(reinterpret_cast<void*>(end), &info), 0u);
  EXPECT_EQ(info.state, HOST_MEM_FREE);
  uint64_t top = std::min<uint64_t>(info.baseAddress + info.regionSize, 1ull << 31);
  // If the free block ends at 0x7FFF5000, 64 MB below that is 0x7BFF5000, rounded down to a base
  // of 0x7BFF0000; the region ends at 0x7DFF0000 and 0x5000 is left over. The subtraction is
  // unsigned, so a gap smaller than 32 MB wraps to a huge number and fails too.
  EXPECT_LT(top - end - (32u << 20), uint64_t(REGION_UNIT));  // 64 KB rounding of the base
}

TEST(RegionBase, AProcessWhoseBaseIsTakenFailsToLoadAfterTheEventLogEntry) {
  uint32_t base = RegionTables::get().settings->base;
  std::vector<std::string> env;
  std::string occupy = "SEGPROBE_OCCUPY=" + hex(base);
  std::vector<const char*> envp;
  // The environment is passed on whole, ORV_RUNDIR included, so the child joins this process's
  // namespace, where the region's base is already settled. The added variable makes the probe
  // occupy that very address first.
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(occupy.c_str());
  envp.push_back(nullptr);
  SegProbe child({"pid"}, envp.data());
  // The child fails while loading, so its "pid" step is not what decides the exit code.
  EXPECT_EQ(child.finish(), 1);
  std::string log = testReadFile(hostEventLogPath());
  EXPECT_NE(log.find("Shared Memory Cannot Be Allocated as the Address is already in use in this process"),
            std::string::npos);
  EXPECT_NE(log.find("ZAVEL"), std::string::npos);
  // The failed load left nothing behind: the region serves the next process.
  auto lines = segProbeRun({"alloc", "-", "100", "275", "free", "cur"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "free 0");
}

}  // namespace
