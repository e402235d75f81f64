// ORVINFO: the server status window. Shows the servers the workstation's supervisor knows
// ("II" 'T' to "HUB     "), refreshed by hand or on an interval; shows its dialog again in
// a chosen font; asks whether to close when the supervisor is gone. orvinfoMain is the
// program's start-up list. Call from the GUI thread, with a QApplication.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

#include "guitools/dialogs/guitypes.h"
#include "orv/requests.h"

constexpr const char* ORVINFO_TOOL = "ORVINFO";  // its help file's name
constexpr int STATUS_DIALOG = 101;
constexpr const char* STATUS_MENU = "IDR_ORVINFO_MENU";

enum : int {
  ID_HEADING_FIRST = 300,  // " Local Access" ... " PID": 300 to 306
  ID_HEADING_LAST = 306,
  ID_LIST = 410,
  CMD_EXIT = 200,
  CMD_REFRESH = 210,
  CMD_MANUAL = 211,
  CMD_AUTO_2 = 212,
  CMD_AUTO_5 = 213,
  CMD_AUTO_10 = 214,
  CMD_AUTO_30 = 215,
  CMD_FONTS = 220,
};

constexpr int STATUS_ENTRIES = 100;
constexpr size_t STATUS_AREA = 2500;  // 100 entries of 25 bytes
constexpr int SHOW_AGAIN = 99;

// The lines of the list for a reply area of which replied bytes were written: one per used
// entry, never reading past the area or the replied length.
QStringList statusLines(const uint8_t* area, size_t replied);

// The texts of the string table.
QString orvinfoText(int number);

using RequestCall = uint16_t (*)(CPRB* block, RequestControl* control);
// nullptr puts RMTREQ32 back.
void orvinfoSetRequestCall(RequestCall call);

OrvModule orvinfoModule();
// The program; returns its exit code (1 when it could not start).
int orvinfoMain();
// The status dialog while it is shown, else none.
OrvWindow orvinfoDialog();
// How often a question or warning has flashed the window so far, for tests.
unsigned orvinfoFlashCount();
