/* Dynamic modules of ORVMAP: a module is a shared library, loaded by name, with its name and
 * procedure addresses queried. A module handle is a small number of this process; each load
 * counts, and the module goes with its last free. */
#ifndef ORV_MODULES_H
#define ORV_MODULES_H

#include "orv/abi.h"

typedef uint32_t HMODULE;
typedef int (*PFN)(void);

ORV_BEGIN_DECLS
/* On failure the module name goes to the failure buffer (cut to its length, terminated).
 * 2 a module not found, else the errors the system lets through or 95. */
ORV_API uint32_t DosLoadModule(char* failureName, uint32_t failureLength, const char* name,
                               HMODULE* handle);
ORV_API uint32_t DosFreeModule(HMODULE handle);
/* 123 and a null handle when the module is not loaded. */
ORV_API uint32_t DosQueryModuleHandle(const char* name, HMODULE* handle);
/* The full file name (handle 0: the program's own); 6 for a bad handle or a buffer too short
 * for the name and terminator. */
ORV_API uint32_t DosQueryModuleName(HMODULE handle, uint32_t length, char* buffer);
/* By name only: a shared library has no ordinals (a non-zero ordinal gives 123). */
ORV_API uint32_t DosQueryProcAddr(HMODULE handle, uint32_t ordinal, const char* name, PFN* address);
ORV_API uint32_t DosQueryProcType(HMODULE handle, uint32_t ordinal, const char* name, uint32_t* type);
ORV_END_DECLS

#endif
