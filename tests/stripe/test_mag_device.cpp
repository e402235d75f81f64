// The device library over the port driver and the simulated reader/encoder: opening, the
// read machine in both operation modes, the encode with its verify, abort and close.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>
#include <vector>

#include "stripe/mag_device.h"
#include "stripe/port_driver.h"
#include "tests/stripe/stripesim_fixture.h"

namespace {

// Runs the Mag calls end to end: a call passes through the port driver to a simulated unit whose
// swipes and faults the test steers, and the test then checks result codes, records, error
// counters or the bytes on the line. Calls that wait for a card run on a second thread, while the
// test thread swipes, aborts or closes. Each test has its own simulator and one open handle; a
// test that closes the handle opens it again, so that TearDown has one to close.
class MagDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tick and the path for COM1 must be in the environment before the open that makes the
    // driver use them.
    setenv("ORV_PDD_TICK_MS", "4", 1);
    setenv("ORV_COM1", sim.portPath.c_str(), 1);
    magUsePortDriver({PddOpen, PddDevIOCtl, PddClose});
    ASSERT_EQ(MagOpenParms(&handle, 1, 1, 0), 0);
  }
  void TearDown() override { MagClose(handle); }

  struct Read {
    uint16_t rc;
    std::vector<uint8_t> records;
  };
  // A read that waits for its card: the unit is armed (0xF0), so an abort or close finds it.
  std::future<Read> startWaitingRead(uint16_t flags) {
    // Taken before the read starts: a count taken later could already include the 0xF0, and the
    // wait for a newer one would time out.
    const size_t before = sim.hostBytes().size();
    std::future<Read> read = startRead(flags);
    EXPECT_TRUE(sim.waitForLastHostByte(before, 0xF0)) << "the read never armed the unit";
    return read;
  }
  std::future<Read> startRead(uint16_t flags, uint16_t capacity = 252) {
    // The arguments are captured by copy because this method returns while the thread still needs
    // them.
    return std::async(std::launch::async, [=, this] {
      std::vector<uint8_t> buffer(capacity);
      // The length goes in as the room and comes back as the bytes filled, so the resize below
      // leaves just the returned records, none after an abort.
      uint16_t length = capacity;
      uint16_t rc = MagReadData(handle, flags, buffer.data(), &length);
      buffer.resize(length);
      return Read{rc, buffer};
    });
  }
  // Swipes until the waiting call has taken the card (the unit sees a card only when armed).
  template <typename T>
  T swipeUntilDone(std::future<T>& call, const std::string& card) {
    // 500 swipes with a 20 ms wait after each give the call at least 10 s before the test fails.
    for (int i = 0; i < 500; ++i) {
      sim.command(card);
      if (call.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return call.get();
    }
    ADD_FAILURE() << "the call never ended";
    return call.get();
  }
  std::vector<uint8_t> errors() {
    uint8_t counters[10] = {};
    // Goes in as the room for counters and comes back as 6, the number in use. Reading does not
    // clear them, so tests can compare a count across several reads.
    uint8_t length = 10;
    EXPECT_EQ(MagReadErrorStats(handle, counters, &length), 0);
    EXPECT_EQ(length, 6);
    return std::vector<uint8_t>(counters, counters + 6);
  }

  // As a member it is running before SetUp and ends after TearDown, so the unit is still there for
  // the last MagClose.
  StripeSimulator sim{testHomeDir()};
  uint32_t handle = 0;
};

// A record starts with the count of the bytes after it: track number, start sentinel, four digits
// and end sentinel make 7.
const std::vector<uint8_t> kDigits = {7, 2, 0x0B, 1, 2, 3, 4, 0x0F};

TEST_F(MagDevice, OpenChecksItsValuesAndReportsTheTracksOfKind600) {
  uint32_t other = 0;
  // Each set has one value out of range: port 0, port 256, mode 3, options 2.
  for (auto [port, mode, options] : {std::tuple{0, 1, 0}, {256, 1, 0}, {1, 3, 0}, {1, 1, 2}})
    EXPECT_EQ(MagOpenParms(&other, uint16_t(port), uint16_t(mode), uint16_t(options)), 1555) << port;
  uint16_t config = 0;
  ASSERT_EQ(MagReadConfigStatus(handle, &config), 0);
  // The high half holds the tracks that can be read, the low half those that can be written; 4 + 2
  // gives 6 in each.
  EXPECT_EQ(config, 0x66) << "tracks 4 and 2, read and write";
  uint8_t blocks[30];
  uint8_t length = 30;
  ASSERT_EQ(MagReadDevParms(handle, blocks, &length), 0);
  // Three blocks of 8 bytes, so the second track's block starts at byte 8.
  EXPECT_EQ(length, 24);
  EXPECT_EQ(blocks[8 + 6], 0) << "kind 0x600 records the second track once";
  EXPECT_EQ(blocks[8 + 7], 6);
  EXPECT_EQ(MagAbort(handle), 0) << "nothing waits";
  EXPECT_EQ(MagClose(handle + 1), 1540);
  // Bits of the status low byte do not pass for track bits.
  ASSERT_EQ(MagClose(handle), 0);
  ASSERT_TRUE(sim.command("lowbyte 77"));
  ASSERT_EQ(MagOpenParms(&handle, 1, 1, 0), 0);
  ASSERT_EQ(MagReadConfigStatus(handle, &config), 0);
  EXPECT_EQ(config, 0x66);
  ASSERT_TRUE(sim.command("kind 200"));
  ASSERT_EQ(MagClose(handle), 0);
  ASSERT_EQ(MagOpenParms(&handle, 1, 1, 0), 0);
  ASSERT_EQ(MagReadConfigStatus(handle, &config), 0);
  EXPECT_EQ(config, 0x60) << "kind 0x200 reads tracks 4 and 2 and writes none";
}

TEST_F(MagDevice, ReadOfASwipedCardGivesItsTracks) {
  auto read = startRead(0x2);
  Read r = swipeUntilDone(read, "swipe - 1234 -");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.records, kDigits);
  uint8_t tiny[3];
  uint16_t length = 3;
  // No card is swiped here, so this refusal and the next must come without waiting for one.
  EXPECT_EQ(MagReadData(handle, 0x2, tiny, &length), 1548);
  length = 10;
  EXPECT_EQ(MagReadData(handle, 0x1, tiny, &length), 1542) << "kind 0x600 cannot read track 1";
}

TEST_F(MagDevice, DamagedTrackIsReportedInMode1AndWaitedForAgainInMode0) {
  ASSERT_EQ(MagSetOperationMode(handle, 1), 0);
  auto read = startRead(0x6);
  Read r = swipeUntilDone(read, "swipe ! 1234 -");
  EXPECT_EQ(r.rc, 0);
  // The damaged track 4 gives a record of one byte, its number with 0x80 added; the good track 2
  // follows in full.
  std::vector<uint8_t> expected = {1, 0x84};
  expected.insert(expected.end(), kDigits.begin(), kDigits.end());
  EXPECT_EQ(r.records, expected);
  EXPECT_EQ(errors()[0], 1);

  ASSERT_EQ(MagSetOperationMode(handle, 0), 0);
  auto again = startRead(0x6);
  // The damaged card is read, counted, and waited for again.
  for (int i = 0; i < 500 && errors()[0] < 2; ++i) {
    sim.command("swipe ! 1234 -");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(errors()[0], 2);
  // The count went from 1 to 2, yet the call has not returned: in mode 0 a damaged track does not
  // end the read.
  EXPECT_EQ(again.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  Read good = swipeUntilDone(again, "swipe ABC 1234 -");
  EXPECT_EQ(good.rc, 0);
  // Byte 1 is the first record's track number, here 4 without the damage bit.
  EXPECT_EQ(good.records[1], 4);
  auto noRetry = startRead(0x6 | MAG_NO_RETRY);
  // Without the retry even mode 0 ends at the first damaged card, with an error.
  EXPECT_EQ(swipeUntilDone(noRetry, "swipe ! 1234 -").rc, 1552);
}

TEST_F(MagDevice, AbortAndCloseEndTheWaitingRead) {
  auto read = startWaitingRead(0x2);
  EXPECT_EQ(MagAbort(handle), 0);
  Read r = read.get();
  EXPECT_EQ(r.rc, 1550);
  EXPECT_TRUE(r.records.empty());
  auto closed = startWaitingRead(0x2);
  EXPECT_EQ(MagClose(handle), 0);
  EXPECT_EQ(closed.get().rc, 1550);
  EXPECT_EQ(MagOpenParms(&handle, 1, 1, 0), 0) << "the device opens again";
}

TEST_F(MagDevice, EncodeIsVerifiedAndRepeatedAfterAFailedWrite) {
  // The count 5 covers the track number and four digits; the sentinels are not given, and appear
  // only in the record read back.
  const std::vector<uint8_t> input = {5, 2, 5, 6, 7, 8};
  ASSERT_TRUE(sim.command("writefail"));
  auto encode = std::async(std::launch::async, [&] { return MagEncodeData(handle, uint16_t(input.size()), input.data()); });
  EXPECT_EQ(swipeUntilDone(encode, "swipe"), 0);
  EXPECT_EQ(errors()[4], 1) << "the failed write of track 2 is counted";
  auto read = startRead(0x2);
  // A bare "swipe" passes the card as the encode left it.
  Read r = swipeUntilDone(read, "swipe");
  EXPECT_EQ(r.records, (std::vector<uint8_t>{7, 2, 0x0B, 5, 6, 7, 8, 0x0F}));
  // A count of 79 is the track number and 78 characters, one more than the 77 the second track
  // holds.
  std::vector<uint8_t> tooLong = {79, 2};
  tooLong.resize(81, 1);
  EXPECT_EQ(MagEncodeData(handle, uint16_t(tooLong.size()), tooLong.data()), 1544);
  std::vector<uint8_t> cut = {9, 2, 1, 2};
  EXPECT_EQ(MagEncodeData(handle, uint16_t(cut.size()), cut.data()), 1544) << "a count past the data";
  std::vector<uint8_t> track1 = {2, 1, 3};
  EXPECT_EQ(MagEncodeData(handle, uint16_t(track1.size()), track1.data()), 1543);
}

// Refused encode data still opens and ends the operation on the line: the indicator, the
// end command and the indicator again.
TEST_F(MagDevice, RefusedEncodeDataEndsTheOperationItOpened) {
  // The unit's address 0xB0 goes before each command. The whole tail is compared, so arming the
  // unit with 0xF0 would fail the test.
  const std::vector<uint8_t> ended = {0xB0, 0xDF, 0x00, 0xF2, 0xF2, 0xB0, 0xF1, 0xB0, 0xDF, 0x00, 0xF2, 0xF2};
  // In turn: a count past the data, a track number 3, and track 1, which this kind of unit cannot
  // write.
  const std::vector<std::vector<uint8_t>> refused = {{9, 2, 1, 2}, {2, 3, 1}, {2, 1, 3}};
  for (const std::vector<uint8_t>& data : refused) {
    size_t before = sim.hostBytes().size();
    EXPECT_NE(MagEncodeData(handle, uint16_t(data.size()), data.data()), 0);
    std::vector<uint8_t> bytes = sim.hostBytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + long(before), bytes.end()), ended) << int(data[1]);
  }
}

}  // namespace
