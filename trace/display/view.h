// What the display pane shows, apart from any widget: the source, its groups under the
// chosen index field, the filters and their bounds, the rows of the group on show, the
// framed row and the first visible row, following a live pool (frozen or not), and the
// cache of formatted rows. The window thread alone calls these.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "trace/display/filters.h"
#include "trace/display/groups.h"
#include "trace/display/rows.h"
#include "trace/display/source.h"

constexpr uint32_t ROW_CACHE_ROWS = 128;
constexpr uint32_t ROW_CACHE_ROW_BYTES = ROW_HEADER_WIDTH + 1024;

struct RowCache {
  uint32_t first = 0;  // index of rows[0] among the rows on show
  std::vector<std::string> rows;
};

struct DisplayView {
  DisplaySource source;
  DateStyle style;
  uint32_t indexedOn = INDEX_WORKSTATION;
  std::vector<RecordGroup> groups;
  uint32_t groupShown = 0;
  Filter filters[FILTER_KINDS];
  FilterBounds bounds;
  std::vector<uint32_t> shown;  // the slots of the rows on show: the selected records
  int64_t framed = -1;          // index of the framed row, -1 none
  uint32_t top = 0;             // first visible row
  uint32_t visibleRows = 20;
  bool frozen = false;
  RowCache cache;
};

// Shows a source (taken over): index "Workstation ID", filters off and empty; a file from
// its first record framed, a live pool from its last page with the newest framed.
void viewShowSource(DisplayView* view, DisplaySource* source);
// Back to no source.
void viewReset(DisplayView* view);
void viewSetIndex(DisplayView* view, uint32_t field);
void viewSelectGroup(DisplayView* view, uint32_t group);
void viewSetFilters(DisplayView* view, const Filter* filters);
// A live pool appended a record at a slot offset (message 1025): false when the offset is
// no slot of the pool. The view follows it unless frozen.
bool viewNewRecord(DisplayView* view, uint64_t offset, uint64_t wrapByte);
void viewFreeze(DisplayView* view, bool frozen);
void viewScrollTo(DisplayView* view, int64_t top);

// The row of a record on show, through the cache; "" past the end.
const std::string& viewRow(DisplayView* view, uint32_t index);
// The record itself (recordLength bytes), false past the end.
bool viewRecord(const DisplayView& view, uint32_t index, std::vector<uint8_t>* record);
// "%d records in file, %d records selected" and the Wrap line of the status bar.
std::string viewCountsText(const DisplayView& view);
std::string viewWrapText(const DisplayView& view);
