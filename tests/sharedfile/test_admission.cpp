// Admission: every request class against every slot state and file-set mode, and the
// choice and release of workstation and process slots.
#include <gtest/gtest.h>

#include "sharedfile/server/admission.h"

namespace {

FunctionTableEntry row(uint8_t cls, uint8_t minimum) {
  FunctionTableEntry r{};
  r.code = RequestCode('Z', 'Z');
  r.requestClass = cls;
  r.minimumSlotState = minimum;
  return r;
}

}  // namespace

TEST(Admission, EveryClassAgainstEveryStateAndMode) {
  // Rows with minimum state 1; the expected code per mode (closed, batch, online) and state.
  struct Case { uint8_t cls; uint32_t expect[3][3]; } cases[] = {
      {CLASS_CONTROL, {{0, 0, 0}, {REPLY_NB, 0, 0}, {REPLY_NO, 0, 0}}},
      {CLASS_FILE_SET, {{0, 0, 0}, {REPLY_YP, REPLY_YP, REPLY_YP}, {REPLY_YP, REPLY_YP, REPLY_YP}}},
      {CLASS_BATCH, {{REPLY_FD, REPLY_FD, REPLY_FD}, {REPLY_NB, 0, 0}, {REPLY_DB, REPLY_DB, REPLY_DB}}},
      {CLASS_ONLINE, {{REPLY_FD, REPLY_FD, REPLY_FD}, {REPLY_DO, REPLY_DO, REPLY_DO}, {REPLY_NO, 0, 0}}},
      {CLASS_FILE, {{REPLY_FD, REPLY_FD, REPLY_FD}, {REPLY_NB, 0, 0}, {REPLY_NO, 0, 0}}},
  };
  for (const Case& c : cases)
    for (uint8_t mode = 0; mode < 3; mode++)
      for (uint8_t state = 0; state < 3; state++)
        EXPECT_EQ(c.expect[mode][state], AdmitByMode(row(c.cls, 1), mode, state, 0, RequestCode('Z', 'Z')))
            << "class " << int(c.cls) << " mode " << int(mode) << " state " << int(state);
  // Online, minimum 2: an open slot is "NA".
  EXPECT_EQ(REPLY_NA, AdmitByMode(row(CLASS_ONLINE, 2), MODE_ONLINE, SLOT_OPEN, 0, 0));
  // Closed with a reopening pending: "OP"; "CO" from an open slot goes on.
  EXPECT_EQ(REPLY_OP, AdmitByMode(row(CLASS_FILE, 0), MODE_CLOSED, SLOT_OPEN, 1, 0));
  uint16_t co = RequestCode('C', 'O');
  EXPECT_EQ(0u, AdmitByMode(FunctionTable[FindRequest(co)], MODE_CLOSED, SLOT_OPEN, 0, co));
  EXPECT_EQ(REPLY_FD, AdmitByMode(FunctionTable[FindRequest(co)], MODE_CLOSED, SLOT_NOT_OPEN, 0, co));
  uint16_t bt = RequestCode('B', 'T');
  EXPECT_EQ(REPLY_FD, AdmitByMode(FunctionTable[FindRequest(bt)], MODE_CLOSED, SLOT_OPEN, 0, bt));
}

struct SlotFixture : ::testing::Test {
  SharedFileConfiguration cfg;
  SlotTable t;
  void SetUp() override {
    cfg.workstations.assign(2, WorkstationEntry{0, 0, 0});
    cfg.workstations[0] = WorkstationEntry{RequestCode('0', '1'), 1, 0};
    cfg.settings.sessionSlots = 2;
    InitSlots(&t, cfg);
  }
  uint32_t choose(uint16_t station, uint16_t process, const char* selector, uint32_t* slot) {
    return ChooseSlot(&t, &cfg.workstations, station, process,
                      reinterpret_cast<const uint8_t*>(selector), slot);
  }
};

TEST_F(SlotFixture, SecondProcessGetsAProcessSlotFreedWhenIdle) {
  uint16_t ab = RequestCode('A', 'B');
  uint32_t first = 99, second = 99, third = 99;
  ASSERT_EQ(0u, choose(ab, 100, "  ", &first));
  EXPECT_EQ(1u, first);  // the free entry after the listed one
  t.state[first] = SLOT_OPEN;
  ASSERT_EQ(0u, choose(ab, 200, "  ", &second));
  EXPECT_EQ(2u, second);  // first session-table entry
  EXPECT_EQ(1u, WorkstationOfSlot(t, second));
  ASSERT_EQ(0u, choose(ab, 200, "  ", &third));
  EXPECT_EQ(second, third);
  ReleaseIdleSlot(&t, &cfg.workstations, second, STATS_READ);
  EXPECT_EQ(SESSION_FREE, t.sessions[0]);
  EXPECT_EQ(ab, cfg.workstations[1].id);  // the first's slot stays open
  // Sessions are full after two more processes; "&1" names no session of the process.
  ASSERT_EQ(0u, choose(ab, 300, "  ", &third));
  ASSERT_EQ(0u, choose(ab, 400, "  ", &third));
  EXPECT_EQ(REPLY_NS, choose(ab, 500, "  ", &third));
  EXPECT_EQ(REPLY_NS, choose(ab, 300, "&1", &third));
}

TEST_F(SlotFixture, UnlistedWorkstationEntryLivesOnlyForTheRequest) {
  uint32_t slot = 0;
  ASSERT_EQ(0u, choose(RequestCode('Q', 'Q'), 7, "  ", &slot));
  CountRequest(&t.statistics[slot], STATS_READ, true);
  ReleaseIdleSlot(&t, &cfg.workstations, slot, STATS_READ);
  EXPECT_EQ(0, cfg.workstations[1].id);
  EXPECT_EQ(0, t.statistics[slot].counters[11]);
  // The listed one stays; a full table is "NT".
  ASSERT_EQ(0u, choose(RequestCode('0', '1'), 7, "  ", &slot));
  ReleaseIdleSlot(&t, &cfg.workstations, slot, STATS_READ);
  EXPECT_EQ(RequestCode('0', '1'), cfg.workstations[0].id);
  ASSERT_EQ(0u, choose(RequestCode('Q', 'Q'), 7, "  ", &slot));
  t.state[slot] = SLOT_OPEN;
  EXPECT_EQ(REPLY_NT, choose(RequestCode('R', 'R'), 8, "  ", &slot));
}

// A request refused "NS" (a session it does not have, or no free session slot) leaves no
// workstation entry behind: workstation after workstation, each finds the entry free again.
TEST_F(SlotFixture, AWorkstationEntryMadeForARequestRefusedNSIsFreedAgain) {
  uint32_t slot = 0;
  ASSERT_EQ(0u, choose(RequestCode('0', '1'), 7, "  ", &slot));
  // The listed workstation's second and third processes take both session slots.
  ASSERT_EQ(0u, choose(RequestCode('0', '1'), 8, "  ", &slot));
  ASSERT_EQ(0u, choose(RequestCode('0', '1'), 9, "  ", &slot));
  for (char c = 'A'; c <= 'E'; ++c) {
    SCOPED_TRACE(std::string("workstation ") + c);
    uint16_t station = RequestCode(c, c);
    EXPECT_EQ(REPLY_NS, choose(station, 7, "&1", &slot)) << "a session it never opened";
    EXPECT_EQ(0, cfg.workstations[1].id);
    ASSERT_EQ(0u, choose(station, 7, "  ", &slot));
    t.state[slot] = SLOT_OPEN;
    EXPECT_EQ(REPLY_NS, choose(station, 8, "  ", &slot)) << "no session slot is free";
    t.state[slot] = SLOT_NOT_OPEN;
    ReleaseIdleSlot(&t, &cfg.workstations, slot, STATS_READ);
    EXPECT_EQ(0, cfg.workstations[1].id);
  }
}
