// The process's registration table (600 ZTableEntry, private to the process) that the 'Z'
// functions and the resource notices keep, and the matching of queued blocks against a
// resource key that the dispatcher thread and the waits share. The table calls take the
// registration-table mutex themselves; the key match takes no lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "runtime/codes.h"
#include "runtime/cprb.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_REGISTRATIONS_API ORV_EXPORT
#else
#define ORV_REGISTRATIONS_API
#endif

constexpr uint32_t REGISTRATION_ENTRIES = 600;
constexpr uint8_t LEVEL_CLEAR = 255;

// One registration or notice of another resource. The data address is private memory.
#pragma pack(push, 1)
struct ZTableEntry {
  uint8_t inUse;
  uint8_t pending;  // carries a notice not yet taken by a wait
  uint8_t level;    // 0 to 127
  char name[8];     // may contain '#'
  char eventId[2];  // "PC": the plain registration
  char workstationId[2];
  uint16_t dataLength;
  uint8_t* data;
};
#pragma pack(pop)
static_assert(offsetof(ZTableEntry, pending) == 1);
static_assert(offsetof(ZTableEntry, level) == 2);
static_assert(offsetof(ZTableEntry, name) == 3);
static_assert(offsetof(ZTableEntry, eventId) == 11);
static_assert(offsetof(ZTableEntry, workstationId) == 13);
static_assert(offsetof(ZTableEntry, dataLength) == 15);
static_assert(offsetof(ZTableEntry, data) == 17);

// A 2-character function code and an 8-character resource name; '#' is a wildcard.
struct ResourceKey {
  FunctionCode code;
  char name[8];
};

// Key match modes: 0 the waits' queue scans, 1 the dispatcher's coalescing and cancels.
constexpr uint32_t KEY_MATCH_WAIT = 0;
constexpr uint32_t KEY_MATCH_DISPATCH = 1;

// The table.
ORV_REGISTRATIONS_API ZTableEntry* registrationTable();
ORV_REGISTRATIONS_API uint32_t registrationUsedEntries();
// Frees every entry (first attach only).
ORV_REGISTRATIONS_API void registrationClear();

// The level rule: may level n replace an entry's level o.
ORV_REGISTRATIONS_API bool registrationLevelAccepted(int16_t newLevel, int16_t entryLevel);

// 0 match, 1 no match. workstation (two characters, two zero bytes: any/resolve) may be
// rewritten in mode 1, and key too (an alias resolves to its target).
ORV_REGISTRATIONS_API uint32_t keyMatch(uint32_t mode, ResourceKey* key, char* workstation,
                                        const CprbImage& block);

// Table apply: 0, 0x01000C04 (no '#' in a name not from a notice, level refused) or "P8".
// pair1 and pair2 replace the first '#' and the three characters after it.
ORV_REGISTRATIONS_API ReturnCode registrationApply(bool add, uint8_t level, const char* pair1,
                                                   const char* pair2, const char* name,
                                                   const char* workstation, const char* eventId,
                                                   bool fromNotice);
// Notice apply for a block whose request data is at data: 0, 1 (no memory) or "P8".
ORV_REGISTRATIONS_API ReturnCode registrationNotice(bool add, const CprbImage& block,
                                                    const uint8_t* data);
ORV_REGISTRATIONS_API void registrationClearWorkstation(const char* workstation);
ORV_REGISTRATIONS_API void registrationClearResource(const char* workstation, const char* name);

// Takes a pending notice: matching (key in/out, "PC" and "CP" counting as one code) or any.
// 0 with the data address and length, 1 none. The pending byte stays as it is.
ORV_REGISTRATIONS_API uint32_t registrationTakePending(ResourceKey* key, bool any,
                                                       uint8_t** data, uint16_t* length);
