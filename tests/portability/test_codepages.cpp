// Code pages: every host/PC pair the platform names translates both ways and back, the
// tables agree with the characters of their pages, unknown pages give their last errors;
// DosQueryCp from the registry's code-page key, country information, double-byte ranges
// and case mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "codepages/tables.h"
#include "host/errors.h"
#include "host/registry.h"
#include "portability/codepages.h"

namespace {

// Checks that text survives translation between host and PC code pages, that the pair tables agree
// with the Unicode tables of their pages, and that refused calls leave the output alone. The pair
// tests cross the host pages with 850 and 437 in both directions. The remaining tests cover the
// page list built from the registry, country data, double-byte ranges and upper-casing. The
// registry test deletes the code-page key before and after its work, so its entries do not outlive
// it.
const uint32_t HOSTS[] = {37, 273, 280, 284, 285, 297, 500};

// Byte 0 is left out because it would end the string. The 255 bytes and their terminator exactly
// fill the 256-byte buffers of the round trip.
std::string allBytes() {
  std::string s;
  for (int b = 1; b < 256; ++b) s += char(b);
  return s;
}

TEST(CodePages, EveryPairGoesThereAndBack) {
  std::string text = allBytes();
  int pairs = 0;
  for (uint32_t host : HOSTS)
    for (uint32_t pc : {850u, 437u}) {
      // This pair has no table; the error test expects 437 to 285 to be refused for its target
      // page.
      if (host == 285 && pc == 437) continue;
      for (auto [from, to] : {std::pair{host, pc}, std::pair{pc, host}}) {
        char there[256], back[256];
        ASSERT_EQ(WinCpTranslateString(0, from, text.c_str(), to, sizeof there, there), 1u) << from << ">" << to;
        ASSERT_EQ(WinCpTranslateString(0, to, there, from, sizeof back, back), 1u) << to << ">" << from;
        EXPECT_EQ(std::string(back), text) << from << ">" << to;
        EXPECT_EQ(std::strlen(there), text.size());  // no byte became the terminator
        ++pairs;
      }
    }
  // Seven hosts with two PC pages make 14 pairs, less the skipped one 13, and both directions give
  // 26. A pair added to the tables must be added to these loops too.
  EXPECT_EQ(pairs, 26);
  EXPECT_EQ(CODE_PAGE_PAIR_COUNT, 26u);
}

TEST(CodePages, TablesKeepEveryCharacterBothPagesHold) {
  for (size_t i = 0; i < CODE_PAGE_PAIR_COUNT; ++i) {
    const CodePagePair& p = CODE_PAGE_PAIRS[i];
    const CodePageTable* from = codePageTable(p.source);
    const CodePageTable* to = codePageTable(p.target);
    ASSERT_TRUE(from && to);
    // With 256 distinct results no two source bytes merge, and without that the way back could not
    // restore the text.
    std::set<uint8_t> targets(p.bytes, p.bytes + 256);
    EXPECT_EQ(targets.size(), 256u) << p.source << ">" << p.target;  // a bijection
    int same = 0;
    for (int b = 0; b < 256; ++b) {
      uint8_t byte;
      // A character the target page lacks has no required byte, so only the bijection check above
      // covers it.
      if (!codePageByte(*to, from->unicode[b], &byte)) continue;
      EXPECT_EQ(p.bytes[b], byte) << p.source << ">" << p.target << " byte " << b;
      ++same;
    }
    // Keeps the comparison from passing because nearly every character was skipped.
    EXPECT_GE(same, 160) << p.source << ">" << p.target;
  }
  struct Case {
    uint32_t from, to;
    const char* text;
    const char* expected;
  } cases[] = {
      {37, 850, "\xC1\xC2\xF1\x40\x81", "AB1 a"},
      {850, 37, "Hello", "\xC8\x85\x93\x93\x96"},
      {850, 273, "\x84", "\xC0"},  // a-umlaut in the German host page
      {437, 500, "\x82", "\x51"},  // e-acute
      {850, 285, "\x9C", "\x5B"},  // the pound sign in the UK host page
  };
  for (const Case& c : cases) {
    char out[32];
    ASSERT_EQ(WinCpTranslateString(0, c.from, c.text, c.to, sizeof out, out), 1u);
    EXPECT_STREQ(out, c.expected) << c.from << ">" << c.to;
  }
  for (uint32_t cp : {37u, 437u, 500u, 850u, 852u, 855u, 857u, 860u, 861u, 863u, 865u, 866u, 869u, 875u, 1026u,
                      1250u, 1251u, 1252u, 1253u, 1254u, 10000u, 273u, 280u, 284u, 285u, 297u})
    EXPECT_NE(codePageTable(cp), nullptr) << cp;
}

TEST(CodePages, TranslationErrors) {
  char out[16];
  struct Case {
    uint32_t from, to;
    const char* text;
    uint32_t length;
    uint32_t lastError;
  } cases[] = {
      {437, 285, "x", sizeof out, PMERR_INVALID_TARGET_CP},
      {1252, 37, "x", sizeof out, PMERR_INVALID_SOURCE_CP},
      {850, 37, "abc", 3, PMERR_INVALID_PARAMETER},
      {850, 37, nullptr, sizeof out, PMERR_INVALID_PARAMETER},
      {1252, 1252, "abc", 3, PMERR_INVALID_PARAMETER},  // also a copy needs room
  };
  for (const Case& c : cases) {
    // The last error and the buffer are preset, so a stale code cannot satisfy the check and a
    // refused call that writes output shows up.
    hostSetLastError(0);
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(WinCpTranslateString(0, c.from, c.text, c.to, c.length, out), 0u) << c.from << ">" << c.to;
    EXPECT_EQ(hostGetLastError(), c.lastError) << c.from << ">" << c.to;
    EXPECT_EQ(out[0], 'x');
  }
  EXPECT_EQ(WinCpTranslateString(0, 850, "abc", 37, 3, nullptr), 0u);
  // Four characters and the terminator need exactly 5 bytes, whereas "abc" with a length of 3 is
  // refused above.
  ASSERT_EQ(WinCpTranslateString(0, 1252, "same", 1252, 5, out), 1u);
  EXPECT_STREQ(out, "same");
}

TEST(CodePages, QueryFromTheRegistry) {
  // Three bytes cannot hold one page number. The length starts at 99 to show that the failing call
  // itself sets it to 0.
  uint32_t pages[8] = {}, length = 99;
  EXPECT_EQ(DosQueryCp(3, pages, &length), 473u);
  EXPECT_EQ(length, 0u);
  hostRegDeleteKey("HKEY_LOCAL_MACHINE", CODE_PAGE_KEY);
  ASSERT_EQ(DosQueryCp(sizeof pages, pages, &length), 0u);  // no key: the OEM page alone
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(pages[0], DEFAULT_OEM_CODE_PAGE);

  ASSERT_EQ(hostRegCreateKey("HKEY_LOCAL_MACHINE", CODE_PAGE_KEY), 0u);
  auto set = [](const char* name, const char* data) {
    // The size counts the terminator, so "850" is stored as 4 bytes and the empty string as 1.
    return hostRegSetValue("HKEY_LOCAL_MACHINE", CODE_PAGE_KEY, name, HOST_REG_SZ, data, uint32_t(std::strlen(data) + 1));
  };
  ASSERT_EQ(set("OEMCP", "850"), 0u);
  ASSERT_EQ(set("1252", "c_1252.nls"), 0u);
  ASSERT_EQ(set("437", "c_437.nls"), 0u);
  ASSERT_EQ(set("866", ""), 0u);  // one byte: not installed
  ASSERT_EQ(set("500", "c_500.nls"), 0u);
  // Room for two numbers is no error: the list is cut to fit. The OEM page comes first and the
  // others follow in ascending order, 437, 500, 1252, although they were set in another order.
  ASSERT_EQ(DosQueryCp(8, pages, &length), 0u);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(pages[0], 850u);
  EXPECT_EQ(pages[1], 437u);
  ASSERT_EQ(DosQueryCp(sizeof pages, pages, &length), 0u);
  // Four pages of 4 bytes each; 866 with its one-byte value is not among them.
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(pages[2], 500u);
  EXPECT_EQ(pages[3], 1252u);
  hostRegDeleteKey("HKEY_LOCAL_MACHINE", CODE_PAGE_KEY);

  EXPECT_EQ(DosSetProcessCp(850), 0u);
  EXPECT_EQ(DosSetProcessCp(12345), 472u);
}

TEST(CodePages, CountryInformation) {
  CountryInfo info;
  uint32_t length = 99;
  // Country information is given only for country 0 with page 0; naming either another country or
  // a page yields 476.
  CountryCode current{0, 0}, other{49, 0}, page{0, 850};
  EXPECT_EQ(DosQueryCtryInfo(sizeof info, &other, &info, &length), 476u);
  EXPECT_EQ(length, 0u);
  length = 99;
  EXPECT_EQ(DosQueryCtryInfo(sizeof info, &page, &info, &length), 476u);
  EXPECT_EQ(length, 0u);
  length = 99;
  // One byte less than the 37 that the successful call reports.
  EXPECT_EQ(DosQueryCtryInfo(36, &current, &info, &length), 399u);
  EXPECT_EQ(length, 0u);
  // The fill makes a field the call forgets fail its check, since 0xEE lies above the limits and
  // is not the zero expected in the reserved bytes.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(DosQueryCtryInfo(sizeof info, &current, &info, &length), 0u);
  EXPECT_EQ(length, 37u);
  EXPECT_GE(info.country, 1u);
  EXPECT_EQ(info.codePage, DEFAULT_OEM_CODE_PAGE);
  EXPECT_LE(info.dateFormat, 2u);
  EXPECT_NE(info.decimalSeparator[0], 0);
  EXPECT_NE(info.dateSeparator[0], 0);
  EXPECT_NE(info.timeSeparator[0], 0);
  EXPECT_LE(info.currencyFormat, 3u);
  EXPECT_LE(info.timeFormat, 1u);
  EXPECT_EQ(std::memcmp(info.reserved1, "\0\0\0\0", 4), 0);
  // If both were a comma, a list such as 1,5 could not be told from a decimal number.
  EXPECT_NE(info.listSeparator[0], info.decimalSeparator[0]);

  uint8_t ranges[16];
  std::memset(ranges, 0xEE, sizeof ranges);
  CountryCode japan{82, 0}, germany{49, 0};
  ASSERT_EQ(DosQueryDBCSEnv(12, &japan, ranges), 0u);
  EXPECT_EQ(std::memcmp(ranges, "\1\1\1\1\0\0\0\0\0\0\0\0", 12), 0);
  EXPECT_EQ(ranges[12], 0xEE);
  // The buffer still holds the ranges for country 82, so the zeros show that the call clears old
  // entries.
  ASSERT_EQ(DosQueryDBCSEnv(12, &germany, ranges), 0u);
  EXPECT_EQ(std::memcmp(ranges, "\0\0\0\0\0\0\0\0\0\0\0\0", 12), 0);
  std::memset(ranges, 0xEE, sizeof ranges);
  ASSERT_EQ(DosQueryDBCSEnv(2, &japan, ranges), 0u);  // never past the length
  EXPECT_EQ(ranges[2], 0xEE);

  char text[] = "abc xyz \x82\x84\x94";  // e-acute, a-umlaut, o-umlaut in 437
  // The length leaves out the terminator; the mapping works on counted bytes.
  ASSERT_EQ(DosMapCase(sizeof text - 1, &current, text), 0u);
  EXPECT_STREQ(text, "ABC XYZ \x90\x8E\x99");
  char partial[] = "abc";
  // Only the first two bytes are mapped, so the c stays small.
  ASSERT_EQ(DosMapCase(2, &current, partial), 0u);
  EXPECT_STREQ(partial, "ABc");
  CountryCode unknown{0, 4242};
  EXPECT_EQ(DosMapCase(3, &unknown, partial), 397u);
}

}  // namespace
