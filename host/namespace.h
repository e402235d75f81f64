// A workstation's namespace: its run directory, the control file that holds the process
// table and the object table, and the election of the process that initialises it.
// hostAttach is called by every host call that needs the namespace; it is idempotent and
// thread-safe. The first process of a namespace that no live process holds wipes the run
// directory and initialises the control file; every later one finds it.
#pragma once
#include <cstdint>
#include <string>
#include "host/export.h"

// Run directory: $ORV_RUNDIR, else /dev/shm/orv-$ORV_NS ($ORV_NS defaults to "default").
ORV_EXPORT std::string hostRunDirectory();
// Workstation directory: $ORV_HOME, else the current directory at the first call.
ORV_EXPORT std::string hostHomeDirectory();
// The same once hostHomeDirectory has been asked, else nullptr; safe in a signal handler.
ORV_EXPORT const char* hostHomeDirectoryIfKnown();

// Joins the namespace and claims a process slot. Returns 0 or a Win32 error number: 5 when
// the run directory is not a directory of this user (a symlink, a file, another owner's),
// 1306 when the namespace's control file has another layout (it is left as it is), 6 once
// the process has left the namespace at its end.
ORV_EXPORT uint32_t hostAttach();
// True once this process holds a slot in its namespace.
ORV_EXPORT bool hostAttached();
// Leaves the namespace: releases every object this process holds and frees its slot.
// Called at normal end by an exit handler; safe to call more than once.
ORV_EXPORT void hostDetach();

// Leaves the namespace (hostDetach) and, when no other live process holds it, empties its
// run directory: objects left by processes that ended without detaching go, and the
// control file last. For a process that ends the workstation (the loader). True when it
// was emptied. An attach that meets the emptying waits for its end and starts afresh.
ORV_EXPORT bool hostDetachAndRemoveNamespace();

// The path of a file inside the run directory.
ORV_EXPORT std::string hostRunPath(const char* name);
