// The registry stand-in: a file-backed key/value store under $ORV_HOME/registry, and for
// HKEY_CURRENT_USER the user's own store under hostUserConfigDirectory(). A key is a
// directory per path component below its root ("HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT",
// "HKEY_CURRENT_USER", "HKEY_USERS"); subkeys are written "SOFTWARE\QEX\ZAVEL\4.0"; names
// compare case-insensitively (ASCII) and keep their case. Missing keys and values give 2, as
// on Win32; an unknown root 6; an empty, ".", ".." or ".values..." component or one with '/'
// gives 87. Values are REG_SZ (1), REG_BINARY (3) or REG_DWORD (4), stored byte for byte.
#pragma once
#include <cstdint>
#include <string>
#include "host/export.h"

constexpr uint32_t HOST_REG_SZ = 1;
constexpr uint32_t HOST_REG_BINARY = 3;
constexpr uint32_t HOST_REG_DWORD = 4;

ORV_EXPORT bool hostRegKeyExists(const char* root, const char* subKey);
ORV_EXPORT uint32_t hostRegCreateKey(const char* root, const char* subKey);
// *size: in the buffer size, out the value's size; 234 (ERROR_MORE_DATA) when too small.
ORV_EXPORT uint32_t hostRegGetValue(const char* root, const char* subKey, const char* valueName,
                                    uint32_t* type, void* data, uint32_t* size);
// The key must exist (hostRegCreateKey); a nullptr or "" name is the key's default value.
ORV_EXPORT uint32_t hostRegSetValue(const char* root, const char* subKey, const char* valueName,
                                    uint32_t type, const void* data, uint32_t size);
ORV_EXPORT uint32_t hostRegDeleteValue(const char* root, const char* subKey, const char* valueName);
// A key that still has subkeys is not deleted (5), as on Win32.
ORV_EXPORT uint32_t hostRegDeleteKey(const char* root, const char* subKey);
// The name of subkey number index (0 first, in case-insensitive name order); 259 (no more
// items) past the end; 234 when size (with the NUL) is too small.
ORV_EXPORT uint32_t hostRegEnumKey(const char* root, const char* subKey, uint32_t index,
                                   char* name, uint32_t size);

// Where the user's own settings live: $XDG_CONFIG_HOME/orv, else ~/.config/orv (a relative
// XDG_CONFIG_HOME is ignored, as the XDG rules say); "" when neither can be had.
ORV_EXPORT std::string hostUserConfigDirectory();
