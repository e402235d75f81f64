// Keyboard monitors: packets read in the order the keys came, releases marked so that a
// monitor that writes every packet back passes the keys on unchanged, and what a written
// packet turns into for the keyboard calls.
#include <gtest/gtest.h>

#include <vector>

#include "portability/console.h"

namespace {

// Puts key records into the virtual console and takes them out by two routes, DosMonRead for
// packets and KbdCharIn for keys; DosMonWrite puts packets back in as keys. The input queue is
// shared by the tests of a process, so the fixture turns the terminal off and reads without
// waiting until a zero status shows the queue is empty. The tests depend on that, because they
// count what is left and take the next key read as their own.
class Monitors : public ::testing::Test {
 protected:
  void SetUp() override {
    consoleUseTerminal(false);
    KeyRecord k;
    do KbdCharIn(&k, KBD_NOWAIT, 0);
    while (k.status != 0);
  }
};

MonitorPacket readPacket() {
  MonitorPacket p = {};
  // The length goes in as the room in p and comes back as the bytes delivered. It is the full size
  // even when no packet waits; only a zero status tells that case apart.
  uint16_t length = sizeof p;
  EXPECT_EQ(DosMonRead(nullptr, 1, &p, &length), 0u);
  EXPECT_EQ(length, sizeof p);
  return p;
}

KeyRecord readKey() {
  KeyRecord k = {};
  EXPECT_EQ(KbdCharIn(&k, KBD_NOWAIT, 0), 0u);
  return k;
}

TEST_F(Monitors, AChainThatWritesEveryPacketBackPassesTheKeysOn) {
  ConsoleInputRecord click = {};
  click.type = CONSOLE_MOUSE_EVENT;
  click.buttonState = CONSOLE_LEFT_BUTTON;
  ConsoleInputRecord focus = {};
  focus.type = CONSOLE_FOCUS_EVENT;
  std::vector<ConsoleInputRecord> typed = {consoleKey(true, 'A', 30, 'a', 0), consoleKey(false, 'A', 30, 'a', 0), click,
                                           focus, consoleKey(true, 'B', 48, 'b', 0), consoleKey(false, 'B', 48, 'b', 0)};
  consoleWriteInput(typed.data(), typed.size());
  std::vector<MonitorPacket> packets;
  for (MonitorPacket p = readPacket(); p.status != 0; p = readPacket()) packets.push_back(p);
  ASSERT_EQ(packets.size(), 4u);
  const struct {
    uint8_t ch, scan;
    // Press and release carry the same character, scan code and status, so bit 0x40 in this field
    // is the one thing that tells them apart.
    uint16_t deviceFlags;
  } want[] = {{'a', 30, 0}, {'a', 30, 0x40}, {'b', 48, 0}, {'b', 48, 0x40}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(packets[i].character, want[i].ch) << i;
    EXPECT_EQ(packets[i].scanCode, want[i].scan) << i;
    EXPECT_EQ(packets[i].status, 0x40) << i;
    EXPECT_EQ(uint16_t(packets[i].deviceFlags), want[i].deviceFlags) << i;
  }
  ConsoleInputRecord left[4];
  ASSERT_EQ(consolePeekInput(left, 4), 1u) << "the click stays, the focus event is dropped";
  EXPECT_EQ(left[0].type, CONSOLE_MOUSE_EVENT);

  for (const MonitorPacket& p : packets) ASSERT_EQ(DosMonWrite(nullptr, &p, sizeof p), 0u);
  std::vector<std::pair<uint8_t, uint8_t>> keys;
  for (KeyRecord k = readKey(); k.status != 0; k = readKey()) keys.push_back({k.character, k.scanCode});
  // The click was still queued ahead of the written packets, so it is read first, as character
  // 0xE0 with scan code 255. The four packets then add two keys.
  std::vector<std::pair<uint8_t, uint8_t>> wantKeys = {{0xE0, 255}, {'a', 30}, {'b', 48}};
  EXPECT_EQ(keys, wantKeys) << "a written release is no second press";
}

TEST_F(Monitors, WrittenPacketsBecomeKeys) {
  struct Case {
    const char* name;
    uint8_t ch, scan;
    uint8_t wantChar, wantScan, wantStatus;
    // The packets set no shift state, so the expected bits follow from the scan code alone: 104
    // gives Alt, 103 Ctrl, 86 Shift and 63 none.
    uint16_t wantShift;
  } cases[] = {
      {"x", 'x', 45, 'x', 45, 0x40, 0},
      {"alt F1", 0, 104, 0, 104, 0x42, SHIFT_ALT | SHIFT_LEFT_ALT},
      {"ctrl F10", 0, 103, 0, 103, 0x42, SHIFT_CONTROL | SHIFT_LEFT_CONTROL},
      {"shift F3", 0, 86, 0, 86, 0x42, SHIFT_SHIFT},
      {"F5", 0, 63, 0, 63, 0x42, 0},
      {"enter", 13, 28, 13, 28, 0x40, 0},
  };
  for (const Case& c : cases) {
    MonitorPacket p = {};
    p.character = c.ch;
    p.scanCode = c.scan;
    p.status = 0x40;
    ASSERT_EQ(DosMonWrite(nullptr, &p, sizeof p), 0u) << c.name;
    KeyRecord k = readKey();
    EXPECT_EQ(k.character, c.wantChar) << c.name;
    EXPECT_EQ(k.scanCode, c.wantScan) << c.name;
    EXPECT_EQ(k.status, c.wantStatus) << c.name;
    EXPECT_EQ(uint16_t(k.shiftState), c.wantShift) << c.name;
  }
}

TEST_F(Monitors, PacketsThatAreNotKeysAndShortBuffersAreRefused) {
  MonitorPacket p = {};
  p.flags = 1;
  p.character = 'q';
  p.scanCode = 16;
  EXPECT_EQ(DosMonWrite(nullptr, &p, sizeof p), 0u);
  EXPECT_EQ(consolePeekInput(nullptr, 0), 0u) << "a packet with flags writes nothing";
  p.flags = 0;
  // The flags are cleared first, so the missing byte is the one reason left for the 87.
  EXPECT_EQ(DosMonWrite(nullptr, &p, sizeof p - 1), 87u);
  uint16_t length = sizeof p - 1;
  EXPECT_EQ(DosMonRead(nullptr, 1, &p, &length), 87u);
  // Set again because the call both reads and writes the length.
  length = sizeof p;
  EXPECT_EQ(DosMonRead(nullptr, 1, &p, &length), 0u);
  EXPECT_EQ(p.status, 0) << "nothing waiting";
}

}  // namespace
