// The service manager, systemd, reached through its own D-Bus interface with sd-bus: the one
// place that speaks to it. The bus is the system bus, or the one $DBUS_SYSTEM_BUS_ADDRESS
// names. Every call returns 0 or a Win32 error number (5 for a refusal of the manager) and
// leaves that number as the thread's last error, so a caller can report it as it failed.
// Unit files are written to $ORV_UNIT_DIR, by default /etc/systemd/system.
#pragma once
#include <cstdint>
#include "host/export.h"

struct HostUnitStatus {
  bool exists;             // its unit file is known to the manager ("LoadState" not "not-found")
  char activeState[24];    // "ActiveState": "inactive", "activating", "active", "deactivating", ...
  char freezerState[24];   // "FreezerState": "running", "freezing", "frozen", "thawing" ("" if none)
  bool jobPending;         // a start or stop job of the unit waits or runs
  bool mainProcessIsSelf;  // this process is the unit's main process
};

// The unit's status. A unit the manager does not know gives exists false, and 0.
ORV_EXPORT uint32_t hostUnitStatus(const char* unit, HostUnitStatus* status);
// Writes the unit file (never over an existing one: 80), syncs it and its directory, makes
// the manager reload and enables the unit. A failed reload or enable removes the file again.
ORV_EXPORT uint32_t hostUnitInstall(const char* unit, const char* text);
// Queues the unit's stop ("replace").
ORV_EXPORT uint32_t hostUnitStop(const char* unit);
// Disables the unit, deletes its unit file and makes the manager reload.
ORV_EXPORT uint32_t hostUnitRemove(const char* unit);
// Tells the manager of this service's state ("READY=1", "STOPPING=1"); 0 also when no
// manager waits for it.
ORV_EXPORT uint32_t hostServiceNotify(const char* state);

// The manager's end of the notification socket, for a stand-in of the manager: a datagram
// socket bound at path (an existing file there is refused, 80).
ORV_EXPORT uint32_t hostNotifySocketOpen(const char* path, int* fd);
// One notification, up to size - 1 bytes and terminated; 258 when none waits.
ORV_EXPORT uint32_t hostNotifySocketRead(int fd, char* text, uint32_t size);
ORV_EXPORT void hostNotifySocketClose(int fd);
