// The list view of the samples: a report view of rows under titled columns, over a
// QTreeWidget; the dialog procedures fill it by message.
#include <QHeaderView>
#include <QStringList>
#include <QTreeWidget>

#include "guitools/dialogs/dialogs.h"
#include "samples/skeleton/sample.h"

namespace {

// Wraps the tree so that the dialog procedures can drive it by message alone. Pointers passed in
// lParam are used only during the call, so callers may pass locals.
class ListView : public DialogControl {
 public:
  ListView(QWidget* parent, uint32_t style) : DialogControl(parent, style), tree_(new QTreeWidget(this)) {
    tree_->setRootIsDecorated(false);
    tree_->setColumnCount(0);
    tree_->setHeaderLabels({});
    tree_->setUniformRowHeights(true);
    tree_->header()->setStretchLastSection(false);
    setFocusProxy(tree_);
  }

  intptr_t message(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    switch (message) {
      case LVM_GETITEMCOUNT:
        return tree_->topLevelItemCount();
      case LVM_DELETEALLITEMS:
        // Removes the rows only; the columns and their titles stay, so a refresh need not set them
        // up again.
        tree_->clear();
        return 1;
      case LVM_INSERTCOLUMN: {
        // Taken before the title is appended, so the first column gets index 0.
        int column = int(titles_.size());
        titles_ << *reinterpret_cast<const QString*>(lParam);
        // Setting all titles again also raises the column count to match. The width can only be
        // set after that, once the new column exists.
        tree_->setHeaderLabels(titles_);
        tree_->setColumnWidth(column, int(wParam));
        return column;
      }
      case LVM_INSERTITEM: {
        auto* item = new QTreeWidgetItem(*reinterpret_cast<const QStringList*>(lParam));
        // From here on the tree owns the item and deletes it.
        tree_->addTopLevelItem(item);
        return tree_->topLevelItemCount() - 1;
      }
      case LVM_GETITEMTEXT: {
        QTreeWidgetItem* item = tree_->topLevelItem(lowWord(wParam));
        // For a row that does not exist the caller's string is left untouched, and only the result
        // 0 tells so.
        if (!item) return 0;
        *reinterpret_cast<QString*>(lParam) = item->text(highWord(wParam));
        return 1;
      }
      case WM_SETFONT:
        tree_->setFont(*reinterpret_cast<const QFont*>(wParam));
        return 0;
      default:
        return DialogControl::message(message, wParam, lParam);
    }
  }

 protected:
  void resizeEvent(QResizeEvent*) override { tree_->setGeometry(rect()); }

 private:
  QTreeWidget* tree_;
  QStringList titles_;
};

}  // namespace

void sampleRegisterListView() {
  // A second registration is refused, which is fine: the first one holds.
  dlgRegisterClass("SysListView32", [](QWidget* parent, uint32_t style) { return new ListView(parent, style); });
}

// Appends to the columns already there, in array order. That order decides which text of a row
// appears under which title.
void sampleListColumns(OrvWindow dialog, int id, const SampleColumn* columns, int count) {
  for (int i = 0; i < count; ++i) {
    QString text = QString::fromUtf8(columns[i].title);
    dlgSendItemMessage(dialog, id, LVM_INSERTCOLUMN, uintptr_t(columns[i].width), intptr_t(&text));
  }
}
