// The font chooser of UserSelectFont: families of the font database (no vertical faces),
// styles, and only the sizes between the caller's limits; a typed size outside them is
// refused with a beep.
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "guitools/dialogs/dialogs.h"
#include "guitools/dialogs/fonts.h"
#include "guitools/orvutils/orvutils.h"
#include "guitools/orvutils/orvutilsmodule.h"

// Fills the box from the current font, runs it modally and builds a new font from the chosen
// values. The result is nullptr on cancel; current itself is not changed.
OrvFont chooseFont(OrvWindow owner, OrvFont current, int32_t smallest, int32_t largest) {
  // Puts the limits in order, so that 0 and -5 become 1 and 1. std::clamp below needs a lower
  // bound that is not above the upper one.
  if (smallest < 1) smallest = 1;
  if (largest < smallest) largest = smallest;
  LogFont start{};
  // When current cannot be described, the application's default font supplies the starting values.
  bool known = fontDescribe(current, &start);
  QFont startFont = known ? fontQt(current) : QFont();
  int startPoints = known ? GetPointSize(owner, current) : startFont.pointSize();

  // The box is on the stack and is the parent of the widgets, so they go with it on every return.
  // The handlers may capture locals by reference because exec runs inside this function.
  QDialog box(asWidget(owner));
  box.setWindowTitle("Font");
  auto* grid = new QGridLayout(&box);
  auto* families = new QListWidget(&box);
  families->setObjectName("family");
  for (const QString& f : QFontDatabase::families())
    if (!f.startsWith('@')) families->addItem(f);
  auto* sizes = new QListWidget(&box);
  sizes->setObjectName("sizeList");
  for (int s : QFontDatabase::standardSizes())
    if (s >= smallest && s <= largest) sizes->addItem(QString::number(s));
  auto* size = new QLineEdit(&box);
  size->setObjectName("size");
  // Keeps out letters and long numbers. The caller's limits are checked on OK instead, where the
  // user can be told what they are.
  size->setValidator(new QIntValidator(1, 999, size));
  auto* bold = new QCheckBox("&Bold", &box);
  bold->setObjectName("bold");
  auto* italic = new QCheckBox("&Italic", &box);
  italic->setObjectName("italic");
  auto* sample = new QLabel("AaBbYyZz", &box);
  sample->setMinimumHeight(48);
  auto* note = new QLabel(&box);
  note->setObjectName("note");
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &box);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("ok");
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancel");
  auto* familyLabel = new QLabel("&Font:", &box);
  familyLabel->setBuddy(families);
  auto* sizeLabel = new QLabel("&Size:", &box);
  sizeLabel->setBuddy(size);
  grid->addWidget(familyLabel, 0, 0);
  grid->addWidget(sizeLabel, 0, 1);
  grid->addWidget(families, 1, 0, 3, 1);
  grid->addWidget(size, 1, 1);
  grid->addWidget(sizes, 2, 1);
  grid->addWidget(bold, 4, 0);
  grid->addWidget(italic, 5, 0);
  grid->addWidget(sample, 6, 0, 1, 2);
  grid->addWidget(note, 7, 0, 1, 2);
  grid->addWidget(buttons, 8, 0, 1, 2);

  // An empty field reads as 0, which is below the smallest size and is therefore refused on OK.
  auto points = [&] { return size->text().toInt(); };
  auto refresh = [&] {
    QFont f(families->currentItem() ? families->currentItem()->text() : startFont.family());
    int p = points();
    // While a size outside the limits is being typed, the sample keeps the default size.
    if (p >= smallest && p <= largest) f.setPointSize(p);
    f.setBold(bold->isChecked());
    f.setItalic(italic->isChecked());
    sample->setFont(f);
  };
  QObject::connect(families, &QListWidget::currentRowChanged, &box, refresh);
  // Picking a listed size writes it into the field, whose own signal then refreshes the sample.
  // Typing does not move the selection in the list.
  QObject::connect(sizes, &QListWidget::currentTextChanged, &box, [&](const QString& t) {
    if (!t.isEmpty()) size->setText(t);
  });
  QObject::connect(size, &QLineEdit::textChanged, &box, refresh);
  QObject::connect(bold, &QCheckBox::toggled, &box, refresh);
  QObject::connect(italic, &QCheckBox::toggled, &box, refresh);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
  // The one way to accept the box: it stays open until the size is within the limits and a family
  // is selected.
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, [&] {
    int p = points();
    if (p < smallest || p > largest || !families->currentItem()) {
      note->setText(QString("Size must be between %1 and %2 points.").arg(smallest).arg(largest));
      guiBeep();
      size->setFocus();
      return;
    }
    box.accept();
  });

  // This match ignores case. If the family is not listed, the first one is selected.
  QList<QListWidgetItem*> found = families->findItems(startFont.family(), Qt::MatchFixedString);
  families->setCurrentItem(found.isEmpty() ? families->item(0) : found.first());
  // A starting size outside the limits is moved to the nearer one: 8 with limits 10 and 20 shows
  // 10.
  size->setText(QString::number(std::clamp(startPoints, int(smallest), int(largest))));
  // A size that is not in the list, such as 13, stays in the field with no row selected for it.
  QList<QListWidgetItem*> sizeItem = sizes->findItems(size->text(), Qt::MatchExactly);
  if (!sizeItem.isEmpty()) sizes->setCurrentItem(sizeItem.first());
  bold->setChecked(known ? start.weight >= 600 : startFont.bold());
  italic->setChecked(known ? start.italic : startFont.italic());
  // The setters above signal only a change, so the sample is brought up to date once explicitly.
  refresh();

  if (box.exec() != QDialog::Accepted) return nullptr;
  // The accept handler has made sure that there is a current family and a size within the limits.
  QFont chosen(families->currentItem()->text());
  chosen.setPointSize(points());
  chosen.setBold(bold->isChecked());
  chosen.setItalic(italic->isChecked());
  return fontCreate(fontDescriptionOf(chosen, windowDpiY(owner)));
}
