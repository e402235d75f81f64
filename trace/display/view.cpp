// The display's view of a source (see view.h).
#include "trace/display/view.h"

#include <cstdio>
#include <cstring>

namespace {

// Cached rows are keyed only by their index in shown, so each change of shown or of the source has
// to come through here, or old text would appear under new indexes.
void invalidate(DisplayView* view) {
  view->cache.first = 0;
  view->cache.rows.clear();
}

// The highest useful top row: 50 rows with 20 visible give 30, and a list that fits the pane gives
// 0.
uint32_t lastPage(const DisplayView& view) {
  uint32_t n = static_cast<uint32_t>(view.shown.size());
  return n > view.visibleRows ? n - view.visibleRows : 0;
}

// Rebuilds shown from the current group and bounds, then places the frame: none for an empty list,
// the newest row for a live pool, the first row for a file. Groups and bounds must be up to date
// before the call.
void reselect(DisplayView* view) {
  const RecordGroup* group = view->groupShown < view->groups.size() ? &view->groups[view->groupShown] : nullptr;
  view->shown = group ? selectedSlots(*group, view->source.geometry, view->bounds) : std::vector<uint32_t>{};
  invalidate(view);
  bool live = view->source.kind == SOURCE_LIVE_TRACE || view->source.kind == SOURCE_LIVE_LOG;
  if (view->shown.empty()) {
    view->framed = -1;
    view->top = 0;
  } else if (live) {
    view->framed = static_cast<int64_t>(view->shown.size()) - 1;
    view->top = lastPage(*view);
  } else {
    view->framed = 0;
    view->top = 0;
  }
}

// Goes back to group 0, since an old group number means nothing in the new list.
void regroup(DisplayView* view) {
  view->groups = buildGroups(view->source, view->indexedOn);
  view->groupShown = 0;
  view->bounds = filterBounds(view->source, view->filters);
  reselect(view);
}

}  // namespace

// The caller's source is emptied after the copy so that one holder is left to close the file
// mapping. Filters are cleared before regroup, which computes the bounds from them.
void viewShowSource(DisplayView* view, DisplaySource* source) {
  sourceClose(&view->source);
  view->source = *source;
  *source = DisplaySource{};
  view->indexedOn = INDEX_WORKSTATION;
  for (Filter& f : view->filters) f = Filter{};
  view->frozen = false;
  regroup(view);
}

void viewReset(DisplayView* view) {
  sourceClose(&view->source);
  view->groups.clear();
  view->shown.clear();
  view->framed = -1;
  view->top = 0;
  view->frozen = false;
  invalidate(view);
}

void viewSetIndex(DisplayView* view, uint32_t field) {
  if (!indexFieldValid(field)) return;
  view->indexedOn = field;
  regroup(view);
}

void viewSelectGroup(DisplayView* view, uint32_t group) {
  if (group >= view->groups.size()) return;
  view->groupShown = group;
  reselect(view);
}

// Reads FILTER_KINDS entries from the array. The groups do not depend on the filters, so the
// chosen group stays and only the bounds and rows are redone.
void viewSetFilters(DisplayView* view, const Filter* filters) {
  for (uint32_t i = 0; i < FILTER_KINDS; ++i) view->filters[i] = filters[i];
  view->bounds = filterBounds(view->source, view->filters);
  reselect(view);
}

// Keeps group 0, the list of all records in order, in step with the pool without rereading it.
// Afterwards the bounds span all records in use and shown is the whole of group 0.
bool viewNewRecord(DisplayView* view, uint64_t offset, uint64_t wrapByte) {
  SourceGeometry& g = view->source.geometry;
  bool live = view->source.kind == SOURCE_LIVE_TRACE || view->source.kind == SOURCE_LIVE_LOG;
  // The message may come from any process: only a slot of this pool is taken.
  if (!live || g.recordLength == 0 || offset % g.recordLength != 0 ||
      offset >= uint64_t(g.records) * g.recordLength || view->groups.empty())
    return false;
  // The offset counts from the first slot, not from the header: 1280 with 128-byte records is slot
  // 10.
  uint32_t slot = static_cast<uint32_t>(offset / g.recordLength);
  std::deque<uint32_t>& all = view->groups[0].entries;
  bool dropped = false;
  TracePoolHeader header;
  SourceGeometry fresh;
  // Notices should name consecutive slots, with 99 of 100 followed by 0. On a gap the list is
  // rebuilt from a fresh header, but only if that is sound and has the same record count and
  // length; otherwise the slot is just appended.
  if (!all.empty() && slot != (all.back() + 1) % g.records && view->source.live &&
      livePoolCopyHeader(view->source.live, &header) == 0 &&
      checkSourceHeader(header, view->source.size, &fresh) == HEADER_SOUND && fresh.records == g.records &&
      fresh.recordLength == g.recordLength) {
    // A notice was lost (the window's queue was full): the records as the header has them.
    size_t before = all.size();
    g = fresh;
    all.clear();
    for (uint32_t p = 0; p < g.inUse; ++p) all.push_back(sourceSlotAt(g, p));
    // A rebuilt list that did not grow is taken to have lost its oldest records.
    dropped = all.size() <= before;
  } else {
    all.push_back(slot);
    // In a wrapped pool the new record replaced the oldest, so 100 entries become 101 and then 100
    // again. The test for more than one entry keeps the record just added, so front() below has
    // something to return.
    if ((wrapByte == '1' && all.size() > 1) || all.size() > g.records) {
      all.pop_front();
      dropped = true;
    }
    while (all.size() > g.records) all.pop_front();
    g.wrapped = g.wrapped || wrapByte == '1';
    g.inUse = static_cast<uint32_t>(all.size());
    g.startSlot = all.front();
    // Points just past the slot. After slot 99 of 100 it is the end of the pool, not 0, the same
    // form that checkSourceHeader accepts.
    g.writePointer = (uint64_t(slot) + 1) * g.recordLength;
  }
  view->bounds = FilterBounds{0, g.inUse};
  view->shown.assign(all.begin(), all.end());
  invalidate(view);
  if (view->frozen) {
    // The same records stay in view while the oldest go.
    if (dropped && view->top > 0) --view->top;
    if (dropped && view->framed > 0) --view->framed;
  } else {
    view->top = lastPage(*view);
    view->framed = static_cast<int64_t>(view->shown.size()) - 1;
  }
  return true;
}

// Freezing moves nothing; letting go jumps to the newest record, as if it had been followed all
// along.
void viewFreeze(DisplayView* view, bool frozen) {
  view->frozen = frozen;
  if (!frozen && !view->shown.empty()) {
    view->top = lastPage(*view);
    view->framed = static_cast<int64_t>(view->shown.size()) - 1;
  }
}

void viewScrollTo(DisplayView* view, int64_t top) {
  // Signed 64-bit values let a request above the first row arrive as a negative number and be
  // clamped to 0.
  int64_t last = lastPage(*view);
  view->top = static_cast<uint32_t>(top < 0 ? 0 : top > last ? last : top);
}

bool viewRecord(const DisplayView& view, uint32_t index, std::vector<uint8_t>* record) {
  if (index >= view.shown.size()) return false;
  record->resize(view.source.geometry.recordLength);
  return sourceRecord(view.source, view.shown[index], record->data());
}

// The reference points into the cache and holds only until a later call refills or clears it, so
// copy the text if it must last.
const std::string& viewRow(DisplayView* view, uint32_t index) {
  static const std::string none;
  if (index >= view->shown.size()) return none;
  RowCache& cache = view->cache;
  if (index < cache.first || index >= cache.first + cache.rows.size()) {
    // Refill around the visible part.
    uint32_t first = index >= ROW_CACHE_ROWS / 4 ? index - ROW_CACHE_ROWS / 4 : 0;
    cache.first = first;
    cache.rows.clear();
    std::vector<uint8_t> record;
    for (uint32_t i = first; i < view->shown.size() && cache.rows.size() < ROW_CACHE_ROWS; ++i) {
      if (!viewRecord(*view, i, &record)) break;
      std::string row = formatRow(record.data(), view->source.geometry.recordLength, view->style);
      if (row.size() > ROW_CACHE_ROW_BYTES) row.resize(ROW_CACHE_ROW_BYTES);
      cache.rows.push_back(std::move(row));
    }
    // The refill ends early at a record that cannot be read, which may be before the wanted row.
    if (index >= cache.first + cache.rows.size()) return none;
  }
  return cache.rows[index - cache.first];
}

std::string viewCountsText(const DisplayView& view) {
  uint32_t inFile = view.source.geometry.inUse;
  size_t selected = view.shown.size();
  char text[96];
  std::snprintf(text, sizeof text, "%u record%s in file, %zu record%s selected", inFile, inFile == 1 ? "" : "s",
                selected, selected == 1 ? "" : "s");
  return text;
}

std::string viewWrapText(const DisplayView& view) {
  const SourceGeometry& g = view.source.geometry;
  // The field may fill all 8 bytes with no terminator, hence the bounded length.
  std::string workgroup(g.workgroup, strnlen(g.workgroup, sizeof g.workgroup));
  return std::string(g.wrapped ? "Wrap = Yes" : "Wrap = No") + ", Lan ID = " + workgroup;
}
