// Helpers of the GUI tests: acting on a modal window once it is shown (a modal call blocks
// the test until the window ends), and writing what a person would see as a PNG.
#pragma once
#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

// Runs action on the next modal window other than the one shown now, once it is up.
inline void whenModal(std::function<void(QWidget*)> action) {
  QWidget* before = QApplication::activeModalWidget();
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, before, action] {
    QWidget* now = QApplication::activeModalWidget();
    if (!now || now == before || !now->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    action(now);
  });
  poll->start(10);
}

// The screenshot directory of the build (beside its bin directory), made when missing.
// Found at run time, so that the tests compile alike in every checkout and ccache reuses them.
inline QString screenshotPath(const char* name) {
  QString dir = QString::fromStdString(testProgram("../screenshots"));
  QDir().mkpath(dir);
  return dir + "/" + name + ".png";
}

inline void saveScreenshot(QWidget* w, const char* name) {
  QPixmap shot = w->grab();
  EXPECT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(screenshotPath(name))) << name;
}

template <typename T>
T* child(QWidget* w, const char* name) {
  return w->findChild<T*>(name);
}
