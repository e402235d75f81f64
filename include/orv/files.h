/* Files, directories and search of ORVMAP. Names are the system's Windows paths, turned
 * into the host's by the configured drives; "COM1" to "COM9" (also "COMn:" and "\\.\COMn")
 * open serial ports (orv/serial.h), "NUL" the null device. Every call returns a TOPA error
 * number, 0 on success. */
#ifndef ORV_FILES_H
#define ORV_FILES_H

#include "orv/abi.h"

typedef uint32_t HFILE;
typedef uint32_t HDIR;

#define HDIR_SYSTEM 1u
#define HDIR_CREATE 0xFFFFFFFFu

/* Open flags. */
#define OPEN_ACTION_FAIL_IF_EXISTS 0x00u
#define OPEN_ACTION_OPEN_IF_EXISTS 0x01u
#define OPEN_ACTION_REPLACE_IF_EXISTS 0x02u
#define OPEN_ACTION_CREATE_IF_NEW 0x10u
/* Open mode. */
#define OPEN_ACCESS_READONLY 0x0000u
#define OPEN_ACCESS_WRITEONLY 0x0001u
#define OPEN_ACCESS_READWRITE 0x0002u
#define OPEN_SHARE_DENYREADWRITE 0x0010u
#define OPEN_SHARE_DENYWRITE 0x0020u
#define OPEN_SHARE_DENYREAD 0x0030u
#define OPEN_SHARE_DENYNONE 0x0040u
#define OPEN_FLAGS_SEQUENTIAL 0x0100u
#define OPEN_FLAGS_RANDOM 0x0200u
#define OPEN_FLAGS_WRITE_THROUGH 0x4000u
/* Actions reported. */
#define FILE_EXISTED 1u
#define FILE_CREATED 2u
#define FILE_TRUNCATED 3u

/* Attributes. */
#define FILE_NORMAL 0x00u
#define FILE_READONLY 0x01u
#define FILE_HIDDEN 0x02u
#define FILE_SYSTEM 0x04u
#define FILE_DIRECTORY 0x10u
#define FILE_ARCHIVED 0x20u
#define FILE_TEMPORARY 0x100u

/* DosCopy options. */
#define DCPY_EXISTING 0x1u
#define DCPY_APPEND 0x2u

#pragma pack(push, 1)
/* DosQueryFileInfo and DosSetFileInfo, level 1. Dates and times in the DOS packing. */
typedef struct FileStatusRecord {
  uint16_t creationDate;
  uint16_t creationTime;
  uint16_t lastAccessDate;
  uint16_t lastAccessTime;
  uint16_t lastWriteDate;
  uint16_t lastWriteTime;
  uint32_t fileSize;
  uint32_t allocatedSize;
  uint32_t attributes;
} FileStatusRecord;

/* One entry of DosFindFirst and DosFindNext; date and time fields use their low 16 bits. */
typedef struct FileFindRecord {
  uint32_t nextEntryOffset; /* always 0 */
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
} FileFindRecord;
#pragma pack(pop)

/* DosQueryFSInfo level 1, in its natural 20-byte layout. */
typedef struct DriveAllocationRecord {
  uint32_t fileSystemId; /* 0 */
  uint32_t sectorsPerUnit;
  uint32_t totalUnits;
  uint32_t freeUnits;
  uint16_t bytesPerSector;
  uint16_t reserved;
} DriveAllocationRecord;

ORV_STATIC_ASSERT(sizeof(FileStatusRecord) == 24, "FileStatusRecord size");
ORV_STATIC_ASSERT(offsetof(FileStatusRecord, lastWriteTime) == 10, "FileStatusRecord lastWriteTime");
ORV_STATIC_ASSERT(offsetof(FileStatusRecord, fileSize) == 12, "FileStatusRecord fileSize");
ORV_STATIC_ASSERT(offsetof(FileStatusRecord, attributes) == 20, "FileStatusRecord attributes");
ORV_STATIC_ASSERT(sizeof(FileFindRecord) == 298, "FileFindRecord size");
ORV_STATIC_ASSERT(offsetof(FileFindRecord, creationDate) == 4, "FileFindRecord creationDate");
ORV_STATIC_ASSERT(offsetof(FileFindRecord, lastWriteDate) == 20, "FileFindRecord lastWriteDate");
ORV_STATIC_ASSERT(offsetof(FileFindRecord, fileSize) == 28, "FileFindRecord fileSize");
ORV_STATIC_ASSERT(offsetof(FileFindRecord, attributes) == 36, "FileFindRecord attributes");
ORV_STATIC_ASSERT(offsetof(FileFindRecord, nameLength) == 40, "FileFindRecord nameLength");
ORV_STATIC_ASSERT(offsetof(FileFindRecord, name) == 41, "FileFindRecord name");
ORV_STATIC_ASSERT(sizeof(DriveAllocationRecord) == 20, "DriveAllocationRecord size");
ORV_STATIC_ASSERT(offsetof(DriveAllocationRecord, bytesPerSector) == 16,
                  "DriveAllocationRecord bytesPerSector");

ORV_BEGIN_DECLS

/* ---- Files and directories ------------------------------------------------------------ */

/* Opens a file or port: open flags 0x01, 0x10, 0x11, 0x12 or 0x13; the initial size applies
 * to a file that is created or replaced, not read-only. *action: 1 existed, 2 created,
 * 3 replaced. */
ORV_API uint32_t DosOpen(const char* name, HFILE* handle, uint32_t* action, uint32_t initialSize,
                         uint32_t attributes, uint32_t openFlags, uint32_t openMode,
                         void* extendedAttributes);
ORV_API uint32_t DosClose(HFILE handle);
/* A length above 0x7FFFFFFF gives 87. */
ORV_API uint32_t DosRead(HFILE handle, void* buffer, uint32_t length, uint32_t* done);
ORV_API uint32_t DosWrite(HFILE handle, const void* buffer, uint32_t length, uint32_t* done);
ORV_API uint32_t DosSetFilePtr(HFILE handle, int32_t distance, uint32_t method, uint32_t* position);
ORV_API uint32_t DosSetFileSize(HFILE handle, uint32_t size);
ORV_API uint32_t DosResetBuffer(HFILE handle);
ORV_API uint32_t DosQueryFileInfo(HFILE handle, uint32_t level, void* record, uint32_t length);
/* A record shorter than 24 bytes gives 87; a date and time of 0 leave that time alone. */
ORV_API uint32_t DosSetFileInfo(HFILE handle, uint32_t level, const void* record, uint32_t length);
ORV_API uint32_t DosDelete(const char* name);
ORV_API uint32_t DosCopy(const char* source, const char* target, uint32_t options);
ORV_API uint32_t DosCreateDir(const char* path, void* extendedAttributes);
ORV_API uint32_t DosSetCurrentDir(const char* path);
ORV_API uint32_t DosSetDefaultDisk(uint32_t drive);
ORV_API uint32_t DosQueryCurrentDisk(uint32_t* drive, uint32_t* driveMap);
/* *length: in the buffer's size, out the path's length (111 when it does not fit). */
ORV_API uint32_t DosQueryCurrentDir(uint32_t drive, char* buffer, uint32_t* length);
ORV_API uint32_t DosQueryFSInfo(uint32_t drive, uint32_t level, void* buffer, uint32_t length);
ORV_API uint32_t DosSetMaxFH(uint32_t count);

/* ---- Search --------------------------------------------------------------------------- */

/* One entry per call, in the order of a directory listing without regard to case. */
ORV_API uint32_t DosFindFirst(const char* pattern, HDIR* handle, uint32_t attribute, void* buffer,
                              uint32_t length, uint32_t* count, uint32_t level);
ORV_API uint32_t DosFindNext(HDIR handle, void* buffer, uint32_t length, uint32_t* count);
ORV_API uint32_t DosFindClose(HDIR handle);
ORV_API uint32_t DosScanEnv(const char* name, const char** value);
/* Flags: 0x1 the current directory first, 0x2 path names an environment variable holding
 * the list of directories (separated by ';'). The full Windows name goes to the buffer. */
ORV_API uint32_t DosSearchPath(uint32_t flags, const char* path, const char* file, char* buffer,
                               uint32_t length);

ORV_END_DECLS

#endif
