// Settings (see settings.h).
#include "trace/display/settings.h"

#include <cstdio>
#include <cstring>

#include "host/registry.h"
#include "trace/display/groups.h"

namespace {

// One registry value: its group, name, type and where it lives in the settings.
struct ValueRow {
  uint32_t group;
  const char* name;
  uint32_t type;
  // The offset and size must describe one member of DisplaySettings exactly, since saving,
  // restoring and defaulting all copy raw bytes through them.
  size_t offset;
  uint32_t size;
  bool keptWhenBad;  // the fonts and filters keep their state
};

// The order matters: settingsRestore stops at the first bad value, so a row placed earlier can
// keep the later ones from being read. The sizes are literals and have to follow the struct: 56 is
// 14 four-byte entries, and the three filters lie 188 bytes apart, at 0, 188 and 376.
const ValueRow VALUES[] = {
    {SETTINGS_ITEMS, "Base Items", HOST_REG_BINARY, offsetof(DisplaySettings, baseItems), 56, false},
    {SETTINGS_ITEMS, "Data Items", HOST_REG_BINARY, offsetof(DisplaySettings, dataItems), 56, false},
    {SETTINGS_FILTERS, "Filter 0", HOST_REG_BINARY, offsetof(DisplaySettings, filters), 188, true},
    {SETTINGS_FILTERS, "Filter 1", HOST_REG_BINARY, offsetof(DisplaySettings, filters) + 188, 188, true},
    {SETTINGS_FILTERS, "Filter 2", HOST_REG_BINARY, offsetof(DisplaySettings, filters) + 376, 188, true},
    {SETTINGS_INDEXES, "Indexed On", HOST_REG_DWORD, offsetof(DisplaySettings, indexedOn), 4, false},
    {SETTINGS_FONTS, "Display Font", HOST_REG_BINARY, offsetof(DisplaySettings, displayFont), 60, true},
    {SETTINGS_FONTS, "Status Font", HOST_REG_BINARY, offsetof(DisplaySettings, statusFont), 60, true},
    {SETTINGS_WIDTHS, "Base Widths", HOST_REG_BINARY, offsetof(DisplaySettings, baseWidths), 56, false},
    {SETTINGS_WIDTHS, "Pane Separator", HOST_REG_DWORD, offsetof(DisplaySettings, paneSeparator), 4, false},
    {SETTINGS_DATA, "Tabbed Data", HOST_REG_DWORD, offsetof(DisplaySettings, tabbedData), 4, false},
    {SETTINGS_DATA, "Hex Data", HOST_REG_DWORD, offsetof(DisplaySettings, hexData), 4, false},
    {SETTINGS_WINDOW, "Window Size", HOST_REG_BINARY, offsetof(DisplaySettings, windowRect), 16, false},
    {SETTINGS_WINDOW, "Maximised", HOST_REG_DWORD, offsetof(DisplaySettings, maximised), 4, false},
};

uint8_t* at(DisplaySettings* s, const ValueRow& v) { return reinterpret_cast<uint8_t*>(s) + v.offset; }
const uint8_t* at(const DisplaySettings* s, const ValueRow& v) {
  return reinterpret_cast<const uint8_t*>(s) + v.offset;
}

}  // namespace

DisplaySettings settingsBaseDefaults() {
  DisplaySettings s{};
  for (uint32_t i = 0; i < ROW_ITEMS; ++i) {
    s.baseItems[i] = i == ITEM_RC_HEX ? 0 : 1;
    s.dataItems[i] = 1;
  }
  s.indexedOn = 260;
  return s;
}

// Only bytes named by a table row are copied, so a new setting without a row would never be
// defaulted, saved or restored.
void settingsDefault(uint32_t mask, const DisplaySettings& defaults, DisplaySettings* settings) {
  for (const ValueRow& v : VALUES)
    if (mask & v.group) std::memcpy(at(settings, v), at(&defaults, v), v.size);
}

// Stops at the first error; values already written stay in the registry, so a failed save can
// leave a mix of old and new.
uint32_t settingsSave(uint32_t mask, const DisplaySettings& settings) {
  if (uint32_t rc = hostRegCreateKey(SETTINGS_ROOT, SETTINGS_KEY)) return rc;
  for (const ValueRow& v : VALUES) {
    if (!(mask & v.group)) continue;
    if (uint32_t rc = hostRegSetValue(SETTINGS_ROOT, SETTINGS_KEY, v.name, v.type, at(&settings, v), v.size))
      return rc;
  }
  return 0;
}

uint32_t settingsRestore(uint32_t mask, const DisplaySettings& defaults, DisplaySettings* settings) {
  uint32_t whole = 0, cut = 0;
  for (const ValueRow& v : VALUES) {
    if (!(mask & v.group)) continue;
    // Must stay larger than the biggest row, 188 bytes, or that value could never be read whole.
    uint8_t buffer[256];
    uint32_t type = 0, size = sizeof buffer;
    uint32_t rc = hostRegGetValue(SETTINGS_ROOT, SETTINGS_KEY, v.name, &type, buffer, &size);
    if (rc != 0 || type != v.type || size != v.size) {
      if (!v.keptWhenBad) std::memcpy(at(settings, v), at(&defaults, v), v.size);
      // A group may have had good values before the bad one. If "Filter 0" reads well and "Filter
      // 1" is missing, the filters' bit is in both whole and cut, and the return value drops it.
      cut |= v.group;
      break;
    }
    std::memcpy(at(settings, v), buffer, v.size);
    whole |= v.group;
  }
  // Runs whatever the mask was and wherever the loop stopped, because a stored number of the right
  // type and size may still be no index field.
  if (!indexFieldValid(settings->indexedOn)) settings->indexedOn = defaults.indexedOn;
  return whole & ~cut;
}
