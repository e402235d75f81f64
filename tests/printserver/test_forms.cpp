// "DF" against the printer simulator: the byte stream of each form kind as the simulator logs
// it, the stripe form's message and the variables it sets, and the refusals; the spacing codes
// and stripe positions as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "printserver/device_access.h"
#include "printserver/dispatch.h"
#include "printserver/forms.h"
#include "printserver/printer_config.h"
#include "printserver/printer_state.h"
#include "printserver/reply_codes.h"
#include "runtime/codes.h"
#include "tests/printserver/printsim_fixture.h"
#include "tools/printsim/fprdevio.h"

namespace {

// Drives handleRequest() with "OP" and "DF" requests for port 1 and checks the result in three
// places: the reply code, the simulator's log of what the device got, and the port record the
// server keeps. A test normally goes through define(), which opens the port and then sends the
// form. lastWrite() and lastSetEnv() read back the newest log entries. The port record and the
// parameter bytes carry over from one request to the next, so table-driven tests close and reset
// between cases. The spacing and stripe position rules are checked as plain functions, without a
// simulator.
constexpr uint16_t OWNER = 7;

class Forms : public SimulatorSuite {
 protected:
  void SetUp() override {
    resetPrinterServer();
    addWorkstationRow("01", "01", 1, ' ');
    holdPrintBuffers(1);
  }
  // The close is requested first, while the port record still holds the session that the reset
  // then wipes. The parameter bytes are blanked because the test may have left its own in them.
  void TearDown() override {
    std::memset(parm, ' ', sizeof parm);
    request("CL", 0);
    resetPrinterServer();
  }
  uint16_t request(const char* function, uint16_t dataLength) {
    CPRB b{};
    b.orvfunct = functionCode(function[0], function[1]);
    std::memcpy(b.orvserver, "PRR3Q801", 8);
    std::memcpy(b.orvpc_id, "01", 2);
    std::memcpy(b.orvresource_origin, "APPL    ", 8);
    b.orvpid_origin = OWNER;
    b.orvqparml = 26;
    b.orvqparm = parm;
    b.orvqdatal = dataLength;
    // A request without data passes a null pointer with length 0. For "DF" with selector 'D' that
    // combination asks for the default form.
    b.orvqdata = dataLength ? data : nullptr;
    b.orvrparml = sizeof reply;
    b.orvrparm = reply;
    return handleRequest(&b);
  }
  // "OP" (stripe selected or not), then "DF" with the parameter bytes 1, 2 and 5.
  uint16_t define(bool stripe, char selector, char kind, char skip, const std::string& form) {
    // Byte 2 has a different meaning in each request: 'R' selects the stripe in "OP" and names the
    // form kind in "DF". The bytes are therefore blanked again between the two, or the open's 'R'
    // would turn a printer form into a stripe form.
    std::memset(parm, ' ', sizeof parm);
    if (stripe) parm[1] = 'R';
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed open is recorded
    // and the "DF" is still sent.
    EXPECT_EQ(request("OP", 0), 0);
    std::memset(parm, ' ', sizeof parm);
    parm[0] = uint8_t(selector);
    parm[1] = uint8_t(kind);
    parm[4] = uint8_t(skip);
    // The form must fit the 64 bytes of data; the longest one used here has 13.
    std::memcpy(data, form.data(), form.size());
    return request("DF", uint16_t(form.size()));
  }
  // Searches from the newest entry back, since the log also holds the messages sent before. Gives
  // the hexadecimal text behind the 8-character prefix, or an empty string if nothing was written.
  std::string lastWrite() {
    std::vector<std::string> log = sim->log(1);
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->rfind("write 1 ", 0) == 0) return it->substr(8);
    return "";
  }
  std::string lastSetEnv() {
    std::vector<std::string> log = sim->log(1);
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->rfind("setenv ", 0) == 0) return it->substr(7);
    return "";
  }
  // SetUp() does not fill these bytes, so whoever sends a request sets them first.
  uint8_t parm[26];
  uint8_t data[64];
  uint8_t reply[26];
};

// Builds the string byte by byte because forms contain zero bytes, at which a string made from a
// literal would end. Taking int lets values such as 0xB8 be listed without a narrowing error.
std::string raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += char(b);
  return s;
}


TEST_F(Forms, EachFormKindSendsItsGoldenStream) {
  struct Case {
    const char* name;
    char skip;
    std::string form;
    const char* stream;
    char media;
  };
  // The last three bytes of a full stream are lines per inch, characters per inch and form length.
  // The default's 06 0a 37 means 6, 10 and 55 lines; the 17 cpi cut form's 06 11 3c means 6, 17
  // and 60, the 60 coming from its byte 1. With skip 'Y' both the leading 1b34 and this closing
  // message are absent.
  const Case cases[] = {
      {"default", ' ', "", "1b34 1b4904 1b46 1b48 1b52 1b5b460300060a37", 0},
      {"passbook at 5 lpi", ' ', raw({0x00, 0x14, 0x0a, 0x02, 0x03, 0x00, 0x05, 0x28, 0x25, 0, 0}),
       "1b34 1b4904 1b46 1b48 1b52 1b5b4a02002001 1b5b460300050a14", 'P'},
      {"journal", ' ', raw({0x02, 0x28, 0x26, 0x24, 0x49, 0xB8, 0x08, 0, 0, 0, 0}),
       "1b34 1b3500 1b4328 1b4906 1b45 1b47 1b52 1b5b460300080c28", 'J'},
      {"cut form of 13 bytes at 17 cpi", ' ', raw({0x01, 0x3c, 0x3a, 0x02, 0x00, 0x50, 0x12, 0, 0, 0, 0, 0x11, 0}),
       "1b34 1b4904 1b46 1b48 1b52 1b5b460300 06113c", 'C'},
      {"cut form without initialisation", 'Y', raw({0x01, 0x3c, 0x3a, 0x02, 0x00, 0x50, 0x12, 0, 0, 0, 0}),
       "1b4904 1b46 1b48 1b52", 'C'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(define(false, 'D', ' ', c.skip, c.form), 0) << c.name;
    EXPECT_EQ(lastWrite(), strip(c.stream)) << c.name;
    PortRecord& p = printerServer().ports[1];
    EXPECT_EQ(p.form.media, c.media) << c.name;
    EXPECT_TRUE(p.formDefined) << c.name;
    EXPECT_EQ(p.dfProgress, DF_SENT) << c.name;
    // Closes and resets so that the next case starts from a fresh port; the SetUp() after it pairs
    // with the TearDown() the framework runs at the end.
    TearDown();
    SetUp();
  }
}

TEST_F(Forms, AStripeFormSendsItsMessageAndSetsTheUnit) {
  // Byte 1 is 0x0d, or 13, which the position table at the end of these tests maps to stripe
  // position 2 when not displaced.
  ASSERT_EQ(define(true, 'D', 'R', ' ', raw({0x00, 0x0d, 0x00})), 0);
  EXPECT_EQ(lastWrite(), strip("1b34 1b5b6305000102020102"));
  // The value is 96 hexadecimal digits, that is 48 bytes, and only the first of them is not zero.
  EXPECT_EQ(lastSetEnv(), "1000" + std::string(92, '0')) << "double recording, ISO/DIN";
  PortRecord& p = printerServer().ports[1];
  EXPECT_EQ(p.form.stripePosition, 2);
  EXPECT_EQ(p.form.media, 'P');
  EXPECT_TRUE(p.features[2] & 0x01) << "a stripe form is defined";
  TearDown();
  SetUp();
  ASSERT_EQ(define(true, 'D', 'R', ' ', raw({0x00, 0x54, 0x00})), 0) << "maker's format, single, interlock";
  EXPECT_EQ(lastWrite(), strip("1b34 1b5b6305000102010001"));
  EXPECT_EQ(lastSetEnv(), "4500" + std::string(92, '0'));
}

TEST_F(Forms, BadDefinitionsAreRefusedAndLeaveNoMedia) {
  struct Case {
    const char* name;
    bool stripe;
    char selector, kind;
    std::string form;
    uint16_t reply;
  };
  // The first two cases each change one byte of a valid cut form: byte 5, the line length, goes
  // from 0x50 to 0, and byte 0, the media, from 1 to 7.
  const Case cases[] = {
      {"line length 0", false, 'D', ' ', raw({0x01, 0x3c, 0x3a, 0x02, 0x00, 0x00, 0x12, 0, 0, 0, 0}), REPLY_P2},
      {"unknown media", false, 'D', ' ', raw({0x07, 0x3c, 0x3a, 0x02, 0x00, 0x50, 0x12, 0, 0, 0, 0}), REPLY_P4},
      {"stripe form without the stripe selected", false, 'D', 'R', raw({0x00, 0x0d, 0x00}), REPLY_P4},
      {"stripe form with byte 0 set", true, 'D', 'R', raw({0x01, 0x0d, 0x00}), REPLY_P4},
      {"unknown form id", false, 'F', ' ', "NOSUCHID", REPLY_P2},
      {"wrong data length", false, 'D', ' ', raw({0x01, 0x3c}), REPLY_P2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(define(c.stripe, c.selector, c.kind, ' ', c.form), c.reply) << c.name;
    EXPECT_EQ(printerServer().ports[1].form.media, 0) << c.name;
    EXPECT_FALSE(printerServer().ports[1].formDefined) << c.name;
    TearDown();
    SetUp();
  }
}

TEST_F(Forms, APredefinedFormComesFromTheTable) {
  FormTable& forms = printerServer().forms;
  forms.recordSize = SHORT_FORM_RECORD;
  forms.count = 1;
  // The record is an 8-character id, two zero bytes and the 11 form bytes. The id is asked for in
  // lower case below and must still match. The form differs from the 5 lpi passbook only in byte
  // 8, 0x27 for 0x25, so the stream ends with 06 and has no 1b5b4a message.
  std::string record = "PASSBK01" + raw({0, 0}) + raw({0x00, 0x14, 0x0a, 0x02, 0x03, 0x00, 0x05, 0x28, 0x27, 0, 0});
  forms.records.assign(record.begin(), record.end());
  ASSERT_EQ(define(false, 'F', ' ', ' ', "passbk01"), 0);
  EXPECT_EQ(lastWrite(), strip("1b34 1b4904 1b46 1b48 1b52 1b5b460300060a14"));
  EXPECT_EQ(printerServer().ports[1].form.foldLine, 10);
}

TEST_F(Forms, AFailedWriteLeavesNoMedia) {
  // The printer no longer answers once the port is open: the form's write and the status
  // test after it fail.
  std::memset(parm, ' ', sizeof parm);
  // The port is opened before the answers are scripted, so that nothing a first open sends can use
  // them up; define() then repeats "OP" on the open port.
  ASSERT_EQ(request("OP", 0), 0);
  ASSERT_TRUE(sim->command("1 next write 0x0506"));
  ASSERT_TRUE(sim->command("1 next status 0x0506"));
  EXPECT_EQ(define(false, 'D', ' ', ' ', ""), replyCode('I', '2'));
  EXPECT_EQ(printerServer().ports[1].dfProgress, DF_SEND_FAILED);
  EXPECT_FALSE(printerServer().ports[1].formDefined);
  TearDown();
  SetUp();
  std::memset(parm, ' ', sizeof parm);
  ASSERT_EQ(request("OP", 0), 0);
  ASSERT_TRUE(sim->command("1 next write 0x050B"));
  EXPECT_EQ(define(false, 'D', ' ', ' ', ""), 0) << "no new status is success";
}

TEST(FormRules, SpacingCodesAndStripePositions) {
  struct Cpi {
    uint8_t code;
    bool twoBit;
    uint16_t printer;
    uint8_t cpi;
  };
  // Two-bit codes 1, 2 and 3 stand for 10, 12 and 17 cpi, while the other form gives the cpi
  // itself. Printer 208 yields 15 for the codes tried here, and 15 asked of printer 28 falls back
  // to 12.
  const Cpi cpis[] = {
      {1, true, 28, 10}, {2, true, 28, 12}, {3, true, 28, 17}, {3, true, 208, 15}, {1, true, 208, 15},
      {10, false, 28, 10}, {12, false, 28, 12}, {17, false, 28, 17}, {15, false, 28, 12}, {15, false, 208, 15},
  };
  for (const Cpi& c : cpis)
    EXPECT_EQ(decodeCPI(c.code, c.twoBit, c.printer), c.cpi) << int(c.code) << " " << c.printer;
  struct Position {
    uint8_t code;
    bool displaced;
    uint8_t position;
  };
  // Displacement swaps positions 1 with 3 and 2 with 4: code 13 gives 2, or 4 when displaced.
  const Position positions[] = {
      {13, false, 2}, {13, true, 4}, {9, false, 4}, {9, true, 2}, {4, false, 1}, {4, true, 3}, {5, false, 3}, {5, true, 1},
  };
  for (const Position& c : positions)
    EXPECT_EQ(calcRemsPosition(c.code, c.displaced), c.position) << int(c.code) << c.displaced;
}

}  // namespace

namespace {

// A form that needs the start key, outside auto-start mode.
const std::string START_KEY_FORM = raw({0x01, 0x3c, 0x3a, 0x02, 0x00, 0x50, 0x22, 0, 0, 0, 0});

TEST_F(Forms, ASharedPrinterTakesOnlyTheRowsStartKey) {
  printerServer().rows[0].startKey = 'A';
  ASSERT_EQ(define(false, 'D', ' ', ' ', START_KEY_FORM), 0);
  ASSERT_FALSE(printerServer().ports[1].autoStart);
  ASSERT_TRUE(sim->command("1 insert passbook"));
  ASSERT_TRUE(sim->command("1 press B"));
  // The second "DF" is sent directly because define() would send another "OP" first. The other
  // parameter bytes stay as define() left them.
  parm[0] = 'D';
  std::memcpy(data, START_KEY_FORM.data(), START_KEY_FORM.size());
  EXPECT_EQ(request("DF", uint16_t(START_KEY_FORM.size())), replyCode('I', 'R')) << "the other row's key";
  EXPECT_EQ(lastWrite(), "0d0d") << "two returns after the earlier DF, no form sent";
  ASSERT_TRUE(sim->command("1 press A"));
  EXPECT_EQ(request("DF", uint16_t(START_KEY_FORM.size())), 0);
  EXPECT_EQ(lastWrite().substr(0, 4), "1b34") << "the form is sent after the right key";
  EXPECT_EQ(reply[7], 'A');
}

// Loops the printer could keep going end after their bound with the device's answer.
TEST_F(Forms, AStripeUnitThatStaysBusyEndsTheStripeForm) {
  // Exactly as many busy answers are scripted as there are tries, so one try too many would show
  // up as an extra setenv in the count below.
  for (unsigned i = 0; i < SET_ENV_TRIES; ++i) ASSERT_TRUE(sim->command("1 next setenv 0x0508"));
  EXPECT_EQ(define(true, 'D', 'R', ' ', raw({0x00, 0x0d, 0x00})), replyCode('U', '1'));
  std::vector<std::string> log = sim->log(1);
  long sets = std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("setenv ", 0) == 0; });
  EXPECT_EQ(sets, long(SET_ENV_TRIES));
  EXPECT_FALSE(printerServer().ports[1].features[2] & 0x01);
}

TEST_F(Forms, ASynchronousWriteWithoutStatusEndsAfterItsBound) {
  std::memset(parm, ' ', sizeof parm);
  ASSERT_EQ(request("OP", 0), 0);
  for (unsigned i = 0; i < SYNC_STATUS_TRIES; ++i) ASSERT_TRUE(sim->command("1 next status 0x050B"));
  uint16_t moved = 0;
  const uint8_t text[] = {'A', '\r'};
  EXPECT_EQ(doWriteTo(1, 1, text, sizeof text, &moved, 'S'), PRT_STATUS_PENDING);
  // Both bytes were taken although no status came, so a pending result does not mean that nothing
  // was printed.
  EXPECT_EQ(moved, 2);
}

}  // namespace
