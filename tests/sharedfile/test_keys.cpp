// Record keys: plain keys at their offset with zeros past the record's end, composite keys
// whose indicator, sparse and optional segments keep records out of the index, collating
// tables that translate and drop bytes, and double-byte characters of the configured code
// page placed right-aligned.
#include "sharedfile/server/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

std::string keyOf(const SharedFileConfiguration& cfg, const IndexDefinition& x,
                  const std::string& record, bool* present) {
  std::string key(x.keyLength, '?');
  *present = BuildRecordKey(cfg, x, reinterpret_cast<const uint8_t*>(record.data()),
                            static_cast<uint32_t>(record.size()), reinterpret_cast<uint8_t*>(key.data()));
  return key;
}

TEST(RecordKeys, PlainKeyStopsAtTheRecordsEnd) {
  SharedFileConfiguration cfg;
  IndexDefinition x{};
  x.keyLength = 6;
  x.keyOffset = 2;
  bool present;
  EXPECT_EQ(std::string("CDE\0\0\0", 6), keyOf(cfg, x, "ABCDE", &present));
  EXPECT_TRUE(present);
}

TEST(RecordKeys, CompositeSegments) {
  SharedFileConfiguration cfg;
  IndexDefinition x{};
  x.segmentCount = 4;
  x.segments[0] = KeySegment{1, 1, 0, 0, 0, 0};    // indicator at 0
  x.segments[1] = KeySegment{0, 2, 1, 0, 0, 0};    // skipped when the indicator is 1
  x.segments[2] = KeySegment{2, 2, 3, 0, '.', 0};  // no key when only its fill byte
  x.segments[3] = KeySegment{3, 2, 5, 0, ' ', 0};  // left out when blank
  x.keyLength = 6;
  struct Case {
    std::string record;
    bool present;
    std::string key;
  } cases[] = {
      {std::string("\x02" "ABCDEF", 7), true, "ABCDEF"},
      {std::string("\x01" "ABCDEF", 7), true, std::string("CDEF\0\0", 6)},
      {std::string("\x00" "ABCDEF", 7), false, ""},
      {std::string("\x02" "AB..EF", 7), false, ""},
      {std::string("\x02" "ABCD  ", 7), false, ""},  // its only optional segment left out
      {std::string("\x02" "AB", 3), false, ""},  // the sparse segment lies past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    bool present = false;
    std::string key = keyOf(cfg, x, c.record, &present);
    EXPECT_EQ(c.present, present);
    if (c.present) {
      EXPECT_EQ(c.key, key);
    }
  }
  // Every optional segment left out: no key at all.
  IndexDefinition only{};
  only.segmentCount = 1;
  only.segments[0] = KeySegment{3, 3, 0, 0, ' ', 0};
  only.keyLength = 3;
  bool present = true;
  keyOf(cfg, only, "   ", &present);
  EXPECT_FALSE(present);
}

TEST(RecordKeys, CollatingTableTranslatesAndDrops) {
  SharedFileConfiguration cfg;
  for (int i = 0; i < 256; ++i) cfg.collating[0].table[i] = static_cast<uint8_t>(i);
  for (int c = 'a'; c <= 'z'; ++c) cfg.collating[0].table[c] = static_cast<uint8_t>(c - 32);
  cfg.collating[0].table['-'] = 0xFF;
  for (int i = 0; i < 256; ++i) cfg.collating[5].table[i] = static_cast<uint8_t>(255 - i);
  IndexDefinition x{};
  x.keyLength = 5;
  x.collating = 1;
  bool present;
  EXPECT_EQ(std::string("ABCD\0", 5), keyOf(cfg, x, "ab-cd", &present));
  EXPECT_EQ(keyOf(cfg, x, "ABCD", &present), keyOf(cfg, x, "a-bcd", &present))
      << "keys that differ only by a dropped byte collate equal";
  x.collating = 0xF5;  // table 5
  // Past the record the bytes are 0, which this table drops; zeros fill the key.
  EXPECT_EQ(std::string("\xFE\xFD\0\0\0", 5), keyOf(cfg, x, std::string("\x01\x02", 2), &present));
}

TEST(RecordKeys, DoubleByteCharactersFollowTheConfiguredCodePage) {
  SharedFileConfiguration cfg;
  cfg.settings.codePage = 932;
  SetLocaleMode(&cfg);
  ASSERT_TRUE(cfg.multiByte);
  IndexDefinition x{};
  x.keyLength = 8;
  x.collating = 2;
  bool present;
  EXPECT_EQ(std::string("\0A\x82\xA0\0B\0\0", 8), keyOf(cfg, x, "A\x82\xA0" "B\0\0\0\0", &present));
  // A lead byte without its trail byte ends the key.
  EXPECT_EQ(std::string("\0A\0\0\0\0\0\0", 8), keyOf(cfg, x, "A\x82" " " "BCDEF", &present));
  // The same bytes under a single-byte code page are one character each.
  SharedFileConfiguration western;
  western.settings.codePage = SINGLE_BYTE_CODE_PAGE;
  SetLocaleMode(&western);
  EXPECT_FALSE(western.multiByte);
}

// UTF-8: characters of one to four bytes, each right-aligned in a field of four; a byte
// that begins no character, a character cut by the key's end, an overlong form or a
// surrogate ends the key.
TEST(RecordKeys, UnicodeCharactersTakeFieldsOfFourBytes) {
  SharedFileConfiguration cfg;
  cfg.settings.codePage = CODE_PAGE_UTF8;
  SetLocaleMode(&cfg);
  ASSERT_TRUE(cfg.multiByte);
  EXPECT_EQ(4, cfg.widestCharacter);
  IndexDefinition x{};
  x.keyLength = 16;
  x.collating = 2;
  bool present;
  struct Case {
    std::string record, key;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::string("\0\0\0a\0\0\xC3\xA9\0\xE2\x82\xAC\xF0\x9F\x98\x80", 16)},
      {"ab\xFF" "cd", std::string("\0\0\0a\0\0\0b", 8) + std::string(8, '\0')},
      {"a\xC0\xAF", std::string("\0\0\0a", 4) + std::string(12, '\0')},
      {"a\xED\xA0\x80", std::string("\0\0\0a", 4) + std::string(12, '\0')},
      {"abc\xF0\x9F\x98", std::string("\0\0\0a\0\0\0b\0\0\0c\0\0\0\0", 16)},
  };
  for (const Case& c : cases) {
    std::string record = c.record + std::string(16 - std::min<size_t>(16, c.record.size()), '\0');
    EXPECT_EQ(c.key, keyOf(cfg, x, record, &present)) << c.record;
  }
}

}  // namespace
