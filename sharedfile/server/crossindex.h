// The cross-system index "ORVSFXK1.IX1": a unique B-tree of 10-byte keys (kind, id and
// journal position most significant byte first, a flag) over the page cache, recording for
// each partner unit whether it is active, prepared, committed or backed out, and where in the
// journal the partner's sequence numbers lie. Request-loop thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "sharedfile/server/cache.h"

constexpr uint16_t CROSS_KEY_BYTES = 10;

enum CrossEntryKind : uint8_t {
  CROSS_ACTIVE = 1, CROSS_PREPARED = 2, CROSS_COMMITTED = 3, CROSS_BACKED_OUT = 4,
  CROSS_SEQUENCE = 255
};

struct CrossEntry {
  uint8_t kind;
  uint32_t id;        // unit id, or the sequence number of a sequence entry
  uint32_t position;  // journal position
  uint8_t below;      // sequence entry: 1 when its number was below the highest recorded
};

struct CrossIndex {
  PageCache* cache = nullptr;
  IndexContext ctx{};
  bool open = false;
  uint32_t highestSequence = 0;  // the greatest sequence number entered so far
  CrossEntry found{};            // the entry of the last successful find, for move
  bool haveFound = false;
};

// Creates the file empty (or empties it) and keeps it open.
uint32_t CreateCrossIndex(CrossIndex* x, PageCache* cache, const char* fileName);
uint32_t FlushCrossIndex(CrossIndex* x);
void CloseCrossIndex(CrossIndex* x);

// For a sequence entry the flag is 1 when id is below the highest recorded; otherwise the
// highest recorded is raised to it.
uint32_t CrossEnter(CrossIndex* x, uint8_t kind, uint32_t id, uint32_t position);
// A sequence entry is removed with either flag.
uint32_t CrossRemove(CrossIndex* x, uint8_t kind, uint32_t id, uint32_t position);
// The first entry at or above (kind, id, 0, 0); *found when its kind and id match.
uint32_t CrossFind(CrossIndex* x, uint8_t kind, uint32_t id, bool* found, uint32_t* position);
// The found entry takes the new journal position.
uint32_t CrossMove(CrossIndex* x, uint32_t position);
// Every entry of the kind, in index order.
uint32_t CrossEntries(CrossIndex* x, uint8_t kind, std::vector<CrossEntry>* out);
// Raises the highest recorded without an entry.
void CrossRaiseHighest(CrossIndex* x, uint32_t sequence);
