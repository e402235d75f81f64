// The utilities' files by the system's Windows paths, through the host layer's file table.
#include <cstring>

#include "host/datafiles.h"
#include "host/errors.h"
#include "host/paths.h"
#include "sharedfile/utilities/utilities.h"

// parentMissing may be null; otherwise it is set even when the conversion fails.
uint32_t UtilityLocalPath(const std::string& windowsPath, std::string* linuxPath,
                          bool* parentMissing) {
  bool missing = false;
  uint32_t error = hostPathToLinux(windowsPath.c_str(), linuxPath, 0, &missing);
  if (parentMissing) *parentMissing = missing;
  return error;
}

// Create wins over update when both bits are set, and neither means read only. The handle is -1
// until the open, so CloseUtilityFile does nothing after a path that failed to convert.
uint32_t OpenUtilityFile(const std::string& windowsPath, uint32_t mode, UtilityFile* file) {
  file->path = windowsPath;
  file->handle = -1;
  std::string local;
  bool parentMissing = false;
  uint32_t error = UtilityLocalPath(windowsPath, &local, &parentMissing);
  if (error) return error;
  uint32_t flags = 0;
  if (mode & UTILITY_CREATE) flags |= HOST_FILE_CREATE | HOST_FILE_DENY_WRITE;
  else if (mode & UTILITY_UPDATE) flags |= HOST_FILE_DENY_WRITE;
  else flags |= HOST_FILE_READ_ONLY;
  error = hostFiles()->open(local.c_str(), flags, &file->handle);
  // A missing directory gets its own code, so that ReportSystemError names the directory and not
  // the file.
  if (error == HOST_ERROR_FILE_NOT_FOUND && parentMissing) error = HOST_ERROR_PATH_NOT_FOUND;
  return error;
}

void CloseUtilityFile(UtilityFile* file) {
  if (file->handle >= 0) hostFiles()->close(file->handle);
  file->handle = -1;
}

// A short read is not turned into an error here, unlike a short write; the caller must look at
// done.
uint32_t ReadUtilityFile(UtilityFile* file, uint64_t offset, void* buffer, uint32_t n,
                         uint32_t* done) {
  return hostFiles()->readAt(file->handle, buffer, n, offset, done);
}

uint32_t WriteUtilityFile(UtilityFile* file, uint64_t offset, const void* buffer, uint32_t n) {
  uint32_t done = 0;
  uint32_t error = hostFiles()->writeAt(file->handle, buffer, n, offset, &done);
  // A write that stops short without an error counts as a full disk, so 0 means all n bytes were
  // taken.
  if (error == 0 && done != n) error = HOST_ERROR_DISK_FULL;
  return error;
}

uint32_t SyncUtilityFile(UtilityFile* file) { return hostFiles()->sync(file->handle); }

uint32_t UtilityFileSize(UtilityFile* file, uint64_t* size) {
  return hostFiles()->size(file->handle, size);
}

// When the open or the size fails, or the file is above 64 MiB, bytes keeps its old content.
uint32_t ReadWholeFile(const std::string& windowsPath, std::vector<uint8_t>* bytes) {
  UtilityFile file;
  uint32_t error = OpenUtilityFile(windowsPath, UTILITY_READ, &file);
  if (error) return error;
  uint64_t size = 0;
  error = UtilityFileSize(&file, &size);
  // Configuration and statistics files are small; a huge one is not one of them.
  if (error == 0 && size > (64u << 20)) error = HOST_ERROR_NOT_ENOUGH_MEMORY;
  if (error == 0) {
    bytes->resize(size);
    uint32_t done = 0;
    error = ReadUtilityFile(&file, 0, bytes->data(), static_cast<uint32_t>(size), &done);
    // The file may have shrunk since its size was taken; cutting the vector to what was read
    // leaves no zero filler at its end.
    bytes->resize(done);
  }
  CloseUtilityFile(&file);
  return error;
}

uint32_t DeleteUtilityFile(const std::string& windowsPath) {
  std::string local;
  uint32_t error = UtilityLocalPath(windowsPath, &local);
  return error ? error : hostRemoveFile(local.c_str());
}

// Both paths are converted before the host is called, so one that fails to convert leaves both
// files as they were.
uint32_t ReplaceUtilityFile(const std::string& fromWindowsPath, const std::string& toWindowsPath) {
  std::string from, to;
  uint32_t error = UtilityLocalPath(fromWindowsPath, &from);
  if (!error) error = UtilityLocalPath(toWindowsPath, &to);
  return error ? error : hostReplaceFile(from.c_str(), to.c_str());
}
