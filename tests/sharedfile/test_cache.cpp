// The page cache: eviction of the least recently used buffer with write-back, the sliding
// window and its copy back after 500 slides, changed-page counts, the header written once
// at the first change, lazy write-back, and a failed write-back that loses nothing.
#include "sharedfile/server/cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sharedfile/server/btree.h"
#include "tests/sharedfile/faultfiles.h"

namespace {

// Each test starts with one empty index file in its own directory and that index selected, which
// is why the page calls take no context. The cache is set up for 79 buffers, and the page counts
// in the tests depend on that number.
struct CacheTest : ::testing::Test {
  FileLayer layer;
  PageCache cache;
  IndexContext ctx;
  std::string dir;

  void SetUp() override {
    dir = freshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
    InitFileLayer(&layer, faultyFiles(), DEFAULT_OPEN_FILE_LIMIT);
    layer.serving = true;
    ASSERT_TRUE(InitPageCache(&cache, &layer, 79));
    PrepareIndexContext(&ctx, "PAGES.IX1", 8, false);
    FileIdentity id{"PAGES", 50, 1, 0, true, 0};
    ASSERT_EQ(0u, CreateIndexFile(&cache, &ctx, id));
    SelectIndex(&cache, &ctx);
  }
  void TearDown() override {
    CloseIndex(&cache, &ctx);
    FreePageCache(&cache);
  }

  // An index file of n pages, written and closed, then opened again with an empty cache.
  void makePages(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      PageBuffer* b;
      ASSERT_EQ(0u, NewPage(&cache, &b));
      // The page number stamped at byte 100 lets a later read prove it got the right page; numbers
      // up to 80 fit in the byte.
      b->page[100] = static_cast<uint8_t>(b->pageNumber);
      ASSERT_EQ(0u, MarkPageChanged(&cache, b));
    }
    ASSERT_EQ(0u, CloseIndex(&cache, &ctx));
    // Without the reset, later GetPage calls could be answered from memory instead of from the
    // file.
    ResetPageCache(&cache);
    ASSERT_EQ(0u, OpenIndexFile(&cache, &ctx));
  }

  // Lists page numbers from the least recently used buffer, window slot 1, to the most recently
  // used, slot cache.count.
  std::vector<uint32_t> order() {
    std::vector<uint32_t> pages;
    for (uint32_t i = 1; i <= cache.count; ++i) pages.push_back(WindowSlot(&cache, i)->pageNumber);
    return pages;
  }

  // Reads the file itself, past the cache, so a test can tell written changes from pending ones.
  // Unit 0 is the header and unit 1 covers bytes 2048 to 4095; substr throws if the file ends
  // before the unit starts.
  std::string unitOnDisk(uint32_t unit) {
    return fileBytes(dir + "/PAGES.IX1").substr(unit * 2048, 2048);
  }
};

TEST_F(CacheTest, TheEightiethPageEvictsTheFirstAndWritesItBack) {
  makePages(80);
  PageBuffer* first;
  ASSERT_EQ(0u, GetPage(&cache, 1, &first));
  first->page[7] = 'X';
  ASSERT_EQ(0u, MarkPageChanged(&cache, first));
  // Pages 2 to 79 take the other 78 buffers, so page 1 becomes the oldest while nothing has to be
  // evicted yet.
  for (uint32_t n = 2; n <= 79; ++n) {
    PageBuffer* b;
    ASSERT_EQ(0u, GetPage(&cache, n, &b));
    EXPECT_EQ(n, b->page[100]);
  }
  EXPECT_NE('X', unitOnDisk(1)[7]) << "still only in the cache";
  PageBuffer* last;
  ASSERT_EQ(0u, GetPage(&cache, 80, &last));
  EXPECT_EQ(first, last) << "the least recently used buffer was reused";
  EXPECT_EQ('X', unitOnDisk(1)[7]) << "written before its buffer was reused";
  EXPECT_EQ(0u, ctx.changedPages);
  // The buffer behind first now holds page 80, so page 1 has to be fetched again, this time from
  // the file.
  PageBuffer* again;
  ASSERT_EQ(0u, GetPage(&cache, 1, &again));
  EXPECT_EQ('X', again->page[7]);
}

TEST_F(CacheTest, HitsOnTheOldestBufferSlideTheWindowAndKeepTheOrder) {
  makePages(79);
  for (uint32_t n = 1; n <= 79; ++n) {
    PageBuffer* b;
    ASSERT_EQ(0u, GetPage(&cache, n, &b));
  }
  std::vector<uint32_t> expected = order();
  ASSERT_EQ(1u, expected.front());
  int copiedBack = 0;
  for (int slide = 0; slide < 501; ++slide) {
    PageBuffer* b;
    uint32_t oldest = WindowSlot(&cache, 1)->pageNumber;
    uint32_t start = cache.start;
    ASSERT_EQ(0u, GetPage(&cache, oldest, &b));
    // The start normally moves up with a slide, so a lower value than before marks a copy back and
    // adds 1.
    copiedBack += cache.start < start;
    std::rotate(expected.begin(), expected.begin() + 1, expected.end());
    ASSERT_EQ(expected, order()) << "after slide " << slide;
  }
  EXPECT_EQ(1, copiedBack) << "the window reached slot 500 once and was copied back";
}

TEST_F(CacheTest, FreeingAChangedPageDiscardsItsChanges) {
  PageBuffer* b;
  ASSERT_EQ(0u, NewPage(&cache, &b));
  // The number is saved first because the freed buffer no longer has an owner; the page must then
  // head the free list.
  uint32_t unit = b->pageNumber;
  ASSERT_EQ(0u, MarkPageChanged(&cache, b));
  EXPECT_EQ(1u, ctx.changedPages);
  ASSERT_EQ(0u, FreePage(&cache, b));
  EXPECT_EQ(0u, ctx.changedPages);
  EXPECT_EQ(nullptr, b->owner);
  EXPECT_EQ(static_cast<int32_t>(unit), +ctx.index.header.freeHead);
  uint32_t error = 0;
  EXPECT_FALSE(LazyWriteBack(&cache, &error)) << "nothing left to write";
}

TEST_F(CacheTest, FirstChangeWritesTheHeaderOnceAndLazyWriteBackEndsInStateTwo) {
  makePages(3);
  EXPECT_EQ(FILE_CLEAN, +ctx.index.header.state);
  PageBuffer *a, *b;
  ASSERT_EQ(0u, GetPage(&cache, 1, &a));
  ASSERT_EQ(0u, GetPage(&cache, 2, &b));
  // The counter is cleared after both reads, so it counts just the writes caused by marking pages
  // changed.
  faultPlan().writes = 0;
  ASSERT_EQ(0u, MarkPageChanged(&cache, a));
  EXPECT_EQ(1, faultPlan().writes) << "the header, with state 1";
  EXPECT_EQ(1, unitOnDisk(0)[21]);
  ASSERT_EQ(0u, MarkPageChanged(&cache, b));
  EXPECT_EQ(1, faultPlan().writes) << "later changes do not write it again";
  uint32_t error = 0;
  // One call writes one page: the count goes from 2 to 1 to 0, and the state changes only with the
  // last page.
  ASSERT_TRUE(LazyWriteBack(&cache, &error));
  EXPECT_EQ(1u, ctx.changedPages);
  EXPECT_EQ(FILE_CHANGED, +ctx.index.header.state);
  ASSERT_TRUE(LazyWriteBack(&cache, &error));
  EXPECT_EQ(0u, ctx.changedPages);
  EXPECT_EQ(FILE_ALL_WRITTEN, +ctx.index.header.state);
  EXPECT_FALSE(LazyWriteBack(&cache, &error));
}

TEST_F(CacheTest, FailedWriteBackKeepsThePageChanged) {
  makePages(80);
  PageBuffer* first;
  ASSERT_EQ(0u, GetPage(&cache, 1, &first));
  first->page[7] = 'Y';
  ASSERT_EQ(0u, MarkPageChanged(&cache, first));
  for (uint32_t n = 2; n <= 79; ++n) {
    PageBuffer* b;
    ASSERT_EQ(0u, GetPage(&cache, n, &b));
  }
  BeginFileRequest(&layer, 256);
  faultPlan().writes = 0;
  // With the counter at 0, the very next write fails, which is the write-back of page 1; -1
  // switches the fault off again so that closing can write.
  faultPlan().failAtWrite = 0;
  faultPlan().error = 112;
  PageBuffer* b = nullptr;
  EXPECT_EQ(112u, GetPage(&cache, 80, &b));
  faultPlan().failAtWrite = -1;
  EXPECT_EQ(0u, first->clean);
  EXPECT_EQ(1u, first->pageNumber);
  EXPECT_EQ('Y', first->page[7]);
  EXPECT_EQ(1u, ctx.changedPages);
  ASSERT_EQ(0u, CloseIndex(&cache, &ctx));
  EXPECT_EQ('Y', unitOnDisk(1)[7]) << "the change reached the file at close";
  // TearDown closes the index, so it is opened again here.
  ASSERT_EQ(0u, OpenIndexFile(&cache, &ctx));
}

}  // namespace
