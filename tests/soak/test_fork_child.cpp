// A process forked from one that has loaded the platform, before either signs on, is a
// process of its own once it signs on: its own platform id, its own exit list run by a
// kill of its own id, and what it held given back at its end while its parent goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/soak/holdings.h"
#include "tests/supervisor/hubtest.h"

using namespace hubtest;
using soak::Holdings;
using soak::settledHoldings;
using soak::steadyHoldings;

namespace {

// A sign-on of another process reaps what the dead left (a process ended by its exit list
// is reaped by the next attach, as in the storm).
void reapTheDead() {
  std::string out;
  EXPECT_EQ(testRun({testProgram("soakclient"), "1", "5", "1", "0", "NOSUCH"}, &out), 0) << out;
}

unsigned pidAfter(const std::string& seen, const std::string& label) {
  size_t at = seen.find(label);
  return at == std::string::npos ? 0 : unsigned(std::stoul(seen.substr(at + label.size())));
}

TEST(ForkedChild, SignsOnWithItsOwnIdIsKilledByItAndLeavesItsParentWhatItHad) {
  Workstation ws("forked-child");
  Program hub({ws.hub(), "/1"});
  ASSERT_TRUE(hub.awaitText(BANNER_END)) << hub.seen;
  const std::string fifo = ws.dir + "/orders";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Program probe({testProgram("forkprobe"), fifo});
  ASSERT_TRUE(probe.awaitText("parent pid ")) << probe.seen;
  // Opened for reading too, so that the open never waits on a probe that has failed.
  FILE* orders = std::fopen(fifo.c_str(), "r+");
  ASSERT_NE(orders, nullptr);
  auto order = [&](const char* line) {
    std::fputs(line, orders);
    std::fflush(orders);
  };
  ASSERT_TRUE(probe.awaitText("\n")) << probe.seen;
  reapTheDead();
  const Holdings parentOnly = steadyHoldings();

  order("child\n");
  ASSERT_TRUE(probe.awaitText("child pid ")) << probe.seen;
  ASSERT_TRUE(probe.awaitText("\n")) << probe.seen;
  unsigned parent = pidAfter(probe.seen, "parent pid "), child = pidAfter(probe.seen, "child pid ");
  EXPECT_NE(parent, 0u);
  EXPECT_NE(child, 0u);
  EXPECT_NE(child, parent);

  // The kill reaches the child's own watcher (the child never ends by itself): its exit list runs.
  order("kill\n");
  ASSERT_TRUE(probe.awaitText("child ended ")) << probe.seen;
  EXPECT_NE(probe.seen.find("child exit list 0\n"), std::string::npos) << probe.seen;
  EXPECT_NE(probe.seen.find("child ended 0\n"), std::string::npos) << probe.seen;
  reapTheDead();
  EXPECT_EQ(settledHoldings(parentOnly), parentOnly);

  order("end\n");
  EXPECT_TRUE(probe.awaitText("parent ended\n")) << probe.seen;
  std::fclose(orders);
  EXPECT_EQ(probe.finish(), 0) << probe.seen;
  EXPECT_EQ(hub.stop(SIGINT), 0) << hub.seen;
}

}  // namespace
