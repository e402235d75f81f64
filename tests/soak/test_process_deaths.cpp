// Processes of a running workstation that die without their exit list, each kind of death
// against each kind of process, with the real programs: within a second of the death its
// workstation has done what the exit list would have (the requests it held end "L5", its
// names are announced gone with "**", the unit it had open is backed out and its record
// free for the next teller, the stripe device it owned opens for the next owner within a
// second more than its owner's own close takes, its printer
// session is ended and the port taken by the next client), and the run directory holds what
// it held before it started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/printserver/printsim_fixture.h"
#include "tests/stripe/stripesim_fixture.h"
#include "tests/supervisor/hubtest.h"
#include "tests/support/workstation.h"
#include "tools/sfteller/teller_record.h"

using hubtest::Program;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t PROMPT_MS = testPromptMs(1000);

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

enum class Servers { Tellers, Stripe, Printer };

// The stripe reader's simulator comes before its workstation, which takes ORV_COM1 from
// the test's environment.
std::unique_ptr<StripeSimulator> stripeSimulator(Servers servers) {
  if (servers != Servers::Stripe) return nullptr;
  return std::make_unique<StripeSimulator>(stripeTestPort());
}

std::string stationDescription(Servers servers) {
  if (servers == Servers::Stripe) return workstationDescription({"smgrstub", "MSREKV /C:1 /T"});
  if (servers == Servers::Printer)
    return workstationDescription({"PRR3Q8 /D"}) + "printer 01 01 1\nform FORM1 0102030405060708090a0b\n";
  return workstationDescription({"RECSRV /S:16 /X:##"}) + TELLER_FILE_SET + "journal LOG.DAT 64 64\n";
}

// The workstation: HUB, RECSRV with the teller file set (or the stripe server and its
// simulated unit), and an observer server that prints every notice it is handed.
struct Station {
  Servers servers;
  std::unique_ptr<StripeSimulator> sim;
  TestWorkstation ws;
  std::unique_ptr<PrinterSimulator> printer;  // started once the workstation runs
  std::unique_ptr<Program> observer;

  explicit Station(Servers s) : servers(s), sim(stripeSimulator(s)), ws(stationDescription(s)) {}

  bool start() {
    if (!ws.start()) return false;
    std::string out;
    if (servers == Servers::Tellers && ws.run({"sfteller", "load", "TELL", "1", "5"}, &out) != 0) return false;
    if (servers == Servers::Printer) printer = std::make_unique<PrinterSimulator>(ws.directory(), ws.environment());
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
  // All three taken, so that the time below is the workstation's, not a requester's start.
  ASSERT_TRUE(holder.program->awaitText("held 3\n")) << holder.program->seen;
  station.observer->seen.clear();
  Clock::time_point died = holder.die();
  for (auto& requester : requesters) {
    EXPECT_TRUE(requester->awaitText("send result=4C35 ret=01004C35")) << requester->seen;
    EXPECT_LE(msSince(died), PROMPT_MS);
  }
  int64_t ended = msSince(died);
  EXPECT_TRUE(station.observer->awaitText("** from HOLDER")) << station.observer->seen;
  int64_t gone = msSince(died);
  printf("requests ended %lld ms after their server's death, its name gone after %lld ms\n", (long long)ended,
         (long long)gone);
  EXPECT_LE(gone, PROMPT_MS);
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
  int64_t gone = msSince(died);
  printf("waiting client's name gone %lld ms after its death\n", (long long)gone);
  EXPECT_LE(gone, PROMPT_MS);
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

std::vector<std::string> fileLines(const std::string& path) { return testLines(testReadFile(path)); }

// The next owner of the stripe device, asking for it while the owner holds it armed: the
// milliseconds from `gone` (the owner's end, made by gone) until it opened the device.
// Asked every 5 ms, so that the time measured is the server's, not the client's pause.
int64_t nextOwnerOpensAfter(Station& station, const std::function<Clock::time_point()>& gone) {
  std::string d = station.ws.directory() + "/";
  std::filesystem::remove(d + "next.out");
  Program next({testProgram("stripeclient"), "-o", d + "next.out", "until,MSREKV01,OP,0,5", "MSREKV01,CL,"},
               station.env());
  // Refused while the owner lives: "I9" until it has gone.
  usleep(300 * 1000);
  EXPECT_TRUE(fileLines(d + "next.out").empty()) << "opened while another owned the device";
  Clock::time_point at = gone();
  for (int i = 0; i < 3000 && fileLines(d + "next.out").empty(); ++i) usleep(2000);
  int64_t ms = msSince(at);
  EXPECT_EQ(next.finish(), 0) << next.seen;
  EXPECT_EQ(fileLines(d + "next.out"), (std::vector<std::string>{"OP srv=00000000 rd=", "CL srv=00000000 rd="}));
  return ms;
}

// The owner of the stripe device while a read is armed: the next owner opens the device,
// within a second more than when an owner closes the device itself (the disarm's own steps,
// which a busy machine stretches, are the server's either way).
void stripeOwnerWhileArmed(Station& station, Death death) {
  std::string d = station.ws.directory() + "/";
  std::filesystem::remove(d + "owner.out");
  std::filesystem::remove(d + "close-now");
  size_t before = station.runDirectoryObjects();
  auto armed = [&] {
    for (int i = 0; i < 3000 && fileLines(d + "owner.out").size() < 2; ++i) usleep(10000);
    return fileLines(d + "owner.out") == std::vector<std::string>{"OP srv=00000000 rd=", "AR srv=00000000 rd="};
  };
  auto ownerLines = [&] {
    std::string text;
    for (const std::string& line : fileLines(d + "owner.out")) text += line + " | ";
    return text;
  };
  Program closer({testProgram("stripeclient"), "-o", d + "owner.out", "MSREKV01,OP,", "MSREKV01,AR,",
                  "wait," + d + "close-now", "MSREKV01,CL,"},
                 station.env());
  ASSERT_TRUE(armed()) << ownerLines();
  int64_t closed = nextOwnerOpensAfter(station, [&] {
    Clock::time_point now = Clock::now();
    std::ofstream(d + "close-now") << "1";
    return now;
  });
  EXPECT_EQ(closer.finish(), 0) << closer.seen;
  std::filesystem::remove(d + "owner.out");
  Victim owner(station, death,
               {testProgram("stripeclient"), "-o", d + "owner.out", "MSREKV01,OP,", "MSREKV01,AR,", "wait," + d + "never"});
  ASSERT_TRUE(armed()) << ownerLines();
  station.observer->seen.clear();
  int64_t died = nextOwnerOpensAfter(station, [&] { return owner.die(); });
  printf("stripe device free %lld ms after its owner's close, %lld ms after its death\n", (long long)closed,
         (long long)died);
  EXPECT_LE(died, closed + PROMPT_MS);
  EXPECT_TRUE(station.observer->awaitText("** from STRIPECL")) << station.observer->seen;
  owner.end();
  EXPECT_EQ(station.settledObjects(before), before) << station.ws.runDirectoryListing();
}

// The holder of a printer session: the session is ended (the device's transaction and
// port closed) and the next client's "OP" is taken.
void printerSessionHolder(Station& station, Death death) {
  std::string d = station.ws.directory() + "/";
  std::filesystem::remove(d + "holder.out");
  size_t before = station.runDirectoryObjects();
  auto closes = [&] {
    std::vector<std::string> log = station.printer->log(1);
    return std::count(log.begin(), log.end(), std::string("close"));
  };
  auto closed = closes();
  Victim holder(station, death, {testProgram("printclient"), "-o", d + "holder.out", "PRR3Q801,OP,", "wait," + d + "never"});
  for (int i = 0; i < 3000 && fileLines(d + "holder.out").empty(); ++i) usleep(10000);
  ASSERT_EQ(fileLines(d + "holder.out"), std::vector<std::string>{"OP result=0000 srv=00000000 rp=0 byte8=-"});
  const std::string taken = "OP result=0000 srv=00000000 rp=0 byte8=-";
  std::string out;
  ASSERT_EQ(0, station.ws.run({"printclient", "PRR3Q801,OP,"}, &out));
  ASSERT_EQ(out, "OP result=4939 srv=01004939 rp=0 byte8=-\n") << "the port is the holder's while it lives";
  station.observer->seen.clear();
  Clock::time_point died = holder.die();
  int64_t lastRefused = -1;
  for (int i = 0; i < 100; ++i) {
    int64_t at = msSince(died);
    out.clear();
    ASSERT_EQ(0, station.ws.run({"printclient", "PRR3Q801,OP,", "PRR3Q801,CL,"}, &out));
    if (out.rfind(taken, 0) == 0) break;
    lastRefused = at;
  }
  EXPECT_EQ(out.rfind(taken, 0), 0u) << out;
  EXPECT_LE(lastRefused, PROMPT_MS) << out;
  EXPECT_TRUE(station.observer->awaitText("** from PRINTCLI")) << station.observer->seen;
  // The dead holder's session was closed at the device, and the next one's too.
  EXPECT_EQ(closes(), closed + 2);
  holder.end();
  EXPECT_EQ(station.settledObjects(before), before) << station.ws.runDirectoryListing();
}

struct KindCase {
  const char* name;
  Servers servers;
  std::function<void(Station&, Death)> row;
};

const KindCase KINDS[] = {
    {"a server holding three requests", Servers::Tellers, serverHoldingThreeRequests},
    {"a client waiting for a reply", Servers::Tellers, clientWaitingForAReply},
    {"a teller inside a unit with a record held", Servers::Tellers, tellerInsideAUnit},
    {"the stripe owner while armed", Servers::Stripe, stripeOwnerWhileArmed},
    {"the printer's session holder", Servers::Printer, printerSessionHolder},
};

TEST(ProcessDeaths, EachKindOfDeathOfEachKindOfProcessIsDealtWithAtOnce) {
  for (const KindCase& kind : KINDS) {
    Station station(kind.servers);
    ASSERT_TRUE(station.start()) << station.ws.output();
    for (const DeathCase& death : DEATHS) {
      SCOPED_TRACE(std::string(kind.name) + ", " + death.name);
      kind.row(station, death.death);
      if (::testing::Test::HasFatalFailure()) return;
    }
    station.observer->stop(SIGKILL);
    station.printer.reset();  // before the workstation, which leaves its run directory empty
    EXPECT_EQ(station.ws.stop(), 0) << station.ws.output();
  }
}

}  // namespace
