// Searches of the InfoPool's server and alias tables, shared by the runtime library and the
// supervisor: a resumable scan from an index the caller keeps, and names compared byte for
// byte with '#' in the table's name matching any character. No lock is taken.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "orv/pool.h"
#include "runtime/infopool.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_LOOKUPS_API ORV_EXPORT
#else
#define ORV_LOOKUPS_API
#endif

// Results: found exactly, found through a '#' in the table's name, not found.
constexpr uint16_t LOOKUP_EXACT = ORV_LOOKUP_EXACT;
constexpr uint16_t LOOKUP_PATTERN = ORV_LOOKUP_PATTERN;
constexpr uint16_t LOOKUP_SEVERAL = ORV_LOOKUP_SEVERAL;  // FINDRESOURCE only
constexpr uint16_t LOOKUP_NOT_FOUND = ORV_LOOKUP_NOT_FOUND;
// Index left by FINDSRV when the scan met no free entry.
constexpr int16_t LOOKUP_END = ORV_LOOKUP_END;

// Name field of a ServerEntry that FINDSRV compares.
constexpr uint16_t LOOKUP_BY_NAME = ORV_LOOKUP_BY_NAME;
constexpr uint16_t LOOKUP_BY_TARGET = ORV_LOOKUP_BY_TARGET;
constexpr uint16_t LOOKUP_BY_PROGRAM = ORV_LOOKUP_BY_PROGRAM;

// The pool these calls search: set when the process attaches, null before (every search
// then finds nothing).
ORV_LOOKUPS_API void lookupsUsePool(InfoPool* pool);

// MOREGENERAL, FINDSRV, SEARCHLTABLE, WHILE_SEARCHLTABLE, FINDRESOURCE, FINDPID, FINDRAS and
// FINDALIAS are declared in orv/pool.h.

// True for a name of 8 blanks or 8 zero bytes: no name given.
ORV_LOOKUPS_API bool isBlankName(const char* name);

// True when name is served on workstationId by a process other than processId: the entries
// that hold the name exactly judge; those that match it only through a '#' judge when no
// exact one is served. A name the process serves itself, or that nobody serves, is false.
ORV_LOOKUPS_API bool servedByAnotherProcess(const char* name, const char* workstationId,
                                            uint32_t processId);
