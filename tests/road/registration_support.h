// The index of a name's entry for one workstation in this process's registration table, or -1.
#pragma once
#include <cstring>

#include "runtime/registrations.h"

inline int registrationIndexOf(const char* name, const char* workstation) {
  ZTableEntry* table = registrationTable();
  for (uint32_t i = 0; i < REGISTRATION_ENTRIES; ++i)
    if (table[i].inUse && memcmp(table[i].name, name, 8) == 0 &&
        memcmp(table[i].workstationId, workstation, 2) == 0)
      return int(i);
  return -1;
}
