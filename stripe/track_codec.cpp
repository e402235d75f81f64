/*
 * Builds the character stream to be written to a track and finds the characters again in raw bits
 * read from a card. Building and decoding share the parity rule and the LRC start value, so a
 * change to either must suit both. trackBuildStream yields one byte per character, trackPackStream
 * turns such bytes into bits, and trackDecode searches bits laid out that way, filling records in
 * the caller's buffer.
 */
#include "stripe/track_codec.h"

#include <cstring>

namespace {

constexpr uint16_t RESULT_BAD_ENCODE = 1544;
constexpr uint16_t RESULT_TOO_SMALL = 1548;

uint8_t dataMask(const TrackBlock& block) { return uint8_t((1u << (block.bitsPerChar - 1)) - 1); }

bool oddParity(const TrackBlock& block) { return block.coding == 0 || block.coding == 2; }

uint8_t lrcStart(const TrackBlock& block) {
  return (block.coding == 0 || block.coding == 3) ? dataMask(block) : 0;
}

// The most bytes a stream of the block's characters may hold.
size_t streamLimit(const TrackBlock& block) {
  // Each limit is the smallest count that reaches 1024 bits: 205 * 5 = 1025, 171 * 6 = 1026, 147 *
  // 7 = 1029.
  switch (block.bitsPerChar) {
    case 5: return 205;
    case 6: return 171;
    default: return 147;
  }
}

struct StreamWriter {
  uint8_t* stream;
  size_t limit;
  size_t length = 0;
  bool put(uint8_t byte) {
    if (length >= limit) return false;
    stream[length++] = byte;
    return true;
  }
};

// The LRC is the XOR of the data bits of both sentinels and the data, and gets a parity bit of its
// own. With the default 5-bit block and the single character 1 it is 0x0B ^ 0x0F ^ 0x01 = 5,
// written as 0x15.
bool putCopy(StreamWriter& out, const TrackBlock& block, const uint8_t* data, size_t n) {
  uint8_t mask = dataMask(block);
  uint8_t lrc = lrcStart(block) ^ (block.start & mask) ^ (block.end & mask);
  if (!out.put(trackCharacter(block, block.start))) return false;
  for (size_t i = 0; i < n; ++i) {
    lrc ^= data[i] & mask;
    if (!out.put(trackCharacter(block, data[i]))) return false;
  }
  return out.put(trackCharacter(block, block.end)) && out.put(trackCharacter(block, lrc));
}

// The raw stream's bits after its first byte, least significant first.
struct BitReader {
  const uint8_t* bits;
  size_t count;
  int bit(size_t i) const { return (bits[i / 8] >> (i % 8)) & 1; }
  // The b-bit character at i, first bit lowest.
  uint8_t character(size_t i, int b) const {
    uint8_t c = 0;
    for (int k = 0; k < b; ++k) c |= uint8_t(bit(i + k) << k);
    return c;
  }
};

// One record being filled in place.
struct RecordWriter {
  TrackRecords& records;
  size_t at = 0;
  bool open(uint8_t status) {
    // The first test keeps the unsigned subtraction from wrapping. Until close() moves used, an
    // abandoned record stays outside the caller's count.
    if (records.capacity < records.used || records.capacity - records.used < 2) return false;
    at = records.used;
    records.buffer[at] = 1;
    records.buffer[at + 1] = status;
    return true;
  }
  void setStatus(uint8_t status) { records.buffer[at + 1] = status; }
  void drop() { records.buffer[at] = 1; }
  bool append(uint8_t c) {
    size_t next = at + 1 + records.buffer[at];
    if (next >= records.capacity || records.buffer[at] == 255) return false;
    records.buffer[next] = c;
    ++records.buffer[at];
    return true;
  }
  void close() { records.used = at + 1 + records.buffer[at]; }
};

}  // namespace

int trackBlockIndex(uint8_t trackBit) {
  switch (trackBit) {
    case 4: return 0;
    case 2: return 1;
    case 1: return 2;
    default: return -1;
  }
}

void trackDefaultBlocks(TrackBlock blocks[TRACK_BLOCKS], uint16_t deviceKind) {
  blocks[0] = {2, 7, 0x05, 0x05, 0x1F, 0x1F, 0, 10};
  blocks[1] = {2, 5, 0x0B, 0x0D, 0x0F, 0x0C, 0x85, 40};
  blocks[2] = blocks[1];
  if ((deviceKind & DEVICE_KIND_MASK) == 0x600) {
    blocks[1].repeat = 0;
    blocks[1].leadingZeros = 6;
  }
}

// A repeat of 0x80 would put no zeros between two copies; one zero character already gives the
// five 0 bits that trackDecode needs ahead of a start sentinel.
bool trackBlockValid(const TrackBlock& block) {
  return block.coding <= 3 && block.bitsPerChar >= 5 && block.bitsPerChar <= 7 &&
         block.start != 0 && block.altStart != 0 && block.end != 0 && block.altEnd != 0 &&
         block.repeat != 0x80 && block.leadingZeros != 0;
}

uint8_t trackCharacter(const TrackBlock& block, uint8_t data) {
  uint8_t c = data & dataMask(block);
  bool odd = __builtin_popcount(c) & 1;
  bool parity = oddParity(block) ? !odd : odd;
  return uint8_t(c | (parity ? 1u << (block.bitsPerChar - 1) : 0));
}

uint16_t trackBuildStream(const TrackBlock& block, const uint8_t* data, size_t n,
                          uint8_t* stream, size_t* length) {
  StreamWriter out{stream, streamLimit(block)};
  *length = 0;
  bool fits = true;
  // These are bare 0 bytes, not trackCharacter(0), whose parity bit would be 1 under odd parity
  // and break the run of zeros. The default 5-bit block takes 40 + (n + 3) + 5 + (n + 3) bytes, so
  // at most 77 data characters fit.
  for (int i = 0; fits && i < block.leadingZeros; ++i) fits = out.put(0);
  fits = fits && putCopy(out, block, data, n);
  if (fits && (block.repeat & 0x80)) {
    for (int i = 0; fits && i < (block.repeat & 0x7F); ++i) fits = out.put(0);
    fits = fits && putCopy(out, block, data, n);
  }
  if (!fits) return RESULT_BAD_ENCODE;
  *length = out.length;
  return 0;
}

TrackDecodeResult trackDecode(const TrackBlock& block, uint8_t trackBit, const uint8_t* raw,
                              size_t rawLength, int copies, TrackRecords& records) {
  RecordWriter record{records};
  if (!record.open(0x80 | trackBit)) return {RESULT_TOO_SMALL, false};
  // An empty input must leave before its length is reduced by one, and a bad block before its
  // width becomes a shift count.
  if (rawLength == 0 || raw[0] == TRACK_NO_DATA || !trackBlockValid(block)) {
    record.setStatus(0x40 | trackBit);
    record.close();
    return {0, false};
  }
  const int b = block.bitsPerChar;
  const uint8_t mask = dataMask(block);
  const uint8_t startA = trackCharacter(block, block.start);
  const uint8_t startB = trackCharacter(block, block.altStart);
  BitReader in{raw + 1, (rawLength - 1) * 8};
  size_t pos = 0;
  int zeros = 0;
  int found = 0;
  while (pos + size_t(b) <= in.count) {
    uint8_t c = in.character(pos, b);
    // At least five 0 bits must precede a start sentinel. The search moves bit by bit because
    // nothing else marks where characters begin. On a match pos stays put, so the loop below takes
    // the sentinel into the record and the LRC.
    if (zeros <= 4 || (c != startA && c != startB)) {
      zeros = in.bit(pos) ? 0 : zeros + 1;
      ++pos;
      continue;
    }
    // A start sentinel: collect characters up to the end sentinel and the LRC.
    record.setStatus(0x40 | trackBit);
    uint8_t lrc = lrcStart(block);
    bool closed = false;
    bool broken = false;
    bool atEnd = false;
    while (!closed && !broken && pos + size_t(b) <= in.count) {
      c = in.character(pos, b);
      pos += b;
      if (trackCharacter(block, c) != c) {
        broken = true;
        break;
      }
      uint8_t data = c & mask;
      // The character after the end sentinel is the LRC, which is compared but not recorded.
      if (atEnd) {
        if (data == lrc) closed = true; else broken = true;
        break;
      }
      if (!record.append(data)) return {RESULT_TOO_SMALL, false};
      lrc ^= data;
      // The sentinels count by their data bits, as they are recorded and as the start is
      // found: a block given the character's code (';', '?') still ends its track.
      atEnd = data == (block.end & mask) || data == (block.altEnd & mask);
    }
    zeros = 0;
    if (!closed) {
      record.drop();
      continue;  // a broken character or LRC: search again from here
    }
    record.setStatus(trackBit);
    record.close();
    // With two copies wanted, the first keeps its own record even if the second is not found;
    // valid is then false.
    if (++found == copies) return {0, true};
    if (!record.open(0x80 | trackBit)) return {RESULT_TOO_SMALL, false};
  }
  // The stream ended without a (further) valid copy.
  record.drop();
  record.close();
  return {0, false};
}

size_t trackPackStream(const uint8_t* stream, size_t n, int b, uint8_t* raw) {
  // Rounded up to whole bytes: three 5-bit characters are 15 bits, so 2 bytes and a raw length of
  // 3.
  size_t bytes = (n * size_t(b) + 7) / 8;
  raw[0] = 0x85;
  memset(raw + 1, 0, bytes);
  size_t bit = 0;
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < b; ++k, ++bit)
      if (stream[i] & (1u << k)) raw[1 + bit / 8] |= uint8_t(1u << (bit % 8));
  return 1 + bytes;
}
