// The stripe server's record formats: the three Track_Data layouts of "RD", refused read
// records, a reply cut to its area, and the bounds of the encode records of "WT".
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "stripe/track_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Built {
  TrackDataResult result;
  Bytes data;
};

// Built in an area of exactly room bytes, so that ASan sees any write past it.
Built build(const Bytes& records, uint8_t tracks, TrackLayout layout, size_t room = 64) {
  Bytes copy(records);
  std::vector<uint8_t> out(room);
  size_t produced = 99;
  TrackDataResult r = buildTrackData(copy.data(), copy.size(), tracks, layout, out.data(), room, &produced);
  EXPECT_LE(produced, room);
  return {r, Bytes(out.begin(), out.begin() + std::min(produced, room))};
}

// A read of tracks 4 and 2: "%A?" on the first, ";1234?" on the second.
const Bytes kTwoTracks = {4, 4, 0x05, 0x21, 0x1F, 7, 2, 0x0B, 1, 2, 3, 4, 0x0F};
// A read of tracks 2 and 1 whose first track is empty.
const Bytes kSecondEmpty = {1, 0x42, 7, 1, 0x0B, 1, 2, 3, 4, 0x0F};

TEST(TrackData, EachLayoutOfTheArmingRequest) {
  struct Case {
    const char* what;
    const Bytes& records;
    uint8_t tracks;
    TrackLayout layout;
    Bytes expected;
  } cases[] = {
      {"AR plain", kTwoTracks, 6, TrackLayout::Plain, {3, 0x05, 0x21, 0x1F, 6, 0x0B, 1, 2, 3, 4, 0x0F, 0}},
      {"AT", kTwoTracks, 6, TrackLayout::Status, {4, 4, 0x05, 0x21, 0x1F, 7, 2, 0x0B, 1, 2, 3, 4, 0x0F}},
      // Flag bytes: track index 0 plus 8 (first), track index 1 plus 4 (last).
      {"AR card", kTwoTracks, 6, TrackLayout::Card,
       {5, 0x0E, 0x08, 0x05, 0x21, 0x1F, 8, 0x0E, 0x05, 0x0B, 1, 2, 3, 4, 0x0F}},
      // The empty track is left out; the one reported is first and last, track index 2.
      {"plain, first empty", kSecondEmpty, 3, TrackLayout::Plain, {6, 0x0B, 1, 2, 3, 4, 0x0F, 0}},
      {"AT, first empty", kSecondEmpty, 3, TrackLayout::Status, {7, 1, 0x0B, 1, 2, 3, 4, 0x0F}},
      {"card, first empty", kSecondEmpty, 3, TrackLayout::Card, {8, 0x0E, 0x0E, 0x0B, 1, 2, 3, 4, 0x0F}},
      {"plain, all empty", {1, 0x44, 1, 0x42}, 6, TrackLayout::Plain, {}},
  };
  for (const Case& c : cases) {
    Built b = build(c.records, c.tracks, c.layout);
    EXPECT_EQ(b.result, TrackDataResult::Built) << c.what;
    EXPECT_EQ(b.data, c.expected) << c.what;
  }
}

TEST(TrackData, RecordsThatDoNotComeOutAreInconsistent) {
  struct Case {
    const char* what;
    Bytes records;
    uint8_t tracks;
  } cases[] = {
      {"no data", {}, 2},
      {"a length past the data", {7, 2, 0x0B, 1, 2}, 2},
      {"one record where two tracks were read", {7, 2, 0x0B, 1, 2, 3, 4, 0x0F}, 6},
      {"a length of 0", {0, 2, 7, 2}, 6},
      {"a length without its status byte", {4, 4, 1, 2, 3, 1}, 6},
  };
  for (const Case& c : cases)
    for (TrackLayout layout : {TrackLayout::Plain, TrackLayout::Status, TrackLayout::Card}) {
      Built b = build(c.records, c.tracks, layout);
      EXPECT_EQ(b.result, TrackDataResult::Inconsistent) << c.what;
      EXPECT_TRUE(b.data.empty()) << c.what;
    }
}

TEST(TrackData, AReplyLongerThanItsAreaIsCutToIt) {
  Built whole = build(kTwoTracks, 6, TrackLayout::Card);
  for (size_t room : {size_t(0), size_t(1), whole.data.size() - 1}) {
    Built cut = build(kTwoTracks, 6, TrackLayout::Card, room);
    EXPECT_EQ(cut.result, TrackDataResult::Cut) << room;
    EXPECT_EQ(cut.data, Bytes(whole.data.begin(), whole.data.begin() + room)) << room;
  }
  EXPECT_EQ(build(kTwoTracks, 6, TrackLayout::Card, whole.data.size()).result, TrackDataResult::Built);
}

// Random records of every length up to a full buffer, for each mask and layout, read from
// an exact-size copy: the builder stays inside what it is given.
TEST(TrackData, RandomRecordsStayInsideTheirBuffers) {
  std::mt19937 random(7);
  for (int i = 0; i < 5000; ++i) {
    Bytes records(random() % 253);
    for (uint8_t& b : records) b = uint8_t(random() % 4 == 0 ? random() % 8 : random());
    uint8_t tracks = uint8_t(1 + random() % 7);
    TrackLayout layout = TrackLayout(random() % 3);
    build(records, tracks, layout, random() % 300);
  }
}

TEST(EncodeRecords, BoundsOfTheDeviceFormat) {
  Bytes full(512, 'x');
  full[0] = 255;
  full[1] = 4;
  full[256] = 255;
  full[257] = 2;
  struct Case {
    const char* what;
    Bytes data;
    bool wellFormed;
  } cases[] = {
      {"one record", {5, 2, 1, 2, 3, 4}, true},
      {"two records", {3, 4, 0x21, 0x22, 5, 2, 1, 2, 3, 4}, true},
      {"a record of its track id alone", {1, 2}, true},
      {"two records of 256 bytes, 512 in all", full, true},
      {"no data", {}, false},
      {"a count of 0", {0, 2, 1}, false},
      {"a count past the data", {6, 2, 1, 2, 3, 4}, false},
      {"a count short of the data", {4, 2, 1, 2, 3, 4}, false},
      {"three records", {1, 4, 1, 2, 1, 1}, false},
      {"513 bytes", Bytes(513, 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeRecordsWellFormed(c.data.data(), c.data.size()), c.wellFormed) << c.what;
}

TEST(EncodeRecords, EachRecordNamesOneWritableTrack) {
  struct Case {
    Bytes data;
    bool writable;  // with tracks 4 and 2 writable
  } cases[] = {
      {{2, 4, 0x21}, true},        {{2, 2, 1}, true},          {{2, 4, 0x21, 2, 2, 1}, true},
      {{2, 1, 1}, false},          {{2, 6, 1}, false},         {{2, 0, 1}, false},
      {{2, 4, 0x21, 2, 1, 1}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(encodeTracksWritable(c.data.data(), c.data.size(), 0x6), c.writable) << int(c.data[1]);
}

}  // namespace
