// The byte-buffer control: a table of key scripts per view run on the model, the same scripts
// typed through QtTest into the real control in a dialog, the private messages, focus reports,
// and a PNG of each view.
#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guitools/databox/databox.h"
#include "guitools/databox/databoxmodel.h"
#include "guitools/dialogs/dialogs.h"
#include "guitools/dialogs/dlgtemplate.h"
#include "guitools/xlate/orvxlate.h"
#include "tests/guitools/guitest.h"

namespace {

using Bytes = std::vector<uint8_t>;
// All three views wrap at this width, but a hex byte takes three characters (two digits and a
// blank), so a line holds 12 bytes in the character views and 4 in hex. The expected cursors in
// the cases depend on it, for example byte 4 below byte 0 in hex.
constexpr size_t PER_LINE = 12;

// One row ties a script token to both forms of the key: the model's own code and the Qt key with
// its modifiers. That is what lets one script drive the model and the real control.
struct KeyName {
  const char* token;
  DataboxKey key;
  Qt::Key qtKey;
  Qt::KeyboardModifiers modifiers;
};
// Each token ends in ">", so none is the beginning of another and the order of the rows does not
// matter. Home and End appear twice with the same Qt key and differ only in the Control modifier.
const KeyName KEYS[] = {
    {"<Left>", DataboxKey::Left, Qt::Key_Left, Qt::NoModifier},
    {"<Right>", DataboxKey::Right, Qt::Key_Right, Qt::NoModifier},
    {"<Up>", DataboxKey::Up, Qt::Key_Up, Qt::NoModifier},
    {"<Down>", DataboxKey::Down, Qt::Key_Down, Qt::NoModifier},
    {"<PgUp>", DataboxKey::PageUp, Qt::Key_PageUp, Qt::NoModifier},
    {"<PgDn>", DataboxKey::PageDown, Qt::Key_PageDown, Qt::NoModifier},
    {"<Home>", DataboxKey::Home, Qt::Key_Home, Qt::NoModifier},
    {"<End>", DataboxKey::End, Qt::Key_End, Qt::NoModifier},
    {"<CHome>", DataboxKey::CtrlHome, Qt::Key_Home, Qt::ControlModifier},
    {"<CEnd>", DataboxKey::CtrlEnd, Qt::Key_End, Qt::ControlModifier},
    {"<Ins>", DataboxKey::Insert, Qt::Key_Insert, Qt::NoModifier},
    {"<Del>", DataboxKey::Delete, Qt::Key_Delete, Qt::NoModifier},
    {"<BS>", DataboxKey::Backspace, Qt::Key_Backspace, Qt::NoModifier},
};

// A script: keys in angle brackets, anything else typed as it stands.
struct Step {
  // Null marks a step that types text; otherwise the text is empty.
  const KeyName* key = nullptr;
  QString text;
};
// Eats the script from the front, one token or one character at a time: "<Ins>7B" gives Insert,
// "7" and "B". A bracketed word that is not in KEYS is not an error, it is typed character by
// character.
std::vector<Step> parse(const char* script) {
  std::vector<Step> steps;
  QString s = QString::fromUtf8(script);
  while (!s.isEmpty()) {
    const KeyName* found = nullptr;
    for (const KeyName& k : KEYS)
      if (s.startsWith(k.token)) found = &k;
    if (found) {
      steps.push_back({found, {}});
      // The tokens are plain ASCII, so their byte length equals their length in the decoded
      // string.
      s.remove(0, qsizetype(std::strlen(found->token)));
    } else {
      // Takes one UTF-16 unit, so a script must keep to characters that fit in one. The two UTF-8
      // bytes C3 A9 have already become the single unit U+00E9 here.
      steps.push_back({nullptr, s.left(1)});
      s.remove(0, 1);
    }
  }
  return steps;
}

// The start state, the script and the full state expected afterwards. Both tests below read the
// same rows, so a changed row changes what is asked of the model and of the control.
struct Case {
  const char* name;
  int view;
  Bytes data;
  const char* script;
  Bytes expected;
  // A byte offset into the data; it may equal the size, which is the place after the last byte.
  size_t cursor;
  // The offset in the displayed text. It equals the byte offset in the one-byte character views,
  // while in hex byte 1 starts at character 3 and its second digit is character 4.
  size_t cursorCharacter;
  // How many steps of the script are refused. A movement that cannot go further is not counted as
  // refused.
  unsigned beeps;
  bool readOnly = false;
  int capacity = -1;  // set after the data when not -1
};

const Bytes ABC = {'a', 'b', 'c', 'd', 'e', 'f'};
// Long enough to wrap: 12 and 8 characters in the character views, five full lines of 12
// characters in hex.
const Bytes TWENTY = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
const Bytes HOST = {0xC1, 0xC2, 0xC3};  // "ABC" in code page 500

// Some results need tracing. End stops on the last character of the line, 11 and not 12. Down from
// 10 would reach 22, past the data, so it lands on the end, 20; Down on the last line stays put
// without a beep. In hex, inserting "7" makes a new byte 70 with the cursor on its second digit,
// and "B" then completes it to 7B instead of inserting again. Backspace in hex only moves: from 6
// it goes to 4, over the blank at 5.
const std::vector<Case> CASES = {
    // Ascii
    {"ascii_overwrite", VIEW_ASCII, ABC, "XY", {'X', 'Y', 'c', 'd', 'e', 'f'}, 2, 2, 0},
    {"ascii_insert", VIEW_ASCII, ABC, "<Ins>XY", {'X', 'Y', 'a', 'b', 'c', 'd', 'e', 'f'}, 2, 2, 0},
    {"ascii_overwrite_at_end", VIEW_ASCII, ABC, "<CEnd>Z", ABC, 6, 6, 1},
    {"ascii_delete", VIEW_ASCII, ABC, "<Right><Right><Del>", {'a', 'b', 'd', 'e', 'f'}, 2, 2, 0},
    {"ascii_backspace", VIEW_ASCII, ABC, "<CEnd><BS><BS>", {'a', 'b', 'c', 'd'}, 4, 4, 0},
    {"ascii_latin", VIEW_ASCII, ABC, "\xc3\xa9", {0xE9, 'b', 'c', 'd', 'e', 'f'}, 1, 1, 0},
    {"ascii_end_of_line", VIEW_ASCII, TWENTY, "<End>", TWENTY, 11, 11, 0},
    {"ascii_down_to_end", VIEW_ASCII, TWENTY, "<End><Left><Down>", TWENTY, 20, 20, 0},
    {"ascii_down_on_last_line", VIEW_ASCII, TWENTY, "<Right><Down><Down>", TWENTY, 13, 13, 0},
    {"ascii_up_home", VIEW_ASCII, TWENTY, "<CEnd><Up><Home>", TWENTY, 0, 0, 0},
    {"ascii_page", VIEW_ASCII, TWENTY, "<PgDn><PgUp><Right>", TWENTY, 1, 1, 0},
    {"ascii_insert_full", VIEW_ASCII, ABC, "<Ins>Q", ABC, 0, 0, 1, false, 6},
    {"ascii_read_only", VIEW_ASCII, ABC, "q<Right><Del>", ABC, 1, 1, 2, true},
    // Hex
    {"hex_right_skips_blank", VIEW_HEX, {0x0A, 0xFF}, "<Right><Right>", {0x0A, 0xFF}, 1, 3, 0},
    {"hex_overwrite", VIEW_HEX, {0x0A, 0xFF}, "41", {0x41, 0xFF}, 1, 3, 0},
    {"hex_overwrite_half", VIEW_HEX, {0x0A, 0xFF}, "<Right>c", {0x0C, 0xFF}, 1, 3, 0},
    {"hex_not_a_digit", VIEW_HEX, {0x0A, 0xFF}, "g", {0x0A, 0xFF}, 0, 0, 1},
    {"hex_insert", VIEW_HEX, {0x0A, 0xFF}, "<Ins>7", {0x70, 0x0A, 0xFF}, 0, 1, 0},
    {"hex_insert_both", VIEW_HEX, {0x0A, 0xFF}, "<Ins>7B", {0x7B, 0x0A, 0xFF}, 1, 3, 0},
    {"hex_delete", VIEW_HEX, {0x0A, 0xFF}, "<Right><Del>", {0xFF}, 0, 0, 0},
    {"hex_backspace_moves", VIEW_HEX, {0x0A, 0xFF}, "<CEnd><BS>", {0x0A, 0xFF}, 1, 4, 0},
    {"hex_at_end", VIEW_HEX, {0x0A, 0xFF}, "<CEnd>1", {0x0A, 0xFF}, 2, 6, 1},
    {"hex_down_line", VIEW_HEX, TWENTY, "<Down><Left>", TWENTY, 3, 10, 0},
    {"hex_end_of_line", VIEW_HEX, TWENTY, "<End>", TWENTY, 3, 10, 0},
    // Ebcdic (host code page 500)
    {"ebcdic_overwrite", VIEW_EBCDIC, HOST, "x", {0xA7, 0xC2, 0xC3}, 1, 1, 0},
    {"ebcdic_insert", VIEW_EBCDIC, HOST, "<Ins><CEnd>a", {0xC1, 0xC2, 0xC3, 0x81}, 4, 4, 0},
    {"ebcdic_delete", VIEW_EBCDIC, HOST, "<Right><Del>", {0xC1, 0xC3}, 1, 1, 0},
    {"ebcdic_backspace", VIEW_EBCDIC, HOST, "<Right><BS>", {0xC2, 0xC3}, 0, 0, 0},
};

// Returns its count through a pointer because the fatal assertion inside needs a function
// returning void.
void runOnModel(const Case& c, DataboxModel& m, unsigned* beeps) {
  m.setLayout(PER_LINE, 1);
  m.setData(c.data.data(), c.data.size());
  // Comes after the data, so a capacity of 6 on six bytes leaves a buffer that is exactly full and
  // the next insert is refused.
  if (c.capacity >= 0) m.setCapacity(uint32_t(c.capacity));
  m.setReadOnly(c.readOnly);
  // Page 500 goes along for every view, although only the Ebcdic cases depend on it; the others
  // must accept it as well.
  ASSERT_TRUE(m.setView(c.view, 500));
  *beeps = 0;
  for (const Step& s : parse(c.script)) {
    if (s.key) {
      // The model makes no sound itself: a false answer stands for the beep that the control test
      // counts.
      if (!m.key(s.key->key)) ++*beeps;
    } else {
      for (char32_t ch : s.text.toUcs4())
        if (!m.type(ch)) ++*beeps;
    }
  }
}

// Each case gets a fresh model, so no cursor, insert mode or capacity carries over. The checks do
// not stop the loop, and the case name in the message tells which row failed.
TEST(DataboxModel, KeyTablePerView) {
  for (const Case& c : CASES) {
    DataboxModel m(1252, 500);
    unsigned beeps;
    runOnModel(c, m, &beeps);
    EXPECT_EQ(m.data(), c.expected) << c.name;
    EXPECT_EQ(m.cursor(), c.cursor) << c.name;
    EXPECT_EQ(m.cursorCharacter(), c.cursorCharacter) << c.name;
    EXPECT_EQ(beeps, c.beeps) << c.name;
  }
}

TEST(DataboxModel, ViewsAndMessages) {
  DataboxModel m(1252, 500);
  const Bytes two = {0x0A, 0xFF};
  m.setData(two.data(), two.size());
  // A code page of -1 leaves the host page as it was, which the check for 500 further down relies
  // on.
  ASSERT_TRUE(m.setView(VIEW_HEX, -1));
  // The blank follows the last byte too, so n bytes always show as 3n characters.
  EXPECT_EQ(m.text(), u"0a ff ");
  EXPECT_FALSE(m.setView(VIEW_EBCDIC, 1381));  // no table: the view stays
  EXPECT_EQ(m.view(), VIEW_HEX);
  EXPECT_EQ(m.hostCodePage(), 500u);
  // A number that is no view is refused.
  EXPECT_FALSE(m.setView(3, -1));

  DataboxModel empty(1252, 500);
  empty.setData(nullptr, 0);
  // Growing an empty buffer fills it with blanks up to the capacity, and the cursor stays at the
  // start.
  empty.setCapacity(26);
  EXPECT_EQ(empty.data(), Bytes(26, 0x20));
  EXPECT_EQ(empty.cursor(), 0u);

  DataboxModel cut(1252, 500);
  cut.setData(TWENTY.data(), TWENTY.size());
  cut.moveToCharacter(15);
  // The cursor stood at 15; cutting to 10 bytes must pull it back to the new end, or it would
  // point outside the data.
  cut.setCapacity(10);
  EXPECT_EQ(cut.data(), Bytes(TWENTY.begin(), TWENTY.begin() + 10));
  EXPECT_EQ(cut.cursor(), 10u);
  uint8_t out[64];
  // The answer is the number of bytes copied, the smaller of the data size and the room given: 10
  // into 64, 4 into 4, and 0 for a null target.
  EXPECT_EQ(cut.copyData(out, 64), 10u);
  EXPECT_EQ(cut.copyData(out, 4), 4u);
  EXPECT_EQ(cut.copyData(nullptr, 4), 0u);
  // Data beyond the capacity is cut to it.
  cut.setData(TWENTY.data(), TWENTY.size());
  EXPECT_EQ(cut.data().size(), 10u);

  ASSERT_TRUE(m.setView(VIEW_EBCDIC, 500));
  m.setData(HOST.data(), HOST.size());
  EXPECT_EQ(m.text(), u"ABC");
  ASSERT_TRUE(m.setView(VIEW_ASCII, -1));
  // Switching back to Ascii decodes the same three bytes again, one character each; the data
  // itself is not converted.
  EXPECT_EQ(m.text().size(), 3u);
}

TEST(DataboxModel, OffsetsStayInTheBuffer) {
  DataboxModel m(1252, 500);
  m.setData(ABC.data(), ABC.size());
  for (int view : {VIEW_ASCII, VIEW_HEX, VIEW_EBCDIC}) {
    ASSERT_TRUE(m.setView(view, 500));
    // The largest possible offset must be clamped to the end, byte 6, in each view, although the
    // end is character 18 in hex and 6 in the others.
    m.moveToCharacter(size_t(-1));
    EXPECT_EQ(m.cursor(), ABC.size()) << view;
    // Delete with nothing after the cursor changes nothing and still counts as accepted, so it
    // gives no beep.
    EXPECT_TRUE(m.key(DataboxKey::Delete));
    EXPECT_TRUE(m.key(DataboxKey::PageDown));
    EXPECT_EQ(m.cursor(), ABC.size());
    EXPECT_EQ(m.data(), ABC);
  }
  // An empty control (capacity 0, as the request data starts) copies nothing out.
  DataboxModel empty(1252, 500);
  empty.setCapacity(0);
  uint8_t out[4] = {1, 2, 3, 4};
  EXPECT_EQ(empty.copyData(out, sizeof out), 0u);
  // With nothing to copy, the caller's buffer must be left untouched.
  EXPECT_EQ(out[0], 1);
}

TEST(DataboxModel, MixedPagesAndALeadByteInTheLastPlace) {
  // PC 936: "a", U+4E2D (D6 D0), then a lone first byte at the end.
  DataboxModel pc(936, 935);
  const Bytes mixed = {'a', 0xD6, 0xD0, 0xD6};
  pc.setData(mixed.data(), mixed.size());
  // Four bytes give three characters: the letter, the pair, and the lone first byte, which shows
  // as the replacement character.
  ASSERT_EQ(pc.text().size(), 3u);
  EXPECT_EQ(pc.text()[1], u'\u4E2D');
  EXPECT_EQ(pc.text()[2], u'\uFFFD');
  pc.key(DataboxKey::Right);
  pc.key(DataboxKey::Right);
  // Two steps go from byte 0 to 1 to 3, since the pair is crossed as a whole.
  EXPECT_EQ(pc.cursor(), 3u);
  pc.key(DataboxKey::Left);
  EXPECT_TRUE(pc.key(DataboxKey::Delete));
  // Delete takes both bytes of the pair; removing one would leave half a character.
  EXPECT_EQ(pc.data(), (Bytes{'a', 0xD6}));

  // The host form of the same: the shift bytes make no character of their own.
  uint8_t host[16];
  // Holds the room in the buffer going in and the length of the result coming out.
  uint32_t length = sizeof host;
  const uint8_t source[] = {'a', 0xD6, 0xD0, 'b'};
  ASSERT_EQ(TranslateAE(source, 4, 936, host, &length, 935, 0), XLATE_OK);
  // One byte for each letter, two for the pair, and the shift-out and shift-in around it.
  ASSERT_EQ(length, 6u);
  DataboxModel box(936, 935);
  box.setData(host, length);
  ASSERT_TRUE(box.setView(VIEW_EBCDIC, 935));
  EXPECT_EQ(box.text(), u"a\u4E2Db");
  box.key(DataboxKey::Right);
  EXPECT_EQ(box.cursor(), 2u);  // on the pair, after the shift-out
  EXPECT_TRUE(box.key(DataboxKey::Delete));
  // Only the pair itself goes. The two shift bytes remain side by side with nothing between them,
  // and the text shows just the letters.
  EXPECT_EQ(box.data(), (Bytes{host[0], 0x0E, 0x0F, host[5]}));
  EXPECT_EQ(box.text(), u"ab");
  // A pair cut short by the buffer's end.
  const Bytes cutShort = {0x0E, host[2]};
  box.setData(cutShort.data(), cutShort.size());
  EXPECT_EQ(box.text().size(), 1u);
}

// ---- The real control in a dialog.

struct Reports {
  std::vector<uint32_t> commands;
};
// Shared by every dialog that uses recordCommands, so a test that compares it has to clear it
// first.
Reports reports;

// Keeps the whole wParam, control id in the low word and notification in the high word, and
// answers 0 to every message.
intptr_t recordCommands(OrvWindow, uint32_t message, uintptr_t wParam, intptr_t) {
  if (message == WM_COMMAND) reports.commands.push_back(uint32_t(wParam));
  return 0;
}

std::vector<uint8_t> databoxDialog(uint32_t boxStyle) {
  // The class must be known before a dialog is made from the template, which names it. This runs
  // for each template built, so registering again has to be harmless.
  databoxRegisterClass();
  DialogDescription d;
  d.style = WS_POPUP | WS_CAPTION | DS_SETFONT | WS_VISIBLE;
  d.title = templateText(u"Byte buffer");
  d.cx = 220;
  d.cy = 110;
  d.items = {dialogItem(u"ORV_DATABOX", u"Request Parameter Area", 250, 5, 5, 210, 80,
                        WS_CHILD | WS_VISIBLE | WS_TABSTOP | boxStyle),
             dialogItem(CLASS_BUTTON, u"OK", IDOK, 85, 90, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP)};
  return templateBuild(d);
}

// Makes the control as wide as PER_LINE characters need.
void fitWidth(Databox* box) {
  // The answer to WM_GETFONT is a pointer to the control's data font, which need not be the
  // widget's own font.
  QFontMetrics fm(*reinterpret_cast<const QFont*>(box->message(WM_GETFONT, 0, 0)));
  int cw = fm.horizontalAdvance('0');
  int sw = box->findChild<QScrollBar*>()->sizeHint().width();
  // With characters 8 pixels wide and a scroll bar of 14 this gives 14 + 104 + 4 = 122. The next
  // test asserts that it comes out as twelve characters per line.
  box->resize(sw + cw * int(PER_LINE + 1) + cw / 2, box->height());
}

TEST(DataboxWidget, SameEditsTypedIntoTheControl) {
  for (const Case& c : CASES) {
    // Read-only is set through the edit style here, where the model test calls a setter.
    std::vector<uint8_t> t = databoxDialog(c.readOnly ? ES_READONLY : 0);
    OrvWindow dialog = dlgCreateModeless(nullptr, nullptr, t.data(), t.size(), recordCommands, 0);
    ASSERT_NE(dialog, nullptr);
    auto* box = dynamic_cast<Databox*>(asWidget(dlgItem(dialog, 250)));
    ASSERT_NE(box, nullptr);
    // Has to come before the keys, because End, Up and Down depend on where the lines wrap.
    fitWidth(box);
    dlgSendItemMessage(dialog, 250, DATABOX_SET_DATA, c.data.size(), intptr_t(c.data.data()));
    if (c.capacity >= 0) dlgSendItemMessage(dialog, 250, DATABOX_SET_CAPACITY, uintptr_t(c.capacity), 0);
    ASSERT_EQ(dlgSendItemMessage(dialog, 250, DATABOX_SET_VIEW, uintptr_t(c.view), 500), 1);
    ASSERT_EQ(box->model().charactersPerLine(), PER_LINE) << c.name;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(asWidget(dialog)));
    dlgSetFocus(dialog, 250);
    // The count runs on for the whole program, so only the difference belongs to this case.
    unsigned before = guiBeepCount();
    for (const Step& s : parse(c.script)) {
      // Three ways in: named keys with their modifiers, ASCII text as ordinary clicks, and other
      // characters as an event that carries the text on an unknown key.
      if (s.key)
        QTest::keyClick(box, s.key->qtKey, s.key->modifiers);
      else if (s.text[0].unicode() < 0x80)
        QTest::keyClicks(box, s.text);
      else
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, s.text, Qt::NoModifier);
    }
    // Eight bytes more than expected, so that surplus data shows up as a difference instead of
    // being cut off unseen.
    Bytes got(c.expected.size() + 8);
    got.resize(size_t(dlgSendItemMessage(dialog, 250, DATABOX_GET_DATA, got.size(), intptr_t(got.data()))));
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(box->model().cursor(), c.cursor) << c.name;
    EXPECT_EQ(guiBeepCount() - before, c.beeps) << c.name;
    // The position reads as cursor and data size, for instance " 2/6" after overwriting two of six
    // bytes.
    EXPECT_EQ(box->position(), QString(" %1/%2").arg(c.cursor).arg(c.expected.size())) << c.name;
    dlgDestroy(dialog);
    QApplication::processEvents();
  }
}

TEST(DataboxWidget, TitleFocusReportsAndClicks) {
  std::vector<uint8_t> t = databoxDialog(0);
  // Cleared before the dialog exists, since reports can arrive while it is being made.
  reports = {};
  OrvWindow dialog = dlgCreateModeless(nullptr, nullptr, t.data(), t.size(), recordCommands, 0);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(asWidget(dialog)));
  auto* box = dynamic_cast<Databox*>(asWidget(dlgItem(dialog, 250)));
  EXPECT_EQ(dlgItemText(dialog, 250), "Request Parameter Area");
  dlgSendItemMessage(dialog, 250, DATABOX_SET_CAPACITY, 26, 0);
  EXPECT_EQ(box->position(), " 0/26");
  EXPECT_EQ(box->model().data(), Bytes(26, 0x20));
  dlgSetItemText(dialog, 250, "Reply Data Area");
  EXPECT_EQ(box->title(), "Reply Data Area");
  // A click puts the focus and the cursor on the character clicked.
  QFontMetrics fm(*reinterpret_cast<const QFont*>(box->message(WM_GETFONT, 0, 0)));
  int titleBottom = QFontMetrics(box->font()).height() + 6;
  // Four character widths plus one pixel falls just inside the fifth character, offset 4; half a
  // line below the title is the middle of the first line.
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(fm.horizontalAdvance('0') * 4 + 1, titleBottom + fm.height() / 2));
  EXPECT_TRUE(box->hasFocus());
  EXPECT_EQ(box->model().cursor(), 4u);
  dlgSetFocus(dialog, IDOK);
  // The whole list is compared, so an extra report or a wrong order fails as well.
  std::vector<uint32_t> expected = {makeWParam(250, EN_SETFOCUS), makeWParam(250, EN_KILLFOCUS)};
  EXPECT_EQ(reports.commands, expected);
  // The data font has fixed pitch even when the dialog's has not.
  EXPECT_TRUE(QFontInfo(*reinterpret_cast<const QFont*>(box->message(WM_GETFONT, 0, 0))).fixedPitch());
  dlgDestroy(dialog);
  QApplication::processEvents();
}

TEST(DataboxWidget, ScreenshotOfEachView) {
  std::vector<uint8_t> t = databoxDialog(0);
  OrvWindow dialog = dlgCreateModeless(nullptr, nullptr, t.data(), t.size(), recordCommands, 0);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(asWidget(dialog)));
  const char* text = "Branch 0042 teller request: balance enquiry for account 1234-5678, amount 100.00";
  std::vector<uint8_t> pc(text, text + std::strlen(text));
  // A line feed and FF after the readable text show how each view draws bytes that are not plain
  // text.
  pc.push_back(0x0A);
  pc.push_back(0xFF);
  uint8_t host[256];
  uint32_t length = sizeof host;
  // The Ebcdic picture needs host bytes, so the same text is translated to page 500 first.
  ASSERT_EQ(TranslateAE(pc.data(), uint32_t(pc.size()), 1252, host, &length, 500, 0), XLATE_OK);
  struct Shot {
    int view;
    const char* name;
    bool hostBytes;
  } shots[] = {{VIEW_ASCII, "databox_ascii", false}, {VIEW_HEX, "databox_hex", false}, {VIEW_EBCDIC, "databox_ebcdic", true}};
  for (const Shot& s : shots) {
    if (s.hostBytes)
      dlgSendItemMessage(dialog, 250, DATABOX_SET_DATA, length, intptr_t(host));
    else
      dlgSendItemMessage(dialog, 250, DATABOX_SET_DATA, pc.size(), intptr_t(pc.data()));
    ASSERT_EQ(dlgSendItemMessage(dialog, 250, DATABOX_SET_VIEW, uintptr_t(s.view), 500), 1);
    dlgSetFocus(dialog, 250);
    auto* box = asWidget(dlgItem(dialog, 250));
    QTest::keyClick(box, Qt::Key_Right);
    QTest::keyClick(box, Qt::Key_Right);
    saveScreenshot(asWidget(dialog), s.name);
  }
  dlgDestroy(dialog);
  QApplication::processEvents();
}

}  // namespace
