// The page cache (see cache.h).
#include "sharedfile/server/cache.h"

#include <cstring>
#include <new>

namespace {

// Slot 0, just below the window, belongs to no buffer; promote uses it as the gap into which
// pointers shift.
PageBuffer*& slotAt(PageCache* cache, uint32_t slot) { return cache->window[cache->start + slot]; }

// Moves the buffer in window slot k to the top.
void promote(PageCache* cache, uint32_t k) {
  uint32_t count = cache->count;
  PageBuffer* buffer = slotAt(cache, k);
  // The cheaper side is moved: with 79 buffers, slot 20 shifts the 59 pointers above it, while
  // slot 19 shifts only the 19 from slot 0 up.
  if (k > count / 4) {
    std::memmove(&slotAt(cache, k), &slotAt(cache, k + 1), (count - k) * sizeof(PageBuffer*));
    slotAt(cache, count) = buffer;
    return;
  }
  // Lowest quarter: only the entries below the buffer move, and the window slides up.
  if (cache->start == PAGE_WINDOW_LIMIT) {
    // The window starts again at the bottom of the array. With at most 499 buffers, source and
    // target can't overlap, so the order is kept.
    std::memmove(&cache->window[0], &cache->window[PAGE_WINDOW_LIMIT],
                 (count + 1) * sizeof(PageBuffer*));
    cache->start = 0;
  }
  // Slots 0 to k - 1 move up one, closing the hole at k; raising start then makes the old slot 1
  // the new slot 1 again.
  std::memmove(&slotAt(cache, 1), &slotAt(cache, 0), k * sizeof(PageBuffer*));
  cache->start++;
  slotAt(cache, count) = buffer;
}

uint32_t markOwnerFileChanged(PageCache* cache, IndexContext* owner) {
  return MarkFileChanged(cache->files, &owner->index, true);
}

// On a failed write the buffer stays changed and owned, so its contents are kept and a later call
// tries again.
uint32_t writeBack(PageCache* cache, PageBuffer* buffer) {
  if (buffer->clean || !buffer->owner) return 0;
  IndexContext* owner = buffer->owner;
  uint32_t error = WriteUnit(cache->files, &owner->index, buffer->pageNumber, buffer->page);
  if (error) return error;
  buffer->clean = 1;
  if (owner->changedPages > 0) owner->changedPages--;
  // The last changed page of the index has reached the file. Only the header in memory is altered
  // here.
  if (owner->changedPages == 0 && !cache->startingUp && owner->index.header.state == FILE_CHANGED) {
    owner->index.header.state = FILE_ALL_WRITTEN;
  }
  return 0;
}

// Drops the page without writing it; callers that need the contents call writeBack first.
void discard(PageBuffer* buffer) {
  if (!buffer->clean && buffer->owner && buffer->owner->changedPages > 0) {
    buffer->owner->changedPages--;
  }
  buffer->owner = nullptr;
  buffer->pageNumber = 0;
  buffer->clean = 1;
}

}  // namespace

bool InitPageCache(PageCache* cache, FileLayer* files, uint32_t bufferCount) {
  std::memset(cache, 0, sizeof *cache);
  // The highest index used is start + count, at most 500 + 499 = 999, the last slot of the array.
  if (bufferCount < 1 || bufferCount > PAGE_WINDOW_LIMIT - 1) return false;
  cache->files = files;
  cache->buffers = new (std::nothrow) PageBuffer[bufferCount]();
  if (!cache->buffers) return false;
  cache->count = bufferCount;
  ResetPageCache(cache);
  return true;
}

void FreePageCache(PageCache* cache) {
  delete[] cache->buffers;
  cache->buffers = nullptr;
  cache->count = 0;
}

void ResetPageCache(PageCache* cache) {
  cache->start = 0;
  for (uint32_t i = 0; i < cache->count; ++i) {
    PageBuffer* b = &cache->buffers[i];
    b->owner = nullptr;
    b->pageNumber = 0;
    b->clean = 1;
    cache->window[i + 1] = b;
  }
  cache->window[0] = nullptr;
}

void DiscardIndexPages(PageCache* cache, IndexContext* ctx) {
  for (uint32_t i = 0; i < cache->count; ++i) {
    if (cache->buffers[i].owner == ctx) discard(&cache->buffers[i]);
  }
  ctx->changedPages = 0;
}

// The geometry is copied, so a later change to ctx's key length or entry limit needs a new
// selection. Null leaves the old geometry in place.
IndexContext* SelectIndex(PageCache* cache, IndexContext* ctx) {
  IndexContext* previous = cache->current;
  cache->current = ctx;
  if (ctx) {
    cache->keyLength = ctx->keyLength;
    cache->entrySize = ctx->keyLength + 8u;
    cache->maxEntries = ctx->maxEntries;
    cache->half = ctx->maxEntries / 2u;
    cache->duplicates = ctx->duplicates;
  }
  return previous;
}

PageBuffer* WindowSlot(const PageCache* cache, uint32_t slot) {
  return cache->window[cache->start + slot];
}

uint32_t GetPage(PageCache* cache, uint32_t n, PageBuffer** buffer) {
  IndexContext* ctx = cache->current;
  uint32_t k = cache->count;
  // The search runs from the most recently used end, where repeated visits to the same pages hit
  // soonest.
  for (; k >= 1; --k) {
    PageBuffer* b = slotAt(cache, k);
    if (b->owner == ctx && b->pageNumber == n) break;
  }
  if (k == 0) {
    PageBuffer* b = slotAt(cache, 1);
    uint32_t error = writeBack(cache, b);
    if (error) return error;
    // The old identity goes before the read overwrites the page, so a failed read leaves an unused
    // buffer and not a wrong page under a valid number.
    discard(b);
    error = ReadUnit(cache->files, &ctx->index, n, b->page);
    if (error) return error;
    b->owner = ctx;
    b->pageNumber = n;
    b->clean = 1;
    k = 1;
  }
  *buffer = slotAt(cache, k);
  // Promotion doesn't pin the buffer: enough later misses bring it down to slot 1, where it is
  // reused, so callers can't hold the pointer indefinitely.
  promote(cache, k);
  return 0;
}

uint32_t NewPage(PageCache* cache, PageBuffer** buffer) {
  IndexContext* ctx = cache->current;
  HeaderedFile* f = &ctx->index;
  PageBuffer* b = slotAt(cache, 1);
  // This write may be the same index's last changed page and set its state to all written, so it
  // has to precede the marking below.
  uint32_t error = writeBack(cache, b);
  if (error) return error;
  // The file is marked changed before it grows: a unit appended and then given back by a
  // failed header write would stay in the file, neither in the tree nor free.
  if (!cache->startingUp && (error = markOwnerFileChanged(cache, ctx)) != 0) return error;
  FileHeader before = f->header;
  uint32_t unit = 0;
  bool appended = f->header.freeHead == LINK_CHAIN_END;
  error = AllocateUnit(cache->files, f, false, ALLOC_SINGLE, &unit);
  if (error) return error;
  // Until here the old page stays cached, and an allocation error costs nothing.
  discard(b);
  std::memset(b->page, 0, PAGE_BYTES);
  if (appended) {
    // The file grows at once, so the unit is the file's even before its first write-back.
    error = WriteUnit(cache->files, f, unit, b->page);
    if (error) {
      f->header = before;
      return error;
    }
  }
  b->owner = ctx;
  b->pageNumber = unit;
  // Handed out as clean: what the caller puts in is written back only after MarkPageChanged.
  b->clean = 1;
  promote(cache, 1);
  *buffer = b;
  return 0;
}

uint32_t MarkPageChanged(PageCache* cache, PageBuffer* buffer) {
  // A page already changed is counted once; counting it again would keep changedPages from
  // returning to zero.
  if (!buffer->clean) return 0;
  buffer->clean = 0;
  buffer->owner->changedPages++;
  if (cache->startingUp) return 0;
  return markOwnerFileChanged(cache, buffer->owner);
}

uint32_t FreePage(PageCache* cache, PageBuffer* buffer) {
  IndexContext* owner = buffer->owner;
  uint32_t error = 0;
  FreeUnit(cache->files, &owner->index, buffer->pageNumber, &error);
  if (error) return error;
  // Unwritten changes are dropped with the page, and changedPages falls to match.
  discard(buffer);
  return cache->startingUp ? 0 : markOwnerFileChanged(cache, owner);
}

uint32_t WriteBackSlot(PageCache* cache, uint32_t slot) {
  return writeBack(cache, slotAt(cache, slot));
}

// One call writes at most one page and leaves it cached in its slot. True is returned even when
// the write failed, so the caller must also look at *error.
bool LazyWriteBack(PageCache* cache, uint32_t* error) {
  *error = 0;
  for (uint32_t i = 1; i <= cache->count; ++i) {
    PageBuffer* b = slotAt(cache, i);
    if (!b->clean && b->owner) {
      *error = writeBack(cache, b);
      return true;
    }
  }
  return false;
}

uint32_t CloseIndex(PageCache* cache, IndexContext* ctx, bool keepOpen) {
  uint32_t first = 0;
  for (uint32_t i = 1; i <= cache->count; ++i) {
    PageBuffer* b = slotAt(cache, i);
    if (b->owner != ctx) continue;
    // A failure doesn't stop the loop: the other pages are still written, and the first error is
    // the one returned.
    uint32_t error = writeBack(cache, b);
    if (error && !first) first = error;
    if (!error) discard(b);
  }
  if (first) return first;  // changed pages stay in the cache; the file stays open
  // The root goes into the header only once every page of the tree has been written.
  ctx->index.header.rootOrJournal = ctx->rootPage;
  if (ctx->broken) {
    // Left marked changed, so that the next start rebuilds the tree from the data file.
    ctx->index.header.state = FILE_CHANGED;
    uint32_t error = WriteHeader(cache->files, &ctx->index);
    if (!keepOpen) {
      // The file is closed even if the header write failed; that earlier error takes precedence.
      uint32_t closeError = CloseFile(cache->files, &ctx->index.file);
      if (!error) error = closeError;
    }
    return error;
  }
  if (keepOpen) {
    ctx->index.header.state = FILE_CLEAN;
    ctx->index.header.closedNextUnit = ctx->index.header.nextUnit;
    return WriteHeader(cache->files, &ctx->index);
  }
  return CloseHeaderedFile(cache->files, &ctx->index);
}
