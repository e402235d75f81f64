// The system-wide AtomTable ("ORVATOM_SHARED_MEMORY" under "ORVATOM_ATOM_MUTEX"): names of
// shared segments and semaphores, each with a small number (the atom, 1 to 255) and a
// 32-bit value. Every call takes the atom mutex itself; callers hold no atom lock.
#pragma once
#include <cstdint>

// Adds a name. An existing name: with overwrite its value is replaced and its atom
// returned; without, the add fails. Returns the atom, 0 on failure (null name, exists
// without overwrite, table full). Names longer than 127 characters are cut.
uint16_t atomAdd(const char* name, uint32_t value, bool overwrite);
// Exact, case-sensitive lookup: the atom (0 when unknown) and its value.
uint16_t atomFind(const char* name, uint32_t* value);
// Frees an atom (its name is cleared and it joins the free chain). 0 is ignored.
void atomDelete(uint16_t atom);
// The name of an atom in use, nullptr otherwise (for diagnostics and tests).
const char* atomName(uint16_t atom);
