// The reader/encoder simulator beside a test, on a fake port that the test's "COM1" names;
// steered with "stripesim -c", ended with its "quit" command.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testchild.h"
#include "tests/support/testenv.h"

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
