// The code-page tables of the platform: for every code page it knows, the Unicode character
// of each byte (0xFFFF where the page has none), and for each ordered pair of a host (EBCDIC)
// code page with the PC code page 850 or 437 the 256-byte translation table. Each pair of
// tables is a bijection, the one the inverse of the other, so a translation always goes back.
// Plain data, generated once (tools/codepages/gencodepages), shared by every library.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint16_t CODE_PAGE_UNDEFINED = 0xFFFF;

struct CodePageTable {
  uint16_t codePage;
  uint16_t unicode[256];
};

struct CodePagePair {
  uint16_t source;
  uint16_t target;
  uint8_t bytes[256];
};

extern const CodePageTable CODE_PAGE_TABLES[];
extern const size_t CODE_PAGE_TABLE_COUNT;
extern const CodePagePair CODE_PAGE_PAIRS[];
extern const size_t CODE_PAGE_PAIR_COUNT;

// nullptr when the page or the pair has no table.
const CodePageTable* codePageTable(uint32_t codePage);
const CodePagePair* codePagePair(uint32_t source, uint32_t target);
// The byte of a Unicode character in a page; false when the page has none for it.
bool codePageByte(const CodePageTable& table, uint16_t unicode, uint8_t* byte);
