// The administration server stand-in on a real workstation (HUB and ORVSAM under orvload,
// samclient as the shared-file server's side): each pairing request answered as its
// configuration file says, the record a takeover stores, "not ready", the failures it is
// told to answer with, and a bad configuration refused with its line.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/workstation.h"

namespace {

// One run of samclient and what it must answer. The steps of a scenario talk to the same running
// server, so a later step sees the records stored and the requests counted by the earlier ones,
// and their order matters.
struct Step {
  std::vector<std::string> args;  // samclient's
  // Without the newline: the test adds it and compares the whole output, so any extra text fails
  // the step.
  std::string line;               // what it prints
};

// One configuration and the conversation it is tried with. Each scenario gets a workstation of its
// own, so no state passes to the next.
struct Scenario {
  const char* what;
  std::string configuration;
  std::vector<Step> steps;
  // Fragments, not the full log: other text may stand between them, as when 18 steps are checked
  // by five fragments.
  std::vector<std::string> logLines;  // in ORVSAM.LOG, in this order
};

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text is on file before a program is started to read it.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, so a missing log shows up as fragments not
// found.
std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Must stay above SCENARIOS, which copies it during initialization. A hash that begins a word
// starts a comment, while the hashes in ORVXLR## belong to the name.
const std::string TWO_PAIRS =
    "# the first on this workstation and 02, the second on neither\n"
    "pair ORVXLR01 RECSRV01 01 BKFILE01 02\n"
    "pair ORVXLR02 RECSRV02 03 BKFILE02 04   # ignored words after a hash\n"
    "pair ORVXLR## RECSRV## 01 BKFILE## 02 #a hash inside a name is the name's\n";

// In the first scenario the accepted "SS" swaps workstations 01 and 02, so the "SP" answers change
// sides; the refused "SS" requests after it must leave that record alone, which the last "GS"
// proves. In the second, "notready 2" gives ready 0 twice and then ready 1, counted per pair: the
// request for ORVXLR02 in between uses up nothing, and without a number that pair stays not ready.
// In the third, "after 1" lets one "SP" succeed before S2, and "after 0" fails the first "XM".
const std::vector<Scenario> SCENARIOS = {
    {"pairs, a takeover's record and the servers' parts",
     TWO_PAIRS,
     {
         {{"GS", "ORVXLR01"}, "GS 0 RECSRV01 01 BKFILE01 02 ready 1 flag 0"},
         {{"GS", "ORVXLR02"}, "GS 0 RECSRV02 03 BKFILE02 04 ready 1 flag 0"},
         {{"GS", "ORVXLR##"}, "GS 0 RECSRV## 01 BKFILE## 02 ready 1 flag 0"},
         {{"GS", "ORVXLR09"}, "GS PN"},
         {{"GS", "ORVXLR"}, "GS PL"},
         {{"SP", "RECSRV01"}, "SP 0"},
         {{"SP", "BKFILE01"}, "SP PW"},
         {{"SP", "NOSUCH01"}, "SP PN"},
         {{"-o", "BKFILE01", "SS", "ORVXLR01", "RECSRV01", "02", "BKFILE01", "01", "1"}, "SS 0"},
         {{"GS", "ORVXLR01"}, "GS 0 RECSRV01 02 BKFILE01 01 ready 1 flag 1"},
         {{"SP", "RECSRV01"}, "SP PW"},
         {{"SP", "BKFILE01"}, "SP 0"},
         {{"SS", "ORVXLR01", "RECSRV02", "02", "BKFILE01", "01"}, "SS PR"},
         {{"SS", "ORVXLR01", "RECSRV01", "01", "BKFILE01", "03"}, "SS PR"},
         {{"SS", "ORVXLR01", "RECSRV01", "01", "BKFILE01", "01"}, "SS PR"},
         {{"SS", "ORVXLR09", "RECSRV01", "01", "BKFILE01", "02"}, "SS PN"},
         {{"GS", "ORVXLR01"}, "GS 0 RECSRV01 02 BKFILE01 01 ready 1 flag 1"},
         {{"-o", "RECSRV01", "XM", "580 GS failed\n\x01"}, "XM 0"},
     },
     {"GS  01 0 ORVXLR01 ready\n", "GS  01 PL ORVXLR\n", "SP  01 PW BKFILE01\n",
      "SS BKFILE01 01 0 ORVXLR01 RECSRV01 02 BKFILE01 01\n", "XM RECSRV01 01 0 580 GS failed..\n"}},
    {"waiting for the pair",
     "pair ORVXLR01 RECSRV01 01 BKFILE01 02 notready 2\n"
     "pair ORVXLR02 RECSRV02 01 BKFILE02 02 notready\n",
     {
         {{"GS", "ORVXLR01"}, "GS 0 RECSRV01 01 BKFILE01 02 ready 0 flag 0"},
         {{"GS", "ORVXLR02"}, "GS 0 RECSRV02 01 BKFILE02 02 ready 0 flag 0"},
         {{"GS", "ORVXLR01"}, "GS 0 RECSRV01 01 BKFILE01 02 ready 0 flag 0"},
         {{"GS", "ORVXLR01"}, "GS 0 RECSRV01 01 BKFILE01 02 ready 1 flag 0"},
         {{"GS", "ORVXLR02"}, "GS 0 RECSRV02 01 BKFILE02 02 ready 0 flag 0"},
         {{"GS", "ORVXLR02"}, "GS 0 RECSRV02 01 BKFILE02 02 ready 0 flag 0"},
     },
     {"GS  01 0 ORVXLR01 not ready\n", "GS  01 0 ORVXLR01 ready\n"}},
    {"failures the configuration asks for",
     "pair ORVXLR01 RECSRV01 01 BKFILE01 02\n"
     "fail GS G1\nfail SS S1\nfail SP S2 after 1\nfail XM M1 after 0\n",
     {
         {{"GS", "ORVXLR01"}, "GS G1"},
         {{"SP", "RECSRV01"}, "SP 0"},
         {{"SP", "RECSRV01"}, "SP S2"},
         {{"SS", "ORVXLR01", "RECSRV01", "02", "BKFILE01", "01", "1"}, "SS S1"},
         {{"XM", "526 takeover"}, "XM M1"},
     },
     {"GS  01 G1 ORVXLR01\n", "SP  01 0 RECSRV01\n", "SP  01 S2 RECSRV01\n"}},
};

TEST(AdministrationServer, AnswersThePairingRequestsAsConfigured) {
  for (const Scenario& s : SCENARIOS) {
    SCOPED_TRACE(s.what);
    TestWorkstation ws(workstationDescription({"ORVSAM"}));
    ASSERT_TRUE(ws.write()) << ws.output();
    // Between write() and start(), because the server reads its configuration while starting.
    writeFile(ws.directory() + "/ORVSAM.INI", s.configuration);
    ASSERT_TRUE(ws.start()) << ws.output();
    for (const Step& step : s.steps) {
      std::vector<std::string> argv = {"samclient"};
      argv.insert(argv.end(), step.args.begin(), step.args.end());
      SCOPED_TRACE(step.line);
      std::string out;
      // The exit code is 0 even where the expected answer is a refusal such as "GS PN"; only the
      // printed line tells them apart.
      EXPECT_EQ(ws.run(argv, &out), 0) << out;
      EXPECT_EQ(out, step.line + "\n");
    }
    // Read while the server still runs, so the lines must have reached the file by now.
    std::string log = readFile(ws.directory() + "/ORVSAM.LOG");
    size_t at = 0;
    for (const std::string& line : s.logLines) {
      size_t found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "in\n" << log;
      // The next search begins behind this match, which enforces the order. After a miss the
      // position stays, since adding to npos would wrap round, and the remaining lines are still
      // looked for.
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(ws.stop(), 0) << ws.output();
    EXPECT_NE(ws.output().find("ORVSAM ended, exit code 0\n"), std::string::npos) << ws.output();
  }
}

TEST(AdministrationServer, RefusesABadConfigurationWithItsLine) {
  struct Case {
    const char* text;  // nullptr: no file
    // A part of the message is enough, as it is searched for in the output.
    const char* message;
  };
  const std::vector<Case> cases = {
      {nullptr, "ORVSAM.INI cannot be read"},
      {"pair ORVXLR01 RECSRV01 01 BKFILE01\n", "line 1: pair NAME SERVER WS SERVER WS"},
      {"\npair ORVXLR01 RECSRV01 01 BKFILE01 1\n", "line 2: a workstation id has 2 characters"},
      {"pair ORVXLR01 RECSRV01 01 BKFILE01 01\n", "line 1: the two servers of a pair are on two"},
      {"pair ORVXLR01 RECSRV001 01 BKFILE01 02\n", "line 1: a name has at most 8 characters"},
      {"pair ORVXLR01 A 01 B 02\npair ORVXLR01 C 01 D 02\n", "line 2: the pair is named twice"},
      {"pair ORVXLR01 A 01 B 02 notready x\n", "line 1: notready N: N is a count"},
      {"pair ORVXLR01 A 01 B 02 ready\n", "line 1: after the workstations only"},
      {"fail GX G1\n", "line 1: fail names GS, SS, SP or XM"},
      {"fail GS G\n", "line 1: a failure code is two printable characters"},
      {"fail GS 00\n", "line 1: a failure code is two printable characters"},
      {"fail GS G1 after\n", "line 1: fail GS|SS|SP|XM CODE [after N]"},
      {"fail GS G1 before 2\n", "line 1: fail ... after N: N is a count"},
      {"fail SS G1\nfail SS G2\n", "line 2: the function fails twice"},
      {"pairs ORVXLR01\n", "line 1: a statement is \"pair\" or \"fail\""},
  };
  // One workstation serves all cases. It is written but not started during the loop, so each case
  // runs ORVSAM by itself and finds the refusal in that program's own output.
  TestWorkstation ws(workstationDescription({"ORVSAM"}));
  ASSERT_TRUE(ws.write()) << ws.output();
  std::string path = ws.directory() + "/ORVSAM.INI";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Clears the previous case's file, so that a case with nullptr really finds none.
    std::remove(path.c_str());
    if (c.text) writeFile(path, c.text);
    std::string out;
    ws.run({"ORVSAM"}, &out);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  // Under orvload the refusal is its start-up result, and the workstation does not start.
  writeFile(path, "fail GS G\n");
  EXPECT_FALSE(ws.start()) << ws.output();
  EXPECT_NE(ws.output().find("line 1: a failure code"), std::string::npos) << ws.output();
}

}  // namespace
