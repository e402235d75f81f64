// stripedesk: a magnetic stripe read through "MSREKVS1", each track's bytes shown in
// hexadecimal; the tracks the device cannot read say so.
#pragma once
#include <cstddef>
#include <cstdint>

#include <QString>

#include "samples/skeleton/sample.h"

enum StripedeskControl { STRIPE_READ = 1000, STRIPE_TRACK1 = 1001, STRIPE_TRACK2 = 1002, STRIPE_TRACK3 = 1003 };
constexpr const char* STRIPE_SERVER = "MSREKVS1";
// The "AT" parameter: the tracks to read at offset 1, the operation mode in bit 0 of offset 3,
// where the server reads them.
constexpr size_t ARM_TRACKS_OFFSET = 1, ARM_MODE_OFFSET = 3;

// The edit each track block of a read goes to, with its text: ShowTracks' walk.
struct ShownTrack {
  int control;
  QString text;
};
size_t stripeTracks(const uint8_t* data, size_t length, ShownTrack* out, size_t most);

const SampleProgram& stripedeskProgram();
