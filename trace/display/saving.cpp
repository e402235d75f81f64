// Saving (see saving.h).
#include "trace/display/saving.h"

#include <cstdio>
#include <cstring>

#include "trace/numbers.h"

namespace {

// Saves the records of a trace or log either as a text listing or as a pool image that starts with
// a pool header. saveSource gets the whole output from saveOutput before it creates the file, so
// an error there leaves the target untouched. saveOutput checks the type against the kind of
// source and, for a live pool, swaps in a private copy. build then picks the slots and passes them
// to listing or image. Zero means success throughout, and other codes go straight back to the
// caller.
constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;

struct TypeRow {
  uint32_t type;
  const char* text;
  const char* pattern;
};
constexpr TypeRow TYPES[] = {
    {SAVE_ASCII_ALL, "ASCII file - all records, all fields", "*.fmt"},
    {SAVE_ASCII_ALL_SHOWN, "ASCII file - all records, displayed fields", "*.fmt"},
    {SAVE_ASCII_SELECTED, "ASCII file - selected records, all fields", "*.fmt"},
    {SAVE_ASCII_SELECTED_SHOWN, "ASCII file - selected records, displayed fields", "*.fmt"},
    {SAVE_IMAGE_ALL, "Trace/Log file - all records", "*.dat"},
    {SAVE_IMAGE_SELECTED, "Trace/Log file - selected records", "*.dat"},
};

// Null for an unknown type, which saveTypeText and saveTypePattern turn into an empty string.
const TypeRow* rowOf(uint32_t type) {
  for (const TypeRow& r : TYPES)
    if (r.type == type) return &r;
  return nullptr;
}

// Pads but never cuts; text that is already wide enough comes back unchanged.
std::string padded(const std::string& text, size_t column) {
  return text.size() >= column ? text : text + std::string(column - text.size(), ' ');
}

// The wider of title and content, plus one blank between columns: "No." with width 5 takes 6, "Rc
// (Ascii)" with 10 letters over 8 characters takes 11.
size_t columnOf(const RowItem& item) {
  size_t title = std::strlen(item.title);
  return 1 + (title > item.width ? title : item.width);
}

bool dataItemShown(const ListingLook& look, uint32_t i) {
  // The arrow has no switch of its own that counts here; it follows its neighbours, Origin (0) and
  // Destination (2).
  if (i == DATA_ITEM_ARROW) return look.dataShown[0] || look.dataShown[2];
  return look.dataShown[i];
}

void listing(const DisplaySource& source, const std::vector<uint32_t>& slots, bool shownOnly,
             const ListingLook& look, std::string* out) {
  const SourceGeometry& g = source.geometry;
  char heading[128];
  // The workgroup is a fixed-size field that may fill all its bytes without a NUL, hence the
  // bounded length.
  std::string workgroup(g.workgroup, strnlen(g.workgroup, sizeof g.workgroup));
  std::snprintf(heading, sizeof heading, "= %i, Wrap = %s, Workgroup = %s\n\n", static_cast<int>(slots.size()),
                g.wrapped ? "YES" : "NO", workgroup.c_str());
  *out = g.trace ? "ZAVEL Trace, Trace " : "ZAVEL Log, Log ";
  *out += heading;
  const char* dataTitle = look.hexData ? "Hex Data (Tabbed)" : "Data Fields (Tabbed)";
  std::string titles, dashes;
  for (uint32_t i = 0; i < ROW_ITEMS; ++i) {
    if (shownOnly && !look.headerShown[i]) continue;
    const RowItem& item = HEADER_ITEMS[i];
    // Titles, dashes and the record lines below all take their widths from columnOf, which keeps
    // them aligned; change them together.
    titles += padded(item.title, columnOf(item));
    dashes += padded(std::string(std::strlen(item.title), '-'), columnOf(item));
  }
  *out += titles + dataTitle + " \n";
  *out += dashes + std::string(std::strlen(dataTitle), '-') + " \n";
  std::vector<uint8_t> record(g.recordLength);
  for (uint32_t slot : slots) {
    if (!sourceRecord(source, slot, record.data())) continue;
    std::string row = formatRow(record.data(), g.recordLength, look.style);
    // formatRow leaves the data raw, and a line feed in it would split the listing line. The cast
    // matters where char is signed: bytes from 0x80 up would otherwise compare as negative and be
    // blanked too.
    for (char& c : row)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    std::string line;
    for (uint32_t i = 0; i < ROW_ITEMS; ++i) {
      if (shownOnly && !look.headerShown[i]) continue;
      line += padded(rowItem(row, HEADER_ITEMS[i], false), columnOf(HEADER_ITEMS[i]));
    }
    for (uint32_t i = 0; i < ROW_ITEMS; ++i) {
      if (shownOnly && !dataItemShown(look, i)) continue;
      // Data items are not padded, only followed by a blank, and those past the end of the record
      // add nothing. With 30 data bytes the line gets Origin, the arrow and the 8 bytes there are
      // of Destination.
      std::string item = rowItem(row, DATA_ITEMS[i], true);
      if (!item.empty()) line += item + ' ';
    }
    *out += line + '\n';
  }
  *out += '\x1A';
}

void image(const DisplaySource& source, const std::vector<uint32_t>& slots, std::string* out) {
  const SourceGeometry& g = source.geometry;
  TracePoolHeader header = source.header;
  OrvNumberToDec(slots.size(), header.recordCount, sizeof header.recordCount);
  // The write pointer counts from the first record, not from the start of the header: 3 records of
  // 512 bytes give 1536. The header holds it twice, as hexadecimal text and as a binary number,
  // and both must agree.
  uint32_t pointer = static_cast<uint32_t>(slots.size() * g.recordLength);
  OrvNumberToHex(pointer, header.writePointer, sizeof header.writePointer);
  std::memcpy(&header.writePointerCopy, &pointer, sizeof pointer);
  out->assign(reinterpret_cast<const char*>(&header), sizeof header);
  std::vector<uint8_t> record(g.recordLength);
  for (uint32_t slot : slots)
    if (sourceRecord(source, slot, record.data())) out->append(reinterpret_cast<const char*>(record.data()), record.size());
}

uint32_t build(const DisplaySource& source, uint32_t type, const std::vector<uint32_t>& selected,
               const ListingLook& look, std::string* output) {
  const SourceGeometry& g = source.geometry;
  if (type == SAVE_IMAGE_ALL) {
    // Copies the pool as it lies in memory, slots not in use included, so base must span the
    // header and all records. The product is taken in 64 bits because two 32-bit factors could
    // overflow.
    output->assign(reinterpret_cast<const char*>(source.base),
                   TRACE_POOL_HEADER_SIZE + uint64_t(g.records) * g.recordLength);
    return 0;
  }
  if (saveTypeSelected(type) && selected.empty()) return SAVE_NOTHING_SELECTED;
  std::vector<uint32_t> all;
  // Walks positions rather than slots, so sourceSlotAt decides which slot comes at each place and
  // slots beyond inUse stay out.
  if (!saveTypeSelected(type))
    for (uint32_t p = 0; p < g.inUse; ++p) all.push_back(sourceSlotAt(g, p));
  const std::vector<uint32_t>& slots = saveTypeSelected(type) ? selected : all;
  if (type == SAVE_IMAGE_SELECTED) image(source, slots, output);
  else listing(source, slots, type == SAVE_ASCII_SELECTED_SHOWN, look, output);
  return 0;
}

}  // namespace

std::vector<uint32_t> saveTypesFor(uint32_t sourceKind) {
  if (sourceKind == SOURCE_FILE)
    return {SAVE_ASCII_ALL, SAVE_ASCII_ALL_SHOWN, SAVE_ASCII_SELECTED, SAVE_ASCII_SELECTED_SHOWN,
            SAVE_IMAGE_ALL, SAVE_IMAGE_SELECTED};
  // Live pools offer no type that works on selected records, so saveOutput refuses those for them.
  if (sourceKind == SOURCE_LIVE_TRACE || sourceKind == SOURCE_LIVE_LOG)
    return {SAVE_ASCII_ALL, SAVE_ASCII_ALL_SHOWN, SAVE_IMAGE_ALL};
  return {};
}

const char* saveTypeText(uint32_t type) { return rowOf(type) ? rowOf(type)->text : ""; }
const char* saveTypePattern(uint32_t type) { return rowOf(type) ? rowOf(type)->pattern : ""; }
bool saveTypeSelected(uint32_t type) {
  return type == SAVE_IMAGE_SELECTED || type == SAVE_ASCII_SELECTED || type == SAVE_ASCII_SELECTED_SHOWN;
}

uint32_t saveOutput(const DisplaySource& source, uint32_t type, const std::vector<uint32_t>& selected,
                    const ListingLook& look, std::string* output) {
  // Cleared first, and build fills it only when it succeeds, so the output is empty after any
  // error.
  output->clear();
  std::vector<uint32_t> offered = saveTypesFor(source.kind);
  bool ok = false;
  for (uint32_t t : offered) ok = ok || t == type;
  if (!ok) return ERROR_INVALID_PARAMETER;
  if (!source.live) return build(source, type, selected, look, output);
  // A live pool: one copy under its mutex, and every byte written comes from it.
  std::string copy;
  if (uint32_t rc = livePoolCopyImage(source.live, &copy)) return rc;
  DisplaySource held;
  held.kind = source.kind;
  // Header and geometry are taken anew from the copy, since a live pool may have moved on after
  // the source's own geometry was read; counts and bytes then belong together.
  std::memcpy(&held.header, copy.data(), sizeof held.header);
  if (checkSourceHeader(held.header, copy.size(), &held.geometry) != HEADER_SOUND) return ERROR_INVALID_DATA;
  // held only points into copy, which must therefore live until build has returned.
  held.base = reinterpret_cast<const uint8_t*>(copy.data());
  held.size = copy.size();
  return build(held, type, selected, look, output);
}

uint32_t saveSource(const char* linuxPath, const DisplaySource& source, uint32_t type,
                    const std::vector<uint32_t>& selected, const ListingLook& look) {
  std::string output;
  if (uint32_t rc = saveOutput(source, type, selected, look, &output)) return rc;
  HostFileMap map;
  // The size is never zero here, because a listing has at least its heading and an image its
  // header.
  if (uint32_t rc = hostFileMapCreate(linuxPath, output.size(), &map)) return rc;
  std::memcpy(map.base, output.data(), output.size());
  // The result of finishing the file is returned as well, so a failure at this last step reaches
  // the caller.
  return hostFileMapFinish(&map, output.size());
}
