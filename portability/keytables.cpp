// Keyboard tables, built once at load from the compact descriptions below.
#include "portability/keytables.h"

#include <cstring>

namespace {

// Translates between virtual keys, scan codes and characters by lookup in two constant tables.
// makeCharIn fills the one that charInRow picks from by virtual key; makeUsLayout fills the one
// that the usLayout functions index by scan code, with virtual keys and letter flags in arrays
// parallel to the rows. Both are built during static initialization and not written afterwards, so
// the pointers and references handed out stay valid and need no lock.
constexpr uint8_t E0 = 0xE0;

// ---- KbdCharIn, by virtual key ----

struct CharInTables {
  KeyRow function[12];     // F1 to F12
  KeyRow navigation[2][10];  // [0] numeric pad, [1] enhanced; page up ... delete
  KeyRow pad[16];          // virtual keys 96 to 111
  KeyRow tab, printScreen, none;
};

// The index found here also selects the column in normal, alt, control and digit of makeCharIn, so
// these lists must keep one order: index 0 is virtual key 33, scan code 73 and pad digit 9.
constexpr uint16_t NAVIGATION_KEYS[10] = {33, 34, 35, 36, 37, 38, 39, 40, 45, 46};

CharInTables makeCharIn() {
  CharInTables t = {};
  t.tab = {{15, 9}, {165, 0}, {148, 0}, {15, 0}};
  t.printScreen = {{0, 0}, {0, 0}, {114, 0}, {0, 0}};
  for (uint8_t i = 0; i < 10; ++i)
    t.function[i] = {{uint8_t(59 + i), 0}, {uint8_t(104 + i), 0}, {uint8_t(94 + i), 0}, {uint8_t(84 + i), 0}};
  t.function[10] = {{133, 0}, {139, 0}, {137, 0}, {135, 0}};
  t.function[11] = {{134, 0}, {140, 0}, {138, 0}, {136, 0}};
  const uint8_t normal[10] = {73, 81, 79, 71, 75, 72, 77, 80, 82, 83};
  const uint8_t alt[10] = {153, 161, 159, 151, 155, 152, 157, 160, 162, 163};
  const uint8_t control[10] = {132, 118, 117, 119, 115, 141, 116, 145, 146, 147};
  const char digit[10] = {'9', '3', '1', '7', '4', '8', '6', '2', '0', '.'};
  for (int i = 0; i < 10; ++i) {
    KeyRow r = {{normal[i], E0}, {alt[i], uint8_t(i < 8 ? E0 : 0)}, {control[i], E0}, {normal[i], E0}};
    t.navigation[1][i] = r;
    // The enhanced row is stored first because the pad row differs from it only here: with shift,
    // virtual key 33 gives {73, '9'} on the pad and {73, 0xE0} on the enhanced key.
    r.shift = {normal[i], uint8_t(digit[i])};
    t.navigation[0][i] = r;
  }
  // Indexed by digit, not by place on the pad: digit 7 is virtual key 103, with scan code 71 and
  // control code 119.
  const uint8_t padScan[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
  const uint8_t padControl[10] = {146, 117, 145, 118, 115, 143, 116, 119, 141, 132};
  for (int i = 0; i < 10; ++i) {
    KeyPair d = {padScan[i], uint8_t('0' + i)};
    t.pad[i] = {d, {0, 0}, {padControl[i], 0}, d};
  }
  // * + separator - . /
  const uint8_t opScan[6] = {55, 78, 0, 74, 83, 224};
  const char opChar[6] = {'*', '+', 0, '-', '.', '/'};
  const uint8_t opAlt[6] = {55, 78, 0, 74, 0, 164};
  const uint8_t opControl[6] = {150, 144, 0, 142, 147, 149};
  for (int i = 0; i < 6; ++i) {
    KeyPair p = {opScan[i], uint8_t(opChar[i])};
    // Slot 10 + i is virtual key 106 + i, so the slash at i = 5 is 111. The separator at i = 2
    // gets zeros in all four pairs.
    t.pad[10 + i] = {p, {opAlt[i], 0}, {opControl[i], 0}, p};
  }
  return t;
}

const CharInTables charIn = makeCharIn();

// ---- US layout, by scan code (set 1) ----

struct UsLayout {
  KeyRow rows[128];
  uint16_t virtualKey[128];
  bool letter[128];
};

// Printable keys with a plain normal/shift pair: scan, normal, shift, control character
// (0 none), virtual key.
struct PrintableKey {
  uint8_t scan;
  char normal;
  char shift;
  uint8_t control;
  uint16_t virtualKey;
};

constexpr PrintableKey PRINTABLE[] = {
    {12, '-', '_', 0x1F, 0xBD}, {13, '=', '+', 0, 0xBB},    {26, '[', '{', 0x1B, 0xDB},
    {27, ']', '}', 0x1D, 0xDD}, {39, ';', ':', 0, 0xBA},    {40, '\'', '"', 0, 0xDE},
    {41, '`', '~', 0, 0xC0},    {43, '\\', '|', 0x1C, 0xDC}, {51, ',', '<', 0, 0xBC},
    {52, '.', '>', 0, 0xBE},    {53, '/', '?', 0, 0xBF},    {86, '\\', '|', 0x1C, 0xE2},
};

constexpr const char* LETTER_ROWS[3] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
constexpr uint8_t LETTER_ROW_START[3] = {16, 30, 44};
constexpr char DIGIT_ROW_SHIFT[10] = {'!', '@', '#', '$', '%', '^', '&', '*', '(', ')'};

UsLayout makeUsLayout() {
  UsLayout u = {};
  // Replaces the whole row, so changes to a single pair must come after the call for that scan
  // code. Letter flags are not touched.
  auto set = [&](uint8_t scan, KeyPair n, KeyPair a, KeyPair c, KeyPair s, uint16_t vk) {
    u.rows[scan] = {n, a, c, s};
    u.virtualKey[scan] = vk;
  };
  set(1, {1, 27}, {1, 0}, {1, 27}, {1, 27}, 27);
  for (uint8_t i = 0; i < 10; ++i) {  // '1' to '9', '0'
    uint8_t scan = uint8_t(2 + i);
    char normal = i < 9 ? char('1' + i) : '0';
    // Control yields nothing on the digit row except with 2 and 6.
    KeyPair control = {0, 0};
    if (normal == '2') control = {3, 0};
    if (normal == '6') control = {7, 0x1E};
    set(scan, {scan, uint8_t(normal)}, {uint8_t(0x78 + i), 0}, control, {scan, uint8_t(DIGIT_ROW_SHIFT[i])},
        uint16_t(normal));
  }
  // A control character of 0 clears the scan code too: control with ; gives {0, 0}, with [ it
  // gives {26, 0x1B}.
  for (const PrintableKey& k : PRINTABLE)
    set(k.scan, {k.scan, uint8_t(k.normal)}, {k.scan, 0}, {uint8_t(k.control ? k.scan : 0), k.control},
        {k.scan, uint8_t(k.shift)}, k.virtualKey);
  // Continues the Alt codes of the digit row, which end at 0x81 for '0'. This must follow the loop
  // above, which gave both keys their own scan codes for Alt.
  u.rows[13].alt = {0x83, 0};
  u.rows[12].alt = {0x82, 0};
  for (int r = 0; r < 3; ++r)
    for (uint8_t i = 0; LETTER_ROWS[r][i]; ++i) {
      // Letters of one row have consecutive scan codes: S, second in the row that starts at 30,
      // has 31, gives 's' (83 + 32 = 115) and, with control, 83 & 0x1F = 19.
      uint8_t scan = uint8_t(LETTER_ROW_START[r] + i);
      char upper = LETTER_ROWS[r][i];
      set(scan, {scan, uint8_t(upper + 32)}, {scan, 0}, {scan, uint8_t(upper & 0x1F)}, {scan, uint8_t(upper)},
          uint16_t(upper));
      u.letter[scan] = true;
    }
  set(14, {14, 8}, {14, 0}, {14, 0x7F}, {14, 8}, 8);
  set(15, {15, 9}, {0xA5, 0}, {0x94, 0}, {15, 0}, 9);
  set(28, {28, 13}, {28, 0}, {28, 10}, {28, 13}, 13);
  set(55, {55, '*'}, {55, 0}, {0x96, 0}, {55, '*'}, 0x6A);
  set(57, {57, ' '}, {57, ' '}, {57, ' '}, {57, ' '}, 32);
  for (uint8_t i = 0; i < 10; ++i)
    set(uint8_t(59 + i), {uint8_t(59 + i), 0}, {uint8_t(104 + i), 0}, {uint8_t(94 + i), 0},
        {uint8_t(84 + i), 0}, uint16_t(112 + i));
  set(87, {0x85, 0}, {0x8B, 0}, {0x89, 0}, {0x87, 0}, 122);
  set(88, {0x86, 0}, {0x8C, 0}, {0x8A, 0}, {0x88, 0}, 123);
  // The numeric pad: navigation without num lock, digits with it (the shift column).
  struct Pad {
    uint8_t scan;
    char digit;
    uint8_t control;
    uint16_t virtualKey;
  };
  const Pad pads[] = {{71, '7', 0x77, 36}, {72, '8', 0x8D, 38}, {73, '9', 0x84, 33}, {75, '4', 0x73, 37},
                      {76, '5', 0x8F, 12}, {77, '6', 0x74, 39}, {79, '1', 0x75, 35}, {80, '2', 0x91, 40},
                      {81, '3', 0x76, 34}, {82, '0', 0x92, 45}, {83, '.', 0x93, 46}};
  // The 5 key, scan code 76, has no navigation function: its normal pair is zero, while its shift
  // pair still holds 76 and '5'.
  for (const Pad& p : pads)
    set(p.scan, {uint8_t(p.scan == 76 ? 0 : p.scan), 0}, {0, 0}, {p.control, 0}, {p.scan, uint8_t(p.digit)},
        p.virtualKey);
  set(74, {74, '-'}, {74, 0}, {0x8E, 0}, {74, '-'}, 109);
  set(78, {78, '+'}, {78, 0}, {0x90, 0}, {78, '+'}, 107);
  // Shift and lock keys translate to nothing; their virtual keys still map.
  u.virtualKey[29] = 17;
  // Both shift keys map to 16, so usLayoutScanCode, which takes the lowest match, answers 42 for
  // it and not 54.
  u.virtualKey[42] = 16;
  u.virtualKey[54] = 16;
  u.virtualKey[56] = 18;
  u.virtualKey[58] = 20;
  u.virtualKey[69] = 144;
  u.virtualKey[70] = 145;
  u.virtualKey[84] = 44;
  return u;
}

const UsLayout usLayout = makeUsLayout();

}  // namespace

const KeyRow* charInRow(uint16_t virtualKey, bool enhanced) {
  if (virtualKey == VKEY_TAB) return &charIn.tab;
  if (virtualKey >= VKEY_F1 && virtualKey <= VKEY_F12) return &charIn.function[virtualKey - VKEY_F1];
  for (int i = 0; i < 10; ++i)
    if (NAVIGATION_KEYS[i] == virtualKey) return &charIn.navigation[enhanced ? 1 : 0][i];
  if (virtualKey == VKEY_SNAPSHOT) return &charIn.printScreen;
  // An all-zero row says that the key produces nothing, unlike nullptr below, which leaves the
  // key's own values standing.
  if (virtualKey >= 41 && virtualKey <= 43) return &charIn.none;
  if (virtualKey >= 96 && virtualKey <= 111) return &charIn.pad[virtualKey - 96];
  return nullptr;
}

// The mask keeps the index inside the 128 rows and drops the release bit, so 0x9E reads the row of
// 0x1E, the A key.
const KeyRow& usLayoutRow(uint8_t scanCode) { return usLayout.rows[scanCode & 0x7F]; }

bool usLayoutIsLetter(uint8_t scanCode) { return usLayout.letter[scanCode & 0x7F]; }

// The range 71 to 83 is the pad block; 74 and 78 are its minus and plus, which num lock does not
// affect.
bool usLayoutIsPadDigit(uint8_t scanCode) {
  uint8_t s = scanCode & 0x7F;
  return s >= 71 && s <= 83 && s != 74 && s != 78;
}

uint16_t usLayoutVirtualKey(uint8_t scanCode) { return usLayout.virtualKey[scanCode & 0x7F]; }

// Searches upward from 1, as 0 is the answer for no match. Pad digit keys are known here by their
// navigation virtual keys, so 45 finds 82 while 96 finds nothing.
uint8_t usLayoutScanCode(uint16_t virtualKey) {
  for (uint8_t s = 1; s < 128; ++s)
    if (usLayout.virtualKey[s] == virtualKey) return s;
  return 0;
}
