// The registration table of a process: the level rule, the key match of queued blocks
// against a resource key, the table apply of the 'Z' functions (name substitution, levels,
// clearing, a full table), notices with their data, the clears and the take of a pending
// notice.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/registrations.h"
#include "tests/road/registration_support.h"

namespace {

// origin must hold eight bytes and workstation two, since both are copied without looking for a
// terminator.
CprbImage blockFrom(const char* code, const char* origin, const char* workstation) {
  CprbImage block{};
  block.orvfunct = functionCode(code[0], code[1]);
  memcpy(block.orvresource_origin, origin, 8);
  memcpy(block.orvpc_id, workstation, 2);
  return block;
}

// The key is built from a code and a name only; the workstation goes to keyMatch as an argument of
// its own.
ResourceKey keyOf(const char* code, const char* name) {
  ResourceKey key{functionCode(code[0], code[1]), {}};
  memcpy(key.name, name, 8);
  return key;
}

TEST(LevelRule, FiveBelowTheEntrysLevelAndTheirWrapAreRefused) {
  struct Case {
    int16_t entryLevel;
    int16_t newLevel;
    bool accepted;
  };
  // Levels run from 0 to 127, and the cases fit a circle of 127 steps. For entry 2 the five below
  // are 1, 0, -1, -2 and -3; adding 127 turns the last three into 126, 125 and 124, while 123 is
  // accepted again. 127 falls on the place of 0: refused for entry 2, accepted for entry 0.
  const Case cases[] = {
      {10, 4, true},   {10, 5, false},  {10, 9, false},  {10, 10, true},  {10, 127, true},
      {0, 121, true},  {0, 122, false}, {0, 126, false}, {0, 127, true},  {2, 0, false},
      {2, 1, false},   {2, 2, true},    {2, 123, true},  {2, 124, false}, {2, 127, false},
      {5, 3, false},   {5, 6, true},    {0, -1, false},  {0, 128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entryLevel) + " <- " + std::to_string(c.newLevel));
    // The new level is the first argument, the reverse of the order in the cases.
    EXPECT_EQ(registrationLevelAccepted(c.newLevel, c.entryLevel), c.accepted);
  }
}

TEST(KeyMatch, WaitAndDispatcherRules) {
  struct Case {
    uint32_t mode;
    const char* keyCode;
    const char* keyName;
    const char* keyWorkstation;
    const char* code;
    const char* origin;
    const char* workstation;
    uint32_t result;
  };
  // Two zero bytes stand for a key without a workstation; a null in the cases selects them.
  const char zero[2] = {0, 0};
  const Case cases[] = {
      // Waits: '#' in the key's name and code; workstation equal, zero, or a "##" key.
      {KEY_MATCH_WAIT, "&&", "RECSRV##", "01", "&&", "RECSRV07", "01", 0},
      {KEY_MATCH_WAIT, "&&", "RECSRV##", "01", "**", "RECSRV07", "01", 1},
      {KEY_MATCH_WAIT, "&#", "RECSRV##", "01", "&&", "RECSRV07", "01", 0},
      {KEY_MATCH_WAIT, "&&", "RECSRV##", "02", "&&", "RECSRV07", "01", 1},
      {KEY_MATCH_WAIT, "&&", "RECSRV##", nullptr, "&&", "RECSRV07", "01", 0},
      {KEY_MATCH_WAIT, "##", "RECSRV##", "02", "&&", "RECSRV07", "01", 0},
      {KEY_MATCH_WAIT, "&&", "PRINTER ", "01", "&&", "RECSRV07", "01", 1},
      // Dispatcher: ten '#' takes anything on the workstation.
      {KEY_MATCH_DISPATCH, "##", "########", "01", "XY", "ANYBODY ", "01", 0},
      {KEY_MATCH_DISPATCH, "##", "########", "02", "XY", "ANYBODY ", "01", 1},
      // "##" with a name: that exact origin.
      {KEY_MATCH_DISPATCH, "##", "RECSRV07", "01", "XY", "RECSRV07", "01", 0},
      {KEY_MATCH_DISPATCH, "##", "RECSRV##", "01", "XY", "RECSRV07", "01", 1},
      // Eight '#' in the name: exactly the key's code.
      {KEY_MATCH_DISPATCH, "&&", "########", "01", "&&", "ANYBODY ", "01", 0},
      {KEY_MATCH_DISPATCH, "&&", "########", "01", "**", "ANYBODY ", "01", 1},
      // Otherwise equal codes, '#' in the block's origin.
      {KEY_MATCH_DISPATCH, "&&", "RECSRV07", "01", "&&", "RECSRV##", "01", 0},
      {KEY_MATCH_DISPATCH, "&&", "RECSRV##", "01", "&&", "RECSRV07", "01", 1},
      {KEY_MATCH_DISPATCH, "&&", "RECSRV07", "01", "**", "RECSRV07", "01", 1},
      // A zero workstation becomes the block's (no alias table here).
      {KEY_MATCH_DISPATCH, "&&", "RECSRV07", nullptr, "&&", "RECSRV07", "05", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keyCode) + c.keyName + " / " + c.code + c.origin);
    // Key and workstation are passed by address, so each case gets fresh copies and nothing
    // written to them can reach the next. The result is 0 for a match and 1 for none.
    ResourceKey key = keyOf(c.keyCode, c.keyName);
    char workstation[2];
    memcpy(workstation, c.keyWorkstation ? c.keyWorkstation : zero, 2);
    CprbImage block = blockFrom(c.code, c.origin, c.workstation);
    EXPECT_EQ(keyMatch(c.mode, &key, workstation, block), c.result);
  }
}

// The table belongs to the process and outlives a test, so it is cleared on both sides: entries
// left over would change the counts and lookups of the next test.
class Table : public ::testing::Test {
 protected:
  void SetUp() override { registrationClear(); }
  void TearDown() override { registrationClear(); }
  // "AB" and "CD" are the pairs that replace '#' in the name. With fromNotice set, the name is
  // kept as given and needs no '#'.
  ReturnCode apply(bool add, uint8_t level, const char* name, const char* eventId = "PC",
                   bool fromNotice = false) {
    return registrationApply(add, level, "AB", "CD", name, "01", eventId, fromNotice);
  }
};

TEST_F(Table, NamesNeedAHashWhoseFourCharactersTakeThePairs) {
  EXPECT_EQ(apply(true, 3, "RECSRV01"), RC_BAD_NAME_OR_LENGTHS);
  EXPECT_EQ(registrationIndexOf("RECSRV01", "01"), -1);
  ASSERT_EQ(apply(true, 3, "REC#####"), RC_OK);
  // The pairs go in from the first '#': "REC#####" has it at position 3, ABCD fills positions 3 to
  // 6, and the last '#' stays.
  int index = registrationIndexOf("RECABCD#", "01");
  ASSERT_GE(index, 0);
  const ZTableEntry& entry = registrationTable()[index];
  EXPECT_EQ(entry.pending, 1);
  EXPECT_EQ(entry.level, 3);
  EXPECT_EQ(std::string(entry.eventId, 2), "PC");
  // A '#' near the end takes only what fits in the name.
  ASSERT_EQ(apply(true, 3, "PRINTER#"), RC_OK);
  EXPECT_GE(registrationIndexOf("PRINTERA", "01"), 0);
  // Only the two accepted names count; the refused "RECSRV01" left no entry behind.
  EXPECT_EQ(registrationUsedEntries(), 2u);
}

TEST_F(Table, LevelsAreCheckedAgainstTheEntryAnd255Clears) {
  ASSERT_EQ(apply(true, 5, "SRV#####"), RC_OK);
  int index = registrationIndexOf("SRVABCD#", "01");
  ASSERT_GE(index, 0);
  // 3 is two below 5, so the level rule refuses it and the entry must keep its level.
  EXPECT_EQ(apply(true, 3, "SRV#####"), RC_BAD_NAME_OR_LENGTHS);
  EXPECT_EQ(registrationTable()[index].level, 5);
  // A withdrawal at an accepted level ends the pending state and stores the new level, but the
  // entry stays.
  EXPECT_EQ(apply(false, 6, "SRV#####"), RC_OK);
  EXPECT_EQ(registrationTable()[index].level, 6);
  EXPECT_EQ(registrationTable()[index].pending, 0);
  // Outside a notice, a clear resets the level to 0 and the entry keeps its place.
  EXPECT_EQ(apply(true, LEVEL_CLEAR, "SRV#####"), RC_OK);
  EXPECT_EQ(registrationTable()[index].level, 0);
  EXPECT_TRUE(registrationTable()[index].inUse);
  // From a notice a clear frees the entry.
  ASSERT_EQ(apply(true, 4, "NOTICE01", "EV", true), RC_OK);
  ASSERT_GE(registrationIndexOf("NOTICE01", "01"), 0);
  EXPECT_EQ(apply(true, LEVEL_CLEAR, "NOTICE01", "EV", true), RC_OK);
  EXPECT_EQ(registrationIndexOf("NOTICE01", "01"), -1);
  // Withdrawing what is not there finds no place.
  EXPECT_EQ(apply(false, 4, "NOBODY##"), RC_P8);
}

TEST_F(Table, AFullTableRefusesANewRegistrationWithP8) {
  char name[9];
  for (uint32_t i = 0; i < REGISTRATION_ENTRIES; ++i) {
    // Eight characters and the terminator fill name exactly. The running number makes each name
    // new, so each takes an entry of its own.
    snprintf(name, sizeof name, "N%06u#", i);
    ASSERT_EQ(registrationApply(true, 1, "  ", "  ", name, "01", "PC", true), RC_OK) << i;
  }
  EXPECT_EQ(registrationApply(true, 1, "  ", "  ", "ONEMORE#", "01", "PC", true), RC_P8);
  // An existing entry is still updated.
  EXPECT_EQ(registrationApply(true, 2, "  ", "  ", "N000007#", "01", "PC", true), RC_OK);
}

TEST_F(Table, NoticesKeepTheNewestDataAndAreTakenByKey) {
  CprbImage notice = blockFrom("ZN", "PRINTER1", "01");
  memcpy(notice.orv_event_id, "EV", 2);
  const uint8_t first[3] = {1, 2, 3}, second[2] = {9, 8};
  notice.orvqdatal = 3;
  ASSERT_EQ(registrationNotice(true, notice, first), RC_OK);
  notice.orvqdatal = 2;
  ASSERT_EQ(registrationNotice(true, notice, second), RC_OK);
  // Name and workstation are the same, so the second notice replaced the data of the first instead
  // of adding an entry.
  EXPECT_EQ(registrationUsedEntries(), 1u);

  // '#' stands for any character: "E#" finds "EV" and "PRINT###" finds "PRINTER1". The take
  // overwrites the key with what it found, so a pattern has to be built again before another
  // search.
  ResourceKey key = keyOf("E#", "PRINT###");
  uint8_t* data = nullptr;
  uint16_t length = 0;
  ASSERT_EQ(registrationTakePending(&key, false, &data, &length), 0u);
  EXPECT_EQ(std::string(key.name, 8), "PRINTER1");
  EXPECT_EQ(key.code, functionCode('E', 'V'));
  ASSERT_EQ(length, 2);
  EXPECT_EQ(data[0], 9);
  // The taker's data stays its own while the dispatcher replaces the entry's.
  const uint8_t third[4] = {7, 7, 7, 7};
  notice.orvqdatal = 4;
  ASSERT_EQ(registrationNotice(true, notice, third), RC_OK);
  EXPECT_EQ(data[0], 9);
  EXPECT_EQ(data[1], 8);
  // The name fits but the code does not, so the third notice is not taken.
  ResourceKey other = keyOf("XX", "PRINT###");
  EXPECT_EQ(registrationTakePending(&other, false, &data, &length), 1u);

  // "PC" and "CP" count as one code.
  ASSERT_EQ(registrationApply(true, 1, "  ", "  ", "TELLER01", "01", "PC", true), RC_OK);
  ResourceKey cp = keyOf("CP", "TELLER01");
  EXPECT_EQ(registrationTakePending(&cp, false, &data, &length), 0u);
  // Ten '#' match whatever is pending; the third notice, which "XX" did not get, is still there to
  // take.
  ResourceKey any = keyOf("##", "########");
  EXPECT_EQ(registrationTakePending(&any, true, &data, &length), 0u);

  // No data is passed although the block still says 4 bytes: a withdrawal has to manage without
  // it, and it frees the entry.
  EXPECT_EQ(registrationNotice(false, notice, nullptr), RC_OK);
  EXPECT_EQ(registrationIndexOf("PRINTER1", "01"), -1);
}

TEST_F(Table, ClearsByWorkstationAndByResource) {
  // Entered as from a notice, so the '#' stay in the names and the lookups below must spell them
  // the same way.
  ASSERT_EQ(registrationApply(true, 1, "  ", "  ", "ALPHA###", "0B", "PC", true), RC_OK);
  ASSERT_EQ(registrationApply(true, 1, "  ", "  ", "BETA####", "0B", "PC", true), RC_OK);
  ASSERT_EQ(registrationApply(true, 1, "  ", "  ", "ALPHA###", "0C", "PC", true), RC_OK);
  // Workstation and name both count here: the entry of the same name on "0B" has to survive.
  registrationClearResource("0C", "ALPHA###");
  EXPECT_EQ(registrationIndexOf("ALPHA###", "0C"), -1);
  EXPECT_GE(registrationIndexOf("ALPHA###", "0B"), 0);
  registrationClearWorkstation("0B");
  EXPECT_EQ(registrationIndexOf("ALPHA###", "0B"), -1);
  EXPECT_EQ(registrationIndexOf("BETA####", "0B"), -1);
}

}  // namespace
