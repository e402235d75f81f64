// ORVPDT's windows driven headless: a trace file shown with the defaults of a user with
// nothing saved, the help contexts of the pane and the status bar through the help seam,
// each dialog with its PNG (items, filters with a refused entry number, file header, a
// record's dump, the settings in its forms), and against a real workstation (HUB and
// ORVTRACW under orvload): the writer's own trace file shows the live pool, a followed
// pool with freeze, the question when the writer ends with Yes saving the pool's records,
// and a writer without trace pool. The workstation's parts run this same program again
// inside the workstation's namespace ("Inside" tests, skipped otherwise).
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guitools/dialogs/dialogs.h"
#include "guitools/dialogs/fonts.h"
#include "guitools/help/helpseam.h"
#include "guitools/orvutils/orvutils.h"
#include "host/registry.h"
#include "tests/display/display_fixture.h"
#include "tests/guitools/guitest.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"
#include "trace/display/pdt_dialogs.h"
#include "trace/display/pdt_window.h"

namespace {

// Contexts in the order the help seam received them. SetUp empties it before each test, and a test
// that asks for help several times clears it between steps, so that a comparison sees just the
// latest requests.
std::vector<uint32_t> helpAsked;
bool recordHelp(const HelpRequest& request) {
  // The tool name is checked here, in the opener itself, so that the tests need to compare nothing
  // but contexts.
  EXPECT_EQ(request.tool, "ORVPDT");
  helpAsked.push_back(request.context);
  return true;
}

// Runs the event loop until done() holds or the seconds have passed.
bool settle(std::function<bool()> done, int seconds = 20) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns at once when nothing is queued. The short sleep keeps the loop from
    // spinning and gives other processes, such as the writer, time to work.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What a person sees once the layout has caught up.
void shot(QWidget* w, const char* name) {
  QApplication::processEvents();
  saveScreenshot(w, name);
}

// Presses a control the way a user does, so its own click handling runs. A missing control fails
// the test, but the ASSERT leaves just this function and the caller carries on.
void clickId(QWidget* dialog, int id) {
  auto* w = asWidget(dlgItem(asWindow(dialog), id));
  ASSERT_NE(w, nullptr) << id;
  // Four pixels from the left edge and halfway down lands on the indicator of a check box. The
  // centre of a wide check box may lie beyond its label, where a click does nothing.
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(4, w->height() / 2));
}

// Gives each test a configuration directory named after the test and a help opener that records.
// XDG_CONFIG_HOME has to be set before window() restores settings, or a test could start with what
// another one saved. TearDown takes the opener away again.
struct PdtFixture : ::testing::Test {
  void SetUp() override {
    std::string dir = testHomeDir() + "/xdg-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    helpAsked.clear();
    helpSetOpener(recordHelp);
  }
  void TearDown() override { helpSetOpener(nullptr); }
  std::string fixture(const std::string& name, const std::string& bytes) {
    std::string path = testHomeDir() + "/" + name;
    EXPECT_TRUE(writeFixture(path, bytes));
    return path;
  }
  // Builds a main window without going through start(): it is shown, the saved settings are read
  // over the defaults, and applySettings brings the window into line with them. The restore must
  // come before applySettings, and the wait for exposure lets the tests measure and click real
  // geometry.
  std::unique_ptr<PdtMainWindow> window() {
    auto w = std::make_unique<PdtMainWindow>(PdtOptions{false, true});
    w->show();
    settingsRestore(SETTINGS_ALL, w->defaults, &w->settings);
    w->applySettings();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    return w;
  }
};

TEST_F(PdtFixture, ATraceFileIsShownWithTheDefaultsOfAUserWithNothingSaved) {
  auto w = window();
  QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Three quarters of the screen's width and half its height, in whole pixels: a screen area of
  // 800 by 600 gives a window of 600 by 300.
  EXPECT_EQ(w->geometry().size(), QSize(screen.width() * 3 / 4, screen.height() / 2));
  for (uint32_t i = 0; i < ROW_ITEMS; ++i) EXPECT_EQ(w->settings.baseItems[i], i == ITEM_RC_HEX ? 0u : 1u) << i;
  ASSERT_TRUE(w->openFile(fixture("ORVTRC01.DAT", fixedTraceFile())));
  EXPECT_EQ(w->windowTitle(), "ZAVEL Trace Display [ORVTRC01.DAT]");
  EXPECT_EQ(w->status->counts->text(), "6 records in file, 6 records selected");
  EXPECT_EQ(w->status->wrap->text(), "Wrap = No, Lan ID = BRANCH01");
  EXPECT_EQ(w->status->field->text(), "Workstation ID");
  EXPECT_EQ(w->status->groups->count(), 3);
  EXPECT_TRUE(w->status->groups->isVisible());
  EXPECT_FALSE(w->status->freeze->isVisible());
  EXPECT_EQ(w->view.framed, 0) << "a file is shown from its first record, framed";
  EXPECT_FALSE(w->actions[CMD_RETRIEVE_TRACE]->isEnabled());
  EXPECT_TRUE(w->actions[CMD_FILE_INFO]->isEnabled());
  // Index on Component, then the group "TELLER".
  w->command(INDEX_COMPONENT);
  EXPECT_EQ(w->status->field->text(), "Component");
  w->status->groups->setCurrentIndex(3);
  // Changing a combo box from code does not send activated, which Qt keeps for a user's choice.
  // The signal is therefore sent by hand, or the view would not hear of the new group.
  emit w->status->groups->activated(3);
  EXPECT_EQ(w->status->counts->text(), "6 records in file, 3 records selected");
  w->command(CMD_TABBED);
  shot(w.get(), "orvpdt_main_window");
  w->command(CMD_TABBED);
  w->command(CMD_DATA_HEX);
  EXPECT_TRUE(w->actions[CMD_DATA_HEX]->isChecked());
  shot(w->pane, "orvpdt_pane_hex");
  // The minimum width: nine scroll bars, the separator and the frame.
  int bar = w->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // With a scroll bar 16 pixels wide and a frame of 2, this is 9 * 16 + 6 + 2 * 2 = 154.
  EXPECT_EQ(w->minimumWidth(), 9 * bar + 6 + 2 * w->style()->pixelMetric(QStyle::PM_DefaultFrameWidth));
  // A header that lies is refused and the file on show goes.
  std::string bad = fixedTraceFile();
  // Eight characters replace eight, so the file keeps its length and the rest of its header, and
  // the message expected below is the one about the write pointer.
  bad.replace(20, 8, "00000100");
  // The answer has to be armed before openFile is called, as the message box is modal and openFile
  // does not return until it is closed. The other dialogs in these tests are armed ahead of their
  // command for the same reason.
  whenModal([](QWidget* box) {
    EXPECT_EQ(static_cast<QMessageBox*>(box)->text(), "File header is invalid - error in write pointer");
    static_cast<QMessageBox*>(box)->accept();
  });
  EXPECT_FALSE(w->openFile(fixture("bad.DAT", bad)));
  // The good file opened earlier is gone as well: a refused file leaves the window with no source
  // instead of going back to the previous one.
  EXPECT_EQ(w->view.source.kind, uint32_t(SOURCE_NONE));
}

TEST_F(PdtFixture, HelpContextsOfThePaneAndTheStatusBar) {
  auto w = window();
  ASSERT_TRUE(w->openFile(fixture("help.DAT", fixedTraceFile())));
  PdtDisplayPane* pane = w->pane;
  int lh = pane->lineHeight();
  auto rightClick = [&](QWidget* target, QPoint at) {
    QContextMenuEvent e(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
    QApplication::sendEvent(target, &e);
  };
  // The data part starts after the separator, which is 6 pixels wide; 20 more pixels put the point
  // well inside the text.
  int dataX = int(w->settings.paneSeparator) + 6 + 20;
  struct Case {
    const char* where;
    QPoint at;
    uint32_t context;
  } cases[] = {
      {"first header column of a row", {3, lh + lh / 2}, 110},
      {"the header title row", {3, lh / 2}, 107},
      {"the separator", {int(w->settings.paneSeparator) + 2, 3 * lh}, 108},
      {"the data title row", {dataX, lh / 2}, 109},
      {"the data of a request-block record", {dataX, lh + lh / 2}, 124},
      {"the data of a log record", {dataX, 4 * lh + lh / 2}, 138},
  };
  for (const Case& c : cases) {
    helpAsked.clear();
    rightClick(pane, c.at);
    EXPECT_EQ(helpAsked, std::vector<uint32_t>{c.context}) << c.where;
  }
  helpAsked.clear();
  rightClick(w->status->groups, QPoint(3, 3));
  w->command(CMD_HELP_CONTENTS);
  EXPECT_EQ(helpAsked, (std::vector<uint32_t>{104, 0}));
  // The help file is shipped beside the program, with an anchor for each context.
  std::string html = testReadFile(std::string(getenv("ORV_BIN")) + "/help/ORVPDT.html");
  // The list also holds 106, 123 and 137, which none of the clicks above asks for, so their
  // anchors are checked in the page alone.
  for (uint32_t context : {0u, 104u, 106u, 107u, 108u, 109u, 110u, 123u, 124u, 137u, 138u})
    EXPECT_NE(html.find("id=\"" + std::to_string(context) + "\""), std::string::npos) << context;
}

TEST_F(PdtFixture, SelectItemsStoresTheFlags) {
  auto w = window();
  ASSERT_TRUE(w->openFile(fixture("items.DAT", fixedTraceFile())));
  whenModal([](QWidget* d) {
    OrvWindow dlg = asWindow(d);
    EXPECT_EQ(dlgTitle(dlg), "Select Items for Display");
    EXPECT_EQ(dlgChecked(dlg, ID_ALL_FIELDS), 2) << "all but Rc (Hex): the middle state";
    EXPECT_EQ(dlgChecked(dlg, ID_ALL_DATA), 1);
    saveScreenshot(d, "orvpdt_dialog_600_items");
    // The check boxes of the header items are numbered in the order of the item indexes, so an
    // item's index added to the first id gives its box. With this last one ticked, the box for all
    // fields goes from the middle state to fully checked.
    clickId(d, ID_HEADER_ITEM_FIRST + int(ITEM_RC_HEX));
    EXPECT_EQ(dlgChecked(dlg, ID_ALL_FIELDS), 1);
    clickId(d, ID_DATA_ORIGIN);
    clickId(d, 652);
    EXPECT_EQ(dlgChecked(dlg, ID_ALL_CPRB), 2);
    clickId(d, IDOK);
  });
  w->command(CMD_SELECT_ITEMS);
  EXPECT_EQ(w->settings.baseItems[ITEM_RC_HEX], 1u);
  EXPECT_EQ(w->settings.dataItems[0], 0u);
  EXPECT_EQ(w->settings.dataItems[DATA_ITEM_ARROW], 0u) << "--> goes with Origin and Destination";
  // The menu's check mark has to follow a flag changed through the dialog, not just one changed by
  // its own command.
  EXPECT_TRUE(w->actions[CMD_RC_HEX]->isChecked());
}

TEST_F(PdtFixture, FiltersRefuseAWrongEntryNumberWithRetryAndCancel) {
  auto w = window();
  ASSERT_TRUE(w->openFile(fixture("filters.DAT", fixedTraceFile())));
  // Two modal levels are open at once here: the filter dialog, and over it the message box raised
  // by OK. The inner whenModal is armed before OK is clicked, because that click does not return
  // until the box has been answered.
  whenModal([](QWidget* d) {
    OrvWindow dlg = asWindow(d);
    EXPECT_EQ(dlgTitle(dlg), "Select Filters");
    dlgCheck(dlg, ID_FILTER_ACTIVE, 1);
    dlgSetItemText(dlg, ID_FILTER_FROM, "7x");
    saveScreenshot(d, "orvpdt_dialog_900_filters");
    whenModal([](QWidget* box) {
      auto* m = static_cast<QMessageBox*>(box);
      EXPECT_EQ(m->text(), "Entry number format is invalid");
      saveScreenshot(box, "orvpdt_filters_retry_cancel");
      m->button(QMessageBox::Retry)->click();
      // Retry: the cursor is back in the field; the next OK is answered with Cancel.
      QTimer::singleShot(0, [] {
        whenModal([](QWidget* again) { static_cast<QMessageBox*>(again)->button(QMessageBox::Cancel)->click(); });
      });
    });
    // The click comes back after Retry was pressed in the box. The two checks below therefore see
    // the dialog as the user would find it again, with the wrong text still to be corrected.
    clickId(d, IDOK);
    EXPECT_TRUE(d->isVisible()) << "Retry keeps the dialog";
    EXPECT_EQ(dlgFocusId(dlg), ID_FILTER_FROM);
    // The second OK is put off by 50 ms so that this handler returns first and the dialog's own
    // event loop runs. By then the zero-delay timer has armed the answer with Cancel; without it
    // the second box would be left waiting.
    QTimer::singleShot(50, [d] { clickId(d, IDOK); });
  });
  w->command(CMD_FILTERS);
  EXPECT_TRUE(w->view.filters[FILTER_ENTRY].active);
  EXPECT_EQ(w->view.filters[FILTER_ENTRY].from, "") << "Cancel emptied the field";
  // The filter is active but its lower bound is empty now, so it leaves out nothing and all 6
  // records stay selected.
  EXPECT_EQ(w->view.shown.size(), 6u);
  whenModal([](QWidget* d) {
    OrvWindow dlg = asWindow(d);
    dlgSetItemText(dlg, ID_FILTER_FROM, "3");
    dlgSetItemText(dlg, ID_FILTER_FROM + 1, "4");
    clickId(d, IDOK);
  });
  w->command(CMD_FILTERS);
  EXPECT_EQ(w->view.filters[FILTER_ENTRY].from, "00003") << "padded to 5 digits";
  // Both bounds are part of the range: 3 to 4 keeps two of the six records. The dialog was not
  // told to activate the filter again, as that state was kept from the first time.
  EXPECT_EQ(w->view.shown, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(w->status->counts->text(), "6 records in file, 2 records selected");
}

TEST_F(PdtFixture, FileHeaderAndRecordDialogs) {
  auto w = window();
  // A record of 10 data bytes (L = 74).
  FixtureRecord r;
  r.data = "0123456789";
  // Each record is 74 bytes long, 10 of them data, which leaves 64 for the fields before the data.
  // Two records take 2 * 74 = 148 = 0x94 bytes, the number expected twice in the header dialog
  // below.
  ASSERT_TRUE(w->openFile(fixture("ten.DAT", poolImage("ORVLOG  ", 4, 74, {recordBytes(r, 74), recordBytes(r, 74)}))));
  whenModal([](QWidget* d) {
    OrvWindow dlg = asWindow(d);
    EXPECT_EQ(dlgItemText(dlg, ID_HEADER_VALUE_FIRST), "ORVLOG  ");
    EXPECT_EQ(dlgItemText(dlg, ID_HEADER_VALUE_FIRST + 3), "0x00000094");
    EXPECT_EQ(dlgItemText(dlg, ID_HEADER_VALUE_FIRST + 5), "0x0002 (00002)");
    EXPECT_EQ(dlgItemText(dlg, ID_HEADER_VALUE_FIRST + 7), "No");
    EXPECT_EQ(dlgItemText(dlg, ID_HEADER_VALUE_FIRST + 8), "0x00000094");
    EXPECT_EQ(dlgItemText(dlg, ID_HEADER_VALUE_FIRST + 10), "4.0");
    saveScreenshot(d, "orvpdt_dialog_801_file_header");
    clickId(d, IDOK);
  });
  w->command(CMD_FILE_INFO);
  whenModal([](QWidget* d) {
    OrvWindow dlg = asWindow(d);
    EXPECT_EQ(dlgTitle(dlg), "Trace Record No. 00000");
    EXPECT_EQ(dlgItemText(dlg, ID_RECORD_STATIC_FIRST), "Date : 12/16/26");
    QString dump = dlgItemText(dlg, ID_RECORD_DUMP);
    // Eight bytes go on a line, after their offset in hex. The second line has just two bytes, so
    // both its hex part and its text part are filled up with blanks to keep the columns aligned.
    EXPECT_EQ(dump,
              "0000: 30 31 32 33 34 35 36 37   01234567\n"
              "0008: 38 39                     89      \n");
    EXPECT_FALSE(dlgIsEnabled(dlg, ID_RECORD_PREV));
    saveScreenshot(d, "orvpdt_dialog_741_record");
    clickId(d, ID_RECORD_NEXT);
    // The file has two records, so one step forward reaches the last one and Next is switched off,
    // as Prev was on the first.
    EXPECT_FALSE(dlgIsEnabled(dlg, ID_RECORD_NEXT));
    d->resize(d->width() + 80, d->height() + 60);
    // The layout takes up the new size while events are processed; measured straight after resize,
    // the dump could still have its old width.
    QApplication::processEvents();
    EXPECT_GT(dlgItemRect(dlg, ID_RECORD_DUMP).width(), 300) << "the dump follows the dialog";
    clickId(d, IDOK);
  });
  w->view.framed = 0;
  w->openRecordDialog();
  // The dialog was opened on record 0 and Next was clicked once. The frame in the pane moves along
  // while the dialog is open and stays there after it has closed.
  EXPECT_EQ(w->view.framed, 1) << "Next moved the selection in the pane";
}

// The three forms run in a fixed order on one window, each building on the one before: hex and
// tabbed are switched on and saved, wiped in memory and restored, then set to the defaults.
TEST_F(PdtFixture, TheSettingsDialogInItsFormsSavesRestoresAndDefaults) {
  auto w = window();
  ASSERT_TRUE(w->openFile(fixture("settings.DAT", fixedTraceFile())));
  struct Form {
    int command;
    const char* title;
    const char* prompt;
  } forms[] = {
      {CMD_SAVE_SETTINGS, "Save Settings", "Select Settings to save :"},
      {CMD_RESTORE_SETTINGS, "Restore Settings", "Select Settings to restore :"},
      {CMD_DEFAULT_SETTINGS, "Select Default Settings", "Select Defaults :"},
  };
  w->command(CMD_DATA_HEX);
  w->command(CMD_TABBED);
  for (const Form& f : forms) {
    // The form is captured by reference, which holds because the dialog opens and closes inside
    // w->command in the same turn of the loop.
    whenModal([&f](QWidget* d) {
      OrvWindow dlg = asWindow(d);
      EXPECT_EQ(dlgTitle(dlg), f.title);
      EXPECT_EQ(dlgItemText(dlg, ID_SETTINGS_PROMPT), f.prompt);
      if (f.command == CMD_SAVE_SETTINGS) {
        EXPECT_EQ(dlgChecked(dlg, ID_SETTINGS_FIRST + 5), 1) << "Data Settings on at first";
        EXPECT_EQ(dlgChecked(dlg, ID_SETTINGS_FIRST + 6), 0) << "Window Size off at first";
        saveScreenshot(d, "orvpdt_dialog_500_settings");
      }
      clickId(d, IDOK);
    });
    if (f.command == CMD_RESTORE_SETTINGS) {
      // Both flags are cleared behind the window's back, so that a 1 found after the command can
      // come from nowhere but the saved settings.
      w->settings.hexData = 0;
      w->settings.tabbedData = 0;
    }
    w->command(f.command);
    if (f.command == CMD_RESTORE_SETTINGS) {
      EXPECT_EQ(w->settings.hexData, 1u) << "restored";
      EXPECT_EQ(w->settings.tabbedData, 1u);
    }
    if (f.command == CMD_DEFAULT_SETTINGS) {
      EXPECT_EQ(w->settings.hexData, 0u) << "defaulted";
    }
  }
  uint32_t type = 0, size = 0;
  // Without a buffer the call tells just whether the value exists, and its type and size; 0 means
  // found. The window size must be missing here, as its box was left off when the settings were
  // saved.
  EXPECT_EQ(hostRegGetValue(SETTINGS_ROOT, SETTINGS_KEY, "Hex Data", &type, nullptr, &size), 0u);
  EXPECT_NE(hostRegGetValue(SETTINGS_ROOT, SETTINGS_KEY, "Window Size", &type, nullptr, &size), 0u);
  // Closing asks in its own form; the boxes keep their state.
  whenModal([](QWidget* d) {
    OrvWindow dlg = asWindow(d);
    EXPECT_EQ(dlgItemText(dlg, ID_SETTINGS_PROMPT), "ZAVEL Trace Display is closing -\nSelect Settings to save :");
    EXPECT_EQ(dlgChecked(dlg, ID_SETTINGS_FIRST), 1);
    // This box was off in the first form, so one click turns it on and the window size is saved
    // for the first time.
    clickId(d, ID_SETTINGS_FIRST + 6);
    saveScreenshot(d, "orvpdt_dialog_500_closing");
    clickId(d, IDOK);
  });
  // close() runs the question in a modal loop and returns after it has been answered, so the saved
  // value can be looked up straight away.
  w->close();
  EXPECT_EQ(hostRegGetValue(SETTINGS_ROOT, SETTINGS_KEY, "Window Size", &type, nullptr, &size), 0u);
  EXPECT_EQ(size, 16u);
}

TEST_F(PdtFixture, OneDroppedFileIsOpenedAndSeveralBeep) {
  auto w = window();
  std::string first = fixture("dropped.DAT", fixedTraceFile());
  std::string second = fixture("other.DAT", fixedTraceFile());
  // The list goes directly to dropFiles; no drag events are sent.
  auto drop = [&](const QList<QUrl>& urls) { w->dropFiles(urls); };
  unsigned beeps = guiBeepCount();
  // Two files at once open nothing, not even the first one: the beep counter goes up by one and
  // the window still has no source.
  drop({QUrl::fromLocalFile(QString::fromStdString(first)), QUrl::fromLocalFile(QString::fromStdString(second))});
  EXPECT_EQ(guiBeepCount(), beeps + 1);
  EXPECT_EQ(w->view.source.kind, uint32_t(SOURCE_NONE));
  drop({QUrl::fromLocalFile(QString::fromStdString(first))});
  EXPECT_EQ(w->view.source.kind, uint32_t(SOURCE_FILE));
  EXPECT_EQ(w->windowTitle(), "ZAVEL Trace Display [dropped.DAT]");
}

TEST_F(PdtFixture, FontsAreChosenWithin6To30Points) {
  auto w = window();
  ASSERT_TRUE(w->openFile(fixture("fonts.DAT", fixedTraceFile())));
  QStringList offered;
  whenModal([&](QWidget* box) {
    auto* list = child<QListWidget>(box, "sizeList");
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < list->count(); ++i) offered << list->item(i)->text();
    list->setCurrentItem(list->findItems("14", Qt::MatchExactly).first());
    QTest::mouseClick(child<QPushButton>(box, "ok"), Qt::LeftButton);
  });
  w->command(CMD_DISPLAY_FONT);
  ASSERT_FALSE(offered.isEmpty());
  for (const QString& size : offered) {
    EXPECT_GE(size.toInt(), 6);
    EXPECT_LE(size.toInt(), 30);
  }
  EXPECT_TRUE(offered.contains("6"));
  LogFont d;
  // The settings keep the font description as plain bytes, so it is copied into a LogFont before
  // use. Building a font from it and reading its size back shows that the stored bytes really
  // describe the chosen 14 points.
  std::memcpy(&d, w->settings.displayFont, sizeof d);
  OrvFont chosen = fontCreate(d);
  EXPECT_EQ(GetPointSize(nullptr, chosen), 14);
  fontDelete(chosen);
  w->command(CMD_DEFAULT_FONTS);
  // The whole description is compared byte by byte, so going back to the default must restore more
  // than the size.
  EXPECT_EQ(std::memcmp(w->settings.displayFont, w->defaults.displayFont, FONT_DESCRIPTION_SIZE), 0);
}

TEST_F(PdtFixture, CancelOnTheStartUpBoxEndsTheProgram) {
  whenModal([](QWidget* box) {
    clickId(box, IDCANCEL);
  });
  // The first option is true here and false wherever else this window is made. The start-up box is
  // answered while the constructor runs, so the answer must be armed before the object is
  // declared.
  PdtMainWindow w(PdtOptions{true, true});
  EXPECT_FALSE(w.started());
}

// Works with the real mouse path of press, move and release. The first column starts at the pane's
// left edge, so its width is also the x of its right border, and half a line down is inside the
// title row where borders are dragged.
TEST_F(PdtFixture, AColumnDraggedToNothingIsHiddenAndTheSeparatorMoves) {
  auto w = window();
  ASSERT_TRUE(w->openFile(fixture("drag.DAT", fixedTraceFile())));
  PdtDisplayPane* pane = w->pane;
  int y = pane->lineHeight() / 2;
  int edge = w->settings.baseWidths[0];
  QTest::mousePress(pane, Qt::LeftButton, Qt::NoModifier, QPoint(edge, y));
  QTest::mouseMove(pane, QPoint(edge - 20, y));
  // The width already follows during the move, before the button is released.
  EXPECT_EQ(w->settings.baseWidths[0], edge - 20);
  QTest::mouseMove(pane, QPoint(0, y));
  QTest::mouseRelease(pane, Qt::LeftButton, Qt::NoModifier, QPoint(0, y));
  EXPECT_EQ(w->settings.baseItems[0], 0u) << "No. is hidden";
  int sep = int(w->settings.paneSeparator);
  QTest::mousePress(pane, Qt::LeftButton, Qt::NoModifier, QPoint(sep + 2, 3 * pane->lineHeight()));
  QTest::mouseMove(pane, QPoint(sep - 40, 3 * pane->lineHeight()));
  QTest::mouseRelease(pane, Qt::LeftButton, Qt::NoModifier, QPoint(sep - 40, 3 * pane->lineHeight()));
  // The press was at sep + 2, inside the separator, yet the result is exactly sep - 40: the
  // separator goes to the pointer's position, and the distance at which it was gripped is not
  // carried along.
  EXPECT_EQ(int(w->settings.paneSeparator), sep - 40);
  // A double click on a row opens its record.
  whenModal([](QWidget* d) {
    EXPECT_EQ(dlgTitle(asWindow(d)), "Trace Record No. 00002");
    clickId(d, IDOK);
  });
  QTest::mouseDClick(pane, Qt::LeftButton, Qt::NoModifier, QPoint(10, 3 * pane->lineHeight() + 2));
  EXPECT_EQ(w->view.framed, 2);
}

// ---- Against a real workstation.

// An Inside test never waits for ever on a window nobody answers: after 90 s every modal
// window is closed, so the test fails and the workstation's test goes on.
bool inside() {
  // The variable is set by runInside. In an ordinary run of the program it is missing, and the
  // Inside tests skip themselves.
  if (!getenv("ORV_PDT_INSIDE")) return false;
  auto* watchdog = new QTimer(qApp);
  QObject::connect(watchdog, &QTimer::timeout, [watchdog] {
    // After the first 90 seconds the timer comes back every second, because closing one window may
    // bring up the next.
    watchdog->setInterval(1000);
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    ADD_FAILURE() << "a window was left unanswered: " << modal->windowTitle().toStdString();
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    else modal->close();
  });
  watchdog->start(90000);
  return true;
}

std::string selfProgram() {
  char path[4096];
  // readlink adds no terminating zero and returns the number of bytes written, so the string is
  // built from that length. On failure the result is empty.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : "";
}

// Runs one Inside test of this program in the workstation's namespace.
int runInside(TestWorkstation& ws, const char* test, std::string* out) {
  // The result is the exit status of the inner run, which is 0 for a skipped test too. That is why
  // the callers also search the output for the SKIPPED mark.
  return testRun({selfProgram(), std::string("--gtest_filter=Inside.") + test},
                 out, {"ORV_RUNDIR=" + ws.runDirectory(), "ORV_HOME=" + ws.directory(), "ORV_PDT_INSIDE=1"});
}

// Meant for the Inside tests, after inside() has let them through: runInside sets ORV_HOME to the
// workstation's directory.
std::string home() { return getenv("ORV_HOME"); }

// Looks 20 times a second, so the default of 60 seconds makes 1200 attempts. It gives up with
// false, which keeps a thread waiting here from blocking its join for ever.
bool waitForFile(const std::string& path, int seconds = 60) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The newest row of the view says this.
bool newestSays(PdtMainWindow* w, const std::string& text) {
  // On an empty view, size() - 1 would wrap round to a huge row number.
  if (w->view.shown.empty()) return false;
  const std::string& row = viewRow(&w->view, uint32_t(w->view.shown.size() - 1));
  return row.find(text) != std::string::npos;
}

// Some row of the view has this function.
bool viewHolds(PdtMainWindow* w, const char* function) {
  // The function code stands in columns 47 and 48 of the formatted row, counted from 0.
  for (uint32_t i = 0; i < w->view.shown.size(); ++i)
    if (viewRow(&w->view, i).substr(47, 2) == function) return true;
  return false;
}

// The view's last row is the pool's newest record, as a copy of the pool taken under its
// mutex says.
bool viewAtPoolsNewest(PdtMainWindow* w, LivePool* pool) {
  std::string image;
  if (livePoolCopyImage(pool, &image) != 0 || w->view.shown.empty()) return false;
  TracePoolHeader header;
  std::memcpy(&header, image.data(), sizeof header);
  SourceGeometry g;
  if (checkSourceHeader(header, image.size(), &g) != HEADER_SOUND || g.inUse == 0) return false;
  // inUse - 1 is the newest record by age, and sourceSlotAt turns that into its place in the pool.
  // With records of 74 bytes, slot 3 starts 3 * 74 = 222 bytes after the header. The 64-bit
  // product cannot overflow for a large pool.
  const uint8_t* newest = reinterpret_cast<const uint8_t*>(image.data()) + sizeof header +
                          uint64_t(sourceSlotAt(g, g.inUse - 1)) * g.recordLength;
  // The pool's record is formatted with the view's own style, so a difference between the rows
  // means another record and not another date form.
  std::string row = formatRow(newest, g.recordLength, w->view.style);
  return viewRow(&w->view, uint32_t(w->view.shown.size() - 1)).substr(0, 72) == row.substr(0, 72);
}

TEST(Inside, TheWritersTraceFileShowsTheLivePoolAndFollowsIt) {
  if (!inside()) GTEST_SKIP() << "runs inside a workstation";
  setenv("XDG_CONFIG_HOME", (home() + "/xdg-follow").c_str(), 1);
  PdtMainWindow w(PdtOptions{false, true});
  w.show();
  w.start("");
  ASSERT_TRUE(settle([&] { return w.traceAttached && w.logAttached; })) << "the pools were never attached";
  EXPECT_EQ(w.view.source.kind, uint32_t(SOURCE_LIVE_TRACE));
  EXPECT_EQ(w.windowTitle(), "ZAVEL Trace Display [In-memory Trace]");
  // A file, then the writer's own trace file from disk: the live trace pool instead.
  std::string fixed = home() + "/fixed.DAT";
  ASSERT_TRUE(writeFixture(fixed, fixedTraceFile()));
  // Who the pool tells of new records, as its header says.
  LivePool probe;
  // A second attachment, the test's own, reads the pool independently of the window. It has to
  // stay open until the last use of watcher and viewAtPoolsNewest, and is detached at the end.
  ASSERT_EQ(livePoolAttach(TRACE_POOL_MAPPING, TRACE_POOL_MUTEX, &probe), 0u);
  auto watcher = [&probe] {
    uint32_t window = 0;
    // The field is read from shared memory anew at each call, so every check sees what the header
    // says at that moment. Zero means that nobody is told of new records.
    std::memcpy(&window, probe.base + offsetof(TracePoolHeader, notifyWindow), sizeof window);
    return window;
  };
  EXPECT_EQ(watcher(), w.notifyWindow);
  ASSERT_TRUE(w.openFile(fixed));
  EXPECT_EQ(w.view.source.kind, uint32_t(SOURCE_FILE));
  EXPECT_EQ(watcher(), 0u) << "a file on show: the live pool no longer tells the display";
  ASSERT_TRUE(w.openFile(home() + "/ORVTRC01.DAT"));
  EXPECT_EQ(w.view.source.kind, uint32_t(SOURCE_LIVE_TRACE));
  EXPECT_EQ(watcher(), w.notifyWindow);
  EXPECT_TRUE(w.status->freeze->isVisible());
  w.command(CMD_RETRIEVE_LOG);
  EXPECT_EQ(w.view.source.kind, uint32_t(SOURCE_LIVE_LOG));
  EXPECT_EQ(w.windowTitle(), "ZAVEL Trace Display [In-memory Log]");
  EXPECT_EQ(watcher(), 0u) << "the trace pool no longer tells the display";
  w.command(CMD_RETRIEVE_TRACE);
  EXPECT_EQ(w.view.source.kind, uint32_t(SOURCE_LIVE_TRACE));

  // Requests through HUB, traced by it and by the client, followed as they come.
  std::string out;
  ASSERT_EQ(testRun({testProgram("roadclient"), "send,ROADECHO,F1,8,8,8,8,30", "send,ROADECHO,F1,8,8,8,8,30",
                     "send,ROADECHO,F1,8,8,8,8,30"},
                    &out),
            0)
      << out;
  // Both conditions are needed: the first F1 row may appear while later records are still on their
  // way, and the checks on the frame and the last row hold once the view has caught up.
  ASSERT_TRUE(settle([&] { return viewHolds(&w, "F1") && viewAtPoolsNewest(&w, &probe); }))
      << "the newest record never showed";
  EXPECT_EQ(w.view.framed, int64_t(w.view.shown.size()) - 1);
  // The first visible row plus the number of visible rows must reach the end of the list. With 50
  // records and 20 rows, top has to be at least 30.
  EXPECT_GE(int64_t(w.view.top + w.view.visibleRows), int64_t(w.view.shown.size())) << "the newest is visible";
  shot(w.status, "orvpdt_status_live");
  shot(&w, "orvpdt_main_live");

  QTest::mouseClick(w.status->freeze, Qt::LeftButton);
  ASSERT_TRUE(w.view.frozen);
  // The view is moved to the oldest records, far from where new ones arrive, so that a jump to the
  // end would show. The top row's number and its first characters are both kept, since the same
  // row number could come to hold another record.
  viewScrollTo(&w.view, 0);
  w.pane->refresh();
  uint32_t top = w.view.top;
  std::string topRow = viewRow(&w.view, top).substr(0, 5);
  size_t before = w.view.shown.size();
  ASSERT_EQ(testRun({testProgram("roadclient"), "send,ROADECHO,F2,8,8,8,8,30", "send,ROADECHO,F2,8,8,8,8,30"}, &out), 0)
      << out;
  ASSERT_TRUE(settle([&] { return viewHolds(&w, "F2") && viewAtPoolsNewest(&w, &probe); }));
  EXPECT_GT(w.view.shown.size(), before) << "frozen, the records still come";
  EXPECT_EQ(w.view.top, top);
  EXPECT_EQ(viewRow(&w.view, w.view.top).substr(0, 5), topRow) << "freeze keeps the view";
  QTest::mouseClick(w.status->freeze, Qt::LeftButton);
  EXPECT_FALSE(w.view.frozen);
  EXPECT_EQ(w.view.framed, int64_t(w.view.shown.size()) - 1) << "unfreeze jumps to the newest";
  EXPECT_GE(int64_t(w.view.top + w.view.visibleRows), int64_t(w.view.shown.size()));
  EXPECT_TRUE(viewAtPoolsNewest(&w, &probe));
  livePoolDetach(&probe, 0);
  w.hide();
}

TEST(Inside, YesSavesThePoolBeforeItIsReleased) {
  if (!inside()) GTEST_SKIP() << "runs inside a workstation";
  setenv("XDG_CONFIG_HOME", (home() + "/xdg-question").c_str(), 1);
  PdtMainWindow w(PdtOptions{false, true});
  w.show();
  w.start("");
  ASSERT_TRUE(settle([&] { return w.traceAttached; }));
  std::string out;
  ASSERT_EQ(testRun({testProgram("writerprobe"), "records", "2", "question"}, &out), 0) << out;
  ASSERT_TRUE(settle([&] { return newestSays(&w, "question L1"); }));
  std::string saved = home() + "/saved.dat";
  bool asked = false;
  whenModal([&](QWidget* box) {
    auto* m = qobject_cast<QMessageBox*>(box);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text(), PDT_WRITER_ENDED);
    asked = true;
    saveScreenshot(box, "orvpdt_writer_ended");
    // Save As follows: its dialog is given the name and type, again until it takes them.
    auto* answer = new QTimer(qApp);
    // The handler runs inside the event loop of the Save As dialog and tries again every 100 ms
    // until the file exists. The path is captured by value, as the timer belongs to the
    // application and not to this lambda.
    QObject::connect(answer, &QTimer::timeout, [answer, saved] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* files = qobject_cast<QFileDialog*>(top);
        if (!files || !files->isVisible()) continue;
        EXPECT_EQ(files->nameFilters().size(), 3) << "23, 24 and 21 for a live pool";
        files->selectNameFilter(files->nameFilters()[2]);
        // selectFile leaves the name field alone while it has the focus, and the dialog
        // then takes its directory: the name goes into the field itself.
        auto* name = files->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(saved));
        // The call is queued so that the dialog is accepted after this handler has returned.
        // Calling by name is also needed because QFileDialog keeps accept protected.
        QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
      }
      // The timer is removed from within its own signal, so it must be deleted later and not on
      // the spot.
      if (access(saved.c_str(), F_OK) == 0) answer->deleteLater();
    });
    answer->start(100);
    m->button(QMessageBox::Yes)->click();
  });
  // The outer test ends the writer now.
  writeFixture(home() + "/display.ready", "");
  // The question alone is not enough: asked is set before the file is saved, and the pool is
  // released at the end. A release without a question must not pass either.
  ASSERT_TRUE(settle([&] { return asked && !w.traceAttached; }, 60)) << "no question";
  EXPECT_EQ(w.view.source.kind, uint32_t(SOURCE_NONE));
  EXPECT_FALSE(w.actions[CMD_RETRIEVE_TRACE]->isEnabled());
  std::string bytes = testReadFile(saved);
  ASSERT_GT(bytes.size(), 128u);
  EXPECT_EQ(bytes.substr(0, 8), "ORVTRACE");
  EXPECT_NE(bytes.find("question T1"), std::string::npos);
  EXPECT_NE(bytes.find("question L1"), std::string::npos);
  DisplaySource back;
  uint32_t verdict = 0;
  // The saved pool has to pass the same header checks as a file from the writer, as it is opened
  // again through the normal way in.
  EXPECT_EQ(sourceOpenFile(saved.c_str(), &back, &verdict), 0u) << headerMessage(verdict);
  sourceClose(&back);
  w.hide();
}

TEST(Inside, AWriterWithoutTracePoolAttachesNeither) {
  if (!inside()) GTEST_SKIP() << "runs inside a workstation";
  setenv("XDG_CONFIG_HOME", (home() + "/xdg-none").c_str(), 1);
  PdtMainWindow w(PdtOptions{false, true});
  w.show();
  w.start("");
  // Two attempts, 4 seconds apart.
  settle([] { return false; }, 5);
  EXPECT_FALSE(w.traceAttached);
  EXPECT_FALSE(w.logAttached);
  EXPECT_FALSE(w.actions[CMD_RETRIEVE_TRACE]->isEnabled());
  EXPECT_FALSE(w.actions[CMD_RETRIEVE_LOG]->isEnabled());
  EXPECT_EQ(w.view.source.kind, uint32_t(SOURCE_NONE));
  w.hide();
}

TEST(PdtWithWriter, TheLivePoolOfTheRunningWriterIsShownAndFollowed) {
  // HUB traces the requests a client sends to ROADECHO while the display follows them.
  TestWorkstation ws("section 01\nstation 01\nrun HUB /01 /T:1\nrun ORVTRACW /T:FILE /M:T:256\nrun roadecho\n");
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  EXPECT_EQ(runInside(ws, "TheWritersTraceFileShowsTheLivePoolAndFollowsIt", &out), 0) << out;
  EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
  // Log records beside the traced requests, from a client of the writer.
  EXPECT_EQ(ws.run({"writerprobe", "records", "2", "logged"}, &out), 0) << out;
  // The workstation is stopped before the files are opened, so what is read below no longer
  // changes.
  ws.stop();
  // The file the writer wrote, opened from disk once the writer is gone.
  DisplaySource source;
  uint32_t verdict = 0;
  ASSERT_EQ(sourceOpenFile((ws.directory() + "/ORVTRC01.DAT").c_str(), &source, &verdict), 0u) << headerMessage(verdict);
  std::vector<RecordGroup> groups = buildGroups(source, INDEX_COMPONENT);
  bool probe = false;
  // The component is held in eight characters, so roadclient appears cut to ROADCLIE.
  for (const RecordGroup& g : groups) probe = probe || g.label == "ROADCLIE";
  EXPECT_TRUE(probe) << "records of the client grouped by its component";
  // The edge cases on what the writer wrote: records in use from the write pointer, the
  // newest record alone reached by its own entry number, a log file all raw data.
  const SourceGeometry& g = source.geometry;
  EXPECT_FALSE(g.wrapped);
  // In a file that has not wrapped, the write pointer counts the bytes of the records written so
  // far: 148 with a record length of 74 means 2 records.
  EXPECT_EQ(g.inUse, g.writePointer / g.recordLength);
  // Group 0 holds all records whatever the index; the groups with a value of their own start at 1.
  EXPECT_EQ(buildGroups(source, INDEX_WORKSTATION)[0].entries.size(), g.inUse);
  std::vector<uint8_t> newest(g.recordLength);
  ASSERT_TRUE(sourceRecord(source, sourceSlotAt(g, g.inUse - 1), newest.data()));
  Filter filters[FILTER_KINDS];
  filters[FILTER_ENTRY].active = true;
  // There is just a lower bound. Entry numbers rise with age in a file that has not wrapped, so
  // starting at the newest one's number leaves that record alone.
  filters[FILTER_ENTRY].from = std::to_string(filterField(FILTER_ENTRY, newest.data()));
  DateStyle style;
  // filterCheck returns null when the text is in order and stores the number in fromValue, so it
  // has to run before the bounds are worked out.
  ASSERT_EQ(filterCheck(FILTER_ENTRY, &filters[FILTER_ENTRY].from, style, &filters[FILTER_ENTRY].fromValue), nullptr);
  std::vector<RecordGroup> all = buildGroups(source, INDEX_WORKSTATION);
  EXPECT_EQ(selectedSlots(all[0], g, filterBounds(source, filters)), std::vector<uint32_t>{g.inUse - 1});
  EXPECT_EQ(formatRow(newest.data(), g.recordLength, style).substr(59, 8), "0       ");
  sourceClose(&source);
  ASSERT_EQ(sourceOpenFile((ws.directory() + "/ORVLOG01.DAT").c_str(), &source, &verdict), 0u) << headerMessage(verdict);
  groups = buildGroups(source, INDEX_ORIGIN);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].label, "Non-CPRB records");
  // The one named group is as large as the group of all records, so no record in the log file came
  // from a request block.
  EXPECT_EQ(groups[1].entries.size(), groups[0].entries.size());
  sourceClose(&source);
}

TEST(PdtWithWriter, TheWriterEndsWhileTheLiveTraceIsShown) {
  TestWorkstation ws(workstationDescription({"ORVTRACW"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string ready = ws.directory() + "/display.ready";
  std::string out;
  // runInside blocks until the inner test is over, so the writer must be ended from a second
  // thread. The inner test creates the file once its answer to the question is armed. SIGKILL
  // leaves the writer no chance to say goodbye, so the display has to notice the end by itself.
  std::thread ender([&] {
    if (waitForFile(ready)) ws.killProgram("ORVTRACW", SIGKILL);
  });
  EXPECT_EQ(runInside(ws, "YesSavesThePoolBeforeItIsReleased", &out), 0) << out;
  EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
  ender.join();
  ws.stop();
}

TEST(PdtWithWriter, AWriterStartedWithoutTracePool) {
  TestWorkstation ws(workstationDescription({"ORVTRACW /T:NO"}));
  ASSERT_TRUE(ws.start()) << ws.output();
  std::string out;
  EXPECT_EQ(runInside(ws, "AWriterWithoutTracePoolAttachesNeither", &out), 0) << out;
  EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
  ws.stop();
}

}  // namespace
