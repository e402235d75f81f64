// The dialog layer on Qt Widgets: a QDialog per template with its controls by id, and the
// translation of Qt's events into the messages of the dialog procedure.
#include "guitools/dialogs/dialogs.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFocusEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextOption>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "guitools/dialogs/dlgtemplate.h"

namespace {

// Builds Qt dialogs from binary templates and drives them through a window-procedure style
// callback. build() parses the template, creates a DialogWindow and has makeControl() fill its
// controls map; Qt signals and filtered events then reach the procedure through
// DialogWindow::command() and deliver(). The dlg functions take opaque handles, resolve them to
// the dialog or control, and do nothing or return a default when that fails. Properties stored on
// the widgets carry the id and kind that those functions dispatch on. Modal dialogs are deleted by
// dlgRunModal(), while modeless ones live until dlgDestroy() or their owner's end.
enum class Kind { Push, Check, Radio, Group, Edit, MultiEdit, Static, List, Combo, ScrollBar, Custom };

// The id is also set on a combo box's inner edit field, so an event or the focus there leads back
// to the combo box.
const char* const ID_PROPERTY = "orvId";
const char* const KIND_PROPERTY = "orvKind";
// Holds a static's text as it was given, because the label itself may show it with the mnemonic
// marks removed.
const char* const TEXT_PROPERTY = "orvText";

// One value per thread, so a failure on one thread does not overwrite what another is about to
// read.
thread_local uint32_t lastError = 0;
std::atomic<unsigned> beeps{0};

// A function-local static is built on first use, so a class can be registered during static
// initialisation whatever the order. Keys are upper case.
std::map<QString, ControlFactory>& registeredClasses() {
  static std::map<QString, ControlFactory> classes;
  return classes;
}

// Dialogs alive now, so that a message posted from another thread never reaches a dead one.
std::mutex liveMutex;
// Guarded by liveMutex. Membership is tested by pointer value, so a handle to a deleted dialog can
// be looked up without being dereferenced.
std::set<QWidget*> liveDialogs;

const QEvent::Type POSTED_MESSAGE = QEvent::Type(QEvent::registerEventType());

// Carries the message through Qt's event queue, which owns and deletes it. The arguments travel as
// plain values, so anything lParam points at must live until delivery.
struct PostedMessage : QEvent {
  PostedMessage(uint32_t m, uintptr_t w, intptr_t l) : QEvent(POSTED_MESSAGE), message(m), wParam(w), lParam(l) {}
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

// A widget without the property reads as 0, which is Kind::Push, so makeControl() must set the
// kind before the widget is used through these functions.
Kind kindOf(QWidget* w) { return Kind(w->property(KIND_PROPERTY).toInt()); }

// A static's "&" marks a mnemonic; "&&" is one "&".
QString withoutMnemonic(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Skipping one character and copying the next handles both forms: "&File" gives "File" and
    // "A&&B" gives "A&B". A lone "&" at the very end is kept.
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// List lines with tab stops, as list boxes with LBS_USETABSTOPS show them.
class TabbedDelegate : public QStyledItemDelegate {
 public:
  TabbedDelegate(QObject* parent, std::vector<qreal> stops) : QStyledItemDelegate(parent), stops_(std::move(stops)) {}
  // Does not repaint by itself; dlgListSetTabStops() updates the viewport afterwards.
  void setStops(std::vector<qreal> stops) { stops_ = std::move(stops); }
  const std::vector<qreal>& stops() const { return stops_; }
  // Lets the style draw the row with its text removed, for the background, selection and focus,
  // and then draws the text itself, since the style's own text drawing takes no tab stops.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    QString text = opt.text;
    opt.text.clear();
    opt.widget->style()->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    QTextOption to;
    QList<QTextOption::Tab> tabs;
    for (qreal s : stops_) tabs.append(QTextOption::Tab(s, QTextOption::LeftTab));
    to.setTabs(tabs);
    to.setWrapMode(QTextOption::NoWrap);
    painter->save();
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    // The stops are measured from the left of this rectangle, which begins two pixels inside the
    // row.
    painter->drawText(QRectF(opt.rect.adjusted(2, 0, 0, 0)), text, to);
    painter->restore();
  }

 private:
  std::vector<qreal> stops_;
};

// One dialog with its procedure and all state kept per dialog: controls and menu items by id, help
// contexts, timers and the end value. Events come in through the protected overrides and the
// filter installed on the controls, and leave through deliver().
class DialogWindow : public QDialog {
 public:
  DialogWindow(QWidget* owner, OrvDialogProc proc) : QDialog(owner), proc_(proc) {
    std::lock_guard lock(liveMutex);
    liveDialogs.insert(this);
  }
  ~DialogWindow() override {
    {
      // The narrow scope releases liveMutex before the controls are unhooked. From here on
      // dlgPost() and dlgAdvanceClock() no longer find the dialog.
      std::lock_guard lock(liveMutex);
      liveDialogs.erase(this);
    }
    // Controls die after this part of the dialog: nothing they do then reaches the procedure.
    proc_ = nullptr;
    for (auto& [id, w] : controls) {
      w->removeEventFilter(this);
      w->blockSignals(true);
    }
  }

  // Null once the dialog is being destroyed; deliver() then answers 0.
  OrvDialogProc proc_;
  intptr_t userData = 0;
  bool modal = false;
  // True while WM_INITDIALOG runs. dlgEnd() then only records the end, because exec() has not
  // started and there is no loop to leave.
  bool initialising = false;
  bool ended = false;
  intptr_t endValue = 0;
  // Width and height in pixels behind the dialog units: 4 horizontal units make baseX, 8 vertical
  // units make baseY. build() replaces these defaults with values from the dialog's font.
  int baseX = 6, baseY = 13;
  // The button Enter presses when no push button has the focus.
  int defaultId = IDOK;
  // When a template repeats an id, the last item with it is the one found here.
  std::map<int, QWidget*> controls;
  std::map<int, QAction*> menuItems;
  QMenuBar* menuBar = nullptr;
  int clientTop = 0;  // the menu bar's height: controls lie below it
  std::map<int, uint32_t> helpContexts;
  // The procedure's timer id to Qt's; timerIdOf is the inverse. Both must change together, as in
  // dlgSetTimer() and dlgKillTimer().
  std::map<uint32_t, int> qtTimerOf;
  struct ManualTimer {
    uint32_t period;
    // An absolute time in milliseconds on the manual clock, not a remaining wait.
    uint64_t due;
  };
  std::map<uint32_t, ManualTimer> manualTimers;
  std::map<int, uint32_t> timerIdOf;

  OrvWindow handle() { return asWindow(this); }
  // The gate through which messages reach the procedure. It is a direct call, so the procedure's
  // answer comes back to the caller.
  intptr_t deliver(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return proc_ ? proc_(handle(), message, wParam, lParam) : 0;
  }
  // Packs the id in the low word and the notification code in the high word, so the id is cut to
  // 16 bits. Menu items send code 0 and no control.
  void command(int id, uint16_t code, QWidget* control) {
    deliver(WM_COMMAND, makeWParam(uint16_t(id), code), intptr_t(control));
  }
  // The added 2 rounds to the nearest pixel: with baseX 6, 7 units are 44 / 4 = 11. In py() the
  // added 4 does the same, so 10 units at baseY 13 are 134 / 8 = 16.
  int px(int unitsX) const { return (unitsX * baseX + 2) / 4; }
  int py(int unitsY) const { return (unitsY * baseY + 4) / 8; }
  QRect toPixels(const QRect& r) const { return QRect(px(r.x()), py(r.y()), px(r.width()), py(r.height())); }

  // Sends WM_HELP with the focused control's id and its context, each 0 when there is none. The
  // info lives on the stack, so the procedure must not keep the pointer.
  void help(QWidget* focus) {
    DialogHelpInfo info{};
    info.controlId = focus ? focus->property(ID_PROPERTY).toInt() : 0;
    auto it = helpContexts.find(info.controlId);
    info.contextId = it == helpContexts.end() ? 0 : it->second;
    QPoint at = QCursor::pos();
    info.x = at.x();
    info.y = at.y();
    deliver(WM_HELP, 0, intptr_t(&info));
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == POSTED_MESSAGE) {
      auto* m = static_cast<PostedMessage*>(e);
      deliver(m->message, m->wParam, m->lParam);
      return true;
    }
    return QDialog::event(e);
  }
  // Only Qt timers set by dlgSetTimer() are known here; other ids are ignored.
  void timerEvent(QTimerEvent* e) override {
    auto it = timerIdOf.find(e->timerId());
    if (it != timerIdOf.end()) deliver(WM_TIMER, it->second, 0);
  }
  void keyPressEvent(QKeyEvent* e) override {
    switch (e->key()) {
      case Qt::Key_Escape: {
        // Escape becomes a Cancel command instead of closing the window, so the procedure decides
        // what happens, even when the template has no Cancel button.
        command(IDCANCEL, BN_CLICKED, controls.count(IDCANCEL) ? controls[IDCANCEL] : nullptr);
        return;
      }
      case Qt::Key_Return:
      case Qt::Key_Enter: {
        QWidget* focus = focusWidget();
        int id = defaultId;
        // A focused push button takes Enter in place of the default one. Check boxes and radio
        // buttons are not QPushButtons, so Enter on them goes to defaultId.
        if (focus && qobject_cast<QPushButton*>(focus)) id = focus->property(ID_PROPERTY).toInt();
        command(id, BN_CLICKED, controls.count(id) ? controls[id] : nullptr);
        return;
      }
      case Qt::Key_F1:
        help(focusWidget());
        return;
      default:
        // Calls QWidget rather than QDialog, so QDialog's own key handling stays out of the way.
        QWidget::keyPressEvent(e);
    }
  }
  // The close is refused at the Qt level and offered to the procedure. If WM_CLOSE is answered
  // with 0, it is sent on as a Cancel command; the dialog goes away when the procedure calls
  // dlgEnd() or dlgDestroy().
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    if (!deliver(WM_CLOSE, 0, 0)) command(IDCANCEL, BN_CLICKED, nullptr);
  }
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::ActivationChange) deliver(WM_ACTIVATE, isActiveWindow() ? 1 : 0, 0);
    QDialog::changeEvent(e);
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    QPoint g = e->globalPos();
    // The screen position travels as two 16-bit halves, x low and y high. A wParam of 0 stands for
    // the dialog itself, where the filter below passes the control's id.
    deliver(WM_CONTEXTMENU, 0, intptr_t(makeWParam(uint16_t(g.x()), uint16_t(g.y()))));
  }
  // Watches the controls for focus changes and context menus. Focus events are reported but let
  // through, since the control still needs them.
  bool eventFilter(QObject* watched, QEvent* e) override {
    auto* w = qobject_cast<QWidget*>(watched);
    QVariant idValue = w ? w->property(ID_PROPERTY) : QVariant();
    // Widgets without an id are not template controls and are left alone.
    if (!w || !idValue.isValid()) return false;
    int id = idValue.toInt();
    // A combo box's edit field stands for the combo box.
    QWidget* control = controls.count(id) ? controls[id] : w;
    Kind kind = kindOf(control);
    if (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut) {
      bool in = e->type() == QEvent::FocusIn;
      switch (kind) {
        case Kind::Edit:
        case Kind::MultiEdit: command(id, in ? EN_SETFOCUS : EN_KILLFOCUS, control); break;
        case Kind::List:
          // List boxes report focus only when the template gave them LBS_NOTIFY.
          if (control->property("orvNotify").toBool()) command(id, in ? LBN_SETFOCUS : LBN_KILLFOCUS, control);
          break;
        case Kind::Combo: command(id, in ? CBN_SETFOCUS : CBN_KILLFOCUS, control); break;
        // Buttons and scroll bars report no focus, and registered controls send their own codes
        // through notifyParent().
        default: break;
      }
    } else if (e->type() == QEvent::ContextMenu) {
      QPoint g = static_cast<QContextMenuEvent*>(e)->globalPos();
      // A nonzero answer stops the event here; on 0 the control still gets its own context menu
      // handling.
      return deliver(WM_CONTEXTMENU, uintptr_t(id), intptr_t(makeWParam(uint16_t(g.x()), uint16_t(g.y())))) != 0;
    }
    return false;
  }
};

// The dynamic_cast rejects null and widgets that are not dialogs, but it reads the object, so the
// handle must not belong to a deleted one. dlgPost() uses the live set for that reason.
DialogWindow* dialogOf(OrvWindow window) {
  return dynamic_cast<DialogWindow*>(asWidget(window));
}

// Null when the handle is not a dialog or the id is unknown, which the dlg functions take as
// nothing to do.
QWidget* control(OrvWindow dialog, int id) {
  DialogWindow* d = dialogOf(dialog);
  if (!d) return nullptr;
  auto it = d->controls.find(id);
  return it == d->controls.end() ? nullptr : it->second;
}

// A name given as an ordinal has no text and yields an empty string.
QString nameText(const TemplateName& n) { return n.isOrdinal ? QString() : QString::fromUtf16(n.text.data(), qsizetype(n.text.size())); }

// The control for one item; nullptr for a class nobody registered.
QWidget* makeControl(DialogWindow* d, const DialogItem& item, QButtonGroup** group) {
  // A template may name a class by ordinal or by text. The standard names are folded to their
  // ordinals so one switch serves both, and any other name keeps ordinal 0 and is looked up among
  // the registered classes.
  QString cls = item.windowClass.isOrdinal ? QString() : nameText(item.windowClass).toUpper();
  uint16_t ordinal = item.windowClass.isOrdinal ? item.windowClass.ordinal : 0;
  if (cls == "BUTTON") ordinal = CLASS_BUTTON;
  if (cls == "EDIT") ordinal = CLASS_EDIT;
  if (cls == "STATIC") ordinal = CLASS_STATIC;
  if (cls == "LISTBOX") ordinal = CLASS_LISTBOX;
  if (cls == "SCROLLBAR") ordinal = CLASS_SCROLLBAR;
  if (cls == "COMBOBOX") ordinal = CLASS_COMBOBOX;
  QString text = nameText(item.title);
  uint32_t style = item.style;
  int id = int(item.id);
  QWidget* w = nullptr;
  Kind kind = Kind::Static;
  // WS_GROUP ends the running radio group. The next radio button then opens a new QButtonGroup,
  // and those after it join until another item carries the style.
  if (style & WS_GROUP) *group = nullptr;
  switch (ordinal) {
    case CLASS_BUTTON: {
      uint32_t type = style & BS_TYPEMASK;
      if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE) {
        if (style & BS_PUSHLIKE) {
          auto* b = new QPushButton(text, d);
          b->setCheckable(true);
          b->setAutoDefault(false);
          w = b;
        } else {
          auto* c = new QCheckBox(text, d);
          c->setTristate(type == BS_3STATE || type == BS_AUTO3STATE);
          w = c;
        }
        kind = Kind::Check;
        // Uses clicked rather than toggled, so a state set by dlgCheck() does not come back to the
        // procedure as a BN_CLICKED.
        QObject::connect(static_cast<QAbstractButton*>(w), &QAbstractButton::clicked, d,
                         [d, id, w] { d->command(id, BN_CLICKED, w); });
      } else if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {
        auto* r = new QRadioButton(text, d);
        // Qt's automatic exclusion works among buttons with the same parent, which here is the
        // whole dialog; the QButtonGroup limits it to the template's group.
        r->setAutoExclusive(false);
        if (!*group) {
          *group = new QButtonGroup(d);
          (*group)->setExclusive(true);
        }
        (*group)->addButton(r);
        kind = Kind::Radio;
        w = r;
        QObject::connect(r, &QAbstractButton::clicked, d, [d, id, w] { d->command(id, BN_CLICKED, w); });
      } else if (type == BS_GROUPBOX) {
        w = new QGroupBox(text, d);
        // A group box covers the area of the controls it frames, so it lets mouse events pass
        // through to them.
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
        kind = Kind::Group;
      } else {
        auto* b = new QPushButton(text, d);
        b->setAutoDefault(false);
        b->setDefault(type == BS_DEFPUSHBUTTON);
        // The last button with BS_DEFPUSHBUTTON wins. Enter is resolved through this id, not
        // through Qt's auto-default buttons, which are switched off.
        if (type == BS_DEFPUSHBUTTON) d->defaultId = id;
        kind = Kind::Push;
        w = b;
        QObject::connect(b, &QAbstractButton::clicked, d, [d, id, w] { d->command(id, BN_CLICKED, w); });
      }
      break;
    }
    case CLASS_EDIT:
      if (style & ES_MULTILINE) {
        auto* e = new QPlainTextEdit(text, d);
        e->setReadOnly(style & ES_READONLY);
        e->setLineWrapMode(style & WS_HSCROLL ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
        // The initial text was set before this connection and sends nothing. Later changes send
        // EN_CHANGE whether they come from the user or from dlgSetItemText().
        QObject::connect(e, &QPlainTextEdit::textChanged, d, [d, id, e] { d->command(id, EN_CHANGE, e); });
        kind = Kind::MultiEdit;
        w = e;
      } else {
        auto* e = new QLineEdit(text, d);
        e->setReadOnly(style & ES_READONLY);
        if (style & ES_PASSWORD) e->setEchoMode(QLineEdit::Password);
        e->setAlignment(style & ES_RIGHT ? Qt::AlignRight : style & ES_CENTER ? Qt::AlignHCenter : Qt::AlignLeft);
        QObject::connect(e, &QLineEdit::textChanged, d, [d, id, e] { d->command(id, EN_CHANGE, e); });
        kind = Kind::Edit;
        w = e;
      }
      break;
    case CLASS_STATIC: {
      auto* l = new QLabel(style & SS_NOPREFIX ? text : withoutMnemonic(text), d);
      uint32_t type = style & SS_TYPEMASK;
      l->setAlignment((type == SS_CENTER ? Qt::AlignHCenter : type == SS_RIGHT ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
      // The left, centred and right-aligned types wrap; higher static types stay on one line.
      l->setWordWrap(type <= SS_RIGHT);
      if (style & SS_SUNKEN) l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      l->setProperty(TEXT_PROPERTY, text);
      w = l;
      kind = Kind::Static;
      break;
    }
    case CLASS_LISTBOX: {
      auto* l = new QListWidget(d);
      l->setProperty("orvNotify", bool(style & LBS_NOTIFY));
      l->setHorizontalScrollBarPolicy(style & WS_HSCROLL ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
      if (style & LBS_USETABSTOPS) {
        std::vector<qreal> stops;
        // Without explicit stops, a tab falls every 32 dialog units, for 39 stops: at baseX 6 they
        // lie at 48, 96, 144 pixels and so on.
        for (int i = 1; i < 40; ++i) stops.push_back(d->px(32 * i));
        l->setItemDelegate(new TabbedDelegate(l, stops));
      }
      // The row can also change through dlgListSelect(), so a program's selection is reported as
      // LBN_SELCHANGE as well.
      QObject::connect(l, &QListWidget::currentRowChanged, d, [d, id, l] {
        if (l->property("orvNotify").toBool()) d->command(id, LBN_SELCHANGE, l);
      });
      QObject::connect(l, &QListWidget::itemDoubleClicked, d, [d, id, l] {
        if (l->property("orvNotify").toBool()) d->command(id, LBN_DBLCLK, l);
      });
      kind = Kind::List;
      w = l;
      break;
    }
    case CLASS_COMBOBOX: {
      auto* c = new QComboBox(d);
      // The low two style bits hold the combo box type; only CBS_DROPDOWN gets an edit field.
      c->setEditable((style & 3) == CBS_DROPDOWN);
      QObject::connect(c, &QComboBox::currentIndexChanged, d, [d, id, c] { d->command(id, CBN_SELCHANGE, c); });
      if (c->lineEdit()) {
        // The focus lands on the inner edit field, not on the combo box. With the id and the
        // filter on the field, eventFilter() reports its focus as the combo box's.
        c->lineEdit()->setProperty(ID_PROPERTY, id);
        c->lineEdit()->installEventFilter(d);
        // textEdited fires for typing alone, so setting the text from the program sends no
        // CBN_EDITCHANGE.
        QObject::connect(c->lineEdit(), &QLineEdit::textEdited, d, [d, id, c] { d->command(id, CBN_EDITCHANGE, c); });
      }
      kind = Kind::Combo;
      w = c;
      break;
    }
    case CLASS_SCROLLBAR:
      w = new QScrollBar(style & SBS_VERT ? Qt::Vertical : Qt::Horizontal, d);
      kind = Kind::ScrollBar;
      break;
    default: {
      auto& classes = registeredClasses();
      auto it = classes.find(cls);
      // Returning null makes build() give up on the whole dialog with ERROR_CANNOT_FIND_WND_CLASS.
      if (cls.isEmpty() || it == classes.end()) return nullptr;
      DialogControl* c = it->second(d, style);
      if (!c) return nullptr;
      w = c;
      kind = Kind::Custom;
      break;
    }
  }
  w->setProperty(ID_PROPERTY, id);
  w->setProperty(KIND_PROPERTY, int(kind));
  w->setFont(d->font());
  // Template coordinates start below the menu bar, so the control is moved down by clientTop,
  // which must already be set.
  w->setGeometry(d->toPixels(QRect(item.x, item.y, item.cx, item.cy)).translated(0, d->clientTop));
  if (kind == Kind::Combo) {
    // A combo box's height in the template includes its drop-down list.
    w->resize(w->width(), std::max(w->sizeHint().height(), d->py(12)));
  }
  if (kind == Kind::Static || kind == Kind::Group) {
    w->setFocusPolicy(Qt::NoFocus);
  } else if (kind != Kind::Custom) {
    // Without WS_TABSTOP a control still takes the focus by a click, but Tab passes over it.
    // Registered controls are left out because the DialogControl constructor has applied the same
    // rule.
    w->setFocusPolicy(style & WS_TABSTOP ? Qt::StrongFocus : Qt::ClickFocus);
  }
  w->setEnabled(!(style & WS_DISABLED));
  w->setVisible(style & WS_VISIBLE);
  if (item.helpId) d->helpContexts[id] = item.helpId;
  w->installEventFilter(d);
  if (kind == Kind::Custom) {
    auto* c = static_cast<DialogControl*>(w);
    QFont f = d->font();
    // A registered control learns its font and title by message, after its id and geometry are
    // set. Both pointers refer to locals and hold only during the call.
    c->message(WM_SETFONT, uintptr_t(&f), 0);
    c->message(WM_SETTEXT, 0, intptr_t(text.utf16()));
  }
  return w;
}

// Adds the items to a menu bar or popup and calls itself for submenus. Items with a command end up
// in menuItems, which is how the dlg menu functions find them.
void addMenu(DialogWindow* d, QWidget* menu, const std::vector<MenuItem>& items) {
  for (const MenuItem& m : items) {
    QString text = QString::fromUtf16(m.text.data(), qsizetype(m.text.size()));
    // Separators are added to popups; on the menu bar they are skipped.
    if (m.flags & MENU_SEPARATOR) {
      if (auto* popup = qobject_cast<QMenu*>(menu)) popup->addSeparator();
      continue;
    }
    if (!m.items.empty()) {
      auto* popup = new QMenu(text, menu);
      addMenu(d, popup, m.items);
      if (auto* bar = qobject_cast<QMenuBar*>(menu))
        bar->addMenu(popup);
      else
        static_cast<QMenu*>(menu)->addMenu(popup);
      continue;
    }
    auto* action = new QAction(text, menu);
    // Qt shows check marks only on checkable actions, and any item may be checked later by
    // dlgCheckMenuItem(). The price is that Qt flips the mark on a click, which the handler below
    // turns back.
    action->setCheckable(true);
    action->setChecked(m.flags & MENU_CHECKED);
    action->setEnabled(!(m.flags & MENU_GRAYED));
    int id = m.id;
    QObject::connect(action, &QAction::triggered, d, [d, action, id](bool checked) {
      action->setChecked(!checked);  // the procedure sets check marks itself
      d->command(id, 0, nullptr);
    });
    menu->addAction(action);
    d->menuItems[id] = action;
  }
}

// Creates the window hidden, in an order that matters: the font gives the base units, those give
// the menu and client sizes, and the controls need both. On failure it returns null with lastError
// set and leaves no window behind.
DialogWindow* build(OrvWindow owner, OrvModule module, const uint8_t* bytes, size_t size, OrvDialogProc proc) {
  DialogDescription d;
  if (!bytes || !templateParse(bytes, size, &d)) {
    lastError = ERROR_INVALID_DATA;
    return nullptr;
  }
  auto* dlg = new DialogWindow(asWidget(owner), proc);
  QFont font = QGuiApplication::font();
  if (d.style & DS_SETFONT) {
    font = QFont(QString::fromUtf16(d.face.data(), qsizetype(d.face.size())));
    font.setPointSize(std::max<int>(1, d.pointSize));
    if (d.extended) {
      // A weight of 0 means unspecified and becomes 400; others are held to the 1 to 1000 range
      // QFont accepts.
      font.setWeight(QFont::Weight(std::clamp<int>(d.weight ? d.weight : 400, 1, 1000)));
      font.setItalic(d.italic);
    }
  }
  dlg->setFont(font);
  QFontMetrics fm(font);
  // The average width of the letters, rounded, and the line height: one dialog unit is a
  // quarter of the first and an eighth of the second.
  dlg->baseX = (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
  dlg->baseY = fm.height();
  dlg->setWindowTitle(nameText(d.title));
  Qt::WindowFlags flags = Qt::Dialog;
  if (!(d.style & WS_CAPTION)) flags |= Qt::FramelessWindowHint;
  else flags |= Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint;
  dlg->setWindowFlags(flags);
  std::vector<MenuItem> bar;
  if (moduleFindMenu(module, d.menu, &bar)) {
    dlg->menuBar = new QMenuBar(dlg);
    addMenu(dlg, dlg->menuBar, bar);
    dlg->clientTop = dlg->menuBar->sizeHint().height();
    dlg->menuBar->setGeometry(0, 0, dlg->px(d.cx), dlg->clientTop);
  }
  QSize client(dlg->px(d.cx), dlg->py(d.cy) + dlg->clientTop);
  constexpr uint32_t WS_THICKFRAME = 0x00040000;
  if (d.style & WS_THICKFRAME)
    dlg->resize(client);
  else
    dlg->setFixedSize(client);
  // Lives across the loop, because a radio group spans consecutive items.
  QButtonGroup* group = nullptr;
  for (const DialogItem& item : d.items) {
    QWidget* w = makeControl(dlg, item, &group);
    if (!w) {
      // Deleting the dialog also deletes the controls made so far, which are its children.
      delete dlg;
      lastError = ERROR_CANNOT_FIND_WND_CLASS;
      return nullptr;
    }
    dlg->controls[int(item.id)] = w;
  }
  // A position of 0,0 is taken as none given and centres the dialog, just as DS_CENTER does.
  if ((d.style & DS_CENTER) || (d.x == 0 && d.y == 0)) {
    dlgCentre(asWindow(dlg), owner);
  } else {
    QPoint at(dlg->px(d.x), dlg->py(d.y));
    QWidget* o = asWidget(owner);
    // The template's position is relative to the owner, or to the screen when there is no owner.
    dlg->move(o ? o->mapToGlobal(at) : at);
  }
  // Remembers the template's WS_VISIBLE for dlgCreateModeless(), since nothing is shown yet.
  dlg->setProperty("orvVisible", bool(d.style & WS_VISIBLE));
  return dlg;
}

// Direct children come in the order they were created, which for the controls is the template's
// order. It tests isHidden() because isVisible() is false for every child until the dialog itself
// is shown.
void focusFirst(DialogWindow* d) {
  for (QWidget* w : d->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (w->focusPolicy() & Qt::TabFocus && w->isEnabled() && !w->isHidden()) {
      w->setFocus();
      return;
    }
  }
}

}  // namespace

// Blocks until dlgEnd() and returns the value given there, or -1 when the dialog could not be
// built, with the reason in dlgLastError().
intptr_t dlgRunModal(OrvWindow owner, OrvModule module, const uint8_t* bytes, size_t size, OrvDialogProc proc,
                     intptr_t initParam) {
  DialogWindow* d = build(owner, module, bytes, size, proc);
  if (!d) return -1;
  d->modal = true;
  d->setModal(true);
  d->initialising = true;
  // A nonzero answer to WM_INITDIALOG asks for the default focus; 0 means the procedure has set
  // the focus itself.
  if (d->deliver(WM_INITDIALOG, 0, initParam)) focusFirst(d);
  d->initialising = false;
  // If the procedure called dlgEnd() during WM_INITDIALOG, the loop is never entered and the
  // recorded value is returned at once.
  if (!d->ended) d->exec();
  intptr_t value = d->endValue;
  // Sent while the controls still exist, so the procedure can read them one last time.
  d->deliver(WM_DESTROY, 0, 0);
  delete d;
  return value;
}

// Returns at once with a live handle that the caller ends with dlgDestroy(). The dialog is shown
// when its template has WS_VISIBLE and the procedure has not already ended it.
OrvWindow dlgCreateModeless(OrvWindow owner, OrvModule module, const uint8_t* bytes, size_t size,
                            OrvDialogProc proc, intptr_t initParam) {
  DialogWindow* d = build(owner, module, bytes, size, proc);
  if (!d) return nullptr;
  d->initialising = true;
  if (d->deliver(WM_INITDIALOG, 0, initParam)) focusFirst(d);
  d->initialising = false;
  if (d->property("orvVisible").toBool() && !d->ended) d->show();
  return d->handle();
}

// A successful call does not reset the value, so it means something only after a failure.
uint32_t dlgLastError() { return lastError; }
void dlgSetLastError(uint32_t code) { lastError = code; }

// Records the value and then leaves according to state. A running modal dialog has its loop ended,
// a modal one still initialising is only marked, and a modeless one is hidden but stays alive. The
// result passed to done() is not used; dlgRunModal() reads endValue.
void dlgEnd(OrvWindow dialog, intptr_t value) {
  DialogWindow* d = dialogOf(dialog);
  if (!d) return;
  d->ended = true;
  d->endValue = value;
  if (d->modal && !d->initialising)
    d->done(0);
  else if (!d->modal)
    d->hide();
}

// The procedure gets WM_DESTROY and is then cut off, so hiding the window sends it nothing more.
// Deletion waits for the event loop because the call may come from one of the dialog's own
// handlers.
void dlgDestroy(OrvWindow dialog) {
  DialogWindow* d = dialogOf(dialog);
  if (!d) return;
  d->deliver(WM_DESTROY, 0, 0);
  d->proc_ = nullptr;
  d->hide();
  d->deleteLater();
}

bool dlgIsDialog(OrvWindow window) { return dialogOf(window) != nullptr; }
void dlgSetUserData(OrvWindow dialog, intptr_t value) {
  if (DialogWindow* d = dialogOf(dialog)) d->userData = value;
}
intptr_t dlgUserData(OrvWindow dialog) {
  DialogWindow* d = dialogOf(dialog);
  return d ? d->userData : 0;
}

// Calls the procedure directly and returns its answer, unlike dlgPost(), which queues the message.
intptr_t dlgSend(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  DialogWindow* d = dialogOf(dialog);
  return d ? d->deliver(message, wParam, lParam) : 0;
}

// May be called from another thread. The lock is held from the check to the post, so the dialog's
// destructor, which needs the same lock, cannot run in between. Messages to dialogs no longer
// alive are dropped.
void dlgPost(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::lock_guard lock(liveMutex);
  QWidget* w = asWidget(dialog);
  if (liveDialogs.count(w)) QCoreApplication::postEvent(w, new PostedMessage(message, wParam, lParam));
}

namespace {
bool manualClock = false;
// Milliseconds on the manual clock; only dlgAdvanceClock() moves it.
uint64_t manualNow = 0;
}  // namespace

void dlgUseManualClock(bool manual) { manualClock = manual; }
// How many coming dlgSetTimer() calls are to fail, so a caller's handling of a refused timer can
// be exercised.
unsigned timersToRefuse = 0;
void dlgRefuseNextTimers(unsigned count) { timersToRefuse = count; }

// Fires the manual timers that fall due, in time order across all dialogs, and moves the clock to
// each due time before its message. A timer of 100 ms set at 0 fires at 100 and 200 when the clock
// advances by 250, and is next due at 300.
void dlgAdvanceClock(uint32_t milliseconds) {
  uint64_t until = manualNow + milliseconds;
  for (;;) {
    DialogWindow* next = nullptr;
    uint32_t nextId = 0;
    // Starting one past the end makes the strict comparison below accept timers due exactly at the
    // end.
    uint64_t due = until + 1;
    {
      // The lock covers the search alone. The procedure runs without it, since it may create or
      // delete dialogs, which takes the same lock, and the search starts afresh after each
      // message.
      std::lock_guard lock(liveMutex);
      for (QWidget* w : liveDialogs) {
        auto* d = static_cast<DialogWindow*>(w);
        for (auto& [id, t] : d->manualTimers)
          if (t.due < due) {
            due = t.due;
            next = d;
            nextId = id;
          }
      }
    }
    if (!next) break;
    manualNow = due;
    auto& t = next->manualTimers[nextId];
    // Rescheduled before delivery, because the procedure may kill the timer and leave t dangling.
    // The minimum of 1 makes a timer of period 0 move on, so the loop ends.
    t.due += std::max<uint32_t>(1, t.period);
    next->deliver(WM_TIMER, nextId, 0);
  }
  manualNow = until;
}

bool dlgSetTimer(OrvWindow dialog, uint32_t id, uint32_t milliseconds) {
  DialogWindow* d = dialogOf(dialog);
  if (!d) return false;
  // Setting an id again replaces its timer. The old one is gone even if the new one is then
  // refused.
  dlgKillTimer(dialog, id);
  if (timersToRefuse) {
    --timersToRefuse;
    return false;
  }
  // The clock in use is chosen when a timer is set; changing it later does not convert timers
  // already running.
  if (manualClock) {
    d->manualTimers[id] = {milliseconds, manualNow + std::max<uint32_t>(1, milliseconds)};
    return true;
  }
  // Qt takes the interval as a signed int, so longer times are capped at INT32_MAX.
  int qt = d->startTimer(int(std::min<uint32_t>(milliseconds, INT32_MAX)), Qt::PreciseTimer);
  if (!qt) return false;
  d->qtTimerOf[id] = qt;
  d->timerIdOf[qt] = id;
  return true;
}

void dlgKillTimer(OrvWindow dialog, uint32_t id) {
  DialogWindow* d = dialogOf(dialog);
  if (!d) return;
  // Both kinds are cleared, since the timer may have been set under either clock. An unknown id
  // does nothing.
  d->manualTimers.erase(id);
  auto it = d->qtTimerOf.find(id);
  if (it == d->qtTimerOf.end()) return;
  d->killTimer(it->second);
  d->timerIdOf.erase(it->second);
  d->qtTimerOf.erase(it);
}

OrvWindow dlgItem(OrvWindow dialog, int id) { return asWindow(control(dialog, id)); }
// Gives 0 for a null handle or a widget without an id.
int dlgItemId(OrvWindow c) {
  QWidget* w = asWidget(c);
  return w ? w->property(ID_PROPERTY).toInt() : 0;
}
OrvWindow dlgParent(OrvWindow c) {
  QWidget* w = asWidget(c);
  return w ? asWindow(w->parentWidget()) : nullptr;
}

// Reads the text from wherever the control's kind keeps it. List boxes, scroll bars and unknown
// ids give an empty string.
QString dlgItemText(OrvWindow dialog, int id) {
  QWidget* w = control(dialog, id);
  if (!w) return {};
  switch (kindOf(w)) {
    case Kind::Static: return w->property(TEXT_PROPERTY).toString();
    case Kind::Edit: return static_cast<QLineEdit*>(w)->text();
    case Kind::MultiEdit: return static_cast<QPlainTextEdit*>(w)->toPlainText();
    case Kind::Combo: return static_cast<QComboBox*>(w)->currentText();
    case Kind::Group: return static_cast<QGroupBox*>(w)->title();
    case Kind::Push:
    case Kind::Check:
    case Kind::Radio: return static_cast<QAbstractButton*>(w)->text();
    case Kind::Custom: {
      // Registered controls answer WM_GETTEXT with a pointer to a QString of their own, or 0 for
      // none. The string is copied here and the pointer is not kept.
      const auto* text = reinterpret_cast<const QString*>(static_cast<DialogControl*>(w)->message(WM_GETTEXT, 0, 0));
      return text ? *text : QString();
    }
    default: return {};
  }
}

void dlgSetItemText(OrvWindow dialog, int id, const QString& text) {
  QWidget* w = control(dialog, id);
  if (!w) return;
  switch (kindOf(w)) {
    case Kind::Static:
      // The property has to follow the label, because dlgItemText() reads the property.
      w->setProperty(TEXT_PROPERTY, text);
      static_cast<QLabel*>(w)->setText(text);
      break;
    case Kind::Edit: static_cast<QLineEdit*>(w)->setText(text); break;
    case Kind::MultiEdit: static_cast<QPlainTextEdit*>(w)->setPlainText(text); break;
    // On a combo box without an edit field this selects the item with that text; if none matches,
    // the selection stays.
    case Kind::Combo: static_cast<QComboBox*>(w)->setCurrentText(text); break;
    case Kind::Group: static_cast<QGroupBox*>(w)->setTitle(text); break;
    case Kind::Push:
    case Kind::Check:
    case Kind::Radio: static_cast<QAbstractButton*>(w)->setText(text); break;
    // WM_SETTEXT carries zero-terminated UTF-16, whereas WM_GETTEXT answers with a QString
    // pointer. The text belongs to the caller, so the control must copy it.
    case Kind::Custom: static_cast<DialogControl*>(w)->message(WM_SETTEXT, 0, intptr_t(text.utf16())); break;
    default: break;
  }
}

QString dlgTitle(OrvWindow dialog) {
  QWidget* w = asWidget(dialog);
  return w ? w->windowTitle() : QString();
}
void dlgSetTitle(OrvWindow dialog, const QString& title) {
  if (QWidget* w = asWidget(dialog)) w->setWindowTitle(title);
}

int dlgChecked(OrvWindow dialog, int id) {
  QWidget* w = control(dialog, id);
  // QCheckBox is tried before its base class because only it has the third state, reported as 2.
  if (auto* c = qobject_cast<QCheckBox*>(w)) return c->checkState() == Qt::Checked ? 1 : c->checkState() == Qt::PartiallyChecked ? 2 : 0;
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->isChecked() ? 1 : 0;
  return 0;
}

// Takes the states dlgChecked() returns: 0, 1, and 2 for the third state of a check box. For other
// buttons any nonzero state means checked. Setting a state sends no BN_CLICKED.
void dlgCheck(OrvWindow dialog, int id, int state) {
  QWidget* w = control(dialog, id);
  if (auto* c = qobject_cast<QCheckBox*>(w)) {
    c->setCheckState(state == 1 ? Qt::Checked : state == 2 ? Qt::PartiallyChecked : Qt::Unchecked);
  } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    QButtonGroup* g = b->group();
    if (g && !state) {
      // An exclusive group keeps one button checked; clearing one clears it alone.
      g->setExclusive(false);
      b->setChecked(false);
      g->setExclusive(true);
    } else {
      b->setChecked(state != 0);
    }
  }
}

void dlgCheckRadio(OrvWindow dialog, int first, int last, int checked) {
  // Ids in the range without a control are passed over, so the range may have gaps.
  for (int id = first; id <= last; ++id) dlgCheck(dialog, id, 0);
  dlgCheck(dialog, checked, 1);
}

void dlgEnable(OrvWindow dialog, int id, bool enable) {
  if (QWidget* w = control(dialog, id)) w->setEnabled(enable);
}
bool dlgIsEnabled(OrvWindow dialog, int id) {
  QWidget* w = control(dialog, id);
  return w && w->isEnabled();
}
void dlgShow(OrvWindow dialog, int id, bool show) {
  if (QWidget* w = control(dialog, id)) w->setVisible(show);
}
bool dlgIsShown(OrvWindow dialog, int id) {
  QWidget* w = control(dialog, id);
  // Tells whether the control itself was hidden, so the answer is right even before the dialog is
  // on screen.
  return w && !w->isHidden();
}
QRect dlgItemRect(OrvWindow dialog, int id) {
  QWidget* w = control(dialog, id);
  // Reports positions below the menu bar, the inverse of dlgMoveItem(): with a bar of 20 pixels, a
  // widget at y 50 is reported at 30, and moving it to 30 puts it back at 50. A control that was
  // found implies a valid dialog, so dialogOf() needs no check here.
  return w ? w->geometry().translated(0, -dialogOf(dialog)->clientTop) : QRect();
}
void dlgMoveItem(OrvWindow dialog, int id, const QRect& pixels) {
  if (QWidget* w = control(dialog, id)) w->setGeometry(pixels.translated(0, dialogOf(dialog)->clientTop));
}
QRect dlgUnitsToPixels(OrvWindow dialog, const QRect& units) {
  DialogWindow* d = dialogOf(dialog);
  return d ? d->toPixels(units) : QRect();
}
void dlgSetFocus(OrvWindow dialog, int id) {
  if (QWidget* w = control(dialog, id)) w->setFocus(Qt::OtherFocusReason);
}
// Gives -1 when nothing with an id has the focus. Focus in a combo box's edit field counts as the
// combo box, as the field carries the same id.
int dlgFocusId(OrvWindow dialog) {
  DialogWindow* d = dialogOf(dialog);
  if (!d) return -1;
  QWidget* f = d->focusWidget();
  QVariant id = f ? f->property(ID_PROPERTY) : QVariant();
  return id.isValid() ? id.toInt() : -1;
}
void dlgLimitText(OrvWindow dialog, int id, int characters) {
  // Applies to single-line edits. Zero or less restores 32767, QLineEdit's default limit.
  if (auto* e = qobject_cast<QLineEdit*>(control(dialog, id))) e->setMaxLength(characters > 0 ? characters : 32767);
}
void dlgSetTooltip(OrvWindow dialog, int id, const QString& text) {
  if (QWidget* w = control(dialog, id)) w->setToolTip(text);
}
void dlgSetHelpContext(OrvWindow dialog, int id, uint32_t context) {
  if (DialogWindow* d = dialogOf(dialog)) d->helpContexts[id] = context;
}
void dlgSetItemBackground(OrvWindow dialog, int id, const QBrush& brush) {
  QWidget* w = control(dialog, id);
  if (!w) return;
  QPalette p = w->palette();
  p.setBrush(QPalette::Window, brush);
  w->setPalette(p);
  // Qt leaves a child's background to its parent unless this is set, so the brush would not show
  // without it.
  w->setAutoFillBackground(true);
}
void dlgSetItemFont(OrvWindow dialog, int id, const QFont& font) {
  QWidget* w = control(dialog, id);
  if (!w) return;
  // A registered control may keep several fonts, so it is told by message and chooses what to do.
  // The pointer holds only during the call.
  if (kindOf(w) == Kind::Custom)
    static_cast<DialogControl*>(w)->message(WM_SETFONT, uintptr_t(&font), 0);
  else
    w->setFont(font);
}
QFont dlgFont(OrvWindow dialog) {
  QWidget* w = asWidget(dialog);
  return w ? w->font() : QGuiApplication::font();
}

namespace {
QAction* menuItem(OrvWindow dialog, int id) {
  DialogWindow* d = dialogOf(dialog);
  if (!d) return nullptr;
  auto it = d->menuItems.find(id);
  return it == d->menuItems.end() ? nullptr : it->second;
}
}  // namespace

void dlgCheckMenuItem(OrvWindow dialog, int id, bool checked) {
  // setChecked() does not emit triggered, so the procedure gets no command from its own change.
  if (QAction* a = menuItem(dialog, id)) a->setChecked(checked);
}
bool dlgMenuItemChecked(OrvWindow dialog, int id) {
  QAction* a = menuItem(dialog, id);
  return a && a->isChecked();
}
void dlgCheckMenuRadio(OrvWindow dialog, int first, int last, int checked) {
  // Clears the other items in the range by hand, as menu items belong to no exclusive group. A
  // value outside the range clears them all.
  for (int id = first; id <= last; ++id) dlgCheckMenuItem(dialog, id, id == checked);
}
void dlgEnableMenuItem(OrvWindow dialog, int id, bool enable) {
  if (QAction* a = menuItem(dialog, id)) a->setEnabled(enable);
}
bool dlgMenuItemEnabled(OrvWindow dialog, int id) {
  QAction* a = menuItem(dialog, id);
  return a && a->isEnabled();
}
void dlgRemoveMenuItem(OrvWindow dialog, int id) {
  DialogWindow* d = dialogOf(dialog);
  QAction* a = menuItem(dialog, id);
  if (!a) return;
  // The map entry goes first so that no pointer to the deleted action remains. Deleting a QAction
  // also takes it out of its menu.
  d->menuItems.erase(id);
  delete a;
}
bool dlgHasMenuItem(OrvWindow dialog, int id) { return menuItem(dialog, id) != nullptr; }

// The list functions serve list boxes and combo boxes alike; at most one of the two casts
// succeeds, and other controls are ignored.
void dlgListClear(OrvWindow dialog, int id) {
  QWidget* w = control(dialog, id);
  if (auto* l = qobject_cast<QListWidget*>(w)) l->clear();
  if (auto* c = qobject_cast<QComboBox*>(w)) c->clear();
}
// Returns the index of the new line, or -1 when the control is not a list.
int dlgListAdd(OrvWindow dialog, int id, const QString& line) {
  QWidget* w = control(dialog, id);
  if (auto* l = qobject_cast<QListWidget*>(w)) {
    l->addItem(line);
    return l->count() - 1;
  }
  if (auto* c = qobject_cast<QComboBox*>(w)) {
    c->addItem(line);
    return c->count() - 1;
  }
  return -1;
}
int dlgListCount(OrvWindow dialog, int id) {
  QWidget* w = control(dialog, id);
  if (auto* l = qobject_cast<QListWidget*>(w)) return l->count();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->count();
  return 0;
}
QString dlgListText(OrvWindow dialog, int id, int index) {
  QWidget* w = control(dialog, id);
  // item() is null for an index out of range, which gives an empty string, as itemText() does.
  if (auto* l = qobject_cast<QListWidget*>(w)) return l->item(index) ? l->item(index)->text() : QString();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->itemText(index);
  return {};
}
int dlgListSelection(OrvWindow dialog, int id) {
  QWidget* w = control(dialog, id);
  if (auto* l = qobject_cast<QListWidget*>(w)) return l->currentRow();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentIndex();
  return -1;
}
// An index of -1 clears the selection. A change of selection is signalled as if the user had made
// it.
void dlgListSelect(OrvWindow dialog, int id, int index) {
  QWidget* w = control(dialog, id);
  if (auto* l = qobject_cast<QListWidget*>(w)) l->setCurrentRow(index);
  if (auto* c = qobject_cast<QComboBox*>(w)) c->setCurrentIndex(index);
}
int dlgListTopIndex(OrvWindow dialog, int id) {
  auto* l = qobject_cast<QListWidget*>(control(dialog, id));
  if (!l || !l->count()) return 0;
  // Finds the row under a point just inside the top left corner of the viewport. An empty spot
  // there gives 0.
  QModelIndex top = l->indexAt(QPoint(1, 1));
  return top.isValid() ? top.row() : 0;
}
void dlgListSetTopIndex(OrvWindow dialog, int id, int index) {
  auto* l = qobject_cast<QListWidget*>(control(dialog, id));
  if (l && l->item(index)) l->scrollToItem(l->item(index), QAbstractItemView::PositionAtTop);
}
// Takes stops in dialog units and turns them into pixels with the dialog's current base width. A
// list without the tab delegate gets one, owned by the list.
void dlgListSetTabStops(OrvWindow dialog, int id, const std::vector<int>& units) {
  DialogWindow* d = dialogOf(dialog);
  auto* l = qobject_cast<QListWidget*>(control(dialog, id));
  if (!d || !l) return;
  std::vector<qreal> stops;
  for (int u : units) stops.push_back(d->px(u));
  if (auto* t = dynamic_cast<TabbedDelegate*>(l->itemDelegate()))
    t->setStops(stops);
  else
    l->setItemDelegate(new TabbedDelegate(l, stops));
  l->viewport()->update();
}

std::vector<int> dlgListTabStopPixels(OrvWindow dialog, int id) {
  auto* l = qobject_cast<QListWidget*>(control(dialog, id));
  auto* t = l ? dynamic_cast<TabbedDelegate*>(l->itemDelegate()) : nullptr;
  std::vector<int> out;
  if (t)
    for (qreal s : t->stops()) out.push_back(int(s));
  return out;
}

// Only registered controls understand raw messages; standard ones answer 0.
intptr_t dlgSendItemMessage(OrvWindow dialog, int id, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  QWidget* w = control(dialog, id);
  if (!w || kindOf(w) != Kind::Custom) return 0;
  return static_cast<DialogControl*>(w)->message(message, wParam, lParam);
}

// Centres over the owner while it is visible, otherwise on the primary screen's usable area, with
// a fixed rectangle if there is no screen.
void dlgCentre(OrvWindow dialog, OrvWindow over) {
  QWidget* d = asWidget(dialog);
  if (!d) return;
  QWidget* o = asWidget(over);
  QRect area;
  if (o && o->isVisible()) {
    area = o->frameGeometry();
  } else {
    QScreen* s = QGuiApplication::primaryScreen();
    area = s ? s->availableGeometry() : QRect(0, 0, 1024, 768);
  }
  QRect frame = d->frameGeometry();
  d->move(area.center() - QPoint(frame.width() / 2, frame.height() / 2));
}

int dlgMessageBox(OrvWindow owner, const QString& text, const QString& caption, uint32_t flags) {
  QMessageBox box(asWidget(owner));
  box.setWindowTitle(caption);
  box.setText(text);
  // The flags hold the icon in the second hexadecimal digit and the buttons in the first, so they
  // are masked and matched separately.
  switch (flags & 0xF0) {
    case MB_ICONSTOP: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  switch (flags & 0xF) {
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case MB_RETRYCANCEL: box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
  }
  guiBeep();
  switch (box.exec()) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    case QMessageBox::Retry: return IDRETRY;
    // Reached by Cancel and other results. The answer is fitted to the buttons offered: No for a
    // yes/no box, OK for a plain one, Cancel for the rest.
    default: return (flags & 0xF) == MB_YESNO ? IDNO : (flags & 0xF) == MB_OK ? IDOK : IDCANCEL;
  }
}

// Counts each beep, so that guiBeepCount() can show one was asked for even where none can be
// heard.
void guiBeep() {
  beeps.fetch_add(1);
  QApplication::beep();
}
unsigned guiBeepCount() { return beeps.load(); }

// Qt stacks override cursors, so nested objects work as long as each one's destructor undoes its
// own constructor.
WaitCursor::WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
WaitCursor::~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }

// ---- Controls of registered classes.

DialogControl::DialogControl(QWidget* parent, uint32_t style) : QWidget(parent), style_(style) {
  // Set here because makeControl() leaves the focus policy of registered controls alone.
  setFocusPolicy(style & WS_TABSTOP ? Qt::StrongFocus : Qt::ClickFocus);
}

// The default answer for messages a control does not handle. For WM_GETTEXT, dlgItemText() reads 0
// as no text.
intptr_t DialogControl::message(uint32_t, uintptr_t, intptr_t) { return 0; }

// Sends a notification as WM_COMMAND with this control's id. Nothing is sent when the parent is
// not one of these dialogs.
void DialogControl::notifyParent(uint16_t code) {
  if (auto* d = dynamic_cast<DialogWindow*>(parentWidget())) d->command(property(ID_PROPERTY).toInt(), code, this);
}

// Repaints the old place and the new one. A moved caret starts lit while the control has the
// focus, so it stays visible during typing.
void DialogControl::setCaret(const QRect& rect) {
  if (rect == caret_) return;
  update(caret_);
  caret_ = rect;
  caretOn_ = hasFocus();
  update(caret_);
}

// Meant to be called from a control's own painting after its content, since the caret is a filled
// rectangle on top.
void DialogControl::paintCaret(QPainter& painter) {
  if (hasFocus() && caretOn_ && !caret_.isEmpty()) painter.fillRect(caret_, Qt::black);
}

// Lights the caret and starts the blink timer unless it is already running. A control that
// overrides the focus handlers must call these versions, or the caret will not blink.
void DialogControl::focusInEvent(QFocusEvent* event) {
  caretOn_ = true;
  if (!blinkTimer_) blinkTimer_ = startTimer(530);
  update(caret_);
  QWidget::focusInEvent(event);
}

void DialogControl::focusOutEvent(QFocusEvent* event) {
  if (blinkTimer_) killTimer(blinkTimer_);
  // Zero marks the timer as stopped, so the next focus starts a new one.
  blinkTimer_ = 0;
  caretOn_ = false;
  update(caret_);
  QWidget::focusOutEvent(event);
}

void DialogControl::timerEvent(QTimerEvent* event) {
  // Other timers a control may have started go on to QWidget.
  if (event->timerId() == blinkTimer_) {
    caretOn_ = !caretOn_;
    update(caret_);
    return;
  }
  QWidget::timerEvent(event);
}

// Names are compared without regard to case, matching the lookup in makeControl(). The first
// registration stays: a repeated name or an empty factory is refused with false.
bool dlgRegisterClass(const QString& name, ControlFactory factory) {
  auto& classes = registeredClasses();
  QString key = name.toUpper();
  if (classes.count(key) || !factory) return false;
  classes[key] = std::move(factory);
  return true;
}
