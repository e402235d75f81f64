// The port driver against the simulated reader/encoder on a fake port: the initialisation
// on the line, commands of each kind, attention, and each failure with its result.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "orv/semaphores.h"
#include "stripe/mag_device.h"
#include "stripe/port_driver.h"
#include "tests/stripe/stripesim_fixture.h"

namespace {

constexpr uint32_t HANDLE = 16;  // unit 0

class PortDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORV_PDD_TICK_MS", "4", 1);  // the protocol's waits, scaled down
    setenv("ORV_COM1", sim.portPath.c_str(), 1);
  }
  void TearDown() override {
    PddClose(HANDLE);
    pddInjectLineErrors(0);
  }
  void open() {
    uint32_t handle = 0;
    ASSERT_EQ(PddOpen(1, 0, &handle), 0);
    ASSERT_EQ(handle, HANDLE);
  }
  // One command; the IOCtl's result, with the command record's in *result.
  uint16_t run(uint16_t word, std::vector<uint8_t>* received = nullptr, std::vector<uint8_t> send = {},
               uint16_t* result = nullptr, HEV event = 0) {
    DeviceCommand command{0xFFFF, word, event};
    uint8_t room[PDD_DATA_MAX] = {};
    DeviceTransfer transfer{uint16_t(received ? received->size() : 0), room, uint16_t(send.size()),
                            send.data()};
    uint16_t rc = PddDevIOCtl(&transfer, &command, PDD_COMMAND, 0x80, HANDLE);
    if (received) received->assign(room, room + transfer.capacity);
    if (result) *result = command.result;
    return rc;
  }

  StripeSimulator sim{testHomeDir()};
};

TEST_F(PortDriver, FirstOpenInitialisesEachUnitAndReportsKind600) {
  open();
  const std::vector<uint8_t> initialisation = {
      0xFF, 0xB0, 0xF2, 0xF2, 0xF1, 0xEF, 0xAA, 0x55, 0xF2, 0xE9, 0xFE, 0xFE, 0xF2, 0xF2,  // unit 0
      0xFF, 0xB1,                                                                        // absent
      0xFF, 0xB2};                                                                       // absent
  EXPECT_EQ(sim.hostBytes(), initialisation);
  uint16_t status[2] = {0xFFFF, 0xFFFF};
  ASSERT_EQ(PddDevIOCtl(nullptr, status, PDD_STATUS, 0x80, HANDLE), 0);
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(status[1], 0x600);
  uint32_t other = 0;
  EXPECT_EQ(PddOpen(2, 0, &other), 2) << "another port while this one is open";
  EXPECT_EQ(PddOpen(1, 2, &other), 2) << "an absent unit";
  EXPECT_EQ(PddClose(HANDLE), 0);
  std::vector<uint8_t> bytes = sim.hostBytes();
  const std::vector<uint8_t> goodbye = {0xB0, 0xF2, 0xB0, 0xF1, 0xB0, 0xDF, 0x00, 0xF2, 0xF2};
  ASSERT_GE(bytes.size(), goodbye.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - goodbye.size(), bytes.end()), goodbye);
}

TEST_F(PortDriver, StatusCommandReceivesThreeBytesAndSendCommandSendsItsData) {
  open();
  std::vector<uint8_t> status(3);
  uint16_t result = 0xFFFF;
  ASSERT_EQ(run(CMD_KIND_RECEIVE | 0xE9, &status, {}, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(status, (std::vector<uint8_t>{0x85, 0x60, 0x00}));
  std::vector<uint8_t> none(255);
  ASSERT_EQ(run(CMD_KIND_RECEIVE | 0xF7, &none), 0);
  EXPECT_EQ(none.front(), 0x8E) << "a card-less track ends after its zero bytes";
  EXPECT_LT(none.size(), 20u);
  EXPECT_EQ(run(CMD_KIND_SEND | 0xDF, nullptr, {0x20}), 0);
  std::vector<uint8_t> tooLong(PDD_DATA_MAX + 1, 1);
  EXPECT_EQ(run(CMD_KIND_SEND | 0xEB, nullptr, tooLong), 0xFF01);
}

TEST_F(PortDriver, AttentionSignalsTheArmedEventOnce) {
  open();
  HEV event = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &event, 0, 0), 0u);
  ASSERT_EQ(run(CMD_KIND_NONE | CMD_ARM | 0xF0, nullptr, {}, nullptr, event), 0);
  ASSERT_TRUE(sim.command("swipe - 1234 -"));
  EXPECT_EQ(DosWaitEventSem(event, 5000), 0u);
  // The unit is armed again but the driver's event is not: its attention is not passed on.
  ASSERT_EQ(run(CMD_KIND_NONE | 0xF0), 0);
  ASSERT_TRUE(sim.command("swipe"));
  std::vector<uint8_t> status(3);
  ASSERT_EQ(run(CMD_KIND_RECEIVE | 0xE9, &status), 0);  // the attention has been read by now
  uint32_t posts = 0;
  ASSERT_EQ(DosQueryEventSem(event, &posts), 0u);
  EXPECT_EQ(posts, 1u);
  std::vector<uint8_t> track(255);
  ASSERT_EQ(run(CMD_KIND_RECEIVE | 0xF7, &track), 0);
  EXPECT_EQ(track.front(), 0x85);
  DosCloseEventSem(event);
}

// An armed event that cannot be set (here one already closed) is a failed command, not a
// lost attention: result 19 for the command that was to signal it, or, for an attention
// outside any command, for the next command of the unit; then the unit is disarmed.
TEST_F(PortDriver, AnAttentionEventThatCannotBeSetGivesResult19) {
  open();
  HEV closed = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &closed, 0, 0), 0u);
  ASSERT_EQ(DosCloseEventSem(closed), 0u);
  struct Case {
    const char* what;
    const char* steer;  // what reaches the unit after it was armed
    uint16_t word;      // the command that meets the failure
  };
  const Case cases[] = {
      {"the end command asks for the event", "", CMD_KIND_NONE | CMD_SIGNAL | 0xF1},
      {"a card's attention", "swipe - 1234 -", CMD_KIND_RECEIVE | 0xE9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t result = 0xFFFF;
    ASSERT_EQ(run(CMD_KIND_NONE | CMD_ARM | 0xF0, nullptr, {}, &result, closed), 0);
    ASSERT_EQ(result, 0);
    // The unit sends its attention byte before it answers the steering command, so the
    // driver reads it before the next command's echo, whichever thread takes it.
    if (*c.steer) {
      ASSERT_TRUE(sim.command(c.steer));
    }
    std::vector<uint8_t> room(3);
    EXPECT_EQ(run(c.word, &room, {}, &result), 0xFF0C);
    EXPECT_EQ(result, 19);
    EXPECT_EQ(run(CMD_KIND_NONE | CMD_SIGNAL | 0xF1, nullptr, {}, &result), 0) << "disarmed, nothing left";
    EXPECT_EQ(result, 0);
  }
}

// Input that came with a line error is purged before the host sends its next byte, so the
// next command meets only its own answers: noise of 8 bytes would otherwise be 8
// unexpected answers to its address, one repeat too many.
TEST_F(PortDriver, NoiseWithALineErrorIsPurgedBeforeTheNextByteIsSent) {
  open();
  const size_t before = sim.hostBytes().size();
  ASSERT_TRUE(sim.command("noise 8"));
  uint16_t result = 0xFFFF;
  EXPECT_EQ(run(CMD_KIND_NONE | 0xF1, nullptr, {}, &result), 0);
  EXPECT_EQ(result, 0);
  std::vector<uint8_t> bytes = sim.hostBytes();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + long(before), bytes.end()), (std::vector<uint8_t>{0xB0, 0xF1}));
}

// A byte goes out only once the port's output queue is empty: while the unit's side shows a
// byte still waiting, the host sends nothing; the command then runs as any other, its wait
// not counted against the unit's answer.
TEST_F(PortDriver, NoByteIsSentWhileTheOutputQueueHoldsOne) {
  open();
  const size_t before = sim.hostBytes().size();
  ASSERT_TRUE(sim.command("outqueue 300"));
  uint16_t result = 0xFFFF;
  EXPECT_EQ(run(CMD_KIND_NONE | 0xF1, nullptr, {}, &result), 0);
  EXPECT_EQ(result, 0);
  std::string events;
  for (int i = 0; i < 500 && testLines(events = testReadFile(sim.eventsPath)).size() < 2; ++i) usleep(10000);
  const std::string count = std::to_string(before);
  EXPECT_EQ(testLines(events), (std::vector<std::string>{"held " + count, "empty " + count}))
      << "host bytes sent while the output queue held one";
  std::vector<uint8_t> bytes = sim.hostBytes();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + long(before), bytes.end()), (std::vector<uint8_t>{0xB0, 0xF1}));
}

// Each fault of the unit or the line, and each refused request, with its results.
TEST_F(PortDriver, FaultsAndRefusalsGiveTheirResults) {
  open();
  struct Case {
    const char* steer;     // simulator command, or "" for none
    int lineErrors;
    uint16_t word;
    uint16_t ioctl;
    uint16_t result;
  };
  const Case cases[] = {
      {"silence 3", 0, CMD_KIND_RECEIVE | 0xE9, 0xFF0C, 7},  // the answer stops after 0x85 0x60
      {"badsum", 0, CMD_KIND_RECEIVE | 0xE9, 0xFF0C, 7},
      {"repeat 8", 0, CMD_KIND_NONE | 0xF1, 0xFF0C, 7},
      {"repeat 7", 0, CMD_KIND_NONE | 0xF1, 0, 0},
      {"", 1, CMD_KIND_NONE | 0xF1, 0xFF0C, 7},  // the echo arrives with a parity error
      {"", 0, 0x500 | 0xF1, 0xFF0C, 19},  // an unknown transfer kind
  };
  for (const Case& c : cases) {
    if (*c.steer) {
      ASSERT_TRUE(sim.command(c.steer)) << c.steer;
    }
    pddInjectLineErrors(c.lineErrors);
    uint16_t result = 0xFFFF;
    std::vector<uint8_t> room(3);
    EXPECT_EQ(run(c.word, &room, {}, &result), c.ioctl) << c.steer << " " << c.word;
    EXPECT_EQ(result, c.result) << c.steer << " " << c.word;
    sim.command("silence -1");
  }
  uint16_t status[2];
  EXPECT_EQ(PddDevIOCtl(nullptr, status, 0x50, 0x80, HANDLE), 0xFF03);
  // A request that names another process than the opener's.
  RequestPacket forged{};
  forged.command = PDD_IOCTL;
  forged.category = 0x80;
  forged.function = PDD_STATUS;
  forged.parameter = status;
  forged.processId = uint32_t(getpid()) + 1;
  pddStrategy(0, forged);
  EXPECT_EQ(uint16_t(forged.status), PDD_ERROR | 1);
  forged.command = PDD_CLOSE;
  pddStrategy(0, forged);
  EXPECT_EQ(uint16_t(forged.status), PDD_ERROR | 1);
  forged.command = 7;
  pddStrategy(0, forged);
  EXPECT_EQ(uint16_t(forged.status), PDD_ERROR | 0x16);
  // The reset: the unit answers again, and its status is kept.
  DeviceCommand reset{0xFFFF, 0, 0};
  EXPECT_EQ(PddDevIOCtl(nullptr, &reset, PDD_RESET, 0x80, HANDLE), 0);
  EXPECT_EQ(uint16_t(reset.result), 0);
  ASSERT_EQ(PddDevIOCtl(nullptr, status, PDD_STATUS, 0x80, HANDLE), 0);
  EXPECT_EQ(status[1], 0x600);
}

TEST_F(PortDriver, AbsentUnitMakesTheFirstOpenCloseThePort) {
  ASSERT_TRUE(sim.command("absent"));
  uint32_t handle = 0;
  EXPECT_EQ(PddOpen(1, 0, &handle), 2);
  ASSERT_TRUE(sim.command("present"));
  EXPECT_EQ(PddOpen(1, 0, &handle), 0) << "the port was closed, so the next open starts again";
  uint16_t status[2] = {0xFFFF, 0xFFFF};
  ASSERT_EQ(PddDevIOCtl(nullptr, status, PDD_STATUS, 0x80, HANDLE), 0);
  EXPECT_EQ(status[1], 0x8600) << "the unit answered after it was marked absent";
}

// A unit that echoes its address but fails its initialisation is present: it opens, its
// commands are refused, and the device library makes of that its "device does not answer".
TEST_F(PortDriver, APresentUnitWhoseInitialisationFailedOpensAndRefusesItsCommands) {
  ASSERT_TRUE(sim.command("on 2 present"));  // a good unit 2 keeps the port open
  ASSERT_TRUE(sim.command("silence 2"));     // unit 0 echoes its address, then says nothing
  uint32_t handle = 0;
  ASSERT_EQ(PddOpen(1, 0, &handle), 0);
  EXPECT_EQ(handle, HANDLE);
  uint16_t status[2] = {0xFFFF, 0xFFFF};
  EXPECT_EQ(PddDevIOCtl(nullptr, status, PDD_STATUS, 0x80, HANDLE), 0xFF02);
  ASSERT_EQ(PddClose(HANDLE), 0);

  // The port was closed with the unit, so the open starts with the initialisation again.
  ASSERT_TRUE(sim.command("silence -1"));
  ASSERT_TRUE(sim.command("silence 2"));
  magUsePortDriver({PddOpen, PddDevIOCtl, PddClose});
  uint32_t mag = 0;
  EXPECT_EQ(MagOpenParms(&mag, 1, 1, 0), 1551);
  ASSERT_EQ(MagOpenParms(&mag, 1, 1, 1), 0) << "unit 2 answers";
  uint16_t config = 0;
  EXPECT_EQ(MagReadConfigStatus(mag, &config), 0);
  EXPECT_EQ(config, 0x66);
  EXPECT_EQ(MagClose(mag), 0);
}

}  // namespace
