// MSREKV across real processes: HUB, the stripe server, the system manager's stand-in, the
// simulated reader/encoder and a test client: a read from arming to its tracks.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/stripe/stripesim_fixture.h"
#include "tests/support/testchild.h"
#include "tests/support/workstation.h"

namespace {

constexpr const char* OK = "srv=00000000";

// The simulator comes first: the workstation takes ORV_COM1 from the test's environment.
struct StripeWorkstation {
  const char* tickMs;
  StripeSimulator sim{stripeTestPort(tickMs)};
  TestWorkstation ws;

  explicit StripeWorkstation(const std::string& description = workstationDescription({"smgrstub", "MSREKV /C:1 /T"}),
                             const char* tick = STRIPE_TEST_TICK_MS)
      : tickMs(tick), ws(description) {}
  std::string file(const std::string& name) { return ws.directory() + "/" + name; }
  std::unique_ptr<TestChild> client(const std::string& out, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"-o", file(out)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return std::make_unique<TestChild>("stripeclient", argv, ws.environment());
  }
  std::vector<std::string> lines(const std::string& out) { return testLines(testReadFile(file(out))); }
  // Swipes the card until the client's output has `count` lines (the unit sees a card only
  // while a read or encode waits for it).
  bool swipeUntil(const std::string& out, size_t count, const std::string& card) {
    for (int i = 0; i < 300; ++i) {
      if (lines(out).size() >= count) return true;
      sim.command(card);
      usleep(100000);
    }
    return false;
  }
  bool waitLines(const std::string& out, size_t count) {
    for (int i = 0; i < 3000 && lines(out).size() < count; ++i) usleep(10000);
    return lines(out).size() >= count;
  }
  // Once the client's output has `waiting` lines (its next step waits for the card), swipes
  // it until one more line comes.
  bool swipeAfter(const std::string& out, size_t waiting, const std::string& card) {
    return waitLines(out, waiting) && swipeUntil(out, waiting + 1, card);
  }
};

std::string field(const std::string& line, const std::string& name) {
  size_t at = line.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return line.substr(at, line.find(' ', at) - at);
}

TEST(StripeServer, AReadGoesFromArmingToItsTracksAndBadAreasAreRefused) {
  StripeWorkstation sw;
  ASSERT_TRUE(sw.ws.start()) << sw.ws.output();
  auto c = sw.client("read.out", {"MSREKV01,OP,", "MSREKV01,EC,,,24", "MSREKV01,AR,",
                                  "MSREKV01,RD,,,64", "z5,60", "MSREKV01,RD,,,64", "z5,2",
                                  "MSREKV01,EC,,,22", "MSREKV01,CL,"});
  ASSERT_TRUE(sw.swipeAfter("read.out", 4, "swipe - 1234 -")) << testReadFile(sw.file("read.out"));
  EXPECT_EQ(c->finish(), 0);
  std::vector<std::string> l = sw.lines("read.out");
  ASSERT_EQ(l.size(), 9u) << testReadFile(sw.file("read.out"));
  EXPECT_EQ(l[0], std::string("OP ") + OK + " rd=");
  // No errors yet, then the tracks the unit reads and writes.
  EXPECT_EQ(field(l[1], "srv"), "00000000");
  EXPECT_EQ(field(l[1], "rd").size(), 48u);
  EXPECT_EQ(field(l[1], "rd").substr(0, 40), std::string(40, '0'));
  EXPECT_EQ(l[2], std::string("AR ") + OK + " rd=");
  EXPECT_EQ(l[3], "RD srv=01004935 rd=") << "nothing read before the card";
  // The card's notice reaches the owner as the "RD" it hands over.
  EXPECT_EQ(l[4], "Z5 RD from=MSREKV01");
  // The plain layout: the character count, the characters with their sentinels as the
  // device gives them, and one closing byte.
  EXPECT_EQ(l[5], std::string("RD ") + OK + " rd=060B010203040F00");
  EXPECT_EQ(l[6], "Z5 none") << "the collection's notice only withdraws one not yet taken";
  EXPECT_EQ(field(l[7], "srv"), "01005032") << "a counter area of 22 bytes";
  EXPECT_EQ(l[8], std::string("CL ") + OK + " rd=");
  sw.ws.stop();
}

// An encode of track 2 with its sentinels, written at the next card and read back from it.
TEST(StripeServer, AnEncodeIsWrittenAtTheNextCardAndCollected) {
  StripeWorkstation sw;
  ASSERT_TRUE(sw.ws.start()) << sw.ws.output();
  auto c = sw.client("encode.out", {"MSREKV01,OP,", "MSREKV01,WR,,h:3B3536373839303F", "MSREKV01,CH,",
                                    "z5,60", "MSREKV01,CH,", "MSREKV01,CH,", "MSREKV01,AR,",
                                    "z5,60", "MSREKV01,RD,,,64", "MSREKV01,CL,"});
  ASSERT_TRUE(sw.swipeAfter("encode.out", 3, "swipe")) << testReadFile(sw.file("encode.out"));
  ASSERT_TRUE(sw.swipeAfter("encode.out", 7, "swipe")) << testReadFile(sw.file("encode.out"));
  EXPECT_EQ(c->finish(), 0);
  std::vector<std::string> l = sw.lines("encode.out");
  ASSERT_EQ(l.size(), 10u) << testReadFile(sw.file("encode.out"));
  EXPECT_EQ(l[1], std::string("WR ") + OK + " rd=");
  EXPECT_EQ(l[2], "CH srv=01004935 rd=") << "nothing written before the card";
  EXPECT_EQ(l[3], "Z5 WR from=MSREKV01");
  EXPECT_EQ(l[4], std::string("CH ") + OK + " rd=");
  EXPECT_EQ(l[5], "CH srv=01005037 rd=") << "collected once";
  EXPECT_EQ(l[7], "Z5 RD from=MSREKV01");
  EXPECT_EQ(l[8], std::string("RD ") + OK + " rd=080B0506070809000F00");
  sw.ws.stop();
}

// "KL" ends an armed read and counts it; the owner's end while a read is armed frees the
// device ("**"), disarmed, for the next owner, whose read then runs.
TEST(StripeServer, AKillEndsTheArmedReadAndTheOwnersEndFreesTheDevice) {
  StripeWorkstation sw;
  ASSERT_TRUE(sw.ws.start()) << sw.ws.output();
  auto first = sw.client("first.out", {"MSREKV01,OP,", "MSREKV01,AR,", "MSREKV01,KL,", "MSREKV01,RD,,,64",
                                       "MSREKV01,EC,,,24", "MSREKV01,AR,", "wait," + sw.file("never")});
  ASSERT_TRUE(sw.waitLines("first.out", 6)) << testReadFile(sw.file("first.out"));
  // Ended from outside, as DosKillProcess ends it: its exit list tells the supervisor.
  ASSERT_EQ(hostChildSignal(&first->child, SIGTERM), 0u);
  EXPECT_EQ(first->finish(), 128 + SIGTERM);
  auto next = sw.client("next.out", {"until,MSREKV01,OP,0", "MSREKV01,AR,", "z5,60", "MSREKV01,RD,,,64",
                                     "MSREKV01,CL,"});
  ASSERT_TRUE(sw.swipeAfter("next.out", 2, "swipe - 1234 -")) << testReadFile(sw.file("next.out"));
  EXPECT_EQ(next->finish(), 0);
  std::vector<std::string> l = sw.lines("first.out");
  EXPECT_EQ(l[2], std::string("KL ") + OK + " rd=");
  EXPECT_EQ(l[3], "RD srv=01005037 rd=") << "nothing to collect after the kill";
  EXPECT_EQ(field(l[4], "rd").substr(22, 2), "01") << "one operation killed while armed";
  EXPECT_EQ(l[5], std::string("AR ") + OK + " rd=");
  std::vector<std::string> n = sw.lines("next.out");
  ASSERT_EQ(n.size(), 5u) << testReadFile(sw.file("next.out"));
  EXPECT_EQ(n[0], std::string("OP ") + OK + " rd=");
  EXPECT_EQ(n[1], std::string("AR ") + OK + " rd=");
  EXPECT_EQ(n[2], "Z5 RD from=MSREKV01");
  EXPECT_EQ(n[3], std::string("RD ") + OK + " rd=060B010203040F00");
  EXPECT_EQ(n[4], std::string("CL ") + OK + " rd=");
  sw.ws.stop();
}

// A unit that does not answer cannot be opened: "U6", and the system manager's stand-in
// records the alert. Once it answers again the device opens.
TEST(StripeServer, AnAbsentUnitAnswersU6AndAlertsTheSystemManager) {
  StripeWorkstation sw;
  ASSERT_TRUE(sw.ws.start()) << sw.ws.output();
  ASSERT_TRUE(sw.sim.command("absent"));
  auto absent = sw.client("absent.out", {"MSREKV01,OP,", "MSREKV01,RD,,,64"});
  EXPECT_EQ(absent->finish(), 0);
  ASSERT_TRUE(sw.sim.command("present"));
  auto present = sw.client("present.out", {"MSREKV01,OP,", "MSREKV01,CL,"});
  EXPECT_EQ(present->finish(), 0);
  std::vector<std::string> l = sw.lines("absent.out");
  ASSERT_EQ(l.size(), 2u) << testReadFile(sw.file("absent.out"));
  EXPECT_EQ(l[0], "OP srv=01005536 rd=");
  EXPECT_EQ(l[1], "RD srv=01005033 rd=") << "the failed open left no owner";
  EXPECT_EQ(testLines(testReadFile(sw.file("SMGR.LOG"))), std::vector<std::string>{"AN MSREKV## YY0291"});
  std::vector<std::string> p = sw.lines("present.out");
  ASSERT_EQ(p.size(), 2u) << testReadFile(sw.file("present.out"));
  EXPECT_EQ(p[0], std::string("OP ") + OK + " rd=");
  sw.ws.stop();
}

// A unit that answers its address but fails its initialisation is there but does not
// answer: "U1", where an absent one gives "U6"; once it answers again it opens.
TEST(StripeServer, AUnitThatFailsItsInitialisationAnswersU1) {
  StripeWorkstation sw;
  ASSERT_TRUE(sw.ws.start()) << sw.ws.output();
  ASSERT_TRUE(sw.sim.command("on 2 present"));  // a second unit keeps the port open
  ASSERT_TRUE(sw.sim.command("silence 2"));     // unit 0 echoes its address, then nothing
  auto failed = sw.client("failed.out", {"MSREKV01,OP,"});
  EXPECT_EQ(failed->finish(), 0);
  ASSERT_TRUE(sw.sim.command("silence -1"));
  auto again = sw.client("again.out", {"MSREKV01,OP,", "MSREKV01,CL,"});
  EXPECT_EQ(again->finish(), 0);
  EXPECT_EQ(sw.lines("failed.out"), std::vector<std::string>{"OP srv=01005531 rd="});
  std::vector<std::string> l = sw.lines("again.out");
  ASSERT_EQ(l.size(), 2u) << testReadFile(sw.file("again.out"));
  EXPECT_EQ(l[0], std::string("OP ") + OK + " rd=");
  sw.ws.stop();
}

// "IN", "TT" and "ES" count only from the supervisor: from a client they are unknown
// functions, and the device stays open to the next "OP".
TEST(StripeServer, OnlyTheSupervisorProbesTicksOrEnds) {
  StripeWorkstation sw;
  ASSERT_TRUE(sw.ws.start()) << sw.ws.output();
  for (const char* function : {"IN", "TT", "ES"}) {
    SCOPED_TRACE(function);
    std::string out = std::string(function) + ".out";
    auto c = sw.client(out, {"MSREKV01,OP,", std::string("MSREKV01,") + function + ",", "MSREKV01,CL,",
                             "MSREKV01,OP,", "MSREKV01,CL,"});
    EXPECT_EQ(c->finish(), 0);
    std::vector<std::string> l = sw.lines(out);
    ASSERT_EQ(l.size(), 5u) << testReadFile(sw.file(out));
    EXPECT_EQ(l[1], std::string(function) + " srv=01005031 rd=");
    EXPECT_EQ(l[3], std::string("OP ") + OK + " rd=");
  }
  EXPECT_EQ(sw.ws.stop(), 0) << sw.ws.output();
}

// An encode that fails answers its code at the collection, and nothing was written: one the
// device library refuses (240 characters do not fit on track 2), and one the unit fails once
// the card is in (it answers nothing more), a device failure that also alerts the system
// manager.
TEST(StripeServer, AFailedEncodeIsAnsweredAtItsCollection) {
  StripeWorkstation sw;
  ASSERT_TRUE(sw.ws.start()) << sw.ws.output();
  std::string tooLong = "h:3B";
  for (int i = 0; i < 238; ++i) tooLong += "35";
  tooLong += "3F";
  struct Case {
    const char* name;
    std::string track;
    bool unitFails;
    const char* collected;
    std::vector<std::string> alerts;  // the system manager's log after the case
  };
  const Case cases[] = {
      {"refused by the library", tooLong, false, "CH srv=01005036 rd=", {}},
      {"a device failure", "h:3B3536373839303F", true, "CH srv=01005531 rd=", {"AN MSREKV## YY0291"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = std::string(c.unitFails ? "failed" : "long") + ".out";
    auto client = sw.client(out, {"MSREKV01,OP,", "MSREKV01,WR,," + c.track, "z5,60", "MSREKV01,CH,",
                                  "MSREKV01,CH,", "MSREKV01,CL,"});
    if (c.unitFails) {
      ASSERT_TRUE(sw.waitLines(out, 2)) << testReadFile(sw.file(out));
      ASSERT_TRUE(sw.sim.command("silence 0"));
      EXPECT_TRUE(sw.swipeUntil(out, 3, "swipe")) << testReadFile(sw.file(out));
    }
    EXPECT_EQ(client->finish(), 0);
    ASSERT_TRUE(sw.sim.command("silence -1"));
    std::vector<std::string> l = sw.lines(out);
    ASSERT_EQ(l.size(), 6u) << testReadFile(sw.file(out));
    EXPECT_EQ(l[1], std::string("WR ") + OK + " rd=");
    EXPECT_EQ(l[2], "Z5 WR from=MSREKV01");
    EXPECT_EQ(l[3], c.collected) << "the encode's own result";
    EXPECT_EQ(l[4], "CH srv=01005037 rd=") << "collected once";
    EXPECT_EQ(l[5], std::string("CL ") + OK + " rd=");
    EXPECT_EQ(testLines(testReadFile(sw.file("SMGR.LOG"))), c.alerts);
  }
  sw.ws.stop();
}

// The mode a "DV" load stored comes back with "OP" 'K' after any number of plain opens.
TEST(StripeServer, TheStoredModeIsKeptAcrossOpens) {
  StripeWorkstation sw;
  ASSERT_TRUE(sw.ws.start()) << sw.ws.output();
  auto first = sw.client("parms.out", {"MSREKV01,OP,", "MSREKV01,DV,R,,25", "MSREKV01,CL,"});
  EXPECT_EQ(first->finish(), 0);
  std::vector<std::string> l = sw.lines("parms.out");
  ASSERT_EQ(l.size(), 3u) << testReadFile(sw.file("parms.out"));
  std::string parms = field(l[1], "rd");
  ASSERT_EQ(parms.size(), 50u) << l[1];
  EXPECT_EQ(parms.substr(0, 2), "22") << "read and encode track 2 after a plain open";
  auto second = sw.client("mode.out", {"MSREKV01,OP,", "MSREKV01,DV,,h:44" + parms.substr(2), "MSREKV01,CL,",
                                       "MSREKV01,OP,", "MSREKV01,CL,", "MSREKV01,OP,K",
                                       "MSREKV01,DV,R,,25", "MSREKV01,CL,"});
  EXPECT_EQ(second->finish(), 0);
  l = sw.lines("mode.out");
  ASSERT_EQ(l.size(), 8u) << testReadFile(sw.file("mode.out"));
  EXPECT_EQ(l[1], std::string("DV ") + OK + " rd=");
  EXPECT_EQ(l[5], std::string("OP ") + OK + " rd=");
  EXPECT_EQ(field(l[6], "rd").substr(0, 2), "44") << l[6];
  sw.ws.stop();
}

// Bad open parameters (1555, a device mode the library does not know) and a port driver
// that cannot be loaded (1556, mode 2's driver is not installed) are unexpected errors,
// "U4", not a device that cannot be opened: the start ends with it (its low byte), and the
// error log holds the library's result and the failed start.
TEST(StripeServer, BadOpenParametersEndTheStartWithU4) {
  struct Case {
    const char* mode;
    const char* deviceRecord;
  };
  const Case cases[] = {
      {"/D:3", "WNTQ5MAG Unexpected Device rc =      613\n"},
      {"/D:2", "WNTQ5MAG Unexpected Device rc =      614\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    StripeWorkstation sw(workstationDescription({"ORVTRACW /T:FILE", "smgrstub", std::string("MSREKV /C:1 ") + c.mode}));
    EXPECT_FALSE(sw.ws.start());
    EXPECT_NE(sw.ws.output().find("MSREKV ended without a start-up result, exit code 52"), std::string::npos)
        << sw.ws.output();
    sw.ws.stop();
    std::string records = testReadFile(sw.file("ORVTRC01.DAT"));
    EXPECT_NE(records.find(c.deviceRecord), std::string::npos);
    EXPECT_NE(records.find("MSREKV## Unrecoverable Error:    5534\n"), std::string::npos);
  }
}

// The server's failures leave error-log records in the trace even without its own trace
// file: a device that cannot be opened, with the library's result.
TEST(StripeServer, DeviceFailuresLeaveErrorLogRecords) {
  StripeWorkstation sw(workstationDescription({"ORVTRACW /T:FILE", "smgrstub", "MSREKV /C:1"}));
  ASSERT_TRUE(sw.ws.start()) << sw.ws.output();
  ASSERT_TRUE(sw.sim.command("absent"));
  auto absent = sw.client("absent.out", {"MSREKV01,OP,"});
  EXPECT_EQ(absent->finish(), 0);
  EXPECT_EQ(sw.lines("absent.out"), std::vector<std::string>{"OP srv=01005536 rd="});
  EXPECT_EQ(sw.ws.stop(), 0) << sw.ws.output();
  std::string records = testReadFile(sw.file("ORVTRC01.DAT"));
  EXPECT_NE(records.find("WNTQ5MAG Error: Device rc =       6E\n"), std::string::npos);
}

// A reply whose requester stopped waiting cannot be given: the failed reply call leaves its
// error-log record. The client's clock runs a hundred times fast (its 30 s are 300 ms), and
// at the driver's own tick the server waits over a second for the absent unit. The request
// must reach the server before the client gives up, or the server's intake drops it with a
// record of its own and no reply is made: 3 ms was too short for that on a busy machine.
TEST(StripeServer, AReplyNobodyWaitsForLeavesAnErrorLogRecord) {
  StripeWorkstation sw(workstationDescription({"ORVTRACW /T:FILE", "smgrstub", "MSREKV /C:1"}), "32");
  ASSERT_TRUE(sw.ws.start()) << sw.ws.output();
  ASSERT_TRUE(sw.sim.command("absent"));
  std::vector<std::string> env;
  for (const char* const* e = sw.ws.environment(); *e; ++e) env.push_back(*e);
  env.push_back("ORV_TIME_SCALE=0.01");
  std::vector<const char*> envp;
  for (const std::string& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  TestChild c("stripeclient", {"-o", sw.file("gone.out"), "MSREKV01,OP,"}, envp.data());
  EXPECT_EQ(c.finish(), 0);
  ASSERT_TRUE(sw.sim.command("present"));
  // The server is free again: the next open waits for it and succeeds.
  auto next = sw.client("next.out", {"until,MSREKV01,OP,0", "MSREKV01,CL,"});
  EXPECT_EQ(next->finish(), 0);
  EXPECT_EQ(sw.ws.stop(), 0) << sw.ws.output();
  std::string records = testReadFile(sw.file("ORVTRC01.DAT"));
  EXPECT_NE(records.find("MSREKV## RMTRPLY rc =     4C48\n"), std::string::npos) << "\"LH\": nobody waits";
}

// The server's thread for an armed read cannot be started (the system has no room for
// another thread): "AR" answers "U4" and leaves an error-log record; with room again the
// next "AR" arms.
TEST(StripeServer, AThreadThatCannotStartLeavesAnErrorLogRecord) {
  const std::string refused = testHomeDir() + "/no-threads";
  auto preloaded = std::make_unique<PreloadedModule>(
      "THREADMODULE.so", std::vector<std::pair<const char*, std::string>>{{"ORV_NO_THREADS", refused},
                                                                          {"ORV_NO_THREADS_IN", "MSREKV"}});
  StripeWorkstation sw(workstationDescription({"ORVTRACW /T:FILE", "smgrstub", "MSREKV /C:1"}));
  preloaded.reset();
  ASSERT_TRUE(sw.ws.start()) << sw.ws.output();
  auto c = sw.client("thread.out", {"MSREKV01,OP,", "wait," + sw.file("refusing"), "MSREKV01,AR,",
                                    "wait," + sw.file("allowing"), "MSREKV01,AR,", "MSREKV01,KL,",
                                    "MSREKV01,CL,"});
  ASSERT_TRUE(sw.waitLines("thread.out", 1)) << testReadFile(sw.file("thread.out"));
  std::ofstream(refused).put('\n');
  std::ofstream(sw.file("refusing")).put('\n');
  ASSERT_TRUE(sw.waitLines("thread.out", 2)) << testReadFile(sw.file("thread.out"));
  std::filesystem::remove(refused);
  std::ofstream(sw.file("allowing")).put('\n');
  EXPECT_EQ(c->finish(), 0);
  std::vector<std::string> l = sw.lines("thread.out");
  ASSERT_EQ(l.size(), 5u) << testReadFile(sw.file("thread.out"));
  EXPECT_EQ(l[1], "AR srv=01005534 rd=");
  EXPECT_EQ(l[2], std::string("AR ") + OK + " rd=");
  EXPECT_EQ(l[4], std::string("CL ") + OK + " rd=");
  EXPECT_EQ(sw.ws.stop(), 0) << sw.ws.output();
  std::string records = testReadFile(sw.file("ORVTRC01.DAT"));
  EXPECT_NE(records.find("WIN/NT   Unexpected    5534\n"), std::string::npos) << "no record of the thread";
}

// The sample stripe workstation serves a read from the simulator on its port.
TEST(StripeServer, TheSampleWorkstationReadsACard) {
  StripeWorkstation sw(testReadFile(testSourceFile("tools/orvcfg/samples/stripe-workstation.txt")));
  ASSERT_TRUE(sw.ws.start()) << sw.ws.output();
  auto c = sw.client("sample.out", {"MSREKV01,OP,", "MSREKV01,AR,", "z5,60", "MSREKV01,RD,,,64", "MSREKV01,CL,"});
  ASSERT_TRUE(sw.swipeAfter("sample.out", 2, "swipe - 1234 -")) << testReadFile(sw.file("sample.out"));
  EXPECT_EQ(c->finish(), 0);
  std::vector<std::string> l = sw.lines("sample.out");
  ASSERT_EQ(l.size(), 5u) << testReadFile(sw.file("sample.out"));
  EXPECT_EQ(l[3], std::string("RD ") + OK + " rd=060B010203040F00");
  EXPECT_EQ(l[4], std::string("CL ") + OK + " rd=");
  EXPECT_EQ(sw.ws.stop(), 0) << sw.ws.output();
}

}  // namespace
