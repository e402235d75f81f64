// The three filters (Entry No., Date, Time): the format check of what the user typed, the
// bounds they set in record order, and the records of a group between them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trace/display/groups.h"
#include "trace/display/rows.h"

enum FilterKind : uint32_t { FILTER_ENTRY = 0, FILTER_DATE = 1, FILTER_TIME = 2, FILTER_KINDS = 3 };
constexpr uint32_t FILTER_TEXT_MAX[FILTER_KINDS] = {5, 8, 11};

struct Filter {
  bool active = false;
  std::string from, to;  // as typed; "" is no bound on that side
  uint32_t fromValue = 0, toValue = 0;
};

// Checks a text of a filter and gives its compare value: 0, or the message that the user
// is shown with Retry and Cancel. An entry number shorter than 5 digits is padded.
const char* filterCheck(uint32_t kind, std::string* text, const DateStyle& style, uint32_t* value);
// The field a filter compares in a record (64 or more bytes).
uint32_t filterField(uint32_t kind, const uint8_t* record);

// From and To as positions in record order: the selection is [from, to).
struct FilterBounds {
  uint32_t from = 0;
  uint32_t to = 0;
};
FilterBounds filterBounds(const DisplaySource& source, const Filter* filters);
// The slots of a group that lie between the bounds, in record order.
std::vector<uint32_t> selectedSlots(const RecordGroup& group, const SourceGeometry& geometry,
                                    const FilterBounds& bounds);

// A filter as the settings keep it ("Filter %d", 188 bytes).
#pragma pack(push, 1)
struct FilterSetting {
  uint32_t active;
  char from[12];  // zero-terminated
  char to[12];
  uint32_t fromValue;
  uint32_t toValue;
  uint8_t reserved[152];
};
#pragma pack(pop)
static_assert(sizeof(FilterSetting) == 188);
static_assert(offsetof(FilterSetting, from) == 4);
static_assert(offsetof(FilterSetting, to) == 16);
static_assert(offsetof(FilterSetting, fromValue) == 28);
static_assert(offsetof(FilterSetting, toValue) == 32);
FilterSetting filterToSetting(const Filter& filter);
Filter filterFromSetting(const FilterSetting& setting);
