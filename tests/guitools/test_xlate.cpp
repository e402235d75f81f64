// orvxlate: the row list, the result codes, shift bytes, capacity, and a round trip of every
// byte and pair that the C library's iconv maps, checked against iconv itself.
#include <iconv.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "guitools/xlate/orvxlate.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Result {
  int32_t code;
  Bytes out;
  uint32_t needed;
};

const uint8_t EMPTY[1] = {0};
const uint8_t* source(const Bytes& in) { return in.empty() ? EMPTY : in.data(); }

Result ae(const Bytes& in, uint32_t from, uint32_t to, uint32_t capacity = 64, bool stop = false) {
  Bytes out(capacity + 4, 0xCC);
  uint32_t length = capacity;
  int32_t code = TranslateAE(source(in), uint32_t(in.size()), from, out.data(), &length, to, stop);
  out.resize(std::min(length, capacity));
  return {code, out, length};
}

Result ea(const Bytes& in, uint32_t from, uint32_t to, uint32_t capacity = 64, bool stop = false) {
  Bytes out(capacity + 4, 0xCC);
  uint32_t length = capacity;
  int32_t code = TranslateEA(source(in), uint32_t(in.size()), from, out.data(), &length, to, stop);
  out.resize(std::min(length, capacity));
  return {code, out, length};
}

// One descriptor per pair of names, opened once: opening loads the converter's module.
struct Descriptors {
  std::map<std::pair<std::string, std::string>, iconv_t> open;
  ~Descriptors() {
    for (auto& [names, cd] : open)
      if (cd != iconv_t(-1)) iconv_close(cd);
  }
};

iconv_t descriptor(const char* to, const char* from) {
  static Descriptors descriptors;
  auto key = std::pair{std::string(to), std::string(from)};
  auto found = descriptors.open.find(key);
  if (found != descriptors.open.end()) return found->second;
  return descriptors.open[key] = iconv_open(to, from);
}

// iconv's answer for one string; false when it refuses or leaves it incomplete.
bool iconvBytes(const char* to, const char* from, const Bytes& in, Bytes* out) {
  iconv_t cd = descriptor(to, from);
  if (cd == iconv_t(-1)) return false;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char buf[32];
  char* ip = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
  size_t il = in.size();
  char* op = buf;
  size_t ol = sizeof buf;
  bool ok = iconv(cd, &ip, &il, &op, &ol) != size_t(-1) && iconv(cd, nullptr, nullptr, &op, &ol) != size_t(-1);
  out->assign(buf, op);
  return ok && op > buf;
}

// Host bytes of a PC string through Unicode, without the shift bytes.
bool iconvToHost(const char* host, const char* pc, const Bytes& in, Bytes* out) {
  Bytes u;
  if (!iconvBytes("UTF-32LE", pc, in, &u) || u.size() != 4) return false;
  Bytes h;
  if (!iconvBytes(host, "UTF-32LE", u, &h)) return false;
  out->clear();
  for (uint8_t b : h)
    if (b != 0x0E && b != 0x0F) out->push_back(b);
  return true;
}

TEST(XlateRows, ListSupportedCcsids) {
  EXPECT_EQ(ListSupportedCCSIDs(nullptr, 100), 14);
  int32_t three[3] = {-1, -1, -1};
  EXPECT_EQ(ListSupportedCCSIDs(three, 3), 2);
  EXPECT_EQ(three[0], 1252);
  EXPECT_EQ(three[1], 500);
  EXPECT_EQ(three[2], -1);
  int32_t all[14];
  ASSERT_EQ(ListSupportedCCSIDs(all, 14), 14);
  const int32_t expected[14] = {1252, 500, 1254, 500, 936, 935, 936, 1388, 950, 937, 949, 933, 1381, 1388};
  EXPECT_EQ(0, std::memcmp(all, expected, sizeof all));
  EXPECT_EQ(ListSupportedCCSIDs(nullptr, 1), 0);
}

TEST(XlateCodes, ChecksAndMissingRows) {
  Bytes big(4097, 'a');
  Result r = ae(big, 1252, 500);
  EXPECT_EQ(r.code, XLATE_SOURCE_TOO_LONG);
  EXPECT_EQ(r.needed, 0u);
  r = ea(Bytes(4096, 0x81), 500, 1252, 4096);
  EXPECT_EQ(r.code, XLATE_OK);
  EXPECT_EQ(r.needed, 4096u);

  r = ae({}, 1252, 500);
  EXPECT_EQ(r.code, XLATE_OK);
  EXPECT_EQ(r.needed, 0u);

  uint8_t out[8];
  uint32_t length = 8;
  EXPECT_EQ(TranslateAE(nullptr, 3, 1252, out, &length, 500, 0), XLATE_NO_BUFFER);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(TranslateEA(out, 3, 500, out, nullptr, 1252, 0), XLATE_NO_BUFFER);

  for (auto [from, to] : {std::pair{1381u, 1388u}, {1252u, 37u}, {500u, 1252u}}) {
    length = 8;
    int32_t code = TranslateAE(reinterpret_cast<const uint8_t*>("ab"), 2, from, out, &length, to, 0);
    EXPECT_EQ(code, XLATE_NO_TABLE) << from << "->" << to;
    EXPECT_EQ(length, 0u);
  }
  length = 8;
  EXPECT_EQ(TranslateEA(reinterpret_cast<const uint8_t*>("ab"), 2, 1388, out, &length, 1381, 0), XLATE_NO_TABLE);
}

TEST(XlateCodes, NoTargetBufferOnlyCounts) {
  uint32_t length = 100;
  const uint8_t text[] = {'a', 0xC4, 0xE3, 'b'};
  EXPECT_EQ(TranslateAE(text, 4, 936, nullptr, &length, 935, 0), XLATE_OK);
  EXPECT_EQ(length, 6u);  // a, SO, pair, SI, b
}

TEST(XlateShift, MixedPcStringFramesItsPair) {
  // "a", the character U+4E2D in CP936 (D6 D0), "b".
  Bytes pair;
  ASSERT_TRUE(iconvToHost("IBM935", "CP936", {0xD6, 0xD0}, &pair));
  ASSERT_EQ(pair.size(), 2u);
  Result r = ae({'a', 0xD6, 0xD0, 'b'}, 936, 935);
  EXPECT_EQ(r.code, XLATE_OK);
  Bytes expected = {0x81, 0x0E, pair[0], pair[1], 0x0F, 0x82};
  EXPECT_EQ(r.out, expected);

  // And back, shift bytes consumed.
  r = ea(expected, 935, 936);
  EXPECT_EQ(r.code, XLATE_OK);
  EXPECT_EQ(r.out, (Bytes{'a', 0xD6, 0xD0, 'b'}));

  // A host string opening with shift-out is read as pairs from the start.
  r = ea({0x0E, pair[0], pair[1], pair[0], pair[1]}, 935, 936);
  EXPECT_EQ(r.code, XLATE_OK);
  EXPECT_EQ(r.out, (Bytes{0xD6, 0xD0, 0xD6, 0xD0}));

  // A PC string opening with a pair starts in double-byte mode: no shift-out before it.
  r = ae({0xD6, 0xD0}, 936, 935);
  EXPECT_EQ(r.out, pair);
  r = ae({0xD6, 0xD0, 'a'}, 936, 935);
  EXPECT_EQ(r.out, (Bytes{pair[0], pair[1], 0x0F, 0x81}));
}

TEST(XlateShift, StopOnShiftEndsBeforeTheShift) {
  Result r = ae({'a', 'b', 0xD6, 0xD0}, 936, 935, 64, true);
  EXPECT_EQ(r.code, XLATE_SHIFT_STOPPED);
  EXPECT_EQ(r.out, (Bytes{0x81, 0x82}));
  r = ea({0x81, 0x0E, 0x4C, 0x41}, 935, 936, 64, true);
  EXPECT_EQ(r.code, XLATE_SHIFT_STOPPED);
  EXPECT_EQ(r.out, (Bytes{'a'}));
  r = ea({0x0E, 0x4C, 0x41, 0x0F, 0x81}, 935, 936, 64, true);
  EXPECT_EQ(r.code, XLATE_SHIFT_STOPPED);
  EXPECT_EQ(r.needed, 0u);
}

TEST(XlateBounds, LeadByteInTheLastPlace) {
  // The second byte is past the source: a 0 stands for the pair, nothing beyond is read.
  Bytes src = {'a', 0xD6};
  Result r = ae(src, 936, 935);
  EXPECT_EQ(r.code, XLATE_BROKEN_PAIR);
  EXPECT_EQ(r.out, (Bytes{0x81, 0x0E, 0x00}));
  r = ea({0x0E, 0x4C, 0x41, 0x4C}, 935, 936);
  EXPECT_EQ(r.code, XLATE_BROKEN_PAIR);
  ASSERT_EQ(r.out.size(), 3u);
  EXPECT_EQ(r.out[2], 0);
}

TEST(XlateBounds, CapacityCountsOn) {
  Result r = ae({'a', 'b', 'c', 'd'}, 1252, 500, 2);
  EXPECT_EQ(r.code, XLATE_OK);
  EXPECT_EQ(r.needed, 4u);
  EXPECT_EQ(r.out, (Bytes{0x81, 0x82}));
  // The pair's second byte has no room: 0 for its first, counted as one.
  Bytes full(8, 0xCC);
  uint32_t length = 2;
  const uint8_t src[] = {'a', 0xD6, 0xD0};
  EXPECT_EQ(TranslateAE(src, 3, 936, full.data(), &length, 935, 0), XLATE_OK);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(full[0], 0x81);
  EXPECT_EQ(full[1], 0x0E);
  EXPECT_EQ(full[2], 0xCC);  // nothing past the capacity
  length = 3;
  full.assign(8, 0xCC);
  EXPECT_EQ(TranslateAE(src, 3, 936, full.data(), &length, 935, 0), XLATE_OK);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(full[2], 0x00);
  EXPECT_EQ(full[3], 0xCC);
}

struct Pair {
  uint32_t pc, host;
  const char *pcName, *hostName;
  bool mixed;
};
const Pair PAIRS[] = {{1252, 500, "CP1252", "IBM500", false}, {1254, 500, "CP1254", "IBM500", false},
                      {936, 935, "CP936", "IBM935", true},    {936, 1388, "CP936", "IBM1388", true},
                      {950, 937, "CP950", "IBM937", true},    {949, 933, "CP949", "IBM933", true}};

bool pcLead(const Pair& p, uint8_t b) {
  iconv_t cd = descriptor("UTF-32LE", p.pcName);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char in = char(b), out[8];
  char *ip = &in, *op = out;
  size_t il = 1, ol = 8;
  return iconv(cd, &ip, &il, &op, &ol) == size_t(-1) && errno == EINVAL;
}

TEST(XlateRoundTrip, EverySingleByte) {
  for (const Pair& p : PAIRS) {
    int agreed = 0;
    for (int b = 0; b < 256; ++b) {
      if (p.mixed && pcLead(p, uint8_t(b))) continue;
      Result there = ae({uint8_t(b)}, p.pc, p.host);
      ASSERT_EQ(there.code, XLATE_OK);
      ASSERT_EQ(there.out.size(), 1u);
      Bytes expected;
      // The 1388 row shares the 935 row's single-byte tables.
      if (p.host != 1388 && iconvToHost(p.hostName, p.pcName, {uint8_t(b)}, &expected) &&
          expected.size() == 1) {
        EXPECT_EQ(there.out, expected) << p.pcName << " byte " << b;
        ++agreed;
      }
      // A mixed page's SO and SI controls go to the host substitute and do not come back.
      if (p.mixed && (b == 0x0E || b == 0x0F)) {
        EXPECT_EQ(there.out, (Bytes{0x3F}));
        continue;
      }
      Result back = ea(there.out, p.host, p.pc);
      ASSERT_EQ(back.code, XLATE_OK);
      EXPECT_EQ(back.out, (Bytes{uint8_t(b)})) << p.pcName << " byte " << b;
    }
    if (p.host != 1388) {
      EXPECT_GT(agreed, p.mixed ? 100 : 200) << p.pcName;
    }
  }
}

TEST(XlateRoundTrip, EveryDoubleBytePair) {
  for (const Pair& p : PAIRS) {
    if (!p.mixed) continue;
    int mapped = 0;
    for (int b1 = 0x80; b1 < 256; ++b1) {
      if (!pcLead(p, uint8_t(b1))) continue;
      for (int b2 = 0x30; b2 < 256; ++b2) {
        Bytes pc = {uint8_t(b1), uint8_t(b2)}, host, again;
        if (!iconvToHost(p.hostName, p.pcName, pc, &host) || host.size() != 2) continue;
        if (!iconvToHost(p.pcName, p.hostName, Bytes{0x0E, host[0], host[1], 0x0F}, &again) || again != pc)
          continue;  // iconv itself does not come back to this pair
        Result there = ae(pc, p.pc, p.host);
        ASSERT_EQ(there.code, XLATE_OK);
        ASSERT_EQ(there.out, host) << p.pcName << " " << b1 << "," << b2;
        Result back = ea({0x0E, host[0], host[1], 0x0F}, p.host, p.pc);
        ASSERT_EQ(back.out, pc) << p.hostName << " " << b1 << "," << b2;
        ++mapped;
      }
    }
    EXPECT_GT(mapped, 5000) << p.hostName;
  }
}

TEST(XlateUnmapped, SubstitutesAndCompletedPairs) {
  // 0x81 has no character in 1252; the single-byte tables pair it with a byte that 500 has
  // no 1252 character for, so it still comes back.
  Result there = ae({0x81}, 1252, 500);
  ASSERT_EQ(there.out.size(), 1u);
  EXPECT_EQ(ea(there.out, 500, 1252).out, (Bytes{0x81}));
  // A host pair with no character in the PC page becomes "??"; a PC pair without a host
  // character becomes the host substitute FE FE.
  Result r = ea({0x0E, 0x41, 0x30, 0x0F}, 935, 936);
  EXPECT_EQ(r.out, (Bytes{'?', '?'}));
  Bytes host;
  int b2 = 0x40;
  while (b2 < 0xFF && iconvToHost("IBM935", "CP936", {0xFE, uint8_t(b2)}, &host)) ++b2;
  ASSERT_LT(b2, 0xFF);
  r = ae({0xFE, uint8_t(b2)}, 936, 935);
  EXPECT_EQ(r.out, (Bytes{0xFE, 0xFE}));
}

}  // namespace
