// Filters (see filters.h).
#include "trace/display/filters.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "trace/numbers.h"

namespace {

// Turns typed filter texts into numbers that compare with the fields of a record, and these into a
// stretch of record positions. filterCheck and filterField must build their numbers in the same
// way, since filterBounds compares one with the other. filterBounds walks the source in record
// order and takes the first record that meets a bound; selectedSlots then keeps the slots of a
// group inside the stretch. The two setting functions carry a filter to and from its fixed-size
// stored form.
bool digitsAt(const std::string& text, std::initializer_list<size_t> at) {
  for (size_t i : at)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

uint32_t number(const char* text, uint32_t width) { return static_cast<uint32_t>(OrvDecToNumber(text, width)); }

}  // namespace

const char* filterCheck(uint32_t kind, std::string* text, const DateStyle& style, uint32_t* value) {
  *value = 0;
  const std::string& t = *text;
  if (kind == FILTER_ENTRY) {
    if (t.empty()) return nullptr;
    if (t.size() > 5 || !std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return "Entry number format is invalid";
    *text = std::string(5 - t.size(), '0') + t;
    // The text is padded by now and read as decimal: "42" has become "00042" and gives 42.
    uint32_t n = number(text->c_str(), 5);
    // Entry numbers are 4 hexadecimal digits: 65535 is the last.
    if (n > 0xFFFF) return "Entry number format is invalid";
    *value = n;
    return nullptr;
  }
  if (kind == FILTER_DATE) {
    if (t.empty()) return nullptr;
    if (t.size() != 8 || t[2] != style.dateSeparator || t[5] != style.dateSeparator ||
        !digitsAt(t, {0, 1, 3, 4, 6, 7}))
      return "Date format does not match trace";
    uint32_t parts[3] = {number(&t[0], 2), number(&t[3], 2), number(&t[6], 2)};
    uint32_t y = 0, m = 0, d = 0;
    // Each part goes where its place in the order says: with "dmy", 15.03.24 gives d 15, m 3 and y
    // 24, and so the value 240315.
    for (int i = 0; i < 3; ++i) (style.order[i] == 'y' ? y : style.order[i] == 'm' ? m : d) = parts[i];
    if (m < 1 || m > 12 || d < 1 || d > 31) return "Date format does not match trace";
    *value = y * 10000 + m * 100 + d;
    return nullptr;
  }
  if (t.empty()) return nullptr;
  if (t.size() != 11 || t[2] != style.timeSeparator || t[5] != style.timeSeparator ||
      t[8] != style.decimalSeparator || !digitsAt(t, {0, 1, 3, 4, 6, 7, 9, 10}))
    return "Time format does not match trace";
  // 13:45:07.25 ends up as 13450725, so a later time is a larger number.
  uint32_t h = number(&t[0], 2), mi = number(&t[3], 2), s = number(&t[6], 2);
  if (h > 23 || mi > 59 || s > 59) return "Time format does not match trace";
  *value = ((h * 100 + mi) * 100 + s) * 100 + number(&t[9], 2);
  return nullptr;
}

uint32_t filterField(uint32_t kind, const uint8_t* record) {
  const char* r = reinterpret_cast<const char*>(record);
  // The record holds its entry number in hexadecimal: "00FF" gives 255, which matches a typed
  // 00255.
  if (kind == FILTER_ENTRY) return static_cast<uint32_t>(OrvHexToNumber(r, 4));
  if (kind == FILTER_DATE) return number(r + 8, 6);
  return number(r + 14, 6) * 100 + number(r + 60, 2);
}

FilterBounds filterBounds(const DisplaySource& source, const Filter* filters) {
  const SourceGeometry& g = source.geometry;
  FilterBounds bounds{0, g.inUse};
  std::vector<uint8_t> record(g.recordLength);
  for (uint32_t kind = 0; kind < FILTER_KINDS; ++kind) {
    const Filter& f = filters[kind];
    if (!f.active) continue;
    bool wantFrom = !f.from.empty(), wantTo = !f.to.empty();
    uint32_t from = g.inUse, to = g.inUse;
    bool foundFrom = false, foundTo = false;
    for (uint32_t p = 0; p < g.inUse && ((wantFrom && !foundFrom) || (wantTo && !foundTo)); ++p) {
      if (!sourceRecord(source, sourceSlotAt(g, p), record.data())) break;
      uint32_t field = filterField(kind, record.data());
      if (wantFrom && !foundFrom && field >= f.fromValue) {
        from = p;
        foundFrom = true;
      }
      // To is inclusive, so its bound is the first record past it: fields 10, 20, 20, 30 with 20
      // on both sides give [1, 3).
      if (wantTo && !foundTo && field > f.toValue) {
        to = p;
        foundTo = true;
      }
    }
    // A From that no record reaches selects nothing, rather than everything.
    if (wantFrom) bounds.from = from;
    if (foundTo) bounds.to = to;
  }
  return bounds;
}

std::vector<uint32_t> selectedSlots(const RecordGroup& group, const SourceGeometry& geometry,
                                    const FilterBounds& bounds) {
  std::vector<uint32_t> slots;
  if (geometry.records == 0) return slots;
  for (uint32_t slot : group.entries) {
    // Turns a slot back into its position; adding records first keeps the unsigned subtraction
    // from wrapping. With 100 records and start slot 90, slot 5 is position 15.
    uint32_t p = (slot + geometry.records - geometry.startSlot) % geometry.records;
    if (p >= bounds.from && p < bounds.to) slots.push_back(slot);
  }
  return slots;
}

FilterSetting filterToSetting(const Filter& filter) {
  FilterSetting s{};
  s.active = filter.active ? 1 : 0;
  // The struct starts zeroed, so copying at most 11 characters leaves a closing zero; a time text
  // uses exactly 11.
  std::strncpy(s.from, filter.from.c_str(), sizeof s.from - 1);
  std::strncpy(s.to, filter.to.c_str(), sizeof s.to - 1);
  s.fromValue = filter.fromValue;
  s.toValue = filter.toValue;
  return s;
}

Filter filterFromSetting(const FilterSetting& s) {
  Filter f;
  f.active = s.active != 0;
  // The length is bounded by the array, so a stored text without a zero is still read within it.
  f.from.assign(s.from, strnlen(s.from, sizeof s.from));
  f.to.assign(s.to, strnlen(s.to, sizeof s.to));
  f.fromValue = s.fromValue;
  f.toValue = s.toValue;
  return f;
}
