// What a shared-file server and the administration server "ORVSAM  " exchange to pair a
// primary with its backup: the function codes, the pair's logical name and the 48-byte
// PairRecord ("GS" reply data, "SS" request data). Fixed layout; bytes not named are zero.
#pragma once
#include <cstddef>
#include <cstdint>

#include "orv/requests.h"

namespace Pairing {
constexpr uint16_t GetPair = ORV_FUNCTION_CODE('G', 'S');        // the pair's record
constexpr uint16_t SetPair = ORV_FUNCTION_CODE('S', 'S');        // store a changed record
constexpr uint16_t ServerPresent = ORV_FUNCTION_CODE('S', 'P');  // a server takes its part
constexpr uint16_t AdminMessage = ORV_FUNCTION_CODE('X', 'M');   // message text for the administrator
// The logical name of a pair: this prefix and the servers' two-character instance suffix.
constexpr const char* PairNamePrefix = "ORVXLR";
constexpr size_t NameLength = 8;
constexpr size_t WorkstationLength = 2;
}  // namespace Pairing

#pragma pack(push, 1)
struct PairRecord {
  uint8_t unused0[12];
  char firstServer[8];
  char firstWorkstation[2];
  uint8_t unused22[2];
  char secondServer[8];
  char secondWorkstation[2];
  uint8_t unused34[3];
  uint8_t pairReady;   // non-zero: both servers are known
  uint8_t secondFlag;  // set by a takeover before it stores the record
  uint8_t unused39[9];
};
#pragma pack(pop)
static_assert(sizeof(PairRecord) == 48);
static_assert(offsetof(PairRecord, firstServer) == 12);
static_assert(offsetof(PairRecord, firstWorkstation) == 20);
static_assert(offsetof(PairRecord, secondServer) == 24);
static_assert(offsetof(PairRecord, secondWorkstation) == 32);
static_assert(offsetof(PairRecord, pairReady) == 37);
static_assert(offsetof(PairRecord, secondFlag) == 38);
