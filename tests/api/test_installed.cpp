// The installed platform as an application programmer meets it: `cmake --install` into a
// fresh prefix, a C client built there with pkg-config and a C server built with
// find_package(orv) and the service wrapper, both run against a workstation of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testchild.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

namespace {

// The build this test belongs to (its bin directory's parent, found at run time so that this
// file compiles alike in every checkout); the tools as tests/CMakeLists.txt found them.
const std::string buildDir = testProgram("..");
const std::string cmakeCommand = ORV_TEST_CMAKE_COMMAND;
const std::string cCompiler = ORV_TEST_C_COMPILER;
const std::string sanitizerFlags = ORV_TEST_SANITIZER_FLAGS;

// Runs a shell command line to its end: its exit code, its output (and errors) in *out.
int shell(const std::string& command, std::string* out) {
  return testRun({"/bin/sh", "-c", command + " 2>&1"}, out);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = testHomeDir() + "/prefix";
    apps_ = testHomeDir() + "/apps";
    std::string out;
    ASSERT_EQ(shell(cmakeCommand + " --install " + buildDir + " --prefix " + prefix_, &out), 0)
        << out;
    ASSERT_EQ(shell("mkdir -p " + apps_, &out), 0) << out;
  }

  static std::string prefix_, apps_;
};
std::string Installed::prefix_, Installed::apps_;

TEST_F(Installed, ThePrefixHoldsLibrariesHeadersProgramsAndPackageFiles) {
  for (const char* file :
       {"lib/ORVWINNT.so", "lib/ORVMAP.so", "lib/liborvhost.so", "lib/liborvservice.a",
        "include/orv/orv.h", "include/orv/requests.h", "include/orv/control.h",
        "include/orv/messages.h", "include/orv/service.h", "bin/HUB", "bin/orvload",
        "bin/orvecho", "bin/orvping", "bin/ORVMSG.txt", "lib/cmake/orv/orvConfig.cmake",
        "lib/cmake/orv/orvConfigVersion.cmake", "lib/pkgconfig/orv.pc",
        "lib/pkgconfig/orv-service.pc"})
    EXPECT_TRUE(exists(prefix_ + "/" + file)) << file;
  // The installed programs find their libraries under the prefix, not in the build.
  std::string out;
  EXPECT_EQ(shell("env -u LD_LIBRARY_PATH ldd " + prefix_ + "/bin/orvping", &out), 0) << out;
  EXPECT_NE(out.find(prefix_ + "/bin/../lib/ORVWINNT.so"), std::string::npos) << out;
  EXPECT_EQ(out.find("not found"), std::string::npos) << out;
}

TEST_F(Installed, ACClientReachesACServerAndItsReplyComesBack) {
  std::string out;
  // The client: cc app.c $(pkg-config --cflags --libs orv).
  std::string client = apps_ + "/cclient";
  ASSERT_EQ(shell("export PKG_CONFIG_PATH=" + prefix_ + "/lib/pkgconfig; " + cCompiler +
                      " -std=c99 -Wall -Wextra -Werror " + sanitizerFlags + " " +
                      testSourceFile("tests/api/outside/client.c") + " -o " + client +
                      " $(pkg-config --cflags --libs orv)",
                  &out),
            0)
      << out;
  // The server: a CMake project with find_package(orv) and orv::service.
  std::string serverBuild = apps_ + "/server";
  ASSERT_EQ(shell(cmakeCommand + " -S " + testSourceFile("tests/api/outside") + " -B " +
                      serverBuild + " -G Ninja -DCMAKE_PREFIX_PATH=" + prefix_ +
                      " \"-DCMAKE_C_FLAGS=" + sanitizerFlags + "\" \"-DCMAKE_CXX_FLAGS=" +
                      sanitizerFlags + "\" \"-DCMAKE_EXE_LINKER_FLAGS=" + sanitizerFlags +
                      "\" && " + cmakeCommand + " --build " + serverBuild,
                  &out),
            0)
      << out;

  TestWorkstation workstation;
  ASSERT_TRUE(workstation.start()) << workstation.output();
  std::vector<std::string> env = {"ORV_RUNDIR=" + workstation.runDirectory(),
                                  "ORV_HOME=" + workstation.directory()};
  TestChild server((serverBuild + "/cserver").c_str(), {}, workstation.environment());

  // The server registers on its own time: until it has, the request ends with "L1".
  int rc = -1;
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rc != 0 && std::chrono::steady_clock::now() < deadline) {
    answer.clear();
    rc = testRun({client, "branch office"}, &answer, env);
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(rc, 0) << answer;
  EXPECT_EQ(answer, "CSERVER answered: BRANCH OFFICE\n");

  // The workstation's stop sends the server "ES", after which it ends by itself.
  EXPECT_EQ(workstation.stop(), 0) << workstation.output();
  EXPECT_EQ(server.finish(), 0);
}

}  // namespace
