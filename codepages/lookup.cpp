// Lookups in the generated code-page tables.
#include "codepages/tables.h"

// Finds entries of the generated tables by linear scan: a page by its number, a pair by source and
// target in that order, and a byte by its character. Returned pointers refer to the static tables.
const CodePageTable* codePageTable(uint32_t codePage) {
  for (size_t i = 0; i < CODE_PAGE_TABLE_COUNT; ++i)
    if (CODE_PAGE_TABLES[i].codePage == codePage) return &CODE_PAGE_TABLES[i];
  return nullptr;
}

const CodePagePair* codePagePair(uint32_t source, uint32_t target) {
  for (size_t i = 0; i < CODE_PAGE_PAIR_COUNT; ++i)
    if (CODE_PAGE_PAIRS[i].source == source && CODE_PAGE_PAIRS[i].target == target) return &CODE_PAGE_PAIRS[i];
  return nullptr;
}

bool codePageByte(const CodePageTable& table, uint16_t unicode, uint8_t* byte) {
  // Unassigned bytes hold this marker, so searching for it would return the first of them as a
  // match.
  if (unicode == CODE_PAGE_UNDEFINED) return false;
  for (int b = 0; b < 256; ++b)
    if (table.unicode[b] == unicode) {
      *byte = uint8_t(b);
      return true;
    }
  return false;
}
