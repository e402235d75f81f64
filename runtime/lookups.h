// Searches of the InfoPool's server and alias tables, shared by the runtime library and the
// supervisor: a resumable scan from an index the caller keeps, and names compared byte for
// byte with '#' in the table's name matching any character. No lock is taken.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "runtime/infopool.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_LOOKUPS_API ORV_EXPORT
#else
#define ORV_LOOKUPS_API
#endif

// Results: found exactly, found through a '#' in the table's name, not found.
constexpr uint16_t LOOKUP_EXACT = 0;
constexpr uint16_t LOOKUP_PATTERN = 1;
constexpr uint16_t LOOKUP_SEVERAL = 2;  // FINDRESOURCE only
constexpr uint16_t LOOKUP_NOT_FOUND = 0xFFFF;
// Index left by FINDSRV when the scan met no free entry.
constexpr int16_t LOOKUP_END = -2;

// Name field of a ServerEntry that FINDSRV compares.
constexpr uint16_t LOOKUP_BY_NAME = 1;
constexpr uint16_t LOOKUP_BY_TARGET = 2;
constexpr uint16_t LOOKUP_BY_PROGRAM = 3;

// The pool these calls search: set when the process attaches, null before (every search
// then finds nothing).
ORV_LOOKUPS_API void lookupsUsePool(InfoPool* pool);

// Names are 8 characters and workstation ids 2, neither terminated. An index outside the
// table is never read: it ends the search with nothing found.
extern "C" {
ORV_LOOKUPS_API uint16_t MOREGENERAL(const char* name, const char* tableName, uint16_t length);
ORV_LOOKUPS_API uint16_t FINDSRV(const char* name, int16_t* index, uint16_t type);
ORV_LOOKUPS_API uint16_t SEARCHLTABLE(const char* name, const char* workstationId,
                                      uint16_t registeredOnly, int16_t* index, uint16_t type);
ORV_LOOKUPS_API uint16_t WHILE_SEARCHLTABLE(uint32_t processId, const char* name,
                                            const char* workstationId, uint16_t registeredOnly,
                                            int16_t* index, uint16_t type);
ORV_LOOKUPS_API uint16_t FINDRESOURCE(const char* name, const char* workstationId, int16_t* index);
ORV_LOOKUPS_API uint16_t FINDPID(const char* workstationId, uint32_t processId, int16_t* index);
ORV_LOOKUPS_API uint16_t FINDRAS(char type, int16_t* index);
ORV_LOOKUPS_API uint16_t FINDALIAS(const char* name, int16_t* index);
}

// True for a name of 8 blanks or 8 zero bytes: no name given.
ORV_LOOKUPS_API bool isBlankName(const char* name);
