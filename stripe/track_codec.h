// The coding of one magnetic-stripe track: the 8-byte track parameter block, the stream of
// characters written for an encode, and the search of a raw bit stream read from a card.
// Pure functions; the decoder reads only inside the stream and writes only inside the
// record buffer it is given.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct TrackBlock {
  uint8_t coding;        // 0 odd/LRC all ones, 1 even/LRC 0, 2 odd/LRC 0, 3 even/LRC all ones
  uint8_t bitsPerChar;   // parity bit included, 5 to 7
  uint8_t start;
  uint8_t altStart;
  uint8_t end;
  uint8_t altEnd;
  uint8_t repeat;        // bit 7: recorded twice; bits 0-6: zero characters between the copies
  uint8_t leadingZeros;  // zero characters before the start sentinel
};
#pragma pack(pop)
static_assert(sizeof(TrackBlock) == 8);
static_assert(offsetof(TrackBlock, repeat) == 6 && offsetof(TrackBlock, leadingZeros) == 7);

constexpr int TRACK_BLOCKS = 3;        // track bits 4, 2 and 1 in this order
constexpr size_t TRACK_STREAM_MAX = 205;  // the longest stream, of 5-bit characters
constexpr uint8_t TRACK_NO_DATA = 0x8E;   // first byte of a raw stream without data
constexpr uint16_t DEVICE_KIND_MASK = 0xE00;

// The block of a track bit (4, 2, 1), or -1.
int trackBlockIndex(uint8_t trackBit);
// The blocks loaded at open; a device of kind 0x600 records its second track once.
void trackDefaultBlocks(TrackBlock blocks[TRACK_BLOCKS], uint16_t deviceKind);
bool trackBlockValid(const TrackBlock& block);
// A data character with its parity bit.
uint8_t trackCharacter(const TrackBlock& block, uint8_t data);

// Builds the encode stream of n data characters, one byte per character with its parity
// bit. 0, or 1544 when it would pass the track's limit; stream holds TRACK_STREAM_MAX.
uint16_t trackBuildStream(const TrackBlock& block, const uint8_t* data, size_t n,
                          uint8_t* stream, size_t* length);

// Records of a read: [m][status][m-1 characters], appended at used.
struct TrackRecords {
  uint8_t* buffer;
  size_t capacity;
  size_t used;
};

struct TrackDecodeResult {
  uint16_t code;    // 0, or 1548 when a record does not fit
  bool valid;       // the track (both copies when two were asked for) was read correctly
};

// Decodes one raw stream into records for trackBit. copies is 2 when a track recorded twice
// is read back for verification, else 1.
TrackDecodeResult trackDecode(const TrackBlock& block, uint8_t trackBit, const uint8_t* raw,
                              size_t rawLength, int copies, TrackRecords& records);

// What the unit records of a stream: the low b bits of each byte, packed least significant
// first after a first byte 0x85. Returns the raw length; raw holds 1 + (n * b + 7) / 8.
size_t trackPackStream(const uint8_t* stream, size_t n, int b, uint8_t* raw);
