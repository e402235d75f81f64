// Save As: the source on show written again as a trace or log file (the whole image, or the
// selected records under a header that counts them), or as an ASCII listing of all or the
// selected records, with all or the displayed fields. A live pool is copied under its
// mutex first and everything is written from that copy. The file is written through a
// mapping of the output's length.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "trace/display/rows.h"
#include "trace/display/source.h"

enum SaveType : uint32_t {
  SAVE_IMAGE_ALL = 21,
  SAVE_IMAGE_SELECTED = 22,
  SAVE_ASCII_ALL = 23,
  SAVE_ASCII_ALL_SHOWN = 24,
  SAVE_ASCII_SELECTED = 25,
  SAVE_ASCII_SELECTED_SHOWN = 26,
};
// The types offered for a kind of source, in the order of the dialog's list.
std::vector<uint32_t> saveTypesFor(uint32_t sourceKind);
const char* saveTypeText(uint32_t type);
const char* saveTypePattern(uint32_t type);  // "*.fmt" or "*.dat"
bool saveTypeSelected(uint32_t type);

// What the listing shows: the visible items and the data flag.
struct ListingLook {
  bool headerShown[ROW_ITEMS];
  bool dataShown[ROW_ITEMS];
  bool hexData = false;
  DateStyle style;
};

// 232 (no data) when a type of selected records has none to write.
constexpr uint32_t SAVE_NOTHING_SELECTED = 232;

// The bytes that the type writes for the source and its selected slots.
uint32_t saveOutput(const DisplaySource& source, uint32_t type, const std::vector<uint32_t>& selected,
                    const ListingLook& look, std::string* output);
// Writes them to a file (created, or cut and rewritten): 0 or a Win32 error.
uint32_t saveSource(const char* linuxPath, const DisplaySource& source, uint32_t type,
                    const std::vector<uint32_t>& selected, const ListingLook& look);
