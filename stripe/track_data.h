// The stripe server's two record formats: Track_Data, the reply of "RD" built from the
// device's read records in the layout of the arming request, and the check of the encode
// records that "WT" hands to the device as they are. Pure functions; each reads only inside
// the data it is given and writes only inside the room it is given.
#pragma once
#include <cstddef>
#include <cstdint>

enum class TrackLayout {
  Plain,   // "AR": m - 1, the characters; one byte more at the end of the reply
  Status,  // "AT": m, the track status, the characters
  Card,    // "AR" with the card format: m + 1, 0x0E, a flag byte, the characters
};

enum class TrackDataResult {
  Built,
  Inconsistent,  // no data, a length past the data, or fewer records than the tracks read
  Cut,           // the reply did not fit: it holds its first `room` bytes
};

// The records a read of the track mask (bits 0-2) gives: 1, 2 or 3.
unsigned trackRecordsExpected(uint8_t tracks);

// Track_Data of the read records [m][status][m - 1 characters] (length bytes) of a read of
// tracks; empty tracks (m = 1) are left out. *produced is the number of bytes written to out.
TrackDataResult buildTrackData(const uint8_t* records, size_t length, uint8_t tracks, TrackLayout layout,
                               uint8_t* out, size_t room, size_t* produced);

constexpr size_t ENCODE_RECORDS_MAX = 512;  // two records of at most 256 bytes

// One or two records [count][track id][count - 1 characters], count not 0, that fill the
// length exactly, at most ENCODE_RECORDS_MAX bytes.
bool encodeRecordsWellFormed(const uint8_t* data, size_t length);
// Every record of well-formed data names one single track (4, 2 or 1) among writable.
bool encodeTracksWritable(const uint8_t* data, size_t length, uint8_t writable);
