// What the four sample programs share: the application (its main dialog 102 run modally, the
// program ending with it), the about item and dialog 100, F1 and right-click help through the
// help seam, the sign-on "IN" and sign-off "EJ" to "HUB     ", a fresh request block per
// request and the failure report that says which side failed. Everything runs on the GUI
// thread; a program keeps its own state in its dialog procedure's file.
#pragma once
#include <cstdint>
#include <vector>

#include <QString>

#include "guitools/dialogs/guitypes.h"
#include "orv/requests.h"

constexpr int SAMPLE_MAIN_DIALOG = 102;
constexpr int SAMPLE_ABOUT_DIALOG = 100;
constexpr int SAMPLE_ABOUT_ITEM = 16;   // the menu item that opens the about dialog
constexpr int SAMPLE_HELP_ITEM = 17;    // the menu item that opens the program's help
constexpr uint16_t SAMPLE_PARAMETER_LENGTH = 26;

struct SampleProgram {
  const char* name;   // "acctdesk": the help file's name and the about item's
  const char* title;  // the main dialog's and every message box's title
  std::vector<uint8_t> (*mainTemplate)();
  // The program's own messages; WM_INITDIALOG comes after the about item is in place.
  OrvDialogProc proc;
};

// Runs the program's main dialog modally and returns its end value.
intptr_t sampleRun(const SampleProgram& program);
// The program's main dialog while it runs, else null.
OrvWindow sampleMainDialog();
const SampleProgram* sampleProgram();

// A request of its own: a zeroed block with the function code, the server name and the
// 26-byte blank parameter as request and reply parameter. Request data must be writable.
struct SampleRequest {
  CPRB block;
  uint8_t parameter[SAMPLE_PARAMETER_LENGTH];
};
void sampleFill(SampleRequest* r, char first, char second, const char* server);
void sampleSetData(SampleRequest* r, void* data, uint16_t length);
void sampleSetReply(SampleRequest* r, void* area, uint16_t length);
// RMTREQ32 without request control; its 16-bit result.
uint16_t sampleSend(SampleRequest* r);
// For tests: the call sampleSend makes instead of RMTREQ32 (nullptr: RMTREQ32 again).
using SampleRequestCall = uint16_t (*)(CPRB* block, RequestControl* control);
void sampleSetRequestCall(SampleRequestCall call);

// Which server's text the failure report names for a server code.
enum class SampleServer { SUPERVISOR, SHARED_FILE, MSRE };
// After a result other than 0: the connect message for a platform failure, else the server's
// code in the text of the server that answered.
void sampleReportFailure(const CPRB& block, SampleServer server);
QString sampleFailureText(const CPRB& block, SampleServer server);
// A message box with OK and the program's title.
void sampleMessage(const QString& text);

// The sign-on; false after a failure, which has been reported. withParameter false sends it
// with all lengths 0.
bool sampleSignOn(bool withParameter);
// The sign-off; a failure shows "ZAVEL EJ Function failed".
void sampleSignOff(bool withParameter);
bool sampleRegistered();

// The list view control of the samples ("SysListView32"): columns with titles and widths in
// pixels, rows of texts. Its messages, sent with dlgSendItemMessage:
constexpr uint32_t LVM_GETITEMCOUNT = 0x1004;    // -> rows
constexpr uint32_t LVM_DELETEALLITEMS = 0x1009;
constexpr uint32_t LVM_INSERTITEM = 0x104D;      // lParam const QStringList*: a row at the end
constexpr uint32_t LVM_INSERTCOLUMN = 0x1061;    // wParam the width, lParam const QString*
constexpr uint32_t LVM_GETITEMTEXT = 0x1073;     // wParam makeWParam(row, column), lParam QString*
void sampleRegisterListView();
struct SampleColumn {
  const char* title;  // UTF-8
  int width;
};
void sampleListColumns(OrvWindow dialog, int id, const SampleColumn* columns, int count);
