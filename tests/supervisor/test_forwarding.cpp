// Requests for another workstation with a stand-in communication server "LAN     " (hublan):
// the forwarding requests "SD" it is given for requests and for the announcement of local
// servers, the "BD" of a server that comes up, a refused "SD" ending the request it carried,
// and the ends of workstation 02 and of the communication server itself.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/attach.h"
#include "runtime/infopool.h"
#include "tests/supervisor/hubtest.h"

using namespace hubtest;

namespace {

// Workstation "1 " whose table also holds "02", with the server REMSRV there.
std::string twoStations() {
  return lanConfig({{"1", {{"REMSRV", "02"}}, {field("1"), field("02")}}});
}

struct StationState {
  uint8_t up = 0xFF;
  char route = 0;
  uint16_t lanRouter = 0;
};

// Waits until workstation "02" is up (or down) in the pool; what the pool then shows.
StationState stationOnce(uint8_t up) {
  StationState seen;
  if (GETINFOPOOL() != 0) return seen;
  InfoPool* pool = attachState().pool;
  for (int round = 0; round < 3000; ++round) {
    for (uint16_t i = 0; i < pool->workstationCount && i < INFOPOOL_WORKSTATIONS; ++i)
      if (memcmp(pool->workstations[i].id, "02", 2) == 0)
        seen = {pool->workstations[i].up, pool->workstations[i].route, pool->lanRouter};
    if (seen.up == up) break;
    usleep(2000);
  }
  FREEINFOPOOL();
  return seen;
}

bool entryActive(const char* name) {
  if (GETINFOPOOL() != 0) return false;
  InfoPool* pool = attachState().pool;
  bool active = false;
  for (int round = 0; round < 3000 && !active; ++round) {
    for (const ServerEntry& entry : pool->servers)
      if (entry.kind != 0 && memcmp(entry.name, name, 8) == 0 && entry.state == 1) active = true;
    if (!active) usleep(2000);
  }
  FREEINFOPOOL();
  return active;
}

TEST(HubForwarding, RequestsElsewhereTravelInForwardingRequests) {
  RunningHub running("forward", twoStations());
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program a({testProgram("hubprobe"), "serve", "PROBEA", "0"});
  ASSERT_TRUE(a.awaitText("IN from HUB     \n")) << a.seen;
  ASSERT_TRUE(entryActive("PROBEA  "));

  Program lan({testProgram("hublan")});
  ASSERT_TRUE(lan.awaitText("up\n")) << lan.seen;
  StationState station = stationOnce(1);
  EXPECT_EQ(station.up, 1);
  EXPECT_EQ(station.route, 'L');
  // The local servers are announced to workstation 02, one way, through the LAN server.
  EXPECT_TRUE(lan.awaitText("SD kind=0 param=02 carried=&& from PROBEA  ")) << lan.seen;
  // A notice goes at 0, behind the requests and replies the router carries at 15.
  std::string announced = lineOf(lan.seen, "SD kind=0 param=02 carried=&& from PROBEA  ");
  EXPECT_EQ(announced.substr(announced.rfind(' ') + 1), "priority=0") << announced;
  // The local servers hear of the workstation.
  EXPECT_TRUE(a.awaitText("&& from HUB     \n")) << a.seen;

  // A server that comes up now is told to the communication server.
  Program b({testProgram("hubprobe"), "serve", "PROBEB", "0"});
  ASSERT_TRUE(b.awaitText("IN from HUB     \n")) << b.seen;
  EXPECT_TRUE(lan.awaitText("BD && PROBEB   priority=15\n")) << lan.seen;

  std::string out = client({"send,REMSRV,EC,4,4,0,0,10", "send,REMSRV,FG,4,4,0,0,10",
                            "send,REMSRV,F7,4,4,0,0,10", "send,REMSRV,EC,4,4,0,0,10,03"});
  std::vector<std::string> lines;
  for (const std::string& line : testLines(out))
    if (line.compare(0, 5, "send ") == 0) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_NE(lines[0].find("ret=00000000 srv=00004F4B"), std::string::npos) << out;
  EXPECT_NE(lines[1].find("ret=01004C47"), std::string::npos) << out;  // "LG"
  EXPECT_NE(lines[2].find("ret=00000007"), std::string::npos) << out;
  EXPECT_NE(lines[3].find("ret=01004C33"), std::string::npos) << out;  // "L3"
  EXPECT_TRUE(lan.awaitText("SD kind=1 param=02 carried=EC")) << lan.seen;
  // A forwarded request goes at the priority of the element it carries.
  std::string forwarded = lineOf(lan.seen, "SD kind=1 param=02 carried=EC");
  EXPECT_EQ(forwarded.substr(forwarded.rfind(' ') + 1), "priority=15") << forwarded;
  EXPECT_EQ(lan.seen.find("carried=EC", lan.seen.find("carried=F7")), std::string::npos)
      << lan.seen;

  // Workstation 02 reported down: the request still outstanding there ends "L2".
  out = client({"send,REMSRV,HD,0,0,0,0,30"});
  EXPECT_NE(lineOf(out, "send ").find("ret=01004C32"), std::string::npos) << out;
  station = stationOnce(0);
  EXPECT_EQ(station.up, 0);
  EXPECT_EQ(station.route, 'N');
  EXPECT_TRUE(a.awaitText("** from HUB     \n")) << a.seen;
  a.stop(SIGKILL);
  b.stop(SIGKILL);
}

TEST(HubForwarding, TheEndOfTheCommunicationServerTakesItsWorkstationsDown) {
  RunningHub running("lanend", twoStations());
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program lan({testProgram("hublan")});
  ASSERT_TRUE(lan.awaitText("up\n")) << lan.seen;
  ASSERT_EQ(stationOnce(1).up, 1);
  std::string out = client({"send,REMSRV,QU,0,0,0,0,30"});
  EXPECT_NE(lineOf(out, "send ").find("ret=01004C32"), std::string::npos) << out;
  EXPECT_EQ(lan.finish(), 0) << lan.seen;
  StationState station = stationOnce(0);
  EXPECT_EQ(station.up, 0);
  EXPECT_EQ(station.route, 'N');
  EXPECT_EQ(station.lanRouter, NO_ROUTER);
}

}  // namespace
