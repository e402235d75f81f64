// The printer server's dispatch in-process: every function against its length, owner, open
// and parallel rules, every device result against its reply code, the reply fields of an
// answer, and the supervisor's requests and notices that need no device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "printserver/dispatch.h"
#include "printserver/parallel_port.h"
#include "printserver/printer_state.h"
#include "printserver/reply_codes.h"
#include "runtime/codes.h"

namespace {

// Drives the dispatcher against the one server state that printerServer() returns, so the fixture
// resets it and fills three rows by hand. Some tests stop at the rule check: block() builds a
// request over the fixture's buffers, check() prepares the server state and calls functionCheck,
// and the function itself is not carried out. The others pass the block to handleRequest and look
// at the return code, the reply fields or the ports. Blocks point at shared buffers, so parm has
// to be filled before the call that reads it.
constexpr uint16_t OWNER = 7;
constexpr uint16_t OTHER = 8;

uint16_t R(const char* letters) { return letters[0] ? replyCode(letters[0], letters[1]) : 0; }

// Workstation 01 with suffixes 01 (port 1, open, owned by process 7), 02 (port 2, closed)
// and 00 (port 0, open, owned by process 7).
class Dispatch : public ::testing::Test {
 protected:
  // The row index is the order of adding: suffix 01 is row 0, 02 is row 1 and 00 is row 2, which
  // is why port 0 is opened for row 2. The rows come before the ports because addRow sets the
  // owner to 0 and openPort then overwrites it.
  void SetUp() override {
    resetPrinterServer();
    addRow("01", 1);
    addRow("02", 2);
    addRow("00", 0);
    openPort(1, 0);
    openPort(0, 2);
  }
  void addRow(const char* suffix, uint16_t port) {
    PrinterServer& s = printerServer();
    WorkstationRow& row = s.rows[s.rowCount++];
    std::memcpy(row.id, "01", 2);
    std::memcpy(row.suffix, suffix, 2);
    row.owner = 0;
    row.port = port;
    row.startKey = ' ';
    row.state = ROW_READY;
  }
  // Writes a session straight into the state without sending an OP. The port names its row and the
  // row names its process, and the two have to agree.
  void openPort(unsigned port, uint16_t row) {
    PrinterServer& s = printerServer();
    s.ports[port].state = PORT_OPEN;
    s.ports[port].ownerRow = row;
    s.rows[row].owner = OWNER;
  }
  // A block from workstation 01, process pid, to "PRR3Q8" + suffix.
  CPRB block(const char* function, const char* suffix, uint16_t parmLength, uint16_t dataLength,
             uint16_t replyDataLength, uint16_t pid = OWNER, const char* origin = "APPL    ") {
    CPRB b{};
    b.orvfunct = functionCode(function[0], function[1]);
    std::memcpy(b.orvserver, "PRR3Q8", 6);
    std::memcpy(b.orvserver + 6, suffix, 2);
    std::memcpy(b.orvpc_id, "01", 2);
    std::memcpy(b.orvresource_origin, origin, 8);
    b.orvpid_origin = pid;
    b.orvqparml = parmLength;
    b.orvqparm = parm;
    b.orvqdatal = dataLength;
    b.orvqdata = data;
    b.orvrparml = sizeof replyParm;
    b.orvrparm = replyParm;
    b.orvrdatal = replyDataLength;
    b.orvrdata = replyData;
    return b;
  }
  // functionCheck as the dispatcher runs it for this block.
  uint16_t check(CPRB b) {
    PrinterServer& s = printerServer();
    // b is this call's own copy, so the pointer is good only until the return and is set back to
    // null below.
    s.block = &b;
    // functionCheck receives just the table row and the caller's row; the parameter bytes, the
    // block and the port reach it through the server state, so these have to be in place first.
    std::memcpy(s.requestParameter, parm, PARAMETER_SIZE);
    s.callerRow = whichUserAreYou(b);
    s.port = s.callerRow == NO_ROW ? 0 : s.rows[s.callerRow].port;
    const FunctionRow* row = findFunction(b.orvfunct);
    EXPECT_NE(row, nullptr);
    uint16_t rc = row ? functionCheck(*row, s.callerRow) : 0xFFFF;
    s.block = nullptr;
    return rc;
  }
  uint8_t parm[26];
  uint8_t data[5000];
  uint8_t replyParm[26];
  uint8_t replyData[64];
};

// Pairs of rows stand on both sides of a limit: EC takes a reply area of 12 or 27 bytes but not 11
// or 28. An accepted CL closes nothing, because check() does not run the function, so the rows
// after it still find the port open.
TEST_F(Dispatch, EveryFunctionMeetsItsRules) {
  struct Case {
    const char* function;
    const char* suffix;
    const char* parmBytes;  // the first parameter bytes, the rest blanks
    uint16_t parmLength, dataLength, replyDataLength;
    uint16_t pid;
    const char* expected;  // "" for 0
  };
  // The second parameter byte can change a limit: WR with a blank there takes 4096 bytes, with O
  // it takes 32 and refuses 33. AR accepts 2 and 36 bytes but not 3, so its rule is more than a
  // range. On port 0, WR passes with 0 and with 5000 bytes, both refused lengths on port 1.
  const std::vector<Case> cases = {
      // Open port, owner, lengths.
      {"CH", "01", "", 26, 0, 0, OWNER, ""},
      {"CH", "01", "", 25, 0, 0, OWNER, "PZ"},
      {"CH", "01", "", 27, 0, 0, OWNER, "PZ"},
      {"CH", "01", "", 26, 1, 0, OWNER, "P2"},
      {"CH", "01", "", 26, 0, 0, OTHER, "P3"},
      {"CH", "02", "", 26, 0, 0, OWNER, "P3"},
      {"CH", "99", "", 26, 0, 0, OWNER, "P3"},
      {"CL", "01", "", 26, 0, 0, OTHER, "P3"},
      // Functions with their own rules.
      {"AR", "01", " O", 26, 2, 0, OWNER, ""},
      {"AR", "01", " O", 26, 3, 0, OWNER, "PZ"},
      {"AR", "01", " O", 26, 36, 0, OWNER, ""},
      {"AR", "01", " O", 26, 37, 0, OWNER, "PZ"},
      {"AR", "01", " X", 26, 2, 0, OWNER, "P8"},
      {"DF", "01", "F", 26, 0, 0, OWNER, ""},
      {"DF", "01", "D", 26, 13, 0, OWNER, ""},
      {"DF", "01", "DR", 26, 3, 0, OWNER, ""},
      {"DF", "01", "DR", 26, 11, 0, OWNER, "P2"},
      {"DF", "01", "DX", 26, 11, 0, OWNER, ""},
      {"DF", "01", "F", 26, 8, 0, OWNER, ""},
      {"DF", "01", "F", 26, 9, 0, OWNER, "P2"},
      {"DU", "01", " O", 2, 18, 0, OWNER, ""},
      {"DU", "01", " O", 2, 10, 0, OWNER, "P2"},
      {"DU", "01", " O", 2, 81, 0, OWNER, "P2"},
      {"DU", "01", " R", 2, 18, 0, OWNER, "P8"},
      {"EC", "01", "", 26, 0, 12, OWNER, ""},
      {"EC", "01", "", 26, 0, 27, OWNER, ""},
      {"EC", "01", "", 26, 0, 11, OWNER, "P2"},
      {"EC", "01", "", 26, 0, 28, OWNER, "P2"},
      {"LL", "01", "", 26, 3, 0, OWNER, ""},
      {"LL", "01", "", 26, 2, 0, OWNER, "P2"},
      {"LL", "01", "", 26, 3, 1, OWNER, "P2"},
      {"RC", "01", "", 26, 0, 4, OWNER, ""},
      {"RC", "01", "", 26, 0, 3, OWNER, "P2"},
      {"RD", "01", "", 26, 0, 40, OWNER, ""},
      {"SC", "01", "", 26, 3, 0, OWNER, "PZ"},
      {"WR", "01", "", 26, 0, 0, OWNER, "P2"},
      {"WR", "01", "", 26, 4096, 0, OWNER, ""},
      {"WR", "01", "", 26, 4097, 0, OWNER, "P2"},
      {"WR", "01", " O", 26, 32, 0, OWNER, ""},
      {"WR", "01", " O", 26, 33, 0, OWNER, "P2"},
      {"WR", "01", " R", 26, 10, 0, OWNER, "P7"},
      // Port 0 takes only the rows with the parallel flag.
      {"WR", "00", "", 26, 5000, 0, OWNER, ""},
      {"WR", "00", "", 26, 0, 0, OWNER, ""},
      {"CL", "00", "", 26, 0, 0, OWNER, ""},
      {"DU", "00", " O", 2, 9, 0, OWNER, ""},
      {"CH", "00", "", 26, 0, 0, OWNER, "P1"},
      {"AR", "00", " O", 26, 2, 0, OWNER, "P8"},
      // Rows that need no open port.
      {"CC", "02", "", 2, 0, 0, OTHER, ""},
      {"CC", "02", "", 2, 1, 0, OTHER, "P2"},
      {"OP", "02", "", 26, 0, 0, OTHER, ""},
      {"OP", "02", "", 8, 0, 0, OTHER, "PZ"},
      {"IN", "##", "", 8, 0, 0, OTHER, ""},
      {"ES", "##", "", 0, 0, 0, OTHER, ""},
      {"**", "##", "", 0, 0, 0, OTHER, ""},
      {"&&", "##", "", 0, 0, 0, OTHER, ""},
      // "TT" from a client keeps every rule.
      {"TT", "01", "", 2, 0, 0, OWNER, "PZ"},
      {"TT", "01", "", 26, 0, 0, OWNER, ""},
      {"TT", "02", "", 26, 0, 0, OWNER, "P3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.suffix + " '" + c.parmBytes + "' parm " +
                 std::to_string(c.parmLength) + " data " + std::to_string(c.dataLength) +
                 " reply " + std::to_string(c.replyDataLength) + " pid " + std::to_string(c.pid));
    std::memset(parm, ' ', sizeof parm);
    std::memcpy(parm, c.parmBytes, std::strlen(c.parmBytes));
    EXPECT_EQ(check(block(c.function, c.suffix, c.parmLength, c.dataLength, c.replyDataLength, c.pid)),
              R(c.expected));
  }
}

// The stripe part changes one port step by step, so its order counts: a limit holds for the
// settings made up to that line.
TEST_F(Dispatch, SetCodePageWantsFourDigitsAndAStripeWriteItsForm) {
  std::memset(parm, ' ', sizeof parm);
  std::memcpy(data, "0850", 4);
  EXPECT_EQ(check(block("SC", "01", 26, 4, 0)), 0);
  std::memcpy(data, "085 ", 4);
  EXPECT_EQ(check(block("SC", "01", 26, 4, 0)), R("PZ"));
  PortRecord& port = printerServer().ports[1];
  // The rule table has a WR with R refused with P7; with this bit set the write is judged by its
  // length, 105 accepted and 106 refused.
  port.features[2] = 0x01;
  parm[1] = 'R';
  EXPECT_EQ(check(block("WR", "01", 26, 105, 0)), 0);
  EXPECT_EQ(check(block("WR", "01", 26, 106, 0)), R("P2"));
  port.stripeDoubleRecording = true;
  EXPECT_EQ(check(block("WR", "01", 26, 46, 0)), R("P2"));
  port.stripePositionCode = 4;
  EXPECT_EQ(check(block("WR", "01", 26, 36, 0)), 0);
  EXPECT_EQ(check(block("WR", "01", 26, 37, 0)), R("P2"));
}

// CH and WR here keep their length, owner and open-port rules, so P9 can come only from timerFlag;
// with the flag down the rule table accepts the same CH. CL, TT, RD and CD pass while it is up.
TEST_F(Dispatch, AnArmedPortLetsOnlyTheSequencesOwnRequestsThrough) {
  printerServer().ports[1].timerFlag = true;
  std::memset(parm, ' ', sizeof parm);
  EXPECT_EQ(check(block("CH", "01", 26, 0, 0)), R("P9"));
  EXPECT_EQ(check(block("WR", "01", 26, 10, 0)), R("P9"));
  EXPECT_EQ(check(block("CL", "01", 26, 0, 0)), 0);
  EXPECT_EQ(check(block("TT", "01", 26, 0, 0)), 0);
  EXPECT_EQ(check(block("RD", "01", 26, 0, 10)), 0);
  EXPECT_EQ(check(block("CD", "01", 2, 0, 0)), 0);
}

TEST(ReplyCodes, EveryDeviceResultAndConditionHasItsReply) {
  struct Case {
    uint16_t code;
    const char* reply;
  };
  // Several codes convert to 0, which counts as no error. The numbers jump from 0x1009 to 0x1010,
  // so 0x100A falls in the gap and gets I2, the reply for a code the table does not hold.
  const Case cases[] = {
      {0x0000, ""},   {0x0002, "P6"}, {0x01DC, "P6"}, {0x0501, "U2"}, {0x0502, "P1"},
      {0x0503, "P2"}, {0x0504, "U2"}, {0x0505, "U8"}, {0x0506, "I2"}, {0x0507, "U5"},
      {0x0508, "U1"}, {0x0509, "P1"}, {0x050A, ""},   {0x050B, ""},   {0x050C, "U5"},
      {0x050D, "I1"}, {0x050E, "P3"}, {0x050F, "U2"}, {0x0510, "U1"}, {0x0511, "U1"},
      {0x0512, "U7"}, {0x0513, ""},   {0x0514, "P7"}, {0x1000, "I7"}, {0x1001, "I3"},
      {0x1002, "I7"}, {0x1003, "I3"}, {0x1004, "I3"}, {0x1005, "P2"}, {0x1006, "P6"},
      {0x1007, "P4"}, {0x1008, "U2"}, {0x1009, "U1"}, {0x1010, "I3"}, {0x1011, "I4"},
      {0x1012, "I5"}, {0x1013, "IR"}, {0x1014, ""},   {0x1015, "I5"}, {0x1016, "I3"},
      {0x1017, "I2"}, {0x1018, "P2"}, {0x1019, "P8"},
      // Codes in no row.
      {0x0600, "I2"}, {0x0001, "I2"}, {0x100A, "I2"}, {0xFFFF, "I2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(convertErrorCode(c.code), R(c.reply));
  }
  // The list above has 43 known codes before the four unknown ones. Comparing the table's size
  // with that number makes a row added to it without a case here fail the test.
  unsigned rows = 0;
  errorCodeTable(&rows);
  EXPECT_EQ(rows, 43u);
}

TEST_F(Dispatch, AnAnswerFillsTheServerCodeAndAsMuchReplyParameterAsTheAreaHolds) {
  std::memset(parm, ' ', sizeof parm);
  CPRB b = block("ZZ", "01", 26, 0, 0);
  EXPECT_EQ(handleRequest(&b), R("P3"));
  // The low half is P and 3 in ASCII, 0x50 and 0x33, and the high half is 0x0100. The accepted CL
  // further down leaves the whole field 0.
  EXPECT_EQ(b.orvservrc, 0x01005033u);
  EXPECT_EQ(b.orvrepldplen, 0);

  b = block("CH", "01", 26, 1, 0);
  EXPECT_EQ(handleRequest(&b), R("P2"));
  EXPECT_EQ(b.orvrepldplen, 0) << "a refusal copies nothing";

  b = block("CL", "00", 26, 0, 0);
  EXPECT_EQ(handleRequest(&b), 0);
  EXPECT_EQ(b.orvservrc, 0u);
  EXPECT_EQ(b.orvrepldplen, 11);
  EXPECT_EQ(printerServer().ports[0].state, PORT_CLOSED);

  openPort(0, 2);
  b = block("CL", "00", 26, 0, 0);
  // CL has 11 bytes of reply parameter, but this block declares room for 5. The buffer behind it
  // still has 26 bytes and is zeroed, so a nonzero sixth byte would show up at index 5.
  b.orvrparml = 5;
  std::memset(replyParm, 0, sizeof replyParm);
  EXPECT_EQ(handleRequest(&b), 0);
  EXPECT_EQ(b.orvrepldplen, 5) << "no more than the area holds";
  EXPECT_EQ(replyParm[5], 0) << "nothing written past the area";

  b = block("CL", "00", 26, 0, 0);
  EXPECT_EQ(handleRequest(&b), R("P3")) << "CL after CL";
}

TEST_F(Dispatch, TheSupervisorsTimerTickSkipsTheClientsRules) {
  std::memset(parm, 0, sizeof parm);
  parm[0] = 10;
  CPRB b = block("TT", "##", 2, 0, 0, 1, "HUB     ");
  b.orvrparml = 2;
  // Filled with 0xFF, so the zero read from bytes 0 and 1, low byte first, must have been written
  // by the answer, and byte 2 shows that it stopped there.
  std::memset(replyParm, 0xFF, sizeof replyParm);
  EXPECT_EQ(handleRequest(&b), 0);
  EXPECT_EQ(b.orvrepldplen, 2);
  EXPECT_EQ(replyParm[0] | replyParm[1] << 8, 0) << "no port armed: the timer stops";
  EXPECT_EQ(replyParm[2], 0xFF);
}

// functionCheck accepts IN and ES from a client, as the rule table shows, so the P1 comes from
// another check on the way through handleRequest.
TEST_F(Dispatch, OnlyTheSupervisorInitialisesAndEndsTheServer) {
  printerServer().memoryHeld = true;
  std::memset(parm, 0, sizeof parm);
  CPRB b = block("IN", "##", 8, 0, 0, OTHER);
  EXPECT_EQ(handleRequest(&b), R("P1"));
  b = block("ES", "##", 0, 0, 0, OTHER);
  EXPECT_EQ(handleRequest(&b), R("P1"));
  EXPECT_TRUE(printerServer().memoryHeld) << "a client's ES frees nothing";
  b = block("IN", "##", 8, 0, 0, 1, "HUB     ");
  EXPECT_EQ(handleRequest(&b), 0);
  b = block("ES", "##", 0, 0, 0, 1, "HUB     ");
  EXPECT_EQ(handleRequest(&b), 0);
  EXPECT_FALSE(printerServer().memoryHeld);
}

TEST_F(Dispatch, SessionsOnPortZeroOpenOnlyWhenTheStartWorks) {
  std::memset(parm, ' ', sizeof parm);
  CPRB b = block("OP", "99", 26, 0, 0);
  EXPECT_EQ(handleRequest(&b), R("U9")) << "workstation not in TES.CFG";
  b = block("OP", "00", 26, 0, 0);
  EXPECT_EQ(handleRequest(&b), 0) << "continue";
  b = block("OP", "00", 26, 0, 0, OTHER);
  EXPECT_EQ(handleRequest(&b), R("I9")) << "another process of the row";
  addRow("03", 1);
  b = block("OP", "03", 26, 0, 0, OTHER);
  EXPECT_EQ(handleRequest(&b), R("I9")) << "a second workstation of the serial port";
  b = block("CL", "00", 26, 0, 0);
  ASSERT_EQ(handleRequest(&b), 0);

  // The transaction's functions are reached through their own accessor and outlive this test, so
  // they are saved by value and put back; otherwise the failing start would stay in place for the
  // OP below.
  ParallelTransaction saved = parallelTransaction();
  parallelTransaction().start = [] { return replyCode('U', '4'); };
  b = block("OP", "00", 26, 0, 0);
  EXPECT_EQ(handleRequest(&b), R("U4"));
  EXPECT_NE(printerServer().ports[0].state, PORT_OPEN) << "a failed start leaves the port closed";
  parallelTransaction() = saved;
  b = block("OP", "00", 26, 0, 0);
  EXPECT_EQ(handleRequest(&b), 0);
  EXPECT_EQ(printerServer().ports[0].state, PORT_OPEN);
}

// The pid in the notice names the process that ended. OTHER owns no row, so its notice leaves port
// 0 as SetUp opened it; the one for OWNER closes the port and releases its row.
TEST_F(Dispatch, ANoticeThatAProcessEndedClosesOnlyItsSessions) {
  CPRB b = block("**", "##", 0, 0, 0, OTHER, "APPL    ");
  EXPECT_EQ(handleRequest(&b), 0);
  EXPECT_EQ(printerServer().ports[0].state, PORT_OPEN) << "another process's notice";
  b = block("**", "##", 0, 0, 0, OWNER, "APPL    ");
  EXPECT_EQ(handleRequest(&b), 0);
  EXPECT_EQ(printerServer().ports[0].state, PORT_CLOSED);
  EXPECT_EQ(printerServer().ports[0].ownerRow, NO_ROW);
}

}  // namespace
