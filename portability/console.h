// TOPA Kbd, Vio, Mou and keyboard-monitor calls on the process's virtual console: input
// records in arrival order (fed by the terminal on standard input, or consoleWriteInput)
// and a screen buffer of cells. Calls take the console's lock and return TOPA codes.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"

// ---- Records the calls fill ----------------------------------------------------------

#pragma pack(push, 1)
// One key read by KbdCharIn (status 0 when a no-wait read found nothing).
struct KeyRecord {
  uint8_t character;
  uint8_t scanCode;
  uint8_t status;
  uint8_t nationalShift;  // always 0
  uint16_t shiftState;
  uint32_t time;          // always 0
};
static_assert(sizeof(KeyRecord) == 10);
static_assert(offsetof(KeyRecord, scanCode) == 1);
static_assert(offsetof(KeyRecord, status) == 2);
static_assert(offsetof(KeyRecord, nationalShift) == 3);
static_assert(offsetof(KeyRecord, shiftState) == 4);
static_assert(offsetof(KeyRecord, time) == 6);

// KbdSetStatus's record; only length and mask are read.
struct KeyboardStatus {
  uint16_t length;  // must be 10
  uint16_t mask;
  uint16_t turnAround;
  uint16_t interim;
  uint16_t shiftState;
};
static_assert(sizeof(KeyboardStatus) == 10);
static_assert(offsetof(KeyboardStatus, mask) == 2);

// KbdXlate's record: scan code bit 7 marks a release. Offsets 12 to 17 are the caller's.
struct KeyTranslation {
  uint8_t character;
  uint8_t scanCode;
  uint8_t status;
  uint8_t nationalShift;
  uint16_t shiftState;
  uint32_t time;
  uint16_t deviceFlags;
  uint16_t reserved[3];
};
static_assert(sizeof(KeyTranslation) == 18);
static_assert(offsetof(KeyTranslation, shiftState) == 4);
static_assert(offsetof(KeyTranslation, time) == 6);
static_assert(offsetof(KeyTranslation, deviceFlags) == 10);

// A key event as a keyboard monitor reads and writes it.
struct MonitorPacket {
  uint16_t flags;
  uint8_t character;
  uint8_t scanCode;
  uint8_t status;  // 0x40 a key, 0 none
  uint8_t nationalShift;
  uint16_t shiftState;
  uint32_t time;
  uint16_t deviceFlags;  // 0 a key press
};
static_assert(sizeof(MonitorPacket) == 14);
static_assert(offsetof(MonitorPacket, character) == 2);
static_assert(offsetof(MonitorPacket, scanCode) == 3);
static_assert(offsetof(MonitorPacket, status) == 4);
static_assert(offsetof(MonitorPacket, nationalShift) == 5);
static_assert(offsetof(MonitorPacket, shiftState) == 6);
static_assert(offsetof(MonitorPacket, time) == 8);
static_assert(offsetof(MonitorPacket, deviceFlags) == 12);

// VioGetConfig writes the adapter type only.
struct VideoConfig {
  uint16_t length;
  uint16_t adapterType;  // 3
};
static_assert(offsetof(VideoConfig, adapterType) == 2);

// VioGetMode writes the vertical resolution; VioSetMode reads columns and rows.
struct VideoMode {
  uint16_t length;
  uint8_t type;
  uint8_t colors;
  uint16_t columns;
  uint16_t rows;
  uint16_t horizontalResolution;
  uint16_t verticalResolution;
};
static_assert(sizeof(VideoMode) == 12);
static_assert(offsetof(VideoMode, columns) == 4);
static_assert(offsetof(VideoMode, rows) == 6);
static_assert(offsetof(VideoMode, verticalResolution) == 10);
#pragma pack(pop)

// Key record status values.
constexpr uint8_t KEY_STATUS_NONE = 0;
constexpr uint8_t KEY_STATUS_CHARACTER = 0x40;
constexpr uint8_t KEY_STATUS_SHIFT = 0x41;
constexpr uint8_t KEY_STATUS_EXTENDED = 0x42;

// Shift-state bits of the key records.
constexpr uint16_t SHIFT_RIGHT_SHIFT = 0x0001;  // KbdXlate only
constexpr uint16_t SHIFT_SHIFT = 0x0002;
constexpr uint16_t SHIFT_CONTROL = 0x0004;
constexpr uint16_t SHIFT_ALT = 0x0008;
constexpr uint16_t SHIFT_SCROLL_LOCK_ON = 0x0010;
constexpr uint16_t SHIFT_NUM_LOCK_ON = 0x0020;
constexpr uint16_t SHIFT_CAPS_LOCK_ON = 0x0040;
constexpr uint16_t SHIFT_INSERT_ON = 0x0080;
constexpr uint16_t SHIFT_LEFT_CONTROL = 0x0100;
constexpr uint16_t SHIFT_LEFT_ALT = 0x0200;
constexpr uint16_t SHIFT_RIGHT_CONTROL = 0x0400;
constexpr uint16_t SHIFT_RIGHT_ALT = 0x0800;
constexpr uint16_t SHIFT_SCROLL_LOCK_DOWN = 0x1000;
constexpr uint16_t SHIFT_NUM_LOCK_DOWN = 0x2000;
constexpr uint16_t SHIFT_CAPS_LOCK_DOWN = 0x4000;
constexpr uint16_t SHIFT_SYSREQ_DOWN = 0x8000;

constexpr uint16_t KBD_WAIT = 0;
constexpr uint16_t KBD_NOWAIT = 1;

extern "C" {
ORV_EXPORT uint32_t KbdCharIn(KeyRecord* key, uint16_t wait, uint16_t keyboard);
ORV_EXPORT uint32_t KbdPeek(KeyRecord* key, uint16_t keyboard);
ORV_EXPORT uint32_t KbdSetStatus(const KeyboardStatus* status, uint16_t keyboard);  // 376 bad length
ORV_EXPORT uint32_t KbdXlate(KeyTranslation* translation, uint16_t keyboard);

// Every Vio call but VioGetConfig needs the handle VioGetConfig remembers: 436 before it,
// 465 for a position outside the screen buffer or a size it cannot take.
ORV_EXPORT uint32_t VioGetConfig(uint16_t reserved, VideoConfig* config, uint16_t video);
ORV_EXPORT uint32_t VioGetMode(VideoMode* mode, uint16_t video);
ORV_EXPORT uint32_t VioSetMode(const VideoMode* mode, uint16_t video);
ORV_EXPORT uint32_t VioGetCurPos(uint16_t* row, uint16_t* column, uint16_t video);
ORV_EXPORT uint32_t VioSetCurPos(uint16_t row, uint16_t column, uint16_t video);
ORV_EXPORT uint32_t VioWrtCharStr(const char* text, uint16_t length, uint16_t row, uint16_t column,
                                  uint16_t video);
ORV_EXPORT uint32_t VioWrtCharStrAtt(const char* text, uint16_t length, uint16_t row, uint16_t column,
                                     const uint8_t* attribute, uint16_t video);
ORV_EXPORT uint32_t VioWrtNChar(const char* character, uint16_t count, uint16_t row, uint16_t column,
                                uint16_t video);
// cell: the character, then its attribute.
ORV_EXPORT uint32_t VioWrtNCell(const uint8_t* cell, uint16_t count, uint16_t row, uint16_t column,
                                uint16_t video);
ORV_EXPORT uint32_t VioGetClickPos(uint16_t* row, uint16_t* column);

ORV_EXPORT uint32_t MouOpen(const char* driver, uint16_t* mouse);  // stub: 1
ORV_EXPORT uint32_t MouClose(uint16_t mouse);                      // stub: 1
// *count 1 when a mouse event was waiting (it is taken), else 0.
ORV_EXPORT uint32_t MouGetNumQueEl(uint16_t* count, uint16_t mouse);

ORV_EXPORT uint32_t DosMonOpen(const char* device, uint16_t* monitor);  // stub: 0
ORV_EXPORT uint32_t DosMonClose(uint16_t monitor);                      // stub: 0
ORV_EXPORT uint32_t DosMonReg(uint16_t monitor, uint8_t* input, uint8_t* output, uint16_t position,
                              uint16_t index);  // stub: 0
// *length must hold a whole packet (87 otherwise); it is set to the packet's size.
ORV_EXPORT uint32_t DosMonRead(uint8_t* monitor, uint16_t wait, MonitorPacket* packet, uint16_t* length);
ORV_EXPORT uint32_t DosMonWrite(uint8_t* monitor, const MonitorPacket* packet, uint16_t length);
}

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
