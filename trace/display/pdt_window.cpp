// ORVPDT's windows (see pdt_window.h).
#include "trace/display/pdt_window.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <strings.h>

#include <chrono>
#include <cstring>

#include "guitools/dialogs/dialogs.h"
#include "guitools/dialogs/fonts.h"
#include "guitools/help/helpseam.h"
#include "guitools/orvutils/orvutils.h"
#include "host/errors.h"
#include "trace/display/pdt_dialogs.h"
#include "trace/display/saving.h"
#include "trace/pipe.h"

namespace {

constexpr int SEPARATOR_WIDTH = 6;
// Help topics for the columns are bases to which helpContextAt adds an item index. With 14 items
// the header columns take 110 to 123 and the data columns 124 to 137, so 138 is the first number
// free for rows without data fields.
constexpr int CONTEXT_HEADER_TITLE = 107, CONTEXT_SEPARATOR = 108, CONTEXT_DATA_TITLE = 109,
              CONTEXT_HEADER_COLUMN = 110, CONTEXT_DATA_COLUMN = 124, CONTEXT_OTHER_DATA = 138,
              CONTEXT_GROUP_LIST = 104, CONTEXT_FREEZE = 106;

QString latin(const std::string& s) { return QString::fromLatin1(s.data(), qsizetype(s.size())); }

bool isLive(uint32_t kind) { return kind == SOURCE_LIVE_TRACE || kind == SOURCE_LIVE_LOG; }

LogFont describe(const QFont& font) { return fontDescriptionOf(font, windowDpiY(nullptr)); }
// The settings hold a font description as plain bytes, so it is copied into a LogFont before use.
// The font handle lives only long enough to get a QFont out of it, and must be deleted after that
// and not before.
QFont fontFrom(const uint8_t* description) {
  LogFont d;
  std::memcpy(&d, description, sizeof d);
  OrvFont f = fontCreate(d);
  QFont q = fontQt(f);
  fontDelete(f);
  return q;
}
// A description whose bytes are all zero counts as not set. setFonts then leaves the font in use
// as it is.
bool fontSet(const uint8_t* description) {
  for (uint32_t i = 0; i < FONT_DESCRIPTION_SIZE; ++i)
    if (description[i]) return true;
  return false;
}

// The text a data part shows for a row: characters, or two hexadecimal digits a byte.
std::string dataText(const std::string& row, bool hex) {
  // A row no longer than the header part has no data and gives an empty text. The length test also
  // keeps substr from throwing on a row that is shorter than the header.
  std::string data = row.size() > ROW_HEADER_WIDTH ? row.substr(ROW_HEADER_WIDTH) : "";
  if (!hex) {
    // Each control character becomes one blank, so the characters after it keep their columns. The
    // cast matters where char is signed: bytes from 0x80 up would otherwise be negative and pass
    // as control characters.
    for (char& c : data)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return data;
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Taking the bytes as unsigned keeps both digit indexes within 0 to 15. The byte 0x4A gives
  // "4a", two characters for one byte, which is why the data scroll range doubles for hexadecimal
  // data.
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Tells rows whose data is laid out in fields from other rows by a mark at data offset 18. The row
// must reach at least to that offset, because compare throws when its start lies beyond the end of
// the string.
bool cprbRow(const std::string& row) { return row.compare(ROW_HEADER_WIDTH + 18, 4, "--> ") == 0; }

// Width in characters of one tabbed data column: the longer of title and item, plus one blank
// between columns. An item with width 0 counts as 32, so with a title of 9 characters it takes 33.
// Painting and hit testing both take their widths from here.
int dataColumnChars(uint32_t item) {
  size_t title = std::strlen(DATA_ITEMS[item].title);
  size_t width = DATA_ITEMS[item].width ? DATA_ITEMS[item].width : 32;
  return int((title > width ? title : width) + 1);
}

}  // namespace

// ---- Status bar.

PdtStatusBar::PdtStatusBar(PdtMainWindow* main) : QWidget(main), main_(main) {
  setObjectName("OrvPdtStatusClass");
  auto* lines = new QVBoxLayout(this);
  lines->setContentsMargins(4, 2, 4, 2);
  lines->setSpacing(1);
  auto* first = new QHBoxLayout;
  auto* second = new QHBoxLayout;
  lines->addLayout(first);
  lines->addLayout(second);
  indexed = new QLabel("Indexed on     ", this);
  groups = new QComboBox(this);
  groups->setObjectName("groupList");
  groups->setMinimumContentsLength(16);
  groups->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  freeze = new QPushButton("Freeze Trace", this);
  freeze->setObjectName("freezeTrace");
  freeze->setCheckable(true);
  field = new QLabel(this);
  counts = new QLabel(this);
  wrap = new QLabel(this);
  first->addWidget(indexed);
  first->addWidget(groups);
  first->addWidget(freeze);
  first->addStretch(1);
  first->addWidget(counts);
  second->addWidget(field);
  second->addStretch(1);
  second->addWidget(wrap);
  // The filters let the bar see right clicks and keys on these two controls before the controls
  // do, so eventFilter can show help and give Tab, Escape and Enter a meaning of their own.
  groups->installEventFilter(this);
  freeze->installEventFilter(this);
  // The activated signal comes from a choice by the user, or from the Enter key in eventFilter,
  // and not from setCurrentIndex. Filling the list in refresh therefore does not select a group.
  QObject::connect(groups, &QComboBox::activated, this, [this](int index) {
    viewSelectGroup(&main_->view, uint32_t(index));
    main_->pane->refresh();
    refresh();
  });
  // The toggled signal also fires when the program changes the button, so code that only brings
  // the button into line with the view has to block its signals.
  QObject::connect(freeze, &QPushButton::toggled, this, [this](bool on) { main_->freeze(on); });
}

// Brings the bar into line with the view; call it after the source, group, index or counts change.
// The group list shows only for a file and the freeze button only for a live pool.
void PdtStatusBar::refresh() {
  const DisplayView& v = main_->view;
  bool file = v.source.kind == SOURCE_FILE, live = isLive(v.source.kind);
  groups->setVisible(file);
  freeze->setVisible(live);
  if (file) {
    QSignalBlocker block(groups);
    groups->clear();
    for (const RecordGroup& g : v.groups) groups->addItem(latin(g.label));
    groups->setCurrentIndex(int(v.groupShown));
  }
  // A button left pressed from a live pool is released when another kind of source comes on show.
  // Its signals are blocked because toggled would call freeze on the new source.
  if (!live && freeze->isChecked()) {
    QSignalBlocker block(freeze);
    freeze->setChecked(false);
  }
  bool shown = v.source.kind != SOURCE_NONE;
  field->setText(shown ? indexFieldName(v.indexedOn) : "");
  counts->setText(shown ? latin(viewCountsText(v)) : "");
  wrap->setText(shown ? latin(viewWrapText(v)) : "");
}

// The empty handler leaves the event accepted, so a right click on a bare part of the bar ends
// here. The default handler would pass it on to the parent window.
void PdtStatusBar::contextMenuEvent(QContextMenuEvent*) {}

bool PdtStatusBar::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::ContextMenu) {
    helpShow(PDT_HELP, watched == freeze ? CONTEXT_FREEZE : CONTEXT_GROUP_LIST);
    return true;
  }
  if (watched == groups && e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Escape drops a choice not yet carried out and puts the box back on the group the view shows.
    if (k->key() == Qt::Key_Escape) {
      QSignalBlocker block(groups);
      groups->setCurrentIndex(int(main_->view.groupShown));
      return true;
    }
    if (k->key() == Qt::Key_Tab) {
      main_->pane->setFocus();
      return true;
    }
    // Enter sends the signal by hand, so that the group in the box is selected even if it is the
    // one already chosen.
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      emit groups->activated(groups->currentIndex());
      return true;
    }
  }
  return false;
}

// ---- Display pane.

PdtDisplayPane::PdtDisplayPane(PdtMainWindow* main) : QWidget(main), main_(main) {
  setObjectName("OrvPdtDisplayClass");
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  baseBar = new QScrollBar(Qt::Horizontal, this);
  baseBar->setObjectName("Base Scrollbar");
  dataBar = new QScrollBar(Qt::Horizontal, this);
  dataBar->setObjectName("Data Scrollbar");
  vertBar = new QScrollBar(Qt::Vertical, this);
  vertBar->setObjectName("Vert Scrollbar");
  for (QScrollBar* bar : {baseBar, dataBar, vertBar}) {
    bar->setFocusPolicy(Qt::StrongFocus);
    // Only the vertical bar moves the view. The two sideways bars keep no copy of their position
    // elsewhere: painting and hit testing read it from the bars themselves, so a repaint is enough
    // for them.
    QObject::connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
      if (bar == vertBar) viewScrollTo(&main_->view, value);
      update();
    });
  }
}

int PdtDisplayPane::lineHeight() const { return QFontMetrics(main_->displayFont).height() + 2; }

// Counts whole rows only, after taking off the title line and the sideways bars. A pane 300 pixels
// high with a bar of 16 and lines of 18 has 266 left, which makes 14 rows. A pane too low for one
// row gives 0.
int PdtDisplayPane::rowsVisible() const {
  int h = height() - baseBar->sizeHint().height() - lineHeight();
  return h > 0 ? h / lineHeight() : 0;
}

// The data bar fills what the header part, the separator and the vertical bar leave. With a width
// of 800, bars of 16 and the separator at 300, it starts at 306 and is 478 wide, ending at 784
// where the vertical bar begins.
void PdtDisplayPane::layoutBars() {
  int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  int sep = int(main_->settings.paneSeparator);
  vertBar->setGeometry(width() - bar, 0, bar, height() - bar);
  baseBar->setGeometry(0, height() - bar, sep, bar);
  dataBar->setGeometry(sep + SEPARATOR_WIDTH, height() - bar, width() - bar - sep - SEPARATOR_WIDTH, bar);
}

void PdtDisplayPane::resizeEvent(QResizeEvent*) {
  layoutBars();
  refresh();
}

// Recomputes the visible row count and the ranges of all three bars from the settings and the
// view, then asks for a repaint. It has to run after a change to column widths, separator, font,
// source or rows on show, or scrolling works with old limits.
void PdtDisplayPane::refresh() {
  DisplayView& v = main_->view;
  // At least one row is kept even when none fits, so that paging and scrolling never work with a
  // page of zero rows.
  v.visibleRows = uint32_t(rowsVisible() > 0 ? rowsVisible() : 1);
  layoutBars();
  int total = 0;
  for (uint32_t i = 0; i < ROW_ITEMS; ++i)
    if (main_->settings.baseItems[i]) total += main_->settings.baseWidths[i];
  // The header part scrolls in pixels, as far as its shown columns reach beyond the separator.
  // Columns of 900 pixels in a part of 300 give a range of 0 to 600.
  baseBar->setRange(0, std::max(0, total - int(main_->settings.paneSeparator)));
  baseBar->setPageStep(int(main_->settings.paneSeparator));
  // The data part scrolls in characters. A record of 256 bytes leaves 192 after the first 64,
  // giving a range of 0 to 192, or 0 to 384 in hexadecimal. The test keeps a shorter record from
  // wrapping to a huge unsigned width.
  uint32_t dataWidth = v.source.geometry.recordLength > 64 ? v.source.geometry.recordLength - 64 : 0;
  dataBar->setRange(0, int(main_->settings.hexData ? 2 * dataWidth : dataWidth));
  dataBar->setPageStep(20);
  // The highest row that may stand at the top: 100 rows with 20 visible give 80. The casts to int
  // come before the subtraction so that a short list gives a negative number, which the range then
  // raises to 0.
  int last = int(v.shown.size()) - int(v.visibleRows);
  {
    // Here the bar follows the view. Without the blocker, a new range or value would call
    // viewScrollTo and move the view in turn.
    QSignalBlocker block(vertBar);
    vertBar->setRange(0, std::max(0, last));
    vertBar->setPageStep(int(v.visibleRows));
    vertBar->setValue(int(v.top));
  }
  update();
}

// Scrolls no further than needed to show the framed row. With top 10 and 20 visible rows, framed
// row 35 gives top 16, so that it becomes the last row in sight. Nothing happens when no row is
// framed.
void PdtDisplayPane::ensureFramedVisible() {
  DisplayView& v = main_->view;
  if (v.framed < 0) return;
  if (v.framed < int64_t(v.top)) viewScrollTo(&v, v.framed);
  else if (v.framed >= int64_t(v.top + v.visibleRows)) viewScrollTo(&v, v.framed - int64_t(v.visibleRows) + 1);
  refresh();
}

int PdtDisplayPane::rowAt(int y) const {
  int line = (y - lineHeight()) / lineHeight();
  if (y < lineHeight()) return -1;
  int64_t index = int64_t(main_->view.top) + line;
  return index < int64_t(main_->view.shown.size()) ? int(index) : -1;
}

// The header item under x (index of the 14), and in *edge the item whose right edge is near.
int PdtDisplayPane::headerColumnAt(int x, int* edge) const {
  const DisplaySettings& s = main_->settings;
  // Starts left of the pane by the scroll amount, so x can be compared in pane coordinates. Hidden
  // items take no room and are passed over, as they are in painting.
  int left = -baseBar->value();
  if (edge) *edge = -1;
  for (uint32_t i = 0; i < ROW_ITEMS; ++i) {
    if (!s.baseItems[i]) continue;
    int right = left + s.baseWidths[i];
    // An edge can be caught two pixels to either side. With an edge at 100, x 101 lies in the next
    // column, yet the edge still belongs to the item on its left, the one whose width a drag
    // changes.
    if (edge && std::abs(x - right) <= 2) *edge = int(i);
    if (x >= left && x < right) return int(i);
    left = right;
  }
  return -1;
}

int PdtDisplayPane::dataItemAt(int x) const {
  const DisplaySettings& s = main_->settings;
  QFontMetrics fm(main_->displayFont);
  int left = int(s.paneSeparator) + SEPARATOR_WIDTH;
  // Turns pixels into a character position, counted from the start of the data and including what
  // is scrolled off. The lower limit of 1 guards the division against a font that reports no
  // width.
  int chars = (x - left) / std::max(1, fm.horizontalAdvance('0')) + dataBar->value();
  if (s.tabbedData) {
    int at = 0;
    for (uint32_t i = 0; i < ROW_ITEMS; ++i) {
      if (!s.dataItems[i]) continue;
      int width = dataColumnChars(i);
      if (chars >= at && chars < at + width) return int(i);
      at += width;
    }
    return -1;
  }
  // Two digits stand for one byte in hexadecimal, so character 37 belongs to data offset 18.
  int offset = s.hexData ? chars / 2 : chars;
  // Goes from the last item back to the first one that starts at or before the offset. This needs
  // DATA_ITEMS in rising order of position. The shown flags play no part, because the untabbed
  // form draws the whole row.
  for (int i = int(ROW_ITEMS) - 1; i >= 0; --i)
    if (offset >= int(DATA_ITEMS[i].position)) return i;
  return -1;
}

// The separator is tested first because it runs the full height, through title and rows alike.
// Places below the last row get the help of the title of their part.
uint32_t PdtDisplayPane::helpContextAt(QPoint at) {
  int sep = int(main_->settings.paneSeparator);
  if (at.x() >= sep && at.x() < sep + SEPARATOR_WIDTH) return CONTEXT_SEPARATOR;
  bool title = at.y() < lineHeight();
  if (at.x() < sep) {
    if (title) return CONTEXT_HEADER_TITLE;
    int column = headerColumnAt(at.x(), nullptr);
    return column < 0 ? CONTEXT_HEADER_TITLE : uint32_t(CONTEXT_HEADER_COLUMN + column);
  }
  if (title) return CONTEXT_DATA_TITLE;
  int row = rowAt(at.y());
  if (row < 0) return CONTEXT_DATA_TITLE;
  // Only rows with the mark that cprbRow looks for have help by data item. For other rows the item
  // positions mean nothing, so they share one topic.
  if (!cprbRow(viewRow(&main_->view, uint32_t(row)))) return CONTEXT_OTHER_DATA;
  int item = dataItemAt(at.x());
  return item < 0 ? CONTEXT_OTHER_DATA : uint32_t(CONTEXT_DATA_COLUMN + item);
}

void PdtDisplayPane::paintEvent(QPaintEvent*) {
  DisplayView& v = main_->view;
  const DisplaySettings& s = main_->settings;
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  p.setFont(main_->displayFont);
  QFontMetrics fm(main_->displayFont);
  int lh = lineHeight(), sep = int(s.paneSeparator);
  int bottom = height() - baseBar->height();
  int charWidth = std::max(1, fm.horizontalAdvance('0'));
  // Title rows.
  p.fillRect(QRect(0, 0, width(), lh), palette().button());
  p.setPen(palette().buttonText().color());
  p.save();
  // A scrolled or wide column would run across the separator into the data part. The clip holds it
  // within the header part, and the save and restore around it bring back the full area for what
  // follows.
  p.setClipRect(QRect(0, 0, sep, bottom));
  int left = -baseBar->value();
  for (uint32_t i = 0; i < ROW_ITEMS; ++i) {
    if (!s.baseItems[i]) continue;
    QRect cell(left, 0, s.baseWidths[i], lh);
    p.drawText(cell.adjusted(2, 0, -1, 0), Qt::AlignVCenter | Qt::AlignLeft, HEADER_ITEMS[i].title);
    p.drawLine(cell.topRight(), QPoint(cell.right(), bottom));
    left += s.baseWidths[i];
  }
  p.restore();
  uint32_t dataWidth = v.source.geometry.recordLength > 64 ? v.source.geometry.recordLength - 64 : 0;
  int first = dataBar->value();
  // Each arg call fills the lowest numbered place still open, so the calls must stay in this
  // order. For plain characters scrolled by 26 in a width of 192, the title reads "26 (0x1a) of
  // 192 (0xc0)".
  QString dataTitle = QString("%1  |<- Data - %2 (0x%3) of %4 (0x%5)")
                          .arg(s.hexData ? "Hex Data (Tabbed)" : "Data Fields (Tabbed)")
                          .arg(first).arg(first, 0, 16).arg(dataWidth).arg(dataWidth, 0, 16);
  p.drawText(QRect(sep + SEPARATOR_WIDTH + 2, 0, width(), lh), Qt::AlignVCenter | Qt::AlignLeft, dataTitle);
  p.fillRect(QRect(sep, 0, SEPARATOR_WIDTH, bottom), palette().mid());
  // Rows.
  p.setPen(palette().text().color());
  for (uint32_t line = 0; line < v.visibleRows; ++line) {
    uint32_t index = v.top + line;
    if (index >= v.shown.size()) break;
    const std::string& row = viewRow(&v, index);
    int y = lh * int(line + 1);
    p.save();
    p.setClipRect(QRect(0, y, sep, lh));
    left = -baseBar->value();
    for (uint32_t i = 0; i < ROW_ITEMS; ++i) {
      if (!s.baseItems[i]) continue;
      p.drawText(QRect(left + 2, y, s.baseWidths[i] - 3, lh), Qt::AlignVCenter | Qt::AlignLeft,
                 latin(rowItem(row, HEADER_ITEMS[i], false)));
      left += s.baseWidths[i];
    }
    p.restore();
    p.save();
    p.setClipRect(QRect(sep + SEPARATOR_WIDTH, y, width() - sep - SEPARATOR_WIDTH - vertBar->width(), lh));
    // The data bar counts characters, so its value is turned into pixels here: a value of 10 with
    // characters of 8 pixels shifts the text 80 to the left. The header part above uses its bar
    // value in pixels directly.
    int x = sep + SEPARATOR_WIDTH + 2 - first * charWidth;
    if (s.tabbedData) {
      for (uint32_t i = 0; i < ROW_ITEMS; ++i) {
        if (!s.dataItems[i]) continue;
        std::string item = rowItem(row, DATA_ITEMS[i], true);
        // dataText cuts off the header part of the row it is given. A single item has none, so
        // blanks of that width are put before it to be cut off again, and both forms go through
        // the same conversion.
        std::string text = dataText(std::string(ROW_HEADER_WIDTH, ' ') + item, s.hexData);
        p.drawText(QPoint(x, y + fm.ascent() + 1), latin(text));
        x += dataColumnChars(i) * charWidth * (s.hexData ? 2 : 1);
      }
    } else {
      p.drawText(QPoint(x, y + fm.ascent() + 1), latin(dataText(row, s.hexData)));
    }
    p.restore();
    // The frame is kept as an index into the rows on show, not as a screen line, so it stays with
    // its row when the view scrolls. The text pen is put back for the rows still to be drawn.
    if (int64_t(index) == v.framed) {
      p.setPen(QPen(palette().highlight().color(), 1, Qt::DotLine));
      p.drawRect(QRect(0, y, width() - vertBar->width() - 1, lh - 1));
      p.setPen(palette().text().color());
    }
  }
}

// A left press starts one of three things: dragging the separator, dragging a column edge in the
// header title, or framing a row. The first two only record what is held; mouseMoveEvent does the
// work and mouseReleaseEvent ends it.
void PdtDisplayPane::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  setFocus();
  int sep = int(main_->settings.paneSeparator);
  QPoint at = e->position().toPoint();
  if (at.x() >= sep && at.x() < sep + SEPARATOR_WIDTH) {
    draggingSeparator_ = true;
    return;
  }
  if (at.y() < lineHeight() && at.x() < sep) {
    // When no edge is near, this stays -1, which also means no drag, so a press in the middle of a
    // title has no effect.
    int edge = -1;
    headerColumnAt(at.x(), &edge);
    draggingEdge_ = edge;
    return;
  }
  int row = rowAt(at.y());
  if (row >= 0) {
    main_->view.framed = row;
    update();
  }
}

void PdtDisplayPane::mouseMoveEvent(QMouseEvent* e) {
  QPoint at = e->position().toPoint();
  DisplaySettings& s = main_->settings;
  if (draggingSeparator_) {
    int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // Keeps both parts reachable: with a width of 800 and bars of 16, the separator stays between
    // 16 and 762. The inner max matters in a very narrow window, since std::clamp needs its upper
    // limit to be no less than the lower one.
    s.paneSeparator = uint32_t(std::clamp(at.x(), bar, std::max(bar, width() - 2 * bar - SEPARATOR_WIDTH)));
    refresh();
  } else if (draggingEdge_ >= 0) {
    int left = -baseBar->value();
    for (int i = 0; i < draggingEdge_; ++i)
      if (s.baseItems[i]) left += s.baseWidths[i];
    // The new width is the distance from the left edge of the column to the pointer, so 200 with
    // the edge at 120 gives 80. It never falls below 1 while dragging, and 1 is what the release
    // takes as a wish to hide the column.
    s.baseWidths[draggingEdge_] = std::max(1, at.x() - left);
    refresh();
  }
}

void PdtDisplayPane::mouseReleaseEvent(QMouseEvent*) {
  DisplaySettings& s = main_->settings;
  // A column dragged to one pixel or less is hidden.
  if (draggingEdge_ >= 0 && s.baseWidths[draggingEdge_] <= 1) {
    s.baseItems[draggingEdge_] = 0;
    // The default width is put back along with hiding, so the column has a usable size when it is
    // chosen again. The menus follow because two of these columns have check marks there.
    s.baseWidths[draggingEdge_] = main_->defaults.baseWidths[draggingEdge_];
    main_->refreshMenus();
    refresh();
  }
  draggingEdge_ = -1;
  draggingSeparator_ = false;
}

void PdtDisplayPane::mouseDoubleClickEvent(QMouseEvent* e) {
  int row = rowAt(e->position().toPoint().y());
  if (row < 0) return;
  main_->view.framed = row;
  main_->openRecordDialog();
}

void PdtDisplayPane::keyPressEvent(QKeyEvent* e) {
  DisplayView& v = main_->view;
  // A page is one row less than fits, so that one row of the old page stays in sight. With 20
  // visible rows, Page Down moves the frame by 19.
  int64_t page = v.visibleRows > 1 ? v.visibleRows - 1 : 1;
  int64_t framed = v.framed;
  switch (e->key()) {
    case Qt::Key_PageUp:
    case Qt::Key_F7: framed -= page; break;
    case Qt::Key_PageDown:
    case Qt::Key_F8: framed += page; break;
    case Qt::Key_Home: framed = 0; break;
    case Qt::Key_End: framed = int64_t(v.shown.size()) - 1; break;
    case Qt::Key_Up: --framed; break;
    case Qt::Key_Down: ++framed; break;
    case Qt::Key_Left: baseBar->setValue(baseBar->value() - 8); return;
    case Qt::Key_Right: baseBar->setValue(baseBar->value() + 8); return;
    case Qt::Key_Return:
    case Qt::Key_Enter: main_->openRecordDialog(); return;
    default: QWidget::keyPressEvent(e); return;
  }
  // An empty list has to leave here, since the clamp below would get an upper limit of -1.
  // Otherwise the clamp brings every step back into the list, so Up on the first row stays there
  // and Down with no frame, from -1, goes to row 0.
  if (v.shown.empty()) return;
  v.framed = std::clamp<int64_t>(framed, 0, int64_t(v.shown.size()) - 1);
  ensureFramedVisible();
}

bool PdtDisplayPane::focusNextPrevChild(bool next) {
  // Tab moves between the pane and its two sideways scroll bars.
  QWidget* order[] = {this, baseBar, dataBar};
  QWidget* focus = QApplication::focusWidget();
  int at = 0;
  for (int i = 0; i < 3; ++i)
    if (order[i] == focus) at = i;
  // Adding 2 modulo 3 is one step back: from the pane at 0, Shift+Tab goes to the data bar at 2.
  // Returning true keeps Qt from moving the focus on by itself.
  order[(at + (next ? 1 : 2)) % 3]->setFocus();
  return true;
}

void PdtDisplayPane::wheelEvent(QWheelEvent* e) {
  // A usual wheel notch is 120, which makes three rows; turning up is positive and so lowers the
  // top. The sum is signed so that going up from row 1 gives -2 and not a huge unsigned number.
  viewScrollTo(&main_->view, int64_t(main_->view.top) - e->angleDelta().y() / 40);
  refresh();
}

void PdtDisplayPane::contextMenuEvent(QContextMenuEvent* e) { helpShow(PDT_HELP, helpContextAt(e->pos())); }

// ---- Main window.

PdtMainWindow::PdtMainWindow(const PdtOptions& options) {
  setObjectName("OrvPdtMainClass");
  setWindowTitle(PDT_TITLE);
  setAcceptDrops(true);
  dialogFont = GetInitialFont();
  // A nonzero answer ends construction before the menu, bar, pane and events exist, and started_
  // records it. The destructor still runs on such a window, which is one reason it tests the event
  // handles.
  if (options.startupBox && DisplayAboutDialog(nullptr, nullptr, 1) != 0) {
    started_ = false;
    return;
  }
  view.style = dateStyleFromLocale();
  menu = new QMenuBar(this);
  buildMenu();
  status = new PdtStatusBar(this);
  pane = new PdtDisplayPane(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setMenuBar(menu);
  layout->addWidget(status);
  layout->addWidget(pane, 1);
  displayFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  statusFont = fontQt(dialogFont);
  // The order matters from here. The defaults are measured with the display font, the settings
  // start as a copy of the defaults, and the saved fonts are laid over them. setFonts then needs
  // the status bar and the pane to exist already.
  computeDefaults();
  settings = defaults;
  settingsRestore(SETTINGS_FONTS, defaults, &settings);
  setFonts();
  int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  setMinimumWidth(9 * bar + SEPARATOR_WIDTH + 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth));
  if (options.placeWindow) {
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    setGeometry(screen.x() + screen.width() / 8, screen.y() + screen.height() / 8, screen.width() * 3 / 4,
                screen.height() / 2);
  }
  // Both events must exist before start runs the monitor. endEvent_ is set once by stopThreads and
  // breaks off the monitor's waits; doneEvent_ is set each time the window thread has finished a
  // piece of work for it.
  endEvent_ = hostCreateEvent(nullptr, true, false, nullptr);
  doneEvent_ = hostCreateEvent(nullptr, false, false, nullptr);
  refreshMenus();
  status->refresh();
}

PdtMainWindow::~PdtMainWindow() {
  // The threads go first because they use the pools and events released below. The view is reset
  // before the pools are detached, as it may be showing one of them.
  stopThreads();
  viewReset(&view);
  livePoolDetach(&trace_, notifyWindow);
  livePoolDetach(&log_, notifyWindow);
  if (endEvent_) hostCloseHandle(endEvent_);
  if (doneEvent_) hostCloseHandle(doneEvent_);
  fontDelete(dialogFont);
}

void PdtMainWindow::computeDefaults() {
  defaults = settingsBaseDefaults();
  QFontMetrics fm(displayFont);
  for (uint32_t i = 0; i < ROW_ITEMS; ++i) {
    // A column is sized for the longer of title and value, with two of the widest characters to
    // spare. Ten characters at an average of 8 pixels and a widest of 9 give 98.
    int chars = int(std::max<size_t>(std::strlen(HEADER_ITEMS[i].title), HEADER_ITEMS[i].width));
    defaults.baseWidths[i] = chars * fm.averageCharWidth() + 2 * fm.maxWidth();
  }
  QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // The header part takes half of the default window; its own scroll bar shows the rest.
  defaults.paneSeparator = uint32_t(screen.width() * 3 / 8);
  LogFont d = describe(displayFont);
  std::memcpy(defaults.displayFont, &d, sizeof d);
  LogFont st{};
  fontDescribe(dialogFont, &st);
  std::memcpy(defaults.statusFont, &st, sizeof st);
  // The window is stored as left, top, right and bottom, not as a size. A screen of 1600 by 800 at
  // the origin gives 200, 100, 1400, 500.
  int32_t rect[4] = {screen.x() + screen.width() / 8, screen.y() + screen.height() / 8,
                     screen.x() + screen.width() / 8 + screen.width() * 3 / 4,
                     screen.y() + screen.height() / 8 + screen.height() / 2};
  std::memcpy(defaults.windowRect, rect, sizeof rect);
  defaults.maximised = 0;
}

// Takes both fonts from the settings, hands the status font to the controls and empties the row
// cache. The pane refresh at the end is needed because a new line height changes how many rows
// fit.
void PdtMainWindow::setFonts() {
  if (fontSet(settings.displayFont)) displayFont = fontFrom(settings.displayFont);
  if (fontSet(settings.statusFont)) statusFont = fontFrom(settings.statusFont);
  for (QWidget* w : std::initializer_list<QWidget*>{status->groups, status->freeze, status->indexed, status->field,
                                                    status->counts, status->wrap})
    w->setFont(statusFont);
  view.cache = RowCache{};
  pane->refresh();
}

// Puts every setting into effect: fonts, items, index, filters, data flags, window.
void PdtMainWindow::applySettings() {
  setFonts();
  if (view.source.kind == SOURCE_FILE) {
    // The index is set anew only when it differs from the one in use. Index and filters apply to
    // files alone, so with any other source they just stay in the settings.
    if (settings.indexedOn != view.indexedOn) viewSetIndex(&view, settings.indexedOn);
    Filter filters[FILTER_KINDS];
    for (uint32_t k = 0; k < FILTER_KINDS; ++k) filters[k] = filterFromSetting(settings.filters[k]);
    viewSetFilters(&view, filters);
  }
  const int32_t* r = settings.windowRect;
  // A rectangle without width or height is passed over, and the window stays where it is. The
  // place is set before maximising so that it is the one to return to afterwards.
  if (r[2] > r[0] && r[3] > r[1]) setGeometry(r[0], r[1], r[2] - r[0], r[3] - r[1]);
  if (settings.maximised) showMaximized();
  refreshMenus();
  status->refresh();
  pane->refresh();
}

void PdtMainWindow::buildMenu() {
  // One number ties an entry together: it is the action's data, its key in actions and the
  // argument of command. The triggered signal is used because setChecked does not send it, so
  // refreshMenus can set check marks without running commands.
  auto add = [this](QMenu* m, const char* text, int id, bool checkable = false) {
    QAction* a = m->addAction(text);
    a->setData(id);
    a->setCheckable(checkable);
    actions[id] = a;
    QObject::connect(a, &QAction::triggered, this, [this, id] { command(id); });
    return a;
  };
  QMenu* file = menu->addMenu("&File");
  add(file, "&Open...", CMD_OPEN);
  add(file, "Retrieve ZAVEL &Trace Buffer", CMD_RETRIEVE_TRACE);
  add(file, "Retrieve ZAVEL &Log Buffer", CMD_RETRIEVE_LOG);
  file->addSeparator();
  add(file, "Save &As...", CMD_SAVE_AS);
  add(file, "&File Info...", CMD_FILE_INFO);
  file->addSeparator();
  add(file, "E&xit", CMD_EXIT);
  QMenu* options = menu->addMenu("&View");
  add(options, "Select &Items...", CMD_SELECT_ITEMS);
  QMenu* index = options->addMenu("Index &On");
  index->setObjectName("indexOn");
  auto* radio = new QActionGroup(this);
  const char* indexTexts[] = {"&Workstation ID", "&Component", "&Function", "&Return Code", "&Origin Data", "&Destination Data"};
  // The commands are numbered in the order of these texts, starting at CMD_INDEX_FIRST. Moving a
  // text without its number would make the entry select another index.
  for (int i = 0; i < 6; ++i) radio->addAction(add(index, indexTexts[i], CMD_INDEX_FIRST + i, true));
  add(options, "&Filters...", CMD_FILTERS);
  options->addSeparator();
  // The two return code entries are in no group because they switch separate columns, and both,
  // one or neither may be shown. The two data forms further down exclude each other and so share a
  // group.
  add(options, "Rc as &Ascii", CMD_RC_ASCII, true);
  add(options, "Rc as &Hex", CMD_RC_HEX, true);
  add(options, "&Tabbed Data", CMD_TABBED, true);
  auto* data = new QActionGroup(this);
  data->addAction(add(options, "Data as As&cii", CMD_DATA_ASCII, true));
  data->addAction(add(options, "Data as He&x", CMD_DATA_HEX, true));
  QMenu* set = menu->addMenu("&Settings");
  add(set, "&Save Settings...", CMD_SAVE_SETTINGS);
  add(set, "&Restore Settings...", CMD_RESTORE_SETTINGS);
  add(set, "&Default Settings...", CMD_DEFAULT_SETTINGS);
  QMenu* fonts = menu->addMenu("F&onts");
  add(fonts, "Default &fonts", CMD_DEFAULT_FONTS);
  add(fonts, "&Status bar...", CMD_STATUS_FONT);
  add(fonts, "&Display...", CMD_DISPLAY_FONT);
  QMenu* help = menu->addMenu("&Help");
  add(help, "&Contents", CMD_HELP_CONTENTS);
  add(help, "&About ZAVEL Trace Display", CMD_ABOUT);
  // F1 is accelerator 291 and does nothing.
  auto* f1 = new QAction(this);
  f1->setShortcut(Qt::Key_F1);
  addAction(f1);
}

void PdtMainWindow::refreshMenus() {
  uint32_t kind = view.source.kind;
  bool file = kind == SOURCE_FILE;
  actions[CMD_RETRIEVE_TRACE]->setEnabled(traceAttached);
  actions[CMD_RETRIEVE_LOG]->setEnabled(logAttached);
  actions[CMD_SAVE_AS]->setEnabled(kind != SOURCE_NONE);
  actions[CMD_FILE_INFO]->setEnabled(file);
  actions[CMD_FILTERS]->setEnabled(file);
  menu->findChild<QMenu*>("indexOn")->setEnabled(file);
  // indexedOn holds the command number of the index, so it serves directly as the key of its menu
  // entry.
  actions[view.indexedOn]->setChecked(true);
  actions[CMD_RC_ASCII]->setChecked(settings.baseItems[ITEM_RC_ASCII] != 0);
  actions[CMD_RC_HEX]->setChecked(settings.baseItems[ITEM_RC_HEX] != 0);
  actions[CMD_TABBED]->setChecked(settings.tabbedData != 0);
  actions[settings.hexData ? CMD_DATA_HEX : CMD_DATA_ASCII]->setChecked(true);
}

void PdtMainWindow::command(int id) {
  // Ends the commands that change what rows look like or which are shown. The row cache is emptied
  // first, so that nothing kept from before the change is drawn.
  auto redraw = [this] {
    view.cache = RowCache{};
    refreshMenus();
    status->refresh();
    pane->refresh();
  };
  switch (id) {
    case CMD_OPEN: {
      QFileDialog dialog(this, "Open", QString(),
                         "Log and Trace files (orvlog*.dat orvtrc*.dat ORVLOG*.DAT ORVTRC*.DAT);;"
                         "Log files (orvlog*.dat ORVLOG*.DAT);;Trace files (orvtrc*.dat ORVTRC*.DAT);;"
                         "Data files (*.dat *.DAT);;All files (*)");
      dialog.setOption(QFileDialog::DontUseNativeDialog);
      dialog.setFileMode(QFileDialog::ExistingFile);
      if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        openFile(dialog.selectedFiles().first().toStdString());
      break;
    }
    case CMD_RETRIEVE_TRACE: if (traceAttached) showSource(SOURCE_LIVE_TRACE); break;
    case CMD_RETRIEVE_LOG: if (logAttached) showSource(SOURCE_LIVE_LOG); break;
    case CMD_SAVE_AS: saveAs(); break;
    case CMD_FILE_INFO:
      if (view.source.kind == SOURCE_FILE) showFileHeaderDialog(handle(), dialogFont, view.source.header);
      break;
    case CMD_EXIT: close(); break;
    case CMD_SELECT_ITEMS: {
      ItemsChoice c;
      // The dialog works on copies, so leaving it without IDOK keeps the settings as they were.
      std::memcpy(c.header, settings.baseItems, sizeof c.header);
      std::memcpy(c.data, settings.dataItems, sizeof c.data);
      if (showItemsDialog(handle(), dialogFont, &c) == IDOK) {
        std::memcpy(settings.baseItems, c.header, sizeof c.header);
        std::memcpy(settings.dataItems, c.data, sizeof c.data);
      }
      redraw();
      break;
    }
    case CMD_FILTERS: {
      FiltersChoice c;
      c.style = view.style;
      for (uint32_t k = 0; k < FILTER_KINDS; ++k) c.filters[k] = view.filters[k];
      if (showFiltersDialog(handle(), dialogFont, &c) == IDOK) {
        viewSetFilters(&view, c.filters);
        // The filters are held twice: the view uses one set, and the settings keep another in
        // their own form for saving. Both have to change together, or a later save would store the
        // old ones.
        for (uint32_t k = 0; k < FILTER_KINDS; ++k) settings.filters[k] = filterToSetting(c.filters[k]);
      }
      redraw();
      break;
    }
    case CMD_RC_ASCII: settings.baseItems[ITEM_RC_ASCII] = !settings.baseItems[ITEM_RC_ASCII]; redraw(); break;
    case CMD_RC_HEX: settings.baseItems[ITEM_RC_HEX] = !settings.baseItems[ITEM_RC_HEX]; redraw(); break;
    case CMD_TABBED: settings.tabbedData = !settings.tabbedData; redraw(); break;
    case CMD_DATA_ASCII: settings.hexData = 0; redraw(); break;
    case CMD_DATA_HEX: settings.hexData = 1; redraw(); break;
    case CMD_SAVE_SETTINGS:
    case CMD_RESTORE_SETTINGS:
    case CMD_DEFAULT_SETTINGS: {
      uint32_t form = id == CMD_SAVE_SETTINGS ? FORM_SAVE : id == CMD_RESTORE_SETTINGS ? FORM_RESTORE : FORM_DEFAULT;
      uint32_t groups = 0;
      if (showSettingsDialog(handle(), dialogFont, form, &groups) != IDOK) break;
      // The index and window place on screen are taken into the settings first. Save then writes
      // the present state, and applySettings does not act on an old window place for a group left
      // unchecked.
      settings.indexedOn = view.indexedOn;
      QRect g = geometry();
      // Right and bottom are added up because QRect::right gives the last pixel inside: left 100
      // and width 800 must give 900, where right would say 899. applySettings subtracts these
      // values to get the size back.
      int32_t rect[4] = {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
      std::memcpy(settings.windowRect, rect, sizeof rect);
      settings.maximised = isMaximized() ? 1 : 0;
      if (form == FORM_SAVE) settingsSave(groups, settings);
      else if (form == FORM_RESTORE) settingsRestore(groups, defaults, &settings);
      else settingsDefault(groups, defaults, &settings);
      if (form != FORM_SAVE) applySettings();
      break;
    }
    case CMD_DEFAULT_FONTS:
      std::memcpy(settings.displayFont, defaults.displayFont, FONT_DESCRIPTION_SIZE);
      std::memcpy(settings.statusFont, defaults.statusFont, FONT_DESCRIPTION_SIZE);
      setFonts();
      redraw();
      break;
    case CMD_STATUS_FONT:
    case CMD_DISPLAY_FONT: {
      // Points into the settings, so the one piece of code serves both fonts. The bytes are
      // overwritten only when a font was chosen, and the old and new handles are both deleted
      // here.
      uint8_t* description = id == CMD_STATUS_FONT ? settings.statusFont : settings.displayFont;
      LogFont d;
      std::memcpy(&d, description, sizeof d);
      OrvFont current = fontCreate(d);
      OrvFont chosen = UserSelectFont(handle(), current, 6, 30);
      fontDelete(current);
      if (chosen) {
        fontDescribe(chosen, &d);
        std::memcpy(description, &d, sizeof d);
        fontDelete(chosen);
        setFonts();
        redraw();
      }
      break;
    }
    case CMD_HELP_CONTENTS: helpShow(PDT_HELP, 0); break;
    case CMD_ABOUT: DisplayAboutDialog(handle(), nullptr, 0); break;
    case CMD_F1: break;
    default:
      // The index commands are handled as a range, and only for a file. Any other unknown number
      // does nothing.
      if (id >= CMD_INDEX_FIRST && id <= CMD_INDEX_LAST && view.source.kind == SOURCE_FILE) {
        viewSetIndex(&view, uint32_t(id));
        settings.indexedOn = uint32_t(id);
        redraw();
      }
  }
}

bool PdtMainWindow::openFile(const std::string& path) {
  // An empty name, or one of 260 characters or more, brings up the Open dialog instead. That
  // dialog calls openFile again with the chosen name, so the result is read from the view and is
  // also true if a file was already on show and the user cancelled.
  if (path.empty() || path.size() >= 260) {
    command(CMD_OPEN);
    return view.source.kind == SOURCE_FILE;
  }
  DisplaySource source;
  uint32_t verdict = 0;
  uint32_t rc = sourceOpenFile(path.c_str(), &source, &verdict);
  if (rc == HOST_ERROR_SHARING_VIOLATION) {
    // Held by the writer: the live pool of that file, when it is one of the writer's.
    char tracePath[TRACE_PIPE_NAME_ANSWER] = {}, logPath[TRACE_PIPE_NAME_ANSWER] = {};
    // The full path, with links and relative parts resolved, is what can be compared with the
    // names the writer reports. realpath gives null when it cannot resolve the path; the name as
    // given is then used, and freeing null does nothing.
    char* real = realpath(path.c_str(), nullptr);
    std::string full = real ? real : path;
    free(real);
    if (tracePipeAskNames(tracePath, logPath) == 0) {
      if (traceAttached && tracePath[0] && strcasecmp(tracePath, full.c_str()) == 0) {
        showSource(SOURCE_LIVE_TRACE);
        return true;
      }
      if (logAttached && logPath[0] && strcasecmp(logPath, full.c_str()) == 0) {
        showSource(SOURCE_LIVE_LOG);
        return true;
      }
    }
    dlgMessageBox(handle(), "The process cannot access the file because it is being used by another process.",
                  PDT_TITLE, MB_OK | MB_ICONEXCLAMATION);
    return false;
  }
  if (rc != 0) {
    // A verdict other than sound means the file was read but its header was refused, which has its
    // own message and clears a file on show. For other errors the display keeps what it had.
    if (verdict != HEADER_SOUND) {
      dlgMessageBox(handle(), headerMessage(verdict), PDT_TITLE, MB_OK | MB_ICONEXCLAMATION);
      if (view.source.kind == SOURCE_FILE) showSource(SOURCE_NONE);
    } else {
      dlgMessageBox(handle(), QString("The file cannot be opened (error %1).").arg(rc), PDT_TITLE, MB_OK | MB_ICONEXCLAMATION);
    }
    return false;
  }
  // A live pool on show stops being watched.
  if (isLive(view.source.kind)) livePoolUnwatch(view.source.live, notifyWindow);
  viewShowSource(&view, &source);
  // SOURCE_FILE takes neither branch in showSource, which then only sets the title, menus, bar and
  // pane. The view must therefore already hold the new source.
  showSource(SOURCE_FILE);
  return true;
}

void PdtMainWindow::showSource(uint32_t kind) {
  if (isLive(kind)) {
    LivePool* pool = kind == SOURCE_LIVE_TRACE ? &trace_ : &log_;
    LivePool* other = kind == SOURCE_LIVE_TRACE ? &log_ : &trace_;
    livePoolUnwatch(other, notifyWindow);  // the pool shown before stops telling us
    DisplaySource source;
    uint32_t verdict = 0;
    // Opening also registers notifyWindow, so that later records are announced as PDT_NEW_RECORD
    // and arrive in newRecord. This is why start has the message queue ready before the monitor
    // can get here.
    if (sourceOpenLive(pool, kind, notifyWindow, PDT_NEW_RECORD, &source, &verdict) != 0) {
      if (verdict != HEADER_SOUND) dlgMessageBox(handle(), headerMessage(verdict), PDT_TITLE, MB_OK | MB_ICONEXCLAMATION);
      return;
    }
    viewShowSource(&view, &source);
  } else if (kind == SOURCE_NONE) {
    viewReset(&view);
  }
  setWindowTitle(view.source.kind == SOURCE_NONE ? QString(PDT_TITLE)
                                                 : QString("%1 [%2]").arg(PDT_TITLE, latin(view.source.name)));
  view.cache = RowCache{};
  refreshMenus();
  status->refresh();
  pane->refresh();
}

void PdtMainWindow::newRecord(uint64_t offset, uint64_t wrap) {
  // False means the record changes nothing on show, and the repaint is saved.
  if (!viewNewRecord(&view, offset, wrap)) return;
  status->refresh();
  pane->refresh();
}

// Can be reached from the button or from other code. The button is changed only if it differs, and
// silently, because its toggled signal would call this method again.
void PdtMainWindow::freeze(bool frozen) {
  viewFreeze(&view, frozen);
  if (status->freeze->isChecked() != frozen) {
    QSignalBlocker block(status->freeze);
    status->freeze->setChecked(frozen);
  }
  pane->refresh();
}

void PdtMainWindow::openRecordDialog() {
  if (view.framed < 0) return;
  // The dialog takes a plain function pointer, so the lambda captures nothing and gets the window
  // through the context instead. After each move it scrolls the pane so that the framed row stays
  // in sight behind the dialog.
  RecordChoice c{&view, [](void* w) { static_cast<PdtMainWindow*>(w)->pane->ensureFramedVisible(); }, this};
  showRecordDialog(handle(), dialogFont, &c);
}

void PdtMainWindow::saveAs() {
  std::vector<uint32_t> types = saveTypesFor(view.source.kind);
  if (types.empty()) return;
  QStringList filters;
  for (uint32_t t : types) filters << QString("%1 (%2)").arg(saveTypeText(t), saveTypePattern(t));
  QFileDialog dialog(this, "Save As");
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters(filters);
  dialog.setDefaultSuffix("dat");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  // The filters were built in the order of types, so the position of the chosen text picks the
  // type. If the text is not found, the -1 is raised to 0 and the first type is used.
  uint32_t type = types[size_t(std::max<qsizetype>(0, filters.indexOf(dialog.selectedNameFilter())))];
  ListingLook look{};
  for (uint32_t i = 0; i < ROW_ITEMS; ++i) {
    look.headerShown[i] = settings.baseItems[i] != 0;
    look.dataShown[i] = settings.dataItems[i] != 0;
  }
  look.hexData = settings.hexData != 0;
  look.style = view.style;
  WaitCursor wait;
  uint32_t rc = saveSource(dialog.selectedFiles().first().toLocal8Bit().constData(), view.source, type, view.shown, look);
  // An empty selection has its own return value and message, so that it is not reported as a
  // failure to write.
  if (rc == SAVE_NOTHING_SELECTED)
    dlgMessageBox(handle(), "No records are selected.", PDT_TITLE, MB_OK | MB_ICONEXCLAMATION);
  else if (rc != 0)
    dlgMessageBox(handle(), QString("The file could not be written (error %1).").arg(rc), PDT_TITLE, MB_OK | MB_ICONEXCLAMATION);
}

void PdtMainWindow::start(const std::string& commandLine) {
  // The queue that live pools post new records to, read by a thread of its own and handed
  // to the window thread.
  std::atomic<bool> made{false};
  // made belongs to start but is used by reference in the thread. This holds because start waits
  // until it is true, and the thread does not touch it after setting it. notifyWindow is stored
  // before that, so it is valid once the wait ends.
  forwarder_ = std::thread([this, &made] {
    HostWindow window = 0;
    if (hostMessageQueueCreate(&window) == 0) notifyWindow = window;
    made = true;
    while (window && !ending_) {
      HostMessage m{};
      // The time limit brings the loop round to look at ending_ even when no record arrives, so
      // the thread can be joined without a message to wake it.
      if (hostGetMessage(window, &m, 200) != 0) continue;
      if (m.message == PDT_NEW_RECORD)
        QMetaObject::invokeMethod(this, [this, m] { newRecord(m.wParam, m.lParam); }, Qt::QueuedConnection);
    }
    if (window) hostMessageQueueDestroy(window);
  });
  while (!made) std::this_thread::yield();
  monitor_ = std::thread([this] {
    monitor();
    monitorEnded_ = true;
  });
  // The text up to the first blank is taken as the file name; without a blank it is the whole
  // line.
  std::string first = commandLine.substr(0, commandLine.find(' '));
  if (!first.empty()) openFile(first);
}

// The monitor thread: looks for the writer at once and then every 4 seconds, attaches both
// pools, waits for the writer's end and lets the window thread ask about saving.
void PdtMainWindow::monitor() {
  HostHandle running = HOST_NO_HANDLE;
  // Runs work on the window thread and waits until it is done or the program ends. False means the
  // end came first. The monitor thus never touches widgets or the view itself.
  auto onWindowThread = [this](std::function<void()> work) {
    QMetaObject::invokeMethod(this, [this, work] {
      work();
      hostSetEvent(doneEvent_);
    }, Qt::QueuedConnection);
    HostHandle both[] = {doneEvent_, endEvent_};
    uint32_t which = 0;
    hostWaitObjects(both, 2, false, -1, &which);
    return which == 0;
  };
  while (!ending_) {
    if (running == HOST_NO_HANDLE) running = hostOpenObject(TRACE_WRITER_RUNNING_MUTEX, HOST_OBJECT_MUTEX);
    LivePool trace, log;
    bool attached = running != HOST_NO_HANDLE &&
                    livePoolAttach(TRACE_POOL_MAPPING, TRACE_POOL_MUTEX, &trace) == 0;
    // Both pools are attached or neither. If the log fails, the trace is given back and the next
    // round tries both again, with the handle in running kept.
    if (attached && livePoolAttach(LOG_POOL_MAPPING, LOG_POOL_MUTEX, &log) != 0) {
      livePoolDetach(&trace, 0);
      attached = false;
    }
    if (!attached) {
      // The pause between attempts is a wait on the end event, so closing the window does not have
      // to sit out the 4 seconds.
      if (hostWaitObject(endEvent_, 4000) == 0) break;
      continue;
    }
    if (!onWindowThread([this, &trace, &log] {
          // The members are filled on the window thread, which is where they are otherwise read,
          // so they need no lock. If the window ends before that, the monitor detaches its own two
          // pools.
          trace_ = trace;
          log_ = log;
          traceAttached = logAttached = true;
          showSource(SOURCE_LIVE_TRACE);
        })) {
      livePoolDetach(&trace, 0);
      livePoolDetach(&log, 0);
      break;
    }
    HostHandle waits[] = {running, endEvent_};
    uint32_t which = 1;
    uint32_t rc = hostWaitObjects(waits, 2, false, -1, &which);
    bool got = rc == 0 || rc == HOST_WAIT_ABANDONED;
    if ((got && which == 1) || ending_) break;
    // Obtained (released or abandoned), or no longer there to wait for: the writer is gone.
    if (got) hostReleaseMutex(running);
    hostCloseHandle(running);
    running = HOST_NO_HANDLE;
    // The monitor stays in this call until the user has answered and any saving is finished. Only
    // then does it look for a new writer, so new pools cannot replace the old ones during the
    // question.
    if (!onWindowThread([this] { writerEnded(); })) break;
  }
  if (running != HOST_NO_HANDLE) hostCloseHandle(running);
}

void PdtMainWindow::writerEnded() {
  QApplication::alert(this, 0);
  // The question comes while the pools are still attached, because saveAs reads the records from
  // them.
  int answer = dlgMessageBox(handle(), PDT_WRITER_ENDED, PDT_TITLE, MB_YESNO | MB_ICONQUESTION);
  if (answer == IDYES) {
    raise();
    activateWindow();
    saveAs();
  }
  // Both pools go; the display shows no source (message 1033 with 8).
  bool wasLive = isLive(view.source.kind);
  // The view has to let go of a live pool before it is detached below. A file on show does not
  // depend on the pools and stays.
  if (wasLive) showSource(SOURCE_NONE);
  livePoolDetach(&trace_, notifyWindow);
  livePoolDetach(&log_, notifyWindow);
  traceAttached = logAttached = false;
  refreshMenus();
}

// Called on closing and again from the destructor; the second call finds no thread to join. The
// flag ends the loops that look at it, and the event wakes the monitor from a wait that has no
// time limit.
void PdtMainWindow::stopThreads() {
  ending_ = true;
  if (endEvent_) hostSetEvent(endEvent_);
  if (monitor_.joinable()) {
    // At most 3 seconds: a monitor stuck on a pool mutex that a hung process holds is left.
    for (int i = 0; i < 300 && !monitorEnded_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (monitorEnded_) monitor_.join();
    else monitor_.detach();
  }
  // This join has no limit of its own, because the forwarder waits for messages only briefly
  // before it looks at ending_ again.
  if (forwarder_.joinable()) forwarder_.join();
}

void PdtMainWindow::closeEvent(QCloseEvent* e) {
  // The flag is set before the dialog opens, so a second close request, even one that arrives
  // while the dialog is up, does not ask again.
  if (!closing_) {
    closing_ = true;
    uint32_t groups = 0;
    if (showSettingsDialog(handle(), dialogFont, FORM_CLOSING, &groups) == IDOK) {
      settings.indexedOn = view.indexedOn;
      QRect g = geometry();
      int32_t rect[4] = {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
      std::memcpy(settings.windowRect, rect, sizeof rect);
      settings.maximised = isMaximized() ? 1 : 0;
      settingsSave(groups, settings);
    }
  }
  stopThreads();
  e->accept();
}

void PdtMainWindow::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void PdtMainWindow::dropEvent(QDropEvent* e) {
  e->acceptProposedAction();
  dropFiles(e->mimeData()->urls());
}

void PdtMainWindow::dropFiles(const QList<QUrl>& urls) {
  // Exactly one file can be shown, so dropping several or none only beeps. A URL that names no
  // local file gives an empty path, for which openFile brings up the Open dialog.
  if (urls.size() != 1) {
    guiBeep();
    return;
  }
  openFile(urls.first().toLocalFile().toStdString());
}
