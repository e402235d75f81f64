// Trace and log pools (see pool.h).
#include "trace/pool.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "host/errors.h"
#include "host/msgqueue.h"
#include "trace/numbers.h"

namespace {

// Keeps fixed-length records in a mapping behind a 128-byte header and writes them as a ring.
// Opening settles the geometry, from a valid existing file or from the setup, then maps the pool
// and readies its header; closing releases whatever was obtained, so failed opens use it too. An
// append rechecks the write pointer, copies the record, posts the notification and then moves the
// pointer. The sizes for that copy come from the TracePoolView, not from the header's text.
constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t TRACE_APPEND_REFUSED = 6;
constexpr uint8_t VERSION_MAJOR = 4;
constexpr uint8_t VERSION_MINOR = 0;

// The pointer is kept as 8 hexadecimal digits and as a 32-bit binary copy. tracePoolWritePointer
// refuses the pool when the two differ, so an update has to store both. The copy goes through
// memcpy because the packed header puts it at the odd offset 53.
uint32_t storeWritePointer(TracePoolHeader* header, uint64_t pointer) {
  OrvNumberToHex(pointer, header->writePointer, sizeof header->writePointer);
  uint32_t copy = static_cast<uint32_t>(pointer);
  std::memcpy(&header->writePointerCopy, &copy, sizeof copy);
  return copy;
}

void initHeader(TracePoolHeader* header, const TracePoolSetup& setup, uint32_t records,
                uint32_t recordLength) {
  // Filling with the character '0' gives the text fields that are not set below, such as both
  // pointers, a valid value of zero.
  std::memset(header, '0', sizeof *header);
  std::memcpy(header->identifier, setup.identifier, sizeof header->identifier);
  OrvNumberToDec(records, header->recordCount, sizeof header->recordCount);
  OrvNumberToDec(recordLength, header->recordLength, sizeof header->recordLength);
  std::memcpy(header->nextWriteNo, "0000", 4);
  header->wrap = '0';
  // As the supervisor holds it; a workstation without a suffix gives zeros.
  std::memset(header->workgroup, 0, sizeof header->workgroup);
  if (setup.workgroup)
    for (size_t i = 0; i < sizeof header->workgroup && setup.workgroup[i]; ++i)
      header->workgroup[i] = setup.workgroup[i];
  header->versionMajor = VERSION_MAJOR;
  header->versionMinor = VERSION_MINOR;
  // The binary copy needs a real zero: the '0' fill would leave 0x30303030 there, which disagrees
  // with the text pointer.
  uint32_t zero = 0;
  std::memcpy(&header->writePointerCopy, &zero, sizeof zero);
  std::memset(header->reserved, 0, sizeof header->reserved);
}

// Only a dot in the last path component starts an extension: "/a.b/pool" and "/a.b/pool.trc" both
// give "/a.b/pool.BAK".
std::string backupPath(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".BAK";
  return path.substr(0, dot) + ".BAK";
}

uint32_t copyFile(int from, const std::string& to) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (out < 0) return hostErrorFromErrno(errno);
  char buffer[65536];
  off_t offset = 0;
  uint32_t rc = 0;
  for (;;) {
    // Reading at an explicit offset makes the copy start at the beginning wherever the
    // descriptor's file position stands.
    ssize_t got = ::pread(from, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      rc = hostErrorFromErrno(errno);
      break;
    }
    if (got == 0) break;
    // A write may take fewer bytes than it was given, so the loop goes on from the first byte not
    // yet written.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        rc = hostErrorFromErrno(errno);
        break;
      }
      done += put;
    }
    if (rc) break;
    offset += got;
  }
  // The caller removes the original after a success, so the copy has to be on disk first.
  if (rc == 0 && ::fdatasync(out) != 0) rc = hostErrorFromErrno(errno);
  ::close(out);
  return rc;
}

// Opens the file for the writer alone; *isNew when this open created it (a file that was
// there stays an existing one, even when it is empty).
uint32_t openPoolFile(const char* path, int* fd, bool* isNew) {
  // O_EXCL fails when the file exists, so creating it and learning that it is new are one step;
  // the second open then takes an existing file.
  int f = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_DSYNC | O_CLOEXEC, 0660);
  bool created = f >= 0;
  if (!created && errno == EEXIST) f = ::open(path, O_RDWR | O_DSYNC | O_CLOEXEC);
  if (f < 0) return hostErrorFromErrno(errno);
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // With a length of zero the lock covers the whole file, and the call does not wait for another
  // holder. It belongs to this open of the file, not to the process, so a second open within the
  // same process conflicts as well.
  if (::fcntl(f, F_OFD_SETLK, &lock) != 0) {
    int err = errno;
    ::close(f);
    return err == EAGAIN || err == EACCES ? HOST_ERROR_SHARING_VIOLATION : hostErrorFromErrno(err);
  }
  *fd = f;
  *isNew = created;
  return 0;
}

// An existing file is used when it is this pool's and sound from end to end.
bool validFile(const char* identifier, const uint8_t* first, uint64_t fileSize) {
  if (std::memcmp(first, identifier, 8) != 0) return false;
  TracePoolView view;
  // The cast only serves the shared signature, since nothing is written through the view here. The
  // size passed is that of the whole file although first holds just its header, which is all these
  // checks read.
  if (tracePoolCheckGeometry(const_cast<uint8_t*>(first), fileSize, &view) != TRACE_POOL_SOUND) return false;
  uint64_t pointer = 0;
  return tracePoolWritePointer(view, &pointer) == TRACE_POOL_SOUND;
}

}  // namespace

const char* tracePoolFaultText(uint32_t fault) {
  switch (fault) {
    case TRACE_POOL_SOUND: return "sound";
    case TRACE_POOL_TOO_SHORT: return "shorter than its 128-byte header";
    case TRACE_POOL_BAD_COUNT: return "Number of Records is not a count of 1 or more";
    case TRACE_POOL_BAD_LENGTH: return "Record Length is not a length from 64 to 1088";
    case TRACE_POOL_SIZE_PAST_END: return "Number of Records x Record Length runs past its end";
    case TRACE_POOL_POINTERS_DIFFER: return "Write Pointer and its binary copy disagree";
    case TRACE_POOL_POINTER_OUTSIDE: return "Write Pointer lies outside the records";
  }
  return "unknown fault";
}

uint32_t tracePoolCheckGeometry(uint8_t* base, uint64_t size, TracePoolView* view) {
  if (!base || size < TRACE_POOL_HEADER_SIZE) return TRACE_POOL_TOO_SHORT;
  const TracePoolHeader* header = reinterpret_cast<const TracePoolHeader*>(base);
  uint64_t records = 0, length = 0;
  if (!traceDecField(header->recordCount, sizeof header->recordCount, &records) || records == 0)
    return TRACE_POOL_BAD_COUNT;
  if (!traceDecField(header->recordLength, sizeof header->recordLength, &length) ||
      length < TRACE_RECORD_LENGTH_MIN || length > TRACE_RECORD_LENGTH_MAX)
    return TRACE_POOL_BAD_LENGTH;
  // The product cannot overflow, as 99,999,999 x 1,088 fits easily in 64 bits, and the subtraction
  // cannot wrap because size was found to be at least 128 above.
  if (records * length > size - TRACE_POOL_HEADER_SIZE) return TRACE_POOL_SIZE_PAST_END;
  *view = {base, size, static_cast<uint32_t>(records), static_cast<uint32_t>(length)};
  return TRACE_POOL_SOUND;
}

uint32_t tracePoolWritePointer(const TracePoolView& view, uint64_t* pointer) {
  const TracePoolHeader* header = tracePoolHeader(view);
  uint64_t text = 0;
  uint32_t copy = 0;
  std::memcpy(&copy, &header->writePointerCopy, sizeof copy);
  if (!traceHexField(header->writePointer, sizeof header->writePointer, &text) || text != copy)
    return TRACE_POOL_POINTERS_DIFFER;
  uint64_t end = uint64_t(view.records) * view.recordLength;
  // The end itself is allowed: with 10 records of 128 bytes, 1280 means that the last slot is
  // filled, while 100 and 1408 are refused.
  if (text > end || text % view.recordLength != 0) return TRACE_POOL_POINTER_OUTSIDE;
  *pointer = text;
  return TRACE_POOL_SOUND;
}

uint32_t tracePoolAppend(const TracePoolView& view, const char* record) {
  TracePoolHeader* header = tracePoolHeader(view);
  uint64_t pointer = 0;
  if (tracePoolWritePointer(view, &pointer) != TRACE_POOL_SOUND) return TRACE_APPEND_REFUSED;
  // The wrap waits for the append after the last slot was filled: with 10 records of 128 bytes,
  // pointer 1280 returns to 0 and the oldest record is overwritten.
  if (pointer >= uint64_t(view.records) * view.recordLength) {
    pointer = 0;
    header->wrap = '1';
  }
  std::memcpy(view.base + TRACE_POOL_HEADER_SIZE + pointer, record, view.recordLength);
  uint32_t window = 0;
  std::memcpy(&window, &header->notifyWindow, sizeof window);
  if (window != 0) {
    uint16_t message = 0;
    std::memcpy(&message, &header->notifyMessage, sizeof message);
    // The window is told the offset of the slot just filled, not of the next one, and the wrap
    // character as its code, 48 for '0' or 49 for '1'.
    hostPostMessage(window, message, pointer, static_cast<uint8_t>(header->wrap));
  }
  storeWritePointer(header, pointer + view.recordLength);
  return 0;
}

uint16_t tracePoolNextWriteNo(const TracePoolView& view) {
  return static_cast<uint16_t>(OrvHexToNumber(tracePoolHeader(view)->nextWriteNo, 4));
}

// Reading and storing are separate steps, so the caller has to keep other writers out for the
// whole call.
void tracePoolAdvanceWriteNo(const TracePoolView& view) {
  uint16_t next = static_cast<uint16_t>(tracePoolNextWriteNo(view) + 1);
  OrvNumberToHex(next, tracePoolHeader(view)->nextWriteNo, 4);
}

namespace {

// A failed open leaves no file that it made itself (a second writer's log would stay behind
// as a file of zeros).
uint32_t failedOpen(TracePool* pool, const char* path, bool made, uint32_t rc) {
  // The name is removed while the descriptor, and with it the lock, is still held. The error
  // number comes in as a parameter, so these calls cannot change it.
  if (made) ::unlink(path);
  tracePoolClose(pool);
  return rc;
}

}  // namespace

// The records and recordLength of the setup apply only to a new pool; a kept file's own values
// win, so callers must take the geometry from pool->view afterwards. Without a path the pool is a
// mapping with no file behind it and starts fresh.
uint32_t tracePoolOpen(const TracePoolSetup& setup, TracePool* pool) {
  *pool = {HOST_NO_HANDLE, -1, {nullptr, 0, 0, 0}, false};
  // The upper limit is the largest count that the header's 8 decimal digits can hold.
  if (setup.recordLength < TRACE_RECORD_LENGTH_MIN || setup.recordLength > TRACE_RECORD_LENGTH_MAX ||
      setup.records == 0 || setup.records > 99999999)
    return HOST_ERROR_INVALID_PARAMETER;
  uint32_t records = setup.records, recordLength = setup.recordLength;
  bool withFile = setup.path && *setup.path;
  bool fresh = true, made = false;
  if (withFile) {
    bool isNew = false;
    if (uint32_t rc = openPoolFile(setup.path, &pool->fd, &isNew)) return rc;
    made = isNew;
    if (!isNew) {
      uint8_t first[TRACE_POOL_HEADER_SIZE];
      ssize_t got = ::pread(pool->fd, first, sizeof first, 0);
      struct stat st{};
      // A file without a whole header is refused and left as it is; only one with a full header
      // can be set aside below.
      if (got < static_cast<ssize_t>(sizeof first) || ::fstat(pool->fd, &st) != 0) {
        tracePoolClose(pool);
        return ERROR_INVALID_DATA;
      }
      if (validFile(setup.identifier, first, static_cast<uint64_t>(st.st_size))) {
        const TracePoolHeader* header = reinterpret_cast<const TracePoolHeader*>(first);
        // validFile has already found both fields to be digits within range, so the unchecked
        // reader is enough.
        records = static_cast<uint32_t>(OrvDecToNumber(header->recordCount, 8));
        recordLength = static_cast<uint32_t>(OrvDecToNumber(header->recordLength, 4));
        fresh = false;
      } else {
        // Set aside and start an empty pool in its place.
        uint32_t rc = copyFile(pool->fd, backupPath(setup.path));
        ::close(pool->fd);
        // Marks the descriptor as gone, so that the returns below leave the pool in its closed
        // state.
        pool->fd = -1;
        if (rc) return rc;
        if (::unlink(setup.path) != 0) return hostErrorFromErrno(errno);
        if ((rc = openPoolFile(setup.path, &pool->fd, &isNew))) return rc;
        made = isNew;
      }
    }
  }
  uint64_t size = TRACE_POOL_HEADER_SIZE + uint64_t(records) * recordLength;
  bool existed = false;
  if (withFile) {
    // A new file gets its full length before it is mapped: 10 records of 128 bytes need 128 + 1280
    // = 1408 bytes. A kept file was already found long enough and is not resized.
    if (fresh && ::ftruncate(pool->fd, static_cast<off_t>(size)) != 0)
      return failedOpen(pool, setup.path, made, hostErrorFromErrno(errno));
    pool->mapping = hostCreateFileMapping(setup.mappingName, setup.path, size, &existed);
  } else {
    pool->mapping = hostCreateMapping(setup.mappingName, size, &existed);
  }
  // A mapping that already existed counts as a failure even though a handle was obtained;
  // failedOpen closes that handle.
  uint32_t rc = pool->mapping == HOST_NO_HANDLE ? hostGetLastError() : existed ? uint32_t(HOST_ERROR_ALREADY_EXISTS) : 0u;
  uint64_t viewSize = 0;
  uint8_t* base = nullptr;
  if (rc == 0) {
    base = static_cast<uint8_t*>(hostMapView(pool->mapping, &viewSize, nullptr, false));
    if (!base) rc = hostGetLastError();
    else if (viewSize < size) rc = HOST_ERROR_INVALID_PARAMETER;
  }
  if (rc != 0) {
    // The view is not yet stored in the pool, so tracePoolClose would not unmap it.
    if (base) hostUnmapView(base, viewSize);
    return failedOpen(pool, withFile ? setup.path : nullptr, made, rc);
  }
  pool->view = {base, viewSize, records, recordLength};
  pool->keptFile = !fresh;
  TracePoolHeader* header = tracePoolHeader(pool->view);
  if (fresh) initHeader(header, setup, records, recordLength);
  // These fields are cleared in a kept file too, since a flag or window left by an earlier run
  // does not apply to this one.
  header->running = 0;
  std::memset(&header->notifyMessage, 0, sizeof header->notifyMessage);
  std::memset(&header->notifyWindow, 0, sizeof header->notifyWindow);
  return 0;
}

// Copes with a partly opened pool by skipping what was not obtained, and the reset at the end
// makes a second call do nothing.
void tracePoolClose(TracePool* pool) {
  if (pool->view.base) hostUnmapView(pool->view.base, pool->view.size);
  if (pool->mapping != HOST_NO_HANDLE) hostCloseHandle(pool->mapping);
  if (pool->fd >= 0) ::close(pool->fd);
  *pool = {HOST_NO_HANDLE, -1, {nullptr, 0, 0, 0}, false};
}
