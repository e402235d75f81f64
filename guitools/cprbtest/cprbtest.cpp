// CPRBTEST's main window, its menu and the request dialog 501.
#include "guitools/cprbtest/cprbtest.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPalette>
#include <cstring>
#include <memory>
#include <new>

#include "guitools/codepage/pccodepage.h"
#include "guitools/cprbtest/cprbfields.h"
#include "guitools/databox/databox.h"
#include "guitools/dialogs/dialogs.h"
#include "guitools/dialogs/dlgtemplate.h"
#include "guitools/dialogs/fonts.h"
#include "guitools/help/helpseam.h"
#include "guitools/orvutils/orvutils.h"

namespace {

// Runs a window program that sends a hand-composed request block and shows what comes back.
// cprbtestMain settles the code pages, creates the main window and runs a local event loop until
// endProgram quits it; mainProc opens the request dialog from the menu. requestProc keeps a
// RequestState from WM_INITDIALOG to WM_DESTROY, which owns the four areas the block points to. A
// send checks the fields, fetches the request bytes from the boxes, makes the call and writes the
// reply back. Code pages and font are kept at file level, so they outlive one dialog and apply to
// the next.
constexpr uint32_t HELP_CONTENTS = 0;
constexpr uint32_t EDIT = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr uint32_t LABEL = WS_CHILD | WS_VISIBLE | SS_LEFT;
constexpr uint32_t SHOWN = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_SUNKEN | SS_NOPREFIX;
constexpr uint32_t BUTTON = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
constexpr uint32_t BOX = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP;

RequestCall requestCall = RMTREQ32;
OrvModule module = nullptr;
OrvWindow mainWindow = nullptr;
// Owned here: whoever replaces it deletes the old font, and cprbtestMain deletes the last one on
// both of its ways out.
OrvFont dialogFont = nullptr;
uint32_t pcCodePage = DEFAULT_PC_CODE_PAGE;
uint32_t hostCodePage = 500;
QEventLoop* mainLoop = nullptr;
// Set by mainProc during WM_INITDIALOG, whose return value does not carry a failure; cprbtestMain
// reads it once the create call is back.
bool creationFailed = false;

struct LengthField {
  int id;
  uint16_t fallback;
  int box;  // the byte-buffer control whose capacity follows the field, or 0
};
// The order request parm, request data, reply parm, reply data is shared with BOXES, with the
// arrays of RequestState, openRequest and send, and with the four area titles from
// TEXT_REQUEST_PARM on. Reordering one means reordering all of them.
const LengthField LENGTH_FIELDS[] = {
    {ID_REQUEST_PARM_LENGTH, 26, ID_REQUEST_PARM},
    {ID_REQUEST_DATA_LENGTH, 0, ID_REQUEST_DATA},
    {ID_REPLY_PARM_LENGTH, 26, 0},
    {ID_REPLY_DATA_LENGTH, 0, 0},
};
const int BOXES[] = {ID_REQUEST_PARM, ID_REQUEST_DATA, ID_REPLY_PARM, ID_REPLY_DATA};

// Every control with a help context; the context is the control's number.
const int HELP_CONTROLS[] = {ID_SERVER, ID_FUNCTION, ID_TIMEOUT, ID_REQUEST_PARM_LENGTH, ID_REQUEST_DATA_LENGTH,
                             ID_REPLY_PARM_LENGTH, ID_REPLY_DATA_LENGTH, ID_PC_ID, ID_ELAPSED, ID_REPLIED_PARM,
                             ID_REPLIED_DATA, ID_HOST_CODE_PAGE, ID_PC_CODE_PAGE, ID_REQUEST_PARM, ID_REQUEST_DATA,
                             ID_REPLY_PARM, ID_REPLY_DATA, ID_ROUTER_RC, ID_SERVER_RC, ID_SEND, ID_CLOSE,
                             ID_REPLY_TO_REQUEST, ID_HELP, ID_ASCII, ID_EBCDIC, ID_HEX};

std::vector<uint8_t> mainWindowTemplate() {
  DialogDescription d;
  d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_SETFONT;
  d.cx = 216;
  d.cy = 108;
  d.menu = templateOrdinal(MAIN_MENU);
  d.title = templateText(cprbText(TEXT_TITLE).toStdU16String());
  return templateBuild(d);
}

std::vector<MenuItem> mainMenu() {
  return {
      {u"&File", 0, 0, {{u"Send &CPRBs", CMD_SEND_CPRBS, 0, {}}, {u"", 0, MENU_SEPARATOR, {}}, {u"&Exit", CMD_EXIT, 0, {}}}},
      {u"&Options",
       0,
       0,
       {{u"&Fonts...", CMD_FONTS, 0, {}},
        {u"Host Code Page &935", CMD_HOST_935, MENU_RADIO, {}},
        {u"Host Code Page &1388", CMD_HOST_1388, MENU_RADIO, {}}}},
      {u"&Help", 0, 0, {{u"&Contents", CMD_CONTENTS, 0, {}}, {u"&About...", CMD_ABOUT, 0, {}}}},
  };
}

std::vector<uint8_t> requestTemplate() {
  DialogDescription d;
  d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  d.cx = 412;
  d.cy = 272;
  d.title = templateText(u"System Verification Program - Send CPRBs");
  auto label = [](const char16_t* text, int16_t x, int16_t y, int16_t cx) {
    return dialogItem(CLASS_STATIC, text, 0xFFFF, x, y, cx, 9, LABEL);
  };
  // WS_GROUP on the Ascii button and again on the first box after the three radio buttons marks
  // those buttons as one group, so a new item put between them would join it.
  d.items = {
      label(u"Server Name", 6, 8, 50),
      dialogItem(CLASS_EDIT, u"", ID_SERVER, 58, 6, 46, 12, EDIT | WS_GROUP),
      label(u"Function", 112, 8, 34),
      dialogItem(CLASS_EDIT, u"", ID_FUNCTION, 148, 6, 36, 12, EDIT),
      label(u"Time Out", 192, 8, 34),
      dialogItem(CLASS_EDIT, u"0", ID_TIMEOUT, 228, 6, 28, 12, EDIT | ES_NUMBER),
      label(u"PC Code Page", 266, 8, 64),
      dialogItem(CLASS_STATIC, u"", ID_PC_CODE_PAGE, 332, 7, 30, 10, SHOWN),
      label(u"Host Code Page", 266, 20, 64),
      dialogItem(CLASS_STATIC, u"", ID_HOST_CODE_PAGE, 332, 19, 30, 10, SHOWN),
      label(u"Request Parm Length", 6, 26, 84),
      dialogItem(CLASS_EDIT, u"", ID_REQUEST_PARM_LENGTH, 92, 24, 30, 12, EDIT),
      label(u"Request Data Length", 130, 26, 84),
      dialogItem(CLASS_EDIT, u"", ID_REQUEST_DATA_LENGTH, 216, 24, 30, 12, EDIT),
      label(u"Reply Parm Length", 6, 42, 84),
      dialogItem(CLASS_EDIT, u"", ID_REPLY_PARM_LENGTH, 92, 40, 30, 12, EDIT),
      label(u"Reply Data Length", 130, 42, 84),
      dialogItem(CLASS_EDIT, u"", ID_REPLY_DATA_LENGTH, 216, 40, 30, 12, EDIT),
      dialogItem(CLASS_BUTTON, u"View", 0xFFFF, 266, 32, 140, 24, WS_CHILD | WS_VISIBLE | BS_GROUPBOX),
      dialogItem(CLASS_BUTTON, u"Ascii", ID_ASCII, 272, 42, 40, 10, BUTTON | WS_GROUP | BS_AUTORADIOBUTTON),
      dialogItem(CLASS_BUTTON, u"Ebcdic", ID_EBCDIC, 316, 42, 44, 10, BUTTON | BS_AUTORADIOBUTTON),
      dialogItem(CLASS_BUTTON, u"Hex", ID_HEX, 364, 42, 38, 10, BUTTON | BS_AUTORADIOBUTTON),
      dialogItem(u"ORV_DATABOX", u"", ID_REQUEST_PARM, 6, 60, 197, 62, BOX | WS_GROUP),
      dialogItem(u"ORV_DATABOX", u"", ID_REQUEST_DATA, 209, 60, 197, 62, BOX),
      dialogItem(u"ORV_DATABOX", u"", ID_REPLY_PARM, 6, 128, 197, 62, BOX | ES_READONLY),
      dialogItem(u"ORV_DATABOX", u"", ID_REPLY_DATA, 209, 128, 197, 62, BOX | ES_READONLY),
      label(u"Router Return Code", 6, 198, 76),
      dialogItem(CLASS_STATIC, u"", ID_ROUTER_RC, 84, 196, 50, 20, SHOWN),
      label(u"Server Return Code", 6, 222, 76),
      dialogItem(CLASS_STATIC, u"", ID_SERVER_RC, 84, 220, 50, 20, SHOWN),
      label(u"PC Identifier", 144, 198, 60),
      dialogItem(CLASS_STATIC, u"", ID_PC_ID, 206, 197, 30, 10, SHOWN),
      label(u"Elapsed Time", 144, 212, 60),
      dialogItem(CLASS_STATIC, u"", ID_ELAPSED, 206, 211, 50, 10, SHOWN),
      label(u"Replied Parm Length", 262, 198, 84),
      dialogItem(CLASS_STATIC, u"", ID_REPLIED_PARM, 348, 197, 30, 10, SHOWN),
      label(u"Replied Data Length", 262, 212, 84),
      dialogItem(CLASS_STATIC, u"", ID_REPLIED_DATA, 348, 211, 30, 10, SHOWN),
      dialogItem(CLASS_BUTTON, u"&Send", ID_SEND, 6, 250, 60, 16, BUTTON | WS_GROUP | BS_DEFPUSHBUTTON),
      dialogItem(CLASS_BUTTON, u"Cancel", ID_CLOSE, 74, 250, 60, 16, BUTTON),
      dialogItem(CLASS_BUTTON, u"&Rep -> Req", ID_REPLY_TO_REQUEST, 142, 250, 60, 16, BUTTON | WS_DISABLED),
      dialogItem(CLASS_BUTTON, u"&Help", ID_HELP, 346, 250, 60, 16, BUTTON),
  };
  return templateBuild(d);
}

// Runs while the program is being loaded, before main, so the templates are in place when
// cprbtestMain looks them up. cprbText can be used this early because its table holds plain
// literals that need no initialisation at run time.
__attribute__((constructor)) void moduleLoaded() {
  module = moduleCreate("CPRBTEST");
  moduleAddDialog(module, DIALOG_NUMBER(MAIN_WINDOW), mainWindowTemplate());
  moduleAddDialog(module, DIALOG_NUMBER(REQUEST_DIALOG), requestTemplate());
  moduleAddMenu(module, DIALOG_NUMBER(MAIN_MENU), mainMenu());
}

// ---- The request dialog.

struct RequestState {
  // Holds raw pointers into the areas below after a send, so block and areas have to live equally
  // long.
  CPRB block;
  // Each has AREA_SIZE bytes whatever length the fields name; a smaller length limits the use of
  // an area, not its allocation.
  std::unique_ptr<uint8_t[]> requestParm, requestData, replyParm, replyData;
  QString lastLength[4];  // each length field's last accepted text
  // Set by typing and cleared when the box has taken the new capacity, so leaving an untouched
  // field does not send the capacity again.
  bool lengthChanged[4] = {};
  // True while an error box is open. The box can take the focus from a length field, and the
  // notifications this causes must not be handled as the user's own.
  bool inMessage = false;
  // Copied when the dialog opens, so its page label and its boxes stay on the same page.
  uint32_t hostCodePage;
};

// Null before openRequest has stored the state and again after WM_DESTROY.
RequestState* stateOf(OrvWindow dialog) { return reinterpret_cast<RequestState*>(dlgUserData(dialog)); }

// Every error beeps (the box does), names the program and puts the focus into its field.
void refuse(OrvWindow dialog, RequestState* s, int text, int field) {
  // The state is null when openRequest reports that memory ran out, since there is none yet to
  // mark.
  if (s) s->inMessage = true;
  dlgMessageBox(dialog, cprbText(text), cprbText(TEXT_TITLE), MB_OK | MB_ICONSTOP);
  if (s) s->inMessage = false;
  // The focus moves after the box has closed; field 0 means that no field is to blame.
  if (field) dlgSetFocus(dialog, field);
}

int lengthIndex(int id) {
  for (int i = 0; i < 4; ++i)
    if (LENGTH_FIELDS[i].id == id) return i;
  return -1;
}

bool openRequest(OrvWindow dialog) {
  // The nothrow form gives a null pointer instead of an exception, so lack of memory ends in the
  // message below and not in an exception passing through the dialog code.
  auto* s = new (std::nothrow) RequestState{};
  auto area = [] { return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[AREA_SIZE]); };
  if (s) {
    s->requestParm = area();
    s->requestData = area();
    s->replyParm = area();
    s->replyData = area();
  }
  if (!s || !s->requestParm || !s->requestData || !s->replyParm || !s->replyData) {
    // Deleting a null state is harmless, and a partly filled one frees the areas it did get. The
    // user data has not been set yet, so no pointer to the deleted state remains in the dialog.
    delete s;
    refuse(dialog, nullptr, TEXT_NO_MEMORY, 0);
    return false;
  }
  std::memset(s->requestParm.get(), ' ', AREA_SIZE);
  std::memset(s->requestData.get(), 0, AREA_SIZE);
  std::memset(s->replyParm.get(), ' ', AREA_SIZE);
  std::memset(s->replyData.get(), 0, AREA_SIZE);
  s->block = CPRB{};
  s->hostCodePage = hostCodePage;
  // Stored before the controls are filled, so notifications raised by the calls below already find
  // the state.
  dlgSetUserData(dialog, intptr_t(s));
  dlgSetItemText(dialog, ID_PC_CODE_PAGE, QString::number(pcCodePage));
  dlgSetItemText(dialog, ID_HOST_CODE_PAGE, QString::number(s->hostCodePage));
  dlgLimitText(dialog, ID_SERVER, 8);
  for (int i = 0; i < 4; ++i) {
    // The remembered text is set before the control's text, so a change notification from the next
    // call finds both equal and lengthTyped returns at once.
    s->lastLength[i] = QString::number(LENGTH_FIELDS[i].fallback);
    dlgSetItemText(dialog, LENGTH_FIELDS[i].id, s->lastLength[i]);
    s->lengthChanged[i] = false;
  }
  // The request boxes start with the capacities of their fallback lengths, 26 and 0. The reply
  // boxes get the full 4,096 once and for all, as their length fields have no box to adjust and a
  // reply may fill the whole area.
  const uint16_t capacity[4] = {26, 0, AREA_SIZE, AREA_SIZE};
  uint8_t* data[4] = {s->requestParm.get(), s->requestData.get(), s->replyParm.get(), s->replyData.get()};
  for (int i = 0; i < 4; ++i) {
    dlgSendItemMessage(dialog, BOXES[i], DATABOX_SET_CAPACITY, capacity[i], 0);
    dlgSendItemMessage(dialog, BOXES[i], DATABOX_SET_DATA, LENGTH_FIELDS[i].fallback, intptr_t(data[i]));
    dlgSendItemMessage(dialog, BOXES[i], DATABOX_SET_VIEW, VIEW_ASCII, intptr_t(s->hostCodePage));
    dlgSetItemText(dialog, BOXES[i], cprbText(TEXT_REQUEST_PARM + i));
  }
  dlgCheckRadio(dialog, ID_ASCII, ID_HEX, ID_ASCII);
  for (int id : HELP_CONTROLS) dlgSetHelpContext(dialog, id, uint32_t(id));
  return true;
}

// While the user types, a length of 4,097 or more is refused and the last one comes back.
void lengthTyped(OrvWindow dialog, RequestState* s, int index) {
  int id = LENGTH_FIELDS[index].id;
  QString text = dlgItemText(dialog, id);
  // Also ends the round trip when a refused text is put back: the restored text equals the
  // remembered one, so the notification it causes stops here.
  if (text == s->lastLength[index]) return;
  uint16_t value = 0;
  // Typing 4097 is accepted as 4, 40 and 409, then refused at the last digit, and 409 comes back.
  // Empty or non-numeric text is let through here, since the user may still be editing; send
  // refuses it later.
  if (checkLength(text, &value) == LengthCheck::TooLarge) {
    refuse(dialog, s, TEXT_TOO_LARGE, id);
    dlgSetItemText(dialog, id, s->lastLength[index]);
    return;
  }
  s->lastLength[index] = text;
  s->lengthChanged[index] = true;
}

// The request areas' controls take a changed length as their capacity.
void lengthLeft(OrvWindow dialog, RequestState* s, int index) {
  const LengthField& f = LENGTH_FIELDS[index];
  // The reply fields have no box to resize. While an error box is open, the loss of focus is not
  // the user leaving the field, so the change stays pending.
  if (!f.box || !s->lengthChanged[index] || s->inMessage) return;
  uint16_t value = 0;
  // Invalid text leaves the changed flag set, so the capacity is taken over when the field is left
  // again with a valid number.
  if (checkLength(dlgItemText(dialog, f.id), &value) != LengthCheck::Ok) return;
  s->lengthChanged[index] = false;
  dlgSendItemMessage(dialog, f.box, DATABOX_SET_CAPACITY, value, 0);
}

int currentView(OrvWindow dialog) {
  if (dlgChecked(dialog, ID_HEX)) return VIEW_HEX;
  if (dlgChecked(dialog, ID_EBCDIC)) return VIEW_EBCDIC;
  return VIEW_ASCII;
}

void showView(OrvWindow dialog, RequestState* s, int view) {
  for (int box : BOXES) dlgSendItemMessage(dialog, box, DATABOX_SET_VIEW, uintptr_t(view), intptr_t(s->hostCodePage));
}

void send(OrvWindow dialog, RequestState* s) {
  char server[8];
  // Checks run in a fixed order and stop at the first failure, so the user sees one message at a
  // time and no request is sent until all fields pass.
  if (!serverNameField(dlgItemText(dialog, ID_SERVER), server)) return refuse(dialog, s, TEXT_REQUIRED, ID_SERVER);
  uint16_t function = 0;
  if (!parseFunctionField(dlgItemText(dialog, ID_FUNCTION), &function)) {
    // Unlike the other fields, a bad function code is cleared before the message, so the user
    // starts again from an empty field.
    dlgSetItemText(dialog, ID_FUNCTION, QString());
    return refuse(dialog, s, TEXT_REQUIRED, ID_FUNCTION);
  }
  int16_t timeout = 0;
  if (!parseTimeOut(dlgItemText(dialog, ID_TIMEOUT), &timeout)) return refuse(dialog, s, TEXT_REQUIRED, ID_TIMEOUT);
  uint16_t lengths[4];
  for (int i = 0; i < 4; ++i) {
    switch (checkLength(dlgItemText(dialog, LENGTH_FIELDS[i].id), &lengths[i])) {
      case LengthCheck::Ok: break;
      case LengthCheck::Invalid: return refuse(dialog, s, TEXT_INVALID_LENGTH, LENGTH_FIELDS[i].id);
      case LengthCheck::TooLarge: return refuse(dialog, s, TEXT_TOO_LARGE, LENGTH_FIELDS[i].id);
    }
  }
  // The wParam is the room in the receiving buffer, not the length wanted; both buffers have
  // AREA_SIZE bytes.
  dlgSendItemMessage(dialog, ID_REQUEST_DATA, DATABOX_GET_DATA, AREA_SIZE, intptr_t(s->requestData.get()));
  dlgSendItemMessage(dialog, ID_REQUEST_PARM, DATABOX_GET_DATA, AREA_SIZE, intptr_t(s->requestParm.get()));
  // Clears what the previous reply left, so bytes the server does not write read as zero instead
  // of as old data.
  std::memset(s->replyParm.get(), 0, AREA_SIZE);
  std::memset(s->replyData.get(), 0, AREA_SIZE);

  // A fresh block each time: a call refused before the server leaves no code of the last.
  CPRB& b = s->block;
  b = CPRB{};
  b.orvcprblen = ORV_CPRB_LENGTH;
  b.orvlevel = ORV_CPRB_LEVEL;
  b.orvservnamlen = ORV_CPRB_SERVER_NAME_LENGTH;
  std::memcpy(b.orvserver, server, 8);
  b.orvfunct = function;
  b.orvtimeout = timeout;
  // Lengths come from the checked fields, each at most 4,096, and so none of them reaches past its
  // area of AREA_SIZE bytes.
  b.orvqparml = lengths[0];
  b.orvqparm = s->requestParm.get();
  b.orvqdatal = lengths[1];
  b.orvqdata = s->requestData.get();
  b.orvrparml = lengths[2];
  b.orvrparm = s->replyParm.get();
  b.orvrdatal = lengths[3];
  b.orvrdata = s->replyData.get();
  QElapsedTimer clock;
  {
    // The inner scope ends the wait cursor before the results are written. The clock starts after
    // the cursor is set, so the time shown is that of the call.
    WaitCursor wait;
    clock.start();
    // The call's own result is not used: both return codes are read from the block, which starts
    // with cleared codes on each send.
    requestCall(&b, nullptr);
  }
  dlgSetItemText(dialog, ID_ELAPSED, elapsedText(uint32_t(clock.elapsed())));
  dlgSetItemText(dialog, ID_SERVER_RC, returnCodeText(b.orvservrc));
  dlgSetItemText(dialog, ID_ROUTER_RC, returnCodeText(b.orvretcode));
  // Exactly two characters are taken, so the field needs no terminating zero.
  dlgSetItemText(dialog, ID_PC_ID, QString::fromLatin1(b.orvpc_id, 2));
  dlgSetItemText(dialog, ID_REPLIED_PARM, QString::number(b.orvrepldplen));
  dlgSetItemText(dialog, ID_REPLIED_DATA, QString::number(b.orvreplddlen));
  // The replied length is shown as the server gave it, but the box gets the limited one. If the
  // area length is 26 and the reply claims 5000, the label says 5000 and the box shows 26 bytes.
  dlgSendItemMessage(dialog, ID_REPLY_PARM, DATABOX_SET_DATA, shownReplyLength(b.orvrepldplen, lengths[2]),
                     intptr_t(s->replyParm.get()));
  dlgSendItemMessage(dialog, ID_REPLY_DATA, DATABOX_SET_DATA, shownReplyLength(b.orvreplddlen, lengths[3]),
                     intptr_t(s->replyData.get()));
  // The template creates this button disabled, because before the first send there is no reply to
  // copy.
  dlgEnable(dialog, ID_REPLY_TO_REQUEST, true);
  dlgSetFocus(dialog, ID_FUNCTION);
}

void replyToRequest(OrvWindow dialog, RequestState* s) {
  auto bytes = std::make_unique<uint8_t[]>(AREA_SIZE);
  // The bytes go through a buffer of their own, and the count the box returns becomes the new
  // request length.
  auto n = uint16_t(dlgSendItemMessage(dialog, ID_REPLY_DATA, DATABOX_GET_DATA, AREA_SIZE, intptr_t(bytes.get())));
  int index = lengthIndex(ID_REQUEST_DATA_LENGTH);
  // As in openRequest, the remembered text goes first so that the update is not taken for typing.
  // The capacity is then set directly below, and the changed flag can be cleared.
  s->lastLength[index] = QString::number(n);
  dlgSetItemText(dialog, ID_REQUEST_DATA_LENGTH, s->lastLength[index]);
  s->lengthChanged[index] = false;
  // Capacity before data, so the box has room for all n bytes when they arrive.
  dlgSendItemMessage(dialog, ID_REQUEST_DATA, DATABOX_SET_CAPACITY, n, 0);
  dlgSendItemMessage(dialog, ID_REQUEST_DATA, DATABOX_SET_DATA, n, intptr_t(bytes.get()));
}

intptr_t requestProc(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  RequestState* s = stateOf(dialog);
  switch (message) {
    case WM_INITDIALOG:
      // The dialog is ended without a state, which is why the command branch below has to cope
      // with a null one.
      if (!openRequest(dialog)) dlgEnd(dialog, 0);
      return 1;
    case WM_COMMAND: {
      int id = lowWord(wParam);
      uint16_t code = highWord(wParam);
      // Controls may notify before the state exists or after it is gone; such commands count as
      // handled and do nothing.
      if (!s) return 1;
      int index = lengthIndex(id);
      if (index >= 0) {
        if (code == EN_CHANGE && !s->inMessage) lengthTyped(dialog, s, index);
        if (code == EN_KILLFOCUS) lengthLeft(dialog, s, index);
        return 1;
      }
      switch (id) {
        // Enter arrives as IDOK and Escape as IDCANCEL by the dialog convention, so they share the
        // paths of Send and Cancel.
        case IDOK:
        case ID_SEND: send(dialog, s); break;
        case IDCANCEL:
        case ID_CLOSE: dlgEnd(dialog, 0); break;
        case ID_REPLY_TO_REQUEST: replyToRequest(dialog, s); break;
        case ID_HELP: helpShow(CPRBTEST_TOOL, HELP_CONTENTS); break;
        case ID_ASCII:
        case ID_EBCDIC:
        case ID_HEX: showView(dialog, s, currentView(dialog)); break;
        default: break;
      }
      return 1;
    }
    case WM_HELP: {
      const auto* info = reinterpret_cast<const DialogHelpInfo*>(lParam);
      helpShow(CPRBTEST_TOOL, info && info->controlId > 0 ? info->contextId : HELP_CONTENTS);
      return 1;
    }
    case WM_CONTEXTMENU:
      helpShow(CPRBTEST_TOOL, wParam ? uint32_t(wParam) : HELP_CONTENTS);
      return 1;
    case WM_DESTROY:
      // The single place where a stored state is freed, with its four areas. The user data is
      // cleared next, so a later message finds null and not a dangling pointer.
      delete s;
      dlgSetUserData(dialog, 0);
      return 1;
    default:
      return 0;
  }
}

// ---- The main window.

void endProgram() {
  // The pointer is null outside the event loop, so an Exit or close during start-up has no effect.
  if (mainLoop) mainLoop->quit();
}

intptr_t mainProc(OrvWindow window, uint32_t message, uintptr_t wParam, intptr_t) {
  switch (message) {
    case WM_INITDIALOG: {
      QWidget* w = asWidget(window);
      QPalette p = w->palette();
      p.setColor(QPalette::Window, Qt::white);
      w->setPalette(p);
      w->setAutoFillBackground(true);
      // The choice between 935 and 1388 exists for PC code page 936 alone; on other pages the two
      // items are removed, and the host page stays as hostCodePageFor set it.
      if (pcCodePage != 936) {
        dlgRemoveMenuItem(window, CMD_HOST_935);
        dlgRemoveMenuItem(window, CMD_HOST_1388);
      } else {
        dlgCheckMenuRadio(window, CMD_HOST_935, CMD_HOST_1388, hostCodePage == 1388 ? CMD_HOST_1388 : CMD_HOST_935);
      }
      // Kept in a named variable because the call below receives a pointer into it.
      std::u16string caption = cprbText(TEXT_STARTUP_CAPTION).toStdU16String();
      // If the start-up box reports failure, the class is not registered at all; either failure
      // makes cprbtestMain give up.
      if (DisplayAboutDialog(window, reinterpret_cast<const uint16_t*>(caption.c_str()), 1) != 0 ||
          !databoxRegisterClass())
        creationFailed = true;
      return 1;
    }
    case WM_COMMAND:
      switch (lowWord(wParam)) {
        case CMD_SEND_CPRBS:
          DisplayDialog(window, module, dialogFont, DIALOG_NUMBER(REQUEST_DIALOG), requestProc, 0, 0);
          break;
        case CMD_EXIT: endProgram(); break;
        case CMD_FONTS:
          // A null result keeps the current font. The chosen one is handed over when a request
          // dialog is next opened.
          if (OrvFont chosen = UserSelectFont(window, dialogFont, 6, 24)) {
            fontDelete(dialogFont);
            dialogFont = chosen;
          }
          break;
        case CMD_HOST_935:
        case CMD_HOST_1388:
          // Read by openRequest, so the choice applies to request dialogs opened from now on.
          hostCodePage = lowWord(wParam) == CMD_HOST_1388 ? 1388 : 935;
          dlgCheckMenuRadio(window, CMD_HOST_935, CMD_HOST_1388, lowWord(wParam));
          break;
        case CMD_CONTENTS: helpShow(CPRBTEST_TOOL, HELP_CONTENTS); break;
        case CMD_ABOUT: DisplayAboutDialog(window, nullptr, 0); break;
        case IDCANCEL: endProgram(); break;
        default: break;
      }
      return 1;
    case WM_CLOSE:
      // Closing just ends the loop; cprbtestMain destroys the window once the loop has returned.
      endProgram();
      return 1;
    default:
      return 0;
  }
}

}  // namespace

void cprbtestSetRequestCall(RequestCall call) { requestCall = call ? call : RMTREQ32; }
OrvModule cprbtestModule() { return module; }
OrvWindow cprbtestMainWindow() { return mainWindow; }
uint32_t cprbtestHostCodePage() { return hostCodePage; }

int cprbtestMain(int argc, char** argv) {
  // Code pages come before any window: mainProc builds its menu from them, and a Databox copies
  // the PC page when it is constructed.
  pcCodePage = guiPcCodePage();
  databoxSetPcCodePage(pcCodePage);
  uint32_t z = 0;
  // Without a usable argument z stays 0, for which hostCodePageFor gives 935 on page 936.
  if (pcCodePage == 936 && argc > 1) parseZArgument(argv[1], &z);
  hostCodePage = hostCodePageFor(pcCodePage, z);
  dialogFont = GetInitialFont();
  // Reset so that a failed run does not make a later one in the same process fail too.
  creationFailed = false;
  const uint8_t* bytes;
  size_t size;
  moduleFindDialog(module, DIALOG_NUMBER(MAIN_WINDOW), &bytes, &size);
  OrvWindow window = dlgCreateModeless(nullptr, module, bytes, size, mainProc, 0);
  // The window can exist although its start-up failed, so it is destroyed before the message
  // appears.
  if (!window || creationFailed) {
    if (window) dlgDestroy(window);
    dlgMessageBox(nullptr, cprbText(TEXT_CREATION_FAILED), cprbText(TEXT_TITLE), MB_OK | MB_ICONSTOP);
    fontDelete(dialogFont);
    dialogFont = nullptr;
    return 1;
  }
  mainWindow = window;
  QEventLoop loop;
  mainLoop = &loop;
  loop.exec();
  // The loop is a local object, so the pointer to it must be gone before this function returns.
  mainLoop = nullptr;
  mainWindow = nullptr;
  dlgDestroy(window);
  fontDelete(dialogFont);
  dialogFont = nullptr;
  // The help is shown by the desktop, in a program of its own: nothing of it to close here.
  return 0;
}
