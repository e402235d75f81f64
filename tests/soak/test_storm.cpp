// A workstation under a storm of ends: eight clients send echo requests to four servers
// while clients and servers are killed with SIGKILL at random (fixed seed) and started
// again. No request waits past its time-out, requests after the storm succeed, and once
// every process has gone the free elements, segments, semaphores and mappings are back
// where they were before the first one came.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "portability/threads.h"
#include "tests/soak/holdings.h"
#include "tests/soak/pool_watch.h"
#include "tests/supervisor/hubtest.h"

using namespace hubtest;
using soak::entryOf;
using soak::Holdings;
using soak::holdings;
using soak::poolUntil;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int STORM_SECONDS = 20;
#else
constexpr int STORM_SECONDS = 45;
#endif
constexpr int CLIENTS = 8;
constexpr int SERVERS = 4;
constexpr const char* REQUEST_TIMEOUT = "5";
constexpr unsigned SEED = 20261215;
constexpr int STEP_MS = 250;

std::string serverName(int i) { return "SOAK" + std::to_string(i + 1); }

std::string allServers() {
  std::string names;
  for (int i = 0; i < SERVERS; ++i) names += (i ? "," : "") + serverName(i);
  return names;
}

// Reads what the program has written so far, so that its pipe never fills.
void drain(Program& program) {
  pollfd p{program.out, POLLIN, 0};
  char buffer[4096];
  while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    ssize_t n = read(program.out, buffer, sizeof buffer);
    if (n <= 0) return;
    program.seen.append(buffer, size_t(n));
  }
}

struct Tally {
  unsigned long long sent = 0, ok = 0, late = 0;
  int reports = 0;
};

// Adds a finished client's summary line to the tally.
void addReport(const std::string& output, Tally* tally) {
  for (const std::string& line : testLines(output)) {
    unsigned long long sent = 0, ok = 0, late = 0;
    if (std::sscanf(line.c_str(), "sent %llu ok %llu late %llu", &sent, &ok, &late) == 3) {
      tally->sent += sent;
      tally->ok += ok;
      tally->late += late;
      ++tally->reports;
    }
  }
}

std::unique_ptr<Program> startServer(int i) {
  auto server = std::make_unique<Program>(
      std::vector<std::string>{testProgram("soakserver"), serverName(i), "quiet"});
  EXPECT_TRUE(server->awaitText("up\n")) << serverName(i) << ": " << server->seen;
  return server;
}

std::unique_ptr<Program> startClient(int secondsLeft) {
  return std::make_unique<Program>(std::vector<std::string>{
      testProgram("soakclient"), "1", REQUEST_TIMEOUT, "0", std::to_string(secondsLeft), allServers()});
}

TEST(Storm, TheWorkstationKeepsServingWhileClientsAndServersAreKilled) {
  Workstation ws("storm");
  Program hub({ws.hub(), "/1"});
  ASSERT_TRUE(hub.awaitText(BANNER_END)) << hub.seen;
  const Holdings before = holdings();

  std::vector<std::unique_ptr<Program>> servers, clients;
  for (int i = 0; i < SERVERS; ++i) servers.push_back(startServer(i));
  for (int i = 0; i < CLIENTS; ++i) clients.push_back(startClient(STORM_SECONDS));

  Tally tally;
  std::mt19937 random(SEED);
  int kills = 0;
  const int steps = STORM_SECONDS * 1000 / STEP_MS;
  for (int step = 0; step < steps; ++step) {
    usleep(STEP_MS * 1000);
    drain(hub);
    int secondsLeft = (steps - step) * STEP_MS / 1000;
    if (secondsLeft < 2) break;
    bool server = random() % 3 == 0;
    int which = int(random() % (server ? SERVERS : CLIENTS));
    ++kills;
    if (server) {
      servers[which]->stop(SIGKILL);
      servers[which] = startServer(which);
    } else {
      clients[which]->stop(SIGKILL);
      clients[which] = startClient(secondsLeft);
    }
  }
  for (auto& client : clients) {
    EXPECT_EQ(client->finish(), 0) << client->seen;
    addReport(client->seen, &tally);
  }
  EXPECT_GT(kills, 0);
  EXPECT_EQ(tally.reports, CLIENTS);
  EXPECT_EQ(tally.late, 0u) << "of " << tally.sent << " requests";
  EXPECT_GT(tally.ok, 0u);

  // After the storm every server answers, once the last restarted ones have answered the
  // supervisor's "IN".
  for (int i = 0; i < SERVERS; ++i)
    EXPECT_TRUE(poolUntil([&](const InfoPool& pool) { return soak::serverActive(pool, serverName(i)); }))
        << serverName(i);
  std::string out;
  EXPECT_EQ(testRun({testProgram("soakclient"), "1", REQUEST_TIMEOUT, "8", "0", allServers()}, &out), 0);
  EXPECT_NE(out.find("sent 8 ok 8 late 0\n"), std::string::npos) << out;

  // The platform ends each server; a last sign-on reaps what the killed ones left.
  for (int i = 0; i < SERVERS; ++i) {
    uint32_t processId = 0;
    poolUntil([&](const InfoPool& pool) {
      const ServerEntry* entry = entryOf(pool, serverName(i));
      processId = entry && entry->state == 1 ? entry->processId : 0;
      return true;
    });
    EXPECT_NE(processId, 0u) << serverName(i);
    if (processId) {
      EXPECT_EQ(DosKillProcess(1, processId), 0u);
    }
    servers[i]->finish();
  }
  Holdings after;
  for (int round = 0; round < 3 && !(after == before); ++round) {
    EXPECT_EQ(testRun({testProgram("soakclient"), "1", REQUEST_TIMEOUT, "1", "0", "NOSUCH"}, &out), 0)
        << out;
    after = holdings();
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(hub.stop(SIGINT), 0) << hub.seen;
}

}  // namespace
