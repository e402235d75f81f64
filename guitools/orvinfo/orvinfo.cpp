// ORVINFO's dialog 101, its menu, the refresh and the questions.
#include "guitools/orvinfo/orvinfo.h"

#include <QApplication>
#include <cstring>

#include "guitools/dialogs/dialogs.h"
#include "guitools/dialogs/dlgtemplate.h"
#include "guitools/dialogs/fonts.h"
#include "guitools/help/helpseam.h"
#include "guitools/orvutils/orvutils.h"

namespace {

// Runs the status window: orvinfoMain shows one dialog in a loop and statusProc drives it. Menu
// commands call refresh directly, while timer ticks and activation post REFRESH_MESSAGE, which
// leads to the same function. refreshOnce signs on first and posts a second refresh for the
// listing; a successful listing fills the list box and, unless refresh is manual, sets the timer
// again. The state in status survives from one showing to the next, so a changed font can end the
// dialog with SHOW_AGAIN and have it shown anew.
constexpr uint32_t REFRESH_MESSAGE = WM_USER + 1;  // wParam: the refresh generation it belongs to
constexpr uint32_t REFRESH_TIMER = 1;
constexpr uint32_t FLASH_TIMER = 2;
constexpr uint32_t QUESTION_FLASH_MS = 800;
constexpr uint32_t WARNING_FLASH_MS = 1000;
constexpr uint16_t NOT_LOADED = 69;
constexpr uint16_t NOT_ATTACHED = 1026;
// Exactly 8 bytes, padded with blanks and without a terminating zero, so ask copies them by
// length.
const char SUPERVISOR[8] = {'H', 'U', 'B', ' ', ' ', ' ', ' ', ' '};
const char REQUESTER[8] = {'O', 'R', 'V', 'I', 'N', 'F', 'O', ' '};

struct Text {
  int number;
  const char* text;
};
const Text TEXTS[] = {
    {1, "Unable to initialise application"},
    {2, "ZAVEL Server Status"},
    {3, "LINUX"},
    {4, "DOS"},
    {5, "OS/2"},
    {6, "WIN"},
    {7, "WIN NT"},
    {8, "UNIX"},
    {9, "No"},
    {10, "Yes"},
    {11, "ON"},
    {12, "OFF"},
    {13, " No servers found"},
    {14, " Supervisor not loaded. Select 'Options.Refresh now' to retry."},
    {15, "ZAVEL for Windows NT supervisor is not loaded!"},
    {16, "ZAVEL for Windows NT supervisor error 0x%1"},
    {17, "ZAVEL for Windows NT - Server Status"},
    {30, "Close this application?"},
    {31, "Unable to create refresh timer - closing application "},
    {32, " Local Access"},
    {33, " Server Name"},
    {34, " Server Alias"},
    {44, " PC"},
    {45, " System"},
};
// These values must match the numbers in TEXTS, since orvinfoText searches by number.
enum {
  TEXT_CANNOT_START = 1,
  TEXT_CAPTION = 2,
  TEXT_NO_SERVERS = 13,
  TEXT_NOT_LOADED_LINE = 14,
  TEXT_NOT_LOADED = 15,
  TEXT_ERROR = 16,
  TEXT_TITLE = 17,
  TEXT_CLOSE = 30,
  TEXT_NO_TIMER = 31,
};

struct Interval {
  int command;
  uint32_t milliseconds;
};
// 0 milliseconds stands for manual refresh, and refreshOnce sets no timer for it.
const Interval INTERVALS[] = {{CMD_MANUAL, 0}, {CMD_AUTO_2, 2000}, {CMD_AUTO_5, 5000}, {CMD_AUTO_10, 10000}, {CMD_AUTO_30, 30000}};

RequestCall requestCall = RMTREQ32;
OrvModule module = nullptr;

// What the program keeps across the showings of its dialog.
struct Status {
  CPRB block;
  uint8_t parameter[2];
  uint8_t area[STATUS_AREA];
  bool signedOn = false;
  uint32_t interval = 10000;
  OrvFont font = nullptr;
  uint16_t pointSize = 0;
  bool firstShowing = true;
  bool fontChosen = false;
  uint32_t generation = 0;  // a refresh by hand makes every queued tick stale
  OrvWindow dialog = nullptr;
  bool ending = false;  // the showing has ended: what is still queued for it is dropped
  bool refreshing = false;  // a question of a refresh is open: no second refresh inside it
};
Status status;
unsigned flashes = 0;

std::vector<uint8_t> statusTemplate() {
  DialogDescription d;
  d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_SETFONT;
  d.cx = 330;
  d.cy = 150;
  d.menu = templateText(u"IDR_ORVINFO_MENU");
  d.windowClass = templateText(u"OrvInfoClass");
  d.title = templateText(orvinfoText(TEXT_TITLE).toStdU16String());
  const uint32_t heading = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
  const int16_t x[] = {4, 52, 100, 148, 176, 224, 260};
  const char16_t* names[] = {u" Local Access", u" Server Name", u" Server Alias", u" PC", u" System", u" Status", u" PID"};
  for (int i = 0; i < 7; ++i)
    d.items.push_back(dialogItem(CLASS_STATIC, names[i], uint32_t(ID_HEADING_FIRST + i), x[i], 4, 46, 9, heading));
  d.items.push_back(dialogItem(CLASS_LISTBOX, u"", ID_LIST, 4, 14, 322, 132,
                               WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_USETABSTOPS));
  return templateBuild(d);
}

// The checked 10-second entry agrees with the starting interval in Status; setInterval moves the
// mark later.
std::vector<MenuItem> statusMenu() {
  return {
      {u"&File", 0, 0, {{u"E&xit", CMD_EXIT, 0, {}}}},
      {u"&Options",
       0,
       0,
       {{u"&Refresh now", CMD_REFRESH, 0, {}},
        {u"", 0, MENU_SEPARATOR, {}},
        {u"&Manual refresh only", CMD_MANUAL, MENU_RADIO, {}},
        {u"Auto refresh - &2 sec.", CMD_AUTO_2, MENU_RADIO, {}},
        {u"Auto refresh - &5 sec.", CMD_AUTO_5, MENU_RADIO, {}},
        {u"Auto refresh - &10 sec.", CMD_AUTO_10, MENU_RADIO | MENU_CHECKED, {}},
        {u"Auto refresh - &30 sec.", CMD_AUTO_30, MENU_RADIO, {}},
        {u"", 0, MENU_SEPARATOR, {}},
        {u"&Fonts...", CMD_FONTS, 0, {}}}},
  };
}

// Runs before main, so the template and menu are registered by the time orvinfoMain loads them.
// module has a constant initialiser, which cannot reset it afterwards.
__attribute__((constructor)) void moduleLoaded() {
  module = moduleCreate("ORVINFO");
  moduleAddDialog(module, DIALOG_NUMBER(STATUS_DIALOG), statusTemplate());
  moduleAddMenu(module, STATUS_MENU, statusMenu());
}

void endShowing(OrvWindow dialog, intptr_t value) {
  // Set before the dialog ends, so that refresh messages still queued for it are ignored.
  status.ending = true;
  dlgKillTimer(dialog, REFRESH_TIMER);
  dlgEnd(dialog, value);
}

int intervalCommand(uint32_t milliseconds) {
  for (const Interval& i : INTERVALS)
    if (i.milliseconds == milliseconds) return i.command;
  return CMD_MANUAL;
}

// A question or warning, with the window flashing while it is shown.
int flashingBox(OrvWindow dialog, const QString& text, uint32_t flags, uint32_t period) {
  dlgSetTimer(dialog, FLASH_TIMER, period);
  int answer = dlgMessageBox(dialog, text, orvinfoText(TEXT_CAPTION), flags);
  dlgKillTimer(dialog, FLASH_TIMER);
  return answer;
}

bool askToClose(OrvWindow dialog, const QString& text) {
  return flashingBox(dialog, text + "\n\n" + orvinfoText(TEXT_CLOSE), MB_YESNO | MB_ICONQUESTION, QUESTION_FLASH_MS) == IDYES;
}

// The list made again, keeping the line that was first visible.
void showLines(OrvWindow dialog, const QStringList& lines) {
  // Count, top index and top line must be read before the list is cleared.
  int before = dlgListCount(dialog, ID_LIST);
  int top = dlgListTopIndex(dialog, ID_LIST);
  QString topLine = dlgListText(dialog, ID_LIST, top);
  dlgListClear(dialog, ID_LIST);
  for (const QString& line : lines) dlgListAdd(dialog, ID_LIST, line);
  int first = 0;
  // A list that held STATUS_ENTRIES lines keeps its scroll position by index; otherwise the old
  // top line is looked up among the new lines, and the -1 for a missing one becomes 0.
  if (before == STATUS_ENTRIES) {
    first = top;
  } else {
    first = std::max(0, int(lines.indexOf(topLine)));
  }
  dlgListSetTopIndex(dialog, ID_LIST, first);
}

void stopTimer(OrvWindow dialog) { dlgKillTimer(dialog, REFRESH_TIMER); }

void setInterval(OrvWindow dialog, uint32_t milliseconds) {
  // Only records the choice and moves the menu mark; the timer is set by the next successful
  // listing.
  status.interval = milliseconds;
  dlgCheckMenuRadio(dialog, CMD_MANUAL, CMD_AUTO_30, intervalCommand(milliseconds));
}

uint16_t ask(uint16_t function, bool list) {
  // Starts from an empty block, so a call without a list carries no pointers from an earlier one.
  status.block = CPRB{};
  CPRB& b = status.block;
  b.orvcprblen = ORV_CPRB_LENGTH;
  b.orvlevel = ORV_CPRB_LEVEL;
  b.orvfunct = function;
  b.orvservnamlen = ORV_CPRB_SERVER_NAME_LENGTH;
  std::memcpy(b.orvserver, SUPERVISOR, 8);
  std::memcpy(b.orvresource_origin, REQUESTER, 8);
  // Static because status.block keeps this address after the function returns.
  static char kind = 'T';
  if (list) {
    b.orvqparm = &kind;
    b.orvqparml = 1;
    b.orvrparm = status.parameter;
    b.orvrparml = sizeof status.parameter;
    b.orvrdata = status.area;
    b.orvrdatal = sizeof status.area;
  }
  return requestCall(&b, nullptr);
}

void refreshOnce(OrvWindow dialog, bool byHand);

// One refresh; a Yes to its question ends the dialog. Refreshes posted while its question is
// open are dropped, so that the window never asks twice at once.
void refresh(OrvWindow dialog, bool byHand) {
  if (status.refreshing || status.ending) return;
  status.refreshing = true;
  refreshOnce(dialog, byHand);
  status.refreshing = false;
}

void refreshOnce(OrvWindow dialog, bool byHand) {
  // Ticks already posted carry the old generation: with 4 in the queue and the counter now 5,
  // statusProc drops them.
  if (byHand) {
    stopTimer(dialog);
    ++status.generation;
  }
  std::memset(status.area, 0, sizeof status.area);
  std::memset(status.parameter, 0, sizeof status.parameter);
  // Remembers which request this is, because signedOn may change below.
  bool listing = status.signedOn;
  uint16_t result = listing ? ask(ORV_FUNCTION_CODE('I', 'I'), true) : ask(ORV_FUNCTION_IN, false);
  if (result != 0) {
    stopTimer(dialog);
    // No more ticks: the window waits for a refresh by hand.
    setInterval(dialog, 0);
    bool close = false;
    if (result == NOT_LOADED || result == NOT_ATTACHED) {
      // The question is asked only if contact was lost after a sign-on; a failed first sign-on
      // just shows the line.
      bool wasSignedOn = status.signedOn;
      status.signedOn = false;
      showLines(dialog, {orvinfoText(TEXT_NOT_LOADED_LINE)});
      if (wasSignedOn) close = askToClose(dialog, orvinfoText(TEXT_NOT_LOADED));
    } else {
      // The code is shown in upper-case hexadecimal: 1027 appears as 0x403.
      close = askToClose(dialog, orvinfoText(TEXT_ERROR).arg(QString::number(result, 16).toUpper()));
    }
    if (close) endShowing(dialog, 0);
    return;
  }
  if (!listing) {
    status.signedOn = true;
    // Posted rather than called, so that this refresh returns and clears refreshing before the
    // listing begins.
    dlgPost(dialog, REFRESH_MESSAGE, status.generation, 0);
    return;
  }
  QStringList lines = statusLines(status.area, status.block.orvreplddlen);
  if (lines.isEmpty()) lines << orvinfoText(TEXT_NO_SERVERS);
  showLines(dialog, lines);
  // With interval 0 the list is shown, but no timer starts and the focus is not moved.
  if (status.interval) {
    if (!dlgSetTimer(dialog, REFRESH_TIMER, status.interval)) {
      flashingBox(dialog, orvinfoText(TEXT_NO_TIMER), MB_OK | MB_ICONEXCLAMATION, WARNING_FLASH_MS);
      endShowing(dialog, 0);
      return;
    }
    dlgSetFocus(dialog, ID_LIST);
  }
}

// Each tab stop is its heading's left edge in dialog units, plus 1.
void setTabStops(OrvWindow dialog) {
  // Four dialog units measured in pixels, at least 1 to keep the division valid. If they make 8
  // pixels, a heading 96 pixels right of the list gets 96 * 4 / 8 + 1 = 49.
  int unitX = std::max(1, dlgUnitsToPixels(dialog, QRect(0, 0, 4, 8)).width());
  QRect list = dlgItemRect(dialog, ID_LIST);
  std::vector<int> stops;
  // Starts at the second heading, since the first column needs no tab.
  for (int id = ID_HEADING_FIRST + 1; id <= ID_HEADING_LAST; ++id)
    stops.push_back((dlgItemRect(dialog, id).x() - list.x()) * 4 / unitX + 1);
  dlgListSetTabStops(dialog, ID_LIST, stops);
}

intptr_t statusProc(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t) {
  switch (message) {
    case WM_INITDIALOG:
      if (status.firstShowing) {
        // Only the font and the start-up box: the dialog is then shown for real.
        status.firstShowing = false;
        status.font = GetInitialFont();
        status.pointSize = GetPointSize(dialog, status.font);
        DisplayAboutDialog(dialog, nullptr, 1);
        // Makes the loop in orvinfoMain show the dialog a second time, now through the path below.
        dlgEnd(dialog, SHOW_AGAIN);
        return 0;
      }
      status.dialog = dialog;
      status.ending = false;
      dlgCentre(dialog, nullptr);
      setTabStops(dialog);
      dlgSetTitle(dialog, orvinfoText(TEXT_TITLE));
      setInterval(dialog, status.interval);
      dlgPost(dialog, REFRESH_MESSAGE, status.generation, 0);
      return 1;
    case REFRESH_MESSAGE:
      // Ticks that were queued before a refresh by hand are thrown away.
      if (wParam == status.generation && !status.ending) refresh(dialog, false);
      return 1;
    case WM_TIMER:
      if (wParam == REFRESH_TIMER) {
        dlgPost(dialog, REFRESH_MESSAGE, status.generation, 0);
      } else if (wParam == FLASH_TIMER) {
        ++flashes;
        QApplication::alert(asWidget(dialog), int(QUESTION_FLASH_MS));
      }
      return 1;
    case WM_ACTIVATE:
      // Becoming active asks for a refresh even when only manual refresh is chosen.
      if (wParam) dlgPost(dialog, REFRESH_MESSAGE, status.generation, 0);
      return 0;
    case WM_COMMAND:
      switch (lowWord(wParam)) {
        case CMD_EXIT:
        case IDCANCEL: endShowing(dialog, 0); break;
        case CMD_REFRESH: refresh(dialog, true); break;
        case CMD_MANUAL:
          stopTimer(dialog);
          setInterval(dialog, 0);
          break;
        case CMD_AUTO_2:
        case CMD_AUTO_5:
        case CMD_AUTO_10:
        case CMD_AUTO_30:
          // The interval is stored before the refresh, because the refresh sets the timer from it.
          for (const Interval& i : INTERVALS)
            if (i.command == lowWord(wParam)) setInterval(dialog, i.milliseconds);
          refresh(dialog, true);
          break;
        case CMD_FONTS:
          // A null result leaves the current font alone. Otherwise the old one is freed, status
          // takes over the new one, and the dialog ends so that orvinfoMain can put the font into
          // the template.
          if (OrvFont chosen = UserSelectFont(dialog, status.font, 4, 36)) {
            fontDelete(status.font);
            status.font = chosen;
            status.pointSize = GetPointSize(dialog, chosen);
            status.fontChosen = true;
            endShowing(dialog, SHOW_AGAIN);
          }
          break;
        default: break;
      }
      return 1;
    case WM_HELP:
    case WM_CONTEXTMENU:  // the right button: the page has one context for the whole dialog
      helpShow(ORVINFO_TOOL, 0);
      return 1;
    case WM_DESTROY:
      // Cleared only if it still names this dialog; the first showing never stored itself here.
      if (status.dialog == dialog) status.dialog = nullptr;
      return 1;
    default:
      return 0;
  }
}

void cannotStart() {
  dlgMessageBox(nullptr, orvinfoText(TEXT_CANNOT_START), orvinfoText(TEXT_CAPTION), MB_OK | MB_ICONSTOP);
}

}  // namespace

// A number that TEXTS lacks gives a null string.
QString orvinfoText(int number) {
  for (const Text& t : TEXTS)
    if (t.number == number) return QString::fromLatin1(t.text);
  return QString();
}

void orvinfoSetRequestCall(RequestCall call) { requestCall = call ? call : RMTREQ32; }
OrvModule orvinfoModule() { return module; }
OrvWindow orvinfoDialog() { return status.dialog; }
// Counts across runs, since orvinfoMain resets status but not flashes.
unsigned orvinfoFlashCount() { return flashes; }

int orvinfoMain() {
  status = Status{};
  void* copy = nullptr;
  if (!LoadDialogTemplate(module, DIALOG_NUMBER(STATUS_DIALOG), &copy)) {
    cannotStart();
    return 1;
  }
  bool shown = false;
  intptr_t value = SHOW_AGAIN;
  while (value == SHOW_AGAIN) {
    // Until the user chooses a font, the template keeps its own. The call receives the pointer's
    // address, so block and size are taken afresh for each showing.
    if (status.fontChosen) SetFontToTemplate(&copy, status.font, status.pointSize);
    value = dlgRunModal(nullptr, module, static_cast<const uint8_t*>(copy), templateBlockSize(copy), statusProc, 0);
    // A failure before a dialog was shown is a failed start with result 1; a later one still goes
    // through the sign-off and returns 0.
    if (value == -1) break;
    shown = true;
  }
  templateBlockFree(copy);
  if (!shown) {
    cannotStart();
    return 1;
  }
  // The sign-off goes out only if signed on, and its result is ignored.
  if (status.signedOn) ask(ORV_FUNCTION_EJ, false);
  status.signedOn = false;
  fontDelete(status.font);
  status.font = nullptr;
  return 0;
}
