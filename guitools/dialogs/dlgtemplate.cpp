// Dialog templates: a bounded reader over the block, the writer that is its inverse, the
// template heap blocks and the modules.
#include "guitools/dialogs/dlgtemplate.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <cctype>

namespace {

// Turns dialog templates from packed bytes into descriptions and back, and keeps the registries
// from which templates and menus are fetched. Parsing and the search for the font entry share
// readHeader, which moves a Reader through the fields in the order in which templateBuild writes
// them through Writer. A Reader's failure sticks, so callers make a run of reads and test ok at
// the end. The block registry and the module maps are independent, each under its own mutex.
constexpr size_t CLASSIC_HEADER = 18;
constexpr size_t EXTENDED_HEADER = 26;
// Fixed part of an item: 4 + 4 bytes of styles, 8 of position and size and 2 of id make 18; the
// extended form adds a 4-byte help id and widens the id to 4, which makes 24.
constexpr size_t CLASSIC_ITEM = 18;
constexpr size_t EXTENDED_ITEM = 24;

// Rounds up to a multiple of 4, counted from the block's start: 18 gives 20, and 20 stays 20.
size_t align4(size_t at) { return (at + 3) & ~size_t(3); }

// Every read says whether the block holds it; a failed read leaves the reader failed.
struct Reader {
  const uint8_t* bytes;
  size_t size;
  size_t at = 0;
  bool ok = true;

  bool has(size_t n) {
    // The test at > size comes before the subtraction because alignTo4 can step past the end,
    // where size - at would wrap to a huge value. Comparing the remainder with n also avoids an
    // overflow of at + n.
    if (!ok || at > size || size - at < n) ok = false;
    return ok;
  }
  uint16_t word() {
    if (!has(2)) return 0;
    uint16_t v;
    std::memcpy(&v, bytes + at, 2);
    at += 2;
    return v;
  }
  uint32_t dword() {
    if (!has(4)) return 0;
    uint32_t v;
    std::memcpy(&v, bytes + at, 4);
    at += 4;
    return v;
  }
  uint8_t byte() {
    if (!has(1)) return 0;
    return bytes[at++];
  }
  std::u16string string() {
    std::u16string s;
    for (;;) {
      uint16_t c = word();
      if (!ok || c == 0) return s;
      s += char16_t(c);
    }
  }
  // Looks at the first word without consuming it, since a value other than 0xFFFF is already the
  // start of the string. The words 0xFFFF, 0x0080 give ordinal 0x80; a single zero word gives an
  // empty entry.
  TemplateName name() {
    TemplateName n;
    if (!has(2)) return n;
    uint16_t first;
    std::memcpy(&first, bytes + at, 2);
    if (first == 0xFFFF) {
      at += 2;
      n.isOrdinal = true;
      n.ordinal = word();
    } else {
      n.text = string();
    }
    return n;
  }
  void alignTo4() { at = align4(at); }
};

// In the classic form these two bytes are the high half of the style, so a classic style cannot
// have 0xFFFF there.
bool isExtended(const uint8_t* bytes, size_t size) {
  return size >= 4 && bytes[2] == 0xFF && bytes[3] == 0xFF;
}

struct Writer {
  std::vector<uint8_t> out;
  void word(uint16_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  void dword(uint32_t v) {
    word(uint16_t(v));
    word(uint16_t(v >> 16));
  }
  void string(const std::u16string& s) {
    for (char16_t c : s) word(uint16_t(c));
    word(0);
  }
  void name(const TemplateName& n) {
    if (n.isOrdinal) {
      word(0xFFFF);
      word(n.ordinal);
    } else {
      string(n.text);
    }
  }
  void alignTo4() { out.resize(align4(out.size()), 0); }
};

// Reads the header up to the font entry; leaves the reader at the first item.
void readHeader(Reader& r, DialogDescription* d, TemplateFontEntry* font, uint16_t* count) {
  d->extended = isExtended(r.bytes, r.size);
  if (d->extended) {
    r.word();
    r.word();
    d->helpId = r.dword();
    d->exStyle = r.dword();
    d->style = r.dword();
  } else {
    d->style = r.dword();
    d->exStyle = r.dword();
  }
  *count = r.word();
  d->x = int16_t(r.word());
  d->y = int16_t(r.word());
  d->cx = int16_t(r.word());
  d->cy = int16_t(r.word());
  d->menu = r.name();
  d->windowClass = r.name();
  d->title = r.name();
  font->present = (d->style & DS_SETFONT) != 0;
  if (font->present) {
    // Offsets are noted as the reader passes: a classic template with empty menu, class and title
    // has its point size at 18 + 3 * 2 = 24 and its face name at 26.
    font->pointSizeOffset = r.at;
    d->pointSize = r.word();
    if (d->extended) {
      d->weight = r.word();
      d->italic = r.byte();
      d->charset = r.byte();
    }
    font->faceOffset = r.at;
    d->face = r.string();
    font->faceEnd = r.at;
  } else {
    // Drops the description's default face, since this template names none.
    d->face.clear();
  }
  font->itemsOffset = align4(r.at);
  r.alignTo4();
}

}  // namespace

uint32_t templateStyle(const uint8_t* bytes, size_t size) {
  Reader r{bytes, size};
  // Skips the two leading words, the help id and the extended style: 2 + 2 + 4 + 4 = 12.
  if (isExtended(bytes, size)) r.at = 12;
  uint32_t style = r.dword();
  return r.ok ? style : 0;
}

// After a false return the entry may be partly filled, so its offsets count only on success.
bool templateFindFont(const uint8_t* bytes, size_t size, TemplateFontEntry* entry) {
  if (!bytes) return false;
  Reader r{bytes, size};
  DialogDescription d;
  uint16_t count;
  *entry = {};
  readHeader(r, &d, entry, &count);
  return r.ok && size >= (isExtended(bytes, size) ? EXTENDED_HEADER : CLASSIC_HEADER);
}

// Works on a local description and moves it to out only when the reads succeeded, so a failed
// parse leaves out as it was.
bool templateParse(const uint8_t* bytes, size_t size, DialogDescription* out) {
  if (!bytes) return false;
  Reader r{bytes, size};
  DialogDescription d;
  TemplateFontEntry font;
  uint16_t count;
  readHeader(r, &d, &font, &count);
  for (uint16_t i = 0; r.ok && i < count; ++i) {
    DialogItem item;
    // Each item starts on a 4-byte boundary: a classic one with an ordinal class, an empty title
    // and no extra data takes 18 + 4 + 2 + 2 = 26 bytes, so the next starts 28 bytes on.
    r.alignTo4();
    if (!r.has(d.extended ? EXTENDED_ITEM : CLASSIC_ITEM)) break;
    if (d.extended) {
      item.helpId = r.dword();
      item.exStyle = r.dword();
      item.style = r.dword();
    } else {
      item.style = r.dword();
      item.exStyle = r.dword();
    }
    item.x = int16_t(r.word());
    item.y = int16_t(r.word());
    item.cx = int16_t(r.word());
    item.cy = int16_t(r.word());
    item.id = d.extended ? r.dword() : r.word();
    item.windowClass = r.name();
    item.title = r.name();
    uint16_t extra = r.word();
    // A length that runs past the block marks the reader as failed; the item is still appended,
    // but the test after the loop discards the whole description.
    if (r.has(extra)) {
      item.extra.assign(bytes + r.at, bytes + r.at + extra);
      r.at += extra;
    }
    d.items.push_back(std::move(item));
  }
  if (!r.ok) return false;
  *out = std::move(d);
  return true;
}

std::vector<uint8_t> templateBuild(const DialogDescription& d) {
  Writer w;
  if (d.extended) {
    w.word(1);
    w.word(0xFFFF);
    w.dword(d.helpId);
    w.dword(d.exStyle);
    w.dword(d.style);
  } else {
    w.dword(d.style);
    w.dword(d.exStyle);
  }
  w.word(uint16_t(d.items.size()));
  for (int16_t v : {d.x, d.y, d.cx, d.cy}) w.word(uint16_t(v));
  w.name(d.menu);
  w.name(d.windowClass);
  w.name(d.title);
  if (d.style & DS_SETFONT) {
    w.word(d.pointSize);
    if (d.extended) {
      w.word(d.weight);
      w.out.push_back(d.italic);
      w.out.push_back(d.charset);
    }
    w.string(d.face);
  }
  for (const DialogItem& item : d.items) {
    // Padding goes before an item, so none follows the last one.
    w.alignTo4();
    if (d.extended) {
      w.dword(item.helpId);
      w.dword(item.exStyle);
      w.dword(item.style);
    } else {
      w.dword(item.style);
      w.dword(item.exStyle);
    }
    for (int16_t v : {item.x, item.y, item.cx, item.cy}) w.word(uint16_t(v));
    if (d.extended)
      w.dword(item.id);
    else
      w.word(uint16_t(item.id));
    w.name(item.windowClass);
    w.name(item.title);
    w.word(uint16_t(item.extra.size()));
    w.out.insert(w.out.end(), item.extra.begin(), item.extra.end());
  }
  return w.out;
}

TemplateName templateText(const std::u16string& text) {
  TemplateName n;
  n.text = text;
  return n;
}

TemplateName templateOrdinal(uint16_t ordinal) {
  TemplateName n;
  n.isOrdinal = true;
  n.ordinal = ordinal;
  return n;
}

DialogItem dialogItem(uint16_t classOrdinal, const std::u16string& text, uint32_t id, int16_t x,
                      int16_t y, int16_t cx, int16_t cy, uint32_t style) {
  DialogItem item;
  item.style = style;
  item.x = x;
  item.y = y;
  item.cx = cx;
  item.cy = cy;
  item.id = id;
  item.windowClass = templateOrdinal(classOrdinal);
  item.title = templateText(text);
  return item;
}

DialogItem dialogItem(const std::u16string& className, const std::u16string& text, uint32_t id,
                      int16_t x, int16_t y, int16_t cx, int16_t cy, uint32_t style) {
  // The ordinal 0 is a placeholder: the next line replaces the whole class entry, which also turns
  // isOrdinal off again.
  DialogItem item = dialogItem(uint16_t(0), text, id, x, y, cx, cy, style);
  item.windowClass = templateText(className);
  return item;
}

// ---- Template heap blocks: each live block is known with its size, so a pointer that is
// no block is never read.

namespace {
std::mutex blockMutex;
std::map<const void*, size_t>& liveBlocks() {
  static std::map<const void*, size_t> blocks;
  return blocks;
}
}  // namespace

void* templateBlockAlloc(size_t size) {
  // A request for 0 bytes still yields a distinct block, recorded with size 0.
  void* block = std::malloc(size ? size : 1);
  if (!block) return nullptr;
  std::lock_guard lock(blockMutex);
  liveBlocks()[block] = size;
  return block;
}

size_t templateBlockSize(const void* block) {
  std::lock_guard lock(blockMutex);
  auto it = liveBlocks().find(block);
  return it == liveBlocks().end() ? 0 : it->second;
}

void templateBlockFree(void* block) {
  std::lock_guard lock(blockMutex);
  // Null and pointers that are not in the map are ignored. Erasing comes before freeing, so that
  // an address malloc hands out again cannot meet its old entry.
  if (!liveBlocks().erase(block)) return;
  std::free(block);
}

// ---- Modules.

struct OrvModuleTag {
  std::string name;
  std::map<uint16_t, std::vector<uint8_t>> byNumber;
  std::map<std::string, std::vector<uint8_t>> byName;  // upper case
  std::map<uint16_t, std::vector<MenuItem>> menusByNumber;
  std::map<std::string, std::vector<MenuItem>> menusByName;
};

namespace {
std::mutex moduleMutex;

std::string upper(const char* s) {
  std::string u(s);
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}
}  // namespace

OrvModule moduleCreate(const char* name) {
  auto* module = new OrvModuleTag;  // lives as long as the program, as a loaded module does
  module->name = name ? name : "";
  return module;
}

void moduleAddDialog(OrvModule module, const char* nameOrNumber, std::vector<uint8_t> bytes) {
  if (!module || !nameOrNumber) return;
  std::lock_guard lock(moduleMutex);
  // A pointer value up to 0xFFFF is a number, not an address, and must not be read as a string.
  // Adding under a key already present replaces its template.
  if (DIALOG_IS_NUMBER(nameOrNumber))
    module->byNumber[uint16_t(uintptr_t(nameOrNumber))] = std::move(bytes);
  else
    module->byName[upper(nameOrNumber)] = std::move(bytes);
}

// The returned pointer refers to the module's own bytes and outlives the lock: map entries stay in
// place when others are added, but adding the same key again invalidates it.
bool moduleFindDialog(OrvModule module, const char* nameOrNumber, const uint8_t** bytes,
                      size_t* size) {
  if (!module || !nameOrNumber) return false;
  std::lock_guard lock(moduleMutex);
  const std::vector<uint8_t>* found = nullptr;
  if (DIALOG_IS_NUMBER(nameOrNumber)) {
    auto it = module->byNumber.find(uint16_t(uintptr_t(nameOrNumber)));
    if (it != module->byNumber.end()) found = &it->second;
  } else {
    // "#500" names the number 500, as resource names do.
    if (nameOrNumber[0] == '#') {
      char* end;
      unsigned long n = std::strtoul(nameOrNumber + 1, &end, 10);
      // Digits must fill the rest of the name and the value must fit 16 bits, so "#12a" and
      // "#70000" find nothing.
      if (!*end && n <= 0xFFFF) {
        auto it = module->byNumber.find(uint16_t(n));
        if (it != module->byNumber.end()) found = &it->second;
      }
    } else {
      auto it = module->byName.find(upper(nameOrNumber));
      if (it != module->byName.end()) found = &it->second;
    }
  }
  if (!found) return false;
  *bytes = found->data();
  *size = found->size();
  return true;
}

void moduleAddMenu(OrvModule module, const char* nameOrNumber, std::vector<MenuItem> bar) {
  if (!module || !nameOrNumber) return;
  std::lock_guard lock(moduleMutex);
  if (DIALOG_IS_NUMBER(nameOrNumber))
    module->menusByNumber[uint16_t(uintptr_t(nameOrNumber))] = std::move(bar);
  else
    module->menusByName[upper(nameOrNumber)] = std::move(bar);
}

// Hands back a copy, so the caller needs no lock afterwards; bar is untouched when nothing
// matches.
bool moduleFindMenu(OrvModule module, const TemplateName& name, std::vector<MenuItem>* bar) {
  if (!module || name.empty()) return false;
  std::lock_guard lock(moduleMutex);
  if (name.isOrdinal) {
    auto it = module->menusByNumber.find(name.ordinal);
    if (it == module->menusByNumber.end()) return false;
    *bar = it->second;
    return true;
  }
  std::string key;
  // Brings the wide name to the upper-case byte keys of moduleAddMenu; characters outside ASCII
  // become '?'.
  for (char16_t c : name.text) key += c < 0x80 ? char(std::toupper(int(c))) : '?';
  auto it = module->menusByName.find(key);
  if (it == module->menusByName.end()) return false;
  *bar = it->second;
  return true;
}
