// What the tests of the two operator tools share: a workstation in the test program's own
// namespace (HUB with its request trace, the trace writer, the echo server), the platform's
// request trace read back, and the answering of message boxes.
#pragma once
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "guitools/dialogs/dialogs.h"
#include "tests/guitools/guitest.h"
#include "tests/support/testenv.h"
#include "tests/support/workstation.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// The next message box: its text into *text, then the button pressed.
inline void answerNextBox(QString* text, QMessageBox::StandardButton button = QMessageBox::Ok,
                          const char* screenshot = nullptr) {
  whenModal([text, button, screenshot](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    *text = box ? box->text() : QString("(no message box)");
    if (box && screenshot) saveScreenshot(box, screenshot);
    if (box && box->button(button))
      box->button(button)->click();
    else
      w->close();
  });
}

// One record of the platform's request trace: the function's two characters, the call
// point, the component that wrote it and the server.
struct TracedRequest {
  std::string component, function, server;
  std::string serverField;  // the server's 8 characters as sent
  int point = 0;
};

inline std::string trimmed(const std::string& s) {
  size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? "" : s.substr(0, end + 1);
}

// The trace of the workstation's trace file, formatted by ORVTRACF.
inline std::vector<TracedRequest> tracedRequests(TestWorkstation& ws) {
  std::string trace = ws.directory() + "/ORVTRC01.DAT";
  std::string said;
  ws.run({"ORVTRACF", trace, "/O:" + trace + ".FMT", "/H"}, &said);
  std::vector<TracedRequest> out;
  for (const std::string& line : testLines(testReadFile(trace + ".FMT"))) {
    // "00024 16-12-26 16:27:05.72 ORVPING  EC 1       OK ... -->    ORVECHO  0 ..."
    size_t arrow = line.find("--> ");
    if (line.size() < 40 || !std::isdigit(uint8_t(line[0])) || arrow == std::string::npos) continue;
    TracedRequest r;
    r.component = trimmed(line.substr(27, 9));
    r.function = line.substr(36, 2);
    r.point = line[39] - '0';
    r.serverField = line.substr(arrow + 7, 8);
    r.server = trimmed(r.serverField);
    out.push_back(r);
  }
  return out;
}

inline int countTraced(TestWorkstation& ws, const std::string& function, const std::string& server) {
  int n = 0;
  for (const TracedRequest& r : tracedRequests(ws))
    if (r.function == function && r.server == server && r.point == 1) ++n;
  return n;
}

inline std::string tracedWorkstationDescription() {
  return "section 01\nstation 01\nrun HUB /01 /T:1\nrun ORVTRACW /T:FILE\nrun orvecho\n";
}
