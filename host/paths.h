// The system's Windows paths ("C:\X\Y.DAT", "x\y", "\X") turned into Linux paths, the one
// place where that happens. A drive letter names a configured directory (ORV_DRIVE_C and so
// on; without any, C: is $ORV_HOME or the directory the process started in); '\' and '/'
// both separate; "." and ".." are resolved by name and may never climb above a drive's
// directory; each existing name is found without regard to case. Every process keeps a
// current drive and a current directory per drive, as Win32 does; it starts on the drive
// that holds its working directory, else at the top of C:. Thread-safe.
#pragma once
#include <cstdint>
#include <string>
#include "host/export.h"

constexpr uint32_t HOST_MAX_PATH = 260;  // with the terminator, as Win32's MAX_PATH
constexpr uint32_t HOST_MAX_NAME = 255;  // one component

// Flags of hostPathToLinux.
constexpr uint32_t HOST_PATH_PATTERN = 0x1;  // '*' and '?' allowed in the last component

// Turns a Windows path into the Linux path of the same file. The file need not exist: the
// names that exist are taken in their own case, the rest as given. *parentMissing (when
// given) tells that a directory on the way does not exist, so that a missing file can be
// told apart (2) from a missing path (3). *windowsFull (when given) receives the full
// Windows form ("C:\X\Y.DAT", names as given).
// Errors: 87 a null path; 3 an empty one, a network path, an unconfigured drive, a
// directory on the way that is a file; 206 a path of HOST_MAX_PATH or more characters or a
// component over HOST_MAX_NAME; 123 a character Windows refuses in a name; 5 a path that
// climbs above its drive's directory.
ORV_EXPORT uint32_t hostPathToLinux(const char* windowsPath, std::string* linuxPath,
                                    uint32_t flags = 0, bool* parentMissing = nullptr,
                                    std::string* windowsFull = nullptr);
// The Windows form of a Linux path that lies on a drive ("C:\DATA\X"); 3 when it lies on none.
ORV_EXPORT uint32_t hostPathFromLinux(const char* linuxPath, std::string* windowsPath);

// Drives: 'A' to 'Z' (either case). Sets one drive of the table read from the environment
// at first use, with its current directory at its top; a null directory removes the drive.
// 15 for a bad letter.
ORV_EXPORT uint32_t hostSetDriveRoot(char drive, const char* directory);
// The directory of a configured drive; false when the drive is not configured.
ORV_EXPORT bool hostDriveRoot(char drive, std::string* directory);
// Bit 0 drive A, bit 25 drive Z: the configured drives.
ORV_EXPORT uint32_t hostDriveMap();

// The current drive ('C'); 0 when no drive is configured.
ORV_EXPORT char hostCurrentDrive();
// Makes a configured drive current, and its current directory the process's. 15 otherwise.
ORV_EXPORT uint32_t hostSetCurrentDrive(char drive);
// The current directory of a drive (0 the current drive) in Windows form: "C:\WORK\data".
// 15 for a drive that is not configured.
ORV_EXPORT uint32_t hostCurrentDir(char drive, std::string* windowsDir);
// Makes a directory current on its drive (and that drive current, as Win32 does); the
// process's working directory follows. Errors as hostPathToLinux, 2 when it does not exist,
// 267 when it is not a directory.
ORV_EXPORT uint32_t hostSetCurrentDir(const char* windowsPath);

// Windows name matching: '*' any run, '?' any one character, without regard to case;
// "*.*" matches every name.
ORV_EXPORT bool hostNameMatches(const char* pattern, const char* name);
