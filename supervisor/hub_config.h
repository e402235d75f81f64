// The workstation's configuration files, read once at start-up from the current directory
// into the InfoPool: HUB.CFG (4 bytes at offset 101), RESALIAS.CFG (optional aliases) and
// LAN.CFG (options, servers, workstations, "SUFFIX="). Each returns a start-up code.
// Called by the start-up while no other process can attach; no lock is taken.
#pragma once
#include <cstdint>
#include <cstdio>
#include "runtime/infopool.h"

constexpr const char* HUB_CONFIG_FILE = "HUB.CFG";
constexpr const char* ALIAS_CONFIG_FILE = "RESALIAS.CFG";
constexpr const char* NETWORK_CONFIG_FILE = "LAN.CFG";

constexpr uint32_t HUB_CONFIG_OFFSET = 101;

// Start-up codes of the files.
constexpr uint32_t START_TABLE_FULL = 65;
constexpr uint32_t START_NO_MEMORY = 68;
constexpr uint32_t START_ALIAS_FILE_BAD = 79;
constexpr uint32_t START_FIELD_AT_END = 82;
constexpr uint32_t START_NETWORK_READ_ERROR = 83;
constexpr uint32_t START_NETWORK_FILE_MISSING = 84;
constexpr uint32_t START_FILE_FORMAT = 85;
constexpr uint32_t START_HUB_FILE_SHORT = 87;
constexpr uint32_t START_HUB_FILE_MISSING = 88;
constexpr uint32_t START_HUB_FILE_SEEK = 89;

// The request-block level of a platform digit of LAN.CFG (0 for an unknown digit).
uint16_t platformLevel(char digit);

// A file of the current directory, its name compared without regard to case; null when
// there is none.
FILE* openConfigFile(const char* name);

uint32_t ReadHubConfig(InfoPool* pool);
uint32_t ReadAliasConfig(InfoPool* pool);
uint32_t ReadNetworkConfig(InfoPool* pool);
// Gives every alias entry the workstation and platform of the first server of its name.
void LinkAliases(InfoPool* pool);
