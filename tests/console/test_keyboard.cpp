// Keys and mouse clicks through the console calls: translation of injected input records
// into key records, the order in which reads and peeks see them, the insert toggle, shift
// reporting, clicks, and KbdXlate's translation of raw scan codes.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "portability/console.h"

namespace {

class Keyboard : public ::testing::Test {
 protected:
  // Each test starts on an empty console, also when the tests share one process.
  void SetUp() override {
    // The tests feed the console through injected records, so the terminal is switched off before
    // the first read.
    consoleUseTerminal(false);
    KeyRecord k;
    // Records can be left over from an earlier test: the one on dropped releases ends with a press
    // of B still queued. Reading goes on until a status of 0 reports that no key is left. This
    // does not put back the insert toggle or the shift reporting, so tests that change those must
    // allow for it.
    do KbdCharIn(&k, KBD_NOWAIT, 0);
    while (k.status != 0);  // a read takes every record it skips
  }
};

// All records go in with one call, so a test can lay out a mixed queue before anything reads it.
void inject(std::vector<ConsoleInputRecord> records) { consoleWriteInput(records.data(), records.size()); }

// The release stays queued after the press has been read, and the next read or peek has to pass
// over it.
void press(uint16_t vk, uint16_t scan, uint8_t ch, uint32_t keys = 0) {
  inject({consoleKey(true, vk, scan, ch, keys), consoleKey(false, vk, scan, ch, keys)});
}

// With no buttons and no flags the record stands for a button release; a click has a button set.
ConsoleInputRecord mouse(uint32_t buttons, uint32_t flags, int16_t row, int16_t column) {
  ConsoleInputRecord r = {};
  r.type = CONSOLE_MOUSE_EVENT;
  r.buttonState = buttons;
  r.eventFlags = flags;
  r.row = row;
  r.column = column;
  return r;
}

// An empty console is no error: the call still returns 0 and the status is 0. The record starts
// zeroed, so a failed call that writes nothing also looks empty and ends the loops that read until
// status 0.
KeyRecord readKey(uint16_t wait = KBD_NOWAIT) {
  KeyRecord k = {};
  EXPECT_EQ(KbdCharIn(&k, wait, 0), 0u);
  return k;
}

// The first fields describe the injected press and the want fields the record it must be read as.
struct KeyCase {
  const char* name;
  uint16_t vk;
  uint16_t scan;
  uint8_t ch;
  // These are the flags of the injected record, which use other bits than the shift state that is
  // reported back.
  uint32_t keys;
  uint8_t wantChar;
  uint8_t wantScan;
  // Bit 0x40 is set for each key in the table. F1 and others told by their scan code add 0x02,
  // giving 0x42, and pause adds 0x01, giving 0x41.
  uint8_t wantStatus;
  // Control and Alt report a common bit together with one for the side: left control gives 0x0004
  // + 0x0100 = 0x0104 and right control 0x0404. Left Alt gives 0x0208 and right Alt 0x0808.
  uint16_t wantShift;
};

TEST_F(Keyboard, KeysTranslateToTheirRecords) {
  // This flag separates the grey keys from the number pad, which share scan codes. Scan 72 with it
  // reads as character 0xE0, and without it as character 0.
  const uint32_t E = CONSOLE_ENHANCED_KEY;
  // Shift keys can replace the scan code: F1 goes from 59 to 84 with shift, F10 from 68 to 103
  // with control, and F12 from 88 to 140 with Alt. AltGr arrives as left control plus right Alt,
  // but must report 0x0808 with no control bits, and its '@' is dropped.
  const KeyCase cases[] = {
      {"a", 'A', 30, 'a', 0, 'a', 30, 0x40, 0},
      {"shift A", 'A', 30, 'A', CONSOLE_SHIFT, 'A', 30, 0x40, 0x0002},
      {"alt A", 'A', 30, 'a', CONSOLE_LEFT_ALT, 0, 30, 0x40, 0x0208},
      {"ctrl C", 'C', 46, 3, CONSOLE_LEFT_CTRL, 3, 46, 0x40, 0x0104},
      {"AltGr is Alt, not control", 'Q', 16, '@', CONSOLE_LEFT_CTRL | CONSOLE_RIGHT_ALT, 0, 16, 0x40, 0x0808},
      {"right ctrl", 'X', 45, 24, CONSOLE_RIGHT_CTRL, 24, 45, 0x40, 0x0404},
      {"F1", 112, 59, 0, 0, 0, 59, 0x42, 0},
      {"shift F1", 112, 59, 0, CONSOLE_SHIFT, 0, 84, 0x42, 0x0002},
      {"ctrl F10", 121, 68, 0, CONSOLE_LEFT_CTRL, 0, 103, 0x42, 0x0104},
      {"alt F12", 123, 88, 0, CONSOLE_LEFT_ALT, 0, 140, 0x42, 0x0208},
      {"tab", 9, 15, 9, 0, 9, 15, 0x40, 0},
      {"shift tab", 9, 15, 9, CONSOLE_SHIFT, 0, 15, 0x42, 0x0002},
      {"alt tab", 9, 15, 9, CONSOLE_LEFT_ALT, 0, 165, 0x42, 0x0208},
      {"grey up", 38, 72, 0, E, 0xE0, 72, 0x42, 0},
      {"grey up with ctrl", 38, 72, 0, E | CONSOLE_LEFT_CTRL, 0xE0, 141, 0x42, 0x0104},
      {"grey delete with alt", 46, 83, 0, E | CONSOLE_LEFT_ALT, 0, 163, 0x42, 0x0208},
      {"pad up", 38, 72, 0, 0, 0, 72, 0x42, 0},
      {"pad up with shift is a digit", 38, 72, 0, CONSOLE_SHIFT, '8', 72, 0x40, 0x0002},
      {"pad 5 with num lock", 101, 76, '5', CONSOLE_NUM_LOCK, '5', 76, 0x40, 0x0020},
      {"pad 5 with alt", 101, 76, '5', CONSOLE_LEFT_ALT | CONSOLE_NUM_LOCK, 0, 0, 0x42, 0x0228},
      {"pad slash", 111, 53, '/', E, '/', 224, 0x40, 0},
      {"pad point with ctrl", 110, 83, '.', CONSOLE_LEFT_CTRL, 0, 147, 0x42, 0x0104},
      {"print screen", 44, 55, 0, E, 0, 0, 0x42, 0x8000},
      {"print screen with ctrl", 44, 55, 0, E | CONSOLE_LEFT_CTRL, 0, 114, 0x42, 0x8104},
      {"caps lock on", 'B', 48, 'B', CONSOLE_CAPS_LOCK, 'B', 48, 0x40, 0x0040},
      {"e0 character off the grey keys", 0xDE, 40, 0xE0, 0, 0, 40, 0x42, 0},
      {"pause", 19, 69, 0, 0, 0, 0, 0x41, 0},
  };
  // One read per case is enough, since the read passes over the release that the case before it
  // left behind.
  for (const KeyCase& c : cases) {
    press(c.vk, c.scan, c.ch, c.keys);
    KeyRecord k = readKey();
    EXPECT_EQ(k.character, c.wantChar) << c.name;
    EXPECT_EQ(k.scanCode, c.wantScan) << c.name;
    EXPECT_EQ(k.status, c.wantStatus) << c.name;
    EXPECT_EQ(uint16_t(k.shiftState), c.wantShift) << c.name;
    EXPECT_EQ(k.nationalShift, 0) << c.name;
    EXPECT_EQ(uint32_t(k.time), 0u) << c.name;
  }
  // The last case has left its release in the queue, so this read meets a record but must report
  // no key.
  EXPECT_EQ(readKey().status, 0) << "key releases are not reported";
  EXPECT_EQ(consolePeekInput(nullptr, 0), 0u);
}

TEST_F(Keyboard, NoWaitOnAnEmptyConsoleReportsNothing) {
  KeyRecord k;
  // The filler makes sure that a status of 0 was written by the call and was not there beforehand.
  std::memset(&k, 0xAA, sizeof k);
  ASSERT_EQ(KbdCharIn(&k, KBD_NOWAIT, 0), 0u);
  EXPECT_EQ(k.status, 0);
  // A missing record is refused with 87, even though there is no key to deliver.
  EXPECT_EQ(KbdCharIn(nullptr, KBD_NOWAIT, 0), 87u);
}

TEST_F(Keyboard, FirstReadTakesTheInputModeAndAWaitingReadWakes) {
  KeyRecord k = readKey();
  EXPECT_EQ(k.status, 0);
  EXPECT_EQ(consoleInputMode(), CONSOLE_LINE_INPUT | CONSOLE_ECHO_INPUT | CONSOLE_MOUSE_INPUT);
  // The key comes from a second thread so that the waiting read can block first. If the thread is
  // quicker, the read finds the key already queued, and the result is the same.
  std::thread typist([] { press('Z', 44, 'z'); });
  k = readKey(KBD_WAIT);
  // The thread must be joined before it goes out of scope, or the program would be terminated.
  typist.join();
  EXPECT_EQ(k.character, 'z');
  EXPECT_EQ(k.scanCode, 44);
}

TEST_F(Keyboard, PeeksLeaveKeysAndClicksInTheirOrder) {
  // A click first, then keys: the peeks look past the click, the mouse peek takes only
  // the next click, and reads see the rest as they came.
  inject({mouse(CONSOLE_LEFT_BUTTON, 0, 3, 7), consoleKey(true, 'A', 30, 'a', 0), consoleKey(false, 'A', 30, 'a', 0),
          consoleKey(true, 'B', 48, 'b', 0), mouse(CONSOLE_RIGHT_BUTTON, 0, 1, 1), consoleKey(true, 'C', 46, 'c', 0)});
  KeyRecord peek = {};
  // Repeated peeks must give the same key, which shows that none of them takes it. A status of
  // 0x40 means the key a; the click in front of it would read as 0x42.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(KbdPeek(&peek, 0), 0u);
    EXPECT_EQ(peek.status, 0x40);
  }
  uint16_t count = 0;
  ASSERT_EQ(MouGetNumQueEl(&count, 0), 0u);
  EXPECT_EQ(count, 1);  // the left click, taken
  ASSERT_EQ(KbdPeek(&peek, 0), 0u);
  // Each read is noted as character and scan code, which is enough to tell clicks from keys.
  std::vector<std::pair<uint8_t, uint8_t>> got;
  for (KeyRecord k = readKey(); k.status != 0; k = readKey()) {
    got.push_back({k.character, k.scanCode});
    // After b has been read, the right click is next in the queue with c behind it. This peek
    // looks past the click to c and must leave the click for the following read.
    KbdPeek(&peek, 0);
  }
  // The left click is missing because the mouse peek took it. The right click appears as 0xE0 with
  // scan 254, between b and c where it was injected.
  std::vector<std::pair<uint8_t, uint8_t>> want = {{'a', 30}, {'b', 48}, {0xE0, 254}, {'c', 46}};
  EXPECT_EQ(got, want);
  ASSERT_EQ(KbdPeek(&peek, 0), 0u);
  EXPECT_EQ(peek.status, 0);
  ASSERT_EQ(MouGetNumQueEl(&count, 0), 0u);
  EXPECT_EQ(count, 0);
}

TEST_F(Keyboard, PeekDropsReleasesAndOtherEventsBeforeTheFirstPress) {
  ConsoleInputRecord focus = {};
  focus.type = CONSOLE_FOCUS_EVENT;
  // The release of A and the first focus event lie before the press of B, and the second focus
  // event lies behind it. The peek may remove just the two in front.
  inject({consoleKey(false, 'A', 30, 'a', 0), focus, consoleKey(true, 'B', 48, 'b', 0), focus});
  KeyRecord peek = {};
  ASSERT_EQ(KbdPeek(&peek, 0), 0u);
  EXPECT_EQ(peek.status, 0x40);
  // There is room for all four injected records, so a count of 2 means that two were dropped, not
  // that the array was full.
  ConsoleInputRecord left[4];
  ASSERT_EQ(consolePeekInput(left, 4), 2u);
  EXPECT_EQ(left[0].virtualKey, 'B');
  EXPECT_EQ(left[1].type, CONSOLE_FOCUS_EVENT);
}

TEST_F(Keyboard, InsertFlipsTheInsertBit) {
  const uint32_t E = CONSOLE_ENHANCED_KEY;
  press('A', 30, 'a');
  // The later checks are relative to this value, so the test also holds if the toggle was already
  // on when it began.
  uint16_t before = readKey().shiftState;  // off in a fresh process
  press(45, 82, 0, E);
  uint16_t on = before ^ SHIFT_INSERT_ON;
  EXPECT_EQ(uint16_t(readKey().shiftState), on);
  press('A', 30, 'a');
  EXPECT_EQ(uint16_t(readKey().shiftState), on) << "the toggle shows on every key";
  // With insert off at the start, the states run off, on, on, off, on. This key causes the fourth:
  // it types '0' but has scan code 82 like the insert key, so it flips the bit back. That is why
  // the digit is expected with the first state plus num lock.
  press(96, 82, '0', CONSOLE_NUM_LOCK);
  KeyRecord digit = readKey();
  EXPECT_EQ(digit.character, '0');
  EXPECT_EQ(uint16_t(digit.shiftState), before | SHIFT_NUM_LOCK_ON) << "the pad's 0 is scan 82 too";
  press(45, 82, 0, E);
  EXPECT_EQ(uint16_t(readKey().shiftState), on);
}

TEST_F(Keyboard, ClicksAreKeysAndGiveTheirPosition) {
  // Three of the six records count as clicks. The wheel record has the left button set as well, so
  // the event flags must be looked at and not just the buttons.
  inject({mouse(0, CONSOLE_MOUSE_MOVED, 2, 2), mouse(CONSOLE_LEFT_BUTTON, CONSOLE_DOUBLE_CLICK, 5, 12),
          mouse(0, 0, 5, 12), mouse(CONSOLE_LEFT_BUTTON, 0, 1, 2), mouse(CONSOLE_RIGHT_BUTTON, 0, 9, 40),
          mouse(CONSOLE_LEFT_BUTTON, CONSOLE_MOUSE_WHEELED, 0, 0)});
  // A single left click has scan 255, while a right click or a double click has 254.
  struct Click {
    uint8_t scan;
    uint16_t row, column;
  } want[] = {{254, 5, 12}, {255, 1, 2}, {254, 9, 40}};
  // The position belongs to the click read last, so it has to be fetched before the next read.
  for (const Click& w : want) {
    KeyRecord k = readKey();
    EXPECT_EQ(k.character, 0xE0);
    EXPECT_EQ(k.scanCode, w.scan);
    EXPECT_EQ(k.status, 0x42);
    uint16_t row = 0, column = 0;
    ASSERT_EQ(VioGetClickPos(&row, &column), 0u);
    EXPECT_EQ(row, w.row);
    EXPECT_EQ(column, w.column);
  }
  EXPECT_EQ(readKey().status, 0) << "moves, releases and wheels are skipped";
}

TEST_F(Keyboard, ShiftKeysAreReportedOnlyWhileAsked) {
  // The first value is the length, and 9 is one short of what is accepted. The refused call must
  // not put the mask into effect, which the first round of keys confirms.
  KeyboardStatus status = {9, 0x104, 0, 0, 0};
  EXPECT_EQ(KbdSetStatus(&status, 0), 376u);
  // The round is shift down, shift up, caps lock down and then a. The letter carries no shift
  // flags, so its own shift state is 0 even after caps lock.
  auto shiftKeys = [] {
    inject({consoleKey(true, 16, 42, 0, CONSOLE_SHIFT), consoleKey(false, 16, 42, 0, 0),
            consoleKey(true, 20, 58, 0, CONSOLE_CAPS_LOCK), consoleKey(true, 'A', 30, 'a', 0)});
  };
  shiftKeys();
  EXPECT_EQ(readKey().character, 'a') << "shift keys skipped before they are asked for";
  status.length = 10;
  ASSERT_EQ(KbdSetStatus(&status, 0), 0u);
  shiftKeys();
  std::vector<std::pair<uint8_t, uint16_t>> got;
  for (KeyRecord k = readKey(); k.status != 0; k = readKey()) got.push_back({k.status, uint16_t(k.shiftState)});
  // While asked for, shift keys come with status 0x41, and the release of shift is reported too,
  // with its bit cleared. Caps lock shows both that the lock is on and that the key is down.
  std::vector<std::pair<uint8_t, uint16_t>> want = {
      {0x41, SHIFT_SHIFT}, {0x41, 0}, {0x41, SHIFT_CAPS_LOCK_ON | SHIFT_CAPS_LOCK_DOWN}, {0x40, 0}};
  EXPECT_EQ(got, want);
  // Leaving 0x004 out of the mask ends the reporting. It also keeps shift reports out of later
  // tests in the same process.
  status.mask = 0x100;
  ASSERT_EQ(KbdSetStatus(&status, 0), 0u);
  shiftKeys();
  EXPECT_EQ(readKey().character, 'a');
}

// The shift state goes in and comes out changed, so each case gives the state before the key and
// the one expected after it. Bit 0x80 of the scan code marks a release.
struct XlateCase {
  const char* name;
  uint8_t scan;
  uint16_t shiftIn;
  uint8_t wantChar;
  uint8_t wantScan;
  uint16_t wantShift;
  // A translated key gives 0, a key without a code 0x3F, and a shift or lock key 0x07. A release
  // adds 0x40, so letting go of control gives 0x47.
  uint16_t wantFlags;
};

TEST_F(Keyboard, XlateTranslatesScanCodesOfTheUsLayout) {
  // Caps lock shows how the state is carried along. Pressing it turns 0 into 0x4040, the lock bit
  // 0x0040 plus the held bit 0x4000. A repeat with 0x4000 set changes nothing, and the release
  // leaves 0x0040. Num lock pressed while on goes from 0x0020 to 0x2000: the lock is cleared and
  // the key is held. Caps lock and shift together cancel out for letters.
  const XlateCase cases[] = {
      {"a", 30, 0, 'a', 30, 0, 0},
      {"shift a", 30, 0x0002, 'A', 30, 0x0002, 0},
      {"right shift a", 30, 0x0001, 'A', 30, 0x0001, 0},
      {"caps lock a", 30, 0x0040, 'A', 30, 0x0040, 0},
      {"caps lock and shift a", 30, 0x0042, 'a', 30, 0x0042, 0},
      {"caps lock leaves digits", 3, 0x0040, '2', 3, 0x0040, 0},
      {"ctrl c", 46, 0x0100, 3, 46, 0x0104, 0},
      {"alt c", 46, 0x0200, 0, 46, 0x0208, 0},
      {"alt 1", 2, 0x0200, 0, 0x78, 0x0208, 0},
      {"shift 2", 3, 0x0002, '@', 3, 0x0002, 0},
      {"enter", 28, 0, 13, 28, 0, 0},
      {"F1 with shift", 59, 0x0002, 0, 84, 0x0002, 0},
      {"F11 with ctrl", 87, 0x0100, 0, 0x89, 0x0104, 0},
      {"pad 7", 71, 0, 0, 71, 0, 0},
      {"pad 7 with num lock", 71, 0x0020, '7', 71, 0x0020, 0},
      {"pad 7 with num lock and shift", 71, 0x0022, 0, 71, 0x0022, 0},
      {"pad minus", 74, 0x0020, '-', 74, 0x0020, 0},
      {"release of a", 30 | 0x80, 0, 'a', 30, 0, 0x40},
      {"a key with no code", 0x7E, 0, 0, 0, 0, 0x3F},
      {"left control down", 29, 0, 0, 0, 0x0104, 0x07},
      {"left control up", 29 | 0x80, 0x0104, 0, 0, 0, 0x47},
      {"alt down keeps right alt", 56, 0x0800, 0, 0, 0x0A08, 0x07},
      {"caps lock down flips the lock", 58, 0, 0, 0, 0x4040, 0x07},
      {"caps lock held does not flip again", 58, 0x4040, 0, 0, 0x4040, 0x07},
      {"caps lock up", 58 | 0x80, 0x4040, 0, 0, 0x0040, 0x47},
      {"num lock down turns it off", 69, 0x0020, 0, 0, 0x2000, 0x07},
      {"scroll lock down", 70, 0, 0, 0, 0x1010, 0x07},
  };
  for (const XlateCase& c : cases) {
    KeyTranslation t = {};
    t.scanCode = c.scan;
    t.shiftState = c.shiftIn;
    // The marker must come back unchanged, which shows that the translation leaves this field
    // alone.
    t.reserved[0] = 0x1234;
    ASSERT_EQ(KbdXlate(&t, 0), 0u) << c.name;
    EXPECT_EQ(t.character, c.wantChar) << c.name;
    EXPECT_EQ(t.scanCode, c.wantScan) << c.name;
    // The common control and Alt bits are derived from the side bits: ctrl c goes in with 0x0100
    // and comes out with 0x0104.
    EXPECT_EQ(uint16_t(t.shiftState), c.wantShift) << c.name;
    EXPECT_EQ(uint16_t(t.deviceFlags), c.wantFlags) << c.name;
    EXPECT_EQ(uint16_t(t.reserved[0]), 0x1234) << c.name;
  }
}

}  // namespace
