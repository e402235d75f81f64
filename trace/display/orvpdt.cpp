// ORVPDT: the operator's window onto trace and log records of the workstation's trace
// writer, its live pools, and trace and log files.
//   ORVPDT [file]
#include <QApplication>

#include <clocale>
#include <string>

#include "guitools/dialogs/dialogs.h"
#include "trace/display/pdt_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Dates and times in the user's own format.
  std::setlocale(LC_ALL, "");
  PdtMainWindow window;
  if (!window.started()) {
    dlgMessageBox(nullptr, QString("Fatal error %1 - application will close").arg(0x30000), PDT_TITLE,
                  MB_OK | MB_ICONSTOP);
    return 1;
  }
  window.show();
  settingsRestore(SETTINGS_ALL, window.defaults, &window.settings);
  window.applySettings();
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  QMetaObject::invokeMethod(&window, [&window, line] { window.start(line); }, Qt::QueuedConnection);
  return app.exec();
}
