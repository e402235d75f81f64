// The byte-buffer control's drawing and input: everything it shows comes from its model.
#include "guitools/databox/databox.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <atomic>

namespace {
// Draws an editable byte buffer under a title bar and turns keys and clicks into operations on its
// model. The model holds the bytes, view, cursor and line layout; the control adds fonts, the
// first visible line and the scroll bar. Window messages and input change the model, then call
// changed, which scrolls to the cursor, places the caret and repaints. Size and font changes must
// go through layoutText first, because line numbers depend on the characters per line. The PC code
// page here is shared by the program and read when a control is constructed.
std::atomic<uint32_t> pcCodePage{1252};
const QColor DATA_BACKGROUND(128, 255, 255);
const QColor TITLE_BACKGROUND(192, 192, 192);
}  // namespace

void databoxSetPcCodePage(uint32_t codePage) { pcCodePage = codePage; }

bool databoxRegisterClass() {
  // The static makes the registration run once; later calls return the first result, even if it
  // was a failure.
  static bool registered = dlgRegisterClass(DATABOX_CLASS, [](QWidget* parent, uint32_t style) {
    return new Databox(parent, style);
  });
  return registered;
}

// Copies the PC page at construction, so a later databoxSetPcCodePage does not reach existing
// controls. Host page 500 holds until a DATABOX_SET_VIEW names another.
Databox::Databox(QWidget* parent, uint32_t style)
    : DialogControl(parent, style | WS_TABSTOP), model_(pcCodePage.load(), 500) {
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  model_.setReadOnly(style & ES_READONLY);
  titleFont_ = font();
  dataFont_ = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  scroll_ = new QScrollBar(Qt::Vertical, this);
  scroll_->setFocusPolicy(Qt::NoFocus);
  // Scrolling moves the visible part and leaves the cursor where it is; the next call of changed
  // brings the cursor back into view.
  connect(scroll_, &QScrollBar::valueChanged, this, [this](int v) {
    firstLine_ = v;
    update();
  });
  layoutText();
}

QString Databox::position() const { return QString(" %1/%2").arg(model_.cursor()).arg(model_.data().size()); }

int Databox::titleHeight() const { return QFontMetrics(titleFont_).height() + 6; }

QRect Databox::textArea() const {
  return QRect(0, titleHeight(), width() - scroll_->sizeHint().width(), height() - titleHeight());
}

void Databox::layoutText() {
  QFontMetrics fm(dataFont_);
  // At least 1, since the width is divided by it below.
  int cw = std::max(1, fm.horizontalAdvance('0'));
  int sw = scroll_->sizeHint().width();
  scroll_->setGeometry(width() - sw, titleHeight(), sw, std::max(0, height() - titleHeight()));
  // As many characters as fit less one, rounded down to whole bytes of the Hex view.
  int perLine = std::max(3, (width() - sw) / cw - 1);
  int perPage = std::max(1, (height() - titleHeight()) / std::max(1, fm.height()));
  model_.setLayout(size_t(perLine), size_t(perPage));
  keepCursorInView();
}

void Databox::keepCursorInView() {
  int lines = int(model_.lineCount());
  int page = int(model_.linesPerPage());
  int line = int(model_.cursorLine());
  if (line < firstLine_) firstLine_ = line;
  if (line >= firstLine_ + page) firstLine_ = line - page + 1;
  firstLine_ = std::clamp(firstLine_, 0, std::max(0, lines - 1));
  // Without the blocker, setRange could clamp the bar's old value and its signal would overwrite
  // firstLine_ before setValue has used it.
  QSignalBlocker block(scroll_);
  scroll_->setRange(0, std::max(0, lines - page));
  scroll_->setPageStep(page);
  scroll_->setSingleStep(1);
  scroll_->setValue(firstLine_);
}

void Databox::changed() {
  keepCursorInView();
  QFontMetrics fm(dataFont_);
  int cw = fm.horizontalAdvance('0');
  int x = int(model_.cursorColumn()) * cw;
  int y = titleHeight() + (int(model_.cursorLine()) - firstLine_) * fm.height();
  // The caret is a thin vertical bar in insert mode and a line under the character in overwrite
  // mode.
  setCaret(model_.insertMode() ? QRect(x, y, 2, fm.height()) : QRect(x, y + fm.height() - 3, cw, 3));
  update();
}

intptr_t Databox::message(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case DATABOX_SET_DATA:
      model_.setData(reinterpret_cast<const uint8_t*>(lParam), size_t(wParam));
      changed();
      return 1;
    case DATABOX_GET_DATA:
      return intptr_t(model_.copyData(reinterpret_cast<uint8_t*>(lParam), size_t(wParam)));
    case DATABOX_SET_VIEW: {
      bool ok = model_.setView(int(wParam), int32_t(lParam));
      changed();
      return ok ? 1 : 0;
    }
    case DATABOX_SET_CAPACITY:
      model_.setCapacity(uint32_t(wParam));
      changed();
      return 1;
    case WM_SETTEXT:
      title_ = lParam ? QString::fromUtf16(reinterpret_cast<const char16_t*>(lParam)) : QString();
      update();
      return 1;
    case WM_GETTEXT:
      // Points to the member itself, so the caller must not keep it beyond the control's life.
      return intptr_t(&title_);
    case WM_SETFONT: {
      const auto* f = reinterpret_cast<const QFont*>(wParam);
      if (!f) return 0;
      titleFont_ = *f;
      // The title takes any font, but the data needs a fixed pitch, because painting, caret and
      // mouse all compute positions from one character width.
      if (QFontInfo(*f).fixedPitch()) {
        dataFont_ = *f;
      } else {
        // A fixed-pitch font of the same size, else the system's fixed font.
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        if (f->pixelSize() > 0) fixed.setPixelSize(f->pixelSize());
        else if (f->pointSizeF() > 0) fixed.setPointSizeF(f->pointSizeF());
        dataFont_ = QFontInfo(fixed).fixedPitch() ? fixed : QFontDatabase::systemFont(QFontDatabase::FixedFont);
      }
      // The new character size changes the characters per line, so the layout is redone before
      // changed computes the caret.
      layoutText();
      changed();
      return 1;
    }
    case WM_GETFONT:
      return intptr_t(&dataFont_);
    default:
      return 0;
  }
}

void Databox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  int th = titleHeight();
  QRect title(0, 0, width(), th);
  p.fillRect(title, TITLE_BACKGROUND);
  // The raised bottom edge.
  p.setPen(Qt::white);
  p.drawLine(0, th - 2, width() - 1, th - 2);
  p.setPen(QColor(128, 128, 128));
  p.drawLine(0, th - 1, width() - 1, th - 1);
  p.setFont(titleFont_);
  p.setPen(Qt::black);
  QString pos = position();
  QFontMetrics tm(titleFont_);
  int posWidth = tm.horizontalAdvance(pos) + 4;
  p.drawText(QRect(width() - posWidth - 2, 0, posWidth, th - 2), Qt::AlignRight | Qt::AlignVCenter, pos);
  // The position is given its width first, and a long title is shortened to what remains.
  QString shownTitle = tm.elidedText(title_, Qt::ElideRight, std::max(0, width() - posWidth - 8));
  p.drawText(QRect(3, 0, width() - posWidth - 6, th - 2), Qt::AlignLeft | Qt::AlignVCenter, shownTitle);

  QRect area = textArea();
  p.fillRect(area, DATA_BACKGROUND);
  p.setClipRect(area);
  p.setFont(dataFont_);
  QFontMetrics fm(dataFont_);
  int cw = fm.horizontalAdvance('0');
  const std::u16string& text = model_.text();
  size_t perLine = model_.charactersPerLine();
  // One row more than a page is tried, to fill a partly visible line at the bottom; the clip
  // rectangle cuts off what does not fit.
  for (int row = 0; row <= int(model_.linesPerPage()); ++row) {
    size_t start = (size_t(firstLine_) + size_t(row)) * perLine;
    if (start >= text.size()) break;
    size_t n = std::min(perLine, text.size() - start);
    int y = area.top() + row * fm.height();
    for (size_t i = 0; i < n; ++i) {
      char16_t c = text[start + i];
      // Control characters have no picture of their own.
      if (c < 0x20 || c == 0x7F) c = 0x00B7;
      // Characters are drawn one by one at their own column, so a glyph's real width cannot shift
      // the ones after it away from the caret's grid. The rectangle is two columns wide to leave
      // room for wide glyphs.
      p.drawText(QRect(int(i) * cw, y, cw * 2, fm.height()), Qt::AlignLeft | Qt::AlignTop, QString(QChar(c)));
    }
  }
  paintCaret(p);
}

void Databox::resizeEvent(QResizeEvent*) {
  layoutText();
  changed();
}

void Databox::keyPressEvent(QKeyEvent* e) {
  bool ctrl = e->modifiers() & Qt::ControlModifier;
  std::optional<DataboxKey> key;
  switch (e->key()) {
    case Qt::Key_Left: key = DataboxKey::Left; break;
    case Qt::Key_Right: key = DataboxKey::Right; break;
    case Qt::Key_Up: key = DataboxKey::Up; break;
    case Qt::Key_Down: key = DataboxKey::Down; break;
    case Qt::Key_PageUp: key = DataboxKey::PageUp; break;
    case Qt::Key_PageDown: key = DataboxKey::PageDown; break;
    case Qt::Key_Home: key = ctrl ? DataboxKey::CtrlHome : DataboxKey::Home; break;
    case Qt::Key_End: key = ctrl ? DataboxKey::CtrlEnd : DataboxKey::End; break;
    case Qt::Key_Insert: key = DataboxKey::Insert; break;
    case Qt::Key_Delete: key = DataboxKey::Delete; break;
    case Qt::Key_Backspace: key = DataboxKey::Backspace; break;
    default: break;
  }
  if (key) {
    // False from the model means the key had no effect it allows, and the user hears a beep.
    if (!model_.key(*key)) guiBeep();
    changed();
    return;
  }
  QString text = e->text();
  if (text.isEmpty() || ctrl || e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return ||
      e->key() == Qt::Key_Enter || e->key() == Qt::Key_Tab || e->key() == Qt::Key_F1) {
    e->ignore();  // the dialog's keys
    return;
  }
  // Split by code point, so a character outside the basic plane reaches the model whole and not as
  // two surrogates; each refused one beeps.
  for (char32_t c : text.toUcs4())
    if (!model_.type(c)) guiBeep();
  changed();
}

void Databox::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  QRect area = textArea();
  if (!area.contains(e->position().toPoint())) return;
  QFontMetrics fm(dataFont_);
  int column = std::max(0, int(e->position().x()) / std::max(1, fm.horizontalAdvance('0')));
  int line = firstLine_ + (int(e->position().y()) - area.top()) / std::max(1, fm.height());
  // A click in the rest space right of the last column counts as one on that column; otherwise it
  // would land on the next line.
  column = std::min(column, int(model_.charactersPerLine()) - 1);
  model_.moveToCharacter(size_t(line) * model_.charactersPerLine() + size_t(column));
  changed();
}

void Databox::focusInEvent(QFocusEvent* e) {
  DialogControl::focusInEvent(e);
  changed();
  notifyParent(EN_SETFOCUS);
}

void Databox::focusOutEvent(QFocusEvent* e) {
  DialogControl::focusOutEvent(e);
  notifyParent(EN_KILLFOCUS);
}

void Databox::wheelEvent(QWheelEvent* e) {
  // A usual wheel notch is 120 units, so it scrolls three lines; turning away from the user gives
  // a positive delta and moves up.
  scroll_->setValue(scroll_->value() - e->angleDelta().y() / 40);
}
