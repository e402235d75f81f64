// The reader/encoder simulator beside a test, on a fake port that the test's "COM1" names;
// steered with "stripesim -c", ended with its "quit" command.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testchild.h"
#include "tests/support/testenv.h"

// The port driver's tick for a workstation's stripe server beside the simulator: 8 ms
// keeps the tests short. The unit's answer windows are a few ticks (its probe 33): a
// simulator on a loaded machine missed them at 4 ms, and the server did not start.
constexpr const char* STRIPE_TEST_TICK_MS = "8";

// The simulator's directory under the test's home, with the tick and the "COM1" it serves
// set in the test's environment, which the workstation then takes.
inline std::string stripeTestPort(const char* tickMs = STRIPE_TEST_TICK_MS) {
  setenv("ORV_PDD_TICK_MS", tickMs, 1);
  std::string dir = testHomeDir() + "/stripe";
  mkdir(dir.c_str(), 0700);
  setenv("ORV_COM1", (dir + "/com1").c_str(), 1);
  return dir;
}

class StripeSimulator {
 public:
  explicit StripeSimulator(const std::string& directory, const char* const* env = nullptr)
      : portPath(directory + "/com1"),
        bytesPath(directory + "/stripesim.bytes"),
        eventsPath(directory + "/stripesim.events") {
    child_ = std::make_unique<TestChild>(
        "stripesim", std::vector<std::string>{"-p", portPath, "-d", directory}, env);
    for (int i = 0; i < 500 && !(command("present") && access(portPath.c_str(), F_OK) == 0); ++i)
      usleep(10000);
  }
  ~StripeSimulator() {
    command("quit");
    child_->finish();
  }
  // True when the simulator took the command ("swipe 1234 - !").
  bool command(const std::string& line) {
    return testSteer(testProgram("stripesim"), "-c", line);
  }
  // Every byte the host has sent so far.
  std::vector<uint8_t> hostBytes() {
    std::string text = testReadFile(bytesPath);
    return std::vector<uint8_t>(text.begin(), text.end());
  }

  // Waits (up to 10 s) until the host has sent more than `before` bytes and the last is
  // `last`: the host's own step, where a fixed pause proves nothing under load.
  bool waitForLastHostByte(size_t before, uint8_t last) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::vector<uint8_t> bytes = hostBytes();
      if (bytes.size() > before && bytes.back() == last) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const std::string portPath;
  const std::string bytesPath;
  const std::string eventsPath;  // the output queue's holds, one a line

 private:
  std::unique_ptr<TestChild> child_;
};
