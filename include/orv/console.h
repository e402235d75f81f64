/* Kbd, Vio, Mou and keyboard-monitor calls of ORVMAP on the process's virtual console:
 * input records in arrival order (fed by the terminal on standard input) and a screen
 * buffer of cells. Calls return TOPA codes. */
#ifndef ORV_CONSOLE_H
#define ORV_CONSOLE_H

#include "orv/abi.h"

// ---- Records the calls fill ----------------------------------------------------------

#pragma pack(push, 1)
// One key read by KbdCharIn (status 0 when a no-wait read found nothing).
typedef struct KeyRecord {
  uint8_t character;
  uint8_t scanCode;
  uint8_t status;
  uint8_t nationalShift;  // always 0
  uint16_t shiftState;
  uint32_t time;          // always 0
} KeyRecord;
ORV_STATIC_ASSERT(sizeof(KeyRecord) == 10, "KeyRecord size");
ORV_STATIC_ASSERT(offsetof(KeyRecord, scanCode) == 1, "KeyRecord scanCode");
ORV_STATIC_ASSERT(offsetof(KeyRecord, status) == 2, "KeyRecord status");
ORV_STATIC_ASSERT(offsetof(KeyRecord, nationalShift) == 3, "KeyRecord nationalShift");
ORV_STATIC_ASSERT(offsetof(KeyRecord, shiftState) == 4, "KeyRecord shiftState");
ORV_STATIC_ASSERT(offsetof(KeyRecord, time) == 6, "KeyRecord time");

// KbdSetStatus's record; only length and mask are read.
typedef struct KeyboardStatus {
  uint16_t length;  // must be 10
  uint16_t mask;
  uint16_t turnAround;
  uint16_t interim;
  uint16_t shiftState;
} KeyboardStatus;
ORV_STATIC_ASSERT(sizeof(KeyboardStatus) == 10, "KeyboardStatus size");
ORV_STATIC_ASSERT(offsetof(KeyboardStatus, mask) == 2, "KeyboardStatus mask");

// KbdXlate's record: scan code bit 7 marks a release. Offsets 12 to 17 are the caller's.
typedef struct KeyTranslation {
  uint8_t character;
  uint8_t scanCode;
  uint8_t status;
  uint8_t nationalShift;
  uint16_t shiftState;
  uint32_t time;
  uint16_t deviceFlags;
  uint16_t reserved[3];
} KeyTranslation;
ORV_STATIC_ASSERT(sizeof(KeyTranslation) == 18, "KeyTranslation size");
ORV_STATIC_ASSERT(offsetof(KeyTranslation, shiftState) == 4, "KeyTranslation shiftState");
ORV_STATIC_ASSERT(offsetof(KeyTranslation, time) == 6, "KeyTranslation time");
ORV_STATIC_ASSERT(offsetof(KeyTranslation, deviceFlags) == 10, "KeyTranslation deviceFlags");

// A key event as a keyboard monitor reads and writes it.
typedef struct MonitorPacket {
  uint16_t flags;
  uint8_t character;
  uint8_t scanCode;
  uint8_t status;  // 0x40 a key, 0 none
  uint8_t nationalShift;
  uint16_t shiftState;
  uint32_t time;
  uint16_t deviceFlags;  // 0 a key press
} MonitorPacket;
ORV_STATIC_ASSERT(sizeof(MonitorPacket) == 14, "MonitorPacket size");
ORV_STATIC_ASSERT(offsetof(MonitorPacket, character) == 2, "MonitorPacket character");
ORV_STATIC_ASSERT(offsetof(MonitorPacket, scanCode) == 3, "MonitorPacket scanCode");
ORV_STATIC_ASSERT(offsetof(MonitorPacket, status) == 4, "MonitorPacket status");
ORV_STATIC_ASSERT(offsetof(MonitorPacket, nationalShift) == 5, "MonitorPacket nationalShift");
ORV_STATIC_ASSERT(offsetof(MonitorPacket, shiftState) == 6, "MonitorPacket shiftState");
ORV_STATIC_ASSERT(offsetof(MonitorPacket, time) == 8, "MonitorPacket time");
ORV_STATIC_ASSERT(offsetof(MonitorPacket, deviceFlags) == 12, "MonitorPacket deviceFlags");

// VioGetConfig writes the adapter type only; 436 when the process has no standard output.
typedef struct VideoConfig {
  uint16_t length;
  uint16_t adapterType;  // 3
} VideoConfig;
ORV_STATIC_ASSERT(offsetof(VideoConfig, adapterType) == 2, "VideoConfig adapterType");

// VioGetMode writes the vertical resolution; VioSetMode reads columns and rows.
typedef struct VideoMode {
  uint16_t length;
  uint8_t type;
  uint8_t colors;
  uint16_t columns;
  uint16_t rows;
  uint16_t horizontalResolution;
  uint16_t verticalResolution;
} VideoMode;
ORV_STATIC_ASSERT(sizeof(VideoMode) == 12, "VideoMode size");
ORV_STATIC_ASSERT(offsetof(VideoMode, columns) == 4, "VideoMode columns");
ORV_STATIC_ASSERT(offsetof(VideoMode, rows) == 6, "VideoMode rows");
ORV_STATIC_ASSERT(offsetof(VideoMode, verticalResolution) == 10, "VideoMode verticalResolution");
#pragma pack(pop)

// Key record status values.
#define KEY_STATUS_NONE ((uint8_t)0)
#define KEY_STATUS_CHARACTER ((uint8_t)0x40)
#define KEY_STATUS_SHIFT ((uint8_t)0x41)
#define KEY_STATUS_EXTENDED ((uint8_t)0x42)

// Shift-state bits of the key records.
#define SHIFT_RIGHT_SHIFT ((uint16_t)0x0001)  // KbdXlate only
#define SHIFT_SHIFT ((uint16_t)0x0002)
#define SHIFT_CONTROL ((uint16_t)0x0004)
#define SHIFT_ALT ((uint16_t)0x0008)
#define SHIFT_SCROLL_LOCK_ON ((uint16_t)0x0010)
#define SHIFT_NUM_LOCK_ON ((uint16_t)0x0020)
#define SHIFT_CAPS_LOCK_ON ((uint16_t)0x0040)
#define SHIFT_INSERT_ON ((uint16_t)0x0080)
#define SHIFT_LEFT_CONTROL ((uint16_t)0x0100)
#define SHIFT_LEFT_ALT ((uint16_t)0x0200)
#define SHIFT_RIGHT_CONTROL ((uint16_t)0x0400)
#define SHIFT_RIGHT_ALT ((uint16_t)0x0800)
#define SHIFT_SCROLL_LOCK_DOWN ((uint16_t)0x1000)
#define SHIFT_NUM_LOCK_DOWN ((uint16_t)0x2000)
#define SHIFT_CAPS_LOCK_DOWN ((uint16_t)0x4000)
#define SHIFT_SYSREQ_DOWN ((uint16_t)0x8000)

#define KBD_WAIT ((uint16_t)0)
#define KBD_NOWAIT ((uint16_t)1)

ORV_BEGIN_DECLS
ORV_API uint32_t KbdCharIn(KeyRecord* key, uint16_t wait, uint16_t keyboard);
ORV_API uint32_t KbdPeek(KeyRecord* key, uint16_t keyboard);
ORV_API uint32_t KbdSetStatus(const KeyboardStatus* status, uint16_t keyboard);  // 376 bad length
ORV_API uint32_t KbdXlate(KeyTranslation* translation, uint16_t keyboard);

// Every Vio call but VioGetConfig needs the handle VioGetConfig remembers: 436 before it,
// 465 for a position outside the screen buffer or a size it cannot take.
ORV_API uint32_t VioGetConfig(uint16_t reserved, VideoConfig* config, uint16_t video);
ORV_API uint32_t VioGetMode(VideoMode* mode, uint16_t video);
ORV_API uint32_t VioSetMode(const VideoMode* mode, uint16_t video);
ORV_API uint32_t VioGetCurPos(uint16_t* row, uint16_t* column, uint16_t video);
ORV_API uint32_t VioSetCurPos(uint16_t row, uint16_t column, uint16_t video);
ORV_API uint32_t VioWrtCharStr(const char* text, uint16_t length, uint16_t row, uint16_t column,
                               uint16_t video);
ORV_API uint32_t VioWrtCharStrAtt(const char* text, uint16_t length, uint16_t row, uint16_t column,
                                  const uint8_t* attribute, uint16_t video);
ORV_API uint32_t VioWrtNChar(const char* character, uint16_t count, uint16_t row, uint16_t column,
                             uint16_t video);
// cell: the character, then its attribute.
ORV_API uint32_t VioWrtNCell(const uint8_t* cell, uint16_t count, uint16_t row, uint16_t column,
                             uint16_t video);
ORV_API uint32_t VioGetClickPos(uint16_t* row, uint16_t* column);

ORV_API uint32_t MouOpen(const char* driver, uint16_t* mouse);  // stub: 1
ORV_API uint32_t MouClose(uint16_t mouse);                      // stub: 1
// *count 1 when a mouse event was waiting (it is taken), else 0.
ORV_API uint32_t MouGetNumQueEl(uint16_t* count, uint16_t mouse);

ORV_API uint32_t DosMonOpen(const char* device, uint16_t* monitor);  // stub: 0
ORV_API uint32_t DosMonClose(uint16_t monitor);                      // stub: 0
ORV_API uint32_t DosMonReg(uint16_t monitor, uint8_t* input, uint8_t* output, uint16_t position,
                           uint16_t index);  // stub: 0
// *length must hold a whole packet (87 otherwise); it is set to the packet's size.
ORV_API uint32_t DosMonRead(uint8_t* monitor, uint16_t wait, MonitorPacket* packet, uint16_t* length);
ORV_API uint32_t DosMonWrite(uint8_t* monitor, const MonitorPacket* packet, uint16_t length);
ORV_END_DECLS

#endif
