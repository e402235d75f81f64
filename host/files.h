// Files for the TOPA file calls: a handle is the descriptor number; only handles opened here
// (and 0 to 2, the standard ones, which cannot be closed) are accepted, so no call reaches a
// descriptor of the platform itself. Opens keep Win32 share modes across processes with OFD
// locks on bytes far beyond any file's end: an open that Windows would refuse gives 32, and
// so does a delete of a file that is open anywhere. Paths are Linux paths (host/paths.h
// makes them). Every call returns a Win32 error number, 0 on success.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>
#include "host/export.h"

constexpr uint32_t HOST_ACCESS_READ = 0x1;
constexpr uint32_t HOST_ACCESS_WRITE = 0x2;
constexpr uint32_t HOST_SHARE_READ = 0x1;
constexpr uint32_t HOST_SHARE_WRITE = 0x2;

enum HostDisposition : uint32_t {
  HOST_OPEN_EXISTING = 1,
  HOST_CREATE_NEW = 2,      // 80 when it exists
  HOST_CREATE_ALWAYS = 3,   // an existing file is emptied
  HOST_OPEN_ALWAYS = 4,
};

// Attributes as Win32 reports them.
constexpr uint32_t HOST_ATTR_READONLY = 0x01;
constexpr uint32_t HOST_ATTR_HIDDEN = 0x02;  // a name that begins with '.'
constexpr uint32_t HOST_ATTR_DIRECTORY = 0x10;
constexpr uint32_t HOST_ATTR_ARCHIVE = 0x20;  // every other file

struct HostOpenMode {
  uint32_t access = HOST_ACCESS_READ;
  uint32_t share = HOST_SHARE_READ | HOST_SHARE_WRITE;
  HostDisposition disposition = HOST_OPEN_EXISTING;
  bool writeThrough = false;
  bool readOnly = false;  // a created file gets the read-only attribute
};

// *existed: the file was there before (false when this open created it). A directory gives 5.
ORV_EXPORT uint32_t hostFileOpen(const char* linuxPath, const HostOpenMode& mode, int* handle,
                                 bool* existed);
ORV_EXPORT uint32_t hostFileClose(int handle);
// A read returns what is there (0 bytes at the end); a serial port waits as its time-outs say.
ORV_EXPORT uint32_t hostFileRead(int handle, void* buffer, uint32_t length, uint32_t* done);
ORV_EXPORT uint32_t hostFileWrite(int handle, const void* buffer, uint32_t length, uint32_t* done);
// method 0 start, 1 current, 2 end; a position before the start gives 131.
ORV_EXPORT uint32_t hostFileSeek(int handle, int64_t distance, uint32_t method, uint64_t* position);
// Sets the end of file; the position is left where it was.
ORV_EXPORT uint32_t hostFileSetSize(int handle, uint64_t size);
ORV_EXPORT uint32_t hostFileFlush(int handle);

struct HostFileStatus {
  time_t created = 0;  // the birth time where the file system keeps one, else the last write
  time_t accessed = 0;
  time_t written = 0;
  uint64_t size = 0;
  uint32_t attributes = 0;
};
ORV_EXPORT uint32_t hostFileStatus(int handle, HostFileStatus* status);
ORV_EXPORT uint32_t hostPathStatus(const char* linuxPath, HostFileStatus* status);
// Sets the last access and last write times; a time of -1 is left as it is.
ORV_EXPORT uint32_t hostFileSetTimes(int handle, time_t accessed, time_t written);

// A directory gives 5, a file open anywhere 32.
ORV_EXPORT uint32_t hostFileDelete(const char* linuxPath);
// Copies data, permissions and times, with the share modes of a Win32 copy (the source
// shared for reading only, the target not shared). Without replace an existing target gives 80.
ORV_EXPORT uint32_t hostFileCopy(const char* source, const char* target, bool replace);
ORV_EXPORT uint32_t hostCreateDirectory(const char* linuxPath);

// The names of a directory (without "." and ".."), sorted without regard to case.
ORV_EXPORT uint32_t hostListDirectory(const char* linuxPath, std::vector<std::string>* names);

struct HostDiskSpace {
  uint64_t unitBytes = 0;
  uint64_t totalUnits = 0;
  uint64_t freeUnits = 0;
};
ORV_EXPORT uint32_t hostDiskSpace(const char* linuxPath, HostDiskSpace* space);

// Raises the process's limit of open files to at least count (up to the hard limit); false
// when the limit stays below count.
ORV_EXPORT bool hostSetMaxFiles(uint32_t count);

// For host/serial.cpp: enters a serial port's descriptor in the handle table.
void hostFileAdoptSerial(int fd);
