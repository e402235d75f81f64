// Font objects: a marked heap record holding the description, made into a QFont on use.
#include "guitools/dialogs/fonts.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cmath>
#include <cstring>

// Stores font descriptions in heap records behind opaque handles and converts them to and from
// QFont. fontCreate stamps each record with FONT_MARK, and fontDescribe and fontDelete act only on
// a handle that carries it; fontQt reads through fontDescribe and so falls back to the application
// font when that refuses. The caller owns a created font until it passes it to fontDelete.
struct OrvFontTag {
  uint64_t mark;
  LogFont description;
};

namespace {
constexpr uint64_t FONT_MARK = 0x544e4f46564f5254ULL;
}

QString fontFaceName(const LogFont& d) {
  size_t n = strnlen(d.faceName, FACE_SIZE);
  return QString::fromUtf8(d.faceName, qsizetype(n));
}

void fontSetFaceName(LogFont* d, const QString& face) {
  std::memset(d->faceName, 0, FACE_SIZE);
  QByteArray utf8 = face.toUtf8();
  // Cut at a character's start so the field holds whole characters and its zero.
  qsizetype n = std::min<qsizetype>(utf8.size(), FACE_SIZE - 1);
  while (n > 0 && n < utf8.size() && (uint8_t(utf8[n]) & 0xC0) == 0x80) --n;
  // If a two-byte character occupies bytes 30 and 31, n has moved from 31 back to 30.
  std::memcpy(d->faceName, utf8.constData(), size_t(n));
}

OrvFont fontCreate(const LogFont& description) {
  auto* font = new OrvFontTag{FONT_MARK, description};
  return font;
}

void fontDelete(OrvFont font) {
  if (!font || font->mark != FONT_MARK) return;
  font->mark = 0;
  delete font;
}

bool fontDescribe(OrvFont font, LogFont* description) {
  if (!font || font->mark != FONT_MARK) return false;
  *description = font->description;
  return true;
}

QFont fontQt(OrvFont font) {
  LogFont d;
  if (!fontDescribe(font, &d)) return QGuiApplication::font();
  QFont f(fontFaceName(d));
  // The sign is dropped, and a height of 0 becomes 1 pixel.
  f.setPixelSize(std::max(1, std::abs(d.height)));
  f.setWeight(QFont::Weight(std::clamp(d.weight ? d.weight : 400, 1, 1000)));
  f.setItalic(d.italic != 0);
  f.setUnderline(d.underline != 0);
  f.setStrikeOut(d.strikeOut != 0);
  if ((d.pitchAndFamily & 3) == FIXED_PITCH) {
    f.setFixedPitch(true);
    f.setStyleHint(QFont::TypeWriter);
  }
  return f;
}

LogFont fontDescriptionOf(const QFont& font, double dpiY) {
  LogFont d{};
  // pointSizeF is -1 for a font sized in pixels, which is then converted to points. At 96 dpi, 10
  // points give a height of -13 and 16 pixels give -16.
  double points = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize() * 72.0 / dpiY;
  d.height = -int32_t(std::lround(points * dpiY / 72.0));
  d.weight = font.weight();
  d.italic = font.italic();
  d.pitchAndFamily = font.fixedPitch() ? FIXED_PITCH : VARIABLE_PITCH;
  d.charSet = 1;
  fontSetFaceName(&d, font.family());
  return d;
}

double windowDpiY(OrvWindow window) {
  auto* widget = reinterpret_cast<QWidget*>(window);
  if (widget) return widget->logicalDpiY();
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->logicalDotsPerInchY() : 96.0;
}
