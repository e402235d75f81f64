// B-tree indexes (see btree.h).
#include "sharedfile/server/btree.h"

#include <cstring>

namespace {

// An entry held outside its page. On the page it is record, child and key without padding,
// keyLength + 8 bytes in all. child is the page with the entries between this one and the next,
// and 0 in a leaf.
struct Entry {
  int32_t record;
  uint32_t child;
  uint8_t key[MAX_KEY_BYTES];
};

// Copied through memcpy because the fields of a page are not aligned: the leftmost child starts at
// byte 1. The bytes are in the machine's own order.
uint32_t get32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
void put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

// Entries are numbered from 1, which leaves position 0 to mean the leftmost child. With 28-byte
// entries, entry 3 starts 56 bytes after the header.
uint8_t* entryAt(uint8_t* page, uint32_t e, uint32_t i) {
  return page + PAGE_HEADER_BYTES + (i - 1) * e;
}

void setLeftmost(uint8_t* page, uint32_t child) { put32(page + 1, child); }
void setCount(uint8_t* page, uint32_t n) { page[0] = static_cast<uint8_t>(n); }

// A smaller count: the entries given up are zeroed, so a page's bytes follow from its
// entries alone (a change undone leaves the page as it was) and no removed key stays on disk.
void shrinkTo(uint32_t entrySize, uint8_t* page, uint32_t n) {
  uint32_t old = page[0];
  if (old > n) std::memset(page + PAGE_HEADER_BYTES + n * entrySize, 0, (old - n) * entrySize);
  setCount(page, n);
}

void readEntry(const PageCache* c, uint8_t* page, uint32_t i, Entry* out) {
  uint8_t* at = entryAt(page, c->entrySize, i);
  out->record = static_cast<int32_t>(get32(at));
  out->child = get32(at + 4);
  std::memcpy(out->key, at + 8, c->keyLength);
}

void writeEntry(const PageCache* c, uint8_t* page, uint32_t i, const Entry& in) {
  uint8_t* at = entryAt(page, c->entrySize, i);
  put32(at, static_cast<uint32_t>(in.record));
  put32(at + 4, in.child);
  std::memcpy(at + 8, in.key, c->keyLength);
}

// Opens a gap of `count` entries before entry i (entries i.. move right).
void openGap(const PageCache* c, uint8_t* page, uint32_t i, uint32_t count) {
  // The gap keeps old bytes, so the caller has to fill it, and the caller must know that n + count
  // entries fit, as no limit is checked here.
  uint32_t n = PageCount(page);
  if (i <= n) {
    std::memmove(entryAt(page, c->entrySize, i + count), entryAt(page, c->entrySize, i),
                 (n - i + 1) * c->entrySize);
  }
  setCount(page, n + count);
}

// Removes `count` entries from entry i on.
void closeGap(const PageCache* c, uint8_t* page, uint32_t i, uint32_t count) {
  uint32_t n = PageCount(page);
  if (i + count <= n) {
    std::memmove(entryAt(page, c->entrySize, i), entryAt(page, c->entrySize, i + count),
                 (n - i - count + 1) * c->entrySize);
  }
  shrinkTo(c->entrySize, page, n - count);
}

// Compares (key, record) with entry i: < 0 below it, 0 equal, > 0 above it.
int compareWith(const PageCache* c, uint8_t* page, uint32_t i, const uint8_t* key,
                int32_t record) {
  const uint8_t* at = entryAt(page, c->entrySize, i);
  // memcmp orders keys by unsigned bytes, so keys have to be stored in a form that sorts that way.
  // In an index with duplicates the record number decides between equal keys, which gives each
  // pair of key and record its own place.
  int d = std::memcmp(key, at + 8, c->keyLength);
  if (d != 0 || !c->duplicates) return d;
  int32_t other = static_cast<int32_t>(get32(at));
  return record < other ? -1 : (record > other ? 1 : 0);
}

// Binary search in one page: *mid the equal entry (returns true) or *high the number of
// smaller entries.
bool searchPage(const PageCache* c, uint8_t* page, const uint8_t* key, int32_t record,
                uint32_t* mid, uint32_t* high) {
  // Signed, because hi reaches 0 when the page is empty or the key is below entry 1. With keys 10,
  // 20, 30 and a search for 25, m is 2 and then 3, and hi ends at 2, the position of the child to
  // follow.
  int32_t low = 1, hi = static_cast<int32_t>(PageCount(page));
  while (low <= hi) {
    int32_t m = (low + hi) / 2;
    int d = compareWith(c, page, static_cast<uint32_t>(m), key, record);
    if (d > 0) low = m + 1;
    else if (d < 0) hi = m - 1;
    else {
      *mid = static_cast<uint32_t>(m);
      return true;
    }
  }
  *high = static_cast<uint32_t>(hi);
  return false;
}

uint32_t damaged(PageCache* c) {
  return ReportFileError(c->files, &c->current->index.file, ERROR_FILE_CORRUPT);
}

// A page of the current index, checked before it is used.
uint32_t fetch(PageCache* c, uint32_t n, PageBuffer** buffer) {
  // Page 0 stands for no page, and pages from nextUnit on have not been given out. The count is
  // tested too, since a larger one would send the entry arithmetic past the page.
  if (n == 0 || n >= c->current->index.header.nextUnit) return damaged(c);
  uint32_t error = GetPage(c, n, buffer);
  if (error) return error;
  if (PageCount((*buffer)->page) > c->maxEntries) return damaged(c);
  return 0;
}

// Child p lies between entries p and p + 1: child 0 holds what is below entry 1, and child n what
// is above the last entry.
uint32_t childAt(const PageCache* c, uint8_t* page, uint32_t position) {
  return position == 0 ? PageLeftmost(page) : EntryChild(page, c->entrySize, position);
}

// The depth limit also ends a descent in a damaged file whose child pointers run in a circle.
uint32_t push(PageCache* c, uint32_t page, uint32_t position) {
  IndexContext* x = c->current;
  if (x->depth >= MAX_PATH_LEVELS) return damaged(c);
  x->path[x->depth].page = page;
  x->path[x->depth].position = position;
  x->depth++;
  return 0;
}

// Ends on a leaf at position 0, in front of its first entry, so the caller has to step once before
// there is a result.
uint32_t descendLeft(PageCache* c, uint32_t page) {
  for (;;) {
    PageBuffer* b;
    uint32_t error = fetch(c, page, &b);
    if (!error) error = push(c, page, 0);
    if (error) return error;
    uint32_t child = PageLeftmost(b->page);
    if (child == 0) return 0;
    page = child;
  }
}

// Each level gets position n, so the path ends on the last entry of the rightmost leaf.
uint32_t descendRight(PageCache* c, uint32_t page) {
  for (;;) {
    PageBuffer* b;
    uint32_t error = fetch(c, page, &b);
    if (error) return error;
    uint32_t n = PageCount(b->page);
    if ((error = push(c, page, n)) != 0) return error;
    if (PageLeftmost(b->page) == 0) return 0;
    page = childAt(c, b->page, n);
  }
}

// Needs a path whose top stands on an entry, at position 1 or more. Either output may be null.
uint32_t resultAtTop(PageCache* c, uint8_t* key, int32_t* record) {
  IndexContext* x = c->current;
  PageBuffer* b;
  uint32_t error = fetch(c, x->path[x->depth - 1].page, &b);
  if (error) return error;
  uint32_t i = x->path[x->depth - 1].position;
  if (key) std::memcpy(key, EntryKey(b->page, c->entrySize, i), c->keyLength);
  if (record) *record = EntryRecord(b->page, c->entrySize, i);
  return 0;
}

}  // namespace

uint32_t PageLeftmost(const uint8_t* page) { return get32(page + 1); }
int32_t EntryRecord(const uint8_t* page, uint32_t e, uint32_t i) {
  return static_cast<int32_t>(get32(page + PAGE_HEADER_BYTES + (i - 1) * e));
}
uint32_t EntryChild(const uint8_t* page, uint32_t e, uint32_t i) {
  return get32(page + PAGE_HEADER_BYTES + (i - 1) * e + 4);
}
const uint8_t* EntryKey(const uint8_t* page, uint32_t e, uint32_t i) {
  return page + PAGE_HEADER_BYTES + (i - 1) * e + 8;
}

// The entry count is rounded down to an even number, so that a full page and one more entry split
// into two equal halves and a median. A 112-byte key makes 120-byte entries: 2043 / 120 is 17,
// rounded to 16, and as 1920 bytes and the header exceed 1844, the page takes 2048.
IndexGeometry GeometryOf(uint32_t keyLength) {
  uint32_t e = keyLength + 8;
  uint32_t m = (2043 / e) & ~1u;
  uint32_t size = m * e + PAGE_HEADER_BYTES;
  return IndexGeometry{static_cast<uint16_t>(m), static_cast<uint16_t>(size <= 1844 ? size : 2048)};
}

bool KindAllowsDuplicates(uint8_t kind) { return kind == 1 || kind == 3; }

void PrepareIndexContext(IndexContext* ctx, const char* fileName, uint16_t keyLength,
                         bool duplicates, uint8_t role) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->keyLength = keyLength;
  ctx->maxEntries = GeometryOf(keyLength).maxEntries;
  ctx->duplicates = duplicates;
  PrepareFileBlock(&ctx->index.file, fileName, role);
}

uint32_t CreateIndexFile(PageCache* cache, IndexContext* ctx, const FileIdentity& identity) {
  FileIdentity id = identity;
  id.isIndex = true;
  // Pages left from the old file (a failed or plain close) would be written into the new one.
  DiscardIndexPages(cache, ctx);
  CloseFile(cache->files, &ctx->index.file);
  uint32_t error = CreateHeaderedFile(cache->files, &ctx->index,
                                      GeometryOf(ctx->keyLength).pageSize, id);
  // Page 0 as root is the empty tree. These fields are reset even when the creation failed, so
  // that no root of the old file remains.
  ctx->rootPage = 0;
  ctx->depth = 0;
  ctx->changedPages = 0;
  ctx->broken = false;
  return error;
}

uint32_t OpenIndexFile(PageCache* cache, IndexContext* ctx) {
  // Opening the file set starts its indexes with no pages cached: whatever an earlier
  // opening left (a close that failed) is not this file's any more.
  DiscardIndexPages(cache, ctx);
  uint32_t error = OpenHeaderedFile(cache->files, &ctx->index, GeometryOf(ctx->keyLength).pageSize);
  if (error) return error;
  // A wrong stamp does not fail the opening; it is recorded in the header's state, and the call
  // still returns 0.
  if (std::memcmp(ctx->index.header.stamp, INDEX_FILE_STAMP, 8) != 0) {
    ctx->index.header.state = FILE_CHANGED;
  }
  ctx->rootPage = ctx->index.header.rootOrJournal;
  if (ctx->rootPage >= ctx->index.header.nextUnit) {
    CloseFile(cache->files, &ctx->index.file);
    return ReportFileError(cache->files, &ctx->index.file, ERROR_FILE_CORRUPT);
  }
  ctx->depth = 0;
  ctx->changedPages = 0;
  ctx->broken = false;
  return 0;
}

// Leaves the path from which NextEntry and PreviousEntry go on. A hit stops at the entry, which
// may be on an inner page. A miss goes down to a leaf and then drops the levels at position 0, so
// that the top is the largest entry below the key; depth 0 means there is none.
uint32_t SearchIndex(PageCache* c, const uint8_t* key, int32_t record, bool* found) {
  IndexContext* x = c->current;
  x->depth = 0;
  *found = false;
  uint32_t page = x->rootPage;
  if (page == 0) return 0;
  for (;;) {
    PageBuffer* b;
    uint32_t error = fetch(c, page, &b);
    if (error) return error;
    uint32_t mid = 0, high = 0;
    if (searchPage(c, b->page, key, record, &mid, &high)) {
      *found = true;
      return push(c, page, mid);
    }
    if ((error = push(c, page, high)) != 0) return error;
    uint32_t child = childAt(c, b->page, high);
    if (child == 0) break;
    page = child;
  }
  while (x->depth > 0 && x->path[x->depth - 1].position == 0) x->depth--;
  return 0;
}

// In an index with duplicates the search for record 0 lands in front of the key's entries,
// provided none has a negative record. For records 7 and 9 under one key the search misses, and
// NextEntry then delivers 7.
uint32_t SearchEqual(PageCache* c, const uint8_t* key, bool* found, int32_t* record) {
  uint32_t error = SearchIndex(c, key, 0, found);
  if (error) return error;
  if (*found) return resultAtTop(c, nullptr, record);
  if (!c->duplicates) return 0;
  uint8_t next[MAX_KEY_BYTES];
  bool end = false;
  if ((error = NextEntry(c, next, record, &end)) != 0) return error;
  *found = !end && std::memcmp(next, key, c->keyLength) == 0;
  return 0;
}

// Depth 0 stands for the place before the first entry. Reaching the end leaves the depth at 0 too,
// so a further call starts over at the first entry.
uint32_t NextEntry(PageCache* c, uint8_t* key, int32_t* record, bool* end) {
  IndexContext* x = c->current;
  *end = false;
  uint32_t error = 0;
  if (x->depth == 0) {
    if (x->rootPage == 0) {
      *end = true;
      return 0;
    }
    error = descendLeft(c, x->rootPage);
  } else {
    PathLevel top = x->path[x->depth - 1];
    PageBuffer* b;
    if ((error = fetch(c, top.page, &b)) != 0) return error;
    // On an inner page the next entry is the smallest one in the child after the current entry.
    if (PageLeftmost(b->page) != 0) error = descendLeft(c, childAt(c, b->page, top.position));
  }
  if (error) return error;
  // A used-up page is popped. The level above stands at the child just finished, so the entry
  // after that position is the successor.
  while (x->depth > 0) {
    PathLevel& top = x->path[x->depth - 1];
    PageBuffer* b;
    if ((error = fetch(c, top.page, &b)) != 0) return error;
    if (top.position < PageCount(b->page)) {
      top.position++;
      return resultAtTop(c, key, record);
    }
    x->depth--;
  }
  *end = true;
  return 0;
}

// Here depth 0 stands for the place after the last entry, so a call without a path delivers the
// largest one.
uint32_t PreviousEntry(PageCache* c, uint8_t* key, int32_t* record, bool* end) {
  IndexContext* x = c->current;
  *end = false;
  uint32_t error = 0;
  if (x->depth == 0) {
    if (x->rootPage == 0) {
      *end = true;
      return 0;
    }
    error = descendRight(c, x->rootPage);
  } else {
    PathLevel& top = x->path[x->depth - 1];
    PageBuffer* b;
    if ((error = fetch(c, top.page, &b)) != 0) return error;
    // On a leaf this moves to the entry before. On an inner page it selects the child left of the
    // entry, whose rightmost entry comes directly before it.
    top.position--;
    if (PageLeftmost(b->page) != 0) error = descendRight(c, childAt(c, b->page, top.position));
  }
  if (error) return error;
  while (x->depth > 0 && x->path[x->depth - 1].position == 0) x->depth--;
  if (x->depth == 0) {
    *end = true;
    return 0;
  }
  return resultAtTop(c, key, record);
}

namespace {

// Puts the pending entry after position p of the page, splitting a full page; when the page
// splits, *pending becomes the median for the level above and *carry is set.
uint32_t placeEntry(PageCache* c, uint32_t pageNo, uint32_t p, Entry* pending, bool* carry) {
  PageBuffer* b;
  uint32_t error = fetch(c, pageNo, &b);
  if (error) return error;
  uint32_t n = PageCount(b->page), e = c->entrySize;
  *carry = false;
  if (n < c->maxEntries) {
    openGap(c, b->page, p + 1, 1);
    writeEntry(c, b->page, p + 1, *pending);
    return MarkPageChanged(c, b);
  }
  // The full page and the pending entry in order: the left page keeps the first h, the
  // entry after them is the median, the right page takes the other h.
  uint32_t h = c->half;
  // Sized for the most entries a page can hold, reached with 9-byte ones, and the pending entry,
  // times the largest entry size.
  static thread_local uint8_t merged[(PAGE_BYTES / 9 + 2) * (MAX_KEY_BYTES + 8)];
  std::memcpy(merged, entryAt(b->page, e, 1), p * e);
  uint8_t* slot = merged + p * e;
  put32(slot, static_cast<uint32_t>(pending->record));
  put32(slot + 4, pending->child);
  std::memcpy(slot + 8, pending->key, c->keyLength);
  std::memcpy(merged + (p + 1) * e, entryAt(b->page, e, p + 1), (n - p) * e);

  PageBuffer* right;
  if ((error = NewPage(c, &right)) != 0) return error;
  uint32_t rightNo = right->pageNumber;
  // Fetched again after NewPage, so that nothing relies on the old pointer; merged already holds
  // the page's entries.
  if ((error = fetch(c, pageNo, &b)) != 0) return error;
  // With h = 2, a page of 10, 20, 30, 40 and a pending 25 at p = 2 merge to 10, 20, 25, 30, 40: 10
  // and 20 stay, 25 goes up, 30 and 40 move to the right page.
  uint8_t* median = merged + h * e;
  Entry up;
  up.record = static_cast<int32_t>(get32(median));
  std::memcpy(up.key, median + 8, c->keyLength);
  up.child = rightNo;
  setCount(right->page, h);
  // The median's old child holds the entries between it and the next one, so it becomes the
  // leftmost child of the right page, while the median's own pointer now names that page.
  setLeftmost(right->page, get32(median + 4));
  std::memcpy(entryAt(right->page, e, 1), merged + (h + 1) * e, h * e);
  shrinkTo(e, b->page, h);
  std::memcpy(entryAt(b->page, e, 1), merged, h * e);
  if ((error = MarkPageChanged(c, right)) != 0) return error;
  if ((error = MarkPageChanged(c, b)) != 0) return error;
  *pending = up;
  *carry = true;
  return 0;
}

// Evens out the child at position j of the parent after it fell below half.
uint32_t rebalance(PageCache* c, uint32_t parentNo, uint32_t j) {
  PageBuffer *parent, *child, *sibling;
  uint32_t error = fetch(c, parentNo, &parent);
  if (error) return error;
  uint32_t e = c->entrySize, h = c->half;
  uint32_t n = PageCount(parent->page);
  uint32_t childNo = childAt(c, parent->page, j);
  // The right sibling is used when there is one; the last child of the parent turns to its left
  // sibling.
  if (j < n) {
    uint32_t siblingNo = EntryChild(parent->page, e, j + 1);
    Entry separator;
    readEntry(c, parent->page, j + 1, &separator);
    if ((error = fetch(c, childNo, &child)) != 0) return error;
    if ((error = fetch(c, siblingNo, &sibling)) != 0) return error;
    // Child, sibling and parent are changed together from here on, so the cache has to keep the
    // last three pages fetched in place.
    if ((error = fetch(c, parentNo, &parent)) != 0) return error;
    uint32_t cn = PageCount(child->page), r = PageCount(sibling->page);
    // The number of entries that leave the sibling. With h = 4, a child of 3 and a sibling of 8, b
    // is 2 and the counts become 5 and 6. A sibling of 4 gives 0: child, separator and sibling are
    // then joined in one page of 3 + 1 + 4 = 8 entries.
    uint32_t b = r + 1 >= h ? (r + 1 - h) / 2 : 0;
    // The separator comes down between the child's entries and the sibling's, so the sibling's
    // leftmost subtree goes under it.
    separator.child = PageLeftmost(sibling->page);
    writeEntry(c, child->page, cn + 1, separator);
    setCount(child->page, cn + 1);
    if (b > 0) {
      std::memcpy(entryAt(child->page, e, cn + 2), entryAt(sibling->page, e, 1), (b - 1) * e);
      setCount(child->page, cn + b);
      Entry moved;
      // Entry b goes up as the new separator. Its subtree becomes the leftmost one of what stays
      // in the sibling, and its pointer then names the sibling.
      readEntry(c, sibling->page, b, &moved);
      setLeftmost(sibling->page, moved.child);
      moved.child = siblingNo;
      writeEntry(c, parent->page, j + 1, moved);
      closeGap(c, sibling->page, 1, b);
      if ((error = MarkPageChanged(c, sibling)) != 0) return error;
    } else {
      std::memcpy(entryAt(child->page, e, cn + 2), entryAt(sibling->page, e, 1), r * e);
      setCount(child->page, cn + 1 + r);
      closeGap(c, parent->page, j + 1, 1);
      // The pages that stay are marked first: freeing discards a buffer, and a failure of
      // the free must not leave their changes unmarked.
      if ((error = MarkPageChanged(c, child)) != 0) return error;
      if ((error = MarkPageChanged(c, parent)) != 0) return error;
      return FreePage(c, sibling);
    }
    if ((error = MarkPageChanged(c, child)) != 0) return error;
    return MarkPageChanged(c, parent);
  }
  uint32_t siblingNo = childAt(c, parent->page, j - 1);
  Entry separator;
  readEntry(c, parent->page, j, &separator);
  if ((error = fetch(c, childNo, &child)) != 0) return error;
  if ((error = fetch(c, siblingNo, &sibling)) != 0) return error;
  if ((error = fetch(c, parentNo, &parent)) != 0) return error;
  uint32_t cn = PageCount(child->page), l = PageCount(sibling->page);
  uint32_t b = l + 1 >= h ? (l + 1 - h) / 2 : 0;
  // The mirror of the case above: the separator goes in front of the child's entries and takes
  // over the child's old leftmost subtree.
  separator.child = PageLeftmost(child->page);
  if (b > 0) {
    openGap(c, child->page, 1, b);
    // The last b - 1 entries of the sibling fill the front of the gap and the separator its last
    // place, while entry l - b + 1 goes up. With l = 6 and h = 4, b is 1, so just the separator
    // comes down and entry 6 replaces it.
    std::memcpy(entryAt(child->page, e, 1), entryAt(sibling->page, e, l - b + 2), (b - 1) * e);
    writeEntry(c, child->page, b, separator);
    Entry moved;
    readEntry(c, sibling->page, l - b + 1, &moved);
    setLeftmost(child->page, moved.child);
    moved.child = childNo;
    writeEntry(c, parent->page, j, moved);
    shrinkTo(e, sibling->page, l - b);
    if ((error = MarkPageChanged(c, child)) != 0) return error;
  } else {
    writeEntry(c, sibling->page, l + 1, separator);
    std::memcpy(entryAt(sibling->page, e, l + 2), entryAt(child->page, e, 1), cn * e);
    setCount(sibling->page, l + 1 + cn);
    closeGap(c, parent->page, j, 1);
    if ((error = MarkPageChanged(c, sibling)) != 0) return error;
    if ((error = MarkPageChanged(c, parent)) != 0) return error;
    return FreePage(c, child);
  }
  if ((error = MarkPageChanged(c, sibling)) != 0) return error;
  return MarkPageChanged(c, parent);
}

// Takes the largest entry of the subtree into *taken by following the last child down to a leaf,
// and evens out pages on the way back. *underflow leaves this page's own shortage to the caller,
// since the repair needs the parent.
uint32_t removeLast(PageCache* c, uint32_t pageNo, Entry* taken, bool* underflow,
                    uint32_t level) {
  if (level >= MAX_PATH_LEVELS) return damaged(c);
  PageBuffer* b;
  uint32_t error = fetch(c, pageNo, &b);
  if (error) return error;
  uint32_t n = PageCount(b->page);
  if (n == 0) return damaged(c);
  if (PageLeftmost(b->page) == 0) {
    readEntry(c, b->page, n, taken);
    shrinkTo(c->entrySize, b->page, n - 1);
    *underflow = n - 1 < c->half;
    return MarkPageChanged(c, b);
  }
  bool childUnder = false;
  error = removeLast(c, EntryChild(b->page, c->entrySize, n), taken, &childUnder, level + 1);
  if (error) return error;
  if (childUnder && (error = rebalance(c, pageNo, n)) != 0) return error;
  if ((error = fetch(c, pageNo, &b)) != 0) return error;
  *underflow = PageCount(b->page) < c->half;
  return 0;
}

// *found is set before the first change, which lets DeleteEntry tell a failure in an untouched
// tree from one after changes began. As in removeLast, a page that falls below half is reported
// through *underflow and repaired one level up.
uint32_t deleteFrom(PageCache* c, uint32_t pageNo, const uint8_t* key, int32_t record,
                    bool* found, int32_t* held, bool* underflow, uint32_t level) {
  if (level >= MAX_PATH_LEVELS) return damaged(c);
  PageBuffer* b;
  uint32_t error = fetch(c, pageNo, &b);
  if (error) return error;
  uint32_t mid = 0, high = 0;
  bool leaf = PageLeftmost(b->page) == 0;
  bool childUnder = false;
  uint32_t rebalanceAt = 0;
  if (searchPage(c, b->page, key, record, &mid, &high)) {
    *found = true;
    *held = EntryRecord(b->page, c->entrySize, mid);
    if (leaf) {
      closeGap(c, b->page, mid, 1);
      *underflow = PageCount(b->page) < c->half;
      return MarkPageChanged(c, b);
    }
    // An inner entry gives way to its predecessor, which keeps the entry's child.
    Entry predecessor;
    error = removeLast(c, childAt(c, b->page, mid - 1), &predecessor, &childUnder, level + 1);
    if (error) return error;
    if ((error = fetch(c, pageNo, &b)) != 0) return error;
    // The child pointer stays as it is, since it names the subtree above this entry. The
    // predecessor was the largest entry of the subtree below, so the order holds on both sides.
    uint8_t* at = entryAt(b->page, c->entrySize, mid);
    put32(at, static_cast<uint32_t>(predecessor.record));
    std::memcpy(at + 8, predecessor.key, c->keyLength);
    if ((error = MarkPageChanged(c, b)) != 0) return error;
    rebalanceAt = mid - 1;
  } else {
    if (leaf) {
      *found = false;
      return 0;
    }
    error = deleteFrom(c, childAt(c, b->page, high), key, record, found, held, &childUnder,
                       level + 1);
    if (error || !*found) return error;
    rebalanceAt = high;
  }
  if (childUnder && (error = rebalance(c, pageNo, rebalanceAt)) != 0) return error;
  if ((error = fetch(c, pageNo, &b)) != 0) return error;
  *underflow = PageCount(b->page) < c->half;
  return 0;
}

}  // namespace

// Goes down as SearchIndex does but keeps the levels at position 0, because the recorded positions
// tell placeEntry where to insert. An entry already there ends the call with the tree unchanged.
uint32_t InsertEntry(PageCache* c, const uint8_t* key, int32_t record, bool* alreadyPresent) {
  IndexContext* x = c->current;
  *alreadyPresent = false;
  Entry pending;
  pending.record = record;
  pending.child = 0;
  std::memcpy(pending.key, key, c->keyLength);
  uint32_t error = 0;
  if (x->rootPage == 0) {
    PageBuffer* root;
    if ((error = NewPage(c, &root)) != 0) return error;
    setCount(root->page, 1);
    writeEntry(c, root->page, 1, pending);
    x->rootPage = root->pageNumber;
    x->depth = 0;
    return MarkPageChanged(c, root);
  }
  bool found = false;
  x->depth = 0;
  uint32_t page = x->rootPage;
  for (;;) {
    PageBuffer* b;
    if ((error = fetch(c, page, &b)) != 0) break;
    uint32_t mid = 0, high = 0;
    if (searchPage(c, b->page, key, record, &mid, &high)) {
      found = true;
      break;
    }
    if ((error = push(c, page, high)) != 0) break;
    uint32_t child = childAt(c, b->page, high);
    if (child == 0) break;
    page = child;
  }
  if (error || found) {
    *alreadyPresent = found;
    x->depth = 0;
    return error;
  }
  bool carry = true;
  // From the leaf up, each split hands its median to the level above, at the position the descent
  // recorded. The first page with room clears carry and ends the loop.
  for (uint32_t level = x->depth; level > 0 && carry; --level) {
    error = placeEntry(c, x->path[level - 1].page, x->path[level - 1].position, &pending, &carry);
    if (error) break;
  }
  x->depth = 0;
  // Pages already split cannot be put back: the tree is rebuilt at the next start.
  if (error) x->broken = true;
  if (error || !carry) return error;
  PageBuffer* root;
  if ((error = NewPage(c, &root)) != 0) {
    x->broken = true;
    return error;
  }
  // The root itself was split, so the tree grows by one level: the old root becomes the leftmost
  // child, and the new right page hangs under the median.
  setCount(root->page, 1);
  setLeftmost(root->page, x->rootPage);
  writeEntry(c, root->page, 1, pending);
  x->rootPage = root->pageNumber;
  return MarkPageChanged(c, root);
}

uint32_t DeleteEntry(PageCache* c, const uint8_t* key, int32_t record, bool* found,
                     int32_t* heldRecord) {
  IndexContext* x = c->current;
  *found = false;
  x->depth = 0;
  if (x->rootPage == 0) return 0;
  bool underflow = false;
  uint32_t error = deleteFrom(c, x->rootPage, key, record, found, heldRecord, &underflow, 0);
  // Once the entry is found, pages change one after another and cannot be put back: a
  // failure on the way leaves the tree for the rebuild at the next start.
  if (error && *found) x->broken = true;
  if (error || !*found) return error;
  PageBuffer* root;
  // A merge can take the last entry from an inner root; its one remaining child then becomes the
  // root. A leaf root that has run empty stays in place with a count of 0.
  if ((error = fetch(c, x->rootPage, &root)) == 0 && PageCount(root->page) == 0 &&
      PageLeftmost(root->page) != 0) {
    uint32_t newRoot = PageLeftmost(root->page);
    if ((error = FreePage(c, root)) == 0) x->rootPage = newRoot;
  }
  if (error) x->broken = true;
  return error;
}

// Overwrites one key byte of the entry the path stands on without moving the entry, so the new
// value must not change the key's place in the order. It does nothing after InsertEntry or
// DeleteEntry, which leave no path.
uint32_t SetKindByte(PageCache* c, uint32_t offset, uint8_t value) {
  IndexContext* x = c->current;
  if (x->depth == 0 || offset >= c->keyLength) return 0;
  PageBuffer* b;
  uint32_t error = fetch(c, x->path[x->depth - 1].page, &b);
  if (error) return error;
  uint8_t* key = entryAt(b->page, c->entrySize, x->path[x->depth - 1].position) + 8;
  key[offset] = value;
  return MarkPageChanged(c, b);
}
