// The server list that "SI" returns: one ServerInfoEntry per server entry in use, in table
// order, and the ServerInfoTrailer behind the last. WriteServerInfo fills a reply data area
// of any length with as many whole entries as fit and the trailer when everything fits.
#pragma once
#include <cstddef>
#include <cstdint>
#include "runtime/infopool.h"

#pragma pack(push, 1)
struct ServerInfoEntry {
  uint8_t flags;  // SERVER_INFO_*
  char target[8];
  char name[8];
  uint16_t processId;  // low 16 bits
  char workstationId[2];
  char platform;
  char zeros[2];  // "00"
};
struct ServerInfoTrailer {
  char workstationId[2];  // the local workstation
  char platform;          // '4'
  char suffix[8];
  char level[6];      // "600004"
  uint16_t cprbLevel;  // 0x1103
  uint8_t routerSlot1[6];
  uint8_t routerSlot2[6];
  uint8_t routerSlot3[4];
  uint8_t routerSlot4[6];
  uint8_t routerSlot5[6];
  uint8_t routerSlot6[4];
};
#pragma pack(pop)
static_assert(sizeof(ServerInfoEntry) == 24);
static_assert(offsetof(ServerInfoEntry, target) == 1);
static_assert(offsetof(ServerInfoEntry, name) == 9);
static_assert(offsetof(ServerInfoEntry, processId) == 17);
static_assert(offsetof(ServerInfoEntry, workstationId) == 19);
static_assert(offsetof(ServerInfoEntry, platform) == 21);
static_assert(offsetof(ServerInfoEntry, zeros) == 22);
static_assert(sizeof(ServerInfoTrailer) == 51);
static_assert(offsetof(ServerInfoTrailer, platform) == 2);
static_assert(offsetof(ServerInfoTrailer, suffix) == 3);
static_assert(offsetof(ServerInfoTrailer, level) == 11);
static_assert(offsetof(ServerInfoTrailer, cprbLevel) == 17);
static_assert(offsetof(ServerInfoTrailer, routerSlot1) == 19);
static_assert(offsetof(ServerInfoTrailer, routerSlot2) == 25);
static_assert(offsetof(ServerInfoTrailer, routerSlot3) == 31);
static_assert(offsetof(ServerInfoTrailer, routerSlot4) == 35);
static_assert(offsetof(ServerInfoTrailer, routerSlot5) == 41);
static_assert(offsetof(ServerInfoTrailer, routerSlot6) == 47);

constexpr uint8_t SERVER_INFO_FIRST_NAME = 0x01;  // type 'S'
constexpr uint8_t SERVER_INFO_ROUTABLE = 0x02;    // kind 'R'
constexpr uint8_t SERVER_INFO_ACTIVE = 0x80;      // state 1

// What WriteServerInfo did: the count for the reply parameter (when cut, those counted up to
// the first entry that did not fit, that one included), the replied data length and
// whether the whole list and the trailer are in the area.
struct ServerInfoResult {
  uint16_t count;
  uint16_t repliedLength;
  bool whole;
};

// Clears data[0, length) and writes the list of pool's server table into it.
ServerInfoResult WriteServerInfo(const InfoPool* pool, uint8_t* data, uint16_t length);
