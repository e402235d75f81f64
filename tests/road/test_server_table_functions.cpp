// The supervisor functions on the server table that a request to "HUB     " carries out in
// the caller's process: the status list and the workstation id of "II", the options of
// "LI", the change of a server's workstation "CR" and the checks of "ES" before it goes to
// the supervisor, on a pool this test makes and with this process attached.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/attach.h"
#include "runtime/requests.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testenv.h"

namespace {

PlatformObjects objects;

// The pool is looked up at each call, not when static objects are initialised, so nothing here
// needs it to exist before a test body runs.
InfoPool& pool() { return *objects.created.pool; }

// Registered during static initialisation, so googletest has the environment before it runs the
// tests. googletest takes ownership and deletes it, while objects stays here and is only pointed
// to.
const auto* platformEnvironment =
    ::testing::AddGlobalTestEnvironment(new AttachedApplication(&objects));

// Every area pointer and length starts as null or zero, so a test sets only the areas its function
// uses. The server name is compared as eight blank-padded bytes, without a terminator.
CPRB hubRequest(const char* code) {
  CPRB block{};
  block.orvfunct = functionCode(code[0], code[1]);
  memcpy(block.orvserver, "HUB     ", 8);
  memset(block.orvresource_origin, ' ', 8);
  block.orvtimeout = 1;
  return block;
}

// EXPECT_EQ takes its arguments by reference; passing a field through here gives it a copy to bind
// to instead of the field inside the structure.
template <typename T>
T val(T value) {
  return value;
}

// A server table of its own for a test: every entry free but the given ones.
class ServerTable : public ::testing::Test {
 protected:
  // The whole table is saved first because the tests share one pool. The entry of this process is
  // kept, so a test must count it among the used ones.
  void SetUp() override {
    memcpy(saved_, pool().servers, sizeof saved_);
    // Table entries are matched against the low 16 bits of the process id: for process 0x12345 the
    // entry holding 0x2345 stays.
    for (ServerEntry& entry : pool().servers)
      if (entry.kind != SERVER_FREE && entry.processId != (attachState().processId & 0xFFFF))
        entry = ServerEntry{};
  }
  void TearDown() override {
    // Only the server table goes back to its earlier content; the other fields are zeroed, which
    // the cases below use as "not set". Router data is not covered here, so its test restores it
    // itself.
    memcpy(pool().servers, saved_, sizeof saved_);
    memset(pool().suffix, 0, sizeof pool().suffix);
    memset(pool().lanOptions, 0, sizeof pool().lanOptions);
    memset(pool().managerOptions, 0, sizeof pool().managerOptions);
    memset(pool().managerId, 0, sizeof pool().managerId);
  }
  // Adds entries until the table holds count used ones, in free slots from the first.
  void fill(int count) {
    int used = 0;
    // Entries already in use count towards the total: with one kept entry, fill(5) adds four.
    for (const ServerEntry& entry : pool().servers) used += entry.kind != SERVER_FREE;
    for (int i = 0; used < count && i < int(INFOPOOL_SERVERS); ++i) {
      ServerEntry& entry = pool().servers[i];
      if (entry.kind != SERVER_FREE) continue;
      entry.kind = SERVER_ROUTABLE;
      char name[16];  // room for any int: i stays below the table size
      // Five digits make the name exactly eight characters, for example SRV00003 for slot 3, so
      // the copies below fill both fields. Name and target start out equal; a test that must tell
      // them apart changes the target.
      snprintf(name, sizeof name, "SRV%05d", i);
      memcpy(entry.name, name, 8);
      memcpy(entry.target, name, 8);
      memcpy(entry.workstationId, "7 ", 2);
      entry.platform = '4';
      // Values from 0x10000 up cannot equal a process id cut to 16 bits, so these entries are
      // never taken for this process. They also make the upper half of the four-byte field
      // non-zero.
      entry.processId = 0x10000 + uint32_t(i);
      entry.state = uint8_t(i % 3);
      ++used;
    }
  }

 private:
  ServerEntry saved_[INFOPOOL_SERVERS];
};

// Asks for the status list with selector 'T'. The block is the caller's, so its return codes and
// reply lengths can be checked afterwards; needed receives the byte count that the full list
// takes.
uint16_t statusList(uint16_t replyData, uint8_t* data, uint16_t* needed, CPRB* block,
                    uint16_t replyParameter = 2) {
  *block = hubRequest("II");
  // Static because the caller's block still holds this address after the function has returned.
  static char parameter = 'T';
  block->orvqparm = &parameter;
  block->orvqparml = 1;
  block->orvrparm = needed;
  block->orvrparml = replyParameter;
  block->orvrdata = data;
  block->orvrdatal = replyData;
  return RMTREQ32(block, nullptr);
}

TEST_F(ServerTable, StatusListCountsEveryEntryAndWritesThoseThatFit) {
  fill(5);
  struct Case {
    uint16_t replyData;
    uint16_t replyParameter;
    uint16_t result;
    uint16_t written;   // replied data bytes
    uint16_t needed;    // reply parameter, 0xFFFF when untouched
  };
  // An entry takes 25 bytes, so five need 125. Only whole entries are written: 74 bytes hold two,
  // 50 bytes, and the remaining 24 stay unused. No data area at all counts as a successful size
  // query, while one that is too short gives an error along with the entries that fit.
  const Case cases[] = {
      {0, 2, 0, 0, 125},                            // a size query
      {24, 2, uint16_t(0x5033), 0, 125},            // room for no entry
      {50, 2, uint16_t(0x5033), 50, 125},           // two of five
      {74, 2, uint16_t(0x5033), 50, 125},
      {125, 2, 0, 125, 125},                        // all
      {2000, 2, 0, 125, 125},
      {125, 1, uint16_t(0x5033), 0, 0xFFFF},        // no room for the needed length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.replyData) + "/" + std::to_string(c.replyParameter));
    // One byte more than the largest area offered, so the byte behind the written entries can be
    // read in every case.
    std::vector<uint8_t> data(2001, 0xEE);
    uint16_t needed = 0xFFFF;
    CPRB block;
    EXPECT_EQ(statusList(c.replyData, data.data(), &needed, &block, c.replyParameter), c.result);
    EXPECT_EQ(block.orvretcode, 0u);
    // The result 0x5033 is the characters 'P' and '3' as two bytes. The refusal is reported as the
    // server's return code, and orvretcode stays zero.
    EXPECT_EQ(block.orvservrc, c.result ? returnCode('P', '3') : 0u);
    EXPECT_EQ(block.orvreplddlen, c.written);
    EXPECT_EQ(needed, c.needed);
    // The needed length is returned even when the list did not fit, so a caller can repeat the
    // request with a larger area.
    EXPECT_EQ(block.orvrepldplen, c.needed == 0xFFFF ? 0 : 2);
    EXPECT_EQ(data[c.written], 0xEE);  // nothing behind the written entries
  }
}

TEST_F(ServerTable, StatusEntriesCarryTheTableFieldsInTheirOrder) {
  fill(2);
  std::vector<uint8_t> data(50);
  uint16_t needed = 0;
  CPRB block;
  // Fifty bytes hold exactly two entries. A third in the table would make the result non-zero and
  // end the test here, before the loop could read past the buffer.
  ASSERT_EQ(statusList(50, data.data(), &needed, &block), 0);
  int seen = 0;
  for (const ServerEntry& entry : pool().servers) {
    if (entry.kind == SERVER_FREE) continue;
    // Entries are packed in table order and free slots leave no gap, so the position advances only
    // for used entries.
    const uint8_t* at = data.data() + 25 * seen++;
    SCOPED_TRACE(std::string(entry.name, 8));
    EXPECT_EQ(char(at[0]), entry.kind);
    EXPECT_EQ(std::string((const char*)at + 1, 8), std::string(entry.target, 8));
    EXPECT_EQ(std::string((const char*)at + 9, 8), std::string(entry.name, 8));
    EXPECT_EQ(std::string((const char*)at + 17, 2), std::string(entry.workstationId, 2));
    EXPECT_EQ(char(at[19]), entry.platform);
    EXPECT_EQ(at[20], entry.state);
    uint32_t pid = 0;
    // The process id lies at offset 21 of an entry, 46 for the second one, which is not aligned
    // for a four-byte read; hence the copy.
    memcpy(&pid, at + 21, 4);
    EXPECT_EQ(pid, val(entry.processId));
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(ServerTable, WorkstationIdAndSuffixAndOtherSelectors) {
  struct Case {
    const char* what;
    const char* suffix;  // null: none
    char selector;
    uint16_t parameterLength;
    uint16_t replyData;
    uint16_t result;
    ReturnCode ret, srv;
    std::string reply;
  };
  // The reply is the two-byte id, followed by the eight-byte suffix if one is set. It is all or
  // nothing: with a suffix, two bytes of room are refused although the id alone would fit. A
  // missing parameter shows in orvretcode, an unknown selector in orvservrc.
  const Case cases[] = {
      {"no suffix: two bytes", nullptr, 'L', 1, 2, 0, 0, 0, "7 "},
      {"no suffix, larger area", nullptr, 'L', 1, 10, 0, 0, 0, "7 "},
      {"no suffix, no room", nullptr, 'L', 1, 1, 0x5033, 0, returnCode('P', '3'), ""},
      {"suffix: ten bytes", "BRANCH01", 'L', 1, 10, 0, 0, 0, "7 BRANCH01"},
      {"suffix, two bytes of room", "BRANCH01", 'L', 1, 2, 0x5033, 0, returnCode('P', '3'), ""},
      {"unknown selector", nullptr, 'X', 1, 10, 0x5032, 0, RC_P2, ""},
      {"no parameter", nullptr, 'L', 0, 10, 0x0602, RC_PARAMETER_SHORT, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zeros mean no suffix, so the one set by an earlier case must not carry over.
    memset(pool().suffix, 0, 8);
    if (c.suffix) memcpy(pool().suffix, c.suffix, 8);
    CPRB block = hubRequest("II");
    char parameter = c.selector;
    char reply[16] = {};
    block.orvqparm = &parameter;
    block.orvqparml = c.parameterLength;
    block.orvrdata = reply;
    block.orvrdatal = c.replyData;
    EXPECT_EQ(RMTREQ32(&block, nullptr), c.result);
    EXPECT_EQ(block.orvretcode, c.ret);
    EXPECT_EQ(block.orvservrc, c.srv);
    // Building the string from the returned length checks length and content together; a refused
    // request must give an empty one.
    EXPECT_EQ(std::string(reply, block.orvreplddlen), c.reply);
  }
}

TEST_F(ServerTable, OptionsReportFlagsLettersAndTheManager) {
  struct Case {
    const char* what;
    std::vector<int> options;  // lanOptions bytes set
    const char* letters;
    const char* managerId;     // null: none
    uint16_t replyData;
    uint16_t result;
    ReturnCode ret;
    std::vector<uint8_t> reply;
  };
  // Byte 0 holds the option flags, byte 2 the letters, byte 3 whether a manager is set, and bytes
  // 4 to 11 its id. The letter decides the bit, not its position: "R" in first place gives 0x04,
  // "S  A" gives 0x88. Twelve bytes of room are required even when only four are returned.
  const Case cases[] = {
      {"nothing set: four bytes", {}, "", nullptr, 12, 0, 0, {0, 0, 0, 0}},
      {"each option byte its flag", {0, 1, 2, 3, 4, 5}, "", nullptr, 12, 0, 0, {0xFC, 0, 0, 0}},
      {"unreported bytes", {6, 7, 8, 9}, "", nullptr, 12, 0, 0, {0, 0, 0, 0}},
      {"one option", {3}, "", nullptr, 12, 0, 0, {0x80, 0, 0, 0}},
      {"the letters", {}, "AOMFSRX", nullptr, 12, 0, 0, {0, 0, 0xFC, 0}},
      {"some letters", {}, "S  A", nullptr, 12, 0, 0, {0, 0, 0x88, 0}},
      {"a manager", {1}, "R", "MGR00001", 12, 0, 0,
       {0x10, 0, 0x04, 1, 'M', 'G', 'R', '0', '0', '0', '0', '1'}},
      {"area under twelve bytes", {}, "", nullptr, 11, 0x5032, RC_P2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memset(pool().lanOptions, 0, 10);
    for (int i : c.options) pool().lanOptions[i] = 1;
    // Byte 1 switches access control on, which "LI" passes.
    memset(pool().managerOptions, 0, 10);
    memcpy(pool().managerOptions, c.letters, strlen(c.letters));
    memset(pool().managerId, 0, 8);
    if (c.managerId) memcpy(pool().managerId, c.managerId, 8);
    CPRB block = hubRequest("LI");
    uint8_t reply[16];
    memset(reply, 0xEE, sizeof reply);
    block.orvrdata = reply;
    block.orvrdatal = c.replyData;
    EXPECT_EQ(RMTREQ32(&block, nullptr), c.result);
    EXPECT_EQ(block.orvretcode, c.ret);
    EXPECT_EQ(block.orvreplddlen, c.reply.size());
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + block.orvreplddlen), c.reply);
    // The byte behind the reply must keep its fill; for the refused case that is the very first
    // byte.
    EXPECT_EQ(reply[c.reply.size()], 0xEE);
  }
}

TEST_F(ServerTable, ChangeOfWorkstationFindsTheFirstEntryByTarget) {
  fill(3);
  ServerEntry* entries[3];
  int n = 0;
  // Collects pointers into the pool itself, so later checks see what the request changed. The
  // bound keeps the array from overflowing if more entries are in use.
  for (ServerEntry& entry : pool().servers)
    if (entry.kind != SERVER_FREE && n < 3) entries[n++] = &entry;
  ASSERT_EQ(n, 3);
  // The second and third entries are served by one target; the first of them changes.
  memcpy(entries[1]->target, "SHARED  ", 8);
  memcpy(entries[2]->target, "SHARED  ", 8);
  struct Case {
    const char* what;
    std::string parameter;
    uint16_t result;
    ReturnCode ret, srv;
  };
  // The parameter is eight bytes of target, two of new workstation id and two more; ten bytes are
  // too short. The cases run on one table, and each carries its own id, so a wrongly accepted one
  // would show after the loop. A missing target gives 0xFFFF as both result and server code.
  const Case cases[] = {
      {"by target", "SHARED  0Bxx", 0, 0, 0},
      {"no such target", "NOSUCH  0Cxx", 0xFFFF, 0, 0xFFFF},
      {"by a name that is no target", std::string(entries[1]->name, 8) + "0Dxx", 0xFFFF, 0,
       0xFFFF},
      {"short parameter", "SHARED  0E", 0x0602, RC_PARAMETER_SHORT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CPRB block = hubRequest("CR");
    std::string parameter = c.parameter;
    block.orvqparm = parameter.data();
    block.orvqparml = uint16_t(parameter.size());
    EXPECT_EQ(RMTREQ32(&block, nullptr), c.result);
    EXPECT_EQ(block.orvretcode, c.ret);
    EXPECT_EQ(block.orvservrc, c.srv);
  }
  EXPECT_EQ(std::string(entries[0]->workstationId, 2), "7 ");
  // Still the id from the first case: the later requests changed nothing, and the third entry with
  // the same target was left alone.
  EXPECT_EQ(std::string(entries[1]->workstationId, 2), "0B");
  EXPECT_EQ(std::string(entries[2]->workstationId, 2), "7 ");
}

// "RT" spreads its 32 bytes over the six slots that "SI" returns; each slot's tail stays 0.
TEST_F(ServerTable, RouterDataGoesIntoItsSixSlots) {
  uint8_t savedData[6][12];
  memcpy(savedData, pool().routerData, sizeof savedData);
  uint16_t savedOther = pool().otherRouter;
  // A non-zero fill shows that the request itself clears the tails of the slots.
  memset(pool().routerData, 0xEE, sizeof pool().routerData);
  uint8_t data[32];
  // Values 1 to 32 are distinct and never zero, so a misplaced byte cannot pass for another or for
  // a cleared tail.
  for (int i = 0; i < 32; ++i) data[i] = uint8_t(i + 1);
  CPRB block = hubRequest("RT");
  block.orvqdata = data;
  block.orvqdatal = sizeof data;
  EXPECT_EQ(RMTREQ32(&block, nullptr), 0);
  struct Slot {
    int first, count;  // data bytes 'first' onwards, then zeros
  };
  // The counts add up to the 32 bytes sent. Slot 3, for example, starts at byte 12 and gets the
  // values 13 to 16, then eight zeros.
  const Slot slots[6] = {{0, 6}, {6, 6}, {12, 4}, {16, 6}, {22, 6}, {28, 4}};
  for (int s = 0; s < 6; ++s) {
    SCOPED_TRACE("slot " + std::to_string(s + 1));
    std::vector<uint8_t> expected(12, 0);
    for (int i = 0; i < slots[s].count; ++i) expected[i] = data[slots[s].first + i];
    EXPECT_EQ(std::vector<uint8_t>(pool().routerData[s], pool().routerData[s] + 12), expected);
  }
  // Reached even when a comparison failed, because this test uses only EXPECT checks, which do not
  // end it.
  memcpy(pool().routerData, savedData, sizeof savedData);
  pool().otherRouter = savedOther;
}

TEST_F(ServerTable, EndRequestLengthsAreCheckedBeforeItGoesToTheSupervisor) {
  struct Case {
    uint16_t parameter, data;
    ReturnCode ret;
  };
  // No supervisor entry is in the table: a request that passes the checks finds none.
  const Case cases[] = {
      {0, 1, RC_UNEXPECTED_DATA}, {0, 4, RC_UNEXPECTED_DATA}, {2, 9, RC_UNEXPECTED_DATA},
      {3, 0, RC_PARAMETER_SHORT}, {8, 2, RC_PARAMETER_SHORT}, {0, 0, RC_L1},
      {1, 2, RC_L1},              {2, 8, RC_L1},
  };
  // Every case ends in an error; RC_L1 is the one that shows the lengths were accepted. Parameter
  // and data share one 16-byte buffer, which covers the longest length used, nine.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.parameter) + "/" + std::to_string(c.data));
    CPRB block = hubRequest("ES");
    char bytes[16] = "SOMESRV 0102";
    block.orvqparm = bytes;
    block.orvqparml = c.parameter;
    block.orvqdata = bytes;
    block.orvqdatal = c.data;
    EXPECT_EQ(RMTREQ32(&block, nullptr), apiResult(c.ret));
    EXPECT_EQ(block.orvretcode, c.ret);
  }
}

// With a notification the send leaves the reply areas untested; "II" and "LI" write them
// at once, so a bad one is refused with its code instead of being written.
TEST_F(ServerTable, BadReplyAreasWithANotificationAreRefused) {
  // A non-null address near the bottom of the address space, which ordinary processes leave
  // unmapped.
  void* unmapped = reinterpret_cast<void*>(uintptr_t(0x1000));
  ReplyNotification notice{16, {0, 0}, 0, 0, 0};
  RequestControl control{12, 0, nullptr, &notice};
  static char parameter = 'T';
  CPRB status = hubRequest("II");
  status.orvqparm = &parameter;
  status.orvqparml = 1;
  status.orvrparm = unmapped;
  // Two bytes are enough for the needed length, as are twelve for the options below, so the
  // refusal comes from the address and not from the size.
  status.orvrparml = 2;
  EXPECT_EQ(RMTREQ32(&status, &control), apiResult(RC_REPLY_PARM_AREA));
  EXPECT_EQ(val(status.orvretcode), RC_REPLY_PARM_AREA);

  CPRB options = hubRequest("LI");
  options.orvrdata = unmapped;
  options.orvrdatal = 12;
  EXPECT_EQ(RMTREQ32(&options, &control), apiResult(RC_REPLY_DATA_AREA));
  EXPECT_EQ(val(options.orvretcode), RC_REPLY_DATA_AREA);
}

}  // namespace
