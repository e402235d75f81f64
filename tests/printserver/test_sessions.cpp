// PRR3Q8 across real processes: HUB, the printer server, the printer simulator and test
// clients. Sessions on ports 1 and 2 for the suffixes "01" and "02", each only on its own
// port and only for the process that opened it; "ES" from a client is refused; a service
// stop ends the server with 0; a printer whose power-on reset never ends does not stall
// the workstation of the other port.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/printserver/printsim_fixture.h"
#include "tests/printserver/private_cups.h"
#include "tests/support/testchild.h"
#include "tests/support/workstation.h"

namespace {

std::string printerWorkstation() {
  return workstationDescription({"PRR3Q8 /D"}) +
         "printer 01 01 1\n"
         "printer 01 02 2\n"
         "form FORM1 0102030405060708090a0b\n";
}

struct PrinterWorkstation {
  TestWorkstation ws{printerWorkstation()};
  std::unique_ptr<PrinterSimulator> sim;

  bool start() {
    if (!ws.start()) return false;
    sim = std::make_unique<PrinterSimulator>(ws.directory(), ws.environment());
    return true;
  }
  // The client's lines.
  std::vector<std::string> client(const std::vector<std::string>& requests) {
    std::vector<std::string> argv = {"printclient"};
    argv.insert(argv.end(), requests.begin(), requests.end());
    std::string out;
    ws.run(argv, &out);
    return testLines(out);
  }
  int count(unsigned port, const std::string& line) {
    std::vector<std::string> log = sim->log(port);
    return int(std::count(log.begin(), log.end(), line));
  }
  // The simulator ends before the workstation, which must leave its run directory empty.
  int stop() {
    sim.reset();
    return ws.stop();
  }
};

bool waitForFile(const std::string& path, const std::string& text) {
  for (int i = 0; i < 3000; ++i) {
    if (testReadFile(path).find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

TEST(PrinterSessions, EachWorkstationOpensAndClosesOnlyItsOwnPort) {
  PrinterWorkstation pw;
  ASSERT_TRUE(pw.start()) << pw.ws.output();
  EXPECT_NE(pw.ws.output().find("PRR3Q8 loaded"), std::string::npos) << pw.ws.output();

  // The first client opens both sessions and holds them until the second one is done.
  std::string go = pw.ws.directory() + "/go", firstOut = pw.ws.directory() + "/first.out";
  TestChild first("printclient",
                  {"-o", firstOut, "PRR3Q801,OP,", "PRR3Q802,OP,", "wait," + go, "PRR3Q802,CL,",
                   "PRR3Q801,CL,", "PRR3Q801,CL,"},
                  pw.ws.environment());
  ASSERT_TRUE(waitForFile(firstOut, "OP result=0000 srv=00000000 rp=0 byte8=-\nOP result=0000"))
      << testReadFile(firstOut);
  std::vector<std::string> second = pw.client({"PRR3Q801,CL,", "PRR3Q802,CH,", "PRR3Q801,OP,",
                                               "PRR3Q802,OP,", "PRR3Q809,OP,"});
  std::ofstream(go) << "go";
  EXPECT_EQ(first.finish(), 0);
  std::vector<std::string> firstLines = testLines(testReadFile(firstOut));
  const std::vector<std::string> firstExpected = {
      "OP result=0000 srv=00000000 rp=0 byte8=-", "OP result=0000 srv=00000000 rp=0 byte8=-",
      "CL result=0000 srv=00000000 rp=11 byte8= ", "CL result=0000 srv=00000000 rp=11 byte8= ",
      "CL result=5033 srv=01005033 rp=0 byte8=-"};
  EXPECT_EQ(firstLines, firstExpected);
  const std::vector<std::string> secondExpected = {
      "CL result=5033 srv=01005033 rp=0 byte8=-",   // not the owner of port 1
      "CH result=5033 srv=01005033 rp=0 byte8=-",   // nor of port 2
      "OP result=4939 srv=01004939 rp=0 byte8=-",   // port 1 held by another process
      "OP result=4939 srv=01004939 rp=0 byte8=-",
      "OP result=5539 srv=01005539 rp=0 byte8=-"};  // suffix 09 is not in TES.CFG
  EXPECT_EQ(second, secondExpected);

  for (unsigned port : {1u, 2u}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(pw.count(port, "open " + std::to_string(port) + " 9600 2 437"), 1);
    EXPECT_EQ(pw.count(port, "begin"), 1);
    EXPECT_EQ(pw.count(port, "end"), 1);
    EXPECT_EQ(pw.count(port, "close"), 1);
  }
  EXPECT_EQ(pw.count(3, "begin"), 0);

  EXPECT_EQ(pw.stop(), 0) << pw.ws.output();
  EXPECT_NE(pw.ws.output().find("PRR3Q8 ended, exit code 0"), std::string::npos) << pw.ws.output();
  struct stat st;
  ASSERT_EQ(stat((pw.ws.directory() + "/prr3q8.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PrinterSessions, AClientsEndRequestIsRefusedAndAServiceStopEndsTheServerWithZero) {
  PrinterWorkstation pw;
  ASSERT_TRUE(pw.start()) << pw.ws.output();
  std::vector<std::string> lines = pw.client({"PRR3Q801,ES,!", "PRR3Q801,OP,", "PRR3Q801,CL,"});
  const std::vector<std::string> expected = {"ES result=5031 srv=01005031 rp=0 byte8=-",
                                             "OP result=0000 srv=00000000 rp=0 byte8=-",
                                             "CL result=0000 srv=00000000 rp=11 byte8= "};
  EXPECT_EQ(lines, expected);
  // A client that ends without "CL" leaves no session behind.
  EXPECT_EQ(pw.client({"PRR3Q801,OP,"}).front(), "OP result=0000 srv=00000000 rp=0 byte8=-");
  EXPECT_EQ(pw.client({"PRR3Q801,OP,", "PRR3Q801,CL,"}).front(),
            "OP result=0000 srv=00000000 rp=0 byte8=-");
  // A session open when the stop comes: the device is closed on the way out.
  std::string go = pw.ws.directory() + "/go", out = pw.ws.directory() + "/holder.out";
  TestChild holder("printclient", {"-o", out, "PRR3Q802,OP,", "wait," + go}, pw.ws.environment());
  ASSERT_TRUE(waitForFile(out, "OP result=0000")) << testReadFile(out);
  EXPECT_EQ(pw.ws.killProgram("PRR3Q8", SIGTERM), 1);
  EXPECT_TRUE(pw.ws.waitForOutput("PRR3Q8 ended, exit code 0")) << pw.ws.output();
  EXPECT_EQ(pw.count(2, "close"), 1);
  EXPECT_EQ(pw.count(2, "end"), 0) << "the stop closes the device without ending its transaction";
  std::ofstream(go) << "go";
  EXPECT_EQ(holder.finish(), 0);
  pw.stop();
}

TEST(PrinterSessions, APrinterThatNeverFinishesItsResetDoesNotStallTheOtherPort) {
  PrinterWorkstation pw;
  ASSERT_TRUE(pw.start()) << pw.ws.output();
  ASSERT_TRUE(pw.sim->command("1 por forever"));
  std::string firstOut = pw.ws.directory() + "/first.out";
  TestChild first("printclient", {"-o", firstOut, "PRR3Q801,OP,"}, pw.ws.environment());
  for (int i = 0; i < 3000 && pw.count(1, "begin") == 0; ++i) usleep(10000);
  std::vector<std::string> second = pw.client({"PRR3Q802,OP,", "PRR3Q802,CL,"});
  const std::vector<std::string> secondExpected = {"OP result=0000 srv=00000000 rp=0 byte8=-",
                                                   "CL result=0000 srv=00000000 rp=11 byte8= "};
  EXPECT_EQ(second, secondExpected);
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(testReadFile(firstOut), "OP result=4931 srv=01004931 rp=0 byte8=-\n") << "I1";
  EXPECT_EQ(pw.count(1, "begin"), 3);
  EXPECT_EQ(pw.count(1, "close"), 1) << "the device is given up";
  EXPECT_EQ(pw.stop(), 0) << pw.ws.output();
}

// "OP", "DF", a synchronous "WR" and "CL" on the passbooks of both suffixes, interleaved:
// each port's log holds the golden stream of its own line and nothing of the other's.
TEST(PrinterSessions, PassbookLinesOfTwoSuffixesPrintEachOnItsOwnPort) {
  PrinterWorkstation pw;
  ASSERT_TRUE(pw.start()) << pw.ws.output();
  ASSERT_TRUE(pw.sim->command("1 insert passbook"));
  ASSERT_TRUE(pw.sim->command("2 insert passbook"));
  std::vector<std::string> lines =
      pw.client({"PRR3Q801,OP,", "PRR3Q802,OP,", "PRR3Q801,DF,D", "PRR3Q802,DF,D",
                 "PRR3Q801,WR,  S,t:PASSBOOK01", "PRR3Q802,WR,  S,t:LINE02", "PRR3Q801,CL,", "PRR3Q802,CL,"});
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4], "WR result=0000 srv=00000000 rp=11 byte8=  count=10");
  EXPECT_EQ(lines[5], "WR result=0000 srv=00000000 rp=11 byte8=  count=6");
  // Spacing, print speed and direction in front of the document's first line.
  const std::string start = "write 1 1b410c1b32121b5b630300034f031b5500";
  EXPECT_EQ(pw.count(1, start + "50415353424f4f4b3031"), 1);
  EXPECT_EQ(pw.count(2, start + "4c494e453032"), 1);
  EXPECT_EQ(pw.count(1, start + "4c494e453032"), 0);
  EXPECT_EQ(pw.count(2, start + "50415353424f4f4b3031"), 0);
  EXPECT_EQ(pw.stop(), 0) << pw.ws.output();
}

// The operator's key reaches the application: "AR" prompts on the panel and arms the
// server's timer; a tick after the key sends "Z5" through HUB to the client, registered as
// the workstation's application, which then reads the key with "RD". A "CL" of an armed
// sequence tells the application with a zero parameter.
TEST(PrinterSessions, AKeyOnTheArmedPanelReachesTheApplicationWhichReadsIt) {
  PrinterWorkstation pw;
  ASSERT_TRUE(pw.start()) << pw.ws.output();
  std::string out = pw.ws.directory() + "/keypad.out", pressed = pw.ws.directory() + "/pressed";
  TestChild client("printclient",
                   {"-o", out, "PRR3Q801,OP,", "PRR3Q801,AR, O,t:  PROMPT", "wait," + pressed, "notice,30",
                    "PRR3Q801,RD, O,,26,8", "PRR3Q801,RD, O,,26,8", "notice,1", "PRR3Q801,AR, O,h:0000",
                    "PRR3Q801,CL,", "notice,30"},
                   pw.ws.environment());
  ASSERT_TRUE(waitForFile(out, "AR result=")) << testReadFile(out);
  ASSERT_TRUE(pw.sim->command("1 press 2"));
  std::ofstream(pressed) << "pressed";
  EXPECT_EQ(client.finish(), 0);
  const std::vector<std::string> expected = {
      "OP result=0000 srv=00000000 rp=0 byte8=-",
      "AR result=0000 srv=00000000 rp=0 byte8=-",
      // '0', the key, '1': handed to the application as the function "0" and the key.
      "notice func=02 parm=303231 from=PRR3Q801",
      "RD result=0000 srv=00000000 rp=11 byte8=  data=2",
      "RD result=0000 srv=00000000 rp=11 byte8= ",  // the key was taken
      "notice none",                                // the timer stopped with the key
      "AR result=0000 srv=00000000 rp=0 byte8=-",
      "CL result=0000 srv=00000000 rp=11 byte8= ",
      "notice func=.. parm=000000 from=PRR3Q801"};  // "CL" ended the armed sequence
  EXPECT_EQ(testLines(testReadFile(out)), expected);
  EXPECT_EQ(pw.stop(), 0) << pw.ws.output();
}

// A stripe encoded and read back, and a MICR line, across the processes.
TEST(PrinterSessions, AStripeReadsBackWhatWasEncodedAndAMicrReadGivesItsLine) {
  PrinterWorkstation pw;
  ASSERT_TRUE(pw.start()) << pw.ws.output();
  // A passbook with a stripe on port 1; port 2 is a printer 64 with a MICR reader.
  ASSERT_TRUE(pw.sim->command("1 stripe on"));
  ASSERT_TRUE(pw.sim->command("1 insert passbook"));
  ASSERT_TRUE(pw.sim->command("2 env 3 64"));
  ASSERT_TRUE(pw.sim->command("2 micr 123456789 0042"));
  std::vector<std::string> lines =
      pw.client({"PRR3Q801,OP, R", "PRR3Q801,DF,DR,h:000d00", "PRR3Q801,WR, RS,t:1234567890",
                 "PRR3Q801,RD, R,,26,64", "PRR3Q801,CL,", "PRR3Q802,OP,", "PRR3Q802,RD, ME,,26,64",
                 "PRR3Q802,RD, ME,,26,4", "PRR3Q802,CL,"});
  const std::vector<std::string> expected = {
      "OP result=0000 srv=00000000 rp=0 byte8=-",
      "DF result=0000 srv=00000000 rp=11 byte8= ",
      std::string("WR result=0000 srv=00000000 rp=11 byte8=") + '\0' + " count=10",  // 0 for a stripe
      "RD result=0000 srv=00000000 rp=11 byte8=  data=1234567890",
      "CL result=0000 srv=00000000 rp=11 byte8= ",
      "OP result=0000 srv=00000000 rp=0 byte8=-",
      "RD result=0000 srv=00000000 rp=11 byte8=  data=123456789 0042",
      "RD result=5032 srv=01005032 rp=11 byte8= ",  // "P2": the line is longer than the reply area
      "CL result=0000 srv=00000000 rp=11 byte8= "};
  EXPECT_EQ(lines, expected);
  // The reader's status byte 1 (no stripe or interlock) is the reply "I3".
  ASSERT_TRUE(pw.sim->command("2 micr-status 1"));
  lines = pw.client({"PRR3Q802,OP,", "PRR3Q802,RD, ME,,26,64", "PRR3Q802,CL,"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "RD result=4933 srv=01004933 rp=11 byte8= ");
  EXPECT_EQ(pw.stop(), 0) << pw.ws.output();
}

// The sample printer workstation: its port 0 draws what a client prints into a PDF document
// of the workstation directory, ended at "CL".
TEST(PrinterSessions, TheSampleWorkstationPrintsPortZeroIntoAPdf) {
  TestWorkstation ws(testReadFile(std::string(getenv("ORV_SOURCE")) + "/tools/orvcfg/samples/printer-workstation.txt"));
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  ws.run({"printclient", "PRR3Q800,OP,", "PRR3Q800,WR,,t:SAMPLE LINE", "PRR3Q800,CL,"}, &out);
  std::vector<std::string> lines = testLines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[1].substr(0, 16), "WR result=0000 s") << out;
  std::string pdf = testReadFile(ws.directory() + "/PRR3Q8.PDF");
  EXPECT_EQ(pdf.rfind("%PDF", 0), 0u) << ws.directory();
  EXPECT_NE(pdf.find("/Type /Page"), std::string::npos);
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// A network printer that is the default CUPS queue: what a client prints on port 0 arrives
// there as one PDF job at "CL". The server finds the queue at its start.
TEST(PrinterSessions, PortZeroOfANetworkPrinterPrintsAPdfJobOnTheDefaultQueue) {
  PrivateCups cups({"BRANCH"}, true);
  if (!cups.why().empty()) GTEST_SKIP() << cups.why();
  TestWorkstation ws(workstationDescription({"PRR3Q8 /N /C /D"}) + "printer 01 00 0\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  ws.run({"printclient", "PRR3Q800,OP,", "PRR3Q800,WR,,t:SAMPLE LINE", "PRR3Q800,CL,"}, &out);
  std::vector<std::string> lines = testLines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  for (const std::string& line : lines) EXPECT_EQ(line.substr(3, 11), "result=0000") << line;
  std::vector<std::string> jobs = cups.jobs("BRANCH", 1);
  ASSERT_EQ(jobs.size(), 1u) << testReadFile(ws.directory() + "/prr3q8.txt");
  EXPECT_EQ(jobs[0].rfind("%PDF", 0), 0u);
  EXPECT_NE(testReadFile(ws.directory() + "/prr3q8.txt").find("ObtainPrnSetting : Printer Name is BRANCH"),
            std::string::npos);
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// A network printer on CUPS with no queue to be had: the start ends with 21812 ("U4"),
// which the exit code keeps as its low byte.
TEST(PrinterSessions, ANetworkPrinterWithoutACupsQueueEndsItsStart) {
  setenv("CUPS_SERVER", (testHomeDir() + "/no-cupsd.sock").c_str(), 1);
  TestWorkstation ws(workstationDescription({"PRR3Q8 /N /C"}) + "printer 01 00 0\n");
  EXPECT_FALSE(ws.start());
  unsetenv("CUPS_SERVER");
  EXPECT_TRUE(ws.waitForOutput("PRR3Q8 ended without a start-up result, exit code 52")) << ws.output();
  EXPECT_EQ(ws.stop(), 1) << ws.output();
}

}  // namespace

namespace {

// Without TES.CFG the server ends before it registers, with its start-up code as exit code.
TEST(PrinterSessions, AStartWithoutItsConfigurationEndsWith131) {
  TestWorkstation ws(workstationDescription({"PRR3Q8"}));
  EXPECT_FALSE(ws.start());
  EXPECT_TRUE(ws.waitForOutput("PRR3Q8 ended without a start-up result, exit code 131")) << ws.output();
  EXPECT_EQ(ws.stop(), 1) << ws.output();
}

}  // namespace
