// One entry of the status list that "II" 'T' writes into the reply data, 25 bytes each, in
// server table order; an entry whose kind is 0 is not in use.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct ServerStatusEntry {
  char kind;  // 'R' or 'L'
  char target[8];
  char name[8];
  char workstationId[2];
  char platform;  // system type digit
  uint8_t state;  // 1 active
  uint32_t processId;
};
#pragma pack(pop)
static_assert(sizeof(ServerStatusEntry) == 25);
static_assert(offsetof(ServerStatusEntry, kind) == 0);
static_assert(offsetof(ServerStatusEntry, target) == 1);
static_assert(offsetof(ServerStatusEntry, name) == 9);
static_assert(offsetof(ServerStatusEntry, workstationId) == 17);
static_assert(offsetof(ServerStatusEntry, platform) == 19);
static_assert(offsetof(ServerStatusEntry, state) == 20);
static_assert(offsetof(ServerStatusEntry, processId) == 21);
