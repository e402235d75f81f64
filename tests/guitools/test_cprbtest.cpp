// CPRBTEST against a real HUB with the echo server, in the test program's own namespace: the
// function code in its three forms as the platform's request trace shows it, the two lines
// of each return code ("OK", "L1" for a missing server, "L5" for a killed one), the refusals
// of the fields, "Rep -> Req", the three views, the host code page and the -z: argument,
// replies that claim more than their areas, and the help seam. PNGs of the main window and
// of the request dialog in each view.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <functional>
#include <signal.h>

#include <gtest/gtest.h>

#include "guitools/cprbtest/cprbfields.h"
#include "guitools/cprbtest/cprbtest.h"
#include "guitools/codepage/pccodepage.h"
#include "guitools/databox/databox.h"
#include "guitools/help/helpseam.h"
#include "host/registry.h"
#include "tests/guitools/cprbtest_support.h"

namespace {

// Runs the program with args: the start-up box is answered OK, then inMain runs with the
// main window, which is closed after it. The program's exit code.
int runCprbtest(std::vector<std::string> args, std::function<void(OrvWindow)> inMain) {
  whenModal([](QWidget* startup) { dlgSend(asWindow(startup), WM_COMMAND, makeWParam(IDOK, BN_CLICKED), 0); });
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, inMain] {
    OrvWindow main = cprbtestMainWindow();
    if (!main || !asWidget(main)->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    inMain(main);
    dlgSend(main, WM_COMMAND, CMD_EXIT, 0);
  });
  poll->start(10);
  std::vector<std::string> store = {"CPRBTEST"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  return cprbtestMain(int(store.size()), argv.data());
}

// Focus moves (and the lengths' kill-focus) happen only within the active window; the
// offscreen platform gives none back when a message box closes.
void activate(OrvWindow d) {
  QApplication::processEvents();
  QApplication::setActiveWindow(asWidget(d));
  EXPECT_TRUE(asWidget(d)->isActiveWindow());
}

// Opens the request dialog from the main window's menu and runs body in it.
void inRequestDialog(OrvWindow main, std::function<void(OrvWindow)> body) {
  whenModal([body](QWidget* w) {
    activate(asWindow(w));
    body(asWindow(w));
    dlgEnd(asWindow(w), 0);
  });
  dlgSend(main, WM_COMMAND, CMD_SEND_CPRBS, 0);
}

void runInRequestDialog(std::function<void(OrvWindow)> body) {
  EXPECT_EQ(runCprbtest({}, [body](OrvWindow main) { inRequestDialog(main, body); }), 0);
}

void setFields(OrvWindow d, const char* server, const char* function, int replyParm = 26, int replyData = 0) {
  dlgSetItemText(d, ID_SERVER, server);
  dlgSetItemText(d, ID_FUNCTION, function);
  dlgSetItemText(d, ID_TIMEOUT, "0");
  dlgSetItemText(d, ID_REQUEST_PARM_LENGTH, "26");
  dlgSetItemText(d, ID_REQUEST_DATA_LENGTH, "0");
  dlgSetItemText(d, ID_REPLY_PARM_LENGTH, QString::number(replyParm));
  dlgSetItemText(d, ID_REPLY_DATA_LENGTH, QString::number(replyData));
}

void send(OrvWindow d) { dlgSend(d, WM_COMMAND, makeWParam(ID_SEND, BN_CLICKED), 0); }

// A program signs on ("IN" to "HUB") before the platform takes its other requests.
void signOn(OrvWindow d) {
  setFields(d, "HUB", "IN");
  send(d);
  EXPECT_EQ(dlgItemText(d, ID_ROUTER_RC).toStdString(), "OK\n0x00000000");
}

std::string boxBytes(OrvWindow d, int id) {
  std::string bytes(AREA_SIZE, '\0');
  auto n = dlgSendItemMessage(d, id, DATABOX_GET_DATA, AREA_SIZE, intptr_t(bytes.data()));
  bytes.resize(size_t(n));
  return bytes;
}

Databox* box(OrvWindow d, int id) { return dynamic_cast<Databox*>(asWidget(dlgItem(d, id))); }

void setPcCodePage(const char* page) {
  hostRegCreateKey("HKEY_LOCAL_MACHINE", CODE_PAGE_KEY);
  if (page)
    hostRegSetValue("HKEY_LOCAL_MACHINE", CODE_PAGE_KEY, "ACP", HOST_REG_SZ, page, uint32_t(std::strlen(page) + 1));
  else
    hostRegDeleteValue("HKEY_LOCAL_MACHINE", CODE_PAGE_KEY, "ACP");
}

std::vector<HelpRequest> helpAsked;
bool recordHelp(const HelpRequest& r) {
  helpAsked.push_back(r);
  return true;
}

class Cprbtest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ws = new TestWorkstation(tracedWorkstationDescription(), TestWorkstation::InThisNamespace{});
    ASSERT_TRUE(ws->start()) << ws->output();
  }
  static void TearDownTestSuite() {
    delete ws;
    ws = nullptr;
  }
  static TestWorkstation* ws;
};
TestWorkstation* Cprbtest::ws = nullptr;

// The Part's function forms, each read back from the request trace: the code that went out.
TEST_F(Cprbtest, TheFunctionFieldsFormsSendTheirCode) {
  struct Case {
    const char* server;
    const char* function;
    const char* traced;      // the code's two characters in the trace
    const char* tracedName;  // the server as traced
    const char* routerCode;  // the two lines of 254
  };
  const Case cases[] = {
      {"HUB", "IN", "IN", "HUB", "OK\n0x00000000"},
      {"ORVECHO", "0x5A34", "Z4", "ORVECHO", "OK\n0x00000000"},
      {"ORVECHO", "5A34", "Z4", "ORVECHO", "OK\n0x00000000"},
      {"ORVECHO", "0X4543", "EC", "ORVECHO", "OK\n0x00000000"},
      {"NOSUCH", "EC", "EC", "NOSUCH", "L1\n0x01004C31"},
  };
  runInRequestDialog([&](OrvWindow d) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.server) + " " + c.function);
      int before = countTraced(*ws, c.traced, c.tracedName);
      setFields(d, c.server, c.function);
      send(d);
      EXPECT_EQ(dlgItemText(d, ID_ROUTER_RC), c.routerCode);
      EXPECT_EQ(dlgItemText(d, ID_SERVER_RC), "OK\n0x00000000");
      EXPECT_EQ(dlgFocusId(d), ID_FUNCTION);
      int after = before;
      for (int i = 0; i < 100 && after == before; ++i) {
        QTest::qWait(20);
        after = countTraced(*ws, c.traced, c.tracedName);
      }
      std::string seen;
      for (const TracedRequest& r : tracedRequests(*ws))
        if (r.function == c.traced) seen += r.component + " " + r.function + " " + std::to_string(r.point) + " " + r.server + "\n";
      EXPECT_GT(after, before) << seen;
    }
  });
}

// The Part's edge cases, one row each, in the program as it is started: what went out is read
// from HUB's request trace (function code and the server's 8 characters), the return codes
// and code pages from the dialog. The last row kills the echo server first.
TEST_F(Cprbtest, ThePartsEdgeCases) {
  struct Case {
    const char* name;
    const char* pcPage;
    std::vector<std::string> args;
    const char* server;    // nullptr: nothing is sent
    const char* function;
    const char* traced;    // the code's two characters in the trace
    uint16_t code;         // the same code as a number
    const char* tracedServer;
    const char* routerCode;
    const char* typedDataLength;  // typed into Request Data Length, or nullptr
    const char* message;          // the box it gives
    const char* hostPage;
    bool killEcho;
  };
  const Case cases[] = {
      {"IN to HUB", "1252", {}, "HUB", "IN", "IN", 0x494E, "HUB     ", "OK\n0x00000000", nullptr, "", "500", false},
      {"0x5A34", "1252", {}, "ORVECHO", "0x5A34", "Z4", 0x5A34, "ORVECHO ", "OK\n0x00000000", nullptr, "", "500", false},
      {"5A34", "1252", {}, "ORVECHO", "5A34", "Z4", 0x5A34, "ORVECHO ", "OK\n0x00000000", nullptr, "", "500", false},
      {"-z:1388 on 936", "936", {"-z:1388"}, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, "", "1388", false},
      {"Request Data Length 5000", "1252", {}, nullptr, nullptr, nullptr, 0, nullptr, nullptr, "5000",
       "Length value too large", "500", false},
      {"a killed server", "1252", {}, "ORVECHO", "EC", "EC", 0x4543, "ORVECHO ", "L5\n0x01004C35", nullptr, "", "500", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setPcCodePage(c.pcPage);
    if (c.killEcho) {
      ASSERT_EQ(ws->killProgram("orvecho", SIGKILL), 1);
      ASSERT_TRUE(ws->waitForOutput("orvecho ended")) << ws->output();
    }
    EXPECT_EQ(runCprbtest(c.args,
                          [&](OrvWindow main) {
                            inRequestDialog(main, [&](OrvWindow d) {
                              EXPECT_EQ(dlgItemText(d, ID_PC_CODE_PAGE), c.pcPage);
                              EXPECT_EQ(dlgItemText(d, ID_HOST_CODE_PAGE), c.hostPage);
                              EXPECT_EQ(box(d, ID_REQUEST_DATA)->model().hostCodePage(), uint32_t(std::stoul(c.hostPage)));
                              if (c.typedDataLength) {
                                QString said;
                                answerNextBox(&said);
                                dlgSetItemText(d, ID_REQUEST_DATA_LENGTH, c.typedDataLength);
                                EXPECT_EQ(said, c.message);
                                EXPECT_EQ(dlgItemText(d, ID_REQUEST_DATA_LENGTH), "0");
                              }
                              if (!c.server) return;
                              if (std::string(c.function) != "IN") signOn(d);
                              auto sent = [&] {
                                int n = 0;
                                for (const TracedRequest& r : tracedRequests(*ws))
                                  if (r.point == 1 && r.function == c.traced && r.serverField == c.tracedServer) ++n;
                                return n;
                              };
                              int before = sent();
                              setFields(d, c.server, c.function);
                              send(d);
                              EXPECT_EQ(dlgItemText(d, ID_ROUTER_RC), c.routerCode);
                              int after = before;
                              for (int i = 0; i < 100 && after == before; ++i) {
                                QTest::qWait(20);
                                after = sent();
                              }
                              EXPECT_GT(after, before) << "the code as traced";
                              EXPECT_EQ(uint16_t(uint8_t(c.traced[0]) << 8 | uint8_t(c.traced[1])), c.code);
                            });
                          }),
              0);
  }
  setPcCodePage(nullptr);
}

// Every refusal beeps, says why in a box with the program's title and puts the focus into
// its field; nothing is sent.
TEST_F(Cprbtest, FieldsThatCannotBeSentAreRefusedWithThePartsMessage) {
  struct Case {
    int field;
    const char* text;
    const char* message;
    const char* left;  // what the field holds afterwards
  };
  const Case cases[] = {
      {ID_SERVER, "        ", "Required field has not been completed", "        "},
      {ID_FUNCTION, "5Z34", "Required field has not been completed", ""},
      {ID_FUNCTION, "0x5A3", "Required field has not been completed", ""},
      {ID_FUNCTION, "I", "Required field has not been completed", ""},
      {ID_FUNCTION, "  ", "Required field has not been completed", ""},
      {ID_FUNCTION, "0y5A34", "Required field has not been completed", ""},
      {ID_TIMEOUT, "40000", "Required field has not been completed", "40000"},
      {ID_REQUEST_PARM_LENGTH, "abc", "Length value invalid", "abc"},
      {ID_REPLY_DATA_LENGTH, "", "Length value invalid", ""},
      {ID_REPLY_PARM_LENGTH, "12x", "Length value invalid", "12x"},
  };
  runInRequestDialog([&](OrvWindow d) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text));
      setFields(d, "ORVECHO", "EC");
      dlgSetItemText(d, c.field, c.text);
      int before = countTraced(*ws, "EC", "ORVECHO");
      unsigned beeps = guiBeepCount();
      QString said;
      answerNextBox(&said);
      send(d);
      EXPECT_EQ(said, c.message);
      EXPECT_EQ(guiBeepCount(), beeps + 1);
      EXPECT_EQ(dlgFocusId(d), c.field);
      EXPECT_EQ(dlgItemText(d, c.field), c.left);
      EXPECT_EQ(countTraced(*ws, "EC", "ORVECHO"), before);
    }
    // The server field holds 8 characters at most: a longer name is cut as it is put in.
    dlgSetItemText(d, ID_SERVER, "ORVECHO12");
    EXPECT_EQ(dlgItemText(d, ID_SERVER), "ORVECHO1");
  });
}

// A length of 4,097 or more is refused as it is typed, and the field keeps its last value;
// a request length that is left changed becomes its control's capacity.
TEST_F(Cprbtest, LengthsTooLargeAreRefusedAsTheyAreTyped) {
  runInRequestDialog([&](OrvWindow d) {
    struct Case {
      int field;
      const char* typed;
      const char* message;  // "" when accepted
      const char* left;
    };
    const Case cases[] = {
        {ID_REQUEST_DATA_LENGTH, "5000", "Length value too large", "0"},
        {ID_REQUEST_PARM_LENGTH, "4097", "Length value too large", "26"},
        {ID_REPLY_DATA_LENGTH, "99999999999999999999", "Length value too large", "0"},
        {ID_REPLY_PARM_LENGTH, "4096", "", "4096"},
        {ID_REQUEST_DATA_LENGTH, "7", "", "7"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.typed);
      QString said;
      if (*c.message) answerNextBox(&said, QMessageBox::Ok, c.field == ID_REQUEST_DATA_LENGTH ? "cprbtest_length_refused" : nullptr);
      dlgSetItemText(d, c.field, c.typed);  // as a paste changes it: at once
      EXPECT_EQ(said, c.message);
      EXPECT_EQ(dlgItemText(d, c.field), c.left);
    }
    // Typed key by key, the fourth digit is refused and the field keeps the first three.
    QString said;
    answerNextBox(&said);
    auto* edit = asWidget(dlgItem(d, ID_REQUEST_DATA_LENGTH));
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, "5000");
    EXPECT_EQ(said, "Length value too large");
    EXPECT_EQ(dlgFocusId(d), ID_REQUEST_DATA_LENGTH);
    EXPECT_EQ(dlgItemText(d, ID_REQUEST_DATA_LENGTH), "500");
    dlgSetItemText(d, ID_REQUEST_DATA_LENGTH, "7");
    // Leaving the request data length gives its control 7 bytes (blanks).
    activate(d);
    dlgSetFocus(d, ID_SERVER);
    EXPECT_EQ(box(d, ID_REQUEST_DATA)->model().capacity(), 7u);
    EXPECT_EQ(boxBytes(d, ID_REQUEST_DATA), std::string(7, ' '));
  });
}

// What the echo server answers comes back in the reply areas and, with "Rep -> Req", in the
// request data; the three views show all four areas.
TEST_F(Cprbtest, AnEchoComesBackAndRepToReqCopiesIt) {
  runInRequestDialog([&](OrvWindow d) {
    EXPECT_FALSE(dlgIsEnabled(d, ID_REPLY_TO_REQUEST));
    EXPECT_EQ(box(d, ID_REQUEST_PARM)->title(), "Request Parameter Area");
    EXPECT_EQ(box(d, ID_REPLY_DATA)->title(), "Reply Data Area");
    EXPECT_EQ(dlgItemText(d, ID_PC_CODE_PAGE), "1252");
    EXPECT_EQ(dlgItemText(d, ID_HOST_CODE_PAGE), "500");
    signOn(d);
    setFields(d, "ORVECHO", "EC", 26, 64);
    activate(d);
    dlgSetItemText(d, ID_REQUEST_DATA_LENGTH, "11");
    dlgSetFocus(d, ID_REQUEST_DATA_LENGTH);
    auto* data = box(d, ID_REQUEST_DATA);
    data->setFocus();
    QTest::keyClicks(data, "teller 0042");
    auto* parm = box(d, ID_REQUEST_PARM);
    parm->setFocus();
    QTest::keyClicks(parm, "DEPOSIT");
    send(d);
    EXPECT_EQ(dlgItemText(d, ID_ROUTER_RC), "OK\n0x00000000");
    EXPECT_EQ(dlgItemText(d, ID_PC_ID), "01");
    EXPECT_EQ(dlgItemText(d, ID_REPLIED_PARM), "26");
    EXPECT_EQ(dlgItemText(d, ID_REPLIED_DATA), "11");
    EXPECT_EQ(boxBytes(d, ID_REPLY_DATA), "teller 0042");
    EXPECT_EQ(boxBytes(d, ID_REPLY_PARM), "DEPOSIT" + std::string(19, ' '));
    QRegularExpression elapsed("^\\d\\d' \\d\\d\\.\\d\\d\"$");
    EXPECT_TRUE(elapsed.match(dlgItemText(d, ID_ELAPSED)).hasMatch()) << dlgItemText(d, ID_ELAPSED).toStdString();
    saveScreenshot(asWidget(d), "cprbtest_request_ascii");

    // The request data emptied, then filled again from the reply.
    dlgSetItemText(d, ID_REQUEST_DATA_LENGTH, "0");
    dlgSetFocus(d, ID_REQUEST_DATA_LENGTH);
    dlgSetFocus(d, ID_SERVER);
    EXPECT_EQ(boxBytes(d, ID_REQUEST_DATA), "");
    ASSERT_TRUE(dlgIsEnabled(d, ID_REPLY_TO_REQUEST));
    dlgSend(d, WM_COMMAND, makeWParam(ID_REPLY_TO_REQUEST, BN_CLICKED), 0);
    EXPECT_EQ(boxBytes(d, ID_REQUEST_DATA), "teller 0042");
    EXPECT_EQ(dlgItemText(d, ID_REQUEST_DATA_LENGTH), "11");

    struct View {
      int radio;
      int view;
      const char* png;
    };
    for (View v : {View{ID_HEX, VIEW_HEX, "cprbtest_request_hex"}, View{ID_EBCDIC, VIEW_EBCDIC, "cprbtest_request_ebcdic"},
                   View{ID_ASCII, VIEW_ASCII, nullptr}}) {
      QTest::mouseClick(asWidget(dlgItem(d, v.radio)), Qt::LeftButton);
      for (int id : {ID_REQUEST_PARM, ID_REQUEST_DATA, ID_REPLY_PARM, ID_REPLY_DATA}) {
        EXPECT_EQ(box(d, id)->model().view(), v.view) << id;
        EXPECT_EQ(box(d, id)->model().hostCodePage(), 500u);
      }
      if (v.png) saveScreenshot(asWidget(d), v.png);
    }
    EXPECT_EQ(box(d, ID_REPLY_DATA)->model().text(), u"teller 0042");
  });
}

// A reply that claims more bytes than its area holds shows the area's bytes only, and the
// claimed lengths as they were replied.
uint16_t claimTooMuch(CPRB* block, RequestControl*) {
  std::memset(block->orvrparm, 'P', block->orvrparml);
  std::memset(block->orvrdata, 'D', block->orvrdatal);
  block->orvrepldplen = 5000;
  block->orvreplddlen = 60000;
  block->orvretcode = 0;
  return 0;
}

TEST_F(Cprbtest, ARepliedLengthLargerThanItsAreaShowsTheAreaOnly) {
  cprbtestSetRequestCall(claimTooMuch);
  runInRequestDialog([&](OrvWindow d) {
    setFields(d, "ORVECHO", "EC", 20, 30);
    send(d);
    EXPECT_EQ(dlgItemText(d, ID_REPLIED_PARM), "5000");
    EXPECT_EQ(dlgItemText(d, ID_REPLIED_DATA), "60000");
    EXPECT_EQ(boxBytes(d, ID_REPLY_PARM), std::string(20, 'P'));
    EXPECT_EQ(boxBytes(d, ID_REPLY_DATA), std::string(30, 'D'));
  });
  cprbtestSetRequestCall(nullptr);
  EXPECT_EQ(shownReplyLength(5000, 20), 20);
  EXPECT_EQ(shownReplyLength(60000, 4096), 4096);
  EXPECT_EQ(shownReplyLength(7, 4096), 7);
}

// The host code page of the PC code page, and the -z: argument where the PC code page is 936;
// the two menu items are there only then.
TEST_F(Cprbtest, TheHostCodePageFollowsThePcCodePageAndTheZArgument) {
  struct Case {
    const char* pcPage;
    std::vector<std::string> args;
    const char* host;
    bool menuItems;
  };
  const Case cases[] = {
      {"936", {"-z:1388"}, "1388", true}, {"936", {"/Z:1388"}, "1388", true}, {"936", {"-z:77"}, "935", true},
      {"936", {}, "935", true},           {"949", {}, "933", false},          {"950", {}, "937", false},
      {"1252", {"-z:1388"}, "500", false}, {"1254", {}, "500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pcPage) + (c.args.empty() ? "" : " " + c.args[0]));
    setPcCodePage(c.pcPage);
    EXPECT_EQ(runCprbtest(c.args,
                          [&](OrvWindow main) {
                            EXPECT_EQ(dlgHasMenuItem(main, CMD_HOST_935), c.menuItems);
                            EXPECT_EQ(dlgHasMenuItem(main, CMD_HOST_1388), c.menuItems);
                            if (c.menuItems) {
                              EXPECT_EQ(dlgMenuItemChecked(main, CMD_HOST_1388), std::string(c.host) == "1388");
                            }
                            inRequestDialog(main, [&](OrvWindow d) {
                              EXPECT_EQ(dlgItemText(d, ID_PC_CODE_PAGE), c.pcPage);
                              EXPECT_EQ(dlgItemText(d, ID_HOST_CODE_PAGE), c.host);
                              EXPECT_EQ(box(d, ID_REQUEST_DATA)->model().hostCodePage(), uint32_t(std::stoul(c.host)));
                            });
                          }),
              0);
  }
  // The menu's choice reaches the next request dialog.
  setPcCodePage("936");
  runCprbtest({}, [](OrvWindow main) {
    dlgSend(main, WM_COMMAND, CMD_HOST_1388, 0);
    EXPECT_TRUE(dlgMenuItemChecked(main, CMD_HOST_1388));
    EXPECT_FALSE(dlgMenuItemChecked(main, CMD_HOST_935));
    inRequestDialog(main, [](OrvWindow d) { EXPECT_EQ(dlgItemText(d, ID_HOST_CODE_PAGE), "1388"); });
  });
  setPcCodePage(nullptr);
}

// F1 on a control, the right button on it, the Help button and the menu's Contents ask the
// help seam for CPRBTEST's page at the control's context; the page has that anchor.
TEST_F(Cprbtest, HelpGoesThroughTheSeamToTheToolsPage) {
  helpAsked.clear();
  helpSetOpener(recordHelp);
  runCprbtest({}, [](OrvWindow main) {
    saveScreenshot(asWidget(main), "cprbtest_main");
    dlgSend(main, WM_COMMAND, CMD_CONTENTS, 0);
    inRequestDialog(main, [](OrvWindow d) {
      dlgSetFocus(d, ID_FUNCTION);
      QTest::keyClick(asWidget(dlgItem(d, ID_FUNCTION)), Qt::Key_F1);
      QWidget* data = asWidget(dlgItem(d, ID_REQUEST_DATA));
      QContextMenuEvent right(QContextMenuEvent::Mouse, QPoint(5, 5), data->mapToGlobal(QPoint(5, 5)));
      QApplication::sendEvent(data, &right);
      dlgSend(d, WM_COMMAND, makeWParam(ID_HELP, BN_CLICKED), 0);
    });
  });
  helpSetOpener(nullptr);
  ASSERT_EQ(helpAsked.size(), 4u);
  const uint32_t contexts[] = {0, ID_FUNCTION, ID_REQUEST_DATA, 0};
  std::string page = testReadFile(testProgram("help/CPRBTEST.html"));
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(helpAsked[i].tool, "CPRBTEST");
    EXPECT_EQ(helpAsked[i].context, contexts[i]);
    EXPECT_NE(helpAsked[i].url.find("/help/CPRBTEST.html#" + std::to_string(contexts[i])), std::string::npos);
    EXPECT_NE(page.find("id=\"" + std::to_string(contexts[i]) + "\""), std::string::npos) << contexts[i];
  }
}

// "Fonts..." offers 6 to 24 points; the request dialog then opens in the chosen font.
TEST_F(Cprbtest, TheChosenFontIsTheRequestDialogsFont) {
  QStringList offered;
  QString note;
  int points = 0;
  runCprbtest({}, [&](OrvWindow main) {
    whenModal([&](QWidget* chooser) {
      auto* list = child<QListWidget>(chooser, "sizeList");
      for (int i = 0; i < list->count(); ++i) offered << list->item(i)->text();
      auto* size = child<QLineEdit>(chooser, "size");
      size->selectAll();
      QTest::keyClicks(size, "26");
      QTest::mouseClick(child<QPushButton>(chooser, "ok"), Qt::LeftButton);
      note = child<QLabel>(chooser, "note")->text();
      saveScreenshot(chooser, "cprbtest_font_chooser");
      list->setCurrentItem(list->findItems("12", Qt::MatchExactly).value(0));
      QTest::mouseClick(child<QPushButton>(chooser, "ok"), Qt::LeftButton);
    });
    dlgSend(main, WM_COMMAND, CMD_FONTS, 0);
    inRequestDialog(main, [&](OrvWindow d) { points = dlgFont(d).pointSize(); });
  });
  ASSERT_FALSE(offered.isEmpty());
  for (const QString& p : offered) {
    EXPECT_GE(p.toInt(), 6);
    EXPECT_LE(p.toInt(), 24);
  }
  EXPECT_EQ(offered.first(), "6");
  EXPECT_EQ(offered.last(), "24");
  EXPECT_EQ(note, "Size must be between 6 and 24 points.");
  EXPECT_EQ(points, 12);
}

// The fields' readings on their own: every form the Part names, and what is refused.
TEST(CprbFields, FunctionLengthNameAndShownTexts) {
  struct Function {
    const char* text;
    bool ok;
    uint16_t code;
  };
  for (Function f : {Function{"IN", true, 0x494E}, Function{"5A34", true, 0x5A34}, Function{"0x5A34", true, 0x5A34},
                     Function{"0XffFF", true, 0xFFFF}, Function{" A", true, 0x2041}, Function{"  ", false, 0},
                     Function{"5Z34", false, 0}, Function{"0x5Z34", false, 0}, Function{"-001", false, 0},
                     Function{"1x5A34", false, 0}, Function{"", false, 0}, Function{"ABC", false, 0},
                     Function{"0x5A345", false, 0}}) {
    uint16_t code = 0;
    EXPECT_EQ(parseFunctionField(f.text, &code), f.ok) << f.text;
    if (f.ok) {
      EXPECT_EQ(code, f.code) << f.text;
    }
  }
  struct Length {
    const char* text;
    LengthCheck check;
    uint16_t value;
  };
  for (Length l : {Length{"0", LengthCheck::Ok, 0}, Length{" 4096 ", LengthCheck::Ok, 4096},
                   Length{"4097", LengthCheck::TooLarge, 0}, Length{"5000", LengthCheck::TooLarge, 0},
                   Length{"184467440737095516160", LengthCheck::TooLarge, 0}, Length{"", LengthCheck::Invalid, 0},
                   Length{"-1", LengthCheck::Invalid, 0}, Length{"1 2", LengthCheck::Invalid, 0}}) {
    uint16_t value = 0;
    EXPECT_EQ(checkLength(l.text, &value), l.check) << l.text;
    if (l.check == LengthCheck::Ok) {
      EXPECT_EQ(value, l.value) << l.text;
    }
  }
  char name[8];
  EXPECT_TRUE(serverNameField("HUB", name));
  EXPECT_EQ(std::string(name, 8), "HUB     ");
  EXPECT_FALSE(serverNameField("ORVECHO12", name));
  EXPECT_FALSE(serverNameField("   ", name));
  EXPECT_EQ(elapsedText(0), "00' 00.00\"");
  EXPECT_EQ(elapsedText(83456), "01' 23.45\"");
  EXPECT_EQ(returnCodeText(0x01004C35).toStdString(), "L5\n0x01004C35");
  EXPECT_EQ(returnCodeText(0).toStdString(), "OK\n0x00000000");
  EXPECT_EQ(returnCodeText(0x01000402).toStdString(), "402\n0x01000402");
  EXPECT_EQ(returnCodeText(0x00004C35).toStdString(), "4C35\n0x00004C35");  // no platform prefix
  EXPECT_EQ(returnCodeText(0x01002A2A).toStdString(), "2A2A\n0x01002A2A");  // "**" are no letters
}

// Cancel in the start-up box: no main window, "Window creation failed", exit code 1.
TEST_F(Cprbtest, CancelInTheStartUpBoxEndsTheProgram) {
  QString said;
  whenModal([&said](QWidget* startup) {
    saveScreenshot(startup, "cprbtest_startup");
    answerNextBox(&said);
    dlgSend(asWindow(startup), WM_COMMAND, makeWParam(IDCANCEL, BN_CLICKED), 0);
  });
  char name[] = "CPRBTEST";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(cprbtestMain(1, argv), 1);
  EXPECT_EQ(said, "Window creation failed");
  EXPECT_EQ(cprbtestMainWindow(), nullptr);
}

// Last, as it ends the echo server: a send to a server whose process was killed gives "L5".
TEST_F(Cprbtest, ZZAKilledServerGivesL5) {
  ASSERT_EQ(ws->killProgram("orvecho", SIGKILL), 1);
  ASSERT_TRUE(ws->waitForOutput("orvecho ended")) << ws->output();
  runInRequestDialog([&](OrvWindow d) {
    signOn(d);
    setFields(d, "ORVECHO", "EC");
    send(d);
    EXPECT_EQ(dlgItemText(d, ID_ROUTER_RC), "L5\n0x01004C35");
  });
}

}  // namespace
