// Print, read and panel requests and the keypad sequence against the printer simulator, and
// port 0 to a stream and to a PDF document: the bytes the device gets, the reply fields, and
// the refusals of data that would not fit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "printserver/dispatch.h"
#include "printserver/forms.h"
#include "printserver/keypad.h"
#include "printserver/parallel_port.h"
#include "printserver/printer_state.h"
#include "printserver/reply_codes.h"
#include "runtime/codes.h"
#include "tests/printserver/printsim_fixture.h"
#include "tests/printserver/private_cups.h"

namespace {

constexpr uint16_t OWNER = 7;
constexpr size_t DATA_MAX = 57000;

std::vector<CPRB> sent;
uint16_t keepBlock(CPRB* block) {
  sent.push_back(*block);
  return 0;
}
uint16_t refuseBlock(CPRB*) { return 0x0101; }

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}


class PrintRequests : public SimulatorSuite {
 protected:
  void SetUp() override {
    resetPrinterServer();
    addWorkstationRow("00", "01", 0, ' ');
    addWorkstationRow("01", "01", 1, ' ');
    addWorkstationRow("02", "01", 2, ' ');
    holdPrintBuffers(1);
    data.assign(DATA_MAX, 0);
    sent.clear();
    oneWaySender() = keepBlock;
    for (int port = 1; port <= 2; ++port) {
      std::string n = std::to_string(port);
      sim->command(n + " panel on");
      sim->command(n + " stripe on");
      sim->command(n + " insert passbook");
    }
  }
  void TearDown() override {
    for (const char* ws : {"00", "01", "02"}) {
      std::memset(parm, ' ', sizeof parm);
      request("CL", ws, 0);
    }
    endParallelTransaction();
    releaseDocumentFonts();
    parallelSinkPath().clear();
    parallelQueueName().clear();
    oneWaySender() = keepBlock;
    resetPrinterServer();
  }
  uint16_t request(const char* function, const char* ws, size_t dataLength, uint16_t parmLength = 26,
                   const char* origin = "APPL    ", uint16_t replyRoom = sizeof replyArea) {
    CPRB b{};
    b.orvfunct = functionCode(function[0], function[1]);
    std::memcpy(b.orvserver, "PRR3Q801", 8);
    std::memcpy(b.orvpc_id, ws, 2);
    std::memcpy(b.orvresource_origin, origin, 8);
    b.orvpid_origin = OWNER;
    b.orvqparml = parmLength;
    b.orvqparm = parm;
    b.orvqdatal = uint16_t(dataLength);
    b.orvqdata = dataLength ? data.data() : nullptr;
    b.orvrparml = sizeof reply;
    b.orvrparm = reply;
    b.orvrdatal = replyRoom;
    b.orvrdata = replyArea;
    uint16_t rc = handleRequest(&b);
    replied.assign(reinterpret_cast<char*>(replyArea), b.orvreplddlen);
    return rc;
  }
  // Parameter bytes numbered from 1 as the requests document them.
  void parameters(std::initializer_list<std::pair<int, char>> bytes) {
    std::memset(parm, ' ', sizeof parm);
    for (auto [number, value] : bytes) parm[number - 1] = uint8_t(value);
  }
  void put(const std::string& text) { std::memcpy(data.data(), text.data(), text.size()); }
  uint16_t open(const char* ws, bool stripe = false) {
    parameters({});
    if (stripe) parm[1] = 'R';
    return request("OP", ws, 0);
  }
  // "DF" of the default form (a passbook at 6 lpi, 10 cpi, started without a key) or of the
  // stripe form.
  uint16_t define(const char* ws, bool stripe) {
    parameters({{1, 'D'}, {2, stripe ? 'R' : ' '}});
    static const uint8_t STRIPE[3] = {0x00, 0x0d, 0x00};
    if (stripe) std::memcpy(data.data(), STRIPE, 3);
    return request("DF", ws, stripe ? 3 : 0);
  }
  uint16_t count() const { return uint16_t(reply[9] | (reply[10] << 8)); }
  std::vector<std::string> writes(unsigned port, unsigned component = 1) {
    std::vector<std::string> out;
    std::string prefix = "write " + std::to_string(component) + " ";
    for (const std::string& line : sim->log(port))
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
  }
  uint8_t parm[26];
  std::vector<uint8_t> data;
  uint8_t reply[26];
  uint8_t replyArea[300];
  std::string replied;
};

TEST_F(PrintRequests, ASynchronousPassbookLineGivesItsStreamAndCount) {
  ASSERT_EQ(open("01"), 0);
  ASSERT_EQ(define("01", false), 0);
  size_t before = writes(1).size();
  parameters({{3, 'S'}});
  put("PASSBOOK10");
  ASSERT_EQ(request("WR", "01", 10), 0);
  EXPECT_EQ(count(), 10) << "the server's own bytes are not counted";
  std::vector<std::string> w = writes(1);
  ASSERT_GT(w.size(), before);
  // Line and character spacing, print speed and direction, the position, then the text.
  EXPECT_EQ(w.back(), strip("1b410c1b32 12 1b5b630300034f03 1b5500") + hexOf("PASSBOOK10"));
  // The next line of the document has no spacing messages in front.
  put("SECOND");
  ASSERT_EQ(request("WR", "01", 6), 0);
  EXPECT_EQ(count(), 6);
  EXPECT_EQ(writes(1).back().find("1b410e"), std::string::npos);
}

TEST_F(PrintRequests, TwoPortsInterleaveAndEachPrintsOnlyItsOwnData) {
  ASSERT_EQ(open("01"), 0);
  ASSERT_EQ(open("02"), 0);
  ASSERT_EQ(define("01", false), 0);
  ASSERT_EQ(define("02", false), 0);
  for (int i = 0; i < 3; ++i) {
    parameters({{3, 'S'}});
    put("ONE" + std::to_string(i));
    ASSERT_EQ(request("WR", "01", 4), 0);
    put("TWO" + std::to_string(i));
    ASSERT_EQ(request("WR", "02", 4), 0);
  }
  std::string one, two;
  for (const std::string& w : writes(1)) one += w;
  for (const std::string& w : writes(2)) two += w;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(one.find(hexOf("ONE" + std::to_string(i))), std::string::npos);
    EXPECT_EQ(one.find(hexOf("TWO" + std::to_string(i))), std::string::npos);
    EXPECT_NE(two.find(hexOf("TWO" + std::to_string(i))), std::string::npos);
    EXPECT_EQ(two.find(hexOf("ONE" + std::to_string(i))), std::string::npos);
  }
}

TEST_F(PrintRequests, PanelMessagesAndImages) {
  ASSERT_EQ(open("01"), 0);
  ASSERT_EQ(define("01", false), 0);
  struct Case {
    const char* name;
    const char* function;
    std::string data;
    std::initializer_list<std::pair<int, char>> parameter;
    uint16_t reply;
    std::vector<std::string> written;
  };
  std::string image0 = std::string(1, '\0') + "ABCDEFGH", image8 = std::string(1, '\x08') + "ABCDEFGH";
  const Case cases[] = {
      {"text of 20 bytes after the form's two returns", "WR", "TWENTY CHARACTERS!!!", {{2, 'O'}}, 0,
       {"0d0d", strip("1b5b63 1700 021700") + hexOf("TWENTY CHARACTERS!!!")}},
      {"text of 33 bytes", "WR", std::string(33, 'x'), {{2, 'O'}}, REPLY_P2, {}},
      {"panel reset", "CD", "", {{2, 'O'}}, 0, {strip("1b5b63 0300 021782")}},
      {"images 0 and 8", "DU", image0 + image8, {{2, 'O'}}, REPLY_P1,
       {strip("1b5b63 0c00 021783 00") + hexOf("ABCDEFGH")}},
      {"two prompt bytes", "AR", "\x01\x02", {{2, 'O'}}, 0,
       {strip("1b5b630400 021721 02 1b5b630400 021700 20 1b5b630300021781")}},
  };
  for (const Case& c : cases) {
    size_t before = writes(1).size();
    parameters(c.parameter);
    put(c.data);
    uint16_t length = c.function == std::string("CD") ? 0 : uint16_t(c.data.size());
    EXPECT_EQ(request(c.function, "01", length, c.function == std::string("CD") || c.function == std::string("DU") ? 2 : 26), c.reply) << c.name;
    std::vector<std::string> w = writes(1);
    EXPECT_EQ(std::vector<std::string>(w.begin() + long(before), w.end()), c.written) << c.name;
  }
}

TEST_F(PrintRequests, AKeyOnAnArmedPanelIsNotifiedAndRead) {
  ASSERT_EQ(open("01"), 0);
  parameters({{2, 'O'}});
  put(std::string("\x00\x00PROMPT", 8));
  ASSERT_EQ(request("AR", "01", 8), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].orvfunct, FUNCTION_Z4);
  EXPECT_EQ(std::string(sent[0].orvserver, 8), "HUB     ");
  EXPECT_EQ(static_cast<uint8_t*>(sent[0].orvqparm) == nullptr, false);
  EXPECT_TRUE(printerServer().ports[1].timerFlag);
  parameters({{2, 'R'}});
  EXPECT_EQ(request("RD", "01", 0), replyCode('P', '9')) << "a stripe read while the sequence runs";

  // A tick without a key keeps the timer going with its count.
  sent.clear();
  parm[0] = 10;
  parm[1] = 0;
  ASSERT_EQ(request("TT", "##", 0, 2, "HUB     "), 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(reply[0], 10);
  EXPECT_EQ(reply[1], 0);

  ASSERT_TRUE(sim->command("1 press 2"));
  ASSERT_EQ(request("TT", "##", 0, 2, "HUB     "), 0);
  ASSERT_EQ(sent.size(), 1u);
  const CPRB& z5 = sent[0];
  EXPECT_EQ(z5.orvfunct, FUNCTION_Z5);
  EXPECT_EQ(std::string(z5.orvresource_origin, 8), "PRR3Q801");
  EXPECT_EQ(std::string(z5.orvdest_pc_id, 2), "01");
  EXPECT_EQ(z5.orvpid_dest, OWNER);
  EXPECT_EQ(reply[0], 0) << "no port armed any more: the timer stops";
  EXPECT_EQ(reply[1], 0);

  parameters({{2, 'O'}});
  ASSERT_EQ(request("RD", "01", 0), 0);
  EXPECT_EQ(replied, "2");
  EXPECT_FALSE(printerServer().ports[1].timerFlag);
  ASSERT_EQ(request("RD", "01", 0), 0);
  EXPECT_EQ(replied, "") << "no key noted";

  // "CL" of an armed sequence cancels the timer and tells the workstation (a zero parameter).
  put(std::string("\x00\x00", 2));
  ASSERT_EQ(request("AR", "01", 2), 0);
  sent.clear();
  parameters({});
  ASSERT_EQ(request("CL", "01", 0), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].orvfunct, FUNCTION_Z5);
  EXPECT_EQ(std::string(sent[0].orvdest_pc_id, 2), "01");
  EXPECT_FALSE(printerServer().ports[1].timerFlag);
}

TEST_F(PrintRequests, KeypadRefusals) {
  // A timer tick with no port open or armed answers a 0 count, which stops the timer.
  parm[0] = parm[1] = ' ';
  ASSERT_EQ(request("TT", "##", 0, 2, "HUB     "), 0);
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(reply[1], 0);
  EXPECT_TRUE(sent.empty());

  parameters({{2, 'O'}});
  put("\x01\x02");
  EXPECT_EQ(request("AR", "01", 2), REPLY_P3) << "no open port";
  EXPECT_EQ(request("AR", "00", 2), REPLY_P3);
  ASSERT_EQ(open("00"), 0);
  parameters({{2, 'O'}});
  EXPECT_EQ(request("AR", "00", 2), REPLY_P8) << "port 0 has no panel";

  ASSERT_TRUE(sim->command("1 panel off"));
  ASSERT_EQ(open("01"), 0);
  parameters({{2, 'O'}});
  EXPECT_EQ(request("AR", "01", 2), REPLY_P8);
  sim->command("1 panel on");
  parameters({});
  request("CL", "01", 0);

  ASSERT_EQ(open("01"), 0);
  oneWaySender() = refuseBlock;
  parameters({{2, 'O'}});
  EXPECT_EQ(request("AR", "01", 2), replyCode('U', '8')) << "Z4 not sent";
  EXPECT_FALSE(printerServer().ports[1].timerFlag);
}

TEST_F(PrintRequests, StripeEncodeThenReadAndMicrLine) {
  ASSERT_EQ(open("01", true), 0);
  ASSERT_EQ(define("01", true), 0);
  parameters({{2, 'R'}, {3, 'S'}});
  put("1234567890");
  ASSERT_EQ(request("WR", "01", 10), 0);
  EXPECT_EQ(count(), 10);
  parameters({{2, 'R'}});
  ASSERT_EQ(request("RD", "01", 0), 0);
  EXPECT_EQ(replied, "1234567890");
  parameters({{2, 'X'}});
  EXPECT_EQ(request("RD", "01", 0), REPLY_P4);
  parameters({{2, 'M'}, {3, 'E'}});
  EXPECT_EQ(request("RD", "01", 0), REPLY_P8) << "MICR only on printer 64";
  parameters({});
  request("CL", "01", 0);

  ASSERT_TRUE(sim->command("1 env 3 64"));
  ASSERT_TRUE(sim->command("1 micr 123456789 0042"));
  printerServer().ports[1].variablesRead = false;  // read again at the next open
  ASSERT_EQ(open("01", true), 0);
  size_t before = writes(1).size();
  parameters({{2, 'M'}, {3, 'E'}});
  EXPECT_EQ(request("RD", "01", 0), 0);
  EXPECT_EQ(replied, "123456789 0042");
  std::vector<std::string> w = writes(1);
  EXPECT_EQ(std::vector<std::string>(w.begin() + long(before), w.end()),
            (std::vector<std::string>{strip("1b5b46 0500 0600000001"), strip("1b5b46 0500 0200000000")}));
  ASSERT_TRUE(sim->command("1 next micr 0x050C"));
  EXPECT_EQ(request("RD", "01", 0), replyCode('U', '5'));
  sim->command("1 env 3 28");
}

TEST_F(PrintRequests, CodePagesAndEnvironment) {
  ASSERT_EQ(open("01"), 0);
  ASSERT_EQ(define("01", false), 0);
  struct Case {
    const char* digits;
    uint16_t reply;
  };
  const Case cases[] = {{"8139", REPLY_P1}, {"8509", REPLY_P1}, {"8500", REPLY_P1}, {"8680", REPLY_P1},
                        {"8501", 0}};
  for (const Case& c : cases) {
    put(c.digits);
    parameters({});
    EXPECT_EQ(request("SC", "01", 4), c.reply) << c.digits;
  }
  EXPECT_EQ(request("RC", "01", 0), 0);
  EXPECT_EQ(replied, "8501");
  EXPECT_EQ(request("CH", "01", 0), 0);
  EXPECT_EQ(reply[3], 'Y');
  EXPECT_EQ(request("EC", "01", 0, 26, "APPL    ", 27), 0);
  EXPECT_EQ(reply[0], 'O');
  ASSERT_GE(replied.size(), 9u);
  EXPECT_EQ(replied.substr(0, 4), "SIMP");
  EXPECT_EQ(uint8_t(replied[7]), 28) << "the printer id";
}

TEST_F(PrintRequests, OverlongWritesAreRefusedBeforeAnyCopy) {
  ASSERT_EQ(open("01"), 0);
  ASSERT_EQ(define("01", false), 0);
  parameters({{3, 'S'}});
  EXPECT_EQ(request("WR", "01", 57000), REPLY_P2);
  std::memset(data.data(), 'x', 4096);
  uint16_t rc = request("WR", "01", 4096);
  EXPECT_NE(rc, 0) << "more than a passbook holds";
  EXPECT_LE(writes(1).back().size() / 2, BUFFER_UNIT);
  // ESC K with n = 65,535 and no graphics behind it.
  parameters({{3, 'S'}});
  data[0] = 0x1B;
  data[1] = 'K';
  data[2] = 0xFF;
  data[3] = 0xFF;
  EXPECT_NE(request("WR", "01", 4), 0);

  std::string path = testHomeDir() + "/overlong.prn";
  parallelSinkPath() = path;
  ASSERT_EQ(open("00"), 0);
  parameters({});
  EXPECT_EQ(request("WR", "00", 57000), REPLY_P2);
  EXPECT_EQ(request("WR", "00", BUFFER_UNIT + 1), REPLY_P2);
  EXPECT_EQ(request("WR", "00", BUFFER_UNIT), 0);
}

// Form data of "DF" 'D': a passbook or cut form of a line length, in auto-start mode at 6
// lines per inch, and a journal.
std::vector<uint8_t> passbookForm(uint8_t lineLength) { return {0, 20, 0, 0, 0, 0, 0, lineLength, 0x12, 0, 0}; }
std::vector<uint8_t> cutForm(uint8_t lineLength, uint8_t warningLine) {
  return {1, 20, warningLine, 0, 0, lineLength, 0x12, 0, 0, 0, 0};
}
std::vector<uint8_t> journalForm() { return {2, 20, 0, 40, 0, 0, 0, 0, 0, 0, 0}; }

class PrintOutcomes : public PrintRequests {
 protected:
  uint16_t defineWith(const char* ws, const std::vector<uint8_t>& form, char selector = ' ') {
    parameters({{1, 'D'}, {2, selector}});
    std::memcpy(data.data(), form.data(), form.size());
    return request("DF", ws, form.size());
  }
  uint16_t print(const std::string& text, bool synchronous = true) {
    if (synchronous) parameters({{3, 'S'}});
    else parameters({});
    put(text);
    return request("WR", "01", text.size());
  }
  uint16_t close(const char* ws = "01") {
    parameters({});
    return request("CL", ws, 0);
  }
  // Everything the printer of port 1 was sent, as hexadecimal text.
  std::string printed() {
    std::string all;
    for (const std::string& w : writes(1)) all += w;
    return all;
  }
  PortRecord& port1() { return printerServer().ports[1]; }
  // A document put in the printer and seen by the server ("CH" reads the status).
  void insert(const char* media = "passbook") {
    ASSERT_TRUE(sim->command(std::string("1 insert ") + media));
    parameters({});
    ASSERT_EQ(request("CH", "01", 0), 0);
  }
};

// The formatter's condition at the end of a write against the answer and the document: only
// an end of document is corrected by the printer's own write result.
TEST_F(PrintOutcomes, TheFormattersEndOfWriteGivesItsOwnAnswer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> form;
    bool alternateEod;
    std::string data;
    uint16_t reply;
    uint16_t transactions;  // the document's writes after this one
  };
  const Case cases[] = {
      {"the warning line", cutForm(40, 2), false, "ONE\r\nTWO\r\nTHREE", replyCode('I', '3'), 1},
      {"a line longer than the form", passbookForm(5), false, "TOOLONGLINE", REPLY_P2, 1},
      {"an escape sequence cut by the data's end", passbookForm(40), false, "AB\x1b[", REPLY_P2, 1},
      {"a form feed", passbookForm(40), false, "AB\x0c", replyCode('I', '4'), 0},
      {"a form feed under /L1", passbookForm(40), true, "AB\x0c", 0, 0},
      {"a journal's form feed", journalForm(), false, "AB\x0c", 0, 0},
  };
  for (const Case& c : cases) {
    printerServer().options.alternateEod = c.alternateEod;
    ASSERT_EQ(open("01"), 0) << c.name;
    ASSERT_EQ(defineWith("01", c.form), 0) << c.name;
    insert(c.form[0] == 2 ? "journal" : "passbook");
    EXPECT_EQ(print(c.data), c.reply) << c.name;
    EXPECT_EQ(port1().transactionCount, c.transactions) << c.name;
    close();
  }
  printerServer().options.alternateEod = false;
}

// A journal's end of document after a write the printer took with an exception: no document.
TEST_F(PrintOutcomes, AJournalEndedWithAnExceptionAnswersNoDocument) {
  ASSERT_EQ(open("01"), 0);
  ASSERT_EQ(defineWith("01", journalForm()), 0);
  insert("journal");
  ASSERT_TRUE(sim->command("1 next write 0x0508 accept 100"));
  ASSERT_TRUE(sim->command("1 insert journal"));  // the status after the write shows it in
  EXPECT_EQ(print("AB\x0c"), replyCode('I', '7'));
  EXPECT_EQ(port1().transactionCount, 0);
}

// A write the device takes nothing of answers a failure and leaves the form where it was.
TEST_F(PrintOutcomes, AWriteThatMovesNoByteFailsAndKeepsThePosition) {
  struct Case {
    const char* script;
    uint16_t reply;
  };
  const Case cases[] = {
      {"1 next write 0x0506", replyCode('I', '2')},
      {"1 next write 0x0503", REPLY_P2},
      {"1 next write accept 0", replyCode('I', '2')},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(open("01"), 0) << c.script;
    ASSERT_EQ(defineWith("01", passbookForm(40)), 0) << c.script;
    insert();
    ASSERT_EQ(print("FIRST\r\n"), 0) << c.script;
    uint16_t line = port1().print.line, lineCount = port1().lineCount;
    uint16_t transactions = port1().transactionCount;
    ASSERT_TRUE(sim->command(c.script));
    ASSERT_TRUE(sim->command("1 insert passbook"));  // the status after the write shows it in
    EXPECT_EQ(print("SECOND\r\n"), c.reply) << c.script;
    EXPECT_EQ(count(), 0) << c.script;
    EXPECT_EQ(port1().print.line, line) << c.script;
    EXPECT_EQ(port1().lineCount, lineCount) << c.script;
    EXPECT_EQ(port1().transactionCount, transactions) << c.script;
    EXPECT_EQ(print("THIRD\r\n"), 0) << c.script;
    EXPECT_EQ(count(), 7) << c.script;
    EXPECT_EQ(port1().print.line, line + 1) << c.script;
    close();
  }
}

TEST_F(PrintOutcomes, AStripeFormKeepsThePrinterForm) {
  ASSERT_EQ(open("01", true), 0);
  ASSERT_EQ(defineWith("01", passbookForm(40)), 0);
  ASSERT_EQ(define("01", true), 0);
  EXPECT_EQ(print("HELLO WORLD\r\n"), 0);
  EXPECT_NE(writes(1).back().find(hexOf("HELLO WORLD\r\n")), std::string::npos) << writes(1).back();
  EXPECT_EQ(count(), 13);
}

TEST_F(PrintOutcomes, DataHeldOverKeepsTheCallersDataBehindIt) {
  ASSERT_EQ(open("01"), 0);
  ASSERT_EQ(define("01", false), 0);
  // The simulator's log is the suite's: only what this test printed counts.
  size_t before = writes(1).size();
  auto since = [&] {
    std::vector<std::string> all = writes(1);
    return std::vector<std::string>(all.begin() + long(std::min(before, all.size())), all.end());
  };
  auto printedSince = [&] {
    std::string all;
    for (const std::string& w : since()) all += w;
    return all;
  };
  std::string big(4096, 'x');
  EXPECT_NE(print(big), 0) << "more than the print buffer";
  insert();  // the next page, as the end of document asks
  print("HELLO");
  for (int i = 0; i < 4 && printedSince().find(hexOf("HELLO")) == std::string::npos; ++i) {
    insert();
    print(".");
  }
  EXPECT_NE(printedSince().find(hexOf("HELLO")), std::string::npos);
  size_t xs = 0;
  for (const std::string& w : since())
    for (size_t at = w.find("78"); at != std::string::npos; at = w.find("78", at + 2))
      if (at % 2 == 0) ++xs;
  EXPECT_EQ(xs, big.size()) << "every byte of the long write printed once";
}

TEST_F(PrintOutcomes, TheEndOfASessionEndsItsArmedSequence) {
  for (const char* end : {"CL", "**"}) {
    sim->command("1 insert passbook");
    ASSERT_EQ(open("01"), 0) << end;
    parameters({{2, 'O'}});
    put(std::string("\x00\x00", 2));
    ASSERT_EQ(request("AR", "01", 2), 0) << end;
    parameters({});
    if (std::string(end) == "CL") ASSERT_EQ(request("CL", "01", 0), 0);
    else ASSERT_EQ(request("**", "01", 0, 0, "HUB     "), 0);
    EXPECT_NE(port1().state, PORT_OPEN) << end;
    parm[0] = 10;
    parm[1] = 0;
    ASSERT_EQ(request("TT", "##", 0, 2, "HUB     "), 0) << end;
    EXPECT_EQ(reply[0], 0) << end << ": no port is armed, the timer stops";
    EXPECT_EQ(reply[1], 0) << end;
  }
}

// A line cut at its length skips to its own line end, whichever byte ends it, and the next
// line prints whole.
TEST_F(PrintOutcomes, ALineCutAtAReturnLeavesTheNextLineWhole) {
  struct Case {
    const char* name;
    char printerType;  // "OP" byte 9: '4' is control set B
    bool onlyNewLineEnds;  // /X
    const char* end;
  };
  const Case cases[] = {
      {"a return", ' ', false, "\r"},
      {"0x05 in control set B", '4', false, "\x05"},
      {"0x04 in control set B", '4', false, "\x04"},
      {"0x05 under /X", ' ', true, "\x05"},
  };
  for (const Case& c : cases) {
    printerServer().options.topaRems = c.onlyNewLineEnds;
    parameters({{9, c.printerType}});
    ASSERT_EQ(request("OP", "01", 0), 0) << c.name;
    ASSERT_EQ(defineWith("01", passbookForm(5)), 0) << c.name;
    insert();
    EXPECT_EQ(print(std::string("TOOLONGLINE") + c.end), 0) << c.name;
    std::string cut = writes(1).back();
    EXPECT_NE(cut.find(hexOf("TOOLO")), std::string::npos) << c.name << ": " << cut;
    EXPECT_EQ(cut.find(hexOf("TOOLON")), std::string::npos) << c.name << ": cut at the line length";
    EXPECT_EQ(print(std::string("NEXT") + c.end), 0) << c.name;
    EXPECT_NE(writes(1).back().find(hexOf("NEXT")), std::string::npos) << c.name << ": " << writes(1).back();
    EXPECT_EQ(print(std::string("LAST") + c.end), 0) << c.name;
    close();
  }
  printerServer().options.topaRems = false;
}

TEST_F(PrintOutcomes, ANewSessionStartsFromTheDefaultForm) {
  ASSERT_EQ(open("01"), 0);
  ASSERT_EQ(defineWith("01", passbookForm(5)), 0);
  put(std::string("\x1b" "D\x03\x06\x00" "ABC\r\n", 10));
  parameters({{3, 'S'}});
  ASSERT_EQ(request("WR", "01", 10), 0);
  EXPECT_EQ(port1().print.horizontalTabCount, 2);
  EXPECT_GT(port1().transactionCount, 0);
  ASSERT_EQ(close(), 0);
  EXPECT_EQ(port1().transactionCount, 0);
  ASSERT_EQ(open("01"), 0);
  EXPECT_EQ(port1().form.media, 0) << "the default form: data printed as it stands";
  EXPECT_EQ(port1().form.lineLength, 0);
  EXPECT_EQ(port1().print.horizontalTabCount, 0) << "the tab racks are cleared";
  EXPECT_EQ(port1().transactionCount, 0);
}

TEST_F(PrintOutcomes, TheFirstOpenInitialisesThePanel) {
  size_t before = writes(1).size();
  ASSERT_EQ(open("01"), 0);
  std::vector<std::string> w = writes(1);
  ASSERT_GT(w.size(), before);
  EXPECT_EQ(w[before], strip("1b5b63 0400 02172001"));
}

TEST_F(PrintOutcomes, PrintingAfterAStripeOperationReturnsToThePrintLine) {
  ASSERT_EQ(open("01", true), 0);
  ASSERT_EQ(defineWith("01", passbookForm(40)), 0);
  ASSERT_EQ(define("01", true), 0);
  insert();
  ASSERT_EQ(print("ONE\r\n"), 0);
  parameters({{2, 'R'}, {3, 'S'}});
  put("1234567890");
  ASSERT_EQ(request("WR", "01", 10), 0);
  ASSERT_EQ(print("TWO\r\n"), 0);
  EXPECT_EQ(writes(1).back(), strip("1b521b42 01 000b 1b4a00 00") + hexOf("TWO\r\n"));
  EXPECT_EQ(count(), 5) << "the positioning is the server's own";
}

TEST_F(PrintOutcomes, PositionsPastTheTabRacksRoomAreNotPrinted) {
  ASSERT_EQ(open("01"), 0);
  ASSERT_EQ(defineWith("01", passbookForm(40)), 0);
  insert();
  std::string rack = "\x1b" "D";
  for (int i = 0; i < 30; ++i) rack += char(0x30 + i);
  std::string line = rack + std::string(1, '\0') + "X\r\n";
  ASSERT_EQ(print(line), 0);
  std::string written = writes(1).back();
  EXPECT_NE(written.find("4a4b00" + hexOf("X\r\n")), std::string::npos) << written;
  EXPECT_EQ(written.find("4c4d"), std::string::npos) << "the 29th and 30th positions";
}

// The printer id of the server's rules is the printer's own (environment index 3), not the
// one the margins use (28 from the simulator's microcode level).
TEST_F(PrintOutcomes, CodePagesFollowThePrintersOwnId) {
  // Passbook form with its spacing byte: code 2 is 12 cpi, except on printer 208 (15 only).
  const std::vector<uint8_t> twelveCpi = {0, 20, 0, 0, 0, 0, 0, 40, 0x12 | 0x08, 0x08, 0};
  struct Case {
    const char* name;
    uint16_t id;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"SC refuses a font below 3 on printer 208", 208,
       [&] {
         put("8501");
         parameters({});
         EXPECT_EQ(request("SC", "01", 4), REPLY_P1);
       }},
      {"LL sends the line options of printer 64", 64,
       [&] {
         size_t before = writes(1).size();
         put("111");
         parameters({});
         ASSERT_EQ(request("LL", "01", 3, 26, "APPL    ", 0), 0);
         std::vector<std::string> w = writes(1);
         ASSERT_EQ(w.size(), before + 1);
         EXPECT_EQ(w.back(), strip("1b5b63 0300 01170b"));
       }},
      {"DF decodes the spacing of printer 208 as 15 cpi", 208,
       [&] {
         ASSERT_EQ(defineWith("01", twelveCpi), 0);
         EXPECT_EQ(port1().form.cpi, 15);
       }},
      {"the document starts at 15 cpi with printer 208's message", 208,
       [&] {
         ASSERT_EQ(defineWith("01", twelveCpi), 0);
         insert();
         ASSERT_EQ(print("AB\r\n"), 0);
         EXPECT_NE(writes(1).back().find(strip("12 1b5b49 06 00000000 6001")), std::string::npos)
             << writes(1).back();
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sim->command("1 env 3 " + std::to_string(c.id)));
    port1().variablesRead = false;  // the printer's variables are read again at this open
    uint16_t opened = open("01");
    sim->command("1 env 3 28");
    ASSERT_EQ(opened, 0) << c.name;
    ASSERT_EQ(port1().printerId, c.id) << c.name;
    ASSERT_EQ(port1().realPrinterId, 28) << c.name;
    SCOPED_TRACE(c.name);
    c.check();
    close();
  }
  port1().variablesRead = false;
}

// "IN" from the supervisor stops the timer of its own port only.
TEST_F(PrintOutcomes, TheSupervisorsInitialiseStopsOnlyItsPortsTimer) {
  for (const char* ws : {"01", "02"}) {
    ASSERT_EQ(open(ws), 0) << ws;
    parameters({{2, 'O'}});
    put(std::string("\x00\x00", 2));
    ASSERT_EQ(request("AR", ws, 2), 0) << ws;
  }
  parameters({});
  ASSERT_EQ(request("IN", "02", 0, 8, "HUB     "), 0);
  EXPECT_TRUE(printerServer().ports[1].timerFlag);
  EXPECT_FALSE(printerServer().ports[2].timerFlag);
}

// With the largest print buffers a write that the formatter doubles still reaches the
// printer whole.
TEST_F(PrintOutcomes, TheLargestBuffersReachThePrinterWhole) {
  releasePrinterMemory();
  ASSERT_TRUE(holdPrintBuffers(9));
  ASSERT_EQ(open("01"), 0);
  ASSERT_EQ(defineWith("01", passbookForm(40)), 0);
  insert();
  std::string shifts(4094, '\x0f');  // each written as DC2 SI
  EXPECT_EQ(print(shifts + "\r\n"), 0);
  EXPECT_GT(writes(1).back().size() / 2, 8192u);
}

std::string readFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    std::fclose(f);
  }
  return out;
}

// The printer's switch 0x10 makes every line two lines high: the form's warning line comes
// after half the line feeds.
TEST_F(PrintOutcomes, TheSwitchForDoubleLinesHalvesTheLinesOfAForm) {
  struct Case {
    const char* switches;
    uint16_t reply;
    uint16_t line;
  };
  const Case cases[] = {
      {"128", 0, 1},                    // panel only: single lines
      {"144", replyCode('I', '3'), 2},  // panel and doubled lines
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sim->command(std::string("1 env 4 ") + c.switches));
    port1().variablesRead = false;  // the switches are read again at this open
    uint16_t opened = open("01");
    sim->command("1 env 4 128");
    ASSERT_EQ(opened, 0) << c.switches;
    ASSERT_EQ(defineWith("01", cutForm(40, 2)), 0) << c.switches;
    insert("form");
    EXPECT_EQ(print("ONE\r\nTWO"), c.reply) << c.switches;
    EXPECT_EQ(port1().print.line, c.line) << c.switches;
    close();
  }
}

// ESC 'X' on a printer that takes margins sets both: the left from its third byte, the right
// from its fourth, and the printer gets the sequence whole.
TEST_F(PrintOutcomes, HorizontalMarginsKeepBothMargins) {
  ASSERT_TRUE(sim->command("1 env 2 70"));  // microcode of printer 240
  ASSERT_TRUE(sim->command("1 env 3 240"));
  uint16_t opened = open("01");
  sim->command("1 env 2 128");
  sim->command("1 env 3 28");
  ASSERT_EQ(opened, 0);
  ASSERT_EQ(port1().realPrinterId, 240);
  ASSERT_EQ(defineWith("01", passbookForm(40)), 0);
  insert();
  ASSERT_EQ(print(std::string("\x1bX\x05\x46" "AB\r\n")), 0);
  EXPECT_NE(writes(1).back().find(strip("1b58 05 46") + hexOf("AB\r\n")), std::string::npos)
      << writes(1).back();
  EXPECT_EQ(port1().form.leftMargin, 5);
  EXPECT_EQ(port1().form.rightMargin, 0x46);
  ASSERT_EQ(close(), 0);
  ASSERT_EQ(open("01"), 0);
  EXPECT_EQ(port1().form.rightMargin, 0) << "a new session starts from the default form";
}

// With the trace on an "OP" sounds a tone at the printer as it starts and another once the
// port is open; a refused "OP" only the first; without the trace none.
TEST_F(PrintOutcomes, AnOpenUnderTheTraceBeepsAtThePrinter) {
  // The simulator's log is the suite's: only the tones of this test count.
  size_t before = sim->log(1).size();
  auto beeps = [&] {
    std::vector<std::string> out, log = sim->log(1);
    for (size_t i = std::min(before, log.size()); i < log.size(); ++i)
      if (log[i].rfind("beep ", 0) == 0) out.push_back(log[i]);
    return out;
  };
  ASSERT_EQ(open("01"), 0);
  ASSERT_EQ(close(), 0);
  EXPECT_TRUE(beeps().empty()) << "no tone without the trace";
  printerServer().options.trace = true;
  uint16_t opened = open("01");
  std::vector<std::string> heard = beeps();
  sim->command("1 next open 0x0506");
  close();
  uint16_t refused = open("01");
  std::vector<std::string> all = beeps();
  printerServer().options.trace = false;
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(heard, (std::vector<std::string>{"beep 500 250", "beep 600 250"}));
  EXPECT_NE(refused, 0);
  EXPECT_EQ(all, (std::vector<std::string>{"beep 500 250", "beep 600 250", "beep 500 250"}));
}

TEST_F(PrintRequests, PortZeroStreamAddsTheTextModeReturnAndEndsAtEveryClose) {
  std::string path = testHomeDir() + "/lpt1.prn";
  parallelSinkPath() = path;
  ASSERT_EQ(open("00"), 0);
  put("one\ntwo\r\n");
  parameters({});
  ASSERT_EQ(request("WR", "00", 9), 0);
  ASSERT_EQ(request("CL", "00", 0), 0);
  EXPECT_EQ(readFile(path), "one\r\ntwo\r\r\n");

  printerServer().options.raw = true;
  ASSERT_EQ(open("00"), 0);
  ASSERT_EQ(request("WR", "00", 9), 0);
  ASSERT_EQ(request("CL", "00", 0), 0);
  EXPECT_EQ(readFile(path), "one\ntwo\r\n") << "\"wb\" with /R";

  // "OP", "CL" with no "WR" between still ends the stream: the file can be removed and
  // written again by the next session.
  ASSERT_EQ(open("00"), 0);
  ASSERT_EQ(request("CL", "00", 0), 0);
  ASSERT_EQ(open("00"), 0);
  parameters({});
  request("**", "00", 0, 0);
  EXPECT_NE(printerServer().ports[0].state, PORT_OPEN);
}

int pdfPages(const std::string& path) {
  std::string listing;
  if (testRun({"/usr/bin/pdfinfo", path}, &listing) != 0) return -1;
  size_t at = listing.find("Pages:");
  return at == std::string::npos ? -1 : std::stoi(listing.substr(at + 6));
}

std::string hundredLines() {
  std::string text;
  // Code-page bytes and control bytes among the text draw as well.
  for (int i = 0; i < 100; ++i) text += "Line \xE9\x01 " + std::to_string(i) + "\r\n";
  return text;
}

TEST_F(PrintRequests, PortZeroDocumentOfAHundredLinesHasTwoPages) {
  std::string path = testHomeDir() + "/document.pdf";
  parallelSinkPath() = path;
  printerServer().options.networkPrinter = true;
  printerServer().options.parallelAttached = false;
  ASSERT_EQ(open("00"), 0);
  std::string text = hundredLines();
  ASSERT_LE(text.size(), BUFFER_UNIT);
  put(text);
  parameters({});
  ASSERT_EQ(request("WR", "00", text.size()), 0);
  EXPECT_EQ(parallelDocumentPages(), 2u);
  ASSERT_EQ(request("CL", "00", 0), 0);
  std::string pdf = readFile(path);
  ASSERT_EQ(pdf.rfind("%PDF", 0), 0u);
  if (access("/usr/bin/pdfinfo", X_OK) != 0) GTEST_SKIP() << "pdfinfo is not installed";
  EXPECT_EQ(pdfPages(path), 2);
}

// A network printer that is a CUPS queue: the default queue found at start-up, a RAW job
// of the bytes as they are, a text job as a PDF document, one job per transaction, nothing
// for a transaction without a "WR", and the codes of a queue that is gone.
TEST_F(PrintRequests, PortZeroPrintsThroughCups) {
  PrivateCups cups({"BRANCH", "OTHER"}, true);
  if (!cups.why().empty()) GTEST_SKIP() << cups.why();
  ServerOptions& o = printerServer().options;
  o.networkPrinter = true;
  o.parallelAttached = false;
  o.printQueue = true;
  o.raw = true;
  ASSERT_EQ(obtainPrinterName(), 0u);
  EXPECT_EQ(parallelQueueName(), "BRANCH");

  const std::string first("ESC\x1b\x00 one\n", 10), second = "two\r\n";
  ASSERT_EQ(open("00"), 0);
  parameters({});
  put(first);
  ASSERT_EQ(request("WR", "00", first.size()), 0);
  put(second);
  ASSERT_EQ(request("WR", "00", second.size()), 0);
  ASSERT_EQ(request("CL", "00", 0), 0);
  ASSERT_EQ(open("00"), 0);
  ASSERT_EQ(request("CL", "00", 0), 0) << "no \"WR\": the job is dropped";

  o.raw = false;
  ASSERT_EQ(open("00"), 0);
  std::string text = hundredLines();
  put(text);
  parameters({});
  ASSERT_EQ(request("WR", "00", text.size()), 0);
  ASSERT_EQ(request("CL", "00", 0), 0);
  std::vector<std::string> jobs = cups.jobs("BRANCH", 2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], first + second) << "the raw bytes, no return added";
  EXPECT_EQ(jobs[1].rfind("%PDF", 0), 0u);
  EXPECT_EQ(cups.titles("BRANCH"), (std::vector<std::string>{"ZavEl Document", "ZavEL Document"}));
  if (access("/usr/bin/pdfinfo", X_OK) == 0) {
    std::string path = testHomeDir() + "/job.pdf";
    std::ofstream(path) << jobs[1];
    EXPECT_EQ(pdfPages(path), 2);
  }

  // A queue named at start-up; one that is gone refuses the start.
  parallelQueueName() = "OTHER";
  ASSERT_EQ(open("00"), 0);
  put("named");
  ASSERT_EQ(request("WR", "00", 5), 0);
  ASSERT_EQ(request("CL", "00", 0), 0);
  EXPECT_EQ(cups.jobs("OTHER", 1).at(0).rfind("%PDF", 0), 0u);
  parallelQueueName() = "GONE";
  EXPECT_EQ(open("00"), replyCode('U', '4')) << "no device context";
  o.raw = true;
  EXPECT_EQ(open("00"), replyCode('U', '2')) << "the spooler does not open";
  EXPECT_EQ(cups.titles("OTHER").size(), 1u);
  EXPECT_EQ(cups.titles("BRANCH").size(), 2u);
}

TEST_F(PrintRequests, PortZeroWithoutADefaultQueueRefusesTheStart) {
  PrivateCups cups({"BRANCH"}, false);
  if (!cups.why().empty()) GTEST_SKIP() << cups.why();
  ServerOptions& o = printerServer().options;
  o.networkPrinter = true;
  o.printQueue = true;
  EXPECT_EQ(obtainPrinterName(), START_NO_PRINTER_NAME);
  EXPECT_EQ(parallelQueueName(), "");
  o.printQueue = false;
  EXPECT_EQ(obtainPrinterName(), 0u) << "a file sink needs no printer";
}

}  // namespace
