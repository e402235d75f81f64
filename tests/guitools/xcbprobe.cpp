// Shows the about box on the display of $DISPLAY through the xcb platform and lets its splash
// timer end it; writes what the screen showed to the PNG named by its argument. Exit 0 when
// the box was on the X server and ended by itself.
#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cstdio>

#include "guitools/orvutils/orvutils.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  if (QGuiApplication::platformName() != "xcb") return 3;
  bool shown = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* box = QApplication::activeModalWidget();
    if (!box || !box->isVisible() || shown) return;
    shown = true;
    QTimer::singleShot(300, [argv] {
      QScreen* screen = QGuiApplication::primaryScreen();
      QPixmap shot = screen->grabWindow(0);
      if (!shot.save(argv[1])) std::fprintf(stderr, "cannot write %s\n", argv[1]);
    });
  });
  poll.start(20);
  int32_t result = DisplayAboutDialog(nullptr, nullptr, 1);
  std::printf("platform %s, shown %d, result %d\n", qPrintable(QGuiApplication::platformName()), shown, result);
  return shown && result == 0 ? 0 : 1;
}
