// Walks a whole index and checks what every B-tree of the server must satisfy: entries in
// order, every page but the root at least half full and none above its room, leaves all
// at one depth, and every unit of the file either a reachable page or on the free chain.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sharedfile/server/btree.h"

struct TreeEntry {
  std::string key;
  int32_t record;
  bool operator==(const TreeEntry& o) const { return key == o.key && record == o.record; }
};

inline void walkPage(PageCache* cache, uint32_t pageNo, uint32_t level, bool isRoot,
                     std::vector<TreeEntry>* out, std::set<uint32_t>* pages, int* leafLevel) {
  ASSERT_TRUE(pages->insert(pageNo).second) << "page " << pageNo << " reached twice";
  PageBuffer* b = nullptr;
  ASSERT_EQ(0u, GetPage(cache, pageNo, &b));
  std::vector<uint8_t> page(b->page, b->page + PAGE_BYTES);  // later gets may evict it
  uint32_t n = PageCount(page.data()), e = cache->entrySize;
  ASSERT_LE(n, cache->maxEntries);
  if (!isRoot) {
    ASSERT_GE(n, cache->half) << "page " << pageNo << " below half";
  }
  uint32_t leftmost = PageLeftmost(page.data());
  if (leftmost == 0) {
    if (*leafLevel < 0) *leafLevel = static_cast<int>(level);
    ASSERT_EQ(*leafLevel, static_cast<int>(level)) << "leaves at different depths";
  }
  for (uint32_t i = 0; i <= n; ++i) {
    uint32_t child = i == 0 ? leftmost : EntryChild(page.data(), e, i);
    if (i > 0) {
      const uint8_t* key = EntryKey(page.data(), e, i);
      out->push_back({std::string(reinterpret_cast<const char*>(key), cache->keyLength),
                      EntryRecord(page.data(), e, i)});
    }
    ASSERT_EQ(leftmost == 0, child == 0) << "a leaf entry with a child or an inner one without";
    if (child) {
      walkPage(cache, child, level + 1, false, out, pages, leafLevel);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The entries in tree order; fails the test on any broken rule.
inline std::vector<TreeEntry> checkTree(PageCache* cache, FileLayer* files) {
  std::vector<TreeEntry> entries;
  std::set<uint32_t> pages;
  IndexContext* ctx = cache->current;
  int leafLevel = -1;
  if (ctx->rootPage != 0) walkPage(cache, ctx->rootPage, 0, true, &entries, &pages, &leafLevel);
  if (::testing::Test::HasFatalFailure()) return entries;
  for (size_t i = 1; i < entries.size(); ++i) {
    const TreeEntry& a = entries[i - 1];
    const TreeEntry& b = entries[i];
    bool ordered = cache->duplicates ? (a.key < b.key || (a.key == b.key && a.record < b.record))
                                     : a.key < b.key;
    if (!ordered) {
      ADD_FAILURE() << "entries out of order at " << i;
      return entries;
    }
  }
  // Geometry: every unit after the header is a page of the tree or free.
  uint32_t freeUnits = 0;
  for (int32_t u = ctx->index.header.freeHead; u != LINK_CHAIN_END; ++freeUnits) {
    if (freeUnits > ctx->index.header.nextUnit || pages.count(static_cast<uint32_t>(u))) {
      ADD_FAILURE() << "free chain loops or holds a live page";
      return entries;
    }
    EXPECT_EQ(0u, ReadUnit(files, &ctx->index, static_cast<uint32_t>(u), &u, 4));
  }
  EXPECT_EQ(freeUnits, +ctx->index.header.freeCount);
  EXPECT_EQ(ctx->index.header.nextUnit - 1, pages.size() + freeUnits) << "pages lost";
  return entries;
}
