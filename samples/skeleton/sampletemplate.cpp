/*
 * Builds the in-memory dialog templates of the sample programs. A program starts from the common
 * description, adds items made by the small control helpers, and passes the result to the build
 * step, which fills in help contexts before the template is turned into bytes. The menu is made
 * separately, since the description refers to it by name.
 */
#include "samples/skeleton/sampletemplate.h"

#include "samples/skeleton/sample.h"

namespace {
constexpr uint32_t STATIC_ID = 0xFFFF;  // statics nobody addresses
}

DialogDescription sampleDialogDescription(const QString& title, int16_t cx, int16_t cy) {
  DialogDescription d;
  d.extended = true;
  d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER;
  d.helpId = SAMPLE_MAIN_DIALOG;
  d.cx = cx;
  d.cy = cy;
  d.menu = templateText(QString(SAMPLE_MENU).toStdU16String());
  d.title = templateText(title.toStdU16String());
  return d;
}

std::vector<MenuItem> sampleMenu(const char* programName) {
  MenuItem help;
  help.text = u"&Help";
  MenuItem topics;
  topics.text = u"&Help Topics\tF1";
  topics.id = SAMPLE_HELP_ITEM;
  MenuItem separator;
  separator.flags = MENU_SEPARATOR;
  MenuItem about;
  about.text = QString("&About %1...").arg(programName).toStdU16String();
  about.id = SAMPLE_ABOUT_ITEM;
  help.items = {topics, separator, about};
  return {help};
}

// Works on its own copy of d, so the caller's items stay unchanged. A control with id 1001 gets
// help context 1001, while one below 1000 keeps the context it has. STATIC_ID is 65535 and would
// pass the first test, so it is excluded by name.
std::vector<uint8_t> sampleTemplateBuild(DialogDescription d) {
  for (DialogItem& item : d.items)
    if (item.id >= 1000 && item.id != STATIC_ID) item.helpId = item.id;
  return templateBuild(d);
}

DialogItem sampleStatic(const char16_t* text, int16_t x, int16_t y, int16_t cx, int16_t cy) {
  return dialogItem(CLASS_STATIC, text, STATIC_ID, x, y, cx, cy, WS_CHILD | WS_VISIBLE | SS_LEFT);
}

DialogItem sampleGroup(const char16_t* text, int16_t x, int16_t y, int16_t cx, int16_t cy) {
  return dialogItem(CLASS_BUTTON, text, STATIC_ID, x, y, cx, cy, WS_CHILD | WS_VISIBLE | BS_GROUPBOX);
}

DialogItem sampleButton(const char16_t* text, uint32_t id, int16_t x, int16_t y, int16_t cx, int16_t cy) {
  return dialogItem(CLASS_BUTTON, text, id, x, y, cx, cy, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON);
}

// style is added to the common bits, so it can extend them, for example with ES_READONLY, but
// cannot remove one.
DialogItem sampleEdit(uint32_t id, int16_t x, int16_t y, int16_t cx, int16_t cy, uint32_t style) {
  return dialogItem(CLASS_EDIT, u"", id, x, y, cx, cy,
                    WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | style);
}

DialogItem sampleListView(uint32_t id, int16_t x, int16_t y, int16_t cx, int16_t cy) {
  return dialogItem(u"SysListView32", u"", id, x, y, cx, cy, WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER);
}
