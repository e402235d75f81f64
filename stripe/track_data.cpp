/*
 * Turns the records of a card read into reply bytes in one of three layouts, and checks the
 * records of an encode. buildTrackData walks its input twice, first to prove the lengths and count
 * the non-empty records, then to write. encodeTracksWritable does no bounds checks, so
 * encodeRecordsWellFormed must have accepted the data first.
 */
#include "stripe/track_data.h"

#include <string.h>

#include <cstring>

namespace {

constexpr uint8_t CARD_FORMAT_MARK = 0x0E;
constexpr uint8_t FIRST_REPORTED = 8, LAST_REPORTED = 4;
constexpr size_t READ_RECORDS_MAX = 255;
// A record gives at most three bytes ahead of its characters, where it came with two.
constexpr size_t REPLY_MAX = READ_RECORDS_MAX + 3 + 1;

}  // namespace

unsigned trackRecordsExpected(uint8_t tracks) {
  // Counts the bits of masks 1 to 7, so 3, 5 and 6 give 2; a mask of 0 still expects one record.
  if (tracks <= 2 || tracks == 4) return 1;
  return tracks == 7 ? 3 : 2;
}

TrackDataResult buildTrackData(const uint8_t* records, size_t length, uint8_t tracks, TrackLayout layout,
                               uint8_t* out, size_t room, size_t* produced) {
  *produced = 0;
  if (length == 0 || length > READ_RECORDS_MAX) return TrackDataResult::Inconsistent;
  const unsigned expected = trackRecordsExpected(tracks);
  // The device track of each record, for the card format's flag byte.
  uint8_t index[3] = {};
  for (unsigned i = 0, n = 0; i < 3; ++i)
    if (tracks & (4 >> i)) index[n++] = uint8_t(i);
  unsigned nonEmpty = 0;
  for (size_t r = 0, at = 0; r < expected; ++r) {
    if (at + 2 > length || records[at] == 0 || at + 1 + records[at] > length)
      return TrackDataResult::Inconsistent;
    if (records[at] > 1) ++nonEmpty;
    at += 1 + records[at];
  }
  // At most three records of 255 bytes in all, each growing by one byte at most, need 258, plus
  // one for the closing 0.
  uint8_t reply[REPLY_MAX];
  size_t used = 0;
  unsigned reported = 0;
  for (size_t r = 0, at = 0; r < expected; ++r) {
    const uint8_t m = records[at];
    const uint8_t status = records[at + 1];
    const uint8_t* characters = records + at + 2;
    at += 1 + m;
    if (m <= 1) continue;
    switch (layout) {
      case TrackLayout::Status:
        reply[used++] = m;
        reply[used++] = status;
        break;
      case TrackLayout::Card: {
        // With three tracks read and the middle one empty, the flags are 0 + 8 = 8 and 2 + 4 = 6;
        // a lone record of index 1 gets 1 + 8 + 4 = 13.
        uint8_t flag = index[r];
        if (reported == 0) flag += FIRST_REPORTED;
        if (reported + 1 == nonEmpty) flag += LAST_REPORTED;
        // Counts the mark, the flag and m - 1 characters. It cannot wrap, as m is at most 254
        // within 255 bytes.
        reply[used++] = uint8_t(m + 1);
        reply[used++] = CARD_FORMAT_MARK;
        reply[used++] = flag;
        break;
      }
      case TrackLayout::Plain:
        reply[used++] = uint8_t(m - 1);
        break;
    }
    std::memcpy(reply + used, characters, m - 1);
    used += m - 1;
    ++reported;
  }
  if (layout == TrackLayout::Plain && used) reply[used++] = 0;
  TrackDataResult result = TrackDataResult::Built;
  if (used > room) {
    used = room;
    result = TrackDataResult::Cut;
  }
  if (used) std::memcpy(out, reply, used);
  *produced = used;
  explicit_bzero(reply, sizeof reply);  // card data does not stay behind on the stack
  return result;
}

bool encodeRecordsWellFormed(const uint8_t* data, size_t length) {
  if (length == 0 || length > ENCODE_RECORDS_MAX) return false;
  unsigned count = 0;
  size_t at = 0;
  while (at < length) {
    if (data[at] == 0 || ++count > 2) return false;
    at += 1 + data[at];
  }
  // A last record that claims more bytes than are left carries at past length and is refused here.
  return at == length;
}

bool encodeTracksWritable(const uint8_t* data, size_t length, uint8_t writable) {
  for (size_t at = 0; at < length; at += 1 + data[at]) {
    const uint8_t id = data[at + 1];
    if ((id != 1 && id != 2 && id != 4) || !(id & writable)) return false;
  }
  return true;
}
