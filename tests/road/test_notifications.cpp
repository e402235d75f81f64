// "SP", "QE" and "TP" to "HUB     " in an attached window process: the checks of the three
// functions before any entry is made.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/objects.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "portability/winqueue.h"
#include "runtime/attach.h"
#include "runtime/registered_semaphores.h"
#include "runtime/requests.h"
#include "tests/runtime/platform_objects.h"
#include "tests/support/testenv.h"

namespace {

constexpr ReturnCode RESULT_PARAMETER_SHORT = returnCode('P', '3');
constexpr uint32_t WINDOW_PROCESS = 3;
constexpr uint32_t NOTIFY = 0x1234;  // the message the notifications carry

PlatformObjects objects;

ProcessInfoBlock* processInfo() {
  ProcessInfoBlock* process = nullptr;
  EXPECT_EQ(DosGetInfoBlocks(nullptr, &process), 0u);
  return process;
}

class Platform : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(objects.open());
    ASSERT_EQ(attachSerialised(REGISTER_APPLICATION, nullptr), 0u);
    processInfo()->processType = WINDOW_PROCESS;
  }
  void TearDown() override { objects.close(); }
};
const auto* platformEnvironment = ::testing::AddGlobalTestEnvironment(new Platform);

std::string item(const char* code, const char* name) {
  WaitItem i{functionCode(code[0], code[1]), {}};
  memcpy(i.name, name, 8);
  return std::string(reinterpret_cast<const char*>(&i), sizeof i);
}

// A request item that no sender will ever match.
std::string quietItem(int n) {
  char name[9];
  snprintf(name, sizeof name, "QUIET%03d", n);
  return item("XY", name);
}

struct Answer {
  uint16_t result;
  ReturnCode retcode;
  ReturnCode servrc;
  std::string reply;
};

struct Call {
  const char* code;
  uint32_t window;
  uint32_t message = NOTIFY;
  std::string data;
  uint16_t parameterLength = 8;
  uint16_t replyRoom = 10;
};

Answer call(const Call& c) {
  CPRB block{};
  block.orvfunct = functionCode(c.code[0], c.code[1]);
  memcpy(block.orvserver, "HUB     ", 8);
  memset(block.orvresource_origin, ' ', 8);
  uint32_t parameter[2] = {c.window, c.message};
  char reply[16] = {};
  std::string data = c.data;
  block.orvqparml = c.parameterLength;
  block.orvqparm = parameter;
  block.orvqdatal = uint16_t(data.size());
  block.orvqdata = data.data();
  block.orvrdatal = c.replyRoom;
  block.orvrdata = reply;
  uint16_t result = RMTREQ32(&block, nullptr);
  return {result, block.orvretcode, block.orvservrc, std::string(reply, block.orvreplddlen)};
}

std::string counter(uint16_t value) { return std::string(reinterpret_cast<char*>(&value), 2); }

uint32_t procedure(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(winCreateWindow(procedure, &window), 0u);
  }
  void TearDown() override {
    winDestroyWindow(window);
  }
  uint32_t window = 0;
};

TEST_F(Notifications, OnlyAWindowProcessMayAsk) {
  processInfo()->processType = 2;
  for (const char* code : {"SP", "QE", "TP"}) {
    SCOPED_TRACE(code);
    Answer a = call({code, window, NOTIFY, quietItem(1)});
    EXPECT_EQ(a.result, apiResult(RC_P8));
    EXPECT_EQ(a.servrc, RC_P8);
  }
  processInfo()->processType = WINDOW_PROCESS;
}

TEST_F(Notifications, ChecksOfTheThreeFunctions) {
  uint32_t gone = 0;
  ASSERT_EQ(winCreateWindow(procedure, &gone), 0u);
  ASSERT_EQ(winDestroyWindow(gone), 0u);
  std::string one = quietItem(1);
  struct Case {
    const char* what;
    Call call;
    ReturnCode servrc;
    ReturnCode retcode = RC_OK;
  };
  const Case cases[] = {
      {"SP parameter 7 bytes", {"SP", window, NOTIFY, one, 7}, RESULT_PARAMETER_SHORT},
      {"SP no items", {"SP", window, NOTIFY, ""}, RC_P2},
      {"SP 15 bytes", {"SP", window, NOTIFY, one + "12345"}, RC_P2},
      {"SP 1,030 bytes", {"SP", window, NOTIFY, std::string(1030, 'x')}, RC_P2},
      {"SP window 0", {"SP", 0, NOTIFY, one}, RC_P4},
      {"SP window gone", {"SP", gone, NOTIFY, one}, RC_P4},
      {"QE reply area 9 bytes", {"QE", window, NOTIFY, counter(0), 8, 9}, RESULT_PARAMETER_SHORT},
      {"QE parameter 7 bytes", {"QE", window, NOTIFY, counter(0), 7}, RESULT_PARAMETER_SHORT},
      {"QE counter 1 byte", {"QE", window, NOTIFY, "x"}, RC_P2},
      {"QE no entry", {"QE", window, NOTIFY, counter(0)}, RC_P4},
      {"QE window gone", {"QE", gone, NOTIFY, counter(0)}, RC_P4},
      {"TP parameter 7 bytes", {"TP", window, NOTIFY, "", 7}, RESULT_PARAMETER_SHORT},
      {"TP 15 bytes", {"TP", window, NOTIFY, one + "12345"}, RC_OK, RC_P2},
      {"TP 1,030 bytes", {"TP", window, NOTIFY, std::string(1030, 'x')}, RC_P2},
      {"TP no entry", {"TP", window, NOTIFY, ""}, RC_P4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = call(c.call);
    EXPECT_EQ(a.servrc, c.servrc);
    EXPECT_EQ(a.retcode, c.retcode);
    EXPECT_EQ(a.result, apiResult(c.servrc | c.retcode));
    EXPECT_EQ(a.reply, "");
  }
}

}  // namespace
