// Processes of a running workstation killed with SIGKILL: requests held or queued by a
// killed server end at once with "L5", clients waiting on a killed supervisor end with
// 0x01000404 and exit as they would, and killed clients leave nothing behind in the run
// directory while the workstation goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/soak/holdings.h"
#include "tests/soak/pool_watch.h"
#include "tests/supervisor/hubtest.h"

using namespace hubtest;
using soak::Holdings;
using soak::holdings;
using soak::poolUntil;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t PROMPT_END_MS = 1000;

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Requester {
  const char* what;
  std::string request;  // a roadclient argument
  std::string line;     // the start of the line that shows its end
};

// A waiting request, one collected later and one waiting for ever.
std::vector<Requester> requesters(const std::string& server) {
  return {{"waiting", "send," + server + ",EC,0,8,0,8,30", "send result=4C35 ret=01004C35"},
          {"collecting later", "async," + server + ",EC,1,8,0,30,8",
           "async-collect result=4C35 ret=01004C35"},
          {"time-out -1", "send," + server + ",EC,0,8,0,8,-1", "send result=4C35 ret=01004C35"}};
}

struct KillCase {
  const char* mode;  // the server's: "hold" takes the requests, "stall" leaves them queued
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.mode; }

class ServerKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(ServerKilled, ItsRequestsEndAtOnceWithL5) {
  const std::string server = "HOLDER";
  Workstation ws(std::string("killed-") + GetParam().mode);
  Program hub({ws.hub(), "/1"});
  ASSERT_TRUE(hub.awaitText(BANNER_END)) << hub.seen;
  const Holdings before = holdings();
  auto holder = std::make_unique<Program>(
      std::vector<std::string>{testProgram("soakserver"), server, GetParam().mode});
  ASSERT_TRUE(holder->awaitText("up\n")) << holder->seen;
  ASSERT_TRUE(poolUntil([&](const InfoPool& pool) { return soak::serverActive(pool, server); }));

  const std::vector<Requester> wanted = requesters(server);
  std::vector<std::unique_ptr<Program>> clients;
  for (const Requester& r : wanted)
    clients.push_back(std::make_unique<Program>(std::vector<std::string>{testProgram("roadclient"), r.request}));
  ASSERT_TRUE(poolUntil([&](const InfoPool& pool) { return soak::elementsFor(pool, server) == 3; }));
  usleep(200 * 1000);  // the holder takes what reached it

  Clock::time_point killed = Clock::now();
  holder->stop(SIGKILL);
  for (size_t i = 0; i < clients.size(); ++i) {
    const Requester& r = wanted[i];
    EXPECT_TRUE(clients[i]->awaitText(r.line)) << r.what << ": " << clients[i]->seen;
    EXPECT_LT(msSince(killed), PROMPT_END_MS) << r.what;
  }
  for (auto& client : clients) EXPECT_EQ(client->finish(), 0) << client->seen;

  // What the server and the requests held is free again while the workstation runs.
  EXPECT_EQ(settledHoldings(before), before);
  EXPECT_EQ(hub.stop(SIGINT), 0) << hub.seen;
}

INSTANTIATE_TEST_SUITE_P(Kills, ServerKilled, ::testing::Values(KillCase{"hold"}, KillCase{"stall"}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(Kills, ClientsOfAKilledSupervisorEndWithNotLoadedAndExitAsTheyWould) {
  Workstation ws("killed-hub");
  Program hub({ws.hub(), "/1"});
  ASSERT_TRUE(hub.awaitText(BANNER_END)) << hub.seen;
  Program holder({testProgram("soakserver"), "HOLDER", "hold"});
  ASSERT_TRUE(holder.awaitText("up\n")) << holder.seen;
  ASSERT_TRUE(poolUntil([&](const InfoPool& pool) { return soak::serverActive(pool, "HOLDER"); }));
  std::vector<std::unique_ptr<Program>> clients;
  for (const char* timeout : {"30", "-1"})
    clients.push_back(std::make_unique<Program>(std::vector<std::string>{
        testProgram("roadclient"), std::string("send,HOLDER,EC,0,8,0,8,") + timeout}));
  ASSERT_TRUE(poolUntil([&](const InfoPool& pool) { return soak::elementsFor(pool, "HOLDER") == 2; }));

  hub.stop(SIGKILL);
  for (auto& client : clients) {
    EXPECT_TRUE(client->awaitText("send result=0404 ret=01000404")) << client->seen;
    EXPECT_EQ(client->finish(), 0) << client->seen;
  }
  holder.stop(SIGKILL);
}

// A server killed before it answered the supervisor's "IN": the element and message of the
// "IN" are free again.
TEST(Kills, AServerKilledBeforeItAnsweredInLeavesNothing) {
  Workstation ws("killed-mute");
  Program hub({ws.hub(), "/1"});
  ASSERT_TRUE(hub.awaitText(BANNER_END)) << hub.seen;
  const Holdings before = holdings();
  Program server({testProgram("soakserver"), "MUTE", "mute"});
  ASSERT_TRUE(server.awaitText("up\n")) << server.seen;
  ASSERT_TRUE(poolUntil([&](const InfoPool& pool) { return soak::elementsFor(pool, "MUTE") == 1; }));
  server.stop(SIGKILL);
  std::string out;
  EXPECT_EQ(testRun({testProgram("soakclient"), "1", "5", "1", "0", "NOSUCH"}, &out), 0) << out;
  EXPECT_EQ(settledHoldings(before), before);
  EXPECT_EQ(hub.stop(SIGINT), 0) << hub.seen;
}

// A "**" under the name of another process's server is not sent (the platform refuses the
// origin), and the live server of that name stays registered.
TEST(Kills, ALateGoneNoticeLeavesTheEntriesOfOtherProcesses) {
  Workstation ws("late-notice");
  Program hub({ws.hub(), "/1"});
  ASSERT_TRUE(hub.awaitText(BANNER_END)) << hub.seen;
  Program server({testProgram("soakserver"), "SOAK1", "quiet"});
  ASSERT_TRUE(server.awaitText("up\n")) << server.seen;
  ASSERT_TRUE(poolUntil([&](const InfoPool& pool) { return soak::serverActive(pool, "SOAK1"); }));
  std::string out = client({"down,SOAK1"});
  EXPECT_NE(out.find("down result=0608 ret=01000608"), std::string::npos) << out;
  out = client({"send,SOAK1,EC,0,8,0,8,5"});
  EXPECT_NE(out.find("send result=0000 ret=00000000"), std::string::npos) << out;
  EXPECT_TRUE(poolUntil([&](const InfoPool& pool) { return soak::serverActive(pool, "SOAK1"); }));
  EXPECT_EQ(hub.stop(SIGINT), 0) << hub.seen;
}

// Clients killed while they send leave neither queues nor anything else: once the server
// they used has gone too, the run directory holds what it held before they came, through
// later sign-ons and traffic.
TEST(Kills, KilledClientsLeaveNothingInTheRunDirectory) {
  Workstation ws("killed-clients");
  Program hub({ws.hub(), "/1"});
  ASSERT_TRUE(hub.awaitText(BANNER_END)) << hub.seen;
  const Holdings before = holdings();
  Program server({testProgram("soakserver"), "SOAK1", "quiet"});
  ASSERT_TRUE(server.awaitText("up\n")) << server.seen;
  ASSERT_TRUE(poolUntil([&](const InfoPool& pool) { return soak::serverActive(pool, "SOAK1"); }));

  std::vector<std::unique_ptr<Program>> clients;
  for (int i = 0; i < 8; ++i)
    clients.push_back(std::make_unique<Program>(
        std::vector<std::string>{testProgram("soakclient"), "1", "5", "0", "3", "SOAK1"}));
  for (auto& client : clients) ASSERT_TRUE(client->awaitText("signed on\n")) << client->seen;
  usleep(300 * 1000);
  for (int i = 0; i < 6; ++i) clients[i]->stop(SIGKILL);
  for (int i = 6; i < 8; ++i) EXPECT_EQ(clients[i]->finish(), 0) << clients[i]->seen;

  std::string out;
  EXPECT_EQ(testRun({testProgram("soakclient"), "1", "5", "20", "0", "SOAK1"}, &out), 0) << out;
  EXPECT_NE(out.find("sent 20 ok 20 late 0\n"), std::string::npos) << out;
  server.stop(SIGKILL);
  EXPECT_EQ(testRun({testProgram("soakclient"), "1", "5", "1", "0", "NOSUCH"}, &out), 0) << out;
  EXPECT_EQ(settledHoldings(before), before);
  EXPECT_EQ(hub.stop(SIGINT), 0) << hub.seen;
}

}  // namespace
