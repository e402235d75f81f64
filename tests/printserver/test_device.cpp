// fprdevio against the printer simulator in another process: handles, the power-on reset,
// status cut to the caller's room and a capped wait, scripted writes, the form feed that
// ejects, the stripe written and read back, scripted variables and code pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/printserver/printsim_fixture.h"
#include "tools/printsim/fprdevio.h"

namespace {

// These tests call the device functions in this process while one simulator, shared by the whole
// suite, plays the printer in another. Commands sent through sim insert documents, press buttons
// or script the answer to a coming call; the test then makes that call and checks its result, and
// sometimes the simulator's log. Since the simulator outlives each test, a port's state can carry
// over. Each test that opens a port therefore closes it at the end, as an open port is denied to
// the next opener.
class Device : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim = new PrinterSimulator(testHomeDir()); }
  static void TearDownTestSuite() {
    // Deleting the fixture sends the simulator its quit command and waits for the child to finish.
    delete sim;
    sim = nullptr;
  }
  uint32_t openPort(uint16_t port) {
    uint32_t handle = 0;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(PrtOpenDeviceParms(&handle, port, 0, port, 9600, 2, 437), PRT_OK);
    return handle;
  }
  bool logged(unsigned port, const std::string& line) {
    std::vector<std::string> lines = sim->log(port);
    // The whole line must match, and the log file is read afresh on each call.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static PrinterSimulator* sim;
};
PrinterSimulator* Device::sim = nullptr;

TEST_F(Device, AZeroOrStaleHandleAnswers0504AndAnOpenPortIsDenied) {
  uint16_t length = 16;
  uint8_t buffer[16];
  EXPECT_EQ(PrtBeginTrans(0, 1), PRT_BAD_HANDLE);
  EXPECT_EQ(PrtWriteDevice(0, 1, buffer, &length), PRT_BAD_HANDLE);
  EXPECT_EQ(PrtDeviceStatus(0, 1, 0, buffer, &length), PRT_BAD_HANDLE);
  uint32_t handle = openPort(3);
  uint32_t second = 0;
  // Port 3 is still held by the first handle, so this open is denied; port 5 is answered
  // differently, as not available.
  EXPECT_EQ(PrtOpenDevice(&second, 3, 0), PRT_ACCESS_DENIED);
  EXPECT_EQ(PrtOpenDevice(&second, 5, 0), PRT_NOT_AVAILABLE);
  EXPECT_EQ(PrtCloseDevice(handle), PRT_OK);
  EXPECT_EQ(PrtEndTrans(handle), PRT_BAD_HANDLE) << "stale after close";
  uint32_t again = openPort(3);
  // Reopening the same port must give a new number, or the old handle would reach the new session.
  EXPECT_NE(again, handle);
  EXPECT_EQ(PrtBeginTrans(handle, 1), PRT_BAD_HANDLE) << "an earlier session's handle";
  EXPECT_EQ(PrtBeginTrans(again, 1), PRT_OK);
  EXPECT_TRUE(logged(3, "open 3 9600 2 437"));
  PrtCloseDevice(again);
}

TEST_F(Device, PowerOnResetAnswers050DAsOftenAsSetThenReportsItsEnd) {
  // A count of 2 makes the next two transactions answer pending; the third goes through.
  ASSERT_TRUE(sim->command("2 por 2"));
  uint32_t handle = openPort(2);
  EXPECT_EQ(PrtBeginTrans(handle, 1), PRT_POWER_ON_PENDING);
  EXPECT_EQ(PrtBeginTrans(handle, 1), PRT_POWER_ON_PENDING);
  EXPECT_EQ(PrtBeginTrans(handle, 1), PRT_OK);
  uint16_t words[PRT_STATUS_WORDS] = {};
  uint16_t length = sizeof words;
  ASSERT_EQ(PrtDeviceStatus(handle, 1, 0, words, &length), PRT_OK);
  EXPECT_EQ(words[0] & 0x0080, 0x0080) << "power-on reset completed";
  // The length is room in bytes on the way in and bytes delivered on the way out, so it is set
  // again before each status call. The second call finds nothing, as the first one took the reset
  // report.
  length = sizeof words;
  EXPECT_EQ(PrtDeviceStatus(handle, 1, 0, words, &length), PRT_NO_NEW_STATUS);
  PrtCloseDevice(handle);
}

TEST_F(Device, StatusIsCutToTheRoomAndItsWaitIsCapped) {
  uint32_t handle = openPort(4);
  ASSERT_TRUE(sim->command("4 insert passbook"));
  ASSERT_TRUE(sim->command("4 press A"));
  uint16_t words[PRT_STATUS_WORDS];
  std::memset(words, 0xEE, sizeof words);
  // Four bytes hold two status words, so words[2] is the first that must keep its 0xEE fill. Both
  // events arrive together in the first word: 0x0008 and 0x0020 make 0x0028.
  uint16_t length = 4;
  ASSERT_EQ(PrtDeviceStatus(handle, 1, 0, words, &length), PRT_OK);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(words[0] & 0x0028, 0x0028) << "document inserted and start A";
  EXPECT_EQ(words[2], 0xEEEE) << "nothing past the room";
  ASSERT_TRUE(sim->command("4 status-wait on"));
  length = sizeof words;
  // A wait for ever is cut to the cap: the call comes back with no new status.
  EXPECT_EQ(PrtDeviceStatus(handle, 1, -1, words, &length), PRT_NO_NEW_STATUS);
  EXPECT_EQ(length, 0);
  // The setting belongs to the simulator, not to the handle, so it is switched back for whatever
  // uses the port next.
  ASSERT_TRUE(sim->command("4 status-wait off"));
  PrtCloseDevice(handle);
}

TEST_F(Device, WritesFollowTheirScriptAndAFormFeedEjects) {
  uint32_t handle = openPort(1);
  ASSERT_TRUE(sim->command("1 insert form"));
  uint16_t words[PRT_STATUS_WORDS];
  uint16_t length = sizeof words;
  // This takes the report of the insertion out of the way, so that the status read at the end
  // tells of the ejection.
  PrtDeviceStatus(handle, 1, 0, words, &length);
  struct Case {
    const char* script;
    uint16_t result;
    uint16_t accepted;
  };
  const Case cases[] = {
      {nullptr, PRT_OK, 5},
      {"1 next write accept 0", PRT_OK, 0},
      {"1 next write accept 3", PRT_OK, 3},
      {"1 next write 0x050F", PRT_STATUS_PENDING, 0},
      {"1 next write 0x0507", PRT_REQUEST_ERROR, 0},
      {"1 next write 0x0508", PRT_EXCEPTION, 0},
      {"1 next write 0x050A", PRT_DEVICE_INFO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script ? c.script : "no script");
    if (c.script) {
      ASSERT_TRUE(sim->command(c.script));
    }
    // The count goes in as 5 and comes back as the bytes accepted: 3 for a partial write that
    // still answers PRT_OK, 0 for each scripted error.
    uint16_t n = 5;
    EXPECT_EQ(PrtWriteDevice(handle, 1, "hello", &n), c.result);
    EXPECT_EQ(n, c.accepted);
  }
  // The log holds the written bytes in hexadecimal: "hello" is 68656c6c6f.
  EXPECT_TRUE(logged(1, "write 1 68656c6c6f"));
  uint16_t n = 1;
  ASSERT_EQ(PrtWriteDevice(handle, 1, "\x0c", &n), PRT_OK);
  length = sizeof words;
  ASSERT_EQ(PrtDeviceStatus(handle, 1, 0, words, &length), PRT_OK);
  // The mask covers two bits and demands that 0x4000 is set while 0x0008, document inserted, is
  // clear.
  EXPECT_EQ(words[0] & 0x4008, 0x4000) << "ejected, no document";
  PrtCloseDevice(handle);
}

TEST_F(Device, TheStripeWrittenIsReadBackAndVariablesAndCodePagesFollowTheirScript) {
  uint32_t handle = openPort(2);
  const char track[] = "5412751234123456";
  // Leaves out the terminating NUL, so 16 digits are written.
  uint16_t n = sizeof track - 1;
  ASSERT_EQ(PrtWriteDevice(handle, PRT_COMPONENT_STRIPE, track, &n), PRT_OK);
  char back[64] = {};
  n = sizeof back;
  ASSERT_EQ(PrtReadDevice(handle, PRT_COMPONENT_STRIPE, back, &n), PRT_OK);
  // The string is built from the returned count, so a wrong length fails as well as wrong digits.
  EXPECT_EQ(std::string(back, n), track);

  ASSERT_TRUE(sim->command("2 env 3 0x001B"));
  ASSERT_TRUE(sim->command("2 next getenv 2 0x0507"));
  // The first byte names the variable on the way in and is overwritten by the value, so it is set
  // anew before each call. Variable 3 comes back low byte first, as 0x1B and 0x00.
  uint8_t buffer[8] = {3};
  ASSERT_EQ(PrtGetEnvVars(handle, 1, buffer, sizeof buffer), PRT_OK);
  EXPECT_EQ(buffer[0] | buffer[1] << 8, 0x1B);
  buffer[0] = 2;
  EXPECT_EQ(PrtGetEnvVars(handle, 1, buffer, sizeof buffer), PRT_REQUEST_ERROR);
  buffer[0] = 2;
  EXPECT_EQ(PrtGetEnvVars(handle, 1, buffer, sizeof buffer), PRT_OK) << "scripted once";
  buffer[0] = 0;
  ASSERT_EQ(PrtGetEnvVars(handle, 1, buffer, sizeof buffer), PRT_OK);
  // The name fills all eight bytes with no room for a NUL, hence the explicit length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "SIMPRT01");

  uint8_t variables[PRT_STRIPE_VARIABLES] = {1, 2, 3};
  ASSERT_TRUE(sim->command("2 next setenv 0x0508"));
  // The scripted exception is used up by this call, so the same call succeeds on the next line.
  EXPECT_EQ(PrtSetEnvVars(handle, variables, sizeof variables), PRT_EXCEPTION);
  EXPECT_EQ(PrtSetEnvVars(handle, variables, sizeof variables), PRT_OK);
  uint8_t read[PRT_STRIPE_VARIABLES] = {};
  ASSERT_EQ(PrtGetEnvVars(handle, PRT_COMPONENT_STRIPE, read, sizeof read), PRT_OK);
  EXPECT_EQ(std::memcmp(read, variables, sizeof read), 0);

  EXPECT_EQ(PrtSetCP(handle, 850, 2), PRT_OK);
  EXPECT_EQ(PrtSetCP(handle, 999, 0), PRT_CODE_PAGE_UNKNOWN);
  uint16_t page = 0;
  ASSERT_EQ(PrtGetCP(handle, &page), PRT_OK);
  EXPECT_EQ(page, 850) << "the refused page changed nothing";
  PrtCloseDevice(handle);
}

TEST_F(Device, ACommandOutOfFormIsRefused) {
  EXPECT_FALSE(sim->command("1 insert parrot"));
  // The same insertion is accepted on port 4 above, so it is the port number that is refused here.
  EXPECT_FALSE(sim->command("7 insert passbook"));
  EXPECT_FALSE(sim->command("1 next fly 0x0501"));
}

}  // namespace
