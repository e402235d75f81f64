// The lines of the status list, from the "II" 'T' reply area.
#include <algorithm>
#include <cstring>

#include "guitools/orvinfo/orvinfo.h"
#include "runtime/server_status.h"

namespace {

// Zero bytes become spaces, so padding in a fixed-length field stays as width in the column.
QString field(const char* bytes, size_t length) {
  QString text = QString::fromLatin1(bytes, qsizetype(length));
  text.replace(QChar(0), QChar(' '));
  return text;
}

// Strings 3 to 8 name the platforms of the digits '4', '0', '1', '2', '3' and '5'.
QString platformName(char digit) {
  static const char DIGITS[] = "401235";
  const char* at = std::strchr(DIGITS, digit);
  // strchr also finds the terminating zero, so without the first test a zero digit would give
  // index 6 and string 9. A '1' sits at index 2 and gives string 5.
  if (!digit || !at) return QStringLiteral("???");
  return orvinfoText(3 + int(at - DIGITS));
}

}  // namespace

QStringList statusLines(const uint8_t* area, size_t replied) {
  QStringList lines;
  // The division drops an incomplete last entry: with 25-byte entries, 60 replied bytes give 2
  // lines.
  size_t entries = std::min(std::min(replied, STATUS_AREA) / sizeof(ServerStatusEntry), size_t(STATUS_ENTRIES));
  for (size_t i = 0; area && i < entries; ++i) {
    ServerStatusEntry e;
    // Copied out, so the area needs no alignment.
    std::memcpy(&e, area + i * sizeof e, sizeof e);
    if (e.kind == 0) continue;
    lines << QString(" %1\t%2\t%3\t%4\t%5\t%6\t%7")
                 .arg(orvinfoText(e.kind == 'L' ? 9 : 10), field(e.target, 8), field(e.name, 8),
                      field(e.workstationId, 2), platformName(e.platform), orvinfoText(e.state == 1 ? 11 : 12))
                 .arg(e.processId);
  }
  return lines;
}
