// What the platform knows of a requester, read from the workstation's server table: the
// process registered under a name on this workstation, and whether an id is this
// workstation's. Kept apart from the server's own tables, whose names differ.
#pragma once
#include <cstdint>

// The process id registered as name (8 characters) on this workstation; 0 when none.
uint32_t RegisteredProcess(const char* name);
bool IsOwnWorkstation(const char* id);
// True when an entry of workstation id under name (a '#' on either side matching any
// character) is served by process: what the supervisors announced of that workstation.
bool ServedOnWorkstation(const char* name, const char* id, uint32_t process);
