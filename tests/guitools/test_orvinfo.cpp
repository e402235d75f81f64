// ORVINFO against a real HUB in the test program's own namespace: the not-loaded line without
// a question at start, the supervisor stopped and started again under a 2-second interval
// (the dialog layer's manual clock), the intervals' ticks and the ticks thrown away by a
// refresh by hand, the list's lines from the status entries (bounded by the area), and the
// first visible line kept. PNGs of the start-up box, the list, the not-loaded line, the question
// and the font chooser.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "guitools/dialogs/dialogs.h"
#include "guitools/help/helpseam.h"
#include "guitools/orvinfo/orvinfo.h"
#include "runtime/server_status.h"
#include "tests/guitools/cprbtest_support.h"

namespace {

const QString NOT_LOADED_LINE = " Supervisor not loaded. Select 'Options.Refresh now' to retry.";

// Answers every message box while it lives: its text is kept, the window may be flashed
// on the manual clock first, then the button is pressed.
struct BoxWatcher {
  QStringList texts;
  QMessageBox::StandardButton button = QMessageBox::No;
  uint32_t clockWhileShown = 0;
  QTimer timer;
  const char* screenshot = nullptr;
  BoxWatcher() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      texts << box->text();
      if (screenshot) saveScreenshot(box, screenshot);
      screenshot = nullptr;
      if (clockWhileShown) dlgAdvanceClock(clockWhileShown);
      box->button(button)->click();
    });
    timer.start(10);
  }
};

// Requests through the platform, counted by function.
std::map<std::string, int> asked;
uint16_t countingCall(CPRB* block, RequestControl* control) {
  ++asked[std::string{char(block->orvfunct >> 8), char(block->orvfunct & 0xFF)}];
  return RMTREQ32(block, control);
}

// Runs the program: the start-up box is answered OK, then inDialog runs in the status
// dialog, which is closed after it.
int runOrvinfo(std::function<void(OrvWindow)> inDialog, bool close = true, const char* startupShot = nullptr) {
  whenModal([startupShot](QWidget* startup) {
    if (startupShot) saveScreenshot(startup, startupShot);
    dlgSend(asWindow(startup), WM_COMMAND, makeWParam(IDOK, BN_CLICKED), 0);
  });
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, inDialog, close] {
    OrvWindow d = orvinfoDialog();
    if (!d || !asWidget(d)->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    inDialog(d);
    if (close) dlgSend(d, WM_COMMAND, CMD_EXIT, 0);
  });
  poll->start(10);
  return orvinfoMain();
}

QStringList listLines(OrvWindow d) {
  QStringList lines;
  for (int i = 0; i < dlgListCount(d, ID_LIST); ++i) lines << dlgListText(d, ID_LIST, i);
  return lines;
}

// Posted messages are delivered; what they start is done.
void settle() {
  for (int i = 0; i < 5; ++i) QTest::qWait(20);
}

bool waitForLine(OrvWindow d, const QString& start) {
  for (int i = 0; i < 500; ++i) {
    for (const QString& line : listLines(d))
      if (line.startsWith(start)) return true;
    QTest::qWait(10);
  }
  return false;
}

class Orvinfo : public ::testing::Test {
 protected:
  void SetUp() override {
    asked.clear();
    orvinfoSetRequestCall(countingCall);
    dlgUseManualClock(true);
  }
  void TearDown() override {
    orvinfoSetRequestCall(nullptr);
    dlgUseManualClock(false);
  }
};

// Not loaded at start: the line says so and nothing is asked, as the program never signed on.
TEST_F(Orvinfo, SupervisorNotLoadedAtStartShowsTheLineAndAsksNothing) {
  BoxWatcher boxes;
  EXPECT_EQ(runOrvinfo([&](OrvWindow d) {
              settle();
              EXPECT_EQ(listLines(d), QStringList{NOT_LOADED_LINE});
              EXPECT_EQ(dlgTitle(d), "ZAVEL for Windows NT - Server Status");
              EXPECT_TRUE(dlgMenuItemChecked(d, CMD_MANUAL));
              saveScreenshot(asWidget(d), "orvinfo_not_loaded");
              // A refresh by hand asks again, and still asks no question.
              dlgSend(d, WM_COMMAND, CMD_REFRESH, 0);
              settle();
              EXPECT_EQ(listLines(d), QStringList{NOT_LOADED_LINE});
            }),
            0);
  EXPECT_EQ(boxes.texts, QStringList{});
  EXPECT_GE(asked["IN"], 2);
  EXPECT_EQ(asked["II"], 0);
  EXPECT_EQ(asked["EJ"], 0);
}

// The supervisor stopped while the window refreshes every 2 seconds: one question, "No" keeps
// the window on the not-loaded line with manual refresh; after HUB is started again a refresh
// by hand lists the servers again.
TEST_F(Orvinfo, ASupervisorStoppedAndStartedAgainIsAskedAboutOnce) {
  TestWorkstation ws(tracedWorkstationDescription(), TestWorkstation::InThisNamespace{});
  ASSERT_TRUE(ws.start()) << ws.output();
  BoxWatcher boxes;
  boxes.clockWhileShown = 1700;  // the question flashes the window twice while it waits
  boxes.screenshot = "orvinfo_question";
  unsigned flashesBefore = orvinfoFlashCount();
  EXPECT_EQ(runOrvinfo([&](OrvWindow d) {
              ASSERT_TRUE(waitForLine(d, " Yes\tHUB     \tHUB     \t01\tLINUX\tON\t")) << listLines(d).join("|").toStdString();
              EXPECT_TRUE(waitForLine(d, " Yes\tORVECHO \tORVECHO \t01\tLINUX\tON\t"));
              saveScreenshot(asWidget(d), "orvinfo_list");
              dlgSend(d, WM_COMMAND, CMD_AUTO_2, 0);
              EXPECT_TRUE(dlgMenuItemChecked(d, CMD_AUTO_2));
              int lists = asked["II"];
              dlgAdvanceClock(2000);
              settle();
              EXPECT_EQ(asked["II"], lists + 1);

              EXPECT_EQ(ws.stop(), 0) << ws.output();
              dlgAdvanceClock(2000);
              settle();
              EXPECT_EQ(boxes.texts.size(), 1);
              EXPECT_EQ(listLines(d), QStringList{NOT_LOADED_LINE});
              EXPECT_TRUE(dlgMenuItemChecked(d, CMD_MANUAL));
              // No more ticks, no more questions.
              dlgAdvanceClock(10000);
              settle();
              EXPECT_EQ(boxes.texts.size(), 1);

              ASSERT_TRUE(ws.start()) << ws.output();
              dlgSend(d, WM_COMMAND, CMD_REFRESH, 0);
              settle();
              EXPECT_TRUE(waitForLine(d, " Yes\tHUB     \tHUB     \t01\tLINUX\tON\t")) << listLines(d).join("|").toStdString();
              EXPECT_TRUE(waitForLine(d, " Yes\tORVECHO "));
            }),
            0);
  ASSERT_EQ(boxes.texts.size(), 1);
  EXPECT_EQ(boxes.texts[0], "ZAVEL for Windows NT supervisor is not loaded!\n\nClose this application?");
  EXPECT_EQ(orvinfoFlashCount(), flashesBefore + 2);
  EXPECT_EQ(asked["EJ"], 1);
}

// "Auto refresh - 2 sec." refreshes at once and then every 2 seconds; ticks still queued when
// a refresh by hand comes are thrown away.
TEST_F(Orvinfo, TheIntervalRefreshesAtOnceAndEachPeriodAndAHandRefreshDropsQueuedTicks) {
  TestWorkstation ws(tracedWorkstationDescription(), TestWorkstation::InThisNamespace{});
  ASSERT_TRUE(ws.start()) << ws.output();
  BoxWatcher boxes;
  EXPECT_EQ(runOrvinfo([&](OrvWindow d) {
              ASSERT_TRUE(waitForLine(d, " Yes\tHUB     "));
              settle();
              int lists = asked["II"];
              dlgSend(d, WM_COMMAND, CMD_AUTO_2, 0);
              EXPECT_EQ(asked["II"], lists + 1);
              dlgAdvanceClock(1999);
              settle();
              EXPECT_EQ(asked["II"], lists + 1);
              dlgAdvanceClock(1);
              settle();
              EXPECT_EQ(asked["II"], lists + 2);
              dlgAdvanceClock(2000);
              settle();
              EXPECT_EQ(asked["II"], lists + 3);
              // Three ticks queued, then a refresh by hand before they are delivered.
              dlgAdvanceClock(6000);
              dlgSend(d, WM_COMMAND, CMD_REFRESH, 0);
              settle();
              EXPECT_EQ(asked["II"], lists + 4);
              // The hand refresh started the 2-second timer again.
              dlgAdvanceClock(2000);
              settle();
              EXPECT_EQ(asked["II"], lists + 5);
              dlgSend(d, WM_COMMAND, CMD_MANUAL, 0);
              dlgAdvanceClock(10000);
              settle();
              EXPECT_EQ(asked["II"], lists + 5);
            }),
            0);
  EXPECT_EQ(boxes.texts, QStringList{});
  EXPECT_EQ(ws.stop(), 0);
}

// Status entries as the supervisor writes them.
std::vector<uint8_t> entries(size_t count, char platform = '4', size_t areaSize = STATUS_AREA) {
  std::vector<uint8_t> area(areaSize, 0);
  for (size_t i = 0; i < count && (i + 1) * sizeof(ServerStatusEntry) <= areaSize; ++i) {
    ServerStatusEntry e{};
    e.kind = i % 2 ? 'L' : 'R';
    char name[24];
    std::snprintf(name, sizeof name, "SRV%05u", unsigned(i % 100000));
    std::memcpy(e.target, name, 8);
    std::memcpy(e.name, name, 8);
    std::memcpy(e.workstationId, "07", 2);
    e.platform = platform;
    e.state = i % 3 ? 1 : 0;
    e.processId = uint32_t(4000000 + i);
    std::memcpy(area.data() + i * sizeof e, &e, sizeof e);
  }
  return area;
}

// Each line's fields; an unknown system digit shows "???"; entries not in use are left out;
// the area bounds what is read, whatever the replied length says.
TEST(OrvinfoLines, LinesComeFromTheUsedEntriesWithinTheArea) {
  std::vector<uint8_t> one = entries(2);
  QStringList lines = statusLines(one.data(), 2 * sizeof(ServerStatusEntry));
  EXPECT_EQ(lines, (QStringList{" Yes\tSRV00000\tSRV00000\t07\tLINUX\tOFF\t4000000",
                                " No\tSRV00001\tSRV00001\t07\tLINUX\tON\t4000001"}));
  struct Platform {
    char digit;
    const char* name;
  };
  for (Platform p : {Platform{'4', "LINUX"}, Platform{'0', "DOS"}, Platform{'1', "OS/2"}, Platform{'2', "WIN"},
                     Platform{'3', "WIN NT"}, Platform{'5', "UNIX"}, Platform{'9', "???"}, Platform{'\0', "???"}}) {
    std::vector<uint8_t> area = entries(1, p.digit);
    EXPECT_EQ(statusLines(area.data(), sizeof(ServerStatusEntry)).value(0).section('\t', 4, 4), p.name) << p.digit;
  }
  struct Bound {
    size_t entries;
    size_t replied;
    qsizetype lines;
  };
  // The area holds 100 entries: a replied length past it, or one that ends inside an entry,
  // reads no more than the whole entries of the area.
  for (Bound b : {Bound{100, 2500, 100}, Bound{100, 60000, 100}, Bound{100, 2499, 99}, Bound{3, 60000, 3},
                  Bound{5, 3 * 25 + 7, 3}, Bound{0, 2500, 0}}) {
    std::vector<uint8_t> area = entries(b.entries);
    EXPECT_EQ(statusLines(area.data(), b.replied).size(), b.lines) << b.entries << " " << b.replied;
  }
  // An entry in the middle not in use is skipped.
  std::vector<uint8_t> gap = entries(3);
  gap[sizeof(ServerStatusEntry)] = 0;
  EXPECT_EQ(statusLines(gap.data(), 3 * sizeof(ServerStatusEntry)).size(), 2);
}

// The list made again keeps its first visible line: found again by its text, or the first
// line when it is gone; with 100 lines before, the same line number.
std::vector<uint8_t> fakeArea;
uint16_t fakeReply(CPRB* block, RequestControl*) {
  block->orvretcode = 0;
  if (block->orvrdatal >= fakeArea.size()) {
    std::memcpy(block->orvrdata, fakeArea.data(), fakeArea.size());
    block->orvreplddlen = uint16_t(fakeArea.size());
  }
  return 0;
}

TEST_F(Orvinfo, TheFirstVisibleLineIsKeptAcrossARefresh) {
  orvinfoSetRequestCall(fakeReply);
  fakeArea = entries(60);
  EXPECT_EQ(runOrvinfo([&](OrvWindow d) {
              ASSERT_TRUE(waitForLine(d, " Yes\tSRV00000"));
              settle();
              ASSERT_EQ(dlgListCount(d, ID_LIST), 60);
              dlgListSetTopIndex(d, ID_LIST, 30);
              ASSERT_EQ(dlgListTopIndex(d, ID_LIST), 30);
              // Five servers fewer at the front: line 30 is now line 25.
              fakeArea = entries(60);
              fakeArea.erase(fakeArea.begin(), fakeArea.begin() + 5 * sizeof(ServerStatusEntry));
              fakeArea.resize(STATUS_AREA, 0);
              QString top = dlgListText(d, ID_LIST, 30);
              dlgSend(d, WM_COMMAND, CMD_REFRESH, 0);
              EXPECT_EQ(dlgListTopIndex(d, ID_LIST), 25);
              EXPECT_EQ(dlgListText(d, ID_LIST, 25), top);
              // The line gone: the first line.
              fakeArea = entries(10);
              dlgSend(d, WM_COMMAND, CMD_REFRESH, 0);
              EXPECT_EQ(dlgListTopIndex(d, ID_LIST), 0);
              // A full list keeps the line number.
              fakeArea = entries(100);
              dlgSend(d, WM_COMMAND, CMD_REFRESH, 0);
              dlgListSetTopIndex(d, ID_LIST, 40);
              fakeArea = entries(100);
              fakeArea.erase(fakeArea.begin(), fakeArea.begin() + 3 * sizeof(ServerStatusEntry));
              fakeArea.resize(STATUS_AREA, 0);
              dlgSend(d, WM_COMMAND, CMD_REFRESH, 0);
              EXPECT_EQ(dlgListTopIndex(d, ID_LIST), 40);
            }),
            0);
}

// "Fonts..." offers 4 to 36 points; the chosen font shows the dialog again in it, listing
// the servers again.
TEST_F(Orvinfo, AChosenFontShowsTheDialogAgainInIt) {
  orvinfoSetRequestCall(fakeReply);
  fakeArea = entries(12);
  QStringList offered;
  QString note;
  QPointer<QWidget> first;
  OrvWindow again = nullptr;
  int againPoints = 0;
  QStringList againLines;
  EXPECT_EQ(runOrvinfo(
                [&](OrvWindow d) {
                  first = asWidget(d);
                  ASSERT_TRUE(waitForLine(d, " Yes\tSRV00000"));
                  whenModal([&](QWidget* chooser) {
                    auto* list = child<QListWidget>(chooser, "sizeList");
                    for (int i = 0; i < list->count(); ++i) offered << list->item(i)->text();
                    auto* size = child<QLineEdit>(chooser, "size");
                    size->selectAll();
                    QTest::keyClicks(size, "37");
                    QTest::mouseClick(child<QPushButton>(chooser, "ok"), Qt::LeftButton);
                    note = child<QLabel>(chooser, "note")->text();
                    saveScreenshot(chooser, "orvinfo_font_chooser");
                    list->setCurrentItem(list->findItems("14", Qt::MatchExactly).value(0));
                    QTest::mouseClick(child<QPushButton>(chooser, "ok"), Qt::LeftButton);
                  });
                  dlgSend(d, WM_COMMAND, CMD_FONTS, 0);
                  // The next showing, once it is up.
                  auto* poll = new QTimer;
                  QObject::connect(poll, &QTimer::timeout, [&, poll] {
                    OrvWindow now = orvinfoDialog();
                    // The first showing is gone once the next is made.
                    if (!now || first || !asWidget(now)->isVisible()) return;
                    poll->stop();
                    poll->deleteLater();
                    again = now;
                    againPoints = dlgFont(now).pointSize();
                    waitForLine(now, " Yes\tSRV00000");
                    againLines = listLines(now);
                    saveScreenshot(asWidget(now), "orvinfo_font");
                    dlgSend(now, WM_COMMAND, CMD_EXIT, 0);
                  });
                  poll->start(10);
                },
                false, "orvinfo_startup"),
            0);
  ASSERT_FALSE(offered.isEmpty());
  for (const QString& points : offered) {
    EXPECT_GE(points.toInt(), 4);
    EXPECT_LE(points.toInt(), 36);
  }
  EXPECT_EQ(offered.last(), "36");
  EXPECT_EQ(note, "Size must be between 4 and 36 points.");
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(againPoints, 14);
  EXPECT_EQ(againLines.size(), 12);
}

// Any other failure of the list is asked about with its code; Yes closes the program.
uint16_t listFails(CPRB* block, RequestControl*) {
  bool list = block->orvfunct == ORV_FUNCTION_CODE('I', 'I');
  ++asked[list ? "II" : block->orvfunct == ORV_FUNCTION_EJ ? "EJ" : "IN"];
  block->orvservrc = list ? 0x01005033 : 0;
  return list ? 0x5033 : 0;
}

TEST_F(Orvinfo, AnotherFailureIsAskedWithItsCodeAndYesCloses) {
  orvinfoSetRequestCall(listFails);
  BoxWatcher boxes;
  boxes.button = QMessageBox::Yes;
  whenModal([](QWidget* startup) { dlgSend(asWindow(startup), WM_COMMAND, makeWParam(IDOK, BN_CLICKED), 0); });
  // Should the window stay, the test closes it after a while and says so.
  bool closedByTest = false;
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, [&closedByTest] {
    if (!orvinfoDialog()) return;
    closedByTest = true;
    dlgSend(orvinfoDialog(), WM_COMMAND, CMD_EXIT, 0);
  });
  safety.start(5000);
  EXPECT_EQ(orvinfoMain(), 0);
  bool closedByItself = !closedByTest;
  EXPECT_TRUE(closedByItself);
  EXPECT_EQ(boxes.texts, QStringList{"ZAVEL for Windows NT supervisor error 0x5033\n\nClose this application?"});
  EXPECT_EQ(asked["EJ"], 1);  // it was signed on
}

// F1 asks the help seam for ORVINFO's page.
std::vector<HelpRequest> helpAsked;
bool recordHelp(const HelpRequest& r) {
  helpAsked.push_back(r);
  return true;
}

// F1 and the right button on the list both open the tool's help page through the seam, at
// the page's one context.
TEST_F(Orvinfo, F1AndTheRightButtonOpenTheToolsHelpPage) {
  orvinfoSetRequestCall(fakeReply);
  fakeArea = entries(1);
  struct Case {
    const char* name;
    std::function<void(QWidget*)> ask;
  };
  const Case cases[] = {
      {"F1", [](QWidget* list) { QTest::keyClick(list, Qt::Key_F1); }},
      {"the right button",
       [](QWidget* list) {
         QContextMenuEvent right(QContextMenuEvent::Mouse, QPoint(5, 5), list->mapToGlobal(QPoint(5, 5)));
         QApplication::sendEvent(list, &right);
       }},
  };
  std::string page = testReadFile(testProgram("help/ORVINFO.html"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helpAsked.clear();
    helpSetOpener(recordHelp);
    runOrvinfo([&c](OrvWindow d) {
      QApplication::setActiveWindow(asWidget(d));
      dlgSetFocus(d, ID_LIST);
      c.ask(asWidget(dlgItem(d, ID_LIST)));
    });
    helpSetOpener(nullptr);
    ASSERT_EQ(helpAsked.size(), 1u);
    EXPECT_EQ(helpAsked[0].tool, "ORVINFO");
    EXPECT_EQ(helpAsked[0].context, 0u);
    EXPECT_NE(helpAsked[0].url.find("/help/ORVINFO.html#0"), std::string::npos) << helpAsked[0].url;
  }
  EXPECT_NE(page.find("id=\"0\""), std::string::npos);
}

// The 10-second interval is the one at start; each interval item refreshes at once and then
// once each period, never before it is up.
TEST_F(Orvinfo, EachIntervalRefreshesOnItsPeriodAndTenSecondsIsTheDefault) {
  TestWorkstation ws(tracedWorkstationDescription(), TestWorkstation::InThisNamespace{});
  ASSERT_TRUE(ws.start()) << ws.output();
  BoxWatcher boxes;
  EXPECT_EQ(runOrvinfo([&](OrvWindow d) {
              ASSERT_TRUE(waitForLine(d, " Yes\tHUB     "));
              settle();
              EXPECT_TRUE(dlgMenuItemChecked(d, CMD_AUTO_10));
              for (int other : {CMD_MANUAL, CMD_AUTO_2, CMD_AUTO_5, CMD_AUTO_30}) EXPECT_FALSE(dlgMenuItemChecked(d, other)) << other;
              int lists = asked["II"];
              dlgAdvanceClock(9999);
              settle();
              EXPECT_EQ(asked["II"], lists) << "the default's tick came early";
              dlgAdvanceClock(1);
              settle();
              EXPECT_EQ(asked["II"], lists + 1) << "no tick of the default 10 s";
              struct Case {
                int command;
                uint32_t period;
              };
              for (Case c : {Case{CMD_AUTO_5, 5000}, Case{CMD_AUTO_10, 10000}, Case{CMD_AUTO_30, 30000}}) {
                SCOPED_TRACE(c.period);
                lists = asked["II"];
                dlgSend(d, WM_COMMAND, c.command, 0);
                EXPECT_TRUE(dlgMenuItemChecked(d, c.command));
                EXPECT_EQ(asked["II"], lists + 1) << "at once";
                for (int period = 1; period <= 2; ++period) {
                  dlgAdvanceClock(c.period - 1);
                  settle();
                  EXPECT_EQ(asked["II"], lists + period);
                  dlgAdvanceClock(1);
                  settle();
                  EXPECT_EQ(asked["II"], lists + period + 1);
                }
              }
            }),
            0);
  EXPECT_EQ(boxes.texts, QStringList{});
  EXPECT_EQ(ws.stop(), 0);
}

// Each column of the list begins under its heading: the tab stops come from the headings'
// edges, in the dialog's own font and again in a chosen one.
TEST_F(Orvinfo, TheColumnsBeginUnderTheirHeadings) {
  orvinfoSetRequestCall(fakeReply);
  fakeArea = entries(3);
  auto check = [](OrvWindow d) {
    QWidget* dialog = asWidget(d);
    auto* list = qobject_cast<QListWidget*>(asWidget(dlgItem(d, ID_LIST)));
    ASSERT_NE(list, nullptr);
    ASSERT_GT(list->count(), 0);
    std::vector<int> stops = dlgListTabStopPixels(d, ID_LIST);
    ASSERT_EQ(stops.size(), size_t(ID_HEADING_LAST - ID_HEADING_FIRST));
    int textStart = list->viewport()->mapTo(dialog, list->visualItemRect(list->item(0)).topLeft()).x() + 2;
    int character = QFontMetrics(dlgFont(d)).averageCharWidth();
    for (int i = 0; i < int(stops.size()); ++i) {
      int heading = asWidget(dlgItem(d, ID_HEADING_FIRST + 1 + i))->mapTo(dialog, QPoint(0, 0)).x();
      int column = textStart + stops[size_t(i)];
      EXPECT_GE(column, heading) << "column " << i + 1;
      EXPECT_LE(column, heading + character) << "column " << i + 1;
    }
  };
  QPointer<QWidget> first;
  EXPECT_EQ(runOrvinfo(
                [&](OrvWindow d) {
                  first = asWidget(d);
                  ASSERT_TRUE(waitForLine(d, " Yes\tSRV00000"));
                  check(d);
                  whenModal([](QWidget* chooser) {
                    auto* list = child<QListWidget>(chooser, "sizeList");
                    list->setCurrentItem(list->findItems("20", Qt::MatchExactly).value(0));
                    QTest::mouseClick(child<QPushButton>(chooser, "ok"), Qt::LeftButton);
                  });
                  dlgSend(d, WM_COMMAND, CMD_FONTS, 0);
                  auto* poll = new QTimer;
                  QObject::connect(poll, &QTimer::timeout, [&, poll] {
                    OrvWindow now = orvinfoDialog();
                    if (!now || first || !asWidget(now)->isVisible()) return;
                    poll->stop();
                    poll->deleteLater();
                    waitForLine(now, " Yes\tSRV00000");
                    EXPECT_EQ(dlgFont(now).pointSize(), 20);
                    check(now);
                    dlgSend(now, WM_COMMAND, CMD_EXIT, 0);
                  });
                  poll->start(10);
                },
                false),
            0);
}

// A refresh timer the system refuses: the warning, flashing the window once a second while
// it is shown, and the program ends.
TEST_F(Orvinfo, ARefusedRefreshTimerIsWarnedAboutAndEndsTheProgram) {
  orvinfoSetRequestCall(fakeReply);
  fakeArea = entries(2);
  BoxWatcher boxes;
  boxes.button = QMessageBox::Ok;
  boxes.clockWhileShown = 2500;
  boxes.screenshot = "orvinfo_no_timer";
  unsigned flashesBefore = orvinfoFlashCount();
  whenModal([](QWidget* startup) {
    dlgRefuseNextTimers(1);  // the first list's refresh timer
    dlgSend(asWindow(startup), WM_COMMAND, makeWParam(IDOK, BN_CLICKED), 0);
  });
  bool closedByTest = false;
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, [&closedByTest] {
    if (!orvinfoDialog()) return;
    closedByTest = true;
    dlgSend(orvinfoDialog(), WM_COMMAND, CMD_EXIT, 0);
  });
  safety.start(5000);
  EXPECT_EQ(orvinfoMain(), 0);
  dlgRefuseNextTimers(0);
  EXPECT_FALSE(closedByTest);
  EXPECT_EQ(boxes.texts, QStringList{"Unable to create refresh timer - closing application "});
  EXPECT_EQ(orvinfoFlashCount(), flashesBefore + 2);
}

}  // namespace
