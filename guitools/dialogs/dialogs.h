// The dialog layer: a template (classic or extended, laid out in dialog units of its font)
// made into Qt widgets, with the messages of the system's dialog procedures delivered to
// the procedure: WM_INITDIALOG with its parameter, WM_COMMAND (control id in the low word,
// notification in the high word, the control in lParam), WM_TIMER, posted messages,
// WM_ACTIVATE, WM_CLOSE (unanswered, it becomes IDCANCEL), WM_HELP for F1 (lParam points at
// a DialogHelpInfo) and WM_CONTEXTMENU for the right button (wParam the control's id).
// Controls are addressed by id. Everything but dlgPost runs on the GUI thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <QBrush>
#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "guitools/dialogs/guitypes.h"

class QPainter;

struct DialogHelpInfo {
  int32_t controlId;   // 0 for the dialog itself
  uint32_t contextId;  // the control's help context (template help id or dlgSetHelpContext)
  int32_t x, y;        // the mouse in screen pixels
};

inline uint32_t makeWParam(uint16_t low, uint16_t high) { return uint32_t(low) | (uint32_t(high) << 16); }
inline uint16_t lowWord(uintptr_t v) { return uint16_t(v); }
inline uint16_t highWord(uintptr_t v) { return uint16_t(v >> 16); }

inline OrvWindow asWindow(QWidget* w) { return reinterpret_cast<OrvWindow>(w); }
inline QWidget* asWidget(OrvWindow w) { return reinterpret_cast<QWidget*>(w); }

// ---- Showing dialogs. A template that cannot be read gives -1 (modal) or none (modeless),
// with the reason as the last error. The module, when given, holds the menu that the
// template's menu entry names; its items send WM_COMMAND with their id.
intptr_t dlgRunModal(OrvWindow owner, OrvModule module, const uint8_t* bytes, size_t size,
                     OrvDialogProc proc, intptr_t initParam);
OrvWindow dlgCreateModeless(OrvWindow owner, OrvModule module, const uint8_t* bytes, size_t size,
                            OrvDialogProc proc, intptr_t initParam);
uint32_t dlgLastError();
void dlgSetLastError(uint32_t code);
// Ends a modal dialog with its value once the procedure returns; hides a modeless one.
void dlgEnd(OrvWindow dialog, intptr_t value);
void dlgDestroy(OrvWindow dialog);
bool dlgIsDialog(OrvWindow window);
// What a procedure keeps with its dialog.
void dlgSetUserData(OrvWindow dialog, intptr_t value);
intptr_t dlgUserData(OrvWindow dialog);

intptr_t dlgSend(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Safe from any thread; delivered later on the GUI thread, in order.
void dlgPost(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);
bool dlgSetTimer(OrvWindow dialog, uint32_t id, uint32_t milliseconds);
void dlgKillTimer(OrvWindow dialog, uint32_t id);
// For tests: timers set from now on run on a clock that moves only by dlgAdvanceClock,
// which delivers every WM_TIMER that falls due, in time order.
void dlgUseManualClock(bool manual);
void dlgAdvanceClock(uint32_t milliseconds);
// For tests: the next count calls of dlgSetTimer fail, as when the system has no timer left.
void dlgRefuseNextTimers(unsigned count);

// ---- Controls by id.
OrvWindow dlgItem(OrvWindow dialog, int id);
int dlgItemId(OrvWindow control);
OrvWindow dlgParent(OrvWindow control);
QString dlgItemText(OrvWindow dialog, int id);
void dlgSetItemText(OrvWindow dialog, int id, const QString& text);
// The dialog's own title.
QString dlgTitle(OrvWindow dialog);
void dlgSetTitle(OrvWindow dialog, const QString& title);
// 0 unchecked, 1 checked, 2 indeterminate.
int dlgChecked(OrvWindow dialog, int id);
void dlgCheck(OrvWindow dialog, int id, int state);
void dlgCheckRadio(OrvWindow dialog, int first, int last, int checked);
void dlgEnable(OrvWindow dialog, int id, bool enable);
bool dlgIsEnabled(OrvWindow dialog, int id);
void dlgShow(OrvWindow dialog, int id, bool show);
bool dlgIsShown(OrvWindow dialog, int id);
QRect dlgItemRect(OrvWindow dialog, int id);  // pixels in the dialog's client area
void dlgMoveItem(OrvWindow dialog, int id, const QRect& pixels);
QRect dlgUnitsToPixels(OrvWindow dialog, const QRect& units);
void dlgSetFocus(OrvWindow dialog, int id);
int dlgFocusId(OrvWindow dialog);  // -1 when no control of the dialog has the focus
void dlgLimitText(OrvWindow dialog, int id, int characters);
void dlgSetTooltip(OrvWindow dialog, int id, const QString& text);
void dlgSetHelpContext(OrvWindow dialog, int id, uint32_t context);
void dlgSetItemBackground(OrvWindow dialog, int id, const QBrush& brush);
void dlgSetItemFont(OrvWindow dialog, int id, const QFont& font);
QFont dlgFont(OrvWindow dialog);
// Lists (list boxes and combo boxes). Tab stops are in dialog units.
void dlgListClear(OrvWindow dialog, int id);
int dlgListAdd(OrvWindow dialog, int id, const QString& line);
int dlgListCount(OrvWindow dialog, int id);
QString dlgListText(OrvWindow dialog, int id, int index);
int dlgListSelection(OrvWindow dialog, int id);
void dlgListSelect(OrvWindow dialog, int id, int index);
int dlgListTopIndex(OrvWindow dialog, int id);
void dlgListSetTopIndex(OrvWindow dialog, int id, int index);
void dlgListSetTabStops(OrvWindow dialog, int id, const std::vector<int>& units);
// Where the list's tab stops fall, in pixels from the start of a line's text.
std::vector<int> dlgListTabStopPixels(OrvWindow dialog, int id);
// A message to a control of a registered class; 0 for other controls.
intptr_t dlgSendItemMessage(OrvWindow dialog, int id, uint32_t message, uintptr_t wParam,
                            intptr_t lParam);
// Centres the dialog over a window, or on the screen without one.
void dlgCentre(OrvWindow dialog, OrvWindow over);

// ---- The dialog's menu, by item id. A check mark changes only through these calls.
void dlgCheckMenuItem(OrvWindow dialog, int id, bool checked);
bool dlgMenuItemChecked(OrvWindow dialog, int id);
void dlgCheckMenuRadio(OrvWindow dialog, int first, int last, int checked);
void dlgEnableMenuItem(OrvWindow dialog, int id, bool enable);
bool dlgMenuItemEnabled(OrvWindow dialog, int id);
void dlgRemoveMenuItem(OrvWindow dialog, int id);
bool dlgHasMenuItem(OrvWindow dialog, int id);

// ---- Message boxes, beeps, the wait cursor.
// IDOK, IDCANCEL, IDYES, IDNO or IDRETRY. Every box beeps as it opens.
int dlgMessageBox(OrvWindow owner, const QString& text, const QString& caption, uint32_t flags);
void guiBeep();
// Beeps so far in this process, for tests.
unsigned guiBeepCount();
struct WaitCursor {
  WaitCursor();
  ~WaitCursor();
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// ---- Controls of registered classes: they paint themselves, take keys, and answer the
// messages sent to them by id. The layer sends them WM_SETFONT with a const QFont* in wParam
// and WM_SETTEXT with a zero-terminated UTF-16 string in lParam; WM_GETTEXT returns a
// const QString*.
class DialogControl : public QWidget {
 public:
  DialogControl(QWidget* parent, uint32_t style);
  uint32_t style() const { return style_; }
  virtual intptr_t message(uint32_t message, uintptr_t wParam, intptr_t lParam);
  // A WM_COMMAND with this control's id and the code, to its dialog.
  void notifyParent(uint16_t code);

 protected:
  // A caret at a rectangle of the control, blinking while the control has the focus.
  void setCaret(const QRect& rect);
  void paintCaret(QPainter& painter);
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  uint32_t style_;
  QRect caret_;
  bool caretOn_ = false;
  int blinkTimer_ = 0;
};

using ControlFactory = std::function<DialogControl*(QWidget* parent, uint32_t style)>;
// Class names are compared without regard to case. False when the name is taken.
bool dlgRegisterClass(const QString& name, ControlFactory factory);
