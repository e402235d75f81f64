// ORVPDT's dialogs (see pdt_dialogs.h).
#include "trace/display/pdt_dialogs.h"

#include <QDialog>
#include <QEvent>
#include <QObject>
#include <QWidget>

#include <cstdio>
#include <cstring>

#include "guitools/dialogs/dialogs.h"
#include "guitools/dialogs/dlgtemplate.h"
#include "guitools/orvutils/orvutils.h"
#include "trace/numbers.h"

namespace {

// Builds five dialogs as templates in code and runs each through its own message procedure. A show
// function passes the caller's structure to DisplayDialog; the procedure gets it with
// WM_INITDIALOG, fills the controls and, where later messages need it, stores it as user data for
// userOf. The items, filters and settings dialogs write to the caller's structure on OK alone,
// while the record dialog moves the caller's view at once. Many control ids are a first id plus an
// index, so the order of titles, values and ids must agree.
constexpr uint32_t CHILD = WS_CHILD | WS_VISIBLE;
constexpr uint32_t TAB = CHILD | WS_TABSTOP;

// kind sets how the box reacts: BS_AUTO3STATE is passed for the summary boxes, which can also show
// a mixed state.
DialogItem check(const char16_t* text, int id, int x, int y, int cx, uint32_t kind = BS_AUTOCHECKBOX) {
  return dialogItem(CLASS_BUTTON, text, id, int16_t(x), int16_t(y), int16_t(cx), 10, TAB | kind);
}
// Texts that are not changed later get the id 0. SS_NOPREFIX keeps an ampersand in a text from
// being taken as a shortcut mark.
DialogItem label(const char16_t* text, int id, int x, int y, int cx) {
  return dialogItem(CLASS_STATIC, text, id, int16_t(x), int16_t(y), int16_t(cx), 9, CHILD | SS_NOPREFIX);
}
DialogItem button(const char16_t* text, int id, int x, int y, bool isDefault = false) {
  return dialogItem(CLASS_BUTTON, text, id, int16_t(x), int16_t(y), 46, 14,
                    TAB | (isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON));
}

DialogDescription frame(const char16_t* title, int cx, int cy) {
  DialogDescription d;
  d.title = templateText(title);
  d.cx = int16_t(cx);
  d.cy = int16_t(cy);
  d.style |= DS_CENTER;
  return d;
}

// Title i belongs to the box ID_HEADER_ITEM_FIRST + i and to header[i] of the choice, so moving a
// title means moving all three.
const char16_t* const HEADER_TITLES[ROW_ITEMS] = {u"No.", u"Date", u"Time", u"Product", u"Lvl", u"B", u"PC",
                                                  u"Component", u"Fn", u"E", u"Rc (Hex)", u"Rc (Ascii)", u"C", u"Fmt"};
const char16_t* const DATA_TITLES[ROW_ITEMS] = {u"Origin", u"-->", u"Destination", u"Qp", u"Qd", u"Pp", u"Pd",
                                                u"Dp", u"Dd", u"QpA", u"QdA", u"PpA", u"PdA", u"Additional Data"};

std::vector<uint8_t> itemsTemplate() {
  DialogDescription d = frame(u"Select Items for Display", 250, 196);
  d.items.push_back(dialogItem(CLASS_BUTTON, u"Header Items", 0, 6, 4, 112, 166, CHILD | BS_GROUPBOX));
  d.items.push_back(dialogItem(CLASS_BUTTON, u"Data Items", 0, 126, 4, 118, 166, CHILD | BS_GROUPBOX));
  for (int i = 0; i < int(ROW_ITEMS); ++i) d.items.push_back(check(HEADER_TITLES[i], ID_HEADER_ITEM_FIRST + i, 12, 14 + 11 * i, 100));
  // row counts apart from i, so leaving out the arrow makes no gap on screen: Destination, item 2,
  // stands in row 1 at y 25 but keeps the id ID_DATA_ORIGIN + 2.
  for (int i = 0, row = 0; i < int(ROW_ITEMS); ++i) {
    if (i == DATA_ITEM_ARROW) continue;
    d.items.push_back(check(DATA_TITLES[i], ID_DATA_ORIGIN + i, 132, 14 + 11 * row++, 106));
  }
  d.items.push_back(check(u"All Fields", ID_ALL_FIELDS, 12, 172, 60, BS_AUTO3STATE));
  d.items.push_back(check(u"All 'CPRB' Fields", ID_ALL_CPRB, 132, 158, 100, BS_AUTO3STATE));
  d.items.push_back(check(u"All Data", ID_ALL_DATA, 132, 172, 60, BS_AUTO3STATE));
  d.items.push_back(button(u"OK", IDOK, 72, 180, true));
  d.items.push_back(button(u"Cancel", IDCANCEL, 198, 180));
  return templateBuild(d);
}

std::vector<uint8_t> filtersTemplate() {
  DialogDescription d = frame(u"Select Filters", 230, 96);
  d.items.push_back(label(u"From", 0, 96, 6, 40));
  d.items.push_back(label(u"To", 0, 160, 6, 40));
  const char16_t* names[] = {u"Entry No.", u"Date", u"Time"};
  for (int i = 0; i < 3; ++i) {
    int y = 18 + 18 * i;
    d.items.push_back(label(names[i], 0, 6, y + 2, 40));
    d.items.push_back(check(u"Active", ID_FILTER_ACTIVE + i, 48, y + 1, 40));
    // From and To of one filter have neighbouring ids: Date, filter 1, uses ID_FILTER_FROM + 2 and
    // + 3. checkFilterField halves the offset to find the filter again.
    d.items.push_back(dialogItem(CLASS_EDIT, u"", ID_FILTER_FROM + 2 * i, 96, int16_t(y), 58, 12, TAB | WS_BORDER | ES_AUTOHSCROLL));
    d.items.push_back(dialogItem(CLASS_EDIT, u"", ID_FILTER_FROM + 2 * i + 1, 160, int16_t(y), 58, 12, TAB | WS_BORDER | ES_AUTOHSCROLL));
  }
  d.items.push_back(button(u"OK", IDOK, 60, 76, true));
  d.items.push_back(button(u"Cancel", IDCANCEL, 124, 76));
  return templateBuild(d);
}

// fileHeaderProc collects its values in this same order, one for each label; a new label needs a
// value at the same place and a higher count.
const char16_t* const HEADER_LABELS[] = {u"Identifier", u"Number of Records", u"Record Length", u"Write Pointer",
                                         u"Read Pointer", u"Next Write No", u"Next Read No", u"Wrap",
                                         u"CRC", u"Workgroup", u"Version"};
constexpr int HEADER_LABEL_COUNT = 11;

std::vector<uint8_t> fileHeaderTemplate() {
  // The height follows the number of rows: 14, then 12 for each of 11 rows, then 22 for the button
  // give 168.
  DialogDescription d = frame(u"File Header", 180, 14 + 12 * HEADER_LABEL_COUNT + 22);
  for (int i = 0; i < HEADER_LABEL_COUNT; ++i) {
    d.items.push_back(label(HEADER_LABELS[i], 0, 8, 8 + 12 * i, 76));
    d.items.push_back(label(u"", ID_HEADER_VALUE_FIRST + i, 88, 8 + 12 * i, 86));
  }
  d.items.push_back(button(u"OK", IDOK, 67, 14 + 12 * HEADER_LABEL_COUNT, true));
  return templateBuild(d);
}

// The entry number is left out because showRecord puts it into the title; label i therefore goes
// with header item i + 1.
const char* const RECORD_LABELS[13] = {"Date : ", "Time : ", "Product : ", "Level : ", "Bucket : ",
                                       "PC ID : ", "Component : ", "Function : ", "Event : ",
                                       "Rc (Hex) : ", "Rc (Ascii) : ", "Class : ", "Format : "};

std::vector<uint8_t> recordTemplate() {
  DialogDescription d = frame(u"Trace Record No. ", 300, 230);
  // Two columns, filled row by row: text 5 lands at x 154, y 26. The last one stands alone on the
  // left at y 66, just above the dump at 78.
  for (int i = 0; i < 13; ++i)
    d.items.push_back(label(u"", ID_RECORD_STATIC_FIRST + i, 6 + 148 * (i % 2), 6 + 10 * (i / 2), 144));
  d.items.push_back(dialogItem(CLASS_EDIT, u"", ID_RECORD_DUMP, 6, 78, 288, 124,
                               TAB | WS_BORDER | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY));
  d.items.push_back(button(u"Prev", ID_RECORD_PREV, 6, 210));
  d.items.push_back(button(u"Next", ID_RECORD_NEXT, 58, 210));
  d.items.push_back(check(u"Addresses in Hex", ID_RECORD_HEX, 112, 212, 80));
  d.items.push_back(button(u"OK", IDOK, 248, 210, true));
  return templateBuild(d);
}

std::vector<uint8_t> settingsTemplate() {
  DialogDescription d = frame(u"Save Settings", 170, 134);
  d.items.push_back(label(u"Select Settings to save :", ID_SETTINGS_PROMPT, 8, 6, 156));
  // Room for two lines, as the prompt of the closing form contains a line break.
  d.items.back().cy = 18;
  const char16_t* names[] = {u"Selected Items", u"Filters", u"Indexes", u"Fonts", u"Column Widths", u"Data Settings", u"Window Size"};
  // Box i stands for bit i of the settings groups in settingsProc, so these names must keep the
  // order of the bits.
  for (int i = 0; i < 7; ++i) d.items.push_back(check(names[i], ID_SETTINGS_FIRST + i, 14, 26 + 12 * i, 100));
  d.items.push_back(check(u"All", ID_SETTINGS_ALL, 120, 26, 40));
  d.items.push_back(button(u"OK", IDOK, 28, 114, true));
  d.items.push_back(button(u"Cancel", IDCANCEL, 96, 114));
  return templateBuild(d);
}

// Takes the bytes one for one as Latin-1, so a byte above 0x7F becomes one character and cannot
// fail to decode.
QString text(const std::string& s) { return QString::fromLatin1(s.data(), qsizetype(s.size())); }

// Gives back what the procedure stored with dlgSetUserData. T has to be the type that the show
// function of the same dialog passed, since the cast checks nothing.
template <typename T>
T* userOf(OrvWindow dialog) { return reinterpret_cast<T*>(dlgUserData(dialog)); }

// ---- 600

void itemsAllStates(OrvWindow dlg) {
  // Gives 1 when all the boxes are ticked, 0 when none is, and 2, the middle state, for a mix: 3
  // of 12 gives 2.
  auto state = [&](std::initializer_list<int> ids) {
    int on = 0, n = 0;
    for (int id : ids) {
      on += dlgChecked(dlg, id) == 1;
      ++n;
    }
    return on == n ? 1 : on == 0 ? 0 : 2;
  };
  std::initializer_list<int> header = {603, 604, 605, 606, 607, 608, 609, 610, 611, 612, 613, 614, 615, 616};
  // 651 is left out because the arrow has no box. 663, the additional data, counts for All Data
  // but not for the CPRB fields.
  std::initializer_list<int> cprb = {650, 652, 653, 654, 655, 656, 657, 658, 659, 660, 661, 662};
  std::initializer_list<int> data = {650, 652, 653, 654, 655, 656, 657, 658, 659, 660, 661, 662, 663};
  dlgCheck(dlg, ID_ALL_FIELDS, state(header));
  dlgCheck(dlg, ID_ALL_CPRB, state(cprb));
  dlgCheck(dlg, ID_ALL_DATA, state(data));
}

// Runs the items dialog. The caller's choice is read on opening and written on OK, so Cancel
// leaves it as it was.
intptr_t itemsProc(OrvWindow dlg, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == WM_INITDIALOG) {
    auto* record = reinterpret_cast<DialogCallRecord*>(lParam);
    dlgSetUserData(dlg, record->user1);
    auto* c = userOf<ItemsChoice>(dlg);
    for (uint32_t i = 0; i < ROW_ITEMS; ++i) dlgCheck(dlg, ID_HEADER_ITEM_FIRST + int(i), c->header[i] ? 1 : 0);
    for (int id = ID_DATA_ORIGIN; id <= 663; ++id)
      if (dataItemOfControl(id) >= 0) dlgCheck(dlg, id, c->data[dataItemOfControl(id)] ? 1 : 0);
    itemsAllStates(dlg);
    return 1;
  }
  if (message != WM_COMMAND) return 0;
  int id = lowWord(wParam);
  auto* c = userOf<ItemsChoice>(dlg);
  if (id == ID_ALL_FIELDS || id == ID_ALL_CPRB || id == ID_ALL_DATA) {
    // A three-state box sets all its boxes; the middle state is only shown.
    int to = dlgChecked(dlg, id) == 1 ? 1 : 0;
    if (id == ID_ALL_FIELDS)
      for (int i = 0; i < int(ROW_ITEMS); ++i) dlgCheck(dlg, ID_HEADER_ITEM_FIRST + i, to);
    else
      for (int box = ID_DATA_ORIGIN; box <= (id == ID_ALL_CPRB ? 662 : 663); ++box)
        if (dataItemOfControl(box) >= 0) dlgCheck(dlg, box, to);
    // One summary box can change another: ticking All Data also completes the CPRB fields, so the
    // three states are worked out anew.
    itemsAllStates(dlg);
  } else if ((id >= ID_HEADER_ITEM_FIRST && id < ID_HEADER_ITEM_FIRST + int(ROW_ITEMS)) || dataItemOfControl(id) >= 0) {
    itemsAllStates(dlg);
  } else if (id == IDOK) {
    for (uint32_t i = 0; i < ROW_ITEMS; ++i) c->header[i] = dlgChecked(dlg, ID_HEADER_ITEM_FIRST + int(i)) == 1;
    for (int box = ID_DATA_ORIGIN; box <= 663; ++box)
      if (dataItemOfControl(box) >= 0) c->data[dataItemOfControl(box)] = dlgChecked(dlg, box) == 1;
    // The arrow follows its neighbours: it is shown when the origin or the destination is.
    c->data[DATA_ITEM_ARROW] = c->data[0] || c->data[2];
    dlgEnd(dlg, IDOK);
  } else if (id == IDCANCEL) {
    dlgEnd(dlg, IDCANCEL);
  }
  return 1;
}

// ---- 900

// Checks one field; on a wrong one asks Retry (the cursor back in the field) or Cancel (the
// field emptied). True when the field may be left.
bool checkFilterField(OrvWindow dlg, int id, FiltersChoice* c, uint32_t* value) {
  // Offsets 0 and 1 give kind 0, offsets 2 and 3 kind 1, offsets 4 and 5 kind 2, in the order of
  // FilterKind.
  uint32_t kind = uint32_t(id - ID_FILTER_FROM) / 2;
  std::string typed = dlgItemText(dlg, id).toStdString();
  const char* message = filterCheck(kind, &typed, c->style, value);
  if (!message) {
    // An entry number may come back padded, "42" as "00042"; the field is rewritten only when its
    // text has changed.
    if (typed != dlgItemText(dlg, id).toStdString()) dlgSetItemText(dlg, id, text(typed));
    return true;
  }
  if (dlgMessageBox(dlg, message, "Select Filters", MB_RETRYCANCEL | MB_ICONEXCLAMATION) == IDRETRY) {
    dlgSetFocus(dlg, id);
    return false;
  }
  // Empty text counts as no bound on this side, which is why the field may then be left.
  dlgSetItemText(dlg, id, "");
  *value = 0;
  return true;
}

// Runs the filters dialog. Leaving a field only checks and tidies its text; the values that count
// are taken on OK, when the six fields are checked in turn.
intptr_t filtersProc(OrvWindow dlg, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == WM_INITDIALOG) {
    auto* record = reinterpret_cast<DialogCallRecord*>(lParam);
    dlgSetUserData(dlg, record->user1);
    auto* c = userOf<FiltersChoice>(dlg);
    for (int k = 0; k < int(FILTER_KINDS); ++k) {
      dlgCheck(dlg, ID_FILTER_ACTIVE + k, c->filters[k].active ? 1 : 0);
      dlgLimitText(dlg, ID_FILTER_FROM + 2 * k, int(FILTER_TEXT_MAX[k]));
      dlgLimitText(dlg, ID_FILTER_FROM + 2 * k + 1, int(FILTER_TEXT_MAX[k]));
      dlgSetItemText(dlg, ID_FILTER_FROM + 2 * k, text(c->filters[k].from));
      dlgSetItemText(dlg, ID_FILTER_FROM + 2 * k + 1, text(c->filters[k].to));
    }
    return 1;
  }
  if (message != WM_COMMAND) return 0;
  int id = lowWord(wParam);
  auto* c = userOf<FiltersChoice>(dlg);
  if (id >= ID_FILTER_FROM && id <= ID_FILTER_FROM + 5 && highWord(wParam) == EN_KILLFOCUS) {
    // A field left with the focus is checked on leaving it; OK checks them all itself.
    uint32_t value = 0;
    // The control that gets the focus decides: going to Cancel must not raise a message about a
    // text that is about to be dropped.
    int to = dlgFocusId(dlg);
    if (to != IDCANCEL && to != IDOK) checkFilterField(dlg, id, c, &value);
    return 1;
  }
  if (id == IDOK) {
    // Collected aside, so a wrong field further down leaves all of the caller's filters unchanged.
    Filter checked[FILTER_KINDS];
    for (int k = 0; k < int(FILTER_KINDS); ++k) {
      Filter& f = checked[k];
      f.active = dlgChecked(dlg, ID_FILTER_ACTIVE + k) == 1;
      // Returning here keeps the dialog open, with the focus back in the wrong field.
      if (!checkFilterField(dlg, ID_FILTER_FROM + 2 * k, c, &f.fromValue)) return 1;
      if (!checkFilterField(dlg, ID_FILTER_FROM + 2 * k + 1, c, &f.toValue)) return 1;
      // Read after the check, which may have padded or emptied the field; read earlier, text and
      // value could disagree.
      f.from = dlgItemText(dlg, ID_FILTER_FROM + 2 * k).toStdString();
      f.to = dlgItemText(dlg, ID_FILTER_FROM + 2 * k + 1).toStdString();
    }
    for (int k = 0; k < int(FILTER_KINDS); ++k) c->filters[k] = checked[k];
    dlgEnd(dlg, IDOK);
  } else if (id == IDCANCEL) {
    dlgEnd(dlg, IDCANCEL);
  }
  return 1;
}

// ---- 801

intptr_t fileHeaderProc(OrvWindow dlg, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == WM_INITDIALOG) {
    auto* record = reinterpret_cast<DialogCallRecord*>(lParam);
    // The header is needed only while the dialog opens, so it is not stored as user data.
    const auto& h = *reinterpret_cast<const TracePoolHeader*>(record->user1);
    // A header field may fill its whole width without a closing zero, so the search for one stops
    // after n bytes.
    auto field = [](const char* p, size_t n) { return std::string(p, strnlen(p, n)); };
    char line[64];
    std::vector<std::string> values;
    values.push_back(field(h.identifier, 8));
    values.push_back(field(h.recordCount, 8));
    values.push_back(field(h.recordLength, 4));
    values.push_back("0x" + field(h.writePointer, 8));
    values.push_back("0x" + field(h.readPointer, 8));
    // Shows the hexadecimal digits together with their decimal value: "00FF" becomes "0x00FF
    // (00255)".
    std::snprintf(line, sizeof line, "0x%s (%05u)", field(h.nextWriteNo, 4).c_str(),
                  unsigned(OrvHexToNumber(h.nextWriteNo, 4)));
    values.push_back(line);
    std::snprintf(line, sizeof line, "0x%s (%05u)", field(h.nextReadNo, 4).c_str(), unsigned(OrvHexToNumber(h.nextReadNo, 4)));
    values.push_back(line);
    values.push_back(h.wrap == '1' ? "Yes" : "No");
    uint32_t crc = 0;
    // Takes the four bytes as they lie in the header, in the machine's own byte order; copying
    // them needs no alignment.
    std::memcpy(&crc, &h.writePointerCopy, sizeof crc);
    std::snprintf(line, sizeof line, "0x%08X", crc);
    values.push_back(line);
    values.push_back(field(h.workgroup, 8));
    std::snprintf(line, sizeof line, "%u.%u", h.versionMajor, h.versionMinor);
    values.push_back(line);
    for (int i = 0; i < HEADER_LABEL_COUNT; ++i) dlgSetItemText(dlg, ID_HEADER_VALUE_FIRST + i, text(values[size_t(i)]));
    return 1;
  }
  // OK and Cancel give the same result, as there is nothing here to edit.
  if (message == WM_COMMAND && (lowWord(wParam) == IDOK || lowWord(wParam) == IDCANCEL)) dlgEnd(dlg, IDOK);
  return message == WM_COMMAND;
}

// ---- 741

bool hexAddresses = false;

// Fills the dialog from the record at view->framed, and runs again after each move and each change
// of the address format. With a negative position, or a record that cannot be read, the dialog
// keeps what it shows.
void showRecord(OrvWindow dlg) {
  auto* c = userOf<RecordChoice>(dlg);
  DisplayView* view = c->view;
  std::vector<uint8_t> record;
  if (view->framed < 0 || !viewRecord(*view, uint32_t(view->framed), &record)) return;
  std::string row = formatRow(record.data(), uint32_t(record.size()), view->style);
  dlgSetTitle(dlg, text("Trace Record No. " + row.substr(0, 5)));
  for (int i = 0; i < 13; ++i) {
    const RowItem& item = HEADER_ITEMS[i + 1];
    std::string value = rowItem(row, item, false);
    while (!value.empty() && value[0] == ' ' && i == 3) value.erase(0, 1);  // the level's blank
    dlgSetItemText(dlg, ID_RECORD_STATIC_FIRST + i, text(RECORD_LABELS[i] + value));
  }
  // The dump leaves out the first 64 bytes, so the record must have at least that many.
  dlgSetItemText(dlg, ID_RECORD_DUMP, text(recordDump(record.data() + 64, uint32_t(record.size() - 64), hexAddresses)));
  dlgEnable(dlg, ID_RECORD_PREV, view->framed > 0);
  // The size is cast so that the comparison stays signed, like framed. With 10 records shown,
  // position 9 disables Next.
  dlgEnable(dlg, ID_RECORD_NEXT, view->framed + 1 < int64_t(view->shown.size()));
}

// The dump follows the dialog's size.
class RecordResizer : public QObject {
 public:
  // Takes the dialog's present size and control places as the base for later moves. As a child of
  // w, the object is deleted together with it.
  RecordResizer(OrvWindow dlg, QWidget* w) : QObject(w), dlg_(dlg), base_(w->size()), dump_(dlgItemRect(dlg, ID_RECORD_DUMP)) {
    for (int id : {ID_RECORD_PREV, ID_RECORD_NEXT, ID_RECORD_HEX, IDOK}) below_.push_back({id, dlgItemRect(dlg, id)});
  }
  bool eventFilter(QObject*, QEvent* e) override {
    // The result is false here and below, so the widget still handles its own events.
    if (e->type() != QEvent::Resize) return false;
    QSize now = asWidget(dlg_)->size();
    // Measured from the first size and not from the last one, so repeated resizing adds up no
    // errors. A dialog 40 wider and 20 higher gets a dump larger by as much, OK shifted by (40,
    // 20) and the other controls moved down by 20.
    int dx = now.width() - base_.width(), dy = now.height() - base_.height();
    dlgMoveItem(dlg_, ID_RECORD_DUMP, dump_.adjusted(0, 0, dx, dy));
    for (auto& [id, r] : below_) dlgMoveItem(dlg_, id, r.translated(id == IDOK ? dx : 0, dy));
    return false;
  }

 private:
  OrvWindow dlg_;
  QSize base_;
  QRect dump_;
  std::vector<std::pair<int, QRect>> below_;
};

intptr_t recordProc(OrvWindow dlg, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == WM_INITDIALOG) {
    auto* record = reinterpret_cast<DialogCallRecord*>(lParam);
    dlgSetUserData(dlg, record->user1);
    dlgCheck(dlg, ID_RECORD_HEX, hexAddresses ? 1 : 0);
    dlgSetItemFont(dlg, ID_RECORD_DUMP, QFont("DejaVu Sans Mono", 9));
    QWidget* w = asWidget(dlg);
    if (auto* box = qobject_cast<QDialog*>(w)) box->setSizeGripEnabled(true);
    // The opening size is also the smallest, which keeps the resizer's differences from going
    // below zero.
    w->setMinimumSize(w->size());
    w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // Made while the dialog still has its opening size, which the resizer takes as its base, and
    // before the user can drag it.
    w->installEventFilter(new RecordResizer(dlg, w));
    showRecord(dlg);
    return 1;
  }
  if (message != WM_COMMAND) return 0;
  auto* c = userOf<RecordChoice>(dlg);
  int id = lowWord(wParam);
  if (id == ID_RECORD_PREV || id == ID_RECORD_NEXT) {
    int64_t to = c->view->framed + (id == ID_RECORD_NEXT ? 1 : -1);
    // A step past either end is ignored, whatever state the buttons are in.
    if (to >= 0 && to < int64_t(c->view->shown.size())) {
      c->view->framed = to;
      // The position is changed before the call, so that the callback finds the new record in the
      // view. The callback is optional.
      if (c->moved) c->moved(c->context);
      showRecord(dlg);
    }
  } else if (id == ID_RECORD_HEX) {
    // Kept outside the dialog, so the next record dialog opens with the same choice and
    // recordDialogHexAddresses can report it.
    hexAddresses = dlgChecked(dlg, ID_RECORD_HEX) == 1;
    showRecord(dlg);
  } else if (id == IDOK || id == IDCANCEL) {
    dlgEnd(dlg, IDOK);
  }
  return 1;
}

// ---- 500

uint32_t settingsChecked = SETTINGS_ITEMS | SETTINGS_FONTS | SETTINGS_WIDTHS | SETTINGS_DATA;

// One procedure serves four forms, picked by user2: 0 to save, 1 for defaults, 2 to restore and 3
// to save on closing. They differ in title and prompt; the result is a set of bits, one for each
// ticked group.
intptr_t settingsProc(OrvWindow dlg, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  static const char* const titles[] = {"Save Settings", "Select Default Settings", "Restore Settings", "Save Settings"};
  static const char* const prompts[] = {"Select Settings to save :", "Select Defaults :", "Select Settings to restore :",
                                        "ZAVEL Trace Display is closing -\nSelect Settings to save :"};
  if (message == WM_INITDIALOG) {
    auto* record = reinterpret_cast<DialogCallRecord*>(lParam);
    // The mask keeps the index within the four titles and prompts.
    uint32_t form = uint32_t(record->user2) & 3;
    dlgSetUserData(dlg, record->user1);
    dlgSetTitle(dlg, titles[form]);
    dlgSetItemText(dlg, ID_SETTINGS_PROMPT, prompts[form]);
    for (int i = 0; i < 7; ++i) dlgCheck(dlg, ID_SETTINGS_FIRST + i, settingsChecked & (1u << i) ? 1 : 0);
    dlgCheck(dlg, ID_SETTINGS_ALL, settingsChecked == SETTINGS_ALL ? 1 : 0);
    return 1;
  }
  if (message != WM_COMMAND) return 0;
  int id = lowWord(wParam);
  if (id == ID_SETTINGS_ALL) {
    int to = dlgChecked(dlg, ID_SETTINGS_ALL) == 1 ? 1 : 0;
    for (int i = 0; i < 7; ++i) dlgCheck(dlg, ID_SETTINGS_FIRST + i, to);
  } else if (id >= ID_SETTINGS_FIRST && id < ID_SETTINGS_FIRST + 7) {
    bool all = true;
    // All stays ticked only while the seven boxes are; clearing one of them clears it too.
    for (int i = 0; i < 7; ++i) all = all && dlgChecked(dlg, ID_SETTINGS_FIRST + i) == 1;
    dlgCheck(dlg, ID_SETTINGS_ALL, all ? 1 : 0);
  } else if (id == IDOK || id == IDCANCEL) {
    uint32_t groups = 0;
    for (int i = 0; i < 7; ++i)
      if (dlgChecked(dlg, ID_SETTINGS_FIRST + i) == 1) groups |= 1u << i;
    // Done for Cancel as well, so the same ticks come back at the next opening, but only OK hands
    // them to the caller. Boxes 0 and 2 give 5.
    settingsChecked = groups;
    if (id == IDOK) *userOf<uint32_t>(dlg) = groups;
    dlgEnd(dlg, id);
  }
  return 1;
}

}  // namespace

// The templates are built on the first call and used again by later ones; a static local is
// initialized once even when several threads call.
OrvModule pdtModule() {
  static OrvModule module = [] {
    OrvModule m = moduleCreate("ORVPDT");
    moduleAddDialog(m, DIALOG_NUMBER(DLG_ITEMS), itemsTemplate());
    moduleAddDialog(m, DIALOG_NUMBER(DLG_FILTERS), filtersTemplate());
    moduleAddDialog(m, DIALOG_NUMBER(DLG_FILE_HEADER), fileHeaderTemplate());
    moduleAddDialog(m, DIALOG_NUMBER(DLG_RECORD), recordTemplate());
    moduleAddDialog(m, DIALOG_NUMBER(DLG_SETTINGS), settingsTemplate());
    return m;
  }();
  return module;
}

// Gives the data item of a box id, or -1 when there is none: 652 gives 2 and 663 gives 13, while
// 651, the arrow's place, gives -1. itemsProc loops over the whole id range and relies on the -1
// to skip that gap.
int dataItemOfControl(int id) {
  if (id == ID_DATA_ORIGIN) return 0;
  if (id >= 652 && id <= 663) return id - 650;
  return -1;
}

// The address of choice travels as user1 and is used until the dialog ends, so the structure must
// live that long.
intptr_t showItemsDialog(OrvWindow owner, OrvFont font, ItemsChoice* choice) {
  return DisplayDialog(owner, pdtModule(), font, DIALOG_NUMBER(DLG_ITEMS), itemsProc, intptr_t(choice), 0);
}
intptr_t showFiltersDialog(OrvWindow owner, OrvFont font, FiltersChoice* choice) {
  return DisplayDialog(owner, pdtModule(), font, DIALOG_NUMBER(DLG_FILTERS), filtersProc, intptr_t(choice), 0);
}
intptr_t showFileHeaderDialog(OrvWindow owner, OrvFont font, const TracePoolHeader& header) {
  return DisplayDialog(owner, pdtModule(), font, DIALOG_NUMBER(DLG_FILE_HEADER), fileHeaderProc, intptr_t(&header), 0);
}
intptr_t showRecordDialog(OrvWindow owner, OrvFont font, RecordChoice* choice) {
  return DisplayDialog(owner, pdtModule(), font, DIALOG_NUMBER(DLG_RECORD), recordProc, intptr_t(choice), 0);
}
bool recordDialogHexAddresses() { return hexAddresses; }
// groups is written on OK and left alone on Cancel, so the result has to be looked at first; form
// travels as user2.
intptr_t showSettingsDialog(OrvWindow owner, OrvFont font, uint32_t form, uint32_t* groups) {
  return DisplayDialog(owner, pdtModule(), font, DIALOG_NUMBER(DLG_SETTINGS), settingsProc, intptr_t(groups), form);
}
