// The sample programs at work: their real dialogs (run by sampledrive, typed into with QtTest
// on the offscreen platform) against the sample workstation of tools/orvcfg/samples, with the
// record server, the printer server on the printer simulator and the stripe server on the
// reader/encoder simulator, each test in a workstation of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/printserver/printsim_fixture.h"
#include "tests/stripe/stripesim_fixture.h"
#include "tests/support/testchild.h"
#include "tests/support/workstation.h"

namespace {

const std::string CONNECT =
    "box: Could not connect to ZAVEL.\\nPlease check that ZAVEL is loaded and reload the applicaiton";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// The sample workstation as shipped, with the request trace of HUB kept in ORVTRC01.DAT.
std::string sampleDescription() {
  std::string d = testReadFile(testSourceFile("tools/orvcfg/samples/sample-workstation.txt"));
  d = replaced(d, "run HUB /01\n", "run HUB /01 /T:1\n");
  return replaced(d, "run ORVTRACW\n", "run ORVTRACW /T:FILE\n");
}

struct SampleWorkstation {
  // The stripe unit answers first: the workstation takes ORV_COM1 from the test's environment.
  StripeSimulator stripe{stripeTestPort()};
  TestWorkstation ws;
  std::unique_ptr<PrinterSimulator> printer;

  explicit SampleWorkstation(const std::string& description = sampleDescription()) : ws(description) {}
  ~SampleWorkstation() {
    printer.reset();
    if (ws.running()) ws.stop();
  }
  bool start() {
    if (!ws.start()) return false;
    printer = std::make_unique<PrinterSimulator>(ws.directory(), ws.environment());
    return true;
  }
  // The sample driven through its steps: what the person saw, a line each.
  std::vector<std::string> drive(const std::string& program, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"sampledrive", program};
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string out;
    EXPECT_EQ(ws.run(argv, &out), 0) << out;
    return testLines(out);
  }
  // The request trace as ORVTRACF lists it, oldest record first. ORVTRACF lists a pool that
  // has gone round from slot 0, where the newest records are; how many records came first
  // depends on timing, so the listing of a copy is turned at the copy's Write Pointer.
  std::string trace() {
    std::string file = ws.directory() + "/ORVTRC01.DAT", copy = file + ".COPY";
    std::string pool = testReadFile(file);
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << pool;
    ws.run({"ORVTRACF", copy, "/O:" + copy + ".FMT"});
    std::string listing = testReadFile(copy + ".FMT");
    if (pool.size() < 128 || pool[52] != '1') return listing;
    size_t slots = std::stoul(pool.substr(8, 8)), length = std::stoul(pool.substr(16, 4));
    size_t oldest = std::stoul(pool.substr(20, 8), nullptr, 16) / length % slots;
    std::vector<std::string> lines = testLines(listing);
    if (lines.size() < slots) return listing;  // a listing cut short: as it is
    auto first = lines.end() - ptrdiff_t(slots);
    std::rotate(first, first + ptrdiff_t(oldest), lines.end());
    return joined(lines);
  }
  std::string dump(const char* view) {
    std::string out;
    ws.run({"sfteller", "-s", "RECSRV01", "dump", view}, &out);
    return out;
  }
};

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The rows that follow a "rows ID N" line; the last listing when there are several.
std::vector<std::string> lastRows(const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  for (const std::string& l : lines) {
    if (l.rfind("rows ", 0) == 0) rows.clear();
    if (l.rfind("row: ", 0) == 0) rows.push_back(l.substr(5));
  }
  return rows;
}

std::vector<std::string> boxes(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind("box: ", 0) == 0) out.push_back(l);
  return out;
}

// Requests to "RECSRV01" of a code in the request trace (each is traced as it is taken and as
// it is answered).
int tracedRequests(const std::string& trace, const std::string& code) {
  int n = 0;
  for (const std::string& l : testLines(trace))
    if (l.find("RECSRV01") != std::string::npos && l.find(" " + code + " ") != std::string::npos) ++n;
  return n;
}

// The sample's own requests to "RECSRV01" as it sent them (its records of call point 1 before
// HUB routed them, with no workstation yet), in the order sent.
std::vector<std::string> sentToRecordServer(const std::string& trace) {
  std::vector<std::string> codes;
  for (const std::string& l : testLines(trace)) {
    size_t at = l.find(" SAMPLEDR ");
    if (at == std::string::npos || l.find("-->    RECSRV01") == std::string::npos || l.size() < at + 14) continue;
    if (l.substr(at + 12, 3) == " 1 ") codes.push_back(l.substr(at + 10, 2));
  }
  return codes;
}

// Every unit begun ("BT") was ended ("ET", or "RB" that backed it out) before the next began,
// and the last one too.
bool everyUnitEnded(const std::vector<std::string>& codes) {
  bool open = false;
  for (const std::string& c : codes) {
    if (c == "BT") {
      if (open) return false;
      open = true;
    } else if (c == "ET" || c == "RB") {
      open = false;
    }
  }
  return !open;
}

std::vector<std::string> addAccount(const std::string& number, const std::string& name) {
  return {"click:1002", "type:1003:" + number, "type:1005:" + name, "type:1006:1 High Street",
          "type:1007:" + name + "@example.com", "click:1000"};
}

TEST(Acctdesk, AddsListsRefusesADuplicateAndDeletesOnlyAKnownAccount) {
  SampleWorkstation sw;
  ASSERT_TRUE(sw.start()) << sw.ws.output();
  std::vector<std::string> steps = addAccount("00000001", "Ann Smith");
  for (const std::string& s : {std::string("rows:1016"), std::string("shot:acctdesk")}) steps.push_back(s);
  std::vector<std::string> out = sw.drive("acctdesk", steps);
  EXPECT_TRUE(boxes(out).empty()) << joined(out);
  EXPECT_EQ(lastRows(out), std::vector<std::string>{"00000001|Ann Smith|1 High Street|Ann Smith@example.com|0.00"})
      << joined(out);

  // The same number again: the server's duplicate-key code, and the unit ended, so that the
  // next one begins.
  steps = addAccount("00000001", "Bob");
  std::vector<std::string> more = addAccount("00000002", "Cy");
  steps.insert(steps.end(), more.begin(), more.end());
  steps.push_back("rows:1016");
  out = sw.drive("acctdesk", steps);
  ASSERT_EQ(boxes(out).size(), 1u) << joined(out);
  EXPECT_EQ(boxes(out)[0].rfind("box: ZAVEL's Shared File Server returned 1004949. ", 0), 0u) << joined(out);
  EXPECT_EQ(lastRows(out).size(), 2u) << joined(out);
  // Each "IS", the refused one too, is followed by "ET": the unit was ended.
  std::vector<std::string> sent = sentToRecordServer(sw.trace());
  int inserts = 0;
  for (size_t i = 0; i < sent.size(); ++i)
    if (sent[i] == "IS") {
      ++inserts;
      EXPECT_EQ(i + 1 < sent.size() ? sent[i + 1] : "", "ET") << joined(sent);
    }
  EXPECT_GE(inserts, 3) << joined(sent);
  EXPECT_TRUE(everyUnitEnded(sent)) << joined(sent);

  // An unknown account: "GE" and no "DL"; a known one is deleted.
  out = sw.drive("acctdesk", {"type:1003:00000009", "click:1001", "rows:1016"});
  EXPECT_EQ(boxes(out), std::vector<std::string>{
                            "box: ZAVEL's Shared File Server returned 1004745. Use ZAVEL's Problem Determination "
                            "guide to resolve this"})
      << joined(out);
  std::string trace = sw.trace();
  EXPECT_GT(tracedRequests(trace, "HU"), 0) << trace.substr(0, 3000);
  EXPECT_EQ(tracedRequests(trace, "DL"), 0) << trace.substr(0, 3000);
  out = sw.drive("acctdesk", {"type:1003:00000001", "click:1001", "rows:1016"});
  EXPECT_TRUE(boxes(out).empty()) << joined(out);
  ASSERT_EQ(lastRows(out).size(), 1u) << joined(out);
  EXPECT_EQ(lastRows(out)[0].substr(0, 9), "00000002|");
}
}  // namespace

namespace {

// 151 accounts: 150 are listed with a word that there are more, a second refresh lists the
// same ones (a reading that stopped at 150 went on from there), and "Add" refuses at once.
TEST(Acctdesk, ListsTheFirst150OfMoreAndRefusesAnAddThen) {
  SampleWorkstation sw;
  ASSERT_TRUE(sw.start()) << sw.ws.output();
  std::string out;
  ASSERT_EQ(sw.ws.run({"sfteller", "-s", "RECSRV01", "load", "ACCNUM", "1", "151"}, &out), 0) << out;
  std::vector<std::string> first = sw.drive("acctdesk", {"rows:1016"});
  std::vector<std::string> lines = sw.drive("acctdesk", {"click:1017", "rows:1016", "type:1003:00000999", "click:1000"});
  const std::string more = "box: The shared file holds 151 accounts; this application lists the first 150.";
  EXPECT_EQ(boxes(first), std::vector<std::string>{more}) << joined(first);
  ASSERT_EQ(lastRows(first).size(), 150u) << joined(first);
  EXPECT_EQ(lastRows(first)[0].substr(0, 9), "00000001|");
  EXPECT_EQ(lastRows(lines), lastRows(first)) << joined(lines);
  EXPECT_EQ(boxes(lines), (std::vector<std::string>{
                              more, more, "box: You have reached the maximum number of records allowed by this application"}))
      << joined(lines);
  EXPECT_EQ(sw.dump("ACCNUM").find("00000999"), std::string::npos);
}

// Without the platform each program shows the connect message, stays open and unregistered
// and refuses its work; at its end acctdesk and txndesk, whose "CO" found no platform, and
// stripedesk, unregistered, send no "EJ" (whose failure would show), printdesk sends it.
TEST(SampleWithoutPlatform, StaysOpenUnregisteredAndSignsOffOnlyWhereItShould) {
  const std::string printNotRegistered =
      "box: Not registered with ZAVEL. Check that ZAVEL is running and restart the application";
  struct Case {
    const char* program;
    std::vector<std::string> steps;
    std::vector<std::string> boxes;
  } cases[] = {
      {"acctdesk", {"type:1003:00000001", "click:1000", "shot:acctdesk-unregistered"},
       {CONNECT, "box: Not registered with ZAVEL", CONNECT}},
      {"txndesk", {"type:1002:00000001", "type:1004:5", "click:1005"}, {CONNECT, "box: Not registered with ZAVEL", CONNECT}},
      {"printdesk", {"type:1002:x", "click:1000"}, {CONNECT, printNotRegistered, "box: ZAVEL EJ Function failed"}},
      {"stripedesk", {"click:1000"}, {CONNECT, CONNECT, CONNECT}},
  };
  TestWorkstation ws(sampleDescription());
  ASSERT_TRUE(ws.write()) << ws.output();
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"sampledrive", c.program};
    argv.insert(argv.end(), c.steps.begin(), c.steps.end());
    argv.push_back("close");
    std::string out;
    EXPECT_EQ(ws.run(argv, &out), 0);
    std::vector<std::string> lines = testLines(out);
    EXPECT_EQ(boxes(lines), c.boxes) << c.program << "\n" << out;
    EXPECT_TRUE(has(lines, "end 2")) << out;
  }
}

}  // namespace

namespace {

std::vector<std::string> transaction(const char* kind, const std::string& number, const std::string& amount) {
  return {std::string("click:") + kind, "type:1002:" + number, "type:1003:" + std::string(kind) + " of " + amount,
          "type:1004:" + amount, "click:1005"};
}

std::vector<std::string> steps(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A deposit and withdrawals change the balance acctdesk shows, also below zero; an unknown
// account and an amount that is no number book nothing.
TEST(Txndesk, DepositsAndWithdrawalsChangeTheBalanceAndBadInputBooksNothing) {
  SampleWorkstation sw;
  ASSERT_TRUE(sw.start()) << sw.ws.output();
  sw.drive("acctdesk", addAccount("00000001", "Ann"));
  std::vector<std::string> out = sw.drive(
      "txndesk", steps({transaction("1001", "00000001", "100.50"), transaction("1000", "00000001", "30"),
                        transaction("1000", "00000001", "100"), transaction("1001", "00000007", "5"),
                        transaction("1001", "00000001", "ten"), {"rows:1007", "shot:txndesk"}}));
  EXPECT_EQ(boxes(out), (std::vector<std::string>{"box: Invalid Account Number - Transaction not valid",
                                                  "box: The amount is not a number - Transaction not valid"}))
      << joined(out);
  EXPECT_EQ(lastRows(out), (std::vector<std::string>{"00000001|Deposit|1001 of 100.50|100.50|",
                                                     "00000001|Withdrawal|1000 of 30||30.00",
                                                     "00000001|Withdrawal|1000 of 100||100.00"}))
      << joined(out);
  std::vector<std::string> accounts = sw.drive("acctdesk", {"rows:1016"});
  ASSERT_EQ(lastRows(accounts).size(), 1u) << joined(accounts);
  EXPECT_EQ(lastRows(accounts)[0], "00000001|Ann|1 High Street|Ann@example.com|-29.50");
}

// An insert the server refuses (here a transaction file that takes one per account) is
// backed out with "RB": the customer record is as it was.
TEST(Txndesk, AFailedInsertIsBackedOutAndTheCustomerRecordStaysAsItWas) {
  std::string description =
      replaced(sampleDescription(), "file TRANSACT C:\\DATA\\TRANSACT 92\n", "file TRANSACT C:\\DATA\\TRANSACT 92\nindex ONEPER 0 8 0\n");
  SampleWorkstation sw(description);
  ASSERT_TRUE(sw.start()) << sw.ws.output();
  sw.drive("acctdesk", addAccount("00000001", "Ann"));
  sw.drive("txndesk", transaction("1001", "00000001", "10"));
  std::string before = sw.dump("ACCNUM");
  std::vector<std::string> out = sw.drive("txndesk", steps({transaction("1001", "00000001", "25"), {"rows:1007"}}));
  EXPECT_EQ(boxes(out), (std::vector<std::string>{
                            "box: ZAVEL's Shared File Server returned 1004949. Use ZAVEL's Problem Determination guide "
                            "to resolve this",
                            "box: Problem occured in processing your request.\\nWe will rollback the request"}))
      << joined(out);
  EXPECT_EQ(lastRows(out).size(), 1u) << joined(out);
  EXPECT_EQ(sw.dump("ACCNUM"), before);
  EXPECT_GT(tracedRequests(sw.trace(), "RB"), 0);
}

// An "RB" the server refuses leaves the unit to "ET", which ends it: the next transaction
// begins a unit of its own and is booked.
TEST(Txndesk, ARefusedBackOutStillEndsTheUnit) {
  std::string description =
      replaced(sampleDescription(), "file TRANSACT C:\\DATA\\TRANSACT 92\n", "file TRANSACT C:\\DATA\\TRANSACT 92\nindex ONEPER 0 8 0\n");
  SampleWorkstation sw(description);
  ASSERT_TRUE(sw.start()) << sw.ws.output();
  sw.drive("acctdesk", steps({addAccount("00000001", "Ann"), addAccount("00000002", "Bob")}));
  std::vector<std::string> out =
      sw.drive("txndesk", steps({transaction("1001", "00000001", "10"), {"refuse:RB:1004954"},
                                 transaction("1001", "00000001", "25"), transaction("1001", "00000002", "5"), {"rows:1007"}}));
  EXPECT_EQ(boxes(out), (std::vector<std::string>{
                            "box: ZAVEL's Shared File Server returned 1004949. Use ZAVEL's Problem Determination guide "
                            "to resolve this",
                            "box: Problem occured in processing your request.\\nWe will rollback the request",
                            "box: ZAVEL's Shared File Server returned 1004954. Use ZAVEL's Problem Determination guide "
                            "to resolve this"}))
      << joined(out);
  EXPECT_TRUE(has(out, "refused RB")) << joined(out);
  EXPECT_EQ(lastRows(out), (std::vector<std::string>{"00000001|Deposit|1001 of 10|10.00|", "00000002|Deposit|1001 of 5|5.00|"}))
      << joined(out);
  // The units of the three transactions, the newest requests of the trace (its pool keeps
  // the newest records).
  std::vector<std::string> units;
  for (const std::string& c : sentToRecordServer(sw.trace()))
    if (c == "BT" || c == "IS" || c == "RB" || c == "ET") units.push_back(c);
  units.erase(units.begin(), units.end() - std::min<ptrdiff_t>(9, ptrdiff_t(units.size())));
  std::string sampleLines;
  for (const std::string& l : testLines(sw.trace()))
    if (l.find(" SAMPLEDR ") != std::string::npos && l.find("RECSRV01") != std::string::npos) sampleLines += l + "\n";
  EXPECT_EQ(units, (std::vector<std::string>{"BT", "IS", "ET", "BT", "IS", "ET", "BT", "IS", "ET"})) << sampleLines;
}

// 151 transactions held: 150 are listed with a word that there are more, and "Add
// Transaction" refuses at once.
TEST(Txndesk, ListsTheFirst150OfMoreAndRefusesAnAddThen) {
  SampleWorkstation sw;
  ASSERT_TRUE(sw.start()) << sw.ws.output();
  sw.drive("acctdesk", addAccount("00000001", "Ann"));
  std::string out;
  ASSERT_EQ(sw.ws.run({"sfteller", "-s", "RECSRV01", "load", "TRANSACC", "1", "151"}, &out), 0) << out;
  std::string before = sw.dump("TRANSACC");
  std::vector<std::string> lines = sw.drive("txndesk", steps({{"rows:1007"}, transaction("1001", "00000001", "10")}));
  const std::string more = "box: The shared file holds 151 transactions; this application lists the first 150.";
  EXPECT_EQ(boxes(lines),
            (std::vector<std::string>{more, "box: You have reached the maximum number of records allowed by this application"}))
      << joined(lines);
  EXPECT_EQ(lastRows(lines).size(), 150u) << joined(lines);
  EXPECT_EQ(sw.dump("TRANSACC"), before) << "nothing inserted";
}

}  // namespace

namespace {

// "OK" before the swipe: the read is still armed ("I5"); it is ended with "KL" and the
// device closed, so that the next read opens it again and another owner finds it free.
TEST(Stripedesk, OkBeforeTheSwipeLeavesTheDeviceFree) {
  SampleWorkstation sw;
  ASSERT_TRUE(sw.start()) << sw.ws.output();
  std::vector<std::string> out = sw.drive("stripedesk", {"click:1000", "click:1000", "shot:stripedesk"});
  const std::string swipe =
      "box: Please swipe your magentic swipe through the device.\\n Only click the OK button when you have swiped "
      "your magentic stripe.";
  const std::string armed =
      "box: ZAVEL's MSRE Server returned 1004935. Use ZAVEL's Problem Determination guide to resolve this";
  EXPECT_EQ(boxes(out), (std::vector<std::string>{swipe, armed, swipe, armed})) << joined(out);
  std::string client;
  sw.ws.run({"stripeclient", "MSREKV01,OP,", "MSREKV01,CL,"}, &client);
  EXPECT_NE(client.find("OP srv=00000000"), std::string::npos) << client;
}

// The arming "AT" carries the tracks in parameter byte 1 and the card format in byte 3, where
// the stripe server reads them: the parameter as the request trace recorded it.
TEST(Stripedesk, TheArmingCarriesTheCardFormatInParameterByteThree) {
  SampleWorkstation sw;
  ASSERT_TRUE(sw.start()) << sw.ws.output();
  sw.drive("stripedesk", {"click:1000", "click:1000"});
  std::string file = sw.ws.directory() + "/ORVTRC01.DAT";
  sw.ws.run({"ORVTRACF", file, "/O:" + file + ".HEX", "/H"});
  std::string trace = testReadFile(file + ".HEX");
  // The sample's own record of the request as it sent it: "SAMPLEDR AT 1 ... QpA:hex".
  std::string sent;
  for (const std::string& l : testLines(trace))
    if (l.find("SAMPLEDR AT 1") != std::string::npos && l.find("MSREKVS1") != std::string::npos) {
      size_t at = l.find("QpA:");
      if (at != std::string::npos) sent = l.substr(at + 4, l.find(' ', at) - at - 4);
      break;
    }
  ASSERT_GE(sent.size(), 8u) << trace.substr(0, 4000);
  // The tracks the unit reads (1 and 2: 0x06) in byte 1, card format (1) in byte 3.
  EXPECT_EQ(sent.substr(2, 2), "06") << sent;
  EXPECT_EQ(sent.substr(6, 2), "01") << sent;
  EXPECT_NE(sent.substr(4, 2), "01") << sent << ": not in byte 2";
}

}  // namespace

namespace {

std::vector<std::string> waitForLine(const std::string& path, const std::string& head) {
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> lines = testLines(testReadFile(path));
    for (const std::string& l : lines)
      if (l.rfind(head, 0) == 0) return lines;
    usleep(10000);
  }
  return testLines(testReadFile(path));
}

// A card with track 2 alone, read with the tracks the device reads in card format (one good
// track is enough): track 2 is shown in hexadecimal, the others keep what they showed.
TEST(Stripedesk, ASwipeIsShownInHexadecimal) {
  SampleWorkstation sw;
  ASSERT_TRUE(sw.start()) << sw.ws.output();
  std::string out = sw.ws.directory() + "/stripedesk.out", go = sw.ws.directory() + "/swiped";
  TestChild drive("sampledrive",
                  {"stripedesk", "out:" + out, "text:1001", "waitbox:" + go, "click:1000", "text:1001", "text:1002",
                   "text:1003", "shot:stripedesk-read"},
                  sw.ws.environment());
  std::vector<std::string> lines = waitForLine(out, "box: Please swipe");
  ASSERT_FALSE(boxes(lines).empty()) << joined(lines);
  // Swiped until the unit reports the read ended (0xF1), as often as it is armed again.
  size_t before = sw.stripe.hostBytes().size();
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    sw.stripe.command("swipe - 1234 -");
    usleep(100000);
    std::vector<uint8_t> bytes = sw.stripe.hostBytes();
    ended = std::find(bytes.begin() + std::min(before, bytes.size()), bytes.end(), 0xF1) != bytes.end();
  }
  EXPECT_TRUE(ended);
  std::ofstream(go) << "1";
  EXPECT_EQ(drive.finish(), 0);
  lines = testLines(testReadFile(out));
  // The simulated unit reads tracks 1 and 2: track 3 says so from the start.
  EXPECT_EQ(lines, (std::vector<std::string>{"text 1001: ", lines.size() > 1 ? lines[1] : "", "text 1001: ",
                                             "text 1002: 01 02 03 04 ", "text 1003: Device can not read this track",
                                             "end 2"}))
      << joined(lines);
  EXPECT_EQ(boxes(lines).size(), 1u) << joined(lines);
}

}  // namespace

namespace {

// The typed text reaches the simulated passbook printer of port 1 as it was typed, in one
// session: one open, one transaction, one close.
TEST(Printdesk, TheTypedTextArrivesAtThePrinterInOneSession) {
  SampleWorkstation sw;
  ASSERT_TRUE(sw.start()) << sw.ws.output();
  ASSERT_TRUE(sw.printer->command("1 insert passbook"));
  // The server learns of the passbook from its status, which "DF" reads; a write straight
  // after "OP" finds no document known to it ("I7").
  std::string client;
  sw.ws.run({"printclient", "PRR3Q8S1,OP,", "PRR3Q8S1,DF,D", "PRR3Q8S1,CL,"}, &client);
  size_t earlier = sw.printer->log(1).size();
  std::vector<std::string> out =
      sw.drive("printdesk", {"type:1002:Pay 12.50 to J. Smith", "shot:printdesk", "click:1000"});
  EXPECT_TRUE(boxes(out).empty()) << joined(out) << client;
  std::vector<std::string> log = sw.printer->log(1);
  log.erase(log.begin(), log.begin() + std::min(earlier, log.size()));
  auto count = [&](const std::string& line) { return std::count(log.begin(), log.end(), line); };
  EXPECT_EQ(count("begin"), 1) << joined(log);
  EXPECT_EQ(count("end"), 1) << joined(log);
  EXPECT_EQ(count("close"), 1) << joined(log);
  // "Pay 12.50 to J. Smith" after the control messages of the document's first line.
  const std::string text = "5061792031322e353020746f204a2e20536d697468";
  int carrying = 0;
  for (const std::string& l : log)
    if (l.rfind("write 1 ", 0) == 0 && l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
      ++carrying;
  EXPECT_EQ(carrying, 1) << joined(log);
}

// Without a printer server the name stays "PRR3Q8##", which no server has.
TEST(Printdesk, WithoutAPrinterServerTheOpenFailsInThePlatform) {
  std::string description = replaced(replaced(sampleDescription(), "run PRR3Q8\n", ""), "server PRR3Q8S1 01\n", "");
  SampleWorkstation sw(description);
  ASSERT_TRUE(sw.start()) << sw.ws.output();
  std::vector<std::string> out = sw.drive("printdesk", {"type:1002:x", "click:1000"});
  EXPECT_EQ(boxes(out), std::vector<std::string>{"box: OP Function Failed - Router Return Code 1004C31"}) << joined(out);
}

}  // namespace

namespace {

// F1 on a control, the right button on it and the help menu open the program's own help
// file, shipped beside it, at the control's anchor (the dialog's, 102, for the menu); the
// about item shows the about dialog.
TEST(SampleHelp, F1TheRightButtonAndTheHelpMenuOpenTheHelpFileAtTheContext) {
  struct Case {
    const char* program;
    int control;
  } cases[] = {{"acctdesk", 1005}, {"txndesk", 1004}, {"printdesk", 1002}, {"stripedesk", 1000}};
  TestWorkstation ws(sampleDescription());
  ASSERT_TRUE(ws.write()) << ws.output();
  for (const Case& c : cases) {
    std::string id = std::to_string(c.control), out;
    ws.run({"sampledrive", c.program, "help:" + id, "rightclick:" + id, "menu:17", "menu:16"}, &out);
    std::vector<std::string> help;
    for (const std::string& l : testLines(out))
      if (l.rfind("help: ", 0) == 0) help.push_back(l.substr(6));
    std::string file = "file://" + testProgram("help") + "/" + c.program + ".html#";
    EXPECT_EQ(help, (std::vector<std::string>{file + id, file + id, file + "102"})) << out;
    std::string html = testReadFile(testProgram("help") + "/" + c.program + ".html");
    for (const std::string& anchor : {id, std::string("102")})
      EXPECT_NE(html.find("id=\"" + anchor + "\""), std::string::npos) << c.program << " " << anchor;
    EXPECT_TRUE(has(testLines(out), std::string("modal: About ") + c.program)) << out;
  }
}

}  // namespace
