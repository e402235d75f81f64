// B-tree indexes of fixed-length keys in index files of fixed-size pages, through the page
// cache. The routines work on the cache's current index and keep a path from the root to the
// current entry, so a search can be followed by next and previous steps; insert and delete
// leave the path empty. Pages are checked before they are followed: a count above the
// page's room or a child outside the file is refused as a damaged file (error 1392).
#pragma once
#include <cstdint>

#include "sharedfile/server/cache.h"

constexpr uint32_t PAGE_HEADER_BYTES = 5;  // entry count and leftmost child
constexpr uint32_t MAX_KEY_BYTES = 255;

struct IndexGeometry {
  uint16_t maxEntries;  // even
  uint16_t pageSize;    // the index file's unit size
};
IndexGeometry GeometryOf(uint32_t keyLength);

// Numbers inside keys go most significant byte first, so that keys order as the numbers do.
inline void PutKeyNumber(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}
inline uint32_t KeyNumber(const uint8_t* at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

// Kinds 1 and 3 allow duplicates.
bool KindAllowsDuplicates(uint8_t kind);

// Sets up a context for an index file of the given key length (closed, empty tree).
void PrepareIndexContext(IndexContext* ctx, const char* fileName, uint16_t keyLength,
                         bool duplicates, uint8_t role = FILE_ORDINARY);
uint32_t CreateIndexFile(PageCache* cache, IndexContext* ctx, const FileIdentity& identity);
// A missing file gives its error; a stamp other than the index stamp marks it changed, so
// that recovery rebuilds it.
uint32_t OpenIndexFile(PageCache* cache, IndexContext* ctx);

// On the current index.
uint32_t SearchIndex(PageCache* cache, const uint8_t* key, int32_t record, bool* found);
uint32_t SearchEqual(PageCache* cache, const uint8_t* key, bool* found, int32_t* record);
// *end is set when there is no further entry; otherwise key (keyLength bytes) and record.
uint32_t NextEntry(PageCache* cache, uint8_t* key, int32_t* record, bool* end);
uint32_t PreviousEntry(PageCache* cache, uint8_t* key, int32_t* record, bool* end);
uint32_t InsertEntry(PageCache* cache, const uint8_t* key, int32_t record, bool* alreadyPresent);
uint32_t DeleteEntry(PageCache* cache, const uint8_t* key, int32_t record, bool* found,
                     int32_t* heldRecord);
// Overwrites one byte of the current entry's key in place.
uint32_t SetKindByte(PageCache* cache, uint32_t offset, uint8_t value);

// Page fields, for callers that inspect pages (checks, listings).
inline uint32_t PageCount(const uint8_t* page) { return page[0]; }
uint32_t PageLeftmost(const uint8_t* page);
int32_t EntryRecord(const uint8_t* page, uint32_t entrySize, uint32_t i);
uint32_t EntryChild(const uint8_t* page, uint32_t entrySize, uint32_t i);
const uint8_t* EntryKey(const uint8_t* page, uint32_t entrySize, uint32_t i);
