// The keyboard tables of the console calls: KbdCharIn's rows by virtual key, the US layout's
// rows by scan code (set 1) as the PC keyboard firmware reports them, and the virtual key of
// each scan code. Constant tables; any thread may read them.
#pragma once
#include <cstdint>

struct KeyPair {
  uint8_t scanCode;
  uint8_t character;
};

// The pairs of one key for the states normal, Alt, control and shift.
struct KeyRow {
  KeyPair normal;
  KeyPair alt;
  KeyPair control;
  KeyPair shift;
};

// KbdCharIn's row of a virtual key; enhanced chooses the grey row of the navigation keys.
// nullptr for a key whose console character and scan code stand as they are.
const KeyRow* charInRow(uint16_t virtualKey, bool enhanced);

// Scan codes 0 to 127 of the US layout; rows of keys with no code hold zeros.
const KeyRow& usLayoutRow(uint8_t scanCode);
// Whether caps lock (letters) or num lock (the pad's digits and point) inverts shift.
bool usLayoutIsLetter(uint8_t scanCode);
bool usLayoutIsPadDigit(uint8_t scanCode);
// The virtual key of a scan code (0 for none) and the scan code of a virtual key.
uint16_t usLayoutVirtualKey(uint8_t scanCode);
uint8_t usLayoutScanCode(uint16_t virtualKey);

// Virtual keys the console calls single out.
constexpr uint16_t VKEY_BACK = 8, VKEY_TAB = 9, VKEY_RETURN = 13, VKEY_SHIFT = 16, VKEY_CONTROL = 17,
                   VKEY_MENU = 18, VKEY_PAUSE = 19, VKEY_CAPITAL = 20, VKEY_ESCAPE = 27, VKEY_SPACE = 32,
                   VKEY_PRIOR = 33, VKEY_NEXT = 34, VKEY_END = 35, VKEY_HOME = 36, VKEY_LEFT = 37, VKEY_UP = 38,
                   VKEY_RIGHT = 39, VKEY_DOWN = 40, VKEY_SNAPSHOT = 44, VKEY_INSERT = 45, VKEY_DELETE = 46,
                   VKEY_F1 = 112, VKEY_F12 = 123, VKEY_NUMLOCK = 144, VKEY_SCROLL = 145;
