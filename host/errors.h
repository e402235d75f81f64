// Win32 error numbers as the platform reports them, the calling thread's last error,
// and the system's own text for an error number. One table maps errno to these numbers.
#pragma once
#include <cstdint>
#include "host/export.h"

enum HostError : uint32_t {
  HOST_OK = 0,
  HOST_ERROR_FILE_NOT_FOUND = 2,
  HOST_ERROR_PATH_NOT_FOUND = 3,
  HOST_ERROR_TOO_MANY_OPEN_FILES = 4,
  HOST_ERROR_ACCESS_DENIED = 5,
  HOST_ERROR_INVALID_HANDLE = 6,
  HOST_ERROR_NOT_ENOUGH_MEMORY = 8,
  HOST_ERROR_NOT_SAME_DEVICE = 17,
  HOST_ERROR_WRITE_PROTECT = 19,
  HOST_ERROR_GEN_FAILURE = 31,
  HOST_ERROR_SHARING_VIOLATION = 32,
  HOST_ERROR_LOCK_VIOLATION = 33,
  HOST_ERROR_NOT_SUPPORTED = 50,
  HOST_ERROR_FILE_EXISTS = 80,
  HOST_ERROR_INVALID_PARAMETER = 87,
  HOST_ERROR_BROKEN_PIPE = 109,
  HOST_ERROR_DISK_FULL = 112,
  HOST_ERROR_INVALID_NAME = 123,
  HOST_ERROR_DIR_NOT_EMPTY = 145,
  HOST_ERROR_BUSY = 170,
  HOST_ERROR_ALREADY_EXISTS = 183,
  HOST_ERROR_FILENAME_EXCED_RANGE = 206,
  HOST_ERROR_PIPE_BUSY = 231,
  HOST_ERROR_NO_DATA = 232,
  HOST_WAIT_TIMEOUT = 258,
  HOST_ERROR_PIPE_NOT_CONNECTED = 233,
  HOST_ERROR_NOT_OWNER = 288,
  HOST_ERROR_INVALID_ADDRESS = 487,
  HOST_ERROR_IO_DEVICE = 1117,
  HOST_ERROR_REVISION_MISMATCH = 1306,  // a control file of another layout version
  HOST_ERROR_TIMEOUT = 1460,
  HOST_ERROR_CANT_RESOLVE_FILENAME = 1921,
};

// errno to Win32 error number; values the table does not know map to 31 (ERROR_GEN_FAILURE).
ORV_EXPORT uint32_t hostErrorFromErrno(int err);
// The calling thread's last error, as GetLastError/SetLastError.
ORV_EXPORT uint32_t hostGetLastError();
ORV_EXPORT void hostSetLastError(uint32_t error);
// Sets the last error from errno and returns it.
ORV_EXPORT uint32_t hostSetLastErrorFromErrno();
// The system's text for a Win32 error number ("The system cannot find the file specified."),
// nullptr for a number the table does not know.
ORV_EXPORT const char* hostErrorText(uint32_t error);
