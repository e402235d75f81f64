// Fonts of the dialog layer: the 60-byte font description the system stores (in the
// registry and in memory), fonts made from it, and their Qt form. A face name is UTF-8 in its
// 32-byte field and is read only up to the field's end. Call from the GUI thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include <QFont>
#include <QString>

#include "guitools/dialogs/guitypes.h"

constexpr size_t FACE_SIZE = 32;
constexpr uint8_t FIXED_PITCH = 1;
constexpr uint8_t VARIABLE_PITCH = 2;

#pragma pack(push, 1)
struct LogFont {
  int32_t height;  // negative: the character height in pixels
  int32_t width;
  int32_t escapement;
  int32_t orientation;
  int32_t weight;  // 400 normal, 700 bold
  uint8_t italic;
  uint8_t underline;
  uint8_t strikeOut;
  uint8_t charSet;
  uint8_t outPrecision;
  uint8_t clipPrecision;
  uint8_t quality;
  uint8_t pitchAndFamily;
  char faceName[FACE_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(LogFont) == 60);
static_assert(offsetof(LogFont, weight) == 16);
static_assert(offsetof(LogFont, faceName) == 28);

// The face name of a description, never reading past its field.
QString fontFaceName(const LogFont& description);
void fontSetFaceName(LogFont* description, const QString& face);

// A new font of the description; fontDelete frees it (no font is freed twice).
OrvFont fontCreate(const LogFont& description);
void fontDelete(OrvFont font);
// False when the handle is no font of ours.
bool fontDescribe(OrvFont font, LogFont* description);
QFont fontQt(OrvFont font);
LogFont fontDescriptionOf(const QFont& font, double dpiY);

// The vertical dots per inch of a window's screen (the primary screen without a window).
double windowDpiY(OrvWindow window);
