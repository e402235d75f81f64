// Record keys (see keys.h).
#include "sharedfile/server/keys.h"

#include <cstring>

namespace {

// n bytes at offset, 0 beyond the record's end.
void takeBytes(const uint8_t* record, uint32_t length, uint32_t offset, uint32_t n,
               uint8_t* out) {
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t at = offset + i;
    out[i] = at < length ? record[at] : 0;
  }
}

// Each character takes width bytes of the key, so at width 2 a 10-byte key holds five characters
// and later source bytes do not reach it.
void collateDoubleByte(const SharedFileConfiguration& cfg, const uint8_t* source, uint32_t n,
                       uint8_t* out) {
  uint32_t width = cfg.widestCharacter ? cfg.widestCharacter : 1;
  uint16_t codePage = cfg.settings.codePage;
  uint32_t in = 0, at = 0;
  while (in < n && at + width <= n) {
    uint32_t size = CharacterLength(codePage, source + in, n - in);
    if (size == 0 || size > width) break;  // an invalid character ends the key
    // Shorter characters are padded in front: at width 2 the byte 0x41 becomes 00 41.
    std::memset(out + at, 0, width - size);
    std::memcpy(out + at + width - size, source + in, size);
    at += width;
    in += size;
  }
}

}  // namespace

void CollateBytes(const SharedFileConfiguration& cfg, uint8_t choice, const uint8_t* source,
                  uint32_t n, uint8_t* out) {
  if (choice == 0) {
    std::memmove(out, source, n);
    return;
  }
  // The source is copied because out is cleared before the translation, so one buffer may serve as
  // both.
  uint8_t copy[MAX_KEY_SEGMENTS * 256 + 256];
  if (n > sizeof copy) n = sizeof copy;
  std::memcpy(copy, source, n);
  std::memset(out, 0, n);
  if (choice == 2) {
    collateDoubleByte(cfg, copy, n, out);
    return;
  }
  // Choice 1 takes table 0, the others go by their low four bits: 18 takes table 2.
  const uint8_t* table = cfg.collating[choice == 1 ? 0 : choice % 16].table;
  uint32_t at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t b = table[copy[i]];
    // A byte translated to 0xFF is dropped and the rest closes up: 41 FF 42 gives 41 42 00.
    if (b != 0xFF) out[at++] = b;
  }
}

bool BuildRecordKey(const SharedFileConfiguration& cfg, const IndexDefinition& index,
                    const uint8_t* record, uint32_t length, uint8_t* key) {
  uint32_t k = index.keyLength;
  std::memset(key, 0, k);
  if (index.segmentCount == 0) {
    uint8_t raw[256];
    takeBytes(record, length, index.keyOffset, k, raw);
    CollateBytes(cfg, index.collating, raw, k, key);
    return true;
  }
  uint32_t at = 0;
  bool skipNext = false, anyOptional = false, anyOptionalKept = false;
  for (uint32_t j = 0; j < index.segmentCount; ++j) {
    const KeySegment& s = index.segments[j];
    if (skipNext) {
      skipNext = false;
      continue;
    }
    // A kind 1 segment adds no key bytes: its record byte decides. 0, or a place beyond the
    // record, means no key; 1 skips the next segment; another value keeps it.
    if (s.kind == 1) {
      if (s.offset >= length || record[s.offset] == 0) return false;
      skipNext = record[s.offset] == 1;
      continue;
    }
    uint8_t raw[256 * 2];
    uint32_t n = s.length;
    if (n > k - at) n = k - at;  // the key length is the sum; never more than the buffer
    takeBytes(record, length, s.offset, n, raw);
    bool empty = s.offset >= length;
    bool onlyFill = true;
    for (uint32_t i = 0; i < n && onlyFill; ++i) onlyFill = raw[i] == s.fill;
    if (s.kind == 2 && (empty || onlyFill)) return false;
    if (s.kind == 3) {
      anyOptional = true;
      // A dropped optional segment does not advance at, so later segments move up and the key ends
      // in zeros.
      if (empty || onlyFill) continue;
      anyOptionalKept = true;
    }
    CollateBytes(cfg, s.collating, raw, n, key + at);
    at += n;
  }
  // A key with optional segments needs at least one of them filled.
  return !anyOptional || anyOptionalKept;
}
