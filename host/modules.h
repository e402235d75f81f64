// Modules are shared libraries loaded by name: "NAME", "NAME.DLL" or "NAME.so" is the file
// "NAME.so", looked for without regard to case in the program's own directory first, then
// where the dynamic loader looks; a name with a drive or a '\' is a Windows path (host/paths.h).
// Errors are Win32 numbers: 126 module not found, 193 a file that is no library, 127 no
// such procedure, 6 a bad module.
#pragma once
#include <cstdint>
#include <string>
#include "host/export.h"

ORV_EXPORT uint32_t hostModuleLoad(const char* name, void** module);
// A module that is already loaded, without loading it (its use lasts for the process); 126
// when it is not loaded.
ORV_EXPORT uint32_t hostModuleFind(const char* name, void** module);
ORV_EXPORT uint32_t hostModuleFree(void* module);
ORV_EXPORT uint32_t hostModuleProcedure(void* module, const char* name, void** address);
// The module's Linux file name; a null module is the program itself.
ORV_EXPORT uint32_t hostModulePath(void* module, std::string* path);
