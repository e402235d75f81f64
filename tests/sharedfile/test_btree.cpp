// B-tree indexes against std::multimap: random inserts, deletes, searches and walks in both
// directions, for the four index kinds and for plain, composite (sparse), collated and
// double-byte keys, with the smallest and the largest page cache. After every step the
// tree's rules hold and its entries are the oracle's. Then the Part's geometry and its
// small cases.
#include "sharedfile/server/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sharedfile/server/keys.h"
#include "tests/sharedfile/faultfiles.h"
#include "tests/sharedfile/treecheck.h"

namespace {

// The values serve as array subscripts into names below and into the key lengths in oracleCases,
// and they enter each run's random seed. Reordering them without the two arrays would give a shape
// another one's name and key length.
enum KeyShape { PLAIN, COMPOSITE, COLLATED, DOUBLE_BYTE };
const char* shapeName(KeyShape s) {
  static const char* names[] = {"plain", "composite", "collated", "double-byte"};
  return names[s];
}

// One freshly created index together with its cache and file layer. The constructor creates the
// file under a relative path, so a test calls freshDirectory first. It also selects the context,
// because the insert, delete and search calls take just the cache and work on the selected index.
// cfg and def take no part in the tree itself; they feed BuildRecordKey.
struct Index {
  FileLayer layer;
  PageCache cache;
  IndexContext ctx;
  SharedFileConfiguration cfg;
  IndexDefinition def{};

  Index(uint32_t buffers, uint16_t keyLength, uint8_t kind, const char* name = "TREE.IX1") {
    InitFileLayer(&layer, hostFiles(), DEFAULT_OPEN_FILE_LIMIT);
    layer.serving = true;
    // EXPECT is used here because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor. A failed creation therefore marks the test as failed but does not
    // stop it.
    EXPECT_TRUE(InitPageCache(&cache, &layer, buffers));
    PrepareIndexContext(&ctx, name, keyLength, KindAllowsDuplicates(kind));
    FileIdentity id{"TREE", 100, 1, 0, true, 0};
    EXPECT_EQ(0u, CreateIndexFile(&cache, &ctx, id));
    SelectIndex(&cache, &ctx);
    def.keyLength = keyLength;
    def.kind = kind;
  }
  // The close comes before the cache is freed, since changed pages may still exist just in its
  // buffers. A test that ends an inner scope relies on this to have the whole tree on disk for the
  // next opening.
  ~Index() {
    CloseIndex(&cache, &ctx);
    FreePageCache(&cache);
  }
};

// Record images whose keys come out in the chosen shape; few distinct keys, so that
// duplicates and collisions happen.
struct KeyMaker {
  KeyShape shape;
  // The one generator supplies the record bytes and also the test's own choices of operation and
  // entry. A seed thus fixes a whole run, and an extra draw anywhere shifts everything after it.
  std::mt19937 random;
  explicit KeyMaker(KeyShape s, uint32_t seed) : shape(s), random(seed) {}

  // Sets up key building to fit what record() produces, so the two have to change together. It
  // runs after the index is constructed, because the composite case reads the key length stored
  // there, and before the first key is built.
  void define(Index* x) {
    IndexDefinition& d = x->def;
    switch (shape) {
      case PLAIN:
        d.keyOffset = 0;
        d.collating = 0;
        break;
      case COLLATED:
        // Lower case sorts as upper case; '-' is dropped from the key.
        for (int i = 0; i < 256; ++i) x->cfg.collating[0].table[i] = static_cast<uint8_t>(i);
        // These assignments override the identity mapping made just before, so they have to follow
        // it. For example 'a', 97, becomes 65, the same weight as 'A'.
        for (int c = 'a'; c <= 'z'; ++c) x->cfg.collating[0].table[c] = static_cast<uint8_t>(c - 32);
        x->cfg.collating[0].table['-'] = 0xFF;
        x->cfg.collating[0].state = 0;
        d.collating = 1;
        break;
      case DOUBLE_BYTE:
        x->cfg.settings.codePage = 932;
        SetLocaleMode(&x->cfg);
        d.collating = 2;
        break;
      case COMPOSITE: {
        // Indicator at 0 (0: no key), a sparse part, an optional part, a plain tail.
        uint16_t k = d.keyLength;
        d.segmentCount = 4;
        d.segments[0] = KeySegment{1, 1, 0, 0, 0, 0};
        d.segments[1] = KeySegment{2, 4, 1, 0, ' ', 0};
        d.segments[2] = KeySegment{3, 4, 5, 0, ' ', 0};
        // The tail takes what the two four-byte parts leave: with a key length of 40 that is 32
        // bytes from offset 9, and 4 + 4 + 32 = 40, so the indicator byte has no share in the key.
        // The key length must exceed 8, or the subtraction leaves nothing or wraps in the cast.
        d.segments[3] = KeySegment{0, static_cast<uint16_t>(k - 8), 9, 0, 0, 0};
        break;
      }
    }
  }

  char letter() { return static_cast<char>('a' + random() % 6); }

  // Builds one record image, zero-filled behind the drawn bytes. The 16 bytes beyond the key
  // length leave room for fields that start later in the record: the composite tail of a 40-byte
  // key ends at 9 + 32 = 41, within 56.
  std::string record(uint16_t keyLength) {
    std::string r(keyLength + 16, '\0');
    switch (shape) {
      case PLAIN:
        for (int i = 0; i < 4; ++i) r[i] = letter();
        break;
      case COLLATED:
        for (int i = 0; i < 4; ++i) {
          // Case and hyphens vary independently of the letter, so different records collapse to
          // one key: "aB-c" and "A-bC" both become "ABC". This exercises collisions that a
          // comparison of the raw record bytes would miss.
          char c = letter();
          if (random() % 2) c = static_cast<char>(c - 32);
          if (random() % 4 == 0) c = '-';
          r[i] = c;
        }
        break;
      case DOUBLE_BYTE: {
        size_t at = 0;
        for (int i = 0; i < 3; ++i) {
          if (random() % 2) {
            // 0x82 is a lead byte in code page 932, so it and the byte after it form one
            // character. Mixing such pairs with single letters puts character boundaries at
            // varying offsets.
            r[at++] = static_cast<char>(0x82);
            r[at++] = static_cast<char>(0xA0 + random() % 4);
          } else {
            r[at++] = letter();
          }
        }
        if (random() % 16 == 0) r[at] = static_cast<char>(0x82);  // a cut character ends it
        break;
      }
      case COMPOSITE:
        // Indicator 0 comes up one time in eight and gives a record without a key. Of the rest a
        // fifth get 1 and the others 2. The blanks drawn below, one in three, vary the sparse and
        // optional parts.
        r[0] = static_cast<char>(random() % 8 == 0 ? 0 : (random() % 5 == 0 ? 1 : 2));
        for (int i = 1; i < 9; ++i) r[i] = random() % 3 == 0 ? ' ' : letter();
        r[9] = letter();
        break;
    }
    return r;
  }
};

// A multimap keeps equal keys in order of insertion, while the tree orders them by record number,
// so ties have to be sorted again: K/30 then K/10 becomes K/10, K/30. std::string compares bytes
// as unsigned, which puts 0x82 after the letters, as a bytewise key comparison does.
std::vector<TreeEntry> oracleEntries(const std::multimap<std::string, int32_t>& oracle) {
  std::vector<TreeEntry> all;
  for (auto& [k, r] : oracle) all.push_back({k, r});
  std::sort(all.begin(), all.end(), [](const TreeEntry& a, const TreeEntry& b) {
    return a.key < b.key || (a.key == b.key && a.record < b.record);
  });
  return all;
}

struct OracleCase {
  uint8_t kind;
  uint32_t buffers;
  KeyShape shape;
  uint16_t keyLength;
};

class BTreeOracle : public ::testing::TestWithParam<OracleCase> {};

// Each step draws one operation, applies it to the tree and to the multimap, compares the results,
// and then compares the complete contents. A wrong split or merge is thus caught at the step that
// caused it. The seed differs for each combination of kind, cache size and shape, so a failing
// case repeats by itself.
TEST_P(BTreeOracle, RandomStepsMatchTheOracle) {
  const OracleCase& c = GetParam();
  freshDirectory(std::string("oracle") + std::to_string(c.kind) + "_" +
                 std::to_string(c.buffers) + "_" + shapeName(c.shape));
  Index x(c.buffers, c.keyLength, c.kind);
  KeyMaker maker(c.shape, 1000u * c.kind + c.buffers + c.shape);
  maker.define(&x);
  bool duplicates = KindAllowsDuplicates(c.kind);
  std::multimap<std::string, int32_t> oracle;
  std::vector<uint8_t> key(c.keyLength), got(c.keyLength);
  int32_t nextRecord = 1;
  const int STEPS = 2400;
  size_t peak = 0;
  for (int step = 0; step < STEPS; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Grow for most of the run, then shrink to nothing.
    int op = maker.random() % 10;
    // Steps 0 to 1599 grow the tree: draws 0 to 5 insert, 6 and 7 delete, 8 and 9 search. From
    // step 1600 on, draw 0 inserts and every other draw deletes, so searches happen in the growing
    // phase alone.
    bool growing = step < STEPS * 2 / 3;
    std::string record = maker.record(c.keyLength);
    bool hasKey = BuildRecordKey(x.cfg, x.def, reinterpret_cast<const uint8_t*>(record.data()),
                                 static_cast<uint32_t>(record.size()), key.data());
    // The oracle's key is copied from the same buffer the tree is given. Even when the record
    // yields no key, a delete or search below still asks both sides for identical bytes.
    std::string k(reinterpret_cast<char*>(key.data()), c.keyLength);
    if ((growing && op < 6) || (!growing && op < 1)) {
      if (!hasKey) continue;  // a sparse index leaves the record out
      // The number is used up even if a unique index then refuses the key, so no two inserts share
      // a record number. With duplicates allowed, a new pair can therefore never be there already.
      int32_t r = nextRecord++;
      bool already = false;
      ASSERT_EQ(0u, InsertEntry(&x.cache, key.data(), r, &already));
      bool expected = !duplicates && oracle.count(k) > 0;
      ASSERT_EQ(expected, already);
      if (!already) oracle.emplace(k, r);
    } else if (op < 8 || !growing) {
      // Delete an entry that is there, or now and then one that is not.
      int32_t r = static_cast<int32_t>(maker.random() % (nextRecord + 1));
      // Four times in five the target is an existing entry. Otherwise the drawn key and a random
      // number stand, which usually miss; in a unique index they still hit when the key exists,
      // since the number is not compared there.
      if (!oracle.empty() && maker.random() % 5 != 0) {
        auto it = oracle.begin();
        std::advance(it, maker.random() % oracle.size());
        k = it->first;
        r = it->second;
      }
      bool found = false;
      int32_t held = 0;
      ASSERT_EQ(0u, DeleteEntry(&x.cache, reinterpret_cast<const uint8_t*>(k.data()), r, &found,
                                &held));
      // With duplicates the pair of key and record must match, so the range is scanned for r. In a
      // unique index the first entry of the key is the match whatever r says, and held must then
      // report the record that was really stored.
      auto range = oracle.equal_range(k);
      auto match = range.first;
      if (duplicates) {
        while (match != range.second && match->second != r) ++match;
      }
      ASSERT_EQ(match != range.second, found);
      if (found) {
        ASSERT_EQ(match->second, held);
        oracle.erase(match);
      }
    } else {
      // Search, then walk a few steps each way from where it left the path.
      int32_t r = static_cast<int32_t>(maker.random() % (nextRecord + 1));
      bool found = false;
      // The search leaves its path in the cache, and the walk below continues from it. Another
      // tree operation between the two would move the starting point.
      ASSERT_EQ(0u, SearchIndex(&x.cache, key.data(), r, &found));
      std::vector<TreeEntry> all = oracleEntries(oracle);
      // The greatest entry not above (key, record); in a unique index the key alone.
      auto above = std::upper_bound(all.begin(), all.end(), TreeEntry{k, r},
                                    [&](const TreeEntry& a, const TreeEntry& b) {
                                      if (a.key != b.key) return a.key < b.key;
                                      return duplicates && a.record < b.record;
                                    });
      // With duplicates B/3 and B/7 in the tree, a search for B/5 lands on B/3: at is 0 and
      // nothing is found. The next entry is then B/7, and the previous one is the end.
      ptrdiff_t at = above - all.begin() - 1;  // -1: before the first entry
      bool expectFound = at >= 0 && all[at].key == k && (!duplicates || all[at].record == r);
      ASSERT_EQ(expectFound, found);
      bool forward = op == 8;
      ptrdiff_t position = at;
      for (int i = 0; i < 12; ++i) {
        int32_t rec = 0;
        bool end = false;
        if (forward) {
          ASSERT_EQ(0u, NextEntry(&x.cache, got.data(), &rec, &end));
          ++position;
          if (position >= static_cast<ptrdiff_t>(all.size())) {
            ASSERT_TRUE(end);
            break;
          }
        } else {
          ASSERT_EQ(0u, PreviousEntry(&x.cache, got.data(), &rec, &end));
          // A search that lands before the first entry leaves no position, and a backward walk
          // from there starts at the last entry. Setting position to the size makes the decrement
          // below give size - 1, or -1 for an empty tree, which is the expected end. It can happen
          // on the first pass only.
          if (position < 0) position = static_cast<ptrdiff_t>(all.size());  // empty path: last
          --position;
          if (position < 0) {
            ASSERT_TRUE(end);
            break;
          }
        }
        ASSERT_FALSE(end);
        ASSERT_EQ(all[position].key, std::string(reinterpret_cast<char*>(got.data()), c.keyLength));
        ASSERT_EQ(all[position].record, rec);
      }
    }
    std::vector<TreeEntry> entries = checkTree(&x.cache, &x.layer);
    // A failure recorded inside a called function does not end this test by itself, so it is asked
    // for here, before the entries are compared.
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(oracleEntries(oracle), entries);
    if (oracle.size() > peak) peak = oracle.size();
  }
  // Drain what is left: merges all the way up, down to the empty root page.
  EXPECT_GE(peak, 150u) << "the run never grew a deep tree";
  while (!oracle.empty()) {
    auto it = oracle.begin();
    std::advance(it, maker.random() % oracle.size());
    bool found = false;
    int32_t held = 0;
    ASSERT_EQ(0u, DeleteEntry(&x.cache, reinterpret_cast<const uint8_t*>(it->first.data()),
                              it->second, &found, &held));
    ASSERT_TRUE(found);
    oracle.erase(it);
    ASSERT_EQ(oracleEntries(oracle), checkTree(&x.cache, &x.layer));
    ASSERT_FALSE(::testing::Test::HasFailure());
  }
  // Page numbers start at 1, so nextUnit - 1 pages exist and all but the root must be free: with
  // nextUnit 10, pages 1 to 9 exist and 8 are free. The unary plus hands the macro a copy of the
  // header field, not a reference to it.
  EXPECT_EQ(x.ctx.index.header.nextUnit - 2, +x.ctx.index.header.freeCount)
      << "every page but the root is free again";
}

// Four kinds, two cache sizes and four shapes make 32 cases. The lengths are listed in KeyShape
// order: 120 for plain, 40 for composite, 60 for collated and 30 for double-byte.
std::vector<OracleCase> oracleCases() {
  std::vector<OracleCase> cases;
  // Long keys keep pages small, so a few hundred entries make trees of three or four levels.
  const uint16_t lengths[] = {120, 40, 60, 30};
  for (uint8_t kind = 0; kind < 4; ++kind) {
    for (uint32_t buffers : {79u, 499u}) {
      for (KeyShape shape : {PLAIN, COMPOSITE, COLLATED, DOUBLE_BYTE}) {
        cases.push_back({kind, buffers, shape, lengths[shape]});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(KindsCachesAndKeys, BTreeOracle, ::testing::ValuesIn(oracleCases()),
                         [](const ::testing::TestParamInfo<OracleCase>& info) {
                           std::string name = "kind" + std::to_string(info.param.kind) + "_" +
                                              std::to_string(info.param.buffers) + "_" +
                                              shapeName(info.param.shape);
                           // gtest accepts only letters, digits and underscores in a parameterized
                           // test's name, and "double-byte" contains a hyphen. The result is a
                           // name such as kind3_499_double_byte.
                           for (char& ch : name) if (ch == '-') ch = '_';
                           return name;
                         });

// An entry takes its key plus 8 bytes, behind 5 bytes at the start of the page. For length 120, 14
// entries end at 5 + 14 x 128 = 1797. A fifteenth would fit in 2048, but the expected counts are
// all even, so that half a page is a whole number of entries. For 255, 5 + 6 x 263 = 1583.
TEST(BTreeGeometry, EntriesAndPageSizes) {
  struct Case {
    uint32_t keyLength, maxEntries, pageSize;
  } cases[] = {{8, 126, 2048}, {100, 18, 2048}, {120, 14, 1797}, {7, 136, 2048},
               {255, 6, 1583}, {1, 226, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyLength);
    IndexGeometry g = GeometryOf(c.keyLength);
    EXPECT_EQ(c.maxEntries, g.maxEntries);
    EXPECT_EQ(c.pageSize, g.pageSize);
  }
}

// Fills k with the text, zero-padded to the key length, and returns a pointer into it, valid until
// k changes. The text must not be longer than length, as the copy is not bounded. Tests also use k
// afterwards as the full key of an expected entry.
uint8_t* keyOf(std::string* k, uint16_t length, const char* text) {
  k->assign(length, '\0');
  std::memcpy(k->data(), text, std::strlen(text));
  return reinterpret_cast<uint8_t*>(k->data());
}

// An index file opened afresh, as the next start opens it.
struct ReopenedIndex {
  FileLayer layer;
  PageCache cache;
  IndexContext ctx;
  // The result of opening is kept, not asserted, so each test decides what it expects. It has to
  // be checked before the tree is used.
  uint32_t error = 0;
  bool open = false;

  ReopenedIndex(uint32_t buffers, uint16_t keyLength, bool duplicates,
                const HostFileMethods* host = hostFiles()) {
    InitFileLayer(&layer, host, DEFAULT_OPEN_FILE_LIMIT);
    layer.serving = true;
    EXPECT_TRUE(InitPageCache(&cache, &layer, buffers));
    PrepareIndexContext(&ctx, "TREE.IX1", keyLength, duplicates);
    error = OpenIndexFile(&cache, &ctx);
    open = error == 0;
    SelectIndex(&cache, &ctx);
  }
  // Opening leaves the state as the last close wrote it, so this tells how the previous run ended,
  // provided it is asked before this object changes the index.
  bool markedForRebuild() const { return ctx.index.header.state == FILE_CHANGED; }
  uint32_t close() {
    // Cleared before the close, whatever its result, so that the destructor does not close the
    // file a second time.
    open = false;
    return CloseIndex(&cache, &ctx);
  }
  ~ReopenedIndex() {
    // Closes the file alone, without CloseIndex, so an index that was just being inspected gets no
    // pages written back.
    if (open) CloseFile(&layer, &ctx.index.file);
    FreePageCache(&cache);
  }
};

// Kind 1 allows many records under one key, yet the pair of key and record stays unique: the
// second insert succeeds, reports the entry as already there and adds nothing.
TEST(BTreeCases, SameEntryTwiceLeavesOne) {
  freshDirectory("same_twice");
  Index x(79, 8, 1);
  std::string k;
  bool already = false;
  ASSERT_EQ(0u, InsertEntry(&x.cache, keyOf(&k, 8, "A"), 5, &already));
  ASSERT_EQ(0u, InsertEntry(&x.cache, keyOf(&k, 8, "A"), 5, &already));
  EXPECT_TRUE(already);
  EXPECT_EQ(1u, checkTree(&x.cache, &x.layer).size());
}

TEST(BTreeCases, SearchEqualFindsTheFirstDuplicateAndNextWalksTheRest) {
  freshDirectory("duplicates");
  Index x(79, 8, 3);
  std::string k;
  bool already;
  // Inserted out of order, because duplicates are kept by record number: the search has to stop at
  // 10, and the walk then gives 20 and 30. The entry L behind them shows that the walk leaves the
  // key when its duplicates are used up.
  for (int32_t r : {30, 10, 20}) ASSERT_EQ(0u, InsertEntry(&x.cache, keyOf(&k, 8, "K"), r, &already));
  ASSERT_EQ(0u, InsertEntry(&x.cache, keyOf(&k, 8, "L"), 1, &already));
  bool found = false;
  int32_t record = 0;
  ASSERT_EQ(0u, SearchEqual(&x.cache, keyOf(&k, 8, "K"), &found, &record));
  ASSERT_TRUE(found);
  EXPECT_EQ(10, record);
  std::string got(8, '\0');
  bool end = false;
  std::vector<int32_t> walked;
  for (;;) {
    ASSERT_EQ(0u, NextEntry(&x.cache, reinterpret_cast<uint8_t*>(got.data()), &record, &end));
    if (end || got[0] != 'K') break;
    walked.push_back(record);
  }
  EXPECT_EQ((std::vector<int32_t>{20, 30}), walked);
  ASSERT_EQ(0u, SearchEqual(&x.cache, keyOf(&k, 8, "J"), &found, &record));
  EXPECT_FALSE(found);
}

TEST(BTreeCases, DeletingTheOnlyEntryLeavesAnEmptyRoot) {
  freshDirectory("only_entry");
  Index x(79, 8, 0);
  std::string k;
  bool already, found;
  int32_t held;
  ASSERT_EQ(0u, InsertEntry(&x.cache, keyOf(&k, 8, "A"), 7, &already));
  uint32_t root = x.ctx.rootPage;
  // The record passed is 0 although the entry holds 7. In a unique index the key alone decides,
  // and held returns the 7.
  ASSERT_EQ(0u, DeleteEntry(&x.cache, keyOf(&k, 8, "A"), 0, &found, &held));
  EXPECT_TRUE(found);
  EXPECT_EQ(7, held);
  EXPECT_EQ(root, x.ctx.rootPage);
  PageBuffer* b;
  ASSERT_EQ(0u, GetPage(&x.cache, root, &b));
  EXPECT_EQ(0u, PageCount(b->page));
  int32_t r;
  bool end = false;
  ASSERT_EQ(0u, NextEntry(&x.cache, reinterpret_cast<uint8_t*>(k.data()), &r, &end));
  EXPECT_TRUE(end);
  ASSERT_EQ(0u, InsertEntry(&x.cache, keyOf(&k, 8, "B"), 8, &already));
  EXPECT_EQ(root, x.ctx.rootPage);
}

TEST(BTreeCases, TwoLevelTreeShrinksWhenItsLastLeafMerges) {
  freshDirectory("shrink");
  Index x(79, 120, 0);  // 14 entries a page, half 7
  std::string k;
  bool already, found;
  int32_t held;
  char text[16];
  // The fifteenth key overflows the single page of 14 into leaves of 7 and 7 with one entry in the
  // root. Deleting "014" leaves 6 on the right, below half, and the left leaf has none to spare,
  // so 7 + 1 + 6 = 14 entries merge into one page. That leaf becomes the root.
  for (int i = 0; i < 15; ++i) {
    std::snprintf(text, sizeof text, "%03d", i);
    ASSERT_EQ(0u, InsertEntry(&x.cache, keyOf(&k, 120, text), i + 1, &already));
  }
  uint32_t twoLevelRoot = x.ctx.rootPage;
  PageBuffer* b;
  ASSERT_EQ(0u, GetPage(&x.cache, twoLevelRoot, &b));
  ASSERT_EQ(1u, PageCount(b->page)) << "the split gives a root with one entry";
  ASSERT_EQ(0u, DeleteEntry(&x.cache, keyOf(&k, 120, "014"), 0, &found, &held));
  ASSERT_TRUE(found);
  EXPECT_NE(twoLevelRoot, x.ctx.rootPage) << "the merge left the root empty";
  EXPECT_EQ(14u, checkTree(&x.cache, &x.layer).size());
  EXPECT_EQ(2u, +x.ctx.index.header.freeCount) << "the merged leaf and the old root are free";
}

TEST(BTreeCases, IndexReopensWithItsTree) {
  freshDirectory("reopen");
  std::vector<TreeEntry> before;
  {
    Index x(79, 60, 1);
    std::string k;
    bool already;
    char text[16];
    for (int i = 0; i < 300; ++i) {
      // Each of the 150 keys is inserted twice with different records, such as "000" with 1 and
      // 151, so the reopened tree must also keep the order of duplicates.
      std::snprintf(text, sizeof text, "%03d", i % 150);
      ASSERT_EQ(0u, InsertEntry(&x.cache, keyOf(&k, 60, text), i + 1, &already));
    }
    before = checkTree(&x.cache, &x.layer);
  }
  ReopenedIndex x(79, 60, true);
  ASSERT_EQ(0u, x.error);
  EXPECT_EQ(FILE_CLEAN, +x.ctx.index.header.state);
  EXPECT_EQ(before, checkTree(&x.cache, &x.layer));
}

TEST(BTreeCases, DamagedPageIsRefusedNotFollowed) {
  freshDirectory("damaged");
  Index x(79, 8, 0);
  std::string k;
  bool already, found;
  ASSERT_EQ(0u, InsertEntry(&x.cache, keyOf(&k, 8, "A"), 1, &already));
  PageBuffer* b;
  ASSERT_EQ(0u, GetPage(&x.cache, x.ctx.rootPage, &b));
  // The damage is done in the cached buffer, not in the file, so the next search meets it without
  // reading the page again. 200 exceeds the 126 entries possible with 8-byte keys.
  b->page[0] = 200;  // more entries than a page holds
  BeginFileRequest(&x.layer, 256);
  EXPECT_EQ(ERROR_FILE_CORRUPT, SearchIndex(&x.cache, keyOf(&k, 8, "A"), 0, &found));
  b->page[0] = 1;
  std::memset(b->page + 1, 0, 4);
  uint32_t bad = 999;
  std::memcpy(b->page + 5 + 4, &bad, 4);  // a child outside the file in a leaf
  // Both links of the leaf, the leftmost one and the one behind its entry, now name page 999. The
  // search uses "B" because "A" would be found in this page without following a link.
  std::memcpy(b->page + 1, &bad, 4);
  BeginFileRequest(&x.layer, 256);
  EXPECT_EQ(ERROR_FILE_CORRUPT, SearchIndex(&x.cache, keyOf(&k, 8, "B"), 0, &found));
  // Both links return to 0, the mark of a leaf, before the destructor closes the index with this
  // page still in the cache.
  std::memset(b->page + 1, 0, 4);
  std::memset(b->page + 9, 0, 4);
}

}  // namespace

// An index re-created ("ZD", a rebuild) or opened afresh after a close that did not write
// its changed pages back: none of those pages may reach the file afterwards.
TEST(BTreeCases, PagesLeftByAnUnfinishedCloseNeverReachTheNextFile) {
  enum After { RECREATE, REOPEN };
  struct Case {
    const char* what;
    bool closeFails;  // else a plain close of the file, its pages still changed
    After after;
  };
  static const Case cases[] = {
      {"re-created after a failed close", true, RECREATE},
      {"re-created after a plain close", false, RECREATE},
      {"reopened after a plain close", false, REOPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDirectory(std::string("leftover_") + std::to_string(&c - cases));
    FileLayer layer;
    InitFileLayer(&layer, faultyFiles(), DEFAULT_OPEN_FILE_LIMIT);
    layer.serving = true;
    PageCache cache;
    ASSERT_TRUE(InitPageCache(&cache, &layer, 79));
    IndexContext ctx;
    PrepareIndexContext(&ctx, "TREE.IX1", 60, true);
    FileIdentity id{"TREE", 100, 1, 0, true, 0};
    ASSERT_EQ(0u, CreateIndexFile(&cache, &ctx, id));
    SelectIndex(&cache, &ctx);
    std::string k;
    bool already;
    char text[16];
    std::string rootOnDisk;  // the reopened file's one page as it was last written
    uint32_t pageSize = GeometryOf(60).pageSize;
    if (c.after == REOPEN) {
      ASSERT_EQ(0u, InsertEntry(&cache, keyOf(&k, 60, "KEPT"), 1, &already));
      // This close, given true, writes the pages back while the index stays in use, for the
      // inserts below continue on it. The block read next, one page size into the file, is page 1,
      // the root holding "KEPT".
      ASSERT_EQ(0u, CloseIndex(&cache, &ctx, true));
      rootOnDisk = fileBytes("TREE.IX1").substr(pageSize, pageSize);
    }
    for (int i = 0; i < 300; ++i) {
      std::snprintf(text, sizeof text, "%03d", i);
      ASSERT_EQ(0u, InsertEntry(&cache, keyOf(&k, 60, text), i + 1, &already));
    }
    // Without changed pages left in the cache, the rest of the case would pass without testing
    // anything.
    ASSERT_GT(ctx.changedPages, 0u);
    if (c.closeFails) {
      // The plan counts writes from 0, so the current count is the index of the next write, the
      // first one the close makes.
      faultPlan().failAtWrite = faultPlan().writes;
      ASSERT_NE(0u, CloseIndex(&cache, &ctx));
      faultPlan().failAtWrite = -1;
    } else {
      CloseFile(&layer, &ctx.index.file);
    }
    if (c.after == REOPEN) {
      // The pages appended for the inserts stay unreachable; the tree is the one last written.
      ASSERT_EQ(0u, OpenIndexFile(&cache, &ctx));
      ASSERT_EQ(0u, CloseIndex(&cache, &ctx));
      EXPECT_TRUE(fileBytes("TREE.IX1").substr(pageSize, pageSize) == rootOnDisk);
      FreePageCache(&cache);
      continue;
    }
    // The new file numbers its pages from 1 again, in the same cache. A leftover buffer for one of
    // those numbers could be taken for a new page or be written over it.
    ASSERT_EQ(0u, CreateIndexFile(&cache, &ctx, id));
    ASSERT_EQ(0u, InsertEntry(&cache, keyOf(&k, 60, "NEW"), 7, &already));
    std::vector<TreeEntry> expected = {{k, 7}};
    ASSERT_EQ(0u, CloseIndex(&cache, &ctx));
    {
      // A second cache reads only what reached the file.
      ReopenedIndex fresh(79, 60, true);
      ASSERT_EQ(0u, fresh.error);
      EXPECT_EQ(expected, checkTree(&fresh.cache, &fresh.layer));
    }
    FreePageCache(&cache);
  }
}

// An insert that splits the full root, with the n-th of its writes failing: the index that
// closes afterwards holds every entry, or stays marked changed so that the next start
// rebuilds it.
TEST(BTreeCases, FailedRootSplitLeavesTheTreeWholeOrMarkedForRebuild) {
  for (int n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    freshDirectory("rootsplit_" + std::to_string(n));
    std::vector<TreeEntry> before;
    uint32_t error = 0;
    {
      // A root split involves three pages, the old root, its new sibling and the new root, and two
      // buffers cannot hold them all. Pages are therefore written back in the middle of the split,
      // where a failure matters. The faulty layer is put in after creation, so creating the file
      // cannot fail.
      Index x(2, 60, 1);
      x.layer.host = faultyFiles();
      std::string k;
      bool already;
      char text[16];
      int i = 0;
      for (; i < x.ctx.maxEntries; ++i) {
        std::snprintf(text, sizeof text, "%03d", i);
        ASSERT_EQ(0u, InsertEntry(&x.cache, keyOf(&k, 60, text), i + 1, &already));
      }
      before = checkTree(&x.cache, &x.layer);
      faultPlan().failAtWrite = faultPlan().writes + n;
      error = InsertEntry(&x.cache, keyOf(&k, 60, "ZZZ"), i + 1, &already);
      // Switched off before the scope ends, so that the closing writes succeed. The check is then
      // whether the close records a half-done split as clean. If the insert made fewer than n + 1
      // writes, nothing failed and the new entry is expected too.
      faultPlan().failAtWrite = -1;
      if (!error) before.push_back({k, i + 1});
    }
    ReopenedIndex x(79, 60, true);
    ASSERT_EQ(0u, x.error);
    if (!x.markedForRebuild()) {
      EXPECT_EQ(before, checkTree(&x.cache, &x.layer)) << "error " << error;
    }
  }
}

namespace {

// Levels of the current index: the root's leftmost path down to a leaf.
size_t levelsOf(PageCache* cache) {
  size_t levels = 0;
  for (uint32_t page = cache->current->rootPage; page != 0; ++levels) {
    PageBuffer* b = nullptr;
    if (GetPage(cache, page, &b) != 0) return 0;
    page = PageLeftmost(b->page);
  }
  return levels;
}

}  // namespace

// Every insert and delete of a run that grows a three-level tree and merges it back down to
// one page, each with the n-th of its writes failing, for every n, with a cache so small that
// each step writes pages back and with the smallest real one: the index that closes
// afterwards is whole and the tree before the step or after it, or it stays marked changed
// so that the next start rebuilds it.
TEST(BTreeCases, EveryFailedWriteOfAStepLeavesTheTreeWholeOrMarkedForRebuild) {
  const uint16_t keyLength = 120;  // 14 entries a page
  // Two full levels could hold 14 + 15 x 14 = 224 entries, so 170 keys reach a third level only
  // because shuffled inserts leave pages partly filled. The order that std::shuffle gives may
  // differ between standard libraries; the depth check at the end covers that.
  const int keys = 170;
  std::mt19937 random(40);
  std::vector<int> inserts(keys), deletes(keys);
  for (int i = 0; i < keys; ++i) inserts[i] = deletes[i] = i;
  std::shuffle(inserts.begin(), inserts.end(), random);
  std::shuffle(deletes.begin(), deletes.end(), random);
  struct Step {
    bool insert;
    int key;
  };
  std::vector<Step> steps;
  for (int k : inserts) steps.push_back({true, k});
  for (int k : deletes) steps.push_back({false, k});

  for (uint32_t buffers : {3u, 79u}) {
    SCOPED_TRACE("buffers " + std::to_string(buffers));
    freshDirectory("write_matrix_" + std::to_string(buffers));
    { Index empty(79, keyLength, 0); }
    // The file as the last undisturbed step left it. Every attempt starts from these bytes, so
    // damage from one failed write is not carried into the next attempt.
    std::string golden = fileBytes("TREE.IX1");
    std::set<std::string> present;
    auto entriesOf = [&](const std::set<std::string>& set) {
      std::vector<TreeEntry> all;
      // Record 0 matches the inserts below, which all pass 0. The set is already in key order, so
      // the list can be compared with the tree's entries directly.
      for (const std::string& k : set) all.push_back({k, 0});
      return all;
    };
    size_t deepest = 0, failures = 0, rebuilds = 0;
    for (size_t s = 0; s < steps.size(); ++s) {
      const Step& step = steps[s];
      std::string k;
      char text[16];
      std::snprintf(text, sizeof text, "%03d", step.key);
      keyOf(&k, keyLength, text);
      std::vector<TreeEntry> before = entriesOf(present);
      std::set<std::string> next = present;
      if (step.insert) next.insert(k);
      else next.erase(k);
      std::vector<TreeEntry> after = entriesOf(next);
      // Repeats the step with its first, second, third write failing and so on, until n lies
      // beyond the last write the step makes. That final attempt runs undisturbed and ends the
      // loop.
      for (int n = 0;; ++n) {
        SCOPED_TRACE("step " + std::to_string(s) + (step.insert ? " insert " : " delete ") +
                     text + ", write " + std::to_string(n) + " fails");
        {
          std::ofstream out("TREE.IX1", std::ios::binary | std::ios::trunc);
          out.write(golden.data(), static_cast<std::streamsize>(golden.size()));
          ASSERT_TRUE(out.good());
        }
        uint32_t error = 0;
        bool hit = false;
        {
          ReopenedIndex x(buffers, keyLength, false, faultyFiles());
          ASSERT_EQ(0u, x.error);
          BeginFileRequest(&x.layer, 256);
          // Counted from after the opening, so n covers the writes of the step alone. If 5 writes
          // were made before and n is 2, the write with index 7 fails, and hit becomes true once
          // the count reaches 8.
          faultPlan().failAtWrite = faultPlan().writes + n;
          bool already = false, found = false;
          int32_t held = 0;
          uint8_t* key = reinterpret_cast<uint8_t*>(k.data());
          error = step.insert ? InsertEntry(&x.cache, key, 0, &already)
                              : DeleteEntry(&x.cache, key, 0, &found, &held);
          hit = faultPlan().writes > faultPlan().failAtWrite;
          faultPlan().failAtWrite = -1;
          if (!error) {
            EXPECT_EQ(!step.insert, found || already);
          }
          ASSERT_EQ(0u, x.close());
        }
        ReopenedIndex check(79, keyLength, false);
        ASSERT_EQ(0u, check.error);
        if (error) ++failures;
        if (check.markedForRebuild()) {
          // A rebuild mark is acceptable after an error only. A step that reported success must
          // leave an index the next start can use as it is, even if one of its writes failed.
          EXPECT_NE(0u, error) << "a step that succeeded left the index for rebuild";
          ++rebuilds;
        } else {
          std::vector<TreeEntry> got = checkTree(&check.cache, &check.layer);
          ASSERT_FALSE(::testing::Test::HasFailure()) << "error " << error;
          deepest = std::max(deepest, levelsOf(&check.cache));
          if (error) {
            // A failed step may have been undone or completed, but nothing in between is accepted.
            EXPECT_TRUE(got == before || got == after) << "error " << error << ": " << got.size()
                                                       << " entries";
          } else {
            EXPECT_EQ(after, got);
          }
          ASSERT_FALSE(::testing::Test::HasFailure());
        }
        if (!hit) {
          ASSERT_EQ(0u, error);
          // Taken after the index was closed, so it includes the pages the close wrote back. It
          // becomes the starting point of the next step.
          golden = fileBytes("TREE.IX1");
          break;
        }
      }
      present = next;
    }
    EXPECT_GE(deepest, 3u) << "the run never grew a three-level tree";
    // These two counts show that writes really failed and that some failures ended in a rebuild
    // mark. At zero, the checks inside the loop would have passed without meeting those cases.
    EXPECT_GT(failures, 0u);
    EXPECT_GT(rebuilds, 0u);
  }
}
