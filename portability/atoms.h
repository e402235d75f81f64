// The system-wide AtomTable ("ORVATOM_SHARED_MEMORY" under "ORVATOM_ATOM_MUTEX"): names of
// shared segments and semaphores, each with a small number (the atom, 1 to 255) and a
// 32-bit value. Every call takes the atom mutex itself; callers hold no atom lock.
// The table's byte layout below is shared by every process and must not change.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr const char* ATOM_TABLE_NAME = "ORVATOM_SHARED_MEMORY";
constexpr const char* ATOM_MUTEX_NAME = "ORVATOM_ATOM_MUTEX";
constexpr const char* ATOM_NUMERIC_MUTEX_NAME = "ORVATOM_NATOM_MUTEX";
constexpr uint32_t ATOM_TABLE_SIZE = 40960;
constexpr uint16_t ATOM_STRING_MAX = 255;  // string atoms are 1 to 255
constexpr uint32_t ATOM_NAME_MAX = 127;    // longer names are cut to their first 127 characters
constexpr uint16_t ATOM_CHAIN_EMPTY = 0xFFFF;
constexpr uint32_t ATOM_FREE_END = 0xFFFFFFFF;

#pragma pack(push, 1)
struct AtomTable {
  uint16_t highWater;     // next never-used string atom; 1 when new, 0 before set-up
  uint16_t freeHead;      // first free string atom, 0xFFFF empty
  uint16_t freeTail;
  uint16_t inUse;         // string atoms in use
  uint16_t numericHighWater;  // numeric kind (no call uses it): starts at 257
  uint16_t numericFreeHead;
  uint16_t numericFreeTail;
  uint16_t numericInUse;
  uint32_t values[512];   // value of each atom; for a free atom the next free one (-1 ends)
  uint32_t numericKeys[512];
  char names[256][128];   // NUL-terminated; slot 0 unused
  uint8_t unused[ATOM_TABLE_SIZE - 4112 - 256 * 128];
};
#pragma pack(pop)

static_assert(sizeof(AtomTable) == ATOM_TABLE_SIZE);
static_assert(offsetof(AtomTable, highWater) == 0);
static_assert(offsetof(AtomTable, freeHead) == 2);
static_assert(offsetof(AtomTable, freeTail) == 4);
static_assert(offsetof(AtomTable, inUse) == 6);
static_assert(offsetof(AtomTable, numericHighWater) == 8);
static_assert(offsetof(AtomTable, numericFreeHead) == 10);
static_assert(offsetof(AtomTable, numericFreeTail) == 12);
static_assert(offsetof(AtomTable, numericInUse) == 14);
static_assert(offsetof(AtomTable, values) == 16);
static_assert(offsetof(AtomTable, numericKeys) == 2064);
static_assert(offsetof(AtomTable, names) == 4112);

// Adds a name. An existing name: with overwrite its value is replaced and its atom
// returned; without, the add fails. Returns the atom, 0 on failure (null name, exists
// without overwrite, table full). Names longer than 127 characters are cut.
uint16_t atomAdd(const char* name, uint32_t value, bool overwrite);
// Adds a semaphore's name with its handle (never 0) as value. Segments' names carry 0 and
// share the table, so a name with value 0 is never taken over: 0 is returned and *segment
// set. Any other existing name is overwritten (the caller knows it is stale).
uint16_t atomAddSemaphore(const char* name, uint32_t handle, bool* segment);
// Exact, case-sensitive lookup: the atom (0 when unknown) and its value. A name longer than
// 127 characters is looked up by its first 127, as it was stored.
uint16_t atomFind(const char* name, uint32_t* value);
// Frees an atom (its name is cleared and it joins the free chain). 0 and free atoms are
// ignored.
void atomDelete(uint16_t atom);
// Frees an atom only while it still carries value: a name another owner has taken since
// stays.
void atomDeleteIfValue(uint16_t atom, uint32_t value);
// The name of an atom in use, nullptr otherwise (for diagnostics and tests).
const char* atomName(uint16_t atom);
