// sampledrive: a person at one of the sample programs, for the cross-process tests. It runs
// the sample's real dialog on the offscreen platform inside a workstation and works through
// its steps with QtTest, printing what the person sees, one line each:
//   type:ID:TEXT    types TEXT into the emptied control ID
//   click:ID        clicks the button ID
//   rows:ID         "rows ID N", then "row: A|B|..." per row of the list view ID
//   text:ID         "text ID: TEXT" (line ends as \n)
//   shot:NAME       writes the dialog's PNG NAME.png into the screenshot directory
//   waitbox:PATH    the next message box is answered only once PATH exists
//   help:ID         F1 on control ID (0 the dialog); the help seam's URL as "help: URL"
//   menu:ID         the menu command ID
//   rightclick:ID   the right button on control ID
//   refuse:FN:HEX   the program's next request FN is not sent: it is answered with server
//                   return code HEX, as a server that refuses it would
//   close           closes the window
//   out:PATH        what follows is written to the file PATH instead
// Every message box is printed as "box: TEXT" and answered OK; the dialog's end as "end N".
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guitools/dialogs/dialogs.h"
#include "guitools/help/helpseam.h"
#include "samples/acctdesk/acctdesk.h"
#include "samples/printdesk/printdesk.h"
#include "samples/stripedesk/stripedesk.h"
#include "samples/txndesk/txndesk.h"

namespace {

std::vector<std::string> steps;
size_t nextStep = 0;
bool stepRunning = false;
QString boxWaitsFor;

void say(const QString& line) {
  QByteArray bytes = line.toUtf8();
  std::printf("%s\n", bytes.constData());
  std::fflush(stdout);
}

QString oneLine(QString text) { return text.replace("\n", "\\n"); }

bool recordHelp(const HelpRequest& request) {
  say(QString("help: ") + QString::fromStdString(request.url));
  return true;
}

uint16_t refusedFunction = 0;
uint32_t refusedWith = 0;
uint16_t refusingCall(CPRB* block, RequestControl* control) {
  if (!refusedFunction || block->orvfunct != refusedFunction) return RMTREQ32(block, control);
  refusedFunction = 0;
  block->orvretcode = 0;
  block->orvservrc = refusedWith;
  block->orvrepldplen = 0;
  block->orvreplddlen = 0;
  say(QString("refused %1%2").arg(QChar(block->orvfunct >> 8)).arg(QChar(block->orvfunct & 0xFF)));
  return uint16_t(refusedWith & 0xFFFF);
}

QWidget* controlOf(int id) { return asWidget(dlgItem(sampleMainDialog(), id)); }

void runStep(const std::string& step) {
  OrvWindow dialog = sampleMainDialog();
  size_t colon = step.find(':');
  std::string verb = step.substr(0, colon);
  std::string rest = colon == std::string::npos ? "" : step.substr(colon + 1);
  int id = std::atoi(rest.c_str());
  if (verb == "type") {
    std::string text = rest.substr(rest.find(':') + 1);
    QWidget* w = controlOf(id);
    dlgSetItemText(dialog, id, "");
    w->setFocus();
    QTest::keyClicks(w, QString::fromStdString(text));
  } else if (verb == "click") {
    QTest::mouseClick(controlOf(id), Qt::LeftButton);
  } else if (verb == "rows") {
    int rows = int(dlgSendItemMessage(dialog, id, LVM_GETITEMCOUNT, 0, 0));
    say(QString("rows %1 %2").arg(id).arg(rows));
    for (int row = 0; row < rows; ++row) {
      QStringList cells;
      for (int column = 0; column < 5; ++column) {
        QString cell;
        dlgSendItemMessage(dialog, id, LVM_GETITEMTEXT, makeWParam(uint16_t(row), uint16_t(column)), intptr_t(&cell));
        cells << cell;
      }
      say("row: " + cells.join("|"));
    }
  } else if (verb == "text") {
    say(QString("text %1: %2").arg(id).arg(oneLine(dlgItemText(dialog, id))));
  } else if (verb == "shot") {
    QWidget* w = asWidget(dialog);
    // The build's screenshot directory, beside bin/ where this program lies.
    QString dir = QCoreApplication::applicationDirPath() + "/../screenshots";
    QDir().mkpath(dir);
    if (!w->grab().save(dir + "/" + QString::fromStdString(rest) + ".png")) say("shot failed");
  } else if (verb == "waitbox") {
    boxWaitsFor = QString::fromStdString(rest);
  } else if (verb == "help") {
    QWidget* w = id ? controlOf(id) : asWidget(dialog);
    w->setFocus();
    QTest::keyClick(w, Qt::Key_F1);
  } else if (verb == "rightclick") {
    QWidget* w = controlOf(id);
    QContextMenuEvent event(QContextMenuEvent::Mouse, w->rect().center(), w->mapToGlobal(w->rect().center()));
    QApplication::sendEvent(w, &event);
  } else if (verb == "menu") {
    dlgSend(dialog, WM_COMMAND, makeWParam(uint16_t(id), 0), 0);
  } else if (verb == "out") {
    if (!std::freopen(rest.c_str(), "w", stdout)) std::fprintf(stderr, "cannot write %s\n", rest.c_str());
  } else if (verb == "refuse") {
    refusedFunction = uint16_t(uint8_t(rest[0]) << 8 | uint8_t(rest[1]));
    refusedWith = uint32_t(std::strtoul(rest.substr(3).c_str(), nullptr, 16));
    sampleSetRequestCall(refusingCall);
  } else if (verb == "close") {
    asWidget(dialog)->close();
  } else {
    say(QString("unknown step ") + QString::fromStdString(step));
  }
}

// A window other than the main dialog that is open, if any.
QWidget* otherModal() {
  QWidget* modal = QApplication::activeModalWidget();
  OrvWindow dialog = sampleMainDialog();
  return modal && (!dialog || modal != asWidget(dialog)) ? modal : nullptr;
}

// Answers the boxes. A timer is not run again while its own handler runs, so the boxes a
// step opens are answered from a timer of their own.
void answerBoxes() {
  static QWidget* shown = nullptr;  // the window last printed, answered or waiting
  QWidget* modal = otherModal();
  if (!modal || !modal->isVisible()) return;
  auto* box = qobject_cast<QMessageBox*>(modal);
  if (modal != shown) {
    shown = modal;
    say(box ? "box: " + oneLine(box->text()) : "modal: " + modal->windowTitle());
  }
  if (!boxWaitsFor.isEmpty()) {
    if (!QFile::exists(boxWaitsFor)) return;
    boxWaitsFor.clear();
  }
  shown = nullptr;
  if (box) {
    box->button(QMessageBox::Ok)->click();
  } else {
    for (QPushButton* b : modal->findChildren<QPushButton*>())
      if (b->text() == "OK") b->click();
  }
}

// Takes the next step once nothing else is open.
void takeStep() {
  OrvWindow dialog = sampleMainDialog();
  if (otherModal() || !dialog || !asWidget(dialog)->isVisible() || stepRunning) return;
  if (nextStep >= steps.size()) {
    steps.push_back("close");
  }
  stepRunning = true;
  runStep(steps[nextStep++]);
  stepRunning = false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: sampledrive acctdesk|txndesk|printdesk|stripedesk STEP...\n");
    return 2;
  }
  const SampleProgram* program = std::strcmp(argv[1], "acctdesk") == 0     ? &acctdeskProgram()
                                 : std::strcmp(argv[1], "txndesk") == 0    ? &txndeskProgram()
                                 : std::strcmp(argv[1], "printdesk") == 0  ? &printdeskProgram()
                                 : std::strcmp(argv[1], "stripedesk") == 0 ? &stripedeskProgram()
                                                                           : nullptr;
  if (!program) return 2;
  for (int i = 2; i < argc; ++i) steps.push_back(argv[i]);
  helpSetOpener(recordHelp);
  QTimer boxes, stepper;
  QObject::connect(&boxes, &QTimer::timeout, answerBoxes);
  QObject::connect(&stepper, &QTimer::timeout, takeStep);
  boxes.start(10);
  stepper.start(10);
  intptr_t end = sampleRun(*program);
  say(QString("end %1").arg(end));
  return 0;
}
