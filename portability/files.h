// Files, directories, search and serial device control of ORVMAP: the TOPA calls on the
// host's files (host/files.h) through the one path module (host/paths.h), each letting its
// own list of error numbers through and giving its fixed number for every other. Names are
// the system's Windows paths; "COM1" to "COM9" (also "COMn:" and "\\.\COMn") open serial
// ports, "NUL" the null device. Every call returns a TOPA error number, 0 on success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include "host/export.h"

typedef uint32_t HFILE;
typedef uint32_t HDIR;

constexpr HDIR HDIR_SYSTEM = 1;
constexpr HDIR HDIR_CREATE = 0xFFFFFFFF;

// Open flags.
constexpr uint32_t OPEN_ACTION_FAIL_IF_EXISTS = 0x00;
constexpr uint32_t OPEN_ACTION_OPEN_IF_EXISTS = 0x01;
constexpr uint32_t OPEN_ACTION_REPLACE_IF_EXISTS = 0x02;
constexpr uint32_t OPEN_ACTION_CREATE_IF_NEW = 0x10;
// Open mode.
constexpr uint32_t OPEN_ACCESS_READONLY = 0x0000;
constexpr uint32_t OPEN_ACCESS_WRITEONLY = 0x0001;
constexpr uint32_t OPEN_ACCESS_READWRITE = 0x0002;
constexpr uint32_t OPEN_SHARE_DENYREADWRITE = 0x0010;
constexpr uint32_t OPEN_SHARE_DENYWRITE = 0x0020;
constexpr uint32_t OPEN_SHARE_DENYREAD = 0x0030;
constexpr uint32_t OPEN_SHARE_DENYNONE = 0x0040;
constexpr uint32_t OPEN_FLAGS_SEQUENTIAL = 0x0100;
constexpr uint32_t OPEN_FLAGS_RANDOM = 0x0200;
constexpr uint32_t OPEN_FLAGS_WRITE_THROUGH = 0x4000;
// Actions reported.
constexpr uint32_t FILE_EXISTED = 1;
constexpr uint32_t FILE_CREATED = 2;
constexpr uint32_t FILE_TRUNCATED = 3;

// Attributes.
constexpr uint32_t FILE_NORMAL = 0x00;
constexpr uint32_t FILE_READONLY = 0x01;
constexpr uint32_t FILE_HIDDEN = 0x02;
constexpr uint32_t FILE_SYSTEM = 0x04;
constexpr uint32_t FILE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ARCHIVED = 0x20;
constexpr uint32_t FILE_TEMPORARY = 0x100;

// DosCopy options.
constexpr uint32_t DCPY_EXISTING = 0x1;
constexpr uint32_t DCPY_APPEND = 0x2;

#pragma pack(push, 1)
// DosQueryFileInfo and DosSetFileInfo, level 1. Dates and times in the DOS packing.
struct FileStatusRecord {
  uint16_t creationDate;
  uint16_t creationTime;
  uint16_t lastAccessDate;
  uint16_t lastAccessTime;
  uint16_t lastWriteDate;
  uint16_t lastWriteTime;
  uint32_t fileSize;
  uint32_t allocatedSize;
  uint32_t attributes;
};

// One entry of DosFindFirst and DosFindNext; date and time fields use their low 16 bits.
struct FileFindRecord {
  uint32_t nextEntryOffset;  // always 0
  uint32_t creationDate;
  uint32_t creationTime;
  uint32_t lastAccessDate;
  uint32_t lastAccessTime;
  uint32_t lastWriteDate;
  uint32_t lastWriteTime;
  uint32_t fileSize;
  uint32_t allocatedSize;
  uint32_t attributes;
  uint8_t nameLength;
  char name[257];
};

// DosDevIOCtl serial function 0x53.
struct SerialControlRecord {
  uint16_t writeTimeout;  // hundredths of a second
  uint16_t readTimeout;
  uint8_t handshakeFlags;
  uint8_t flowReplacementFlags;
  uint8_t timeoutFlags;
  uint8_t errorReplacementChar;
  uint8_t breakReplacementChar;
  uint8_t xonChar;
  uint8_t xoffChar;
};
#pragma pack(pop)

// DosQueryFSInfo level 1, in its natural 20-byte layout.
struct DriveAllocationRecord {
  uint32_t fileSystemId;  // 0
  uint32_t sectorsPerUnit;
  uint32_t totalUnits;
  uint32_t freeUnits;
  uint16_t bytesPerSector;
  uint16_t reserved;
};

static_assert(sizeof(FileStatusRecord) == 24);
static_assert(offsetof(FileStatusRecord, lastWriteTime) == 10);
static_assert(offsetof(FileStatusRecord, fileSize) == 12);
static_assert(offsetof(FileStatusRecord, attributes) == 20);
static_assert(sizeof(FileFindRecord) == 298);
static_assert(offsetof(FileFindRecord, creationDate) == 4);
static_assert(offsetof(FileFindRecord, lastWriteDate) == 20);
static_assert(offsetof(FileFindRecord, fileSize) == 28);
static_assert(offsetof(FileFindRecord, attributes) == 36);
static_assert(offsetof(FileFindRecord, nameLength) == 40);
static_assert(offsetof(FileFindRecord, name) == 41);
static_assert(sizeof(SerialControlRecord) == 11);
static_assert(offsetof(SerialControlRecord, handshakeFlags) == 4);
static_assert(offsetof(SerialControlRecord, timeoutFlags) == 6);
static_assert(offsetof(SerialControlRecord, xoffChar) == 10);
static_assert(sizeof(DriveAllocationRecord) == 20);
static_assert(offsetof(DriveAllocationRecord, bytesPerSector) == 16);

// Serial device control.
constexpr uint32_t IOCTL_ASYNC = 1;
constexpr uint32_t ASYNC_SETBAUDRATE = 0x41;
constexpr uint32_t ASYNC_SETLINECTRL = 0x42;
constexpr uint32_t ASYNC_SETDCBINFO = 0x53;
constexpr uint32_t ASYNC_GETMODEMINPUT = 0x67;

// DOS packing of a local time; a time outside 1980 to 2107 gives date 33 and time 0.
ORV_EXPORT void dosDateTime(time_t when, uint16_t* date, uint16_t* time);
// The local time of a DOS date and time; -1 for a date that does not exist.
ORV_EXPORT time_t dosTimeOf(uint16_t date, uint16_t time);

extern "C" {
// Opens a file or port: open flags 0x01, 0x10, 0x11, 0x12 or 0x13; the initial size applies to
// a file that is created or replaced, not read-only. *action: 1 existed, 2 created, 3 replaced.
ORV_EXPORT uint32_t DosOpen(const char* name, HFILE* handle, uint32_t* action, uint32_t initialSize,
                            uint32_t attributes, uint32_t openFlags, uint32_t openMode,
                            void* extendedAttributes);
ORV_EXPORT uint32_t DosClose(HFILE handle);
// A length above 0x7FFFFFFF gives 87.
ORV_EXPORT uint32_t DosRead(HFILE handle, void* buffer, uint32_t length, uint32_t* done);
ORV_EXPORT uint32_t DosWrite(HFILE handle, const void* buffer, uint32_t length, uint32_t* done);
ORV_EXPORT uint32_t DosSetFilePtr(HFILE handle, int32_t distance, uint32_t method, uint32_t* position);
ORV_EXPORT uint32_t DosSetFileSize(HFILE handle, uint32_t size);
ORV_EXPORT uint32_t DosResetBuffer(HFILE handle);
ORV_EXPORT uint32_t DosQueryFileInfo(HFILE handle, uint32_t level, void* record, uint32_t length);
// A record shorter than 24 bytes gives 87; a date and time of 0 leave that time alone.
ORV_EXPORT uint32_t DosSetFileInfo(HFILE handle, uint32_t level, const void* record, uint32_t length);
ORV_EXPORT uint32_t DosDelete(const char* name);
ORV_EXPORT uint32_t DosCopy(const char* source, const char* target, uint32_t options);
ORV_EXPORT uint32_t DosCreateDir(const char* path, void* extendedAttributes);
ORV_EXPORT uint32_t DosSetCurrentDir(const char* path);
ORV_EXPORT uint32_t DosSetDefaultDisk(uint32_t drive);
ORV_EXPORT uint32_t DosQueryCurrentDisk(uint32_t* drive, uint32_t* driveMap);
// *length: in the buffer's size, out the path's length (111 when it does not fit).
ORV_EXPORT uint32_t DosQueryCurrentDir(uint32_t drive, char* buffer, uint32_t* length);
ORV_EXPORT uint32_t DosQueryFSInfo(uint32_t drive, uint32_t level, void* buffer, uint32_t length);
// One entry per call, in the order of a directory listing without regard to case.
ORV_EXPORT uint32_t DosFindFirst(const char* pattern, HDIR* handle, uint32_t attribute, void* buffer,
                                 uint32_t length, uint32_t* count, uint32_t level);
ORV_EXPORT uint32_t DosFindNext(HDIR handle, void* buffer, uint32_t length, uint32_t* count);
ORV_EXPORT uint32_t DosFindClose(HDIR handle);
ORV_EXPORT uint32_t DosSetMaxFH(uint32_t count);
ORV_EXPORT uint32_t DosScanEnv(const char* name, const char** value);
// Flags: 0x1 the current directory first, 0x2 path names an environment variable holding the
// list of directories (separated by ';'). The full Windows name goes to the buffer.
ORV_EXPORT uint32_t DosSearchPath(uint32_t flags, const char* path, const char* file, char* buffer,
                                  uint32_t length);
ORV_EXPORT uint32_t DosDevIOCtl(HFILE handle, uint32_t category, uint32_t function, void* parameters,
                                uint32_t parameterMax, uint32_t* parameterLength, void* data,
                                uint32_t dataMax, uint32_t* dataLength);
}
