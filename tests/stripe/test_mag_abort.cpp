// MagAbort's end of a waiting read against a port driver that answers the end command as
// each case says: what the library then asks of the driver, in order, and its result. A
// driver may take a command and still give a result word that is not 0 (WNTQ8PDD does).
// Then the same through the port driver against the simulated unit: what reaches the line.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "stripe/mag_device.h"
#include "stripe/port_driver.h"
#include "tests/stripe/stripesim_fixture.h"

namespace {

struct Answer {
  uint16_t ioctl;
  uint16_t result;
};

std::mutex lock;
std::vector<std::string> calls;  // "F1" for a command, "reset"
std::deque<Answer> endAnswers;   // for the end commands of the abort, in turn

uint16_t fakeOpen(uint8_t, uint16_t unit, uint32_t* handle) {
  *handle = 16u + unit;
  return 0;
}

uint16_t fakeClose(uint32_t) { return 0; }

uint16_t fakeIoctl(void* data, void* parameter, uint8_t function, uint8_t, uint32_t) {
  std::lock_guard<std::mutex> hold(lock);
  if (function == PDD_STATUS) {
    static_cast<uint16_t*>(parameter)[1] = 0x600;
    return 0;
  }
  auto& command = *static_cast<DeviceCommand*>(parameter);
  command.result = 0;
  if (function == PDD_RESET) {
    calls.push_back("reset");
    return 0;
  }
  char name[4];
  std::snprintf(name, sizeof name, "%02X", command.word & 0xFF);
  calls.push_back(name);
  if ((command.word & 0xFF) == 0xF1 && !endAnswers.empty()) {
    Answer a = endAnswers.front();
    endAnswers.pop_front();
    command.result = a.result;
    return a.ioctl;
  }
  if ((command.word & 0x700) == CMD_KIND_RECEIVE) {
    auto& transfer = *static_cast<DeviceTransfer*>(data);
    const uint8_t status[3] = {0x85, 0x60, 0x00};
    for (int i = 0; i < 3 && i < transfer.capacity; ++i) transfer.receive[i] = status[i];
    transfer.capacity = 3;
  }
  return 0;
}

std::vector<std::string> takeCalls() {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<std::string> taken;
  taken.swap(calls);
  return taken;
}

bool waiting() {
  std::lock_guard<std::mutex> hold(lock);
  return !calls.empty() && calls.back() == "F0";
}

TEST(MagAbort, EndsTheWaitAndReadsTheStatusBeforeEachReset) {
  magUsePortDriver({fakeOpen, fakeIoctl, fakeClose});
  uint32_t handle = 0;
  ASSERT_EQ(MagOpenParms(&handle, 1, 1, 0), 0);
  struct Case {
    const char* what;
    std::deque<Answer> answers;
    std::vector<std::string> calls;
    uint16_t rc;
  };
  const Case cases[] = {
      {"the end command done", {{0, 0}}, {"F1", "DF"}, 0},
      {"taken, with a result word not 0", {{0, 7}}, {"F1", "E9", "reset"}, 1551},
      {"failed, then done", {{0xFF0C, 7}, {0, 0}}, {"F1", "E9", "F1", "DF"}, 0},
      {"failed twice", {{0xFF0C, 7}, {0xFF0C, 7}}, {"F1", "E9", "F1", "reset"}, 1551},
      {"failed, then taken with a result word not 0", {{0xFF0C, 7}, {0, 7}},
       {"F1", "E9", "F1", "E9", "reset"}, 1551},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    takeCalls();
    auto read = std::async(std::launch::async, [&] {
      uint8_t buffer[252];
      uint16_t length = sizeof buffer;
      return MagReadData(handle, 0x2, buffer, &length);
    });
    for (int i = 0; i < 500 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(waiting());
    takeCalls();
    {
      std::lock_guard<std::mutex> hold(lock);
      endAnswers = c.answers;
    }
    EXPECT_EQ(MagAbort(handle), c.rc);
    EXPECT_EQ(read.get(), 1550);
    EXPECT_EQ(takeCalls(), c.calls);
  }
  EXPECT_EQ(MagClose(handle), 0);
}

// The commands of the line up to the abort's last one (the indicator, or the reset), each
// run of repeats counted once: the end command, the status read, the reset, the indicator.
std::vector<std::string> abortCommands(const std::vector<uint8_t>& bytes, size_t from) {
  std::vector<std::string> seen;
  for (size_t i = from; i < bytes.size(); ++i) {
    const char* name = bytes[i] == 0xF1 ? "F1" : bytes[i] == 0xE9 ? "E9" : bytes[i] == 0xEF ? "reset"
                     : bytes[i] == 0xDF ? "DF" : nullptr;
    if (!name) continue;
    if (seen.empty() || seen.back() != name) seen.push_back(name);
    if (bytes[i] == 0xDF || bytes[i] == 0xEF) break;
  }
  return seen;
}

// The unit asks for repeats of each command byte (7 are taken, the 8th fails the command):
// 8 make the end command fail once, 24 the end command, the status read and the end command
// again. The status is read on the line before the end command is tried again and before
// the reset.
TEST(MagAbort, OnTheLineReadsTheStatusBeforeTryingAgainOrResetting) {
  StripeSimulator sim{testHomeDir()};
  setenv("ORV_PDD_TICK_MS", "4", 1);
  setenv("ORV_COM1", sim.portPath.c_str(), 1);
  magUsePortDriver({PddOpen, PddDevIOCtl, PddClose});
  uint32_t handle = 0;
  ASSERT_EQ(MagOpenParms(&handle, 1, 1, 0), 0);
  struct Case {
    const char* steer;
    std::vector<std::string> commands;
    uint16_t rc;
  };
  const Case cases[] = {
      {"", {"F1", "DF"}, 0},
      {"repeat 8", {"F1", "E9", "F1", "DF"}, 0},
      {"repeat 24", {"F1", "E9", "F1", "reset"}, 1551},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steer);
    const size_t before = sim.hostBytes().size();
    auto read = std::async(std::launch::async, [&] {
      uint8_t buffer[252];
      uint16_t length = sizeof buffer;
      return MagReadData(handle, 0x2, buffer, &length);
    });
    // The read waits once the unit is armed for the card (0xF0, answered 0xE0).
    ASSERT_TRUE(sim.waitForLastHostByte(before, 0xF0));
    const size_t from = sim.hostBytes().size();
    if (*c.steer) {
      ASSERT_TRUE(sim.command(c.steer));
    }
    EXPECT_EQ(MagAbort(handle), c.rc);
    EXPECT_EQ(abortCommands(sim.hostBytes(), from), c.commands);
    EXPECT_EQ(read.get(), 1550);
    ASSERT_TRUE(sim.command("repeat 0"));
  }
  EXPECT_EQ(MagClose(handle), 0);
}

}  // namespace
