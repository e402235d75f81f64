// The dialog layer: a template in either form made into controls, and the messages a dialog
// procedure gets as a user works the real widgets (commands and their notifications, focus,
// timers, posted messages, help, close and end values), plus message boxes.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guitools/dialogs/dialogs.h"
#include "guitools/dialogs/dlgtemplate.h"
#include "guitools/help/helpseam.h"
#include "tests/guitools/guitest.h"

namespace {

// Equality leaves out lParam, so an expected message can be written with 0 there, whatever was
// really passed.
struct Message {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  bool operator==(const Message& o) const { return message == o.message && wParam == o.wParam; }
};
// Filled by recorder for every dialog in this file. Tests clear it just before the action they
// examine, so that an earlier message cannot satisfy a check.
std::vector<Message> log;
// A copy, because the message carries only a pointer to the help information.
DialogHelpInfo lastHelp;
// Decides what recorder answers to WM_CLOSE. A test that sets it has to set it back, as it
// outlives the dialog.
bool answerClose = false;

intptr_t recorder(OrvWindow dialog, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == WM_HELP) lastHelp = *reinterpret_cast<const DialogHelpInfo*>(lParam);
  // Activation depends on the window system and may come at any moment, so it is kept out of the
  // log, where it would disturb checks on the first entry or on an empty log.
  if (message == WM_ACTIVATE) return 0;
  log.push_back({message, wParam, lParam});
  // Answering 1 leaves the choice of focus to the dialog layer, which then takes the first tab
  // stop.
  if (message == WM_INITDIALOG) return 1;
  if (message == WM_CLOSE) return answerClose ? 1 : 0;
  // Only the OK button ends the dialog, with 5, which the modal test expects back from
  // dlgRunModal. Cancel is merely logged, so Escape and a close request leave the dialog usable.
  if (message == WM_COMMAND && lowWord(wParam) == IDOK && highWord(wParam) == BN_CLICKED) dlgEnd(dialog, 5);
  return 0;
}

// Looks for the message anywhere in the log and says nothing about order or number. Where order
// counts, a test compares whole lists.
bool logged(uint32_t message, uintptr_t wParam) {
  return std::find(log.begin(), log.end(), Message{message, wParam, 0}) != log.end();
}

// WS_GROUP on 305 opens the radio group, and WS_GROUP on 310 closes it by opening the next one.
// Without the second, the check box would fall into the group of the radio buttons.
DialogDescription form(bool extended) {
  DialogDescription d;
  d.extended = extended;
  d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT | DS_MODALFRAME | WS_VISIBLE;
  d.title = templateText(u"System Verification Program - Send CPRBs");
  d.cx = 240;
  d.cy = 150;
  d.pointSize = 9;
  d.face = u"DejaVu Sans";
  uint32_t child = WS_CHILD | WS_VISIBLE;
  d.items = {
      dialogItem(CLASS_STATIC, u"&Server Name", 100, 8, 8, 60, 10, child),
      dialogItem(CLASS_EDIT, u"", 200, 70, 6, 60, 12, child | WS_TABSTOP | WS_BORDER),
      dialogItem(CLASS_EDIT, u"26", 203, 70, 22, 60, 12, child | WS_TABSTOP | WS_BORDER),
      dialogItem(CLASS_BUTTON, u"Ascii", 305, 150, 6, 50, 10, child | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON),
      dialogItem(CLASS_BUTTON, u"Ebcdic", 306, 150, 18, 50, 10, child | BS_AUTORADIOBUTTON),
      dialogItem(CLASS_BUTTON, u"Hex", 307, 150, 30, 50, 10, child | BS_AUTORADIOBUTTON),
      dialogItem(CLASS_BUTTON, u"&Fonts", 310, 150, 44, 60, 10, child | WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX),
      dialogItem(CLASS_LISTBOX, u"", 410, 8, 60, 224, 50, child | WS_TABSTOP | WS_BORDER | LBS_NOTIFY | LBS_USETABSTOPS),
      dialogItem(CLASS_BUTTON, u"Send", IDOK, 60, 128, 50, 14, child | WS_TABSTOP | BS_DEFPUSHBUTTON),
      dialogItem(CLASS_BUTTON, u"Cancel", IDCANCEL, 130, 128, 50, 14, child | WS_TABSTOP),
  };
  // Goes by position: index 1 is the edit field 200, so an item put in front of it would move the
  // help id to another control. It is set for the extended form only.
  if (extended) d.items[1].helpId = 4711;
  return d;
}

// The caller owns the dialog and destroys it. The checks here are not fatal ones, since those
// cannot be used in a function that returns a value.
OrvWindow open(bool extended = false) {
  // Done before the dialog is created, so that its first message becomes the first entry.
  log.clear();
  std::vector<uint8_t> t = templateBuild(form(extended));
  // The last argument reaches the procedure as lParam of WM_INITDIALOG.
  OrvWindow dialog = dlgCreateModeless(nullptr, nullptr, t.data(), t.size(), recorder, 1234);
  EXPECT_NE(dialog, nullptr);
  EXPECT_TRUE(QTest::qWaitForWindowExposed(asWidget(dialog)));
  return dialog;
}

// Gives null both for a missing control and for one of another widget type, so it also checks
// which class the template turned into which widget.
template <typename T>
T* item(OrvWindow dialog, int id) {
  return dynamic_cast<T*>(asWidget(dlgItem(dialog, id)));
}

// Keeps both dialogs open together and compares them control by control: place, text and id must
// not depend on the template's form.
TEST(DialogLayer, BothFormsMakeTheSameControls) {
  OrvWindow classic = open(false);
  OrvWindow extended = open(true);
  for (int id : {100, 200, 203, 305, 306, 307, 310, 410, IDOK, IDCANCEL}) {
    ASSERT_NE(dlgItem(classic, id), nullptr) << id;
    EXPECT_EQ(dlgItemRect(classic, id), dlgItemRect(extended, id)) << id;
    EXPECT_EQ(dlgItemText(classic, id), dlgItemText(extended, id)) << id;
    EXPECT_EQ(dlgItemId(dlgItem(classic, id)), id);
  }
  EXPECT_EQ(dlgItemText(classic, 100), "&Server Name");  // the text as given, mnemonic and all
  EXPECT_EQ(dlgTitle(classic), "System Verification Program - Send CPRBs");
  // Dialog units follow the font: the send button is 50 by 14 units.
  QRect send = dlgItemRect(classic, IDOK);
  // A horizontal unit is a quarter of the font's average character width and a vertical one an
  // eighth of its height. With a font of 8 by 16 pixels the button would be 100 by 28.
  EXPECT_EQ(send, dlgUnitsToPixels(classic, QRect(60, 128, 50, 14)));
  EXPECT_GT(send.width(), send.height() * 2);
  dlgDestroy(classic);
  dlgDestroy(extended);
  QApplication::processEvents();
}

TEST(DialogLayer, CommandsAndNotifications) {
  OrvWindow dialog = open();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].message, uint32_t(WM_INITDIALOG));
  EXPECT_EQ(log[0].lParam, 1234);
  EXPECT_EQ(dlgFocusId(dialog), 200);  // the first tab stop, as the procedure answered 1
  // Drops the messages from opening, so that the change report can only come from the typing.
  log.clear();
  QTest::keyClicks(item<QLineEdit>(dialog, 200), "HUB");
  EXPECT_EQ(dlgItemText(dialog, 200), "HUB");
  EXPECT_TRUE(logged(WM_COMMAND, makeWParam(200, EN_CHANGE)));
  dlgSetFocus(dialog, 203);
  EXPECT_TRUE(logged(WM_COMMAND, makeWParam(200, EN_KILLFOCUS)));
  EXPECT_TRUE(logged(WM_COMMAND, makeWParam(203, EN_SETFOCUS)));

  QTest::mouseClick(item<QCheckBox>(dialog, 310), Qt::LeftButton);
  EXPECT_TRUE(logged(WM_COMMAND, makeWParam(310, BN_CLICKED)));
  EXPECT_EQ(dlgChecked(dialog, 310), 1);
  // Radio buttons of one group exclude each other; the check box is in a group of its own.
  dlgCheckRadio(dialog, 305, 307, 305);
  QTest::mouseClick(item<QRadioButton>(dialog, 307), Qt::LeftButton);
  EXPECT_EQ(dlgChecked(dialog, 305), 0);
  EXPECT_EQ(dlgChecked(dialog, 307), 1);
  EXPECT_EQ(dlgChecked(dialog, 310), 1);
  EXPECT_TRUE(logged(WM_COMMAND, makeWParam(307, BN_CLICKED)));

  dlgListAdd(dialog, 410, " Yes\tHUB     \tHUB     \t01\tLinux\tON\t4242");
  dlgListAdd(dialog, 410, " No\tRECSRV  \tRECSRV  \t01\tLinux\tOFF\t4243");
  // Six stops for the six tabs in each row, which separate seven columns.
  dlgListSetTabStops(dialog, 410, {50, 100, 150, 170, 200, 220});
  EXPECT_EQ(dlgListCount(dialog, 410), 2);
  log.clear();
  auto* list = item<QListWidget>(dialog, 410);
  // The click goes to the viewport, because that child widget, not the list itself, receives the
  // mouse in a Qt scroll area. Rows count from 0, so this is the second one.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
  EXPECT_EQ(dlgListSelection(dialog, 410), 1);
  EXPECT_TRUE(logged(WM_COMMAND, makeWParam(410, LBN_SELCHANGE)));
  // The row text comes back with its leading blank and its tabs, so callers can split it into
  // columns again.
  EXPECT_TRUE(dlgListText(dialog, 410, 1).startsWith(" No\t"));

  dlgEnable(dialog, IDOK, false);
  EXPECT_FALSE(dlgIsEnabled(dialog, IDOK));
  dlgEnable(dialog, IDOK, true);
  dlgShow(dialog, 306, false);
  EXPECT_FALSE(dlgIsShown(dialog, 306));
  dlgShow(dialog, 306, true);
  dlgSetTooltip(dialog, 200, "at most 8 characters");
  EXPECT_EQ(asWidget(dlgItem(dialog, 200))->toolTip(), "at most 8 characters");
  saveScreenshot(asWidget(dialog), "dialog_controls");
  dlgDestroy(dialog);
  QApplication::processEvents();
}

TEST(DialogLayer, KeysHelpCloseTimersAndPosts) {
  OrvWindow dialog = open(true);
  log.clear();
  QWidget* w = asWidget(dialog);
  // Sent to the dialog window, not to a control, and arrives as if Cancel had been clicked.
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_TRUE(logged(WM_COMMAND, makeWParam(IDCANCEL, BN_CLICKED)));
  log.clear();
  // Return in an edit field presses the default button, here Send with the id IDOK.
  QTest::keyClick(item<QLineEdit>(dialog, 203), Qt::Key_Return);
  EXPECT_TRUE(logged(WM_COMMAND, makeWParam(IDOK, BN_CLICKED)));

  dlgSetFocus(dialog, 200);
  QTest::keyClick(item<QLineEdit>(dialog, 200), Qt::Key_F1);
  EXPECT_EQ(lastHelp.controlId, 200);
  EXPECT_EQ(lastHelp.contextId, 4711u);  // the extended item's help id
  // Field 203 has no help id in the template; one set at run time must work in the same way.
  dlgSetHelpContext(dialog, 203, 12);
  dlgSetFocus(dialog, 203);
  QTest::keyClick(item<QLineEdit>(dialog, 203), Qt::Key_F1);
  EXPECT_EQ(lastHelp.contextId, 12u);

  // Closing unanswered becomes Cancel; answered, it is the procedure's.
  log.clear();
  answerClose = false;
  w->close();
  EXPECT_TRUE(logged(WM_CLOSE, 0));
  EXPECT_TRUE(logged(WM_COMMAND, makeWParam(IDCANCEL, BN_CLICKED)));
  log.clear();
  answerClose = true;
  w->close();
  EXPECT_TRUE(logged(WM_CLOSE, 0));
  EXPECT_FALSE(logged(WM_COMMAND, makeWParam(IDCANCEL, BN_CLICKED)));
  // Restores the default for the tests that follow.
  answerClose = false;

  log.clear();
  // Timer 7 fires every 10 milliseconds, and its number comes back as wParam. The wait ends at the
  // first tick found in the log.
  ASSERT_TRUE(dlgSetTimer(dialog, 7, 10));
  EXPECT_TRUE(QTest::qWaitFor([] { return logged(WM_TIMER, 7); }));
  // Stopped before the next part, which expects the log to stay empty for a while.
  dlgKillTimer(dialog, 7);

  log.clear();
  dlgPost(dialog, WM_USER + 1, 1, 0);
  std::thread other([dialog] { dlgPost(dialog, WM_USER + 2, 2, 0); });
  // Joining before the third post fixes the order of the three, so the expected list can be exact
  // even though one comes from another thread.
  other.join();
  dlgPost(dialog, WM_USER + 1, 3, 0);
  EXPECT_TRUE(log.empty());  // posted, not sent
  std::vector<Message> posted;
  // Polled until three messages are in. It rebuilds the list each time, so entries are not
  // gathered twice, and the filter drops whatever else the dialog receives meanwhile.
  auto collect = [&] {
    posted.clear();
    for (const Message& m : log)
      if (m.message > WM_USER) posted.push_back(m);
    return posted.size() >= 3;
  };
  EXPECT_TRUE(QTest::qWaitFor(collect));
  // Messages from both threads must arrive in the order in which they were posted.
  std::vector<Message> expected = {{WM_USER + 1, 1, 0}, {WM_USER + 2, 2, 0}, {WM_USER + 1, 3, 0}};
  EXPECT_EQ(posted, expected);
  dlgDestroy(dialog);
  QApplication::processEvents();
  dlgPost(dialog, WM_USER + 1, 4, 0);  // to a dialog that is gone: dropped
  QApplication::processEvents();
}

TEST(DialogLayer, ModalEndValueAndMessageBoxes) {
  std::vector<uint8_t> t = templateBuild(form(false));
  log.clear();
  // Has to be set up first, because dlgRunModal does not return until the dialog ends. The
  // template has just two push buttons, so if the first found is not Send, the second is.
  whenModal([](QWidget* dialog) {
    QTest::mouseClick(dialog->findChildren<QPushButton*>().at(0)->text() == "Send"
                          ? dialog->findChildren<QPushButton*>().at(0)
                          : dialog->findChildren<QPushButton*>().at(1),
                      Qt::LeftButton);
  });
  // The 5 comes from recorder, which ends the dialog when Send is clicked.
  EXPECT_EQ(dlgRunModal(nullptr, nullptr, t.data(), t.size(), recorder, 0), 5);
  EXPECT_TRUE(logged(WM_DESTROY, 0));

  unsigned before = guiBeepCount();
  QString text;
  whenModal([&](QWidget* box) {
    // This is the name Qt gives to the label with a message box's main text. If it is not found
    // the text stays empty and the check below fails.
    text = box->findChild<QLabel*>("qt_msgbox_label") ? box->findChild<QLabel*>("qt_msgbox_label")->text() : "";
    saveScreenshot(box, "message_box");
    // Looks for "Yes" inside the caption, as a mnemonic mark may be part of it.
    for (auto* b : box->findChildren<QPushButton*>())
      if (b->text().contains("Yes")) QTest::mouseClick(b, Qt::LeftButton);
  });
  EXPECT_EQ(dlgMessageBox(nullptr, "ZAVEL for Windows NT supervisor is not loaded!\n\nClose this application?",
                          "ZAVEL Server Status", MB_YESNO | MB_ICONQUESTION),
            IDYES);
  // Showing a message box sounds exactly one beep.
  EXPECT_EQ(guiBeepCount(), before + 1);
  EXPECT_TRUE(text.startsWith("ZAVEL for Windows NT supervisor is not loaded!"));
  {
    // The wait cursor lasts as long as this object; leaving the block must remove it.
    WaitCursor wait;
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
  }
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(DialogLayer, MenuOfTheModule) {
  OrvModule module = moduleCreate("MENUTEST");
  // The menu is stored in the module under number 511. The template refers to the same number, so
  // the menu has to be added before the dialog is created and the module passed along.
  moduleAddMenu(module, DIALOG_NUMBER(511),
                {{u"&File", 0, 0, {{u"Send &CPRBs", 101, 0, {}}, {u"", 0, MENU_SEPARATOR, {}}, {u"&Exit", 102, 0, {}}}},
                 {u"&Options", 0, 0,
                  {{u"&Fonts...", 201, 0, {}},
                   {u"Host Code Page &935", 202, MENU_RADIO | MENU_CHECKED, {}},
                   {u"Host Code Page &1388", 203, MENU_RADIO, {}}}},
                 {u"&Help", 0, 0, {{u"&Contents", 301, 0, {}}, {u"&About...", 302, MENU_GRAYED, {}}}}});
  DialogDescription d = form(false);
  d.menu = templateOrdinal(511);
  std::vector<uint8_t> t = templateBuild(d);
  log.clear();
  OrvWindow dialog = dlgCreateModeless(nullptr, module, t.data(), t.size(), recorder, 0);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(asWidget(dialog)));
  // The controls keep their places in the client area below the menu bar.
  EXPECT_EQ(dlgItemRect(dialog, IDOK), dlgUnitsToPixels(dialog, QRect(60, 128, 50, 14)));
  EXPECT_TRUE(dlgMenuItemChecked(dialog, 202));
  EXPECT_FALSE(dlgMenuItemEnabled(dialog, 302));
  QAction* fonts = nullptr;
  // The action text keeps its ampersand, so the search must include it.
  for (QAction* a : asWidget(dialog)->findChildren<QAction*>())
    if (a->text() == "&Fonts...") fonts = a;
  ASSERT_NE(fonts, nullptr);
  fonts->trigger();
  // A menu command carries its id in the low word and 0 in the high word.
  EXPECT_TRUE(logged(WM_COMMAND, makeWParam(201, 0)));
  EXPECT_FALSE(dlgMenuItemChecked(dialog, 201));  // a command does not check its item
  // Works on the range 202 to 203 and checks the last argument, so the mark moves from 202 to 203.
  dlgCheckMenuRadio(dialog, 202, 203, 203);
  EXPECT_FALSE(dlgMenuItemChecked(dialog, 202));
  EXPECT_TRUE(dlgMenuItemChecked(dialog, 203));
  dlgRemoveMenuItem(dialog, 202);
  dlgRemoveMenuItem(dialog, 203);
  // Removing the two code page items must leave their neighbour 201 in the same menu.
  EXPECT_FALSE(dlgHasMenuItem(dialog, 202));
  EXPECT_TRUE(dlgHasMenuItem(dialog, 201));
  saveScreenshot(asWidget(dialog), "dialog_menu");
  dlgDestroy(dialog);
  QApplication::processEvents();
}

}  // namespace

namespace {
std::vector<HelpRequest> g_helpAsked;
// Stands in for the real opener: it keeps the request and starts no help viewer.
bool recordHelp(const HelpRequest& request) {
  g_helpAsked.push_back(request);
  return true;
}
}  // namespace

TEST(HelpSeam, AToolsHelpIsItsFileBesideTheProgramAtTheContext) {
  g_helpAsked.clear();
  helpSetOpener(recordHelp);
  EXPECT_TRUE(helpShow("ORVPDT", 138));
  // An empty or null tool name is refused before the opener is called, which is why just one
  // request is counted below.
  EXPECT_FALSE(helpShow("", 1));
  EXPECT_FALSE(helpShow(nullptr, 1));
  // Taken out before the fatal check, so that a failure there cannot leave the recorder installed
  // for later tests.
  helpSetOpener(nullptr);
  ASSERT_EQ(g_helpAsked.size(), 1u);
  EXPECT_EQ(g_helpAsked[0].tool, "ORVPDT");
  EXPECT_EQ(g_helpAsked[0].context, 138u);
  // The directory is absolute and brings its own slash, hence three slashes after "file:". The
  // context number becomes the fragment.
  std::string expected = "file://" + QCoreApplication::applicationDirPath().toStdString() + "/help/ORVPDT.html#138";
  EXPECT_EQ(g_helpAsked[0].url, expected);
  // The same rule with the directory given, so the result does not depend on where the test
  // program lies.
  EXPECT_EQ(helpUrl("CPRBTEST", 7, "/opt/orv/bin"), "file:///opt/orv/bin/help/CPRBTEST.html#7");
}
