// The help seam: one place that turns a tool and a context into a help URL.
#include "guitools/help/helpseam.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>

namespace {

// Builds a local file URL for a tool's help page and passes it to a replaceable opener, by default
// the desktop service. helpShow rejects a null or empty tool name before helpUrl uses it.
bool openWithDesktop(const HelpRequest& request) {
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(request.url)));
}

HelpOpener g_opener = openWithDesktop;

}  // namespace

void helpSetOpener(HelpOpener opener) { g_opener = opener ? opener : openWithDesktop; }

std::string helpUrl(const char* tool, uint32_t context, const char* directory) {
  QString dir = directory ? QString::fromLocal8Bit(directory) : QCoreApplication::applicationDirPath();
  QString file = QDir(dir).absoluteFilePath(QStringLiteral("help/%1.html").arg(QString::fromLocal8Bit(tool)));
  QUrl url = QUrl::fromLocalFile(file);
  // Set apart from the path, where fromLocalFile would treat a '#' as part of the file name;
  // context 5 ends the URL in #5.
  url.setFragment(QString::number(context));
  return url.toString().toStdString();
}

bool helpShow(const char* tool, uint32_t context) {
  if (!tool || !*tool) return false;
  HelpRequest request{tool, context, helpUrl(tool, context)};
  return g_opener(request);
}
