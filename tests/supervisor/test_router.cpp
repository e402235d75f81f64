// The router and the supervisor thread with real processes: servers that register get the
// supervisor's "IN" and are announced to each other, a refused "IN" is answered with "ES",
// requests reach a server or come back with the router's codes (a server that died, the
// access control, the supervisor's own answers), and a stray wake-up element stops nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/attach.h"
#include "runtime/infopool.h"
#include "tests/supervisor/hubtest.h"

using namespace hubtest;

namespace {

// Waits until the pool shows the entry of name with the state; its copy, or an empty one.
ServerEntry entryOnceState(const char* name, uint8_t state) {
  ServerEntry copy{};
  if (GETINFOPOOL() != 0) return copy;
  InfoPool* pool = attachState().pool;
  for (int round = 0; round < 3000; ++round) {
    for (const ServerEntry& entry : pool->servers)
      if (entry.kind != 0 && memcmp(entry.name, name, 8) == 0) copy = entry;
    if (copy.kind != 0 && copy.state == state) break;
    usleep(2000);
  }
  FREEINFOPOOL();
  return copy;
}

TEST(HubSupervisor, ServersGetInitAndAreAnnouncedToEachOther) {
  RunningHub running("announce");
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;

  Program a({testProgram("hubprobe"), "serve", "PROBEA", "0"});
  ASSERT_TRUE(a.awaitText("IN from HUB     \n")) << a.seen;
  EXPECT_TRUE(a.awaitText("parameter 600004\n")) << a.seen;
  ServerEntry entry = entryOnceState("PROBEA  ", 1);
  EXPECT_EQ(entry.state, 1);
  EXPECT_EQ(entry.link, 1);
  EXPECT_EQ(entry.type, 'S');
  EXPECT_EQ(entry.kind, 'R');
  EXPECT_NE(+entry.inputQueue, 0u);
  EXPECT_NE(+entry.requestQueue, 0u);

  // The second server is told of the first, and the first of the second.
  Program b({testProgram("hubprobe"), "serve", "PROBEB", "0"});
  EXPECT_TRUE(b.awaitText("IN from HUB     \n")) << b.seen;
  EXPECT_TRUE(b.awaitText("&& from PROBEA  \n")) << b.seen;
  EXPECT_TRUE(a.awaitText("&& from PROBEB  \n")) << a.seen;
  EXPECT_EQ(entryOnceState("PROBEB  ", 1).state, 1);

  // An application is told of both; the servers hear nothing of its coming.
  std::string out = client({"send,PROBEA,EC,4,4,4,4,10", "send,PROBEB,EC,4,4,4,4,10"});
  EXPECT_NE(lineOf(out, "send result=0000"), "") << out;
  EXPECT_NE(lineOf(out, "send result=0000", 1), "") << out;
  ASSERT_TRUE(a.awaitText("EC from ")) << a.seen;
  EXPECT_EQ(a.seen.find("&& from ROADCLIE"), std::string::npos) << a.seen;

  // A server whose process has died is reported "L5" to the requester.
  b.stop(SIGKILL);
  out = client({"send,PROBEB,EC,4,4,4,4,10"});
  EXPECT_NE(lineOf(out, "send result=4C35"), "") << out;
  a.stop(SIGKILL);
}

TEST(HubSupervisor, ARefusedInitIsAnsweredWithAStopAndNotAnnounced) {
  RunningHub running("refused");
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program a({testProgram("hubprobe"), "serve", "PROBEA", "0"});
  ASSERT_TRUE(a.awaitText("IN from HUB     \n")) << a.seen;
  EXPECT_EQ(entryOnceState("PROBEA  ", 1).state, 1);

  Program refusing({testProgram("hubprobe"), "serve", "PROBEC", "XY"});
  EXPECT_TRUE(refusing.awaitText("IN from HUB     \n")) << refusing.seen;
  EXPECT_TRUE(refusing.awaitText("ES from HUB     \n")) << refusing.seen;
  EXPECT_EQ(refusing.finish(), 0) << refusing.seen;
  // A request after the refusal reaches A behind anything the supervisor sent it before.
  std::string out = client({"send,PROBEA,EC,0,0,0,0,10"});
  EXPECT_NE(lineOf(out, "send result=0000"), "") << out;
  ASSERT_TRUE(a.awaitText("EC from ")) << a.seen;
  EXPECT_EQ(a.seen.find("&& from PROBEC"), std::string::npos) << a.seen;
  a.stop(SIGKILL);
}

TEST(HubSupervisor, TheSupervisorAnswersItsOwnRequests) {
  RunningHub running("answers");
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  // A code the supervisor does not serve is answered "P1" in the server return code.
  std::string out = client({"send,HUB,QQ,0,0,0,0,10"});
  std::string unknown = lineOf(out, "send ");
  EXPECT_NE(unknown.find("result=5031"), std::string::npos) << out;
  EXPECT_NE(unknown.find("ret=00000000"), std::string::npos) << out;
  EXPECT_NE(unknown.find("srv=01005031"), std::string::npos) << out;
  // A manager filter request whose parameter is not one byte is answered with its error.
  out = client({"send,HUB,SS,2,0,0,0,10"});
  EXPECT_NE(lineOf(out, "send ").find("srv=01005033"), std::string::npos) << out;

  // A wake-up element without the stop flag is only logged: routing goes on.
  Program wake({testProgram("hubprobe"), "wake"});
  EXPECT_EQ(wake.finish(), 0) << wake.seen;
  out = client({"send,HUB,QQ,0,0,0,0,10"});
  EXPECT_NE(lineOf(out, "send result=5031"), "") << out;
}

TEST(HubRouter, AReplyThatOnlyClaimsTheSupervisorAsRequesterIsDropped) {
  RunningHub running("forged");
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program a({testProgram("hubprobe"), "serve", "PROBEA", "0"});
  ASSERT_TRUE(a.awaitText("IN from HUB     \n")) << a.seen;
  EXPECT_EQ(entryOnceState("PROBEA  ", 1).state, 1);
  Program forger({testProgram("hubprobe"), "forge", "PROBEA"});
  EXPECT_EQ(forger.finish(), 0) << forger.seen;
  // Taken as the supervisor's, the refusal would have sent A "ES" before this request.
  std::string out = client({"send,PROBEA,EC,0,0,0,0,10"});
  EXPECT_NE(lineOf(out, "send result=0000"), "") << out;
  ASSERT_TRUE(a.awaitText("EC from ")) << a.seen;
  EXPECT_EQ(a.seen.find("ES from HUB"), std::string::npos) << a.seen;
  EXPECT_EQ(entryOnceState("PROBEA  ", 1).state, 1);
  a.stop(SIGKILL);
}

TEST(HubSupervisor, ServersThatDieWithoutANoticeDoNotUseUpItsQueueHandles) {
  RunningHub running("handles");
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  // Each registration opens two handles of the 127 the supervisor's process has.
  for (int i = 0; i < 80; ++i) {
    SCOPED_TRACE(i);
    char name[9];
    snprintf(name, sizeof name, "PROBE%02d", i);
    Program server({testProgram("hubprobe"), "serve", name, "0"});
    ASSERT_TRUE(server.awaitText("IN from HUB     \n")) << server.seen;
    server.stop(SIGKILL);
  }
}

TEST(HubRouter, AccessControlRefusesApplicationsButNotServers) {
  std::string options(10, '\0');
  options[1] = 1;
  RunningHub running("access", lanConfig({{"1", {}, {field("1")}}}, options));
  ASSERT_TRUE(running.hub.awaitText(BANNER_END)) << running.hub.seen;
  Program a({testProgram("hubprobe"), "serve", "PROBEA", "0"});
  ASSERT_TRUE(a.awaitText("IN from HUB     \n")) << a.seen;
  EXPECT_EQ(entryOnceState("PROBEA  ", 1).state, 1);
  std::string out = client({"send,PROBEA,EC,0,0,0,0,10", "send,HUB,QQ,0,0,0,0,10"});
  EXPECT_NE(lineOf(out, "send result=4C4A"), "") << out;     // "LJ"
  EXPECT_NE(lineOf(out, "send result=4C4A", 1), "") << out;
  EXPECT_EQ(a.seen.find("EC from"), std::string::npos) << a.seen;
  a.stop(SIGKILL);
}

}  // namespace
