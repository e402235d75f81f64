// A workstation whose supervisor or servers end abruptly, with real processes: requests
// outstanding when HUB is killed end at once with "platform not loaded" instead of waiting
// for their time-out; a server of two names ended by SIGTERM is announced gone under both;
// an application that outlives a reload of the platform is told so and signs on again.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "portability/threads.h"
#include "runtime/codes.h"
#include "tests/soak/pool_watch.h"
#include "tests/supervisor/hubtest.h"

using namespace hubtest;
using soak::elementsFor;
using soak::entryOf;
using soak::poolUntil;
using soak::serverActive;

namespace {

struct Hub {
  Workstation ws;
  Program hub;
  explicit Hub(const std::string& name) : ws(name), hub({ws.hub(), "/1"}) {}
  Program restart() { return Program({ws.hub(), "/1"}); }
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A supervisor that can run its exit routine fails every outstanding request with
// "platform not loaded" at once. SIGKILL leaves it no exit routine: the waiting requesters
// find the supervisor gone themselves and end the same way, long before their time-out.
TEST(PlatformEnd, RequestsOutstandingWhenTheSupervisorEndsDoNotWaitPastTheirTimeOut) {
  struct Case {
    const char* name;
    int signal;
    const char* timeout;  // seconds, far beyond the test when the exit routine answers
    std::string ended;    // how all three requests end
  };
  const std::vector<Case> cases = {
      {"ended", SIGTERM, "250", "ret 01000404 srv 00000000 count 3\n"},
      {"killed", SIGKILL, "250", "ret 01000404 srv 00000000 count 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hub running(std::string("end-") + c.name);
    ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
    Program holder({testProgram("soakserver"), "HOLDER", "hold"});
    ASSERT_TRUE(holder.awaitText("up\n")) << holder.seen;
    ASSERT_TRUE(poolUntil([](const InfoPool& pool) { return serverActive(pool, "HOLDER"); }));
    // Three requests that the server takes and never answers.
    Program client({testProgram("soakclient"), "3", c.timeout, "1", "0", "HOLDER"});
    ASSERT_TRUE(client.awaitText("signed on\n")) << client.seen;
    if (!poolUntil([](const InfoPool& pool) { return elementsFor(pool, "HOLDER") == 3; })) {
      client.finish();
      FAIL() << "the three requests are not outstanding: " << client.seen;
    }

    running.hub.stop(c.signal);
    EXPECT_EQ(client.finish(), 0) << client.seen;
    EXPECT_NE(client.seen.find("sent 3 ok 0 late 0\n"), std::string::npos) << client.seen;
    EXPECT_NE(client.seen.find(c.ended), std::string::npos) << client.seen;
    // A newcomer finds no platform and is told so.
    std::string out;
    EXPECT_EQ(testRun({testProgram("soakclient"), "1", "2", "1", "0", "HOLDER"}, &out), 1) << out;
    holder.stop(SIGKILL);
  }
}

// A server of two names ended by endServer: the others hear "**" once for each name, and
// both entries are left to no process.
void serverOfTwoNamesEnds(const std::string& name, const std::function<void(Program&)>& endServer) {
  Hub running(name);
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program observer({testProgram("soakserver"), "OBSERVER", "echo"});
  ASSERT_TRUE(observer.awaitText("up\n")) << observer.seen;
  Program dual({testProgram("soakserver"), "DUALA;DUALB", "echo"});
  ASSERT_TRUE(dual.awaitText("up\n")) << dual.seen;
  ASSERT_TRUE(observer.awaitText("&& from DUALA")) << observer.seen;
  ASSERT_TRUE(observer.awaitText("&& from DUALB")) << observer.seen;
  std::string out;
  EXPECT_EQ(testRun({testProgram("soakclient"), "1", "10", "2", "0", "DUALA,DUALB"}, &out), 0);
  EXPECT_NE(out.find("sent 2 ok 2 late 0\n"), std::string::npos) << out;

  endServer(dual);
  EXPECT_TRUE(observer.awaitText("** from DUALA")) << observer.seen;
  EXPECT_TRUE(observer.awaitText("** from DUALB")) << observer.seen;
  EXPECT_TRUE(poolUntil([](const InfoPool& pool) {
    for (const char* gone : {"DUALA", "DUALB"}) {
      const ServerEntry* entry = entryOf(pool, gone);
      if (entry && (entry->state == 1 || entry->processId != 0)) return false;
    }
    return true;
  }));
  EXPECT_EQ(testRun({testProgram("soakclient"), "1", "10", "2", "0", "DUALA,DUALB"}, &out), 0);
  EXPECT_NE(out.find("sent 2 ok 0 late 0\n"), std::string::npos) << out;

  EXPECT_EQ(running.hub.stop(SIGINT), 0) << running.hub.seen;
  observer.finish();
  EXPECT_EQ(occurrences(observer.seen, "** from DUALA"), 1u) << observer.seen;
  EXPECT_EQ(occurrences(observer.seen, "** from DUALB"), 1u) << observer.seen;
}

TEST(PlatformEnd, AServerOfTwoNamesKilledByThePlatformIsAnnouncedGoneUnderBoth) {
  serverOfTwoNamesEnds("twonames-kill", [](Program& dual) {
    uint32_t processId = 0;
    ASSERT_TRUE(poolUntil([&](const InfoPool& pool) {
      const ServerEntry* entry = entryOf(pool, "DUALA");
      processId = entry ? entry->processId : 0;
      return processId != 0;
    }));
    EXPECT_EQ(DosKillProcess(1, processId), 0u);
    dual.finish();
  });
}

// SIGTERM from outside the platform runs the exit list as the platform's own kill does.
TEST(PlatformEnd, AServerOfTwoNamesEndedBySigtermIsAnnouncedGoneUnderBoth) {
  serverOfTwoNamesEnds("twonames-term", [](Program& dual) { dual.stop(SIGTERM); });
}

// HUB killed outright runs no end of its own: each process of the workstation, idle or
// waiting, learns of it within a second all the same, and ends as for an ordered end.
TEST(PlatformEnd, EveryProcessLearnsOfASupervisorKilledOutrightWithinASecond) {
  Hub running("hub-killed");
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  struct Kind {
    const char* what;
    std::vector<std::string> argv;
    const char* ready;
    const char* ended;  // the line that shows the end, then the exit code
    int exitCode;
    // The client's request was taken by the holder, which ends too: its reply "L5" may come
    // before the client sees the supervisor gone.
    const char* orEnded = nullptr;
  };
  const std::vector<Kind> kinds = {
      {"an idle server in GETREQ32", {testProgram("soakserver"), "IDLE", "quiet"}, "up\n", "getreq 1028\n", 1},
      {"a server holding a request", {testProgram("soakserver"), "HOLDER", "hold"}, "up\n", "getreq 1028\n", 1},
      {"a client waiting for a reply", {testProgram("waitclient"), "HOLDER"}, "sent\n", "send 1028\n", 0,
       "send 19509\n"},
      {"a server in GETREQ32 with a list", {testProgram("waitsrv"), "hubgone", "list", "LISTWAIT"}, "up\n",
       "hubgone list ES result=0404 ret=01000404\n", 0},
      {"a server in WM", {testProgram("waitsrv"), "hubgone", "wm", "WMWAIT"}, "up\n",
       "hubgone wm SE result=0404 ret=01000404\n", 0},
  };
  std::vector<std::unique_ptr<Program>> programs;
  for (const Kind& kind : kinds) {
    programs.push_back(std::make_unique<Program>(kind.argv));
    ASSERT_TRUE(programs.back()->awaitText(kind.ready)) << kind.what << ": " << programs.back()->seen;
  }
  ASSERT_TRUE(poolUntil([](const InfoPool& pool) { return elementsFor(pool, "HOLDER") == 1; }));
  usleep(200 * 1000);  // the holder takes the request

  auto killed = std::chrono::steady_clock::now();
  running.hub.stop(SIGKILL);
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].what);
    bool ended = programs[i]->awaitText(kinds[i].ended) ||
                 (kinds[i].orEnded && programs[i]->seen.find(kinds[i].orEnded) != std::string::npos);
    EXPECT_TRUE(ended) << programs[i]->seen;
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count(),
              testPromptMs(1000));
  }
  // One still running is killed by its Program rather than waited for.
  if (::testing::Test::HasFailure()) return;
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(programs[i]->finish(), kinds[i].exitCode) << programs[i]->seen;
}

// An application still attached holds the old pool; the new HUB takes it over, and the
// application learns of the reload and signs on again.
TEST(PlatformEnd, AnApplicationSignsOnAgainAfterThePlatformWasReloaded) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"stopped", SIGINT}, Case{"killed", SIGKILL}}) {
    SCOPED_TRACE(c.name);
    Hub running(std::string("reload-") + c.name);
    ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
    auto server = std::make_unique<Program>(std::vector<std::string>{testProgram("soakserver"), "RELOADED", "quiet"});
    ASSERT_TRUE(server->awaitText("up\n")) << server->seen;
    ASSERT_TRUE(poolUntil([](const InfoPool& pool) { return serverActive(pool, "RELOADED"); }));
    std::string go = running.ws.dir + "/go";
    Program client({testProgram("soakrelogon"), go, "RELOADED"});
    ASSERT_TRUE(client.awaitText("ready\n")) << client.seen;
    EXPECT_EQ(client.seen, "in 0\nsend 0000 ret 00000000\nready\n");

    running.hub.stop(c.signal);
    server->stop(SIGKILL);
    Program again = running.restart();
    ASSERT_TRUE(again.awaitText(BANNER_END)) << again.seen;
    server = std::make_unique<Program>(std::vector<std::string>{testProgram("soakserver"), "RELOADED", "quiet"});
    ASSERT_TRUE(server->awaitText("up\n")) << server->seen;
    std::ofstream(go) << "go\n";

    EXPECT_EQ(client.finish(), 0) << client.seen;
    EXPECT_EQ(client.seen,
              "in 0\nsend 0000 ret 00000000\nready\n"
              "send 0402 ret 01000402\nin 0\nsend 0000 ret 00000000\nsignoff 0\n");
    EXPECT_EQ(again.stop(SIGINT), 0) << again.seen;
    server->finish();
  }
}

}  // namespace
