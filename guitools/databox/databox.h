// "ORV_DATABOX", the byte-buffer control: a DataboxModel drawn with a title bar, the text in
// a fixed-pitch font on light cyan, a caret and a vertical scroll bar. It answers the private
// messages 1027 to 1030, WM_SETTEXT (title), WM_SETFONT (a const QFont* in wParam: title font,
// and the data font when fixed-pitch) and WM_GETFONT (the data font), and reports focus to
// its dialog as EN_SETFOCUS / EN_KILLFOCUS. ES_READONLY makes typing beep.
#pragma once
#include <QFont>
#include <QString>

#include "guitools/databox/databoxmodel.h"
#include "guitools/dialogs/dialogs.h"

class QScrollBar;

constexpr uint32_t DATABOX_SET_DATA = WM_USER + 3;      // length, bytes
constexpr uint32_t DATABOX_GET_DATA = WM_USER + 4;      // maximum, buffer -> bytes copied
constexpr uint32_t DATABOX_SET_VIEW = WM_USER + 5;      // view, host code page or -1 -> 0 on failure
constexpr uint32_t DATABOX_SET_CAPACITY = WM_USER + 6;  // capacity
constexpr const char* DATABOX_CLASS = "ORV_DATABOX";

// The PC code page the controls take at creation (the system's ANSI code page).
void databoxSetPcCodePage(uint32_t codePage);
// Registers the class once; true when it is registered.
bool databoxRegisterClass();

class Databox : public DialogControl {
 public:
  Databox(QWidget* parent, uint32_t style);
  intptr_t message(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  const DataboxModel& model() const { return model_; }
  QString title() const { return title_; }
  // The right-hand part of the title bar: " cursor/length".
  QString position() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void changed();
  void layoutText();
  void keepCursorInView();
  int titleHeight() const;
  QRect textArea() const;

  DataboxModel model_;
  QString title_;
  QFont titleFont_;
  QFont dataFont_;
  QScrollBar* scroll_;
  int firstLine_ = 0;
};
