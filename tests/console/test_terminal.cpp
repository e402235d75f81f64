// The terminal as the console's keyboard and mouse: the decoding of terminal bytes into
// input records, and keys typed on a real pseudo-terminal reaching a waiting key read in
// order, with the terminal raw while the program reads and given back at its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portability/console.h"
#include "tests/support/testenv.h"

namespace {

std::vector<ConsoleInputRecord> decode(const std::string& bytes, bool final, size_t* used = nullptr) {
  ConsoleInputRecord out[32];
  size_t produced = 0;
  size_t n = consoleDecodeTerminal(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), final, out, 32,
                                   &produced);
  if (used) *used = n;
  return std::vector<ConsoleInputRecord>(out, out + produced);
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  uint16_t vk;
  uint16_t scan;
  uint8_t ch;
  uint32_t keys;
};

TEST(TerminalDecode, EachKeyIsAPressAndARelease) {
  const uint32_t E = CONSOLE_ENHANCED_KEY, S = CONSOLE_SHIFT, A = CONSOLE_LEFT_ALT, C = CONSOLE_LEFT_CTRL;
  const DecodeCase cases[] = {
      {"letter", "q", 'Q', 16, 'q', 0},
      {"capital", "Q", 'Q', 16, 'Q', S},
      {"shifted digit", "@", '2', 3, '@', S},
      {"space", " ", 32, 57, ' ', 0},
      {"enter", "\r", 13, 28, 13, 0},
      {"backspace", "\x7f", 8, 14, 8, 0},
      {"tab", "\t", 9, 15, 9, 0},
      {"shift tab", "\x1b[Z", 9, 15, 9, S},
      {"ctrl letter", "\x01", 'A', 30, 1, C},
      {"alt letter", "\x1bx", 'X', 45, 'x', A},
      {"escape alone", "\x1b", 27, 1, 27, 0},
      {"up", "\x1b[A", 38, 72, 0, E},
      {"up in application mode", "\x1bOA", 38, 72, 0, E},
      {"shift right", "\x1b[1;2C", 39, 77, 0, E | S},
      {"ctrl alt home", "\x1b[1;7H", 36, 71, 0, E | A | C},
      {"insert", "\x1b[2~", 45, 82, 0, E},
      {"ctrl delete", "\x1b[3;5~", 46, 83, 0, E | C},
      {"page down", "\x1b[6~", 34, 81, 0, E},
      {"F1", "\x1bOP", 112, 59, 0, 0},
      {"shift F4", "\x1b[1;2S", 115, 62, 0, S},
      {"F5", "\x1b[15~", 116, 63, 0, 0},
      {"F11", "\x1b[23~", 122, 87, 0, 0},
      {"ctrl F12", "\x1b[24;5~", 123, 88, 0, C},
  };
  for (const DecodeCase& c : cases) {
    std::vector<ConsoleInputRecord> r = decode(c.bytes, true);
    ASSERT_EQ(r.size(), 2u) << c.name;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(r[i].type, CONSOLE_KEY_EVENT) << c.name;
      EXPECT_EQ(r[i].keyDown, i == 0) << c.name;
      EXPECT_EQ(r[i].virtualKey, c.vk) << c.name;
      EXPECT_EQ(r[i].scanCode, c.scan) << c.name;
      EXPECT_EQ(r[i].character, c.ch) << c.name;
      EXPECT_EQ(r[i].controlKeyState, c.keys) << c.name;
    }
  }
}

TEST(TerminalDecode, MouseReportsBecomeMouseRecords) {
  struct Case {
    const char* name;
    std::string bytes;
    int16_t row, column;
    uint32_t buttons, flags, keys;
  } cases[] = {
      {"left press", "\x1b[<0;10;4M", 3, 9, CONSOLE_LEFT_BUTTON, 0, 0},
      {"right press with ctrl", "\x1b[<18;1;1M", 0, 0, CONSOLE_RIGHT_BUTTON, 0, CONSOLE_LEFT_CTRL},
      {"release", "\x1b[<0;10;4m", 3, 9, 0, 0, 0},
      {"drag", "\x1b[<32;11;4M", 3, 10, CONSOLE_LEFT_BUTTON, CONSOLE_MOUSE_MOVED, 0},
      {"wheel", "\x1b[<64;2;2M", 1, 1, 0, CONSOLE_MOUSE_WHEELED, 0},
  };
  for (const Case& c : cases) {
    std::vector<ConsoleInputRecord> r = decode(c.bytes, true);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].type, CONSOLE_MOUSE_EVENT) << c.name;
    EXPECT_EQ(r[0].row, c.row) << c.name;
    EXPECT_EQ(r[0].column, c.column) << c.name;
    EXPECT_EQ(r[0].buttonState, c.buttons) << c.name;
    EXPECT_EQ(r[0].eventFlags, c.flags) << c.name;
    EXPECT_EQ(r[0].controlKeyState, c.keys) << c.name;
  }
}

TEST(TerminalDecode, ACutSequenceWaitsForTheRestUnlessInputEnds) {
  size_t used = 0;
  std::vector<ConsoleInputRecord> r = decode("ab\x1b[1;", false, &used);
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(r.size(), 4u);
  r = decode("\x1b", false, &used);
  EXPECT_EQ(used, 0u);
  EXPECT_TRUE(r.empty());
  r = decode("\x1b[1;", true, &used);
  EXPECT_EQ(used, 4u) << "at the end it is Alt-[ and the bytes after it";
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[0].character, '[');
  EXPECT_EQ(r[0].controlKeyState, CONSOLE_LEFT_ALT);
  r = decode("\x1b[99x" "z", true, &used);
  EXPECT_EQ(used, 6u) << "an unknown report is dropped whole";
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].character, 'z');
  std::string garbage = "\x1b[" + std::string(40, '1');
  r = decode(garbage, false, &used);
  EXPECT_GT(used, 0u) << "an endless sequence is not waited for";
}

std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

TEST(TerminalKeys, KeysTypedOnAPseudoTerminalReachAWaitingRead) {
  // Letters, a capital, ctrl-C (a key, not a signal, while the program reads), grey and
  // function keys with modifiers, Alt, Escape at the end of a burst, and a click.
  const std::string typed = std::string("aQ\x03") + "\x1b[A\x1b[1;5D\x1bOP\x1b[24;2~\x1bz" + "\x1b[<2;7;5M" + "x\x1b";
  const char* want[] = {
      "61 1e 40 0000",  // a
      "51 10 40 0002",  // Q
      "03 2e 40 0104",  // ctrl-C
      "e0 48 42 0000",  // up
      "e0 73 42 0104",  // ctrl-left
      "00 3b 42 0000",  // F1
      "00 88 42 0002",  // shift-F12
      "00 2c 40 0208",  // alt-z
      "e0 fe 42 0000",  // right click
      "78 2d 40 0000",  // x
      "1b 01 40 0000",  // escape
  };
  const size_t count = sizeof want / sizeof want[0];
  std::string out;
  ASSERT_EQ(testRun({testProgram("consoleprobe"), "pty", hex(typed), std::to_string(count)}, &out), 0) << out;
  std::vector<std::string> lines = testLines(out);
  ASSERT_EQ(lines.size(), count + 3) << out;
  EXPECT_EQ(lines[0], "raw 0 0 0");
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(lines[i + 1], want[i]) << i;
  EXPECT_EQ(lines[count + 1], "click 4 6");
  EXPECT_EQ(lines[count + 2], "restored 1");
}

TEST(TerminalKeys, ABurstLongerThanOneReadArrivesWhole) {
  std::string typed;
  for (int i = 0; i < 1500; ++i) typed += char('a' + i % 26);
  std::string out;
  ASSERT_EQ(testRun({testProgram("consoleprobe"), "pty", hex(typed), std::to_string(typed.size())}, &out), 0);
  std::vector<std::string> lines = testLines(out);
  ASSERT_EQ(lines.size(), typed.size() + 3);
  for (size_t i = 0; i < typed.size(); ++i) ASSERT_EQ(lines[i + 1].substr(0, 2), hex(typed.substr(i, 1))) << i;
}

// VioGetConfig needs somewhere to show the screen: without a standard output it answers 436.
TEST(TerminalOutput, VioGetConfigAnswers436WithoutAStandardOutput) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit;
  };
  const Case cases[] = {
      {"an output", {"vioconfig"}, 0},
      {"none", {"vioconfig", "closed"}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {testProgram("consoleprobe")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(testRun(argv), c.exit);
  }
}

// A read that waits for a key needs a terminal to come from: with none, or one that hangs
// up during the wait, it returns 6 and an empty key record instead of waiting for ever (the
// guard's time-out would end the probe with 124).
TEST(TerminalKeys, AWaitingReadWithoutATerminalReturns) {
  for (const char* kind : {"none", "hungup"}) {
    SCOPED_TRACE(kind);
    std::string out;
    EXPECT_EQ(testRun({"/usr/bin/timeout", "20", testProgram("consoleprobe"), "charin", kind}, &out), 0) << out;
    EXPECT_EQ(out, "charin 6 00 00\n");
  }
}

}  // namespace
