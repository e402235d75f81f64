// Processes of a running workstation that die without their exit list, each kind of death
// against each kind of process, with the real programs: within a second of the death its
// workstation has done what the exit list would have (the requests it held end "L5", its
// names are announced gone with "**", the unit it had open is backed out and its record
// free for the next teller), and the run directory holds what it held before it started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/supervisor/hubtest.h"
#include "tests/support/workstation.h"
#include "tools/sfteller/teller_record.h"

using hubtest::Program;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t PROMPT_MS = 1000;

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

enum class Death { Kill, SegvOutsideFrame, ExitFromThread, GroupKilled };

struct DeathCase {
  const char* name;
  Death death;
};

const DeathCase DEATHS[] = {
    {"SIGKILL", Death::Kill},
    {"SIGSEGV outside the trap frame", Death::SegvOutsideFrame},
    {"_exit from a thread", Death::ExitFromThread},
    {"process group killed", Death::GroupKilled},
};

// The workstation: HUB, RECSRV with the teller file set, and an observer server that
// prints every notice it is handed.
struct Station {
  TestWorkstation ws{workstationDescription({"RECSRV /S:16 /X:##"}) + TELLER_FILE_SET + "journal LOG.DAT 64 64\n"};
  std::unique_ptr<Program> observer;

  bool start() {
    if (!ws.start()) return false;
    std::string out;
    if (ws.run({"sfteller", "load", "TELL", "1", "5"}, &out) != 0) return false;
    observer = std::make_unique<Program>(std::vector<std::string>{testProgram("soakserver"), "OBSERVER", "echo"},
                                         env());
    return observer->awaitText("up\n");
  }
  std::vector<std::string> env(const std::vector<std::string>& more = {}) {
    std::vector<std::string> all = {"ORV_RUNDIR=" + ws.runDirectory(), "ORV_HOME=" + ws.directory()};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  size_t runDirectoryObjects() {
    size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator(ws.runDirectory())) ++n;
    return n;
  }
  // The run directory back at count, or its count after two seconds.
  size_t settledObjects(size_t count) {
    size_t now = runDirectoryObjects();
    for (int i = 0; i < 100 && now != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = runDirectoryObjects();
    }
    return now;
  }
};

// A process to be killed: its environment carries the way it is to die.
struct Victim {
  Death death;
  std::string trigger;
  std::unique_ptr<Program> program;

  Victim(Station& station, Death d, const std::vector<std::string>& argv) : death(d) {
    trigger = station.ws.directory() + "/die-now";
    std::filesystem::remove(trigger);
    std::vector<std::string> more;
    const char* way = d == Death::SegvOutsideFrame ? "segv" : d == Death::ExitFromThread ? "thread-exit"
                      : d == Death::GroupKilled    ? "group"
                                                   : nullptr;
    if (way) {
      more = {"LD_PRELOAD=" + testProgram("DEATHMODULE.so"), std::string("ORV_DEATH=") + way,
              "ORV_DEATH_TRIGGER=" + trigger, "ASAN_OPTIONS=verify_asan_link_order=0"};
    }
    program = std::make_unique<Program>(argv, station.env(more));
  }
  // Dies the chosen way; returns the moment of the death.
  Clock::time_point die() {
    Clock::time_point now = Clock::now();
    switch (death) {
      case Death::Kill:
        kill(program->pid, SIGKILL);
        break;
      case Death::GroupKilled:
        kill(-program->pid, SIGKILL);
        break;
      default:
        std::ofstream(trigger) << "1";
    }
    return now;
  }
  int end() { return program->finish(); }
};

std::string echoRequest(const std::string& server) { return "send," + server + ",EC,0,8,0,8,30"; }

// A server holding three requests: each requester gets "L5" and the observer "**".
void serverHoldingThreeRequests(Station& station, Death death) {
  station.observer->seen.clear();
  size_t before = station.runDirectoryObjects();
  Victim holder(station, death, {testProgram("soakserver"), "HOLDER", "hold"});
  ASSERT_TRUE(holder.program->awaitText("up\n")) << holder.program->seen;
  ASSERT_TRUE(station.observer->awaitText("&& from HOLDER")) << station.observer->seen;
  std::vector<std::unique_ptr<Program>> requesters;
  for (int i = 0; i < 3; ++i)
    requesters.push_back(std::make_unique<Program>(
        std::vector<std::string>{testProgram("roadclient"), echoRequest("HOLDER")}, station.env()));
  // Taken by the server or still in its queue: either way they are the server's to answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  station.observer->seen.clear();
  Clock::time_point died = holder.die();
  for (auto& requester : requesters) {
    EXPECT_TRUE(requester->awaitText("send result=4C35 ret=01004C35")) << requester->seen;
    EXPECT_LE(msSince(died), PROMPT_MS);
  }
  EXPECT_TRUE(station.observer->awaitText("** from HOLDER")) << station.observer->seen;
  EXPECT_LE(msSince(died), PROMPT_MS);
  for (auto& requester : requesters) EXPECT_EQ(requester->finish(), 0) << requester->seen;
  holder.end();
  EXPECT_EQ(station.settledObjects(before), before) << station.ws.runDirectoryListing();
}

// A client waiting for a reply that never comes: its name is announced gone, and what it
// held goes once the server that took its request ends too.
void clientWaitingForAReply(Station& station, Death death) {
  station.observer->seen.clear();
  size_t before = station.runDirectoryObjects();
  Program holder({testProgram("soakserver"), "SLOWSRV", "hold"}, station.env());
  ASSERT_TRUE(holder.awaitText("up\n")) << holder.seen;
  ASSERT_TRUE(station.observer->awaitText("&& from SLOWSRV")) << station.observer->seen;
  Victim client(station, death, {testProgram("waitclient"), "SLOWSRV"});
  ASSERT_TRUE(client.program->awaitText("in 0\nsent\n")) << client.program->seen;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  station.observer->seen.clear();
  Clock::time_point died = client.die();
  EXPECT_TRUE(station.observer->awaitText("** from WAITCLIE")) << station.observer->seen;
  EXPECT_LE(msSince(died), PROMPT_MS);
  client.end();
  station.observer->seen.clear();
  holder.stop(SIGKILL);
  EXPECT_TRUE(station.observer->awaitText("** from SLOWSRV")) << station.observer->seen;
  EXPECT_EQ(station.settledObjects(before), before) << station.ws.runDirectoryListing();
}

std::string script(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const std::string& l : lines) out << l << "\n";
  return path;
}

// A teller inside a unit with a record held: the unit is backed out and the next teller gets
// the record; none of the dead teller's change stays.
void tellerInsideAUnit(Station& station, Death death) {
  std::string d = station.ws.directory() + "/";
  std::filesystem::remove(d + "inside");
  size_t before = station.runDirectoryObjects();
  std::string inside = script(d + "inside.txt", {"register TELLERC", "GF - - O", "OO", "BT", "HU TELL EQ 00000003",
                                                 "RP TELL - " + tellerRecord(3, 3, 77), "mark " + d + "inside",
                                                 "wait " + d + "never"});
  Victim teller(station, death, {testProgram("sfteller"), "script", inside});
  ASSERT_TRUE(teller.program->awaitText("RP 0 3")) << teller.program->seen;
  std::string next = script(d + "next.txt", {"GF - - O", "OO", "BT", "HU TELL EQ 00000003", "RB"});
  station.observer->seen.clear();
  Clock::time_point died = teller.die();
  int64_t lastRefused = -1;
  std::string out;
  for (int i = 0; i < 100; ++i) {
    int64_t at = msSince(died);
    out.clear();
    ASSERT_EQ(0, station.ws.run({"sfteller", "script", next}, &out));
    if (out.find("HU 0 3 00000003000300000000000000000000") != std::string::npos) break;
    lastRefused = at;
  }
  EXPECT_NE(out.find("HU 0 3 00000003000300000000000000000000"), std::string::npos) << out;
  // No teller that asked later than a second after the death was refused the record.
  EXPECT_LE(lastRefused, PROMPT_MS) << out;
  EXPECT_TRUE(station.observer->awaitText("** from TELLERC")) << station.observer->seen;
  teller.end();
  EXPECT_EQ(station.settledObjects(before), before) << station.ws.runDirectoryListing();
}

struct KindCase {
  const char* name;
  std::function<void(Station&, Death)> row;
};

const KindCase KINDS[] = {
    {"a server holding three requests", serverHoldingThreeRequests},
    {"a client waiting for a reply", clientWaitingForAReply},
    {"a teller inside a unit with a record held", tellerInsideAUnit},
};

TEST(ProcessDeaths, EachKindOfDeathOfEachKindOfProcessIsDealtWithAtOnce) {
  for (const KindCase& kind : KINDS) {
    Station station;
    ASSERT_TRUE(station.start()) << station.ws.output();
    for (const DeathCase& death : DEATHS) {
      SCOPED_TRACE(std::string(kind.name) + ", " + death.name);
      kind.row(station, death.death);
      if (::testing::Test::HasFatalFailure()) return;
    }
    station.observer->stop(SIGKILL);
    EXPECT_EQ(station.ws.stop(), 0) << station.ws.output();
  }
}

}  // namespace
