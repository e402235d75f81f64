// ORVUTILS: the re-fonted template byte for byte in both forms and every entry form,
// templates that lie about their length, the font chooser's limits, the calls' failure
// values, and the about box (its PNG, its buttons and its splash timer).
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "guitools/dialogs/dialogs.h"
#include "guitools/dialogs/dlgtemplate.h"
#include "guitools/dialogs/fonts.h"
#include "guitools/orvutils/orvutils.h"
#include "tests/guitools/guitest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A byte writer of its own, so the expected bytes do not come from the code under test.
struct B {
  Bytes b;
  // Low byte first, as the template's words are stored: w(0x0140) gives 40 01. d() builds on it
  // and writes the low word first, so 0x80000040 comes out as 40 00 00 80.
  B& w(uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
    return *this;
  }
  B& d(uint32_t v) { return w(uint16_t(v)).w(uint16_t(v >> 16)); }
  B& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // The terminating zero word is written even for empty text, so s(u"") gives the same two bytes
  // as an absent entry, w(0).
  B& s(const char16_t* text) {
    for (; *text; ++text) w(uint16_t(*text));
    return w(0);
  }
  // Counts from the start of this writer's own buffer. A part built in a separate B is therefore
  // aligned in the finished template only if it is added at an offset that is itself a multiple of
  // four.
  B& pad4() {
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
  B& add(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

// Spaces may stand only between whole bytes: the digits are taken two at a time from p, so each
// group needs an even number of them.
Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(uint8_t(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

// The memory comes from templateBlockAlloc because SetFontToTemplate works on such blocks and may
// put another pointer in the caller's variable. The caller frees whatever that variable holds
// afterwards with templateBlockFree.
void* block(const Bytes& bytes) {
  void* b = templateBlockAlloc(bytes.size());
  std::memcpy(b, bytes.data(), bytes.size());
  return b;
}

// Takes the length from the block itself, not from the expected bytes, so a result with surplus or
// missing bytes at the end fails the comparison too.
Bytes contents(void* b) {
  auto* p = static_cast<uint8_t*>(b);
  return Bytes(p, p + templateBlockSize(b));
}

// The caller owns the font and ends it with fontDelete. Weight is 400 and the other fields stay
// zero, which lets the tests see that a template's own weight and italic bytes survive re-fonting.
OrvFont faceFont(const QString& face, int height = -13) {
  LogFont d{};
  d.height = height;
  d.weight = 400;
  fontSetFaceName(&d, face);
  return fontCreate(d);
}

TEST(SetFontToTemplate, GoldenClassicAndExtended) {
  OrvFont mono = faceFont("Mono");
  // The style's low byte 40 is the set-font bit. The head takes 26 bytes, the size word 2 and
  // "Old" with its zero 8, so the item starts at 36 and needs no padding.
  const Bytes classic = hex(
      "40000080 00000000 0100 0000 0000 6400 3200 0000 0000 5400 0000"
      "0800 4f006c006400 0000"
      "00000150 00000000 0500 0500 2800 0e00 0100 ffff 8000 4f004b00 0000 0000");
  // Size 8 becomes 10 and the face grows to 10 bytes, so the font entry ends at 38. Two zero bytes
  // bring the item to 40; its own bytes are unchanged.
  const Bytes classicRefonted = hex(
      "40000080 00000000 0100 0000 0000 6400 3200 0000 0000 5400 0000"
      "0a00 4d006f006e006f00 0000 0000"
      "00000150 00000000 0500 0500 2800 0e00 0100 ffff 8000 4f004b00 0000 0000");
  // This form keeps weight, italic and character set between size and face. The font entry starts
  // at 34 and the face ends at 48, again without padding.
  const Bytes extended = hex(
      "0100 ffff 00000000 00000000 40000080 0100 0000 0000 6400 3200 ffff 0500 0000 0000"
      "0900 9001 01 00 4f006c006400 0000"
      "00000000 00000000 00000150 0500 0500 2800 0e00 01000000 ffff 8000 4f004b00 0000 0000");
  // Only size and face change: the italic byte stays 01 although the font passed in is not italic.
  // The face now ends at 50 and is padded to 52.
  const Bytes extendedRefonted = hex(
      "0100 ffff 00000000 00000000 40000080 0100 0000 0000 6400 3200 ffff 0500 0000 0000"
      "0a00 9001 01 00 4d006f006e006f00 0000 0000"
      "00000000 00000000 00000150 0500 0500 2800 0e00 01000000 ffff 8000 4f004b00 0000 0000");
  struct Case {
    const char* name;
    const Bytes& in;
    const Bytes& out;
  } cases[] = {{"classic", classic, classicRefonted}, {"extended", extended, extendedRefonted}};
  for (const Case& c : cases) {
    void* t = block(c.in);
    EXPECT_EQ(SetFontToTemplate(&t, mono, 10), 0);
    EXPECT_EQ(contents(t), c.out) << c.name;
    // Reading the result back shows that the item is still found after it has moved, not just that
    // the bytes match.
    DialogDescription parsed;
    EXPECT_TRUE(templateParse(static_cast<uint8_t*>(t), templateBlockSize(t), &parsed)) << c.name;
    EXPECT_EQ(parsed.face, u"Mono");
    ASSERT_EQ(parsed.items.size(), 1u);
    EXPECT_EQ(parsed.items[0].title.text, u"OK");
    templateBlockFree(t);
  }
  fontDelete(mono);
}

// Every form of the menu, class and title entries, with and without the set-font bit.
TEST(SetFontToTemplate, EveryEntryForm) {
  OrvFont font = faceFont("New Face");
  // Form 0 is an empty entry of one word, form 1 is 0xFFFF followed by an ordinal, and form 2 is
  // zero-terminated text. The three differ in length, so the font entry begins at varying offsets.
  auto entry = [](B& b, int form, const char16_t* text, uint16_t ordinal) {
    if (form == 0) b.w(0);
    if (form == 1) b.w(0xFFFF).w(ordinal);
    if (form == 2) b.s(text);
  };
  int checked = 0;
  for (bool extended : {false, true})
    for (bool setFont : {false, true})
      for (int menu = 0; menu < 3; ++menu)
        for (int cls = 0; cls < 3; ++cls)
          for (int title = 0; title < 3; ++title) {
            uint32_t style = 0x80C00000u | (setFont ? DS_SETFONT : 0);
            B head;
            if (extended)
              head.w(1).w(0xFFFF).d(7).d(0).d(style);
            else
              head.d(style).d(0);
            // The first word is the item count and has to match the two items built below;
            // position and size follow.
            head.w(2).w(1).w(2).w(150).w(80);
            entry(head, menu, u"MainMenu", 511);
            entry(head, cls, u"OrvInfoClass", 0x8002);
            entry(head, title, u"A title of odd length", 9);
            B items;
            // The two items share one buffer, which starts at offset 0 here. That is sound because
            // the head is padded to four bytes before the items are added.
            for (uint16_t id : {301, 302}) {
              items.pad4();
              // The extended item has a help number first, then the extended style before the
              // style, and a 32-bit id. The classic one starts with the style and has a 16-bit id.
              if (extended)
                items.d(0).d(0).d(0x50010000).w(4).w(id).w(50).w(14).d(id);
              else
                items.d(0x50010000).d(0).w(4).w(id).w(50).w(14).w(id);
              items.w(0xFFFF).w(0x80).s(u"Send").w(0);
            }
            B oldFont, newFont;
            oldFont.w(8);
            newFont.w(12);
            // Weight 700, italic 1 and character set 134 appear in both entries, since re-fonting
            // must keep them although the new font has weight 400.
            if (extended) {
              oldFont.w(700).u8(1).u8(134);
              newFont.w(700).u8(1).u8(134);
            }
            // With size and zero, "Old" takes 10 bytes and "New Face" 20 in the classic form, 14
            // and 24 in the extended one. Of the old and new heads exactly one therefore needs two
            // bytes of padding, so each case either gains or loses some.
            oldFont.s(u"Old");
            newFont.s(u"New Face");
            B in = head;
            if (setFont) in.add(oldFont.b);
            in.pad4();
            size_t oldItems = in.b.size();
            in.add(items.b);
            B expected = head;
            if (setFont) expected.add(newFont.b);
            expected.pad4();
            size_t newItems = expected.b.size();
            expected.add(items.b);
            // Without the set-font bit there is no font entry to replace, so the block must come
            // back unchanged and, as checked below, at the same address.
            if (!setFont) expected = in;

            void* t = block(in.b);
            void* before = t;
            EXPECT_EQ(SetFontToTemplate(&t, font, 12), 0);
            SCOPED_TRACE(testing::Message() << "extended " << extended << " set-font " << setFont << " menu "
                                            << menu << " class " << cls << " title " << title);
            EXPECT_EQ(contents(t), expected.b);
            if (!setFont) {
              EXPECT_EQ(t, before);
            }
            EXPECT_EQ(newItems % 4, 0u);
            EXPECT_EQ(oldItems % 4, 0u);
            templateBlockFree(t);
            ++checked;
          }
  // 2 forms, 2 set-font states and 3 choices each for menu, class and title: 2 * 2 * 27 = 108. The
  // count shows that no combination was skipped.
  EXPECT_EQ(checked, 108);
  fontDelete(font);
}

TEST(SetFontToTemplate, FaceNameLongerThanTheField) {
  // A description whose 32-byte face field holds no terminating zero.
  LogFont d{};
  d.height = -12;
  // Fills the whole field, so code that looked for a terminating zero would run on past it. The
  // expected face is exactly FACE_SIZE letters.
  std::memset(d.faceName, 'F', FACE_SIZE);
  OrvFont font = fontCreate(d);
  Bytes t = B().d(0x80000040).d(0).w(0).w(0).w(0).w(10).w(10).w(0).w(0).w(0).w(8).s(u"X").pad4().b;
  void* copy = block(t);
  SetFontToTemplate(&copy, font, 9);
  DialogDescription parsed;
  ASSERT_TRUE(templateParse(static_cast<uint8_t*>(copy), templateBlockSize(copy), &parsed));
  EXPECT_EQ(parsed.face, std::u16string(FACE_SIZE, u'F'));
  templateBlockFree(copy);
  fontDelete(font);
  // A long family is cut to the field, at a character's start.
  LogFont cut{};
  // Twenty of these need 40 bytes. Fifteen take 30 and leave room for the terminating zero; a
  // sixteenth would fill all 32 bytes.
  fontSetFaceName(&cut, QString(20, QChar(0x00E9)));  // two bytes each in UTF-8
  EXPECT_EQ(fontFaceName(cut), QString(15, QChar(0x00E9)));
}

TEST(SetFontToTemplate, TemplatesThatEndTooSoonAreLeftAsTheyAre) {
  OrvFont font = faceFont("Mono");
  // A classic template with one item. It ends right after the item's last word with no padding, so
  // dropping even one byte makes it incomplete.
  const Bytes whole = B().d(0x80000040).d(0).w(1).w(0).w(0).w(100).w(50).s(u"Menu").w(0).s(u"Title")
                          .w(8).s(u"Old").pad4()
                          .d(0x50010000).d(0).w(5).w(5).w(40).w(14).w(1).w(0xFFFF).w(0x80).s(u"OK").w(0).b;
  TemplateFontEntry entry;
  ASSERT_TRUE(templateFindFont(whole.data(), whole.size(), &entry));
  // Each cut below faceEnd leaves the face name incomplete, so there is nothing whole to replace.
  // The call still returns 0 and keeps both pointer and bytes.
  for (size_t cut = 0; cut < entry.faceEnd; ++cut) {
    Bytes part(whole.begin(), whole.begin() + cut);
    // Cut 0 gets its own empty block, because block() would pass the data pointer of an empty
    // vector to memcpy.
    void* t = cut ? block(part) : templateBlockAlloc(0);
    void* before = t;
    EXPECT_EQ(SetFontToTemplate(&t, font, 10), 0);
    EXPECT_EQ(t, before) << cut;
    EXPECT_EQ(contents(t), part) << cut;
    templateBlockFree(t);
  }
  // Every shorter block fails to parse; none is read past its end.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    DialogDescription d;
    EXPECT_FALSE(templateParse(whole.data(), cut, &d)) << cut;
  }
  // An item count above the items present.
  Bytes liar = whole;
  // In the classic form the count follows two 4-byte fields, so byte 8 is its low byte. The head
  // now promises three items where one is present.
  liar[8] = 3;
  DialogDescription d;
  EXPECT_FALSE(templateParse(liar.data(), liar.size(), &d));
  // A pointer that is no template block is left alone.
  Bytes plain = whole;
  // The memory belongs to the vector, so the call must neither free it nor replace the pointer.
  void* notBlock = plain.data();
  EXPECT_EQ(SetFontToTemplate(&notBlock, font, 10), 0);
  EXPECT_EQ(notBlock, plain.data());
  fontDelete(font);
}

// Bytes changed at random in both forms: each template either reads whole or is refused, and
// re-fonting never reads past the block.
TEST(SetFontToTemplate, ChangedBytesNeverReadPastTheBlock) {
  OrvFont font = faceFont("Mono");
  DialogDescription d;
  d.title = templateText(u"Changed");
  d.items = {dialogItem(CLASS_BUTTON, u"OK", 1, 5, 5, 40, 14, WS_CHILD | WS_VISIBLE),
             dialogItem(CLASS_EDIT, u"Area", 250, 5, 25, 90, 40, WS_CHILD | WS_VISIBLE | ES_MULTILINE)};
  // A fixed seed gives the same changes on each run, so a failure can be repeated. The arithmetic
  // is unsigned and wraps by definition.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  int refused = 0;
  for (bool extended : {false, true}) {
    d.extended = extended;
    const Bytes good = templateBuild(d);
    for (int round = 0; round < 3000; ++round) {
      Bytes changed = good;
      // Up to three bytes change, as the same position may be drawn twice. The resize below then
      // drops 0 to 7 bytes from the end.
      for (int n = 0; n < 3; ++n) changed[next() % changed.size()] = uint8_t(next() >> 16);
      changed.resize(changed.size() - next() % 8);
      DialogDescription parsed;
      if (!templateParse(changed.data(), changed.size(), &parsed)) {
        ++refused;
      } else if (round % 50 == 0) {
        // What reads whole is also made into widgets, whatever its fields say.
        OrvWindow w = dlgCreateModeless(nullptr, nullptr, changed.data(), changed.size(), nullptr, 0);
        // A template that parses may still fail to become a window, for instance through an
        // altered class, so null is accepted here.
        if (w) dlgDestroy(w);
      }
      void* t = block(changed);
      // The result is not checked, since either outcome is allowed for changed bytes. A read
      // outside the block would show up as a crash or in a memory checker.
      SetFontToTemplate(&t, font, 10);
      templateBlockFree(t);
    }
  }
  // No event loop runs in this test, so widgets waiting for deferred deletion are deleted by hand
  // here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Guards the test itself: if no change were ever refused, the rounds would not be exercising the
  // parser's checks.
  EXPECT_GT(refused, 0);
  fontDelete(font);
}

// The value given to dlgEnd becomes DisplayDialog's result, so a test that expects an error code
// would see 42 if this procedure had run.
intptr_t endAtOnce(OrvWindow dialog, uint32_t message, uintptr_t, intptr_t) {
  if (message == WM_INITDIALOG) dlgEnd(dialog, 42);
  return 0;
}

struct Seen {
  int calls = 0;
  QString family;
  intptr_t user1 = 0, user2 = 0;
  OrvModule module = nullptr;
};
// The dialog procedure is a plain function and can't capture anything, so it reports through this
// global. Tests reset it before the calls they check.
Seen seen;

// On WM_INITDIALOG lParam points to the call's record. Its fields and the font family are copied
// out before dlgEnd, so the test can compare them after the dialog is gone. QFontInfo gives the
// family actually used, not the one asked for.
intptr_t recordAndEnd(OrvWindow dialog, uint32_t message, uintptr_t, intptr_t lParam) {
  if (message != WM_INITDIALOG) return 0;
  ++seen.calls;
  const auto* record = reinterpret_cast<const DialogCallRecord*>(lParam);
  seen.user1 = record->user1;
  seen.user2 = record->user2;
  seen.module = record->module;
  seen.family = QFontInfo(dlgFont(dialog)).family();
  dlgEnd(dialog, 7);
  return 0;
}

// The face matters only with setFont; without the bit the template is built as one that asks for
// no font.
Bytes smallDialog(bool setFont, const char16_t* face) {
  DialogDescription d;
  d.style = WS_POPUP | WS_CAPTION | (setFont ? DS_SETFONT : 0);
  d.cx = 100;
  d.cy = 40;
  d.face = face;
  d.items = {dialogItem(CLASS_BUTTON, u"OK", IDOK, 25, 20, 50, 14, WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON)};
  return templateBuild(d);
}

TEST(DisplayDialog, FontOnlyWhereTheTemplateAsksForIt) {
  OrvModule module = moduleCreate("TESTMOD");
  moduleAddDialog(module, DIALOG_NUMBER(10), smallDialog(false, u""));
  moduleAddDialog(module, "FONTED", smallDialog(true, u"DejaVu Sans"));
  OrvFont mono = faceFont("DejaVu Sans Mono", -15);
  QString appFamily = QFontInfo(QApplication::font()).family();
  // If the application already used this family, the checks below could not tell a re-fonted
  // dialog from an untouched one.
  ASSERT_NE(appFamily, "DejaVu Sans Mono");

  seen = {};
  // A font is passed, but template 10 lacks the set-font bit, so the dialog keeps the
  // application's family. The result 7 comes from recordAndEnd's dlgEnd.
  EXPECT_EQ(DisplayDialog(nullptr, module, mono, DIALOG_NUMBER(10), recordAndEnd, 11, 22), 7);
  EXPECT_EQ(seen.family, appFamily);
  EXPECT_EQ(seen.user1, 11);
  EXPECT_EQ(seen.user2, 22);
  EXPECT_EQ(seen.module, module);

  seen = {};
  // The name is looked up without regard to case: the template was added as "FONTED".
  EXPECT_EQ(DisplayDialog(nullptr, module, mono, "fonted", recordAndEnd, 0, 0), 7);
  EXPECT_EQ(seen.family, "DejaVu Sans Mono");
  seen = {};
  // "#10" finds the same template as DIALOG_NUMBER(10), and a null font is allowed.
  EXPECT_EQ(DisplayDialog(nullptr, module, nullptr, "#10", recordAndEnd, 0, 0), 7);
  EXPECT_EQ(seen.calls, 1);
  fontDelete(mono);
}

TEST(DisplayDialog, FailureValues) {
  OrvModule module = moduleCreate("FAILMOD");
  Bytes broken = smallDialog(true, u"DejaVu Sans");
  // The item count still says one, but the item's data now ends too soon, so the template is found
  // and then fails to parse.
  broken.resize(broken.size() - 6);
  moduleAddDialog(module, "BROKEN", broken);
  moduleAddDialog(module, "EMPTY", {});
  DialogDescription unknown;
  unknown.style = WS_POPUP;
  // This template parses without error and fails only when its item's class is looked up, which
  // gives a different error from the broken one.
  unknown.items = {dialogItem(u"NoSuchClass", u"", 5, 0, 0, 10, 10, WS_CHILD)};
  moduleAddDialog(module, "UNKNOWN", templateBuild(unknown));
  OrvFont font = GetInitialFont();
  seen = {};
  // A missing template with a font: 0, and nothing shown.
  EXPECT_EQ(DisplayDialog(nullptr, module, font, "NOSUCH", recordAndEnd, 0, 0), 0);
  EXPECT_EQ(DisplayDialog(nullptr, module, font, "EMPTY", recordAndEnd, 0, 0), 0);
  EXPECT_EQ(DisplayModelessDialog(nullptr, module, font, "NOSUCH", recordAndEnd, 0, 0), nullptr);
  // Without a font the reason comes back.
  EXPECT_EQ(DisplayDialog(nullptr, module, nullptr, "NOSUCH", recordAndEnd, 0, 0), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(DisplayDialog(nullptr, module, nullptr, "BROKEN", recordAndEnd, 0, 0), ERROR_INVALID_DATA);
  // Being found but unreadable gives the same error with a font as without; only a missing or
  // empty template turns into 0 when a font is passed.
  EXPECT_EQ(DisplayDialog(nullptr, module, font, "BROKEN", recordAndEnd, 0, 0), ERROR_INVALID_DATA);
  EXPECT_EQ(DisplayDialog(nullptr, module, nullptr, "UNKNOWN", recordAndEnd, 0, 0), ERROR_CANNOT_FIND_WND_CLASS);
  // None of the failures may reach the dialog procedure, not even the unknown class.
  EXPECT_EQ(seen.calls, 0);
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
              std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                           [](QWidget* w) { return w->isVisible(); }));

  void* copy = nullptr;
  EXPECT_EQ(LoadDialogTemplate(module, "NOSUCH", &copy), 0);
  EXPECT_EQ(LoadDialogTemplate(module, "EMPTY", &copy), 0);
  // A null place for the result is refused with 0, even though the template exists.
  EXPECT_EQ(LoadDialogTemplate(module, "BROKEN", nullptr), 0);
  // Loading copies the bytes without judging them, so a broken template loads with its full size.
  // The copy belongs to the caller.
  ASSERT_EQ(LoadDialogTemplate(module, "BROKEN", &copy), 1);
  EXPECT_EQ(templateBlockSize(copy), broken.size());
  templateBlockFree(copy);
  EXPECT_EQ(DisplayDialog(nullptr, module, nullptr, "UNKNOWN", endAtOnce, 0, 0), ERROR_CANNOT_FIND_WND_CLASS);
  fontDelete(font);
}

TEST(Fonts, PointSizeFromTheScreen) {
  double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
  for (int height : {-16, 16, -13, -40}) {
    OrvFont f = faceFont("DejaVu Sans", height);
    // Height in pixels becomes points by height * 72 / dpi, rounded, with the sign ignored. At 96
    // dpi, 16 gives 12, and 13 gives 9.75 and so 10.
    EXPECT_EQ(GetPointSize(nullptr, f), uint16_t(std::lround(std::abs(height) * 72.0 / dpi))) << height;
    fontDelete(f);
  }
  EXPECT_EQ(GetPointSize(nullptr, nullptr), 0);
  OrvFont initial = GetInitialFont();
  LogFont d;
  ASSERT_TRUE(fontDescribe(initial, &d));
  EXPECT_LT(d.height, 0);
  EXPECT_FALSE(fontFaceName(d).isEmpty());
  fontDelete(initial);
}

TEST(UserSelectFont, OffersOnlySizesWithinTheLimits) {
  OrvFont current = faceFont("DejaVu Sans", -16);
  // The count runs on across tests, so only the difference counts.
  unsigned beepsBefore = guiBeepCount();
  QStringList offered;
  QString note;
  // Set up before the call because UserSelectFont returns only when the chooser closes. The
  // function runs while it is open and fills offered and note by reference, so both are ready for
  // the checks afterwards.
  whenModal([&](QWidget* box) {
    auto* list = child<QListWidget>(box, "sizeList");
    for (int i = 0; i < list->count(); ++i) offered << list->item(i)->text();
    auto* size = child<QLineEdit>(box, "size");
    // Selects the old size so that the typed 32 replaces it and is not added to it.
    size->selectAll();
    QTest::keyClicks(size, "32");
    QTest::mouseClick(child<QPushButton>(box, "ok"), Qt::LeftButton);
    EXPECT_TRUE(box->isVisible());  // 32 refused, the chooser stays
    note = child<QLabel>(box, "note")->text();
    saveScreenshot(box, "font_chooser");
    // The refused OK left the chooser open, so it has to be cancelled for UserSelectFont to
    // return.
    QTest::mouseClick(child<QPushButton>(box, "cancel"), Qt::LeftButton);
  });
  EXPECT_EQ(UserSelectFont(nullptr, current, 6, 30), nullptr);
  EXPECT_FALSE(offered.isEmpty());
  EXPECT_FALSE(offered.contains("32"));
  for (const QString& s : offered) {
    EXPECT_GE(s.toInt(), 6);
    EXPECT_LE(s.toInt(), 30);
  }
  // Shows that the list reaches up towards the upper limit, which the range checks alone would not
  // prove.
  EXPECT_TRUE(offered.contains("28"));
  EXPECT_EQ(note, "Size must be between 6 and 30 points.");
  EXPECT_EQ(guiBeepCount(), beepsBefore + 1);
  // Cancel kept the current font, and it is still a font.
  LogFont d;
  EXPECT_TRUE(fontDescribe(current, &d));
  EXPECT_EQ(d.height, -16);

  whenModal([&](QWidget* box) {
    auto* list = child<QListWidget>(box, "sizeList");
    list->setCurrentItem(list->findItems("20", Qt::MatchExactly).first());
    QTest::mouseClick(child<QPushButton>(box, "ok"), Qt::LeftButton);
  });
  OrvFont chosen = UserSelectFont(nullptr, current, 6, 30);
  ASSERT_NE(chosen, nullptr);
  // The size survives the trip from points to a pixel height and back.
  EXPECT_EQ(GetPointSize(nullptr, chosen), 20);
  ASSERT_TRUE(fontDescribe(chosen, &d));
  EXPECT_EQ(fontFaceName(d), "DejaVu Sans");  // started from the current font
  // The chosen font is a new one beside current, so each needs its own fontDelete.
  fontDelete(chosen);
  fontDelete(current);
}

// The splash timer runs on the layer's test clock here, so that a slow machine never lets it
// end a box before the test's click.
struct ManualClock {
  ManualClock() { dlgUseManualClock(true); }
  ~ManualClock() { dlgUseManualClock(false); }
};

TEST(AboutBox, ButtonsAndCaption) {
  ManualClock clock;
  struct Case {
    int32_t splash;
    const char* button;
    int32_t result;
  } cases[] = {{0, "OK", 0}, {1, "OK", 0}, {1, "Cancel", 1}};
  for (const Case& c : cases) {
    bool cancelShown = false, okCentred = false;
    QString title;
    whenModal([&](QWidget* box) {
      title = box->windowTitle();
      QPushButton* ok = nullptr;
      QPushButton* cancel = nullptr;
      // The conditional picks the variable to assign to: the button labelled OK goes to ok, any
      // other to cancel.
      for (auto* b : box->findChildren<QPushButton*>()) (b->text() == "OK" ? ok : cancel) = b;
      ASSERT_TRUE(ok && cancel);
      // Cancel exists in both forms and is merely hidden in the plain one. That is why both
      // pointers are required above and isHidden is asked here.
      cancelShown = !cancel->isHidden();
      // One pixel of slack allows for the rounding of integer centres.
      okCentred = std::abs(ok->geometry().center().x() - box->width() / 2) <= 1;
      if (c.splash == 0) saveScreenshot(box, "about_box");
      QTest::mouseClick(std::string(c.button) == "OK" ? ok : cancel, Qt::LeftButton);
    });
    const char16_t* caption = c.splash ? u"ZAVEL System Verification Program" : nullptr;
    EXPECT_EQ(DisplayAboutDialog(nullptr, reinterpret_cast<const uint16_t*>(caption), c.splash), c.result);
    EXPECT_EQ(cancelShown, c.splash == 1);
    EXPECT_EQ(okCentred, c.splash == 0);
    EXPECT_EQ(title, c.splash ? "ZAVEL System Verification Program" : "About ZAVEL");
  }
}

TEST(AboutBox, SplashEndsByItselfAfterTwoSeconds) {
  ManualClock clock;
  bool openJustBefore = false;
  whenModal([&](QWidget* box) {
    saveScreenshot(box, "about_splash");
    // One millisecond short of the limit the box must still be open. The state is stored before
    // the last millisecond is added, since that step ends the box.
    dlgAdvanceClock(ABOUT_SPLASH_MS - 1);
    openJustBefore = QApplication::activeModalWidget() == box && box->isVisible();
    dlgAdvanceClock(1);
  });
  // Running out gives 0, the same result as OK.
  EXPECT_EQ(DisplayAboutDialog(nullptr, nullptr, 1), 0);
  EXPECT_TRUE(openJustBefore);
}

// Sees a window shown, as it happens.
struct ShowWatch : QObject {
  bool shown = false;
  // Installed on the application, it sees events of all kinds of objects, so isWidgetType must
  // come before the cast. Returning false lets each event go on to its receiver.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && o->isWidgetType() && static_cast<QWidget*>(o)->isWindow()) shown = true;
    return false;
  }
};

TEST(AboutBox, SplashEndsByItselfOnTheRealClock) {
  // With no ManualClock here the call really waits for the timer, and nothing clicks a button: its
  // return alone shows that the splash ends. The filter has to be in place first, and the watch
  // proves that a window did appear, not that the call returned at once.
  ShowWatch watch;
  qApp->installEventFilter(&watch);
  EXPECT_EQ(DisplayAboutDialog(nullptr, nullptr, 1), 0);
  qApp->removeEventFilter(&watch);
  EXPECT_TRUE(watch.shown);
}

}  // namespace
