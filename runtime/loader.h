// The loader record "ORVLOADER_SHARED_MEM" that the outside loader creates for the programs
// it starts, and the start-up result a program hands to it. Byte layouts are fixed: the
// loader and every program read the same record. Event handles are the loader's.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr const char* LOADER_RECORD_NAME = "ORVLOADER_SHARED_MEM";

constexpr uint16_t LOADER_KIND_LOADED = 1;
constexpr uint16_t LOADER_KIND_FAILED = 2;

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

struct LoaderMessage {
  uint32_t processId;  // not read by the loader hand-over
  uint16_t kind;
  uint32_t code;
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

static_assert(sizeof(LoaderMessage) == 10);
static_assert(offsetof(LoaderMessage, processId) == 0);
static_assert(offsetof(LoaderMessage, kind) == 4);
static_assert(offsetof(LoaderMessage, code) == 6);
