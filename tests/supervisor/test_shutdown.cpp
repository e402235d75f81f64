// The supervisor's server list and stops between real processes: HUB and the stop servers
// HUBSRVA, HUBSRVB and HUBSRVC under orvload, and the client hubclient. "SI" answers reply
// areas of 0, 74 and exactly 24n+51 bytes; "ES" stops one server (its element kept until
// the reply) or the whole workstation, in reverse order or all at once, refuses a name that
// no process serves with "L1", and the requester of the stop gets its answer when HUB has
// ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "portability/threads.h"
#include "runtime/codes.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

struct Line {
  std::string what, names;
  unsigned result = 0, ret = 0, srv = 0, rp = 0, rd = 0, count = 0;
  int trailer = -1;
};

// The client's lines ("signon" first).
std::vector<Line> parse(const std::string& out) {
  std::vector<Line> lines;
  for (const std::string& text : testLines(out)) {
    Line line;
    char what[32] = {}, names[512] = {};
    int n = sscanf(text.c_str(), "%31s result=%x ret=%x srv=%x rp=%u rd=%u count=%u names=%511s trailer=%d",
                   what, &line.result, &line.ret, &line.srv, &line.rp, &line.rd, &line.count, names,
                   &line.trailer);
    if (n < 6) continue;
    line.what = what;
    line.names = names;
    lines.push_back(line);
  }
  return lines;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (bounded) until path exists.
bool appears(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (std::ifstream(path).good()) return true;
    DosSleep(10);
  }
  return false;
}

const std::vector<std::string> SERVERS = {"hubsrva", "hubsrvb", "hubsrvc"};

class Stops : public ::testing::Test {
 protected:
  std::vector<Line> client(TestWorkstation& ws, const std::vector<std::string>& requests,
                           std::string* raw = nullptr) {
    std::vector<std::string> argv = {"hubclient"};
    argv.insert(argv.end(), requests.begin(), requests.end());
    std::string out;
    EXPECT_EQ(ws.run(argv, &out), 0) << out;
    if (raw) *raw = out;
    std::vector<Line> lines = parse(out);
    EXPECT_FALSE(lines.empty()) << out;
    if (lines.empty()) return {};
    EXPECT_EQ(lines.front().what, "signon");
    EXPECT_EQ(lines.front().result, 0u) << out;
    return std::vector<Line>(lines.begin() + 1, lines.end());
  }
  // The elements of the router's range in use, as a client sees them.
  int usedElements(TestWorkstation& ws) {
    std::string out;
    client(ws, {"elements"}, &out);
    size_t at = out.find("elements used=");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 14));
  }
  // The servers that were sent "ES", in the order it was sent (by its sequence number).
  std::string stops(TestWorkstation& ws) {
    std::vector<std::pair<unsigned, std::string>> sent;
    for (const std::string& line : testLines(readFile(ws.directory() + "/STOPS.LOG"))) {
      char name[16] = {};
      unsigned sequence = 0;
      if (sscanf(line.c_str(), "%15s %u", name, &sequence) == 2) sent.push_back({sequence, name});
    }
    std::sort(sent.begin(), sent.end());
    std::string names;
    for (const auto& [sequence, name] : sent) names += (names.empty() ? "" : ",") + name;
    return names;
  }
};

// A program started without a name in its command line registers under its file's name; a
// blank name would match every entry when it registers again.
TEST_F(Stops, AClientStartedWithoutANameIsListedUnderItsFileName) {
  TestWorkstation ws(workstationDescription(SERVERS));
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  ASSERT_EQ(testRun({"/bin/bash", "-c", "exec -a '' \"$0\" \"$@\"", testProgram("hubclient"), "si,2,2451"},
                    &out, {"ORV_RUNDIR=" + ws.runDirectory(), "ORV_HOME=" + ws.directory()}),
            0)
      << out;
  std::vector<Line> lines = parse(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[1].names, "HUB_____,HUBSRVA_,HUBSRVB_,HUBSRVC_,HUBCLIEN") << out;
}

TEST_F(Stops, ServerListAtEveryReplySize) {
  TestWorkstation ws(workstationDescription(SERVERS));
  ASSERT_TRUE(ws.start()) << ws.output();
  // HUB, the three servers and the client itself.
  std::vector<Line> full = client(ws, {"si,2,2451"});
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].srv, 0u);
  EXPECT_EQ(full[0].count, 5u);
  EXPECT_EQ(full[0].names, "HUB_____,HUBSRVA_,HUBSRVB_,HUBSRVC_,HUBCLIEN");
  EXPECT_EQ(full[0].rd, 24u * 5 + 51);
  EXPECT_EQ(full[0].trailer, 1);

  const unsigned exact = 24 * 5 + 51;
  struct Case {
    std::string request;
    unsigned ret, srv, count, rd;
    const char* names;
    int trailer;
  };
  const Case cases[] = {
      // Nothing fits: the supervisor's own entry is the first that does not; the replied
      // length 51 is cut to the empty area.
      {"si,2,0", RC_REPLY_CUT, 0, 1, 0, "-", 0},
      {"si,2,74", 0, RC_P2, 1, 51, "-", 0},
      {"si,2," + std::to_string(exact), 0, 0, 5, exact, "HUB_____,HUBSRVA_,HUBSRVB_,HUBSRVC_,HUBCLIEN", 1},
      // One byte short: four entries, no trailer, the fifth counted.
      {"si,2," + std::to_string(exact - 1), 0, returnCode('P', '3'), 5, exact - 24, "HUB_____,HUBSRVA_,HUBSRVB_,HUBSRVC_", 0},
      // No room for the count: nothing is answered but the code.
      {"si,1,2451", returnCode('P', '3'), 0, 0, 0, "-", 0},
  };
  std::vector<std::string> requests;
  for (const Case& c : cases) requests.push_back(c.request);
  std::string raw;
  std::vector<Line> lines = client(ws, requests, &raw);
  ASSERT_EQ(lines.size(), std::size(cases)) << raw;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.request);
    EXPECT_EQ(lines[i].ret, c.ret) << raw;
    EXPECT_EQ(lines[i].srv, c.srv);
    if (c.request.rfind("si,2,", 0) == 0) {
      EXPECT_EQ(lines[i].count, c.count);
      EXPECT_EQ(lines[i].rd, c.rd);
      EXPECT_EQ(lines[i].names, c.names);
      EXPECT_EQ(lines[i].trailer, c.trailer);
    }
  }
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

TEST_F(Stops, OrderedShutdownEndsServersLastFirstAndLeavesNothing) {
  TestWorkstation ws(workstationDescription(SERVERS));
  ASSERT_TRUE(ws.start()) << ws.output();
  // Ctrl-C at orvload: the stop goes to HUB, which ends its servers itself.
  EXPECT_EQ(ws.stop(), 0) << ws.output();
  EXPECT_EQ(stops(ws), "HUBSRVC,HUBSRVB,HUBSRVA");
  EXPECT_NE(ws.output().find("stopping the workstation through HUB\n"
                             "hubsrvc ended, exit code 0\nhubsrvb ended, exit code 0\n"
                             "hubsrva ended, exit code 0\nHUB ended, exit code 0\n"
                             "workstation stopped\n"),
            std::string::npos)
      << ws.output();
  EXPECT_TRUE(ws.runDirectoryEmpty()) << ws.runDirectoryListing();
}

// Two lists asked with the listen bit register the client twice: the next change of the
// table brings it two "ZA" notices, and after that it is forgotten.
TEST_F(Stops, ListenersHearOfTheNextChangeOnce) {
  TestWorkstation ws(workstationDescription({"hubsrva"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string heard;
  std::thread listener([&] {
    ws.run({"hubclient", "si,2,2451,listen", "si,2,2451,listen", "ready", "za,60,2", "ready",
            "za,2,1"},
           &heard);
  });
  ASSERT_TRUE(appears(ws.directory() + "/CLIENT.READY"));
  std::remove((ws.directory() + "/CLIENT.READY").c_str());
  client(ws, {});  // its sign-on changes the table
  ASSERT_TRUE(appears(ws.directory() + "/CLIENT.READY"));
  client(ws, {});
  listener.join();
  EXPECT_NE(heard.find("za heard=2\nza heard=0\n"), std::string::npos) << heard;
  EXPECT_EQ(ws.stop(), 0) << ws.output();
}

// A stop of one server keeps its element until the server's reply has come back, then the
// element is free again; the other servers go on.
TEST_F(Stops, StopOfOneServerKeepsItsElementUntilTheReply) {
  // LISTED is a server of this workstation in the server list that no process serves.
  TestWorkstation ws(workstationDescription({"hubsrva", "hubsrvb hold", "hubsrvc"}) +
                     "server LISTED 01\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  int before = usedElements(ws);
  // Names shorter than 8 bytes are blank-padded; only a stop without data names HUB.
  std::vector<Line> stop = client(ws, {"es,HUBSRVB", "es,NOSUCH", "es,XY,F", "es,LISTED", "es,LISTED,F"});
  ASSERT_EQ(stop.size(), 5u);
  EXPECT_EQ(stop[0].srv, 0u);
  for (size_t i = 1; i < stop.size(); ++i) EXPECT_EQ(stop[i].srv, RC_L1) << i;
  // HUBSRVB has the stop and holds its reply back: the element is still taken.
  ASSERT_TRUE(appears(ws.directory() + "/STOPS.LOG"));
  EXPECT_EQ(usedElements(ws), before + 1);
  std::ofstream(ws.directory() + "/GO") << "";
  ASSERT_TRUE(ws.waitForOutput("hubsrvb ended, exit code 0\n")) << ws.output();
  int after = -1;
  for (int i = 0; i < 500 && after != before; ++i) after = usedElements(ws);
  EXPECT_EQ(after, before);
  EXPECT_EQ(ws.stop(), 1) << ws.output();  // one program had ended before the stop
  EXPECT_EQ(stops(ws), "HUBSRVB,HUBSRVC,HUBSRVA");
}

// The names a server's process also serves (an alias by target, a '#' pattern) go down with
// its stop at once, while the server itself still holds the stop's reply back.
TEST_F(Stops, StopOfAServerResetsTheNamesItServes) {
  TestWorkstation ws("section 01\nstation 01\nalias ALIASB HUBSRVB\nalias OTHERA HUBSRVA\n"
                     "server ALIASB 01\nserver OTHERA 01\n"
                     "run HUB /01\nrun hubsrva\nrun hubsrvb hold\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  auto activeNames = [&] {
    std::string raw;
    client(ws, {"si,2,2451"}, &raw);
    for (const std::string& line : testLines(raw))
      if (line.compare(0, 3, "si ") == 0 && line.find("active=") != std::string::npos)
        return line.substr(line.find("active=") + 7);
    return raw;
  };
  std::string before = activeNames();
  EXPECT_NE(before.find("ALIASB"), std::string::npos) << before;
  EXPECT_NE(before.find("OTHERA"), std::string::npos) << before;
  std::vector<Line> stop = client(ws, {"es,HUBSRVB"});
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].srv, 0u);
  ASSERT_TRUE(appears(ws.directory() + "/STOPS.LOG"));
  std::string after = activeNames();
  EXPECT_EQ(after.find("ALIASB"), std::string::npos) << after;
  EXPECT_EQ(after.find("HUBSRVB"), std::string::npos) << after;
  EXPECT_NE(after.find("OTHERA"), std::string::npos) << after;  // served by another process
  std::ofstream(ws.directory() + "/GO") << "";
  ASSERT_TRUE(ws.waitForOutput("hubsrvb ended, exit code 0\n")) << ws.output();
  EXPECT_EQ(ws.stop(), 1) << ws.output();
}

// The requester of the stop is answered 0 once HUB has ended; a request still waiting for a
// server ends with "platform not loaded" in both forms.
TEST_F(Stops, StopOfTheWorkstationAnswersItsRequester) {
  struct Case {
    const char* stop;
    const char* expectedStops;
  };
  const Case cases[] = {
      {"es,HUB", "HUBSRVC,HUBSRVB,HUBSRVA"},
      // Forced: no server is asked, all end at once.
      {"es,HUB,F", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    // HUBSRVA leaves its "ES" unanswered; a default time-out of 0 ends it by force.
    TestWorkstation ws("hub 0\n" + workstationDescription({"hubsrva deaf", "hubsrvb", "hubsrvc"}));
    ASSERT_TRUE(ws.start()) << ws.output();
    std::string waiting;
    std::thread pending([&] { ws.run({"hubclient", "na,HUBSRVB"}, &waiting); });
    ASSERT_TRUE(appears(ws.directory() + "/NA.LOG"));
    std::vector<Line> lines = client(ws, {c.stop});
    pending.join();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].result, 0u);
    EXPECT_EQ(lines[0].ret, 0u);
    EXPECT_EQ(lines[0].srv, 0u);
    std::vector<Line> other = parse(waiting);
    ASSERT_EQ(other.size(), 2u) << waiting;
    EXPECT_EQ(other[1].what, "na");
    EXPECT_EQ(other[1].ret, RC_NOT_LOADED) << waiting;
    EXPECT_EQ(stops(ws), c.expectedStops);
    ws.stop();
    EXPECT_TRUE(ws.runDirectoryEmpty()) << ws.runDirectoryListing() << ws.output();
  }
}

}  // namespace
