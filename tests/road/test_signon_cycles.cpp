// Sign-on and sign-off over and over in one process, with the trace writer running: every
// cycle answers, and after 200 of them the process has the threads, descriptors and mappings
// it had after the first 20 (and its uses of the pool), and the run directory the objects it had before. The 200 cycles
// run under a guard of a minute, against a hang (their time is printed, never asserted).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

std::string sortedNames(const std::string& listing) {
  std::vector<std::string> names;
  std::stringstream words(listing);
  for (std::string name; words >> name;) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

TEST(SignOnCycles, TwoHundredCyclesLeaveTheProcessAndTheWorkstationAsTheyWere) {
  TestWorkstation workstation{workstationDescription({"ORVTRACW", "roadecho"})};
  ASSERT_TRUE(workstation.start()) << workstation.output();
  std::string before = sortedNames(workstation.runDirectoryListing());
  std::string out;
  // One heap for all threads: the C library gives a thread that meets a busy heap one of its
  // own, kept for the process's life, and that would count as two mappings more.
  int rc = testRun({"/usr/bin/timeout", "60", testProgram("signoncycles"), "200"}, &out,
                   {"ORV_RUNDIR=" + workstation.runDirectory(), "ORV_HOME=" + workstation.directory(),
                    "GLIBC_TUNABLES=glibc.malloc.arena_max=1"});
  EXPECT_EQ(rc, 0) << out;
  int threads[2] = {-1, -2}, fds[2] = {-1, -2}, maps[2] = {-1, -2}, pool[2] = {-1, -2}, failed = -1;
  long long ms = -1;
  std::string last = testLines(out).empty() ? "" : testLines(out).back();
  ASSERT_EQ(sscanf(last.c_str(), "threads=%d,%d fds=%d,%d maps=%d,%d ms=%lld failed=%d pool=%d,%d",
                   &threads[0], &threads[1], &fds[0], &fds[1], &maps[0], &maps[1], &ms, &failed,
                   &pool[0], &pool[1]),
            10)
      << out;
  printf("180 cycles in %lld ms\n", ms);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_EQ(fds[1], fds[0]);
  EXPECT_EQ(maps[1], maps[0]) << out;  // the mappings that came are listed
  EXPECT_EQ(pool[1], pool[0]);  // each attachment gives its use of the pool back
  // The supervisor closes the queues of a signed-off process once it has read its notices.
  std::string after = sortedNames(workstation.runDirectoryListing());
  for (int waited = 0; after != before && waited < 5000; waited += 10) {
    usleep(10000);
    after = sortedNames(workstation.runDirectoryListing());
  }
  EXPECT_EQ(after, before);
  workstation.stop();
  EXPECT_TRUE(workstation.runDirectoryEmpty());
}

}  // namespace
