// The page cache: 79 to 499 buffers of 2 KB shared by every index file, kept as a
// most-recently-used window that slides through an array of 1,000 pointers. A changed page
// is written when its buffer is reused, by the timer's lazy write-back or when its index
// closes. No allocation after InitPageCache. Request-loop thread only.
#pragma once
#include <cstdint>

#include "sharedfile/server/files.h"

constexpr uint32_t PAGE_BYTES = 2048;
constexpr uint32_t PAGE_WINDOW_SLOTS = 1000;
constexpr uint32_t PAGE_WINDOW_LIMIT = 500;  // the window start never passes this slot
constexpr uint32_t MAX_PATH_LEVELS = 15;

struct IndexContext;

struct PageBuffer {
  uint8_t page[PAGE_BYTES];
  IndexContext* owner;  // null when unused
  uint32_t pageNumber;
  uint32_t clean;       // 1: equals the file (or unused)
};

struct PathLevel {
  uint32_t page;
  uint32_t position;  // 1-based entry; 0 before the first entry
};

// One per index file: its tree's root, geometry and walk path, and its file.
struct IndexContext {
  uint32_t rootPage;
  uint16_t keyLength;
  uint32_t depth;          // levels in path
  uint32_t changedPages;   // of this index in the cache
  uint16_t maxEntries;
  bool duplicates;
  bool broken;             // a change of several pages stopped half-way: rebuild at next start
  PathLevel path[MAX_PATH_LEVELS];
  HeaderedFile index;
};

struct PageCache {
  FileLayer* files;
  PageBuffer* buffers;
  uint32_t count;
  PageBuffer* window[PAGE_WINDOW_SLOTS];
  uint32_t start;      // the window is slots start + 1 .. start + count
  bool startingUp;     // changes do not mark files changed during recovery
  IndexContext* current;
  // The selection's geometry, for the B-tree routines.
  uint32_t keyLength, entrySize, maxEntries, half;
  bool duplicates;
};

// Buffers: 79 plus half the page-buffer switch, at most 499 (the caller passes the total).
bool InitPageCache(PageCache* cache, FileLayer* files, uint32_t bufferCount);
void FreePageCache(PageCache* cache);
// Every buffer unowned and clean, nothing written (start-up and each opening of the file set).
void ResetPageCache(PageCache* cache);
// Drops every page the index holds, changed or not, without writing: for a file that is
// re-created or opened afresh, whose earlier pages must never reach the new file.
void DiscardIndexPages(PageCache* cache, IndexContext* ctx);

// Makes ctx the current index; returns the one it replaces (to restore afterwards).
IndexContext* SelectIndex(PageCache* cache, IndexContext* ctx);

// Page n of the current index, read on a miss; the buffer becomes the most recently used.
uint32_t GetPage(PageCache* cache, uint32_t n, PageBuffer** buffer);
// A new zeroed page of the current index from the free chain or appended.
uint32_t NewPage(PageCache* cache, PageBuffer** buffer);
uint32_t MarkPageChanged(PageCache* cache, PageBuffer* buffer);
// The page's unit goes back to the free chain; its buffer is discarded.
uint32_t FreePage(PageCache* cache, PageBuffer* buffer);
// Writes back the buffer in window slot i (1 is the least recently used) if it changed.
uint32_t WriteBackSlot(PageCache* cache, uint32_t slot);
// The timer's step: writes the least recently used changed buffer; false when none was.
bool LazyWriteBack(PageCache* cache, uint32_t* error);
// Writes back and releases every buffer of the index; closes its file unless keepOpen.
uint32_t CloseIndex(PageCache* cache, IndexContext* ctx, bool keepOpen = false);

// The buffer in window slot i (1 .. count).
PageBuffer* WindowSlot(const PageCache* cache, uint32_t slot);
