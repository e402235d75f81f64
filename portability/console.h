// TOPA Kbd, Vio, Mou and keyboard-monitor calls on the process's virtual console: input
// records in arrival order (fed by the terminal on standard input, or consoleWriteInput)
// and a screen buffer of cells. Calls take the console's lock and return TOPA codes. The
// records and calls are the public ones (orv/console.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "orv/console.h"

// ---- The virtual console's records and its feed --------------------------------------

enum ConsoleEventType : uint16_t {
  CONSOLE_KEY_EVENT = 0x01,
  CONSOLE_MOUSE_EVENT = 0x02,
  CONSOLE_BUFFER_SIZE_EVENT = 0x04,
  CONSOLE_MENU_EVENT = 0x08,
  CONSOLE_FOCUS_EVENT = 0x10,
};

// Control-key state of an input record.
constexpr uint32_t CONSOLE_RIGHT_ALT = 0x0001;
constexpr uint32_t CONSOLE_LEFT_ALT = 0x0002;
constexpr uint32_t CONSOLE_RIGHT_CTRL = 0x0004;
constexpr uint32_t CONSOLE_LEFT_CTRL = 0x0008;
constexpr uint32_t CONSOLE_SHIFT = 0x0010;
constexpr uint32_t CONSOLE_NUM_LOCK = 0x0020;
constexpr uint32_t CONSOLE_SCROLL_LOCK = 0x0040;
constexpr uint32_t CONSOLE_CAPS_LOCK = 0x0080;
constexpr uint32_t CONSOLE_ENHANCED_KEY = 0x0100;

// Mouse buttons and event flags of an input record.
constexpr uint32_t CONSOLE_LEFT_BUTTON = 0x0001;
constexpr uint32_t CONSOLE_RIGHT_BUTTON = 0x0002;
constexpr uint32_t CONSOLE_MOUSE_MOVED = 0x0001;
constexpr uint32_t CONSOLE_DOUBLE_CLICK = 0x0002;
constexpr uint32_t CONSOLE_MOUSE_WHEELED = 0x0004;

// Input mode bits.
constexpr uint32_t CONSOLE_PROCESSED_INPUT = 0x0001;
constexpr uint32_t CONSOLE_LINE_INPUT = 0x0002;
constexpr uint32_t CONSOLE_ECHO_INPUT = 0x0004;
constexpr uint32_t CONSOLE_WINDOW_INPUT = 0x0008;
constexpr uint32_t CONSOLE_MOUSE_INPUT = 0x0010;

struct ConsoleInputRecord {
  ConsoleEventType type;
  // key events
  bool keyDown;
  uint16_t repeatCount;
  uint16_t virtualKey;
  uint16_t scanCode;
  uint8_t character;
  uint32_t controlKeyState;  // also of mouse events
  // mouse events
  int16_t column;
  int16_t row;
  uint32_t buttonState;
  uint32_t eventFlags;
};

// A key event as the console makes it (repeat count 1).
ORV_EXPORT ConsoleInputRecord consoleKey(bool down, uint16_t virtualKey, uint16_t scanCode, uint8_t character,
                              uint32_t controlKeyState);

// Appends records at the end of the input buffer and wakes a waiting read.
ORV_EXPORT void consoleWriteInput(const ConsoleInputRecord* records, size_t count);
// The records waiting now, in order, up to max; returns how many there are.
ORV_EXPORT size_t consolePeekInput(ConsoleInputRecord* records, size_t max);
ORV_EXPORT uint32_t consoleInputMode();
// Whether the terminal on standard input may feed the console (default: when there is
// one). Called before the first input call, false keeps the console to consoleWriteInput.
ORV_EXPORT void consoleUseTerminal(bool use);
// The screen buffer: size, and the cell at a position as character | attribute << 8
// (false outside the buffer).
ORV_EXPORT void consoleScreenSize(uint16_t* rows, uint16_t* columns);
ORV_EXPORT bool consoleCell(uint16_t row, uint16_t column, uint16_t* cell);

// Terminal bytes to input records: each key a key-down and a key-up record, each mouse
// report (SGR form) one mouse record. A sequence cut off at the end is left for the next
// call unless final is set. Returns the bytes consumed.
ORV_EXPORT size_t consoleDecodeTerminal(const uint8_t* bytes, size_t count, bool final,
                                        ConsoleInputRecord* out, size_t max, size_t* produced);
