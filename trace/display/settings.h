// ORVPDT's settings, kept per user in HKEY_CURRENT_USER under SETTINGS_KEY in seven groups,
// each value with its fixed name, type and size. Saving writes the chosen groups; restoring
// reads them in the table's order and, at the first value that is missing or of another type
// or size, sets that setting to its default (the fonts and filters keep what they hold) and
// reads nothing after it.
#pragma once
#include <cstdint>

#include "trace/display/filters.h"
#include "trace/display/rows.h"

constexpr const char* SETTINGS_ROOT = "HKEY_CURRENT_USER";
constexpr const char* SETTINGS_KEY = "SOFTWARE\\QEX\\ZAVEL Trace Display\\CurrentVersion";
constexpr uint32_t FONT_DESCRIPTION_SIZE = 60;

// The groups, as the settings dialog's check boxes 510 to 516 name them.
enum SettingsGroup : uint32_t {
  SETTINGS_ITEMS = 1u << 0,
  SETTINGS_FILTERS = 1u << 1,
  SETTINGS_INDEXES = 1u << 2,
  SETTINGS_FONTS = 1u << 3,
  SETTINGS_WIDTHS = 1u << 4,
  SETTINGS_DATA = 1u << 5,
  SETTINGS_WINDOW = 1u << 6,
  SETTINGS_ALL = 0x7F,
};
constexpr uint32_t SETTINGS_GROUPS = 7;

struct DisplaySettings {
  uint32_t baseItems[ROW_ITEMS];
  uint32_t dataItems[ROW_ITEMS];
  FilterSetting filters[FILTER_KINDS];
  uint32_t indexedOn;
  uint8_t displayFont[FONT_DESCRIPTION_SIZE];
  uint8_t statusFont[FONT_DESCRIPTION_SIZE];
  int32_t baseWidths[ROW_ITEMS];
  uint32_t paneSeparator;
  uint32_t tabbedData;
  uint32_t hexData;
  int32_t windowRect[4];  // left, top, right, bottom
  uint32_t maximised;
};

// The defaults that need no screen: items (all but "Rc (Hex)"; every data item), no filter,
// "Workstation ID", data untabbed as text. The caller fills fonts, widths, separator and
// window from its screen.
DisplaySettings settingsBaseDefaults();
// Sets the groups of mask to the defaults.
void settingsDefault(uint32_t mask, const DisplaySettings& defaults, DisplaySettings* settings);
// 0 or the registry's error.
uint32_t settingsSave(uint32_t mask, const DisplaySettings& settings);
// The groups read whole (a bit each); a group cut short is not among them.
uint32_t settingsRestore(uint32_t mask, const DisplaySettings& defaults, DisplaySettings* settings);
