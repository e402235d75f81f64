// The track coding: encode streams, the search of raw streams, parity, LRC and bounds.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "stripe/track_codec.h"

namespace {

// Checks the track coding without a device, as a round trip: a block describes how a track is
// recorded, the data becomes a stream of one character a byte, the stream is packed into raw bits,
// and the decoder searches those bits for records. The helpers each do one of these steps, so a
// test can damage, cut or replace what lies between them. Blocks come from the defaults for a
// device kind; kind 0 records the second track twice, kind 0x600 once. The last test feeds random
// input through the same path.
TrackBlock defaultBlock(int index, uint16_t kind = 0) {
  TrackBlock blocks[TRACK_BLOCKS];
  trackDefaultBlocks(blocks, kind);
  return blocks[index];
}

// Gives one character a byte, parity included, cut to the length the builder reports. EXPECT is
// used because ASSERT cannot stand in a function that returns a value.
std::vector<uint8_t> streamOf(const TrackBlock& block, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> stream(TRACK_STREAM_MAX);
  size_t length = 0;
  EXPECT_EQ(trackBuildStream(block, data.data(), data.size(), stream.data(), &length), 0);
  stream.resize(length);
  return stream;
}

// Packs b bits a character. The buffer has the bits rounded up to whole bytes and one byte more:
// 13 characters of 5 bits are 65 bits, 9 bytes, so 10 are reserved.
std::vector<uint8_t> rawOf(const std::vector<uint8_t>& stream, int b) {
  std::vector<uint8_t> raw(1 + (stream.size() * b + 7) / 8);
  raw.resize(trackPackStream(stream.data(), stream.size(), b, raw.data()));
  return raw;
}

struct Decoded {
  TrackDecodeResult result;
  std::vector<uint8_t> records;
};

// Decodes into a buffer of just the given capacity and returns only the bytes the decoder counted
// as used, so a test can compare whole records.
Decoded decode(const TrackBlock& block, uint8_t track, const std::vector<uint8_t>& raw,
               int copies = 1, size_t capacity = 255) {
  std::vector<uint8_t> buffer(capacity);
  TrackRecords records{buffer.data(), capacity, 0};
  Decoded out;
  out.result = trackDecode(block, track, raw.data(), raw.size(), copies, records);
  out.records.assign(buffer.begin(), buffer.begin() + records.used);
  return out;
}

const std::vector<uint8_t> kDigits = {1, 2, 3, 4};
const std::vector<uint8_t> kDigitsRecord = {7, 2, 0x0B, 1, 2, 3, 4, 0x0F};

}  // namespace

TEST(TrackStream, SecondTrackDigitsAreRecordedWithParityLrcAndTwoCopies) {
  TrackBlock block = defaultBlock(1);
  std::vector<uint8_t> stream = streamOf(block, kDigits);
  // Bit 0x10 makes the number of ones odd: 3 has two ones and becomes 0x13, 0x0F becomes 0x1F. The
  // LRC is the exclusive or of the data bits from start to end, here 0, which with its parity is
  // 0x10.
  const std::vector<uint8_t> copy = {0x0B, 0x01, 0x02, 0x13, 0x04, 0x1F, 0x10};
  std::vector<uint8_t> expected(40, 0);
  expected.insert(expected.end(), copy.begin(), copy.end());
  expected.insert(expected.end(), 5, 0);
  expected.insert(expected.end(), copy.begin(), copy.end());
  EXPECT_EQ(stream, expected);
}

TEST(TrackStream, SecondTrackHoldsAtMost77Characters) {
  TrackBlock block = defaultBlock(1);
  uint8_t stream[TRACK_STREAM_MAX];
  size_t length = 0;
  std::vector<uint8_t> data(78, 5);
  EXPECT_EQ(trackBuildStream(block, data.data(), 77, stream, &length), 0);
  // 40 zeros, two copies of 77 characters with start, end and LRC (80 each), and 5 zeros between
  // them: 40 + 160 + 5 = 205.
  EXPECT_EQ(length, 205u);
  EXPECT_EQ(trackBuildStream(block, data.data(), 78, stream, &length), 1544);
  EXPECT_EQ(length, 0u);
}

TEST(TrackStream, DeviceKind600RecordsSecondTrackOnce) {
  TrackBlock block = defaultBlock(1, 0x600);
  EXPECT_EQ(block.repeat, 0);
  EXPECT_EQ(block.leadingZeros, 6);
  // 6 leading zeros and one copy: start, four digits, end and LRC.
  EXPECT_EQ(streamOf(block, kDigits).size(), 6u + 7u);
}

TEST(TrackStream, ParityAndLrcFollowTheCodingType) {
  struct Case { uint8_t coding; uint8_t data; uint8_t character; uint8_t lrcOfEmpty; };
  // 5-bit characters; the LRC of an empty track is start ^ end from the type's start value.
  const Case cases[] = {
      {0, 0x03, 0x13, 0x0F ^ 0x0B ^ 0x0F}, {1, 0x03, 0x03, 0x0B ^ 0x0F},
      {2, 0x03, 0x13, 0x0B ^ 0x0F},        {3, 0x07, 0x17, 0x0F ^ 0x0B ^ 0x0F},
  };
  for (const Case& c : cases) {
    TrackBlock block = {c.coding, 5, 0x0B, 0x0B, 0x0F, 0x0F, 0, 1};
    EXPECT_EQ(trackCharacter(block, c.data), c.character) << int(c.coding);
    std::vector<uint8_t> stream = streamOf(block, {});
    // One leading zero, start, end and LRC, so the LRC is at index 3.
    ASSERT_EQ(stream.size(), 4u);
    EXPECT_EQ(stream[3], trackCharacter(block, c.lrcOfEmpty)) << int(c.coding);
    Decoded d = decode(block, 1, rawOf(stream, 5));
    EXPECT_TRUE(d.result.valid) << int(c.coding);
  }
}

TEST(TrackBlockCheck, RefusesEachOutOfRangeByte) {
  TrackBlock good = defaultBlock(0);
  EXPECT_TRUE(trackBlockValid(good));
  for (int field = 0; field < 8; ++field) {
    // One bad value for each byte, in the order of the block's fields; 0x80 for the repeat asks
    // for a second copy but leaves the low bits 0. The block is copied from the good one each
    // time, so only one byte is wrong.
    const uint8_t bad[] = {4, 8, 0, 0, 0, 0, 0x80, 0};
    TrackBlock block = good;
    reinterpret_cast<uint8_t*>(&block)[field] = bad[field];
    EXPECT_FALSE(trackBlockValid(block)) << field;
  }
  TrackBlock fourBits = good;
  // The lower bound: 4 bits are refused as 8 are, while 5 and 7 are in use.
  fourBits.bitsPerChar = 4;
  EXPECT_FALSE(trackBlockValid(fourBits));
}

TEST(TrackDecode, DigitsOnSecondTrackGiveTheRecord) {
  TrackBlock block = defaultBlock(1);
  Decoded d = decode(block, 2, rawOf(streamOf(block, kDigits), 5));
  EXPECT_EQ(d.result.code, 0);
  EXPECT_TRUE(d.result.valid);
  EXPECT_EQ(d.records, kDigitsRecord);
}

TEST(TrackDecode, VerifyOfATrackRecordedTwiceGivesTwoRecords) {
  TrackBlock block = defaultBlock(1);
  // With copies = 2 both recordings must be found, and each gives its own record.
  Decoded d = decode(block, 2, rawOf(streamOf(block, kDigits), 5), 2);
  EXPECT_TRUE(d.result.valid);
  std::vector<uint8_t> two = kDigitsRecord;
  two.insert(two.end(), kDigitsRecord.begin(), kDigitsRecord.end());
  EXPECT_EQ(d.records, two);
}

// Sentinels given as the characters' codes (';' and '?') count by their data bits on both
// sides: the track is recorded with 0x0B and 0x0F, and found and ended again.
TEST(TrackDecode, SentinelsWiderThanTheDataBitsAreRecordedAndFoundByThem) {
  TrackBlock block = defaultBlock(1, 0x600);
  // ';' is 0x3B and '?' is 0x3F; their low four bits, the data bits of a 5-bit character, are 0x0B
  // and 0x0F.
  block.start = ';';
  block.end = '?';
  std::vector<uint8_t> stream = streamOf(block, kDigits);
  EXPECT_EQ(stream, streamOf(defaultBlock(1, 0x600), kDigits));
  Decoded d = decode(block, 2, rawOf(stream, 5));
  EXPECT_TRUE(d.result.valid);
  EXPECT_EQ(d.records, kDigitsRecord);
}

TEST(TrackDecode, FirstTrackRoundTripsWithSevenBits) {
  TrackBlock block = defaultBlock(0);
  // Seven bits leave six for data, so 0x3F is the largest value; the 0x00 shows that a zero inside
  // the track does not end it.
  std::vector<uint8_t> data = {0x21, 0x10, 0x3F, 0x00, 0x0D};
  Decoded d = decode(block, 4, rawOf(streamOf(block, data), 7));
  ASSERT_TRUE(d.result.valid);
  std::vector<uint8_t> expected = {8, 4, 0x05, 0x21, 0x10, 0x3F, 0x00, 0x0D, 0x1F};
  EXPECT_EQ(d.records, expected);
}

// A damaged first copy is passed over; the second copy is read when it is there.
TEST(TrackDecode, DamagedCharactersAreFoundAgainOnlyFromALaterStart) {
  TrackBlock twice = defaultBlock(1);
  TrackBlock once = defaultBlock(1, 0x600);
  struct Case { const char* name; int index; uint8_t flip; };
  // The index counts from the start sentinel: 0 is the start, 1 to 4 the digits, 5 the end, 6 the
  // LRC.
  const Case damages[] = {
      {"parity of a digit", 2, 0x10},   // the character keeps its data, loses its parity
      {"lrc", 6, 0x01},                 // wrong LRC with right parity is still 0x11
      {"end sentinel", 5, 0x10},        // the end is never seen
  };
  for (const Case& c : damages) {
    for (const TrackBlock* block : {&twice, &once}) {
      std::vector<uint8_t> stream = streamOf(*block, kDigits);
      // Only the first copy is damaged, the one right after the leading zeros.
      size_t first = block->leadingZeros;
      stream[first + c.index] ^= c.flip;
      // The LRC 0x10 became 0x11, which has wrong parity; this second flip makes it 0x01, with
      // right parity and a wrong value, so only the LRC comparison can refuse it.
      if (c.index == 6) stream[first + c.index] ^= 0x10;  // keep the LRC's parity right
      Decoded d = decode(*block, 2, rawOf(stream, 5));
      if (block->repeat & 0x80) {
        EXPECT_TRUE(d.result.valid) << c.name;
        EXPECT_EQ(d.records, kDigitsRecord) << c.name;
      } else {
        EXPECT_FALSE(d.result.valid) << c.name;
        // One byte follows the count: 0x40 with the track number 2.
        EXPECT_EQ(d.records, (std::vector<uint8_t>{1, 0x42})) << c.name;
      }
    }
  }
}

TEST(TrackDecode, EmptyUnrecordedAndTruncatedStreams) {
  TrackBlock block = defaultBlock(2);
  struct Case { const char* name; std::vector<uint8_t> raw; uint8_t status; };
  std::vector<uint8_t> cut = rawOf(streamOf(defaultBlock(1, 0x600), kDigits), 5);
  // Of 65 bits in 9 bytes, 7 bytes stay: 56 bits, or 11 whole characters, which are the 6 zeros,
  // the start and the four digits.
  cut.resize(cut.size() - 2);  // the end sentinel and LRC are gone
  const Case cases[] = {
      {"no data", {TRACK_NO_DATA, 0xFF, 0xFF}, 0x41},
      {"nothing", {}, 0x41},
      {"no start", std::vector<uint8_t>(40, 0), 0x81},
      {"ones", std::vector<uint8_t>(40, 0xFF), 0x81},
      {"missing end", cut, 0x41},
  };
  // None of these is an error code: the status byte alone tells them apart, 0x81 where no start
  // was found and 0x41 for no data or a start without its end.
  for (const Case& c : cases) {
    Decoded d = decode(block, 1, c.raw);
    EXPECT_EQ(d.result.code, 0) << c.name;
    EXPECT_FALSE(d.result.valid) << c.name;
    EXPECT_EQ(d.records, (std::vector<uint8_t>{1, c.status})) << c.name;
  }
}

TEST(TrackDecode, RecordThatDoesNotFitGives1548) {
  TrackBlock block = defaultBlock(1);
  std::vector<uint8_t> raw = rawOf(streamOf(block, kDigits), 5);
  // The record takes 8 bytes, its count included, so 7 is one too few and 8 is enough.
  for (size_t capacity : {0u, 1u, 7u}) {
    EXPECT_EQ(decode(block, 2, raw, 1, capacity).result.code, 1548) << capacity;
  }
  EXPECT_EQ(decode(block, 2, raw, 1, 8).result.code, 0);
  EXPECT_EQ(decode(block, 2, raw, 2, 9).result.code, 1548);  // room for one copy only
}

// Random streams and blocks: every record stays in its buffer and is well formed. Each
// stream lives in a buffer of its own length, so a read past it is seen by the sanitizers.
TEST(TrackDecode, FuzzedStreamsStayInsideTheirBuffers) {
  // The fixed seed gives the same rounds on each run, so a failure can be repeated.
  std::mt19937 random(1234);
  for (int round = 0; round < 20000; ++round) {
    TrackBlock block = defaultBlock(random() % 3);
    // Every third round replaces the default coding, width and sentinels with random ones in
    // range: widths 5 to 7, sentinels 1 to 15.
    if (round % 3 == 0) {
      block.coding = random() % 4;
      block.bitsPerChar = 5 + random() % 3;
      block.start = 1 + random() % 15;
      block.end = 1 + random() % 15;
    }
    std::vector<uint8_t> data(random() % 40);
    for (uint8_t& c : data) c = random();
    std::vector<uint8_t> stream(TRACK_STREAM_MAX);
    size_t length = 0;
    // A refused build leaves an empty stream, and the decoder then gets mostly random bytes.
    if (trackBuildStream(block, data.data(), data.size(), stream.data(), &length) != 0) length = 0;
    stream.resize(length);
    std::vector<uint8_t> packed = rawOf(stream, block.bitsPerChar);
    size_t rawLength = random() % 256;
    std::unique_ptr<uint8_t[]> raw(new uint8_t[rawLength ? rawLength : 1]);
    // The packed stream is cut or filled up with random bytes to rawLength, and about one byte in
    // 50 gets one bit flipped, so the decoder meets nearly good tracks as well as noise.
    for (size_t i = 0; i < rawLength; ++i)
      raw[i] = i < packed.size() ? packed[i] ^ (random() % 50 == 0 ? 1 << (random() % 8) : 0)
                                 : uint8_t(random());
    size_t capacity = random() % 64;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity ? capacity : 1]);
    TrackRecords records{buffer.get(), capacity, 0};
    TrackDecodeResult r = trackDecode(block, 4, raw.get(), rawLength, 1 + round % 2, records);
    // Checked before the result code, since a decode that ran out of room must not have passed the
    // end either.
    ASSERT_LE(records.used, capacity);
    if (r.code != 0) continue;
    // Steps from count to count; a count of 0 or one reaching past the used bytes would mean a
    // broken chain of records.
    for (size_t at = 0; at < records.used; at += 1 + buffer[at]) {
      ASSERT_GE(buffer[at], 1);
      ASSERT_LE(at + 1 + buffer[at], records.used);
    }
  }
}
