// The loader record "ORVLOADER_SHARED_MEM" that the outside loader creates for the programs
// it starts; the start-up result a program hands to it is LoaderMessage (orv/messages.h).
// Byte layouts are fixed: the loader and every program read the same record. Event handles
// are the loader's.
#pragma once
#include <cstddef>
#include <cstdint>
#include "orv/messages.h"

constexpr const char* LOADER_RECORD_NAME = "ORVLOADER_SHARED_MEM";

constexpr uint16_t LOADER_KIND_LOADED = ORV_LOADER_KIND_LOADED;
constexpr uint16_t LOADER_KIND_FAILED = ORV_LOADER_KIND_FAILED;

constexpr uint32_t LOADER_TEXT_SIZE = 256;  // 255 characters and the terminator

#pragma pack(push, 1)
struct LoaderRecord {
  uint8_t reserved[8];
  uint32_t loaderProcessId;  // the loader's platform process id
  uint32_t postEvent;        // set by a program after writing a result or a text
  uint32_t takenEvent;       // set by the loader when it has taken a text
  uint32_t decisionEvent;    // set by the loader when it has decided a start-up
  uint32_t result;           // start-up code
  uint16_t kind;             // LOADER_KIND_LOADED or LOADER_KIND_FAILED
  char text[LOADER_TEXT_SIZE];
  char environment[];        // NAME=VALUE strings, each zero-terminated, ended by ""
};
#pragma pack(pop)

static_assert(sizeof(LoaderRecord) == 286);
static_assert(offsetof(LoaderRecord, reserved) == 0);
static_assert(offsetof(LoaderRecord, loaderProcessId) == 8);
static_assert(offsetof(LoaderRecord, postEvent) == 12);
static_assert(offsetof(LoaderRecord, takenEvent) == 16);
static_assert(offsetof(LoaderRecord, decisionEvent) == 20);
static_assert(offsetof(LoaderRecord, result) == 24);
static_assert(offsetof(LoaderRecord, kind) == 28);
static_assert(offsetof(LoaderRecord, text) == 30);
static_assert(offsetof(LoaderRecord, environment) == 286);

