// Plain files for servers that keep their own data files: open with a share mode, positioned
// reads and writes, data sync, size, directories. Every call returns a Win32 error number (0 on
// success). Callers reach these through a HostFileMethods table, so a test can put a layer of
// its own in between that fails or drops a chosen write.
#pragma once
#include <cstdint>
#include "host/export.h"

enum HostFileFlags : uint32_t {
  HOST_FILE_READ_ONLY = 0x01,     // else read and write
  HOST_FILE_CREATE = 0x02,        // create or truncate; the file is 0600 and its directory synced
  HOST_FILE_WRITE_THROUGH = 0x04, // every write reaches the disk before it returns (O_DSYNC)
  HOST_FILE_DENY_WRITE = 0x08,    // others may read, none may write beside us (error 32)
};

struct HostFileMethods {
  uint32_t (*open)(const char* path, uint32_t flags, int* handle);
  // Short counts are results, not errors: *done says how much moved.
  uint32_t (*readAt)(int handle, void* buffer, uint32_t size, uint64_t offset, uint32_t* done);
  uint32_t (*writeAt)(int handle, const void* buffer, uint32_t size, uint64_t offset,
                      uint32_t* done);
  uint32_t (*sync)(int handle);  // fdatasync
  uint32_t (*size)(int handle, uint64_t* size);
  uint32_t (*truncate)(int handle, uint64_t size);
  uint32_t (*close)(int handle);
  // 0 when path is a directory; 2 or 3 when it is missing.
  uint32_t (*isDirectory)(const char* path);
  // Makes one directory level (0700); 183 when it exists.
  uint32_t (*makeDirectory)(const char* path);
  // Deletes a closed file; 2 when it is missing.
  uint32_t (*remove)(const char* path);
  // Room on the disk for size bytes at offset, the file's size unchanged (a full disk fails
  // here, before the bytes are written); 0 where the file system cannot tell. May be null.
  uint32_t (*reserve)(int handle, uint64_t offset, uint64_t size);
};

// The table over the real files.
ORV_EXPORT const HostFileMethods* hostFiles();

// Puts the file from in place of the file to (which may exist) in one step, then syncs the
// directory of to, so that the new name lasts.
ORV_EXPORT uint32_t hostReplaceFile(const char* from, const char* to);
// Gives the file from the name to, which must not exist (80 when anything of that name is
// there, checked by the kernel in the same step), then syncs the directory of to.
ORV_EXPORT uint32_t hostRenameNoReplace(const char* from, const char* to);
// Removes a file and syncs its directory; 2 when it is not there.
ORV_EXPORT uint32_t hostRemoveFile(const char* path);
