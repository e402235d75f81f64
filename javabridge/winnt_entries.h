// ORVWINNT as the Java bridge reaches it: loaded by its name at the first call that needs it
// (found beside the bridge through its run path), once per process, and its four plain
// entry points looked up by name. Thread-safe.
#pragma once
#include <cstdint>

#include "orv/requests.h"

struct WinntEntries {
  uint16_t (*rmtreq)(CPRB*, RequestControl*);
  uint16_t (*srvinit)(uint32_t, uint32_t, uint32_t, const ServerNames*);
  uint16_t (*getreq)(CPRB*, WaitControl*);
  uint16_t (*rmtrply)(CPRB*, void*);
};

enum WinntLoadResult : uint32_t {
  WINNT_LOADED = 0,
  WINNT_NOT_LOADED = 107,    // "ORVWINNT" cannot be loaded
  WINNT_ENTRY_MISSING = 108, // one of the four entry points is missing
};

// The entries, loading the library at the first call; a failure is kept and given again.
WinntLoadResult winntEntries(const WinntEntries** entries);
