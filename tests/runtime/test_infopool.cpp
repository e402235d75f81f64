// The InfoPool as the supervisor creates it: every field at its documented offset and
// width, the initial values and semaphores of a real pool, the same bytes at the same
// address in a second process, one pool per workstation, a new load stamp every load, and a
// reload that waits until no holder of the earlier load's pool mutex is inside.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "portability/memory.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "supervisor/infopool_create.h"
#include "tests/support/testenv.h"

namespace {

// One row of the layout check. It holds what the compiler gives for a member next to the number
// written by hand, so a test can compare the two and name the member that moved.
struct Field {
  const char* name;
  size_t offset, width, documentedOffset, documentedWidth;
};
// Builds one row from a single mention of the member. FIELD(ServerEntry, link, 16, 1) becomes
// "ServerEntry.link", its real offset, its real width, then 16 and 1. The sizeof names the member
// through its type and is not evaluated, so no object is needed.
#define FIELD(type, member, offset, width) \
  {#type "." #member, offsetof(type, member), sizeof(type::member), offset, width}

TEST(InfoPoolLayout, EveryFieldAtItsOffsetWithItsWidth) {
  // The rows within each type run without a gap: each expected offset is the one before plus its
  // width. For example, servers begins at 29 and takes 100 * 43 = 4300 bytes, which puts
  // workstationCount at 4329. A field inserted, widened or padded therefore shows up in every row
  // after it. Table widths are written as count times entry size, so a change of either is caught.
  const Field fields[] = {
      FIELD(InfoPool, poolMutex, 0, 4),          FIELD(InfoPool, endEvent, 4, 4),
      FIELD(InfoPool, loaded, 8, 1),             FIELD(InfoPool, workstationId, 9, 2),
      FIELD(InfoPool, supervisorQueue, 11, 4),   FIELD(InfoPool, lanRouter, 15, 2),
      FIELD(InfoPool, otherRouter, 17, 2),       FIELD(InfoPool, sequence, 19, 2),
      FIELD(InfoPool, loadStamp, 21, 4),         FIELD(InfoPool, activeCount, 25, 2),
      FIELD(InfoPool, serverCapacity, 27, 2),    FIELD(InfoPool, servers, 29, 100 * 43),
      FIELD(InfoPool, workstationCount, 4329, 2), FIELD(InfoPool, workstations, 4331, 250 * 6),
      FIELD(InfoPool, defaultTimeout, 5831, 2),  FIELD(InfoPool, wakeChar, 5833, 1),
      FIELD(InfoPool, wakeScan, 5834, 1),        FIELD(InfoPool, stopping, 5835, 1),
      FIELD(InfoPool, optionC, 5836, 4),         FIELD(InfoPool, optionP, 5840, 4),
      FIELD(InfoPool, traceLevel, 5844, 2),      FIELD(InfoPool, lanOptions, 5846, 10),
      FIELD(InfoPool, managerFilter, 5856, 2),   FIELD(InfoPool, managerId, 5858, 8),
      FIELD(InfoPool, managerOptions, 5866, 10), FIELD(InfoPool, elementCount, 5876, 4),
      FIELD(InfoPool, suffix, 5880, 8),          FIELD(InfoPool, routerElementFirst, 5888, 4),
      FIELD(InfoPool, nextRouterElement, 5892, 4), FIELD(InfoPool, nextRequesterElement, 5896, 4),
      FIELD(InfoPool, unused1, 5900, 4),         FIELD(InfoPool, aliasCount, 5904, 2),
      FIELD(InfoPool, aliases, 5906, 100 * 20),  FIELD(InfoPool, bufferMutex, 7906, 4),
      FIELD(InfoPool, bufferUseCount, 7910, 4),  FIELD(InfoPool, bufferReserved, 7914, 1),
      FIELD(InfoPool, unused2, 7915, 2),         FIELD(InfoPool, routerData, 7917, 72),
      FIELD(InfoPool, elements, 7989, 500 * 138),
      FIELD(ServerEntry, kind, 0, 1),            FIELD(ServerEntry, name, 1, 8),
      FIELD(ServerEntry, workstationId, 9, 2),   FIELD(ServerEntry, platform, 11, 1),
      FIELD(ServerEntry, processId, 12, 4),      FIELD(ServerEntry, link, 16, 1),
      FIELD(ServerEntry, inputQueue, 17, 4),     FIELD(ServerEntry, requestQueue, 21, 4),
      FIELD(ServerEntry, state, 25, 1),          FIELD(ServerEntry, type, 26, 1),
      FIELD(ServerEntry, target, 27, 8),         FIELD(ServerEntry, program, 35, 8),
      FIELD(WorkstationEntry, id, 0, 2),         FIELD(WorkstationEntry, level, 2, 2),
      FIELD(WorkstationEntry, up, 4, 1),         FIELD(WorkstationEntry, route, 5, 1),
      FIELD(AliasEntry, inUse, 0, 1),            FIELD(AliasEntry, name, 1, 8),
      FIELD(AliasEntry, target, 9, 8),           FIELD(AliasEntry, workstationId, 17, 2),
      FIELD(AliasEntry, platform, 19, 1),
      FIELD(RequestElement, cprb, 0, 104),       FIELD(RequestElement, allocated, 104, 1),
      FIELD(RequestElement, routing, 105, 20),   FIELD(RequestElement, kind, 125, 1),
      FIELD(RequestElement, notifyWindow, 126, 4), FIELD(RequestElement, notifyMessage, 130, 4),
      FIELD(RequestElement, allocTime, 134, 4),
      FIELD(RoutingBlock, event, 0, 4),          FIELD(RoutingBlock, requesterPid, 4, 2),
      FIELD(RoutingBlock, serverIndex, 6, 2),    FIELD(RoutingBlock, requesterCprb, 8, 4),
      FIELD(RoutingBlock, message, 12, 4),       FIELD(RoutingBlock, messageLength, 16, 2),
      FIELD(RoutingBlock, targetWorkstation, 18, 2),
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch. The first failing row is then
  // the place where the layout changed, and the ones after it are mostly its consequences.
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.offset, f.documentedOffset);
    EXPECT_EQ(f.width, f.documentedWidth);
  }
  // The last table starts at 7989 and takes 500 * 138 = 69000 bytes, so a size of 76989 also rules
  // out padding after it.
  EXPECT_EQ(sizeof(InfoPool), 76989u);
}

TEST(InfoPoolLayout, EntriesLieAtTheirDocumentedPlaces) {
  static InfoPool pool;
  // Gives the distance in bytes from the start of the pool. Only addresses are formed here, so the
  // contents of the static pool do not matter.
  auto at = [&](const void* p) { return static_cast<const uint8_t*>(p) - reinterpret_cast<uint8_t*>(&pool); };
  // The first two entries prove the stride and the last one proves the count: servers[99] lies at
  // 29 + 43 * 99 = 4286, and its 43 bytes end at 4329 where the next field begins.
  for (int i : {0, 1, 99}) EXPECT_EQ(at(&pool.servers[i]), 29 + 43 * i);
  for (int i : {0, 1, 249}) EXPECT_EQ(at(&pool.workstations[i]), 4331 + 6 * i);
  for (int i : {0, 1, 99}) EXPECT_EQ(at(&pool.aliases[i]), 5906 + 20 * i);
  for (int i : {0, 1, 499}) {
    EXPECT_EQ(at(&pool.elements[i]), 7989 + 138 * i);
    // The routing block starts 105 bytes into an element, so the event of element 1 lies at 7989 +
    // 138 + 105 = 8232.
    EXPECT_EQ(at(&pool.elements[i].routing.event), 7989 + 138 * i + 105);
  }
  // The router data slots and the access-control flag.
  for (int slot = 0; slot < 6; ++slot) EXPECT_EQ(at(pool.routerData[slot]), 7917 + 12 * slot);
  // lanOptions starts at 5846, so this also fixes the flag as the second byte of the array, index
  // 1.
  EXPECT_EQ(at(&pool.lanOptions[LAN_OPTION_ACCESS_CONTROL]), 5847);
}

// A copy of a packed field, which the checks could not bind by reference.
template <typename T>
T val(T value) {
  return value;
}

// Looks at raw bytes rather than fields, so a member that a test forgets to name is still covered.
// Returns true for a length of 0.
bool allBytes(const void* p, size_t n, uint8_t value) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != value) return false;
  return true;
}

// Each test fills created itself, with the start values it needs. TearDown also runs after a
// failed ASSERT, so a pool does not outlive its test and meet the next one's create. pool()
// follows created on every call and so stays right after a test destroys and creates again.
class CreatedInfoPool : public ::testing::Test {
 protected:
  CreatedPool created;
  void TearDown() override { destroyInfoPool(&created); }
  InfoPool& pool() { return *created.pool; }
};

TEST_F(CreatedInfoPool, InitialValuesAndSemaphores) {
  InfoPoolStart start;
  start.workstationId = "7";
  start.optionC = 9;
  start.optionP = -3;
  start.traceLevel = 2;
  ASSERT_EQ(createInfoPool(start, &created), 0u);
  ASSERT_NE(created.sriuBuffer, nullptr);
  InfoPool& p = pool();
  EXPECT_EQ(val(p.loaded), 0);
  // The one-character id is padded with a blank to the field's two bytes. The field has no room
  // for a terminator, so the length must be given.
  EXPECT_EQ(std::string(p.workstationId, 2), "7 ");
  EXPECT_EQ(val(p.supervisorQueue), 0u);
  EXPECT_EQ(val(p.lanRouter), 0xFFFF);
  EXPECT_EQ(val(p.otherRouter), 0xFFFF);
  EXPECT_EQ(val(p.sequence), 0);
  EXPECT_NE(val(p.loadStamp), 0u);
  EXPECT_EQ(val(p.activeCount), 0);
  EXPECT_EQ(val(p.serverCapacity), 100);
  EXPECT_EQ(val(p.workstationCount), 0);
  EXPECT_EQ(val(p.optionC), 9u);
  EXPECT_EQ(val(p.optionP), -3);
  EXPECT_EQ(val(p.traceLevel), 2);
  EXPECT_EQ(val(p.stopping), 0);
  EXPECT_EQ(val(p.managerFilter), 0);
  EXPECT_TRUE(allBytes(p.managerId, 8, 0));
  EXPECT_TRUE(allBytes(p.suffix, 8, 0));
  EXPECT_EQ(val(p.elementCount), 500u);
  EXPECT_EQ(val(p.routerElementFirst), 175u);
  // Each search position starts at the first element of its own range: 175 for the router's
  // elements 175 to 499, and 0 for the requesters' 0 to 174.
  EXPECT_EQ(val(p.nextRouterElement), 175u);
  EXPECT_EQ(val(p.nextRequesterElement), 0u);
  EXPECT_EQ(val(p.aliasCount), 0);
  EXPECT_TRUE(allBytes(p.aliases, sizeof p.aliases, 0));
  EXPECT_EQ(val(p.bufferUseCount), 1u);
  EXPECT_EQ(val(p.bufferReserved), 0);
  EXPECT_TRUE(allBytes(p.routerData, sizeof p.routerData, 0));
  for (const ServerEntry& e : p.servers) EXPECT_TRUE(allBytes(&e, sizeof e, 0));
  for (const WorkstationEntry& w : p.workstations) {
    // Unlike the server and alias tables, an unused workstation entry is not all zeros: its id is
    // two blanks and its route is 'N'. It must be checked field by field.
    EXPECT_EQ(std::string(w.id, 2), "  ");
    EXPECT_EQ(val(w.level), 0);
    EXPECT_EQ(val(w.up), 0);
    EXPECT_EQ(val(w.route), 'N');
  }

  // Two mutexes not owned, the end event reset, 500 element events of their own, posted.
  uint32_t pid = 1, tid = 1, count = 1;
  // pid starts at 1 so that the 0 expected for a mutex without an owner has to come from the
  // query.
  EXPECT_EQ(DosQueryMutexSem(p.poolMutex, &pid, &tid, &count), 0u);
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(DosQueryMutexSem(p.bufferMutex, &pid, &tid, &count), 0u);
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(DosQueryEventSem(p.endEvent, &count), 0u);
  EXPECT_EQ(count, 0u);
  // A set drops duplicates, so its final size tells whether two places in the pool share a
  // semaphore.
  std::set<uint32_t> handles = {p.poolMutex, p.bufferMutex, p.endEvent};
  for (const RequestElement& e : p.elements) {
    EXPECT_EQ(val(e.allocated), 0);
    // Cleared on each pass, so that the 1 left by the element before cannot stand in for this
    // one's post count.
    count = 0;
    EXPECT_EQ(DosQueryEventSem(e.routing.event, &count), 0u);
    EXPECT_EQ(count, 1u);
    handles.insert(val(e.routing.event));
    // Blanks the event in a copy, the only part of a fresh element that may differ from zero, and
    // then checks the whole rest at once. The pool itself keeps its handle.
    RequestElement rest = e;
    rest.routing.event = 0;
    EXPECT_TRUE(allBytes(&rest, sizeof rest, 0));
  }
  // 500 element events, two mutexes and the end event make 503 different handles. The next line
  // makes sure that none of them is 0.
  EXPECT_EQ(handles.size(), 503u);
  EXPECT_EQ(handles.count(0), 0u);
  // A post on one element's event leaves the others as they are.
  EXPECT_EQ(DosResetEventSem(p.elements[3].routing.event, &count), 0u);
  EXPECT_EQ(DosQueryEventSem(p.elements[4].routing.event, &count), 0u);
  EXPECT_EQ(count, 1u);
}

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%x", v);
  return text;
}

// Multiplying before each addition makes the sum depend on order: bytes 1, 2 give 33 and bytes 2,
// 1 give 63. Overflow wraps modulo 2^32, which is defined for unsigned values, so both processes
// get the same result.
uint32_t byteSum(const void* p, uint32_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint32_t sum = 0;
  for (uint32_t k = 0; k < n; ++k) sum = sum * 31 + b[k];
  return sum;
}

TEST_F(CreatedInfoPool, AnotherProcessFindsBothSegmentsAtTheSameAddress) {
  ASSERT_EQ(createInfoPool(InfoPoolStart{"AB", 4, 15, 0}, &created), 0u);
  // A buffer of zeros would sum to 0 whatever its length. The pattern makes the sum show that the
  // other process reads these bytes.
  memset(created.sriuBuffer, 0x5A, SRIUBUFF_SIZE);
  uint32_t poolAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(created.pool));
  uint32_t bufferAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(created.sriuBuffer));
  std::string out;
  // One run of the probe fetches both segments, so both must be in place in the same process at
  // the same time.
  ASSERT_EQ(testRun({testProgram("segprobe"), "getnamed", INFOPOOL_NAME, "3", "sum", "cur",
                     std::to_string(INFOPOOL_SIZE), "getnamed", SRIUBUFF_NAME, "3", "sum", "cur",
                     std::to_string(SRIUBUFF_SIZE)},
                    &out),
            0);
  auto lines = testLines(out);
  // ASSERT, because the checks below index the four lines directly.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "getnamed 0 " + hex(poolAddress));
  EXPECT_EQ(lines[1], "sum " + hex(byteSum(created.pool, INFOPOOL_SIZE)));
  EXPECT_EQ(lines[2], "getnamed 0 " + hex(bufferAddress));
  EXPECT_EQ(lines[3], "sum " + hex(byteSum(created.sriuBuffer, SRIUBUFF_SIZE)));
}

TEST_F(CreatedInfoPool, OnePoolPerWorkstationAndANewStampEveryLoad) {
  ASSERT_EQ(createInfoPool(InfoPoolStart{"01"}, &created), 0u);
  uint32_t first = pool().loadStamp;

  // Loads in quick succession each get a stamp of their own, rising. Nine more pools
  // would not fit the semaphore table unless each destroyed one closed its 503.
  for (int load = 0; load < 9; ++load) {
    destroyInfoPool(&created);
    ASSERT_EQ(createInfoPool(InfoPoolStart{"01"}, &created), 0u);
    EXPECT_GT(val(pool().loadStamp), first);
    EXPECT_EQ(val(pool().sequence), 0);  // a fresh pool, not the old bytes
    // Moves the mark forward, so each stamp is compared with that of the load just before it and
    // not with the very first.
    first = pool().loadStamp;
  }

  // A reload meets the pool that processes of the earlier load still hold and takes the
  // same segment over, with fresh values and a later stamp.
  pool().sequence = 77;
  CreatedPool second;
  // created is not destroyed first, so its hold on the segment is what this load meets. From here
  // both records name the same memory, and reading through pool() shows what the second load
  // wrote.
  ASSERT_EQ(createInfoPool(InfoPoolStart{"02"}, &second), 0u);
  EXPECT_EQ(second.pool, created.pool);
  EXPECT_EQ(std::string(pool().workstationId, 2), "02");
  EXPECT_EQ(val(pool().sequence), 0);
  EXPECT_GT(val(pool().loadStamp), first);
  uint32_t count = 0;
  // The query succeeds only on a live handle, so the takeover has given even the last element a
  // usable event.
  EXPECT_EQ(DosQueryEventSem(pool().elements[499].routing.event, &count), 0u);
  destroyInfoPool(&second);
}

TEST_F(CreatedInfoPool, AReloadLeavesThePoolAloneWhileAProcessOfTheEarlierLoadHoldsItsMutex) {
  ASSERT_EQ(createInfoPool(InfoPoolStart{"01"}, &created), 0u);
  // Copied out beforehand, so the thread releases the very mutex it took, whatever the reload
  // writes into the field.
  HMTX earlier = pool().poolMutex;
  std::atomic<bool> holding{false};
  uint16_t seenAtRelease = 0;
  // The holder is a thread of its own because a mutex belongs to a thread: had the main thread
  // taken it, its own later request would be granted at once and prove nothing.
  std::thread holder([&] {
    ASSERT_EQ(DosRequestMutexSem(earlier, SEM_INDEFINITE_WAIT), 0u);
    pool().sequence = 55;
    // Set only after the mutex is held and 55 is written. The main thread waits for it, since a
    // reload that started earlier would find the mutex free.
    holding.store(true);
    // Keeps the mutex long enough for the reload to run into it. A reload that did not wait would
    // put 0 into sequence meanwhile, and the read after the sleep would not give 55.
    DosSleep(300);
    seenAtRelease = pool().sequence;
    DosReleaseMutexSem(earlier);
  });
  while (!holding.load()) DosSleep(1);
  CreatedPool second;
  ASSERT_EQ(createInfoPool(InfoPoolStart{"02"}, &second), 0u);
  // seenAtRelease is a plain variable, so it may be read only after the join.
  holder.join();
  EXPECT_EQ(seenAtRelease, 55);
  EXPECT_EQ(val(pool().sequence), 0);  // made anew once the holder was out
  EXPECT_EQ(std::string(pool().workstationId, 2), "02");
  destroyInfoPool(&second);
}

}  // namespace
