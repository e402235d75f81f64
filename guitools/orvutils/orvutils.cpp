// ORVUTILS: the dialog calls over the dialog layer, and the template re-fonting.
#include "guitools/orvutils/orvutils.h"

#include <QFontDatabase>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guitools/dialogs/dialogs.h"
#include "guitools/dialogs/dlgtemplate.h"
#include "guitools/dialogs/fonts.h"
#include "guitools/orvutils/orvutilsmodule.h"

// C linkage keeps the names plain, and default visibility exports them even if the library is
// built with hidden symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

// Makes a new font on each call, which the caller deletes, as DisplayAboutDialog does.
EXPORT OrvFont GetInitialFont(void) {
  QFont message = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  if (message.family().isEmpty()) message = QFont("DejaVu Sans", 9);
  return fontCreate(fontDescriptionOf(message, windowDpiY(nullptr)));
}

EXPORT OrvFont UserSelectFont(OrvWindow owner, OrvFont current, int32_t smallest, int32_t largest) {
  return chooseFont(owner, current, smallest, largest);
}

EXPORT uint16_t GetPointSize(OrvWindow window, OrvFont font) {
  LogFont d;
  if (!fontDescribe(font, &d)) return 0;
  double dpi = windowDpiY(window);
  if (dpi <= 0) return 0;
  // Converts pixels to points; the sign of the height is ignored. A height of -16 at 96 dpi gives
  // 16 * 72 / 96 = 12.
  return uint16_t(std::lround(std::abs(double(d.height)) * 72.0 / dpi));
}

// Gives the caller a block of its own, which SetFontToTemplate may replace without touching the
// module's template. *copy is set only on success.
EXPORT int32_t LoadDialogTemplate(OrvModule module, const char* templateName, void** copy) {
  if (!copy) return 0;
  const uint8_t* bytes;
  size_t size;
  if (!moduleFindDialog(module, templateName, &bytes, &size) || size == 0) return 0;
  void* block = templateBlockAlloc(size);
  if (!block) return 0;
  std::memcpy(block, bytes, size);
  *copy = block;
  return 1;
}

// Rebuilds the template around its font entry, because a face name of another length moves the
// items behind it. On success *templateCopy points to a new block, so pointers into the old one
// are no longer valid.
EXPORT int32_t SetFontToTemplate(void** templateCopy, OrvFont font, uint16_t pointSize) {
  if (!templateCopy) return 0;
  size_t size = templateBlockSize(*templateCopy);
  const auto* old = static_cast<const uint8_t*>(*templateCopy);
  TemplateFontEntry entry;
  LogFont d;
  if (!size || !(templateStyle(old, size) & DS_SETFONT) || !templateFindFont(old, size, &entry) ||
      !entry.present || !fontDescribe(font, &d))
    return 0;
  std::vector<uint8_t> out(old, old + entry.pointSizeOffset);
  // The size is stored low byte first: 300 becomes 44, then 1.
  out.push_back(uint8_t(pointSize));
  out.push_back(uint8_t(pointSize >> 8));
  // The extended form's weight, italic and character set stay as the template has them.
  out.insert(out.end(), old + entry.pointSizeOffset + 2, old + entry.faceOffset);
  QString face = fontFaceName(d);
  for (QChar qc : face) {
    char16_t c = qc.unicode();
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  // Two zero bytes end the UTF-16 face name.
  out.push_back(0);
  out.push_back(0);
  // The items must start on a multiple of four bytes, so 46 bytes are padded to 48.
  out.resize((out.size() + 3) & ~size_t(3), 0);
  if (entry.itemsOffset < size) out.insert(out.end(), old + entry.itemsOffset, old + size);
  void* block = templateBlockAlloc(out.size());
  if (!block) return 0;
  std::memcpy(block, out.data(), out.size());
  // Freed only now, since old points into this block up to the last copy. If the allocation fails,
  // the caller still has the unchanged template.
  templateBlockFree(*templateCopy);
  *templateCopy = block;
  return 0;
}

namespace {

// The template to show: the module's own, or a re-fonted copy the caller frees.
bool templateFor(OrvWindow owner, OrvModule module, OrvFont font, const char* name,
                 const uint8_t** bytes, size_t* size, void** copy) {
  *copy = nullptr;
  // Without a font, bytes point into the module's own template and *copy stays null, so there is
  // no copy to free.
  if (!font) {
    if (moduleFindDialog(module, name, bytes, size)) return true;
    dlgSetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return false;
  }
  if (!LoadDialogTemplate(module, name, copy)) return false;
  // The result is not needed: a template that cannot be re-fonted is shown in its own font. This
  // call may replace the block, so bytes and size are taken afterwards.
  SetFontToTemplate(copy, font, GetPointSize(owner, font));
  *bytes = static_cast<const uint8_t*>(*copy);
  *size = templateBlockSize(*copy);
  return true;
}

}  // namespace

EXPORT intptr_t DisplayDialog(OrvWindow owner, OrvModule module, OrvFont font, const char* templateName,
                              OrvDialogProc proc, intptr_t user1, intptr_t user2) {
  // Lives on this stack frame, which is enough here because dlgRunModal returns only when the
  // dialog has ended.
  DialogCallRecord record{owner, module, user1, user2};
  const uint8_t* bytes;
  size_t size;
  void* copy;
  // A template that cannot be had gives 0 when a font was passed, and the last error when none
  // was.
  if (!templateFor(owner, module, font, templateName, &bytes, &size, &copy)) return font ? 0 : dlgLastError();
  intptr_t value = dlgRunModal(owner, module, bytes, size, proc, intptr_t(&record));
  // Read before the copy is freed, so that the clean-up cannot change it.
  uint32_t error = dlgLastError();
  templateBlockFree(copy);
  // A result of -1 is replaced by the error code, so a procedure should not end its dialog with -1
  // as a value of its own.
  return value == -1 ? intptr_t(error) : value;
}

EXPORT OrvWindow DisplayModelessDialog(OrvWindow owner, OrvModule module, OrvFont font,
                                       const char* templateName, OrvDialogProc proc, intptr_t user1,
                                       intptr_t user2) {
  // Gone when this function returns, while the dialog lives on. The procedure must copy what it
  // needs during WM_INITDIALOG.
  DialogCallRecord record{owner, module, user1, user2};
  const uint8_t* bytes;
  size_t size;
  void* copy;
  if (!templateFor(owner, module, font, templateName, &bytes, &size, &copy)) return nullptr;
  OrvWindow dialog = dlgCreateModeless(owner, module, bytes, size, proc, intptr_t(&record));
  // The template serves only to create the dialog and is released even if that failed.
  templateBlockFree(copy);
  return dialog;
}

EXPORT int32_t DisplayAboutDialog(OrvWindow owner, const uint16_t* caption, int32_t splash) {
  // The font belongs to this call and is deleted only after the modal dialog has closed, since the
  // dialog is shown in it.
  OrvFont font = GetInitialFont();
  intptr_t value = DisplayDialog(owner, orvUtilsModule(), font, DIALOG_NUMBER(ABOUT_DIALOG), aboutProc,
                                 intptr_t(caption), splash);
  fontDelete(font);
  return int32_t(value);
}
