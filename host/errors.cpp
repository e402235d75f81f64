// errno to Win32 error numbers, the thread's last error, and the texts of the numbers the
// platform reports.
#include "host/errors.h"

#include <cerrno>

namespace {

// One value per thread, 0 at its start. It keeps its value until a setter runs; hostErrorFromErrno
// does not touch it.
thread_local uint32_t lastError = 0;

struct ErrnoRow {
  int err;
  uint32_t error;
};

// Several errno values share one number (EMFILE and ENFILE both give 4), so the mapping cannot be
// turned back. A caller that needs another number for its own case must test errno first, as
// makeDirectory does for 183 and takeShareLock for 32.
const ErrnoRow errnoTable[] = {
    {ENOENT, HOST_ERROR_FILE_NOT_FOUND},
    {ENOTDIR, HOST_ERROR_PATH_NOT_FOUND},
    {ELOOP, HOST_ERROR_CANT_RESOLVE_FILENAME},
    {EMFILE, HOST_ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, HOST_ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, HOST_ERROR_ACCESS_DENIED},
    {EPERM, HOST_ERROR_ACCESS_DENIED},
    {EISDIR, HOST_ERROR_ACCESS_DENIED},
    {EROFS, HOST_ERROR_WRITE_PROTECT},
    {EBADF, HOST_ERROR_INVALID_HANDLE},
    {ENOMEM, HOST_ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, HOST_ERROR_NOT_SAME_DEVICE},
    {EAGAIN, HOST_ERROR_LOCK_VIOLATION},
    {ENOSYS, HOST_ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, HOST_ERROR_NOT_SUPPORTED},
    {EEXIST, HOST_ERROR_FILE_EXISTS},
    {EINVAL, HOST_ERROR_INVALID_PARAMETER},
    {ESPIPE, HOST_ERROR_INVALID_PARAMETER},
    {EPIPE, HOST_ERROR_BROKEN_PIPE},
    {ECONNRESET, HOST_ERROR_BROKEN_PIPE},
    {ENOSPC, HOST_ERROR_DISK_FULL},
    {EDQUOT, HOST_ERROR_DISK_FULL},
    {EFBIG, HOST_ERROR_DISK_FULL},
    {ENOTEMPTY, HOST_ERROR_DIR_NOT_EMPTY},
    {EBUSY, HOST_ERROR_BUSY},
    {ENAMETOOLONG, HOST_ERROR_FILENAME_EXCED_RANGE},
    {ENOTCONN, HOST_ERROR_PIPE_NOT_CONNECTED},
    {ETIMEDOUT, HOST_ERROR_TIMEOUT},
    {EIO, HOST_ERROR_IO_DEVICE},
};
// EWOULDBLOCK needs no row of its own because it equals EAGAIN. EDEADLK must differ from it, or a
// deadlock would be reported as a lock violation (33); having no row, it gives 31.
static_assert(EWOULDBLOCK == EAGAIN && EDEADLK != EAGAIN);

struct TextRow {
  uint32_t error;
  const char* text;
};

// Also holds numbers that no errno row yields, such as 183, 231 and 258. Each number in
// errnoTable, and the fallback 31, has a text here; a new errno row with a new number needs one
// too, or hostErrorText returns nullptr for it.
const TextRow textTable[] = {
    {HOST_OK, "The operation completed successfully."},
    {HOST_ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {HOST_ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {HOST_ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {HOST_ERROR_ACCESS_DENIED, "Access is denied."},
    {HOST_ERROR_INVALID_HANDLE, "The handle is invalid."},
    {HOST_ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {HOST_ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {HOST_ERROR_WRITE_PROTECT, "The media is write protected."},
    {HOST_ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {HOST_ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {HOST_ERROR_LOCK_VIOLATION, "The process cannot access the file because another process has locked a portion of the file."},
    {HOST_ERROR_NOT_SUPPORTED, "The request is not supported."},
    {HOST_ERROR_FILE_EXISTS, "The file exists."},
    {HOST_ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {HOST_ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {HOST_ERROR_DISK_FULL, "There is not enough space on the disk."},
    {HOST_ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {HOST_ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {HOST_ERROR_BUSY, "The requested resource is in use."},
    {HOST_ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {HOST_ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {HOST_ERROR_PIPE_BUSY, "All pipe instances are busy."},
    {HOST_ERROR_NO_DATA, "The pipe is being closed."},
    {HOST_ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
    {HOST_WAIT_TIMEOUT, "The wait operation timed out."},
    {HOST_ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {HOST_ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {HOST_ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {HOST_ERROR_REVISION_MISMATCH, "Indicates two revision levels are incompatible."},
    {HOST_ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {HOST_ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
};

}  // namespace

// Scans the table from the top and takes the first match: ENOSPC gives 112. It uses no heap and no
// lock, which matters because the event log calls it while writing from a fault handler.
uint32_t hostErrorFromErrno(int err) {
  if (err == 0) return HOST_OK;
  for (const ErrnoRow& row : errnoTable)
    if (row.err == err) return row.error;
  // No row maps to HOST_OK, so a nonzero errno never comes back as 0 and callers can take any
  // nonzero result as failure.
  return HOST_ERROR_GEN_FAILURE;
}

uint32_t hostGetLastError() { return lastError; }

void hostSetLastError(uint32_t error) { lastError = error; }

// Call it before anything else can change errno. With errno at 0 it stores and returns 0, which
// reads as success.
uint32_t hostSetLastErrorFromErrno() {
  lastError = hostErrorFromErrno(errno);
  return lastError;
}

// The result points to a string literal, so it stays valid for the life of the program and must
// not be freed. An unknown number gives nullptr, which a caller must check before printing; 0 is
// known and has its own text.
const char* hostErrorText(uint32_t error) {
  for (const TextRow& row : textTable)
    if (row.error == error) return row.text;
  return nullptr;
}
