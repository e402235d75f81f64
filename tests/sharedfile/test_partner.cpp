// The cross-system partner against the real HUB and RECSRV (sfpartner in a namespace of its
// own): only the registered partner changes data, a forged one is refused; a prepared unit
// survives the end of its process and a forced release; "QT" and "NL" walk the journal; a
// receiving partner's numbered requests run in order, and those held behind a gap go back
// when its stream ends; and records read out with "NL" and shipped into a fresh server with
// "RS", "PL" and "EI" come back through recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testchild.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

const char* const PARTNER_FILE_SET =
    "services RECSRV## 01\n"
    "file ACCOUNTS C:\\DATA\\ACCOUNTS 48\n"
    "index NUMBER 0 8 0\n"
    "view ACCT ACCOUNTS NUMBER\n"
    "crosssystem\n"
    "journal LOG.DAT 64 16\n";

std::string description() { return workstationDescription({"RECSRV /S:8 /X:##"}) + PARTNER_FILE_SET; }

std::string account(int n) {
  char text[49];
  std::snprintf(text, sizeof text, "%08dHOLDER %-33d", n, n);
  return text;
}

// One sfpartner run: its output.
std::string partner(TestWorkstation& ws, std::vector<std::string> steps) {
  std::string out;
  steps.insert(steps.begin(), "sfpartner");
  EXPECT_EQ(0, ws.run(steps, &out)) << out;
  return out;
}

// The partner's start: registered, "TS" in the receiving state of the start, "EI" runs the
// recovery, the file set opens for online work.
std::vector<std::string> partnerStart(const std::string& name = "ORVSFD01", const std::string& side = "D") {
  return {"register," + name, "as," + name, "TS,-,," + side, "EI,-,,AB", "letters,AB", "GF,-,,O", "OO"};
}

TEST(CrossSystemPartner, OnlyTheRegisteredPartnerChangesDataAndAForgedOneIsRefused) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  // Before any "TS" every partner-only request is refused, whoever sends it; "GN" passes
  // admission and meets the receiving state.
  EXPECT_EQ("register 0\nGF AD\nBT AD\nIS AD\nQT AD\nNL AD\nPL AD\nEI AD\nRS AD\nML AD\nGN OP 1\n",
            partner(ws, {"register,ORVSFD01", "GF,-,,O", "BT", "IS,ACCT,,x", "QT,-,,#1", "NL,-,,#0", "PL,-,,x",
                         "EI,-,,AB", "RS", "ML,-,,%1+%0", "GN,ACCT,EQ,00000001"}));
  // The name alone makes nobody the partner: not registered under it, or registered under
  // another name.
  EXPECT_EQ("TS AD\nGF AD\n", partner(ws, {"as,ORVSFD01", "TS,-,,D", "GF,-,,O"}));
  EXPECT_EQ("register 0\nTS AD\n", partner(ws, {"register,ORVSFR07", "as,ORVSFD07", "TS,-,,D"}));
  // The partner's parameter carries its unit and sequence: 26 bytes are too short.
  EXPECT_EQ("register 0\nTS PZ\n", partner(ws, {"register,ORVSFD01", "short", "TS,-,,D"}));
  // Anybody else's "TS" in the receiving state finds the file set closed: 0 and no data.
  EXPECT_EQ("TS 0\n", partner(ws, {"as,LISTER", "TS"}));

  std::string d = ws.directory() + "/";
  std::vector<std::string> steps = partnerStart();
  steps.insert(steps.end(), {"unit,3", "BT", "IS,ACCT,,00000003 partner", "ET", "GU,ACCT,EQ,00000003"});
  std::string out = partner(ws, steps);
  EXPECT_EQ("register 0\nTS OP 1S committed 0 sequence 0 prepared 0\nEI 0\nGF 0\nOO 0\nBT 0\nIS 0 w\nET 0 w\n"
            "GU 0 00000003 partner\n",
            out);
  // The partner's registration ended with its process; the next one registers again. While
  // it runs, a process that takes its name, registered under another or not, sends nothing
  // under it: the platform refuses the origin.
  TestChild next("sfpartner", {"-o", d + "next.out", "register,ORVSFD01", "as,ORVSFD01", "TS,-,,D", "letters,AB", "OO",
                               "unit,4", "BT", "IS,ACCT,,00000004", "mark," + d + "registered", "wait," + d + "forged",
                               "ET"},
                 ws.environment());
  EXPECT_EQ("TS call 01000608\nOO call 01000608\nBT call 01000608\nIS call 01000608\nGU call 01000608\n"
            "register 0\nTS call 01000608\n",
            partner(ws, {"wait," + d + "registered", "as,ORVSFD01", "TS,-,,D", "OO", "letters,AB", "unit,4", "BT",
                         "IS,ACCT,,00000009", "GU,ACCT,EQ,00000003", "register,ORVSFD02", "TS,-,,D"}));
  std::fclose(std::fopen((d + "forged").c_str(), "w"));
  EXPECT_EQ(0, next.finish());
  EXPECT_EQ("register 0\nTS NC\nOO 0\nBT 0\nIS 0 w\nET 0 w\n", testReadFile(d + "next.out"));
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

// The partner's "CP" names its letters (in either case) and the next unit in its data: other
// letters are refused "IT" and the unit goes on; the next unit is then the slot's.
TEST(CrossSystemPartner, CommitAndContinueCarriesTheLettersAndTheNextUnit) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::vector<std::string> steps = partnerStart();
  steps.insert(steps.end(), {"unit,5", "BT", "IS,ACCT,,00000005 partner", "CP,-,,XY+#6", "CP,-,,a",
                             "CP,-,,ab+#6", "unit,6", "IS,ACCT,,00000006 partner", "ET", "QT,-,,#5", "QT,-,,#6"});
  std::string out = partner(ws, steps);
  EXPECT_NE(out.find("IS 0 w\nCP IT\nCP TL\nCP 0 w\nIS 0 w\nET 0 w\nQT 0 3 CP - "), std::string::npos) << out;
  EXPECT_NE(out.find("\nQT 0 3 ET - "), std::string::npos) << out;
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

// Each reply to the partner says how the request's positions changed the slot's locks: a
// lock let go, more let go than taken, and the difference; "EX" says whether it took the file
// now.
TEST(CrossSystemPartner, EachReplyTellsHowTheLockCountChanged) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::vector<std::string> steps = partnerStart();
  steps.insert(steps.end(), {"unit,3", "BT", "IS,ACCT,,00000001 partner", "locks", "IS,ACCT,,00000002 partner", "ET",
                             "unit,4", "BT", "HU,ACCT,EQ,00000001", "locks", "HU,ACCT,EQ,00000002", "locks",
                             "GU,ACCT,EQ,00000001", "locks", "EX,ACCT", "locks", "EX,ACCT", "locks", "ET"});
  std::string out = partner(ws, steps);
  EXPECT_NE(out.find("IS 0 w\nlocks 0 0 1\nIS 0 w\nET 0 w\nBT 0\nHU 0 00000001 partner\nlocks 0 0 1\n"
                     "HU 0 00000002 partner\nlocks 1 0 0\nGU 0 00000001 partner\nlocks 1 1 1\n"
                     "EX 0\nlocks 0 0 1\nEX 0\nlocks 0 0 0\nET 0"),
            std::string::npos)
      << out;
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

// The partner's "ZD" carries its letters twice and the units and sequences of the emptying
// and of the unit after it: the emptying is a committed unit of the partner's numbering.
TEST(CrossSystemPartner, EmptyingAFileCarriesTheLettersAndItsUnits) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::vector<std::string> steps = partnerStart();
  steps.insert(steps.end(), {"unit,5", "BT", "IS,ACCT,,00000005 partner", "EX,ACCT", "ZD,ACCT,,AB+#7+#40+XY+#8+#41",
                             "ZD,ACCT,,XY+#7+#40+AB+#8+#41", "ZD,ACCT,,AB+#7+#40", "ZD,ACCT,,ab+#7+#40+AB+#8+#41",
                             "QT,-,,#7", "unit,8", "IS,ACCT,,00000006 partner", "ET", "GU,ACCT,EQ,00000006"});
  std::string out = partner(ws, steps);
  EXPECT_NE(out.find("EX 0\nZD IT\nZD IT\nZD TL\nZD 0 w\nQT 0 3 ET - seq 41 unit 7 kind 0\nIS 0 w\nET 0 w\n"
                     "GU 0 00000006 partner"),
            std::string::npos)
      << out;
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

// Without cross-system mode there is no partner: "TS" is the status request of anybody, and
// the partner's requests are refused.
TEST(CrossSystemPartner, WithoutCrossSystemModeThereIsNoPartner) {
  std::string plain = PARTNER_FILE_SET;
  plain.erase(plain.find("crosssystem\n"), std::string("crosssystem\n").size());
  TestWorkstation ws(workstationDescription({"RECSRV /S:8 /X:##"}) + plain);
  ASSERT_TRUE(ws.start()) << ws.output();
  EXPECT_EQ("register 0\nTS 0\nEI AD\nQT AD\nNL AD\nRS AD\nML AD\nGF 0\nOO 0\n",
            partner(ws, {"register,ORVSFD01", "as,ORVSFD01", "TS,-,,D", "EI,-,,AB", "QT,-,,#1", "NL,-,,#0", "RS",
                         "ML,-,,%1+%0", "GF,-,,O", "OO"}));
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

// The slot listing of "TS" from somebody else shows the in-doubt slot once the server has
// handled the end of its process.
bool waitForInDoubtSlot(TestWorkstation& ws) {
  std::string out;
  for (int i = 0; i < 300; ++i) {
    out = partner(ws, {"as,LISTER", "TS"});
    if (out.find("<254><255>") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << out << ws.output();
  return false;
}

TEST(CrossSystemPartner, APreparedUnitSurvivesItsProcessAndAForcedRelease) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::vector<std::string> steps = partnerStart();
  steps.insert(steps.end(), {"unit,6", "BT", "IS,ACCT,," + account(6), "PC", "ET", "QT,-,,#6",
                             "unit,5", "BT", "IS,ACCT,," + account(5), "PC", "QT,-,,#5"});
  std::string out = partner(ws, steps);
  EXPECT_NE(out.find("ET 0 w\nQT 0 3 ET - seq 8 unit 6 kind 0\n"), std::string::npos)
      << "prepared then committed: 3 and the end record\n" << out;
  EXPECT_NE(out.find("PC 0\nQT 0 2\n"), std::string::npos) << out;
  // The platform's notice of the end of the partner's process ("**" after its sign-off):
  // the unit stays in doubt.
  ASSERT_TRUE(waitForInDoubtSlot(ws));
  out = partner(ws, {"register,ORVSFD01", "as,ORVSFD01", "TS,-,,D", "letters,AB", "QT,-,,#5", "OO",
                     "GU,ACCT,EQ,00000005", "unit,11", "BT", "HU,ACCT,EQ,00000005", "RF,-,,F", "QT,-,,#5", "GU,ACCT,EQ,00000005"});
  EXPECT_EQ("register 0\nTS NC 01<254><255>\nQT 0 2\nOO 0\nGU 0 " + account(5) +
                "\nBT 0\nHU RL R0\nRF 0\nQT 0 2\nGU 0 " + account(5) + "\n",
            out);
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

TEST(CrossSystemPartner, NextRecordWalksTheJournal) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::vector<std::string> steps = partnerStart();
  steps.insert(steps.end(), {"seq,100", "unit,8", "BT", "IS,ACCT,," + account(8), "IS,ACCT,," + account(9), "ET",
                             "unit,10", "BT", "IS,ACCT,," + account(10), "RB", "walk", "NL,-,,#102", "NL,-,,#999",
                             "NL,-,,#0", "NL,-,,#last"});
  std::string out = partner(ws, steps);
  EXPECT_NE(out.find("RB 0 w\n"
                     "NL 0 IS ACCT seq 101 unit 8 kind 0\n"
                     "NL 0 IS ACCT seq 102 unit 8 kind 0\n"
                     "NL 0 ET - seq 103 unit 8 kind 0\n"
                     "NL 0 IS ACCT seq 105 unit 10 kind 2\n"
                     "NL 0 RB - seq 106 unit 10 kind 0\n"
                     "NL IT\n"
                     "NL 0 ET - seq 103 unit 8 kind 0\n"
                     "NL SE\n"
                     "NL 0 IS ACCT seq 101 unit 8 kind 0\n"
                     "NL 0 IS ACCT seq 102 unit 8 kind 0\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

// The "CD" line ends at the next number expected: the queued count after it is the moment's.
std::string withoutQueuedCount(std::string out) {
  size_t cd = out.rfind("CD 0 <12><0><0><0><10>");
  if (cd == std::string::npos) return out;
  size_t end = cd + std::string("CD 0 <12><0><0><0><10>").size();
  size_t eol = out.find('\n', end);
  return out.substr(0, end) + (eol == std::string::npos ? "" : out.substr(eol));
}

// A receiving partner numbers its requests; sent one way in reverse, they still run in their
// order, and "CD" reports the next number expected. Its side's journal mode, armed, becomes
// active with the first record of a unit.
TEST(CrossSystemPartner, AReceivingPartnersNumberedRequestsRunInTheirOrder) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  std::vector<std::string> steps = partnerStart("ORVSFR01", "R");
  steps.insert(steps.end(), {"ML,-,,%2+%2", "ML,-,,%2+%0", "ML,-,,%1+%0", "ML,-,,%3+%0", "ML,-,,%2+%4", "unit,21",
                             "seq,12", "number,3", "oneway,ET", "seq,11", "number,2", "oneway,IS,ACCT,," + account(21),
                             "seq,10", "number,1,first", "oneway,BT", "seq,13", "number,4", "QT,-,,#21",
                             "GU,ACCT,EQ,00000021", "ML,-,,%2+%0", "ML,-,,%1+%3", "ML,-,,%1+%2", "ML,-,,%1+%0",
                             "number,0", "CD"});
  EXPECT_EQ("register 0\nTS OP 1S committed 0 sequence 0 prepared 0\nEI 0\nGF 0\nOO 0\n"
            "ML 0\nML 0 <1>\nML 0 <0>\nML PI\nML PI\n"
            "sent ET 0\nsent IS 0\nsent BT 0\n"
            "QT 0 3 ET - seq 12 unit 21 kind 0\nGU 0 " + account(21) + "\n"
            "ML 0 <2>\nML 0\nML 0\nML 0 <1>\n"
            // The highest sequence recorded (12) and the next number expected (10); the queued
            // count behind them may hold the supervisor's timer tick.
            "CD 0 <12><0><0><0><10>\n",
            withoutQueuedCount(partner(ws, steps)));
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

bool waitForConsole(TestWorkstation& ws, const std::string& text) {
  for (int i = 0; i < 600; ++i) {
    if (ws.output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A receiving partner that ends while requests of its stream wait behind a gap in its
// numbering: they go back unserved, their messages with them, and the next partner's stream
// starts afresh.
TEST(CrossSystemPartner, RequestsHeldBehindAGapGoBackWhenThePartnerEnds) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.start()) << ws.output();
  // Each run answers the supervisor's "IN" of its registration, whose message is otherwise
  // left behind with the unanswered request when the process ends.
  std::vector<std::string> steps = partnerStart("ORVSFR01", "R");
  steps.insert(steps.begin() + 1, "await,IN");
  EXPECT_EQ("register 0\nIN -1 from HUB     \nTS OP 1S committed 0 sequence 0 prepared 0\nEI 0\nGF 0\nOO 0\n",
            partner(ws, steps));
  const int before = settledRegionSegments(ws, regionSegments(ws));
  ASSERT_GT(before, 0);
  const std::vector<std::string> again = {"register,ORVSFR01", "await,IN", "as,ORVSFR01", "TS,-,,R", "letters,AB", "OO"};
  // 1 runs; 3 and 4 wait for a 2 that never comes, which "CD" shows as the number expected
  // (the queued count behind it is the moment's). "CD" is asked again until both one-way
  // blocks have reached the server.
  // The stream ends with the partner's process, or with its next "TS".
  struct Case {
    std::vector<std::string> end;
    const char* why;
  };
  const Case cases[] = {{{"TS,-,,R"}, "the partner registered again"}, {{}, "the partner ended"}};
  std::string out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    steps = again;
    steps.insert(steps.end(), {"unit,31", "number,1,first", "oneway,BT", "number,3", "oneway,IS,ACCT,," + account(31),
                               "number,4", "oneway,ET", "number,0", "until,<2><0><3>,CD"});
    steps.insert(steps.end(), c.end.begin(), c.end.end());
    out = partner(ws, steps);
    EXPECT_NE(std::string::npos, out.find("sent ET 0\nCD 0 <0><0><0><0><2>")) << out;
    // Behind the queued count: two requests held, the first of them number 3 (the line
    // leaves out the reply's trailing zero bytes).
    size_t cd = out.find("\nCD 0 ");
    ASSERT_NE(std::string::npos, cd) << out;
    std::string figures = out.substr(cd + 1, out.find('\n', cd + 1) - cd - 1);
    ASSERT_GE(figures.size(), 9u);
    EXPECT_EQ("<2><0><3>", figures.substr(figures.size() - 9)) << figures;
    ASSERT_TRUE(waitForConsole(ws, std::string("RECSRV: 2 requests held out of order were given back unserved: ") + c.why))
        << ws.output();
    EXPECT_LE(settledRegionSegments(ws, before), before);
  }
  // Nothing held ran; the next partner's stream runs from its own first number on.
  steps = again;
  steps.insert(steps.end(), {"GU,ACCT,EQ,00000031", "unit,32", "number,1,first", "oneway,BT", "number,2",
                             "oneway,IS,ACCT,," + account(32), "number,3", "oneway,ET", "number,4", "QT,-,,#32",
                             "number,0", "GU,ACCT,EQ,00000032"});
  out = partner(ws, steps);
  EXPECT_NE(std::string::npos, out.find("OO 0\nGU GE\nsent BT 0\nsent IS 0\nsent ET 0\nQT 0 3 ET - seq ")) << out;
  EXPECT_NE(std::string::npos, out.find("GU 0 " + account(32) + "\n")) << out;
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

TEST(CrossSystemPartner, ShippedRecordsComeBackThroughRecovery) {
  TestWorkstation ws(description());
  ASSERT_TRUE(ws.write()) << ws.output();
  std::string d = ws.directory() + "/";
  std::string pristine = testReadFile(d + "LOG.DAT");
  ASSERT_TRUE(ws.start()) << ws.output();
  std::vector<std::string> steps = partnerStart();
  steps.insert(steps.end(), {"unit,7", "BT", "IS,ACCT,," + account(7), "IS,ACCT,," + account(8), "ET",
                             "unit,9", "BT", "IS,ACCT,," + account(9), "PC", "save," + d + "shipped", "walk"});
  std::string out = partner(ws, steps);
  EXPECT_NE(out.find("NL 0 IS ACCT seq 10 unit 9 kind 3\nNL IT\n"), std::string::npos) << out;
  EXPECT_EQ(0, ws.stop()) << ws.output();

  // A fresh server: an empty journal and no data files.
  std::filesystem::remove_all(d + "DATA");
  std::filesystem::create_directories(d + "DATA");
  std::filesystem::remove(d + "ORVSFXK1.IX1");
  {
    std::ofstream(d + "LOG.DAT", std::ios::binary | std::ios::trunc) << pristine;
  }
  ASSERT_TRUE(ws.start()) << ws.output();
  // Every length of a shipped record is checked before it is copied: its length field
  // against the request data and the record buffer, and the view it names.
  const std::string filler(50, 'x');
  out = partner(ws, {"register,ORVSFR01", "as,ORVSFR01", "TS,-,,R", "EI,-,,AB", "ship," + d + "shipped", "RS",
                     "PL,-,,#99999+" + filler, "PL,-,,#60+" + filler, "PL,-,,#20+" + filler,
                     "PL,-,,%1+%0", "PL,-,,#47+%0+%0+%0+%0+%8+NOSUCHVW+SI+#0+#9+#1+#0+#0+#0+#47", "ship," + d + "shipped", "TS,-,,R", "EI,-,,AB", "EI,-,,AB", "EI,-,,AB", "letters,AB", "QT,-,,#7", "QT,-,,#9",
                     "GF,-,,O", "OO", "GU,ACCT,EQ,00000007", "GU,ACCT,EQ,00000008", "GU,ACCT,EQ,00000009"});
  EXPECT_EQ("register 0\nTS OP 1S committed 0 sequence 0 prepared 0\nEI 0\n"
            "PL NC\nPL NC\nPL NC\nPL NC\nRS 0\n"
            "PL LB\nPL TL\nPL LB\nPL TL\nPL NP\n"
            "PL 0\nPL 0\nPL 0\nPL 0\n"
            "TS OP 1S committed 7 sequence 10 prepared 1 9\n"
            // The undo pass backed out the prepared unit (152), reported by the next "EI".
            "EI 0 w\nEI 01005518 152\nEI 0\n"
            "QT 0 3 ET - seq 8 unit 7 kind 0\nQT 0 4 RB - seq 11 unit 9 kind 0\nGF 0\nOO 0\n"
            "GU 0 " + account(7) + "\nGU 0 " + account(8) + "\nGU GE\n",
            out);
  EXPECT_EQ(0, ws.stop()) << ws.output();
}

}  // namespace
