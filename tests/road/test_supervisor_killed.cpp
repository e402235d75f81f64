// A client that waits without a time-out in RMTREQ32 when HUB is killed with SIGKILL, with
// the trace writer running: the request ends with 0x01000404, and the client then ends with
// its own exit code 0 (its exit list's notices fail and are logged through the trace client,
// which attaches again while the process ends and must not throw).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>

#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

TEST(SupervisorKilled, AWaitingClientGets0404AndEndsWithItsOwnExitCode) {
  TestWorkstation workstation{workstationDescription({"ORVTRACW", "roadecho"})};
  ASSERT_TRUE(workstation.start()) << workstation.output();
  std::vector<std::string> env = {"ORV_RUNDIR=" + workstation.runDirectory(),
                                  "ORV_HOME=" + workstation.directory()};
  std::string out;
  auto client = std::async(std::launch::async, [&] {
    return testRun({"/usr/bin/timeout", "60", testProgram("roadclient"),
                    "send,ROADECHO,NA,0,0,0,0,-1"},
                   &out, env);
  });
  // The request is on its way once the server holds it; until then HUB is left alone.
  const std::string held = workstation.directory() + "/roadecho.held";
  for (int i = 0; i < 600 && access(held.c_str(), F_OK) != 0; ++i) {
    ASSERT_NE(client.wait_for(std::chrono::milliseconds(100)), std::future_status::ready) << out;
  }
  ASSERT_EQ(access(held.c_str(), F_OK), 0) << "the server never held the request";
  EXPECT_EQ(workstation.killProgram("HUB", SIGKILL), 1);
  ASSERT_EQ(client.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(client.get(), 0) << out;
  EXPECT_NE(out.find("send result=0404 ret=01000404"), std::string::npos) << out;
  workstation.stop();
}

}  // namespace
