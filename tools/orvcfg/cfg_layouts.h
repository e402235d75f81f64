// Byte layouts of the workstation's configuration files as HUB reads them: HUB.CFG (4 bytes
// at offset 101), and the section files LAN.CFG and RESALIAS.CFG (a 16-byte header, then per
// workstation a 7-byte workstation field, fixed records and the end mark '!').
#pragma once
#include <cstddef>
#include <cstdint>

constexpr const char* HUB_CFG_NAME = "HUB.CFG";
constexpr const char* LAN_CFG_NAME = "LAN.CFG";
constexpr const char* ALIAS_CFG_NAME = "RESALIAS.CFG";

constexpr char SECTION_END = '!';
constexpr char SERVERS_END = '*';
constexpr const char* SUFFIX_KEYWORD = "SUFFIX=";
constexpr unsigned MAX_WORKSTATION_RECORDS = 250;
constexpr unsigned MAX_ALIASES = 100;
constexpr unsigned MAX_LAN_SERVERS = 99;  // the server table's entries after HUB's own
constexpr unsigned NAME_SIZE = 8;
constexpr unsigned LAN_OPTION_COUNT = 10;

#pragma pack(push, 1)
struct HubConfigFile {
  uint8_t unused[101];
  uint8_t wakeScan;
  uint8_t wakeChar;
  uint16_t defaultTimeout;  // seconds, little-endian
};

struct WorkstationField {
  char id[2];  // blank-padded
  char unused[4];
  char platform;  // a digit
};

struct NetworkHeader {
  char magic[4];  // "&LAN"
  uint8_t options[LAN_OPTION_COUNT];  // each a flag: 0 off, other on
  uint8_t unused[2];
};

struct AliasHeader {
  char magic[4];  // "&RAL"
  uint8_t unused[12];
};

struct ServerRecord {
  char name[NAME_SIZE];  // blank-padded
  WorkstationField workstation;
};

struct AliasRecord {
  char name[NAME_SIZE];
  char target[NAME_SIZE];
};

struct SuffixEntry {
  char keyword[7];  // "SUFFIX="
  char suffix[8];
};
#pragma pack(pop)

static_assert(sizeof(HubConfigFile) == 105);
static_assert(offsetof(HubConfigFile, wakeScan) == 101);
static_assert(offsetof(HubConfigFile, wakeChar) == 102);
static_assert(offsetof(HubConfigFile, defaultTimeout) == 103);
static_assert(sizeof(WorkstationField) == 7);
static_assert(offsetof(WorkstationField, id) == 0);
static_assert(offsetof(WorkstationField, unused) == 2);
static_assert(offsetof(WorkstationField, platform) == 6);
static_assert(sizeof(NetworkHeader) == 16);
static_assert(offsetof(NetworkHeader, options) == 4);
static_assert(offsetof(NetworkHeader, unused) == 14);
static_assert(sizeof(AliasHeader) == 16);
static_assert(offsetof(AliasHeader, unused) == 4);
static_assert(sizeof(ServerRecord) == 15);
static_assert(offsetof(ServerRecord, workstation) == 8);
static_assert(sizeof(AliasRecord) == 16);
static_assert(offsetof(AliasRecord, target) == 8);
static_assert(sizeof(SuffixEntry) == 15);
static_assert(offsetof(SuffixEntry, suffix) == 7);
