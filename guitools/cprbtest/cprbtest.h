// CPRBTEST: composes a request block, sends it with RMTREQ32 to any server and shows the
// reply. cprbtestMain is the program's start-up list (the main window, its start-up box,
// its menu, the request dialog 501); the request call can be replaced for tests that need a
// reply no server gives. Call from the GUI thread, with a QApplication.
#pragma once
#include <cstdint>

#include "guitools/dialogs/guitypes.h"
#include "orv/requests.h"

constexpr const char* CPRBTEST_TOOL = "CPRBTEST";  // its help file's name
constexpr int MAIN_WINDOW = 100;
constexpr int REQUEST_DIALOG = 501;
constexpr int MAIN_MENU = 511;

// Main window commands.
enum : int {
  CMD_SEND_CPRBS = 101,
  CMD_EXIT = 102,
  CMD_FONTS = 201,
  CMD_HOST_935 = 202,
  CMD_HOST_1388 = 203,
  CMD_CONTENTS = 301,
  CMD_ABOUT = 302,
};

// Controls of dialog 501.
enum : int {
  ID_SERVER = 200,
  ID_FUNCTION = 201,
  ID_TIMEOUT = 202,
  ID_REQUEST_PARM_LENGTH = 203,
  ID_REQUEST_DATA_LENGTH = 204,
  ID_REPLY_PARM_LENGTH = 205,
  ID_REPLY_DATA_LENGTH = 206,
  ID_PC_ID = 207,
  ID_ELAPSED = 208,
  ID_REPLIED_PARM = 209,
  ID_REPLIED_DATA = 210,
  ID_HOST_CODE_PAGE = 120,
  ID_PC_CODE_PAGE = 121,
  ID_REQUEST_PARM = 250,
  ID_REQUEST_DATA = 251,
  ID_REPLY_PARM = 252,
  ID_REPLY_DATA = 253,
  ID_ROUTER_RC = 254,
  ID_SERVER_RC = 255,
  ID_SEND = 301,
  ID_CLOSE = 302,
  ID_REPLY_TO_REQUEST = 303,
  ID_HELP = 304,
  ID_ASCII = 305,
  ID_EBCDIC = 306,
  ID_HEX = 307,
};

using RequestCall = uint16_t (*)(CPRB* block, RequestControl* control);
// nullptr puts RMTREQ32 back.
void cprbtestSetRequestCall(RequestCall call);

OrvModule cprbtestModule();
// The program: argc/argv as main has them. Returns the exit code (1 when the main window
// could not be made).
int cprbtestMain(int argc, char** argv);
// The main window while the program runs, else none.
OrvWindow cprbtestMainWindow();
uint32_t cprbtestHostCodePage();
