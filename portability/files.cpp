// The TOPA file and directory calls: argument and flag translation onto host/files.h, the
// DOS packing of dates and times, and each call's error filter.
#include "portability/files.h"

#include <cctype>
#include <cstring>
#include <strings.h>
#include <string>

#include "host/errors.h"
#include "host/files.h"
#include "host/paths.h"
#include "host/serial.h"
#include "portability/errorfilter.h"

namespace {

constexpr uint32_t ERROR_INVALID_DRIVE = 15;
constexpr uint32_t ERROR_OPEN_FAILED = 110;
constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
constexpr uint32_t ERROR_INVALID_LEVEL = 124;
constexpr uint32_t ERROR_INVALID_EA_NAME = 254;
constexpr uint32_t ERROR_EAS_NOT_SUPPORTED = 282;
// Greatest byte count DosRead and DosWrite accept. A negative length turned into uint32_t has its
// top bit set, so it lies above this and is refused before the host is called.
constexpr uint32_t LENGTH_LIMIT = 0x7FFFFFFF;

// "COMn", "COMn:" or "\\.\COMn": n, else 0.
uint32_t comPortNumber(const char* name) {
  // Only the device prefix is skipped; the rest of the name must be the port and nothing else.
  // "COM12:" gives 12, while "COM1.TXT" gives 0 because text is left over, and is then opened as
  // an ordinary file.
  if (!std::strncmp(name, "\\\\.\\", 4)) name += 4;
  if (std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
      std::toupper(static_cast<unsigned char>(name[2])) != 'M')
    return 0;
  uint32_t number = 0;
  const char* p = name + 3;
  // The bound of 1000 stops a long run of digits from overflowing: "COM99999" leaves the loop at
  // 9999 and fails the range check below.
  for (; std::isdigit(static_cast<unsigned char>(*p)) && number < 1000; ++p) number = number * 10 + uint32_t(*p - '0');
  if (p == name + 3 || number == 0 || number > 255) return 0;
  if (*p == ':') ++p;
  return *p ? 0 : number;
}

// Matches the whole name without regard to case. "NUL.TXT" is therefore a file name, and "\\.\NUL"
// does not match either, since the prefix is skipped only for ports.
bool isNullDevice(const char* name) { return !strcasecmp(name, "NUL") || !strcasecmp(name, "NUL:"); }

// A missing file under a missing directory is a missing path.
uint32_t notFound(uint32_t rc, bool parentMissing) {
  return rc == HOST_ERROR_FILE_NOT_FOUND && parentMissing ? HOST_ERROR_PATH_NOT_FOUND : rc;
}

// An existing file that blocks a create-new request is reported as 110, so it has to be mapped
// before the filter. Failures outside the list become 4 here, where most other calls of this
// module fall back to 5.
uint32_t openError(uint32_t rc) {
  if (rc == HOST_ERROR_FILE_EXISTS) return ERROR_OPEN_FAILED;
  return letThrough(rc, {2, 3, 4, 5, 12, 26, 32, 36, 82, 87, 99, 108, 110, 112, 206, 231}, 4);
}

// Chooses between serial port, null device and file, and returns the host's unfiltered error;
// DosOpen passes it through openError. Device names are tested before path translation, so they
// are recognised only when they are the whole name.
uint32_t openFile(const char* name, const HostOpenMode& mode, int* fd, bool* existed) {
  if (uint32_t port = comPortNumber(name)) {
    *existed = true;
    // The open mode does not reach a port: access, sharing and disposition are ignored here.
    // Setting existed keeps DosOpen from reporting the port as created.
    return hostSerialOpen(hostSerialPortPath(port).c_str(), fd);
  }
  if (isNullDevice(name)) {
    HostOpenMode device = mode;
    // The device node is already there, so a create or create-new request must turn into a plain
    // open. The change is made on a copy because DosOpen still reads the caller's disposition
    // afterwards.
    device.disposition = HOST_OPEN_EXISTING;
    device.share = HOST_SHARE_READ | HOST_SHARE_WRITE;  // the null device is shared by all
    *existed = true;
    return hostFileOpen("/dev/null", device, fd, nullptr);
  }
  std::string path;
  bool parentMissing = false;
  if (uint32_t rc = hostPathToLinux(name, &path, 0, &parentMissing)) return rc;
  return notFound(hostFileOpen(path.c_str(), mode, fd, existed), parentMissing);
}

}  // namespace

// Packs local time into the DOS words: year since 1980 in 7 bits, month in 4, day in 5; hour in 5,
// minute in 6, and seconds halved in 5. 15 March 2024 13:45:30 gives date 44<<9 | 3<<5 | 15 =
// 22639 and time 13<<11 | 45<<5 | 15 = 28079. An odd second is lost. Years outside 1980 to 2107 do
// not fit the 7 bits and get the fixed date below.
void dosDateTime(time_t when, uint16_t* date, uint16_t* time) {
  std::tm local{};
  if (!localtime_r(&when, &local) || local.tm_year < 80 || local.tm_year > 207) {
    *date = 33;  // 1 January 1980
    *time = 0;
    return;
  }
  *date = uint16_t(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  *time = uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
}

// The inverse of dosDateTime, in local time. Returns -1 for fields that name no real date or time.
time_t dosTimeOf(uint16_t date, uint16_t time) {
  std::tm local{};
  local.tm_year = 80 + (date >> 9);
  local.tm_mon = ((date >> 5) & 15) - 1;
  local.tm_mday = date & 31;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 63;
  local.tm_sec = (time & 31) * 2;
  // Lets mktime decide whether daylight saving applies on that date.
  local.tm_isdst = -1;
  std::tm asked = local;
  // The bit fields can hold more than a calendar allows, such as month 15, hour 31 or second 62,
  // and mktime would carry the excess over without complaint.
  if (asked.tm_mon < 0 || asked.tm_mon > 11 || asked.tm_mday < 1 || asked.tm_hour > 23 ||
      asked.tm_min > 59 || asked.tm_sec > 59)
    return time_t(-1);
  time_t when = mktime(&local);
  // Catches days that the month does not have: mktime turns 31 April into 1 May, so the day and
  // month no longer match what was asked.
  if (local.tm_mday != asked.tm_mday || local.tm_mon != asked.tm_mon) return time_t(-1);
  return when;
}

uint32_t DosOpen(const char* name, HFILE* handle, uint32_t* action, uint32_t initialSize,
                 uint32_t attributes, uint32_t openFlags, uint32_t openMode, void* extendedAttributes) {
  if (!name || !handle || !action) return HOST_ERROR_INVALID_PARAMETER;
  if (extendedAttributes) return ERROR_EAS_NOT_SUPPORTED;
  HostOpenMode mode;
  // The high digit says whether a missing file is created, the low digit what happens to an
  // existing one: 0 fails, 1 opens, 2 replaces. 0x13 is treated like 0x11, and values not listed
  // are refused.
  switch (openFlags) {
    case 0x11:
    case 0x13: mode.disposition = HOST_OPEN_ALWAYS; break;
    case 0x12: mode.disposition = HOST_CREATE_ALWAYS; break;
    case 0x10: mode.disposition = HOST_CREATE_NEW; break;
    case 0x01: mode.disposition = HOST_OPEN_EXISTING; break;
    default: return HOST_ERROR_INVALID_PARAMETER;
  }
  // The low three bits select access, and values other than 1 and 2 mean read. Sharing is in bits
  // 4 and 5 unless the deny-none bit overrides it: mode 0x21 is write access with other readers
  // admitted, 0x10 shares nothing.
  uint32_t access = openMode & 7;
  mode.access = access == 2   ? HOST_ACCESS_READ | HOST_ACCESS_WRITE
                : access == 1 ? HOST_ACCESS_WRITE
                              : HOST_ACCESS_READ;
  uint32_t shareField = (openMode >> 4) & 3;
  mode.share = (openMode & OPEN_SHARE_DENYNONE) ? HOST_SHARE_READ | HOST_SHARE_WRITE
               : shareField == 3                ? HOST_SHARE_WRITE
               : shareField == 2                ? HOST_SHARE_READ
                                                : 0;
  // The sequential and random hints change nothing on Linux.
  mode.writeThrough = (openMode & OPEN_FLAGS_WRITE_THROUGH) != 0;
  mode.readOnly = (attributes & FILE_READONLY) != 0;
  int fd = -1;
  bool existed = false;
  if (uint32_t rc = openFile(name, mode, &fd, &existed)) return openError(rc);
  bool created = !existed;
  // Create-always on a missing file counts as created, on an existing one as truncated; the two
  // flags are never both set.
  bool replaced = existed && mode.disposition == HOST_CREATE_ALWAYS;
  // The size belongs to a new or emptied file: an existing file opened keeps its data.
  if (initialSize && mode.access != HOST_ACCESS_READ && (created || replaced)) {
    if (uint32_t rc = hostFileSetSize(fd, initialSize)) {
      // The caller has not been given the handle yet, so the descriptor must be closed here or it
      // would leak. The file itself is not deleted.
      hostFileClose(fd);
      return openError(rc);
    }
  }
  *handle = HFILE(fd);
  *action = replaced ? FILE_TRUNCATED : created ? FILE_CREATED : FILE_EXISTED;
  return 0;
}

// The handle is the host descriptor itself, with no table in between.
uint32_t DosClose(HFILE handle) { return letThrough(hostFileClose(int(handle)), {2, 5, 6}, 5); }

uint32_t DosRead(HFILE handle, void* buffer, uint32_t length, uint32_t* done) {
  if (length > LENGTH_LIMIT || (!buffer && length)) return HOST_ERROR_INVALID_PARAMETER;
  uint32_t count = 0;
  uint32_t rc = hostFileRead(int(handle), buffer, length, &count);
  // Stored even when the read fails, so the caller sees what the host counted before the error.
  if (done) *done = count;
  return letThrough(rc, {5, 6, 26, 33, 109, 234}, 5);
}

uint32_t DosWrite(HFILE handle, const void* buffer, uint32_t length, uint32_t* done) {
  if (length > LENGTH_LIMIT || (!buffer && length)) return HOST_ERROR_INVALID_PARAMETER;
  uint32_t count = 0;
  uint32_t rc = hostFileWrite(int(handle), buffer, length, &count);
  if (done) *done = count;
  return letThrough(rc, {5, 6, 26, 33, 109}, 5);
}

uint32_t DosSetFilePtr(HFILE handle, int32_t distance, uint32_t method, uint32_t* position) {
  uint64_t before = 0, at = 0;
  // The old position is fetched before the move because the 32-bit check can only be made
  // afterwards, and a refused move has to be undone.
  if (uint32_t rc = hostFileSeek(int(handle), 0, 1, &before)) return letThrough(rc, {1, 6}, 1);
  if (uint32_t rc = hostFileSeek(int(handle), distance, method, &at)) return letThrough(rc, {1, 6}, 1);
  if (at > 0xFFFFFFFFu) {  // beyond what the 32-bit position reports: left where it was
    hostFileSeek(int(handle), int64_t(before), 0, nullptr);
    return 1;
  }
  if (position) *position = uint32_t(at);
  return 0;
}

uint32_t DosSetFileSize(HFILE handle, uint32_t size) {
  return letThrough(hostFileSetSize(int(handle), size), {5, 6, 26, 33, 87, 112}, 5);
}

uint32_t DosResetBuffer(HFILE handle) { return letThrough(hostFileFlush(int(handle)), {2, 5, 6}, 5); }

uint32_t DosQueryFileInfo(HFILE handle, uint32_t level, void* record, uint32_t length) {
  if (level > 1) return ERROR_INVALID_LEVEL;
  if (!record && length) return HOST_ERROR_INVALID_PARAMETER;
  HostFileStatus status;
  if (uint32_t rc = hostFileStatus(int(handle), &status)) return letThrough(rc, {5, 6, 130}, 5);
  FileStatusRecord r{};
  dosDateTime(status.created, &r.creationDate, &r.creationTime);
  dosDateTime(status.accessed, &r.lastAccessDate, &r.lastAccessTime);
  dosDateTime(status.written, &r.lastWriteDate, &r.lastWriteTime);
  // Sizes of 4 GB and more are reported as 0xFFFFFFFF rather than wrapped to a small number.
  r.fileSize = status.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(status.size);
  r.allocatedSize = r.fileSize;
  r.attributes = status.attributes;
  // A short buffer receives the leading part of the record and the call still succeeds.
  std::memcpy(record, &r, length < sizeof r ? length : sizeof r);
  return 0;
}

uint32_t DosSetFileInfo(HFILE handle, uint32_t level, const void* record, uint32_t length) {
  if (level > 1) return ERROR_INVALID_LEVEL;
  if (!record || length < sizeof(FileStatusRecord)) return HOST_ERROR_INVALID_PARAMETER;
  FileStatusRecord r;
  std::memcpy(&r, record, sizeof r);
  // A pair of zeros gives -1 for "no time supplied", the same value dosTimeOf returns for a bad
  // date. The check below tells them apart by looking at the fields again, and it runs before the
  // file is touched.
  auto timeOf = [](uint16_t date, uint16_t time) {
    return date == 0 && time == 0 ? time_t(-1) : dosTimeOf(date, time);
  };
  time_t accessed = timeOf(r.lastAccessDate, r.lastAccessTime);
  time_t written = timeOf(r.lastWriteDate, r.lastWriteTime);
  if ((accessed == time_t(-1) && (r.lastAccessDate || r.lastAccessTime)) ||
      (written == time_t(-1) && (r.lastWriteDate || r.lastWriteTime)))
    return HOST_ERROR_INVALID_PARAMETER;
  const std::initializer_list<uint32_t> allowed = {1, 5, 6, 87, 130, 254, 255};
  if (uint32_t rc = hostFileSetSize(int(handle), r.fileSize)) return letThrough(rc, allowed, 5);
  // Linux keeps no settable creation time; the other two are set.
  return letThrough(hostFileSetTimes(int(handle), accessed, written), allowed, 5);
}

uint32_t DosDelete(const char* name) {
  std::string path;
  bool parentMissing = false;
  uint32_t rc = hostPathToLinux(name, &path, 0, &parentMissing);
  if (rc == 0) rc = notFound(hostFileDelete(path.c_str()), parentMissing);
  return letThrough(rc, {2, 3, 5, 26, 32, 36, 87, 206}, 5);
}

uint32_t DosCopy(const char* source, const char* target, uint32_t options) {
  const std::initializer_list<uint32_t> allowed = {2, 3, 5, 26, 32, 36, 80, 87, 108, 206, 267};
  if (options & DCPY_APPEND) return 0;
  std::string from, to;
  bool fromMissing = false, toMissing = false;
  if (uint32_t rc = hostPathToLinux(source, &from, 0, &fromMissing)) return letThrough(rc, allowed, 5);
  if (uint32_t rc = hostPathToLinux(target, &to, 0, &toMissing)) return letThrough(rc, allowed, 5);
  bool replace = (options & DCPY_EXISTING) != 0;
  // Compares the translated paths, so different DOS spellings that translate to one Linux path are
  // caught.
  if (replace && from == to) return HOST_ERROR_SHARING_VIOLATION;
  uint32_t rc = hostFileCopy(from.c_str(), to.c_str(), replace);
  // The copy's not-found does not say which side was missing, so the source is looked up. If it is
  // there, the target's directory must be what is missing.
  if (rc == HOST_ERROR_FILE_NOT_FOUND) {
    HostFileStatus status;
    rc = hostPathStatus(from.c_str(), &status) != 0 ? notFound(rc, fromMissing) : HOST_ERROR_PATH_NOT_FOUND;
  }
  return letThrough(rc, allowed, 5);
}

uint32_t DosCreateDir(const char* path, void* extendedAttributes) {
  if (extendedAttributes) return ERROR_INVALID_EA_NAME;
  std::string linuxPath;
  uint32_t rc = hostPathToLinux(path, &linuxPath);
  if (rc == 0) {
    rc = hostCreateDirectory(linuxPath.c_str());
    // For a new directory, not-found means a missing parent. The filter does not list 2, so
    // without this step the caller would get 5.
    if (rc == HOST_ERROR_FILE_NOT_FOUND) rc = HOST_ERROR_PATH_NOT_FOUND;
  }
  return letThrough(rc, {3, 5, 26, 87, 108, 206}, 5);
}

uint32_t DosSetCurrentDir(const char* path) {
  return letThrough(hostSetCurrentDir(path), {2, 3, 5, 8, 26, 87, 108, 206}, 5);
}

uint32_t DosSetDefaultDisk(uint32_t drive) {
  if (drive < 1 || drive > 26) return ERROR_INVALID_DRIVE;
  return hostSetCurrentDrive(char('A' + drive - 1)) ? ERROR_INVALID_DRIVE : 0;
}

uint32_t DosQueryCurrentDisk(uint32_t* drive, uint32_t* driveMap) {
  char current = hostCurrentDrive();
  // Drives count from 1 for A; with no current drive letter, 3 (C) is reported.
  if (drive) *drive = current ? uint32_t(current - 'A' + 1) : 3;
  if (driveMap) *driveMap = hostDriveMap();
  return 0;
}

uint32_t DosQueryCurrentDir(uint32_t drive, char* buffer, uint32_t* length) {
  if (!length || (!buffer && *length)) return HOST_ERROR_INVALID_PARAMETER;
  if (drive > 26) return ERROR_INVALID_DRIVE;
  std::string dir;
  if (uint32_t rc = hostCurrentDir(drive ? char('A' + drive - 1) : 0, &dir)) return rc;
  // Drops the drive and the root backslash: "C:\Work\Src" is returned as "WORK\SRC".
  std::string shown = dir.size() >= 2 && dir[1] == ':' ? dir.substr(dir.size() >= 3 ? 3 : 2) : dir;
  for (char& c : shown) c = char(std::toupper(static_cast<unsigned char>(c)));
  // On overflow the length returned includes the terminator, on success it does not: "WORK\SRC"
  // needs 9 and then reports 8. A null buffer with length 0 always ends here, which lets a caller
  // ask for the size.
  if (shown.size() + 1 > *length) {
    *length = uint32_t(shown.size() + 1);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memcpy(buffer, shown.c_str(), shown.size() + 1);
  *length = uint32_t(shown.size());
  return 0;
}

uint32_t DosQueryFSInfo(uint32_t drive, uint32_t level, void* buffer, uint32_t length) {
  if (level > 1) return ERROR_INVALID_LEVEL;
  if (length < sizeof(DriveAllocationRecord) || !buffer) return ERROR_BUFFER_OVERFLOW;
  if (drive > 26) return ERROR_INVALID_DRIVE;
  // Drive 0 stands for the current drive, which may have no letter; that case is refused below.
  char letter = drive ? char('A' + drive - 1) : hostCurrentDrive();
  std::string root;
  HostDiskSpace space;
  if (!letter || !hostDriveRoot(letter, &root) || hostDiskSpace(root.c_str(), &space))
    return ERROR_INVALID_DRIVE;
  auto clip = [](uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); };
  DriveAllocationRecord r{};
  r.bytesPerSector = 512;
  // Sectors are always shown as 512 bytes, so a 4096-byte unit gives 8. A unit smaller than a
  // sector would give 0 and is raised to 1.
  r.sectorsPerUnit = clip(space.unitBytes / 512 ? space.unitBytes / 512 : 1);
  r.totalUnits = clip(space.totalUnits);
  r.freeUnits = clip(space.freeUnits);
  std::memcpy(buffer, &r, sizeof r);
  return 0;
}

uint32_t DosSetMaxFH(uint32_t count) {
  // Unlike the host calls that return an error number, this one returns true for success.
  return hostSetMaxFiles(count) ? 0 : 8;  // not enough handles to be had
}
