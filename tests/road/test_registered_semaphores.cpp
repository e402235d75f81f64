// "AS" and "DS" to "HUB     " in an attached process: a caller's host event is registered
// under the slot names "S1" to "Sp" and can be posted through the handle the waits use;
// refusals for short areas, objects that are no events, a full table and bad slot names;
// the caller's own handle stays open after "DS".
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/objects.h"
#include "portability/semaphores.h"
#include "runtime/attach.h"
#include "runtime/registered_semaphores.h"
#include "runtime/requests.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testenv.h"

namespace {

PlatformObjects objects;

// GoogleTest takes ownership of the environment and deletes it, so nothing here does. It is
// registered during static initialisation, before the tests run, and objects stands above it so
// that it is constructed first.
const auto* platformEnvironment =
    ::testing::AddGlobalTestEnvironment(new AttachedApplication(&objects));

constexpr ReturnCode RESULT_NO_FREE_SLOT = returnCode('P', '5');

CPRB supervisorRequest(const char* code) {
  CPRB block{};
  block.orvfunct = functionCode(code[0], code[1]);
  // Names in a block are eight bytes, blank-padded and without a terminator; what is not set here
  // stays zero.
  memcpy(block.orvserver, "HUB     ", 8);
  memset(block.orvresource_origin, ' ', 8);
  return block;
}

struct Answer {
  uint16_t result;
  ReturnCode servrc;
  std::string name;  // the replied slot name
};

// The lengths are what the block claims: with 3 it still points at a whole four-byte handle.
// replyRoom must not exceed 2, the size of the reply array.
Answer addSemaphore(uint32_t handle, uint16_t dataLength = 4, uint16_t replyRoom = 2) {
  CPRB block = supervisorRequest("AS");
  char reply[2] = {};
  block.orvqdatal = dataLength;
  block.orvqdata = &handle;
  block.orvrdatal = replyRoom;
  block.orvrdata = reply;
  uint16_t result = RMTREQ32(&block, nullptr);
  return {result, block.orvservrc, std::string(reply, block.orvreplddlen)};
}

Answer dropSemaphore(const std::string& name) {
  CPRB block = supervisorRequest("DS");
  std::string data = name;
  // The length follows the string, so "S" and "" go out as one and zero bytes and reach the length
  // check.
  block.orvqdatal = uint16_t(data.size());
  block.orvqdata = data.data();
  uint16_t result = RMTREQ32(&block, nullptr);
  return {result, block.orvservrc, ""};
}

// Slots count from 1: '1' is 49, less 48 gives 1, and 'p' is 112, which gives 64. The name must
// have two characters.
uint32_t slotOf(const std::string& name) { return uint32_t(uint8_t(name[1]) - '0'); }

TEST(RegisteredSemaphores, AnEventIsPostedThroughItsSlotAndTheCallersHandleOutlivesTheDrop) {
  HostHandle event = hostCreateEvent(nullptr, true, false, nullptr);
  ASSERT_NE(event, HOST_NO_HANDLE);
  Answer added = addSemaphore(event);
  ASSERT_EQ(added.result, 0);
  EXPECT_EQ(added.servrc, RC_OK);
  ASSERT_EQ(added.name.size(), 2u);
  EXPECT_EQ(added.name[0], 'S');

  // The table's handle is posted and the caller's own is queried, which shows that both lead to
  // one event.
  uint32_t registered = registeredSemaphore(slotOf(added.name));
  ASSERT_NE(registered, 0u);
  EXPECT_EQ(DosPostEventSem(registered), 0u);
  bool set = false;
  EXPECT_EQ(hostEventIsSet(event, &set), 0u);
  EXPECT_TRUE(set);

  Answer dropped = dropSemaphore(added.name);
  EXPECT_EQ(dropped.result, 0);
  EXPECT_EQ(dropped.servrc, RC_OK);
  EXPECT_EQ(registeredSemaphore(slotOf(added.name)), 0u);
  EXPECT_EQ(hostObjectKind(event), HOST_OBJECT_EVENT);
  EXPECT_EQ(hostCloseHandle(event), 0u);
}

TEST(RegisteredSemaphores, SixtyFourSlotsNamedS1ToSpThenP5) {
  std::vector<HostHandle> events;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < REGISTERED_SEMAPHORE_SLOTS; ++i) {
    events.push_back(hostCreateEvent(nullptr, false, false, nullptr));
    Answer added = addSemaphore(events.back());
    ASSERT_EQ(added.servrc, RC_OK) << i;
    names.push_back(added.name);
    // The names run on through the character codes after '9': i = 9 gives ':' and i = 63 gives
    // 'p'. The table must be empty at the start, or the first name would not be "S1".
    EXPECT_EQ(added.name, std::string(1, 'S') + char('1' + i));
    EXPECT_NE(registeredSemaphore(i + 1), 0u);
  }
  EXPECT_EQ(names.back(), "Sp");
  HostHandle extra = hostCreateEvent(nullptr, false, false, nullptr);
  Answer full = addSemaphore(extra);
  EXPECT_EQ(full.result, apiResult(RESULT_NO_FREE_SLOT));
  EXPECT_EQ(full.servrc, RESULT_NO_FREE_SLOT);
  EXPECT_EQ(full.name, "");
  EXPECT_EQ(hostObjectKind(extra), HOST_OBJECT_EVENT);  // the refused one stays the caller's

  // A freed slot is the next one given.
  ASSERT_EQ(dropSemaphore("S5").servrc, RC_OK);
  // The other 63 slots are still taken, so "S5" is the one place left. With extra in it, names
  // again lists every used slot and the loop below empties the table.
  EXPECT_EQ(addSemaphore(extra).name, "S5");
  for (const std::string& name : names) EXPECT_EQ(dropSemaphore(name).servrc, RC_OK);
  for (HostHandle h : events) EXPECT_EQ(hostCloseHandle(h), 0u);
  EXPECT_EQ(hostCloseHandle(extra), 0u);
}

TEST(RegisteredSemaphores, RefusalsOfAdd) {
  HostHandle event = hostCreateEvent(nullptr, false, false, nullptr);
  HostHandle mutex = hostCreateMutex(nullptr, false, nullptr);
  HostHandle stale = hostCreateEvent(nullptr, false, false, nullptr);
  ASSERT_EQ(hostCloseHandle(stale), 0u);
  struct Case {
    const char* what;
    uint32_t handle;
    uint16_t dataLength;
    uint16_t replyRoom;
    ReturnCode code;
  };
  // One fault per case: short lengths come with a good event and expect P2, bad handles come with
  // good lengths and expect P4.
  const Case cases[] = {
      {"data under 4 bytes", event, 3, 2, RC_P2},
      {"reply area under 2 bytes", event, 4, 1, RC_P2},
      {"no handle", 0, 4, 2, RC_P4},
      {"a mutex", mutex, 4, 2, RC_P4},
      {"a closed event", stale, 4, 2, RC_P4},
      {"not a host object", 0xFFFFFFFEu, 4, 2, RC_P4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = addSemaphore(c.handle, c.dataLength, c.replyRoom);
    EXPECT_EQ(a.result, apiResult(c.code));
    EXPECT_EQ(a.servrc, c.code);
    EXPECT_EQ(a.name, "");
  }
  // A refusal must take no slot. This also relies on the other tests having dropped theirs.
  for (uint32_t slot = 1; slot <= REGISTERED_SEMAPHORE_SLOTS; ++slot)
    EXPECT_EQ(registeredSemaphore(slot), 0u) << slot;
  // A refused mutex is left as it was: still the caller's, still usable.
  EXPECT_EQ(hostObjectKind(mutex), HOST_OBJECT_MUTEX);
  // The wait of 0 takes the mutex, so it has to be released before the close.
  EXPECT_EQ(hostWaitObject(mutex, 0), 0u);
  EXPECT_EQ(hostReleaseMutex(mutex), 0u);
  EXPECT_EQ(hostCloseHandle(mutex), 0u);
  EXPECT_EQ(hostCloseHandle(event), 0u);
}

TEST(RegisteredSemaphores, DropChecksTheSlotName) {
  // '0' and 'q' give slots 0 and 65, just outside the table. "S1" and "Sp" are dropped with
  // nothing registered in them, and that counts as success.
  const struct {
    std::string name;
    ReturnCode code;
  } cases[] = {
      {"S", RC_P2},  {"", RC_P2},   {"S0", RC_P4}, {"Sq", RC_P4},
      {"T1", RC_P4}, {"s1", RC_P4}, {"S1", RC_OK}, {"Sp", RC_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = dropSemaphore(c.name);
    EXPECT_EQ(a.result, apiResult(c.code));
    EXPECT_EQ(a.servrc, c.code);
  }
  EXPECT_EQ(registeredSemaphore(0), 0u);
  EXPECT_EQ(registeredSemaphore(65), 0u);
}

}  // namespace
