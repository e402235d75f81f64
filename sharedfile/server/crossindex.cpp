// The cross-system index (see crossindex.h).
#include "sharedfile/server/crossindex.h"

#include <climits>
#include <cstring>

#include "sharedfile/server/btree.h"

namespace {

// Stores entries wholly in the keys of a B-tree: keyOf packs the four fields into ten bytes,
// entryOf unpacks them, and inserts pass record number 0. Entering, removing and moving go through
// change, finding and listing through walk; both select this index in the shared cache and put the
// previous one back. CrossFind leaves its match in the CrossIndex for CrossMove, and a change
// discards it, so each move needs a fresh find. While the index is closed the tree is left alone
// and the calls return 0.
void keyOf(const CrossEntry& e, uint8_t* k) {
  k[0] = e.kind;
  PutKeyNumber(k + 1, e.id);
  PutKeyNumber(k + 5, e.position);
  k[9] = e.below;
}
CrossEntry entryOf(const uint8_t* k) { return CrossEntry{k[0], KeyNumber(k + 1), KeyNumber(k + 5), k[9]}; }

uint32_t change(CrossIndex* x, const CrossEntry& e, bool add) {
  uint8_t key[CROSS_KEY_BYTES];
  keyOf(e, key);
  IndexContext* previous = SelectIndex(x->cache, &x->ctx);
  bool flag = false;
  int32_t held = 0;
  uint32_t error = add ? InsertEntry(x->cache, key, 0, &flag) : DeleteEntry(x->cache, key, 0, &flag, &held);
  SelectIndex(x->cache, previous);
  x->haveFound = false;
  return error;
}

// The entries from (kind, id, 0, 0) on while visit says go on.
template <typename Visit>
uint32_t walk(CrossIndex* x, uint8_t kind, uint32_t id, Visit visit) {
  if (!x->open) return 0;
  uint8_t start[CROSS_KEY_BYTES];
  keyOf(CrossEntry{kind, id, 0, 0}, start);
  IndexContext* previous = SelectIndex(x->cache, &x->ctx);
  bool found = false;
  uint32_t error = SearchIndex(x->cache, start, INT32_MIN, &found);
  while (!error) {
    uint8_t key[CROSS_KEY_BYTES];
    int32_t record = 0;
    bool end = false;
    error = NextEntry(x->cache, key, &record, &end);
    if (error || end || !visit(entryOf(key))) break;
  }
  SelectIndex(x->cache, previous);
  return error;
}

}  // namespace

uint32_t CreateCrossIndex(CrossIndex* x, PageCache* cache, const char* fileName) {
  if (x->open) CloseCrossIndex(x);
  x->cache = cache;
  PrepareIndexContext(&x->ctx, fileName, CROSS_KEY_BYTES, false, FILE_RESIDENT);
  FileIdentity id{"ORVSFXK1", CROSS_KEY_BYTES, 0, 0, true, 0};
  uint32_t error = CreateIndexFile(cache, &x->ctx, id);
  x->open = error == 0;
  x->highestSequence = 0;
  x->haveFound = false;
  return error;
}

uint32_t FlushCrossIndex(CrossIndex* x) {
  if (!x->open) return 0;
  return CloseIndex(x->cache, &x->ctx, true);
}

void CloseCrossIndex(CrossIndex* x) {
  if (!x->open) return;
  CloseIndex(x->cache, &x->ctx);
  x->open = false;
  x->haveFound = false;
}

void CrossRaiseHighest(CrossIndex* x, uint32_t sequence) {
  if (sequence > x->highestSequence) x->highestSequence = sequence;
}

uint32_t CrossEnter(CrossIndex* x, uint8_t kind, uint32_t id, uint32_t position) {
  if (!x->open) return 0;
  CrossEntry e{kind, id, position, 0};
  if (kind == CROSS_SEQUENCE) {
    // With 50 as the highest, entering 47 sets the flag and leaves 50, entering 50 again leaves
    // the flag 0, and entering 60 raises the highest to 60.
    if (id < x->highestSequence) e.below = 1;
    else x->highestSequence = id;
  }
  return change(x, e, true);
}

uint32_t CrossRemove(CrossIndex* x, uint8_t kind, uint32_t id, uint32_t position) {
  if (!x->open) return 0;
  uint32_t error = change(x, CrossEntry{kind, id, position, 0}, false);
  // The flag is the key's last byte and the caller does not give it, so both possible keys are
  // deleted; an error on the first skips the second.
  if (!error && kind == CROSS_SEQUENCE) error = change(x, CrossEntry{kind, id, position, 1}, false);
  return error;
}

uint32_t CrossFind(CrossIndex* x, uint8_t kind, uint32_t id, bool* found, uint32_t* position) {
  *found = false;
  x->haveFound = false;
  uint32_t error = walk(x, kind, id, [&](const CrossEntry& e) {
    if (e.kind == kind && e.id == id) {
      *found = true;
      x->found = e;
      x->haveFound = true;
      if (position) *position = e.position;
    }
    return false;
  });
  return error;
}

uint32_t CrossMove(CrossIndex* x, uint32_t position) {
  if (!x->haveFound) return 0;
  // The position is part of the key, so a move is a delete and an insert, with the flag carried
  // over.
  CrossEntry old = x->found, moved = old;
  moved.position = position;
  uint32_t error = change(x, old, false);
  if (!error) error = change(x, moved, true);
  return error;
}

uint32_t CrossEntries(CrossIndex* x, uint8_t kind, std::vector<CrossEntry>* out) {
  // Keys sort by kind first, so the first entry of another kind ends the list. Entries are
  // appended to what out already holds.
  return walk(x, kind, 0, [&](const CrossEntry& e) {
    if (e.kind != kind) return false;
    out->push_back(e);
    return true;
  });
}
