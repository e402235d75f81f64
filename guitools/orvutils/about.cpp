// The library's module and its dialog 500, the about box: a picture, the system's texts, OK
// and Cancel; as a splash box it ends itself after two seconds.
#include <QApplication>
#include <QPainter>
#include <QPainterPath>

#include "guitools/dialogs/dialogs.h"
#include "guitools/dialogs/dlgtemplate.h"
#include "guitools/orvutils/orvutils.h"
#include "guitools/orvutils/orvutilsmodule.h"

namespace {

constexpr int PICTURE = 100;
constexpr int FIRST_TEXT = 101, LAST_TEXT = 104;
constexpr uint32_t SPLASH_TIMER = 1;

// The picture: the system's mark, drawn.
class AboutPicture : public DialogControl {
 public:
  using DialogControl::DialogControl;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by one pixel so that the smoothed edge of the frame is not cut off at the control's
    // border. The mark is placed in fractions of this rectangle and so scales with the control.
    QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath frame;
    frame.addRoundedRect(r, r.width() / 6, r.height() / 6);
    p.fillPath(frame, QColor(0, 70, 140));
    QPainterPath mark;
    qreal w = r.width(), h = r.height(), x = r.x(), y = r.y();
    mark.moveTo(x + w * 0.25, y + h * 0.25);
    mark.lineTo(x + w * 0.75, y + h * 0.25);
    mark.lineTo(x + w * 0.32, y + h * 0.72);
    mark.lineTo(x + w * 0.75, y + h * 0.72);
    // The stroke is a tenth of the frame's width but at least 2 pixels: a frame 50 wide gets 5,
    // one 12 wide gets 2.
    p.setPen(QPen(QColor(255, 200, 0), std::max<qreal>(2, w / 10), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(mark);
  }
};

// Builds the template in memory. The picture's class name must match the one libraryLoaded
// registers, and the texts must keep the numbers FIRST_TEXT to LAST_TEXT, because aboutProc
// colours them by that range.
std::vector<uint8_t> aboutTemplate() {
  DialogDescription d;
  d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  d.cx = 220;
  d.cy = 96;
  d.title = templateText(u"About ZAVEL");
  d.pointSize = 8;
  d.face = u"DejaVu Sans";
  d.items = {
      dialogItem(u"OrvAboutPicture", u"", PICTURE, 10, 10, 36, 36, WS_CHILD | WS_VISIBLE),
      dialogItem(CLASS_STATIC, u"ZAVEL for Windows NT", 101, 56, 10, 154, 10, WS_CHILD | WS_VISIBLE | SS_LEFT),
      dialogItem(CLASS_STATIC, u"Branch workstation platform", 102, 56, 22, 154, 10, WS_CHILD | WS_VISIBLE | SS_LEFT),
      dialogItem(CLASS_STATIC, u"Operator tools on Linux", 103, 56, 34, 154, 10, WS_CHILD | WS_VISIBLE | SS_LEFT),
      dialogItem(CLASS_STATIC, u"Supervisor, servers and the LAN link of one workstation.", 104, 56, 48, 154, 20,
                 WS_CHILD | WS_VISIBLE | SS_LEFT),
      dialogItem(CLASS_BUTTON, u"OK", IDOK, 50, 74, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON),
      dialogItem(CLASS_BUTTON, u"Cancel", IDCANCEL, 120, 74, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP),
  };
  return templateBuild(d);
}

// Set by libraryLoaded. The null is a constant initializer, so it is in place before any code runs
// and cannot overwrite the stored module later.
OrvModule module = nullptr;

// What the library's entry point does when it is loaded.
__attribute__((constructor)) void libraryLoaded() {
  module = moduleCreate("ORVUTILS");
  moduleAddDialog(module, DIALOG_NUMBER(ABOUT_DIALOG), aboutTemplate());
  // Hands over just a factory. Loading can happen before a QApplication exists, so no widget may
  // be made here.
  dlgRegisterClass("OrvAboutPicture", [](QWidget* parent, uint32_t style) { return new AboutPicture(parent, style); });
}

}  // namespace

OrvModule orvUtilsModule() { return module; }

// Returns 1 for the messages it handles and 0 for the rest. The value given to dlgEnd is what
// DisplayAboutDialog passes back to its caller.
intptr_t aboutProc(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      // user1 carries the caption and user2 the splash flag, as DisplayAboutDialog filled them in.
      // Nothing may keep this pointer after the message.
      const auto* record = reinterpret_cast<const DialogCallRecord*>(lParam);
      const auto* caption = reinterpret_cast<const char16_t*>(record->user1);
      if (caption) dlgSetTitle(dialog, QString::fromUtf16(caption));
      // One brush for the static texts, kept for the dialog's lifetime.
      auto* brush = new QBrush(QApplication::palette().color(QPalette::Button));
      // The dialog's user data owns the brush from here until WM_DESTROY deletes it.
      dlgSetUserData(dialog, intptr_t(brush));
      for (int id = FIRST_TEXT; id <= LAST_TEXT; ++id) dlgSetItemBackground(dialog, id, *brush);
      // Just the value 1 makes a splash; any other value gives the ordinary box, which waits for
      // the user.
      if (record->user2 == 1) {
        dlgSetTimer(dialog, SPLASH_TIMER, ABOUT_SPLASH_MS);
      } else {
        dlgShow(dialog, IDCANCEL, false);
        QRect ok = dlgItemRect(dialog, IDOK);
        int width = asWidget(dialog)->width();
        // With Cancel hidden, OK moves to the middle: in a dialog 400 wide, a button 90 wide
        // starts at 155.
        ok.moveLeft((width - ok.width()) / 2);
        dlgMoveItem(dialog, IDOK, ok);
      }
      return 1;
    }
    case WM_TIMER:
      if (wParam == SPLASH_TIMER) {
        // Stopped first, so that no second tick can arrive while the dialog is ending.
        dlgKillTimer(dialog, SPLASH_TIMER);
        dlgEnd(dialog, 0);
      }
      return 1;
    case WM_COMMAND:
      // Any command other than OK counts as Cancel.
      dlgEnd(dialog, lowWord(wParam) == IDOK ? 0 : 1);
      return 1;
    case WM_DESTROY:
      delete reinterpret_cast<QBrush*>(dlgUserData(dialog));
      // Cleared so that the deleted brush cannot be reached again; deleting a null pointer would
      // do nothing.
      dlgSetUserData(dialog, 0);
      return 1;
    default:
      return 0;
  }
}
