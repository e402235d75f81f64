// Dialog templates as bytes, in the classic form and the extended form (0xFFFF in the
// second word): parsed with every length checked against the block, found by their font
// entry for re-fonting, and built from a description so that tools write their dialogs once
// as data. Also the modules that hold templates by number or name, and the heap blocks that
// carry a template copy with its size. No Qt here; callable from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "guitools/dialogs/guitypes.h"

// A menu, class or title entry: empty, an ordinal, or a zero-terminated wide string.
struct TemplateName {
  bool isOrdinal = false;
  uint16_t ordinal = 0;
  std::u16string text;
  bool empty() const { return !isOrdinal && text.empty(); }
};

struct DialogItem {
  uint32_t style = WS_CHILD | WS_VISIBLE;
  uint32_t exStyle = 0;
  uint32_t helpId = 0;  // extended form only
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  uint32_t id = 0;  // 16 bits in the classic form
  TemplateName windowClass;
  TemplateName title;
  std::vector<uint8_t> extra;
};

struct DialogDescription {
  bool extended = false;
  uint32_t style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
  uint32_t exStyle = 0;
  uint32_t helpId = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  TemplateName menu;
  TemplateName windowClass;
  TemplateName title;
  // The font entry, present with DS_SETFONT.
  uint16_t pointSize = 8;
  uint16_t weight = 400;
  uint8_t italic = 0;
  uint8_t charset = 1;
  std::u16string face = u"DejaVu Sans";
  std::vector<DialogItem> items;
};

// Where the font entry lies in a template block: the point size's offset, its face name's
// offset and end (after its terminating zero), and the offset of the first item.
struct TemplateFontEntry {
  bool present = false;
  size_t pointSizeOffset = 0;
  size_t faceOffset = 0;
  size_t faceEnd = 0;
  size_t itemsOffset = 0;
};

// False when the block is too short for what its own fields announce.
bool templateFindFont(const uint8_t* bytes, size_t size, TemplateFontEntry* entry);
bool templateParse(const uint8_t* bytes, size_t size, DialogDescription* out);
std::vector<uint8_t> templateBuild(const DialogDescription& description);
uint32_t templateStyle(const uint8_t* bytes, size_t size);

// An item of a predefined class (CLASS_BUTTON, ...) or of a class named by text.
DialogItem dialogItem(uint16_t classOrdinal, const std::u16string& text, uint32_t id, int16_t x,
                      int16_t y, int16_t cx, int16_t cy, uint32_t style);
DialogItem dialogItem(const std::u16string& className, const std::u16string& text, uint32_t id,
                      int16_t x, int16_t y, int16_t cx, int16_t cy, uint32_t style);
TemplateName templateText(const std::u16string& text);
TemplateName templateOrdinal(uint16_t ordinal);

// Heap blocks that know their size; a pointer that is not such a block has size 0.
void* templateBlockAlloc(size_t size);
size_t templateBlockSize(const void* block);
void templateBlockFree(void* block);

// A menu bar: pop-ups holding items, as a module's menu resource holds them.
constexpr uint16_t MENU_GRAYED = 0x0001;
constexpr uint16_t MENU_CHECKED = 0x0008;
constexpr uint16_t MENU_RADIO = 0x0200;
constexpr uint16_t MENU_SEPARATOR = 0x0800;
struct MenuItem {
  std::u16string text;  // "&" marks the mnemonic, "\t" begins the accelerator's text
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<MenuItem> items;  // a pop-up when not empty
};

// A module's templates and menus. A module made here lives as long as the program.
OrvModule moduleCreate(const char* name);
void moduleAddDialog(OrvModule module, const char* nameOrNumber, std::vector<uint8_t> bytes);
// False when the module has no such template.
bool moduleFindDialog(OrvModule module, const char* nameOrNumber, const uint8_t** bytes,
                      size_t* size);
void moduleAddMenu(OrvModule module, const char* nameOrNumber, std::vector<MenuItem> bar);
// The menu named by a template's menu entry; false when the module has none of that name.
bool moduleFindMenu(OrvModule module, const TemplateName& name, std::vector<MenuItem>* bar);
