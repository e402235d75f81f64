// ORVPDT's windows: the main window ("OrvPdtMainClass") with its menu, the status bar with
// the group list or "Freeze Trace", and the display pane with its header and data parts,
// the separator and three scroll bars. The state they show is the DisplayView; they draw it
// and turn menu commands, clicks and keys into calls on it. The monitor thread watches the
// trace writer and hands the live pools to the window thread.
#pragma once
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "guitools/dialogs/guitypes.h"
#include "trace/display/settings.h"
#include "trace/display/source.h"
#include "trace/display/view.h"

// The message a live pool posts for each new record (slot offset, Wrap byte). The display's
// other private messages are calls on the window thread here.
constexpr uint32_t PDT_NEW_RECORD = 1025;

// Menu commands.
enum PdtCommand : int {
  CMD_OPEN = 220, CMD_RETRIEVE_TRACE = 221, CMD_RETRIEVE_LOG = 222, CMD_SAVE_AS = 224, CMD_EXIT = 227,
  CMD_FILE_INFO = 228, CMD_SELECT_ITEMS = 240, CMD_DATA_HEX = 241, CMD_DATA_ASCII = 242, CMD_RC_HEX = 243,
  CMD_RC_ASCII = 244, CMD_DEFAULT_SETTINGS = 245, CMD_SAVE_SETTINGS = 246, CMD_RESTORE_SETTINGS = 248,
  CMD_FILTERS = 249, CMD_TABBED = 250, CMD_INDEX_FIRST = 260, CMD_INDEX_LAST = 265, CMD_DEFAULT_FONTS = 280,
  CMD_STATUS_FONT = 281, CMD_DISPLAY_FONT = 282, CMD_HELP_CONTENTS = 290, CMD_F1 = 291, CMD_ABOUT = 292,
};

constexpr const char* PDT_TITLE = "ZAVEL Trace Display";
constexpr const char* PDT_HELP = "ORVPDT";
constexpr const char* PDT_WRITER_ENDED =
    "ORVTRACW has terminated.\nThe in-memory trace will be lost if not saved now.\n\nDo you wish to save this trace?";

class PdtMainWindow;

class PdtStatusBar : public QWidget {
 public:
  explicit PdtStatusBar(PdtMainWindow* main);
  void refresh();
  QComboBox* groups;
  QPushButton* freeze;
  QLabel *indexed, *field, *counts, *wrap;

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  PdtMainWindow* main_;
};

class PdtDisplayPane : public QWidget {
 public:
  explicit PdtDisplayPane(PdtMainWindow* main);
  void refresh();
  void ensureFramedVisible();
  // The help context of a point of the pane.
  uint32_t helpContextAt(QPoint at);
  QScrollBar *baseBar, *dataBar, *vertBar;
  int lineHeight() const;
  int rowsVisible() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  bool focusNextPrevChild(bool next) override;

 private:
  int rowAt(int y) const;
  int headerColumnAt(int x, int* edge) const;
  int dataItemAt(int x) const;
  void layoutBars();
  PdtMainWindow* main_;
  int draggingEdge_ = -1;  // a header item whose right edge is dragged
  bool draggingSeparator_ = false;
};

struct PdtOptions {
  bool startupBox = true;   // the about box as start-up box
  bool placeWindow = true;  // the default placement on the screen
};

class PdtMainWindow : public QWidget {
 public:
  explicit PdtMainWindow(const PdtOptions& options = {});
  ~PdtMainWindow() override;
  // False when the start-up box was cancelled: the program ends.
  bool started() const { return started_; }
  // Start-up as message 1028: the monitor thread, then the file named first, if any.
  void start(const std::string& commandLine);
  void command(int id);
  // Opens a file as command Open with a name does; false when nothing new is shown.
  bool openFile(const std::string& path);
  void showSource(uint32_t kind);
  void newRecord(uint64_t offset, uint64_t wrap);
  void freeze(bool frozen);
  // Files dropped on the window: one is opened, several give a warning beep.
  void dropFiles(const QList<QUrl>& urls);

  DisplayView view;
  DisplaySettings settings;
  DisplaySettings defaults;
  OrvFont dialogFont = nullptr;
  QFont displayFont, statusFont;
  QMenuBar* menu;
  std::map<int, QAction*> actions;
  PdtStatusBar* status;
  PdtDisplayPane* pane;
  HostWindow notifyWindow = 0;
  bool traceAttached = false, logAttached = false;

  OrvWindow handle() { return reinterpret_cast<OrvWindow>(this); }
  void refreshMenus();
  void applySettings();
  void openRecordDialog();
  // The Save As of the source on show; the question's Yes runs it too.
  void saveAs();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void buildMenu();
  void computeDefaults();
  void setFonts();
  void monitor();
  void writerEnded();
  void stopThreads();

  bool started_ = true;
  bool closing_ = false;
  LivePool trace_, log_;
  std::thread monitor_, forwarder_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> monitorEnded_{false};
  HostHandle endEvent_ = HOST_NO_HANDLE;
  HostHandle doneEvent_ = HOST_NO_HANDLE;
};
