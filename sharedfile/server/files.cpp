// The file layer (see files.h).
#include "sharedfile/server/files.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <new>

#include "host/errors.h"
#include "sharedfile/server/requests.h"

// Writes to data and index files held until the journal records before them are durable.
struct HeldWrite {
  // Moves bytes between memory and the host's files through a window of open handles kept in order
  // of use, and holds writes in memory while the journal records before them are not yet durable.
  // A transfer goes through EnsureOpen, which opens the file on demand, then the host call, then
  // ioErrorHandler, which turns a failure into the request's reply. Headers, the free chain and
  // records are built on top in whole units. All of it shares the FileLayer, whose failure flag
  // BeginFileRequest clears for each request. Held writes point to their file block, so a block
  // must stay in place while it has any.
  FileControlBlock* file;
  uint64_t offset;
  // Compared with the journal's durable count: a write made at count 12 may go to its file once 12
  // or more journal writes are durable.
  uint64_t ticket;  // the journal's write count when it was made
  std::vector<uint8_t> bytes;
};
struct HeldWrites {
  std::vector<HeldWrite> list;
};

namespace {

uint8_t stateByte(const FileLayer* layer) { return layer->serverState ? *layer->serverState : 0; }

// Shifting makes the result independent of the machine's own byte order: 0x12345678 becomes 12 34
// 56 78 with msbFirst and 78 56 34 12 without.
void putWord(uint8_t* at, uint32_t value, bool msbFirst) {
  for (int i = 0; i < 4; ++i) {
    int shift = msbFirst ? 24 - 8 * i : 8 * i;
    at[i] = static_cast<uint8_t>(value >> shift);
  }
}

bool isDeviceFailure(uint32_t error) {
  // EIO arrives as 1117; on this platform it is the device failure that 19 to 36 name.
  return (error >= 19 && error <= 36) || error == HOST_ERROR_IO_DEVICE;
}

// A journal failure while the server is in a journal state: kept for "OL" and "EI".
void keepForReopen(FileLayer* layer, uint32_t error, const FileControlBlock* file) {
  // Two hex digits are shown, so just the low byte of the code survives: 1117 is hex 45D and
  // appears as "5D".
  std::snprintf(layer->keptJournalText, sizeof layer->keptJournalText, "%02X %s",
                error & 0xFF, file->fileName);
  layer->keptJournalCode = EXIT_FILE_ERROR;
  if (layer->serverState) {
    // State 1 becomes 2 and 3 becomes 4, while other states stay. A second failure therefore
    // leaves the state alone but replaces the kept text.
    if (*layer->serverState == 1) *layer->serverState = 2;
    else if (*layer->serverState == 3) *layer->serverState = 4;
  }
}

// Lays out the error's low byte, the unit in four bytes, then the name without its terminating
// zero. A name of 8 characters makes 13 bytes; with room for 10 the reply ends after the name's
// fifth character.
void setReplyData(FileLayer* layer, uint32_t error, uint32_t unit, const char* name) {
  uint8_t image[1 + 4 + FILE_NAME_SIZE];
  image[0] = static_cast<uint8_t>(error);
  putWord(image + 1, unit, layer->byteSwapped);
  size_t nameLength = strnlen(name, FILE_NAME_SIZE - 1);
  std::memcpy(image + 5, name, nameLength);
  uint32_t total = static_cast<uint32_t>(5 + nameLength);
  uint32_t room = layer->replyCapacity < REPLY_DATA_CAPACITY ? layer->replyCapacity
                                                             : REPLY_DATA_CAPACITY;
  layer->replyLength = total < room ? total : room;
  std::memcpy(layer->replyData, image, layer->replyLength);
}

// Stores each result in lastError, zero included, but acts on just the first failure until
// failureReported is cleared; later ones are merely handed back. The order of the tests decides
// the treatment: lock file, journal, server not yet serving, journal state, and last the ordinary
// failure with alert and reply code. Each path returns the error it was given, so callers can
// return the result directly.
uint32_t ioErrorHandler(FileLayer* layer, FileControlBlock* file, uint32_t error) {
  layer->lastError = error;
  if (error == 0) return 0;
  if (layer->failureReported) return error;
  layer->failureReported = true;
  const FileLayerHooks& h = layer->hooks;
  // A one-shot transfer counts in the file's own units.
  uint32_t unitSize = layer->transferUnitSize ? layer->transferUnitSize : file->unitSize;
  // The position has not moved after a failed transfer, so it still names the unit at fault.
  // Position 8192 with units of 4096 gives unit 2, even when the one-shot size was 4. Without a
  // unit size the byte position is reported.
  uint32_t unit = unitSize ? file->position / unitSize : file->position;
  if (file->role == FILE_LOCKS) {
    // Lock-file errors raise no trace, dump or alert, but the client still gets one of the
    // server's codes rather than the bare system error.
    if (layer->inTick) return error;
    setReplyData(layer, error, unit, file->fileName);
    layer->returnCode = isDeviceFailure(error) ? REPLY_CE : REPLY_EP;
    return error;
  }
  if (h.traceFileError) h.traceFileError(h.context, static_cast<uint8_t>(error), unit,
                                         file->fileName);
  if (h.dumpTrace) h.dumpTrace(h.context);
  if (file->role == FILE_JOURNAL) {
    if (stateByte(layer) == 0) {
      if (h.keepJournalError) h.keepJournalError(h.context, error, file);
    } else {
      keepForReopen(layer, error, file);
    }
    return error;
  }
  if (!layer->serving) {
    char text[FILE_NAME_SIZE + 8];
    std::snprintf(text, sizeof text, "%02X %s", error & 0xFF, file->fileName);
    layer->fatalCode = EXIT_FILE_ERROR;
    if (h.fatal) h.fatal(h.context, text);
    return error;
  }
  if (stateByte(layer) != 0) {
    keepForReopen(layer, error, file);
    return error;
  }
  if (h.reopenJournals) h.reopenJournals(h.context);
  char alertClass = 0;
  if (isDeviceFailure(error)) alertClass = '1';
  else if (error == HOST_ERROR_DISK_FULL) alertClass = '2';
  if (alertClass && h.sendAlert) {
    char drive = file->fileName[0];
    if (drive >= 'a' && drive <= 'z') drive = static_cast<char>(drive - 'a' + 'A');
    h.sendAlert(h.context, alertClass, drive);
  }
  // In a tick the trace, dump and alert have already been done, but the reply fields stay
  // untouched.
  if (layer->inTick) return error;
  setReplyData(layer, error, unit, file->fileName);
  layer->returnCode = isDeviceFailure(error) ? REPLY_CE : REPLY_EP;
  return error;
}

// The window: a fixed run of `limit` slots from windowStart, most recently used first;
// empty slots are null.
uint32_t windowLimit(const FileLayer* layer) { return layer->windowCount; }

// The test for whether a write may be held. Journal, lock and read-only files fail it, so for them
// a write goes straight to the host and a read needs no overlay.
bool writesAhead(const FileLayer* layer, const FileControlBlock* file) {
  return layer->writeAhead && file->role == FILE_ORDINARY && !file->readOnly;
}

// Returns how many journal writes are durable and stores in written how many were made. Both
// journal callbacks are given the same context pointer.
uint64_t durableCount(FileLayer* layer, uint64_t* written) {
  return layer->writeAhead(layer->beforeDataSyncContext, written);
}

void dropEmptyHeld(FileLayer* layer) {
  if (layer->held && layer->held->list.empty()) {
    delete layer->held;
    layer->held = nullptr;
  }
}

// Issues the file's held writes covered by `durable`, in order, through its open handle;
// the first failure stops it and leaves the rest held.
uint32_t issueHeld(FileLayer* layer, FileControlBlock* file, uint64_t durable) {
  // Works through the list in the order the writes were made and closes the gaps as it goes. With
  // durable at 7 and writes of this file carrying tickets 5, 9 and 9, the first is issued and the
  // others stay. Other files' writes are kept untouched. The handle must be open, as nothing here
  // opens it.
  if (!layer->held) return 0;
  auto& list = layer->held->list;
  uint32_t error = 0;
  size_t kept = 0;
  bool stopped = false;
  for (size_t i = 0; i < list.size(); ++i) {
    HeldWrite& w = list[i];
    bool mine = w.file == file;
    if (mine && !stopped && w.ticket <= durable) {
      uint32_t done = 0;
      auto n = static_cast<uint32_t>(w.bytes.size());
      error = layer->host->writeAt(file->handle, w.bytes.data(), n, w.offset, &done);
      if (!error && done != n) error = ERROR_SHORT_WRITE;
      if (!error) continue;
      // The failed write falls through to the lines that keep it, so it remains in the list and
      // can be tried again. No later write of the file may pass it, since the two may cover the
      // same bytes.
      stopped = true;
    } else if (mine) {
      stopped = true;  // later writes of the file keep their order behind it
    }
    if (kept != i) list[kept] = std::move(w);
    ++kept;
  }
  list.resize(kept);
  dropEmptyHeld(layer);
  return error;
}

// A file emptied or cut: what was held beyond its new end is gone with it.
void cutHeld(FileLayer* layer, const FileControlBlock* file, uint64_t size) {
  if (!layer->held) return;
  auto& list = layer->held->list;
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    HeldWrite& w = list[i];
    if (w.file == file) {
      // For a cut to 8192, a held write at 8192 is dropped, and one of 4096 bytes at 6144 keeps
      // its first 2048. Left whole, it would make the file grow again when issued.
      if (w.offset >= size) continue;
      if (w.offset + w.bytes.size() > size) w.bytes.resize(size - w.offset);
    }
    if (kept != i) list[kept] = std::move(w);
    ++kept;
  }
  list.resize(kept);
  dropEmptyHeld(layer);
}

// Before the file's own sync, close or cut: the journal first, then what was held for it.
uint32_t writeAheadFile(FileLayer* layer, FileControlBlock* file) {
  // Journal and lock files leave at once: the journal is what the others wait for, and neither
  // kind has held writes. For the rest the callback runs before the durable count is read, so that
  // what it has made durable counts. Writes still above that count stay held without an error. The
  // caller must have the file open.
  if (file->role == FILE_JOURNAL || file->role == FILE_LOCKS || file->readOnly) return 0;
  if (layer->beforeDataSync) layer->beforeDataSync(layer->beforeDataSyncContext);
  if (!layer->held || !layer->writeAhead) return 0;
  uint64_t written = 0;
  return issueHeld(layer, file, durableCount(layer, &written));
}

// The held writes of the file laid over what was read; the end of the bytes that the file
// then holds from offset.
uint64_t overlayHeld(const FileLayer* layer, const FileControlBlock* file, uint8_t* out,
                     uint64_t offset, uint64_t size, uint64_t end) {
  if (!layer->held) return end;
  // List order is write order, so where two held writes overlap the later one wins. Suppose 4096
  // bytes are wanted from offset 0, the file gave 1024, and 1024 bytes are held at 2048: bytes
  // 1024 to 2047 are zeroed, the held bytes are copied in, and the returned end is 3072.
  for (const HeldWrite& w : layer->held->list) {
    if (w.file != file) continue;
    uint64_t from = w.offset > offset ? w.offset : offset;
    uint64_t wEnd = w.offset + w.bytes.size();
    uint64_t to = wEnd < offset + size ? wEnd : offset + size;
    if (from >= to) continue;
    if (from > end) std::memset(out + (end - offset), 0, from - end);
    std::memcpy(out + (from - offset), w.bytes.data() + (from - w.offset), to - from);
    if (to > end) end = to;
  }
  return end;
}

void closeHandle(FileLayer* layer, FileControlBlock* file) {
  // A closed block is left alone, so closing twice does no harm. For an open one the order is held
  // writes, sync, close; the block stays usable, and EnsureOpen can open it again.
  if (file->handle == FILE_CLOSED) return;
  uint32_t heldError = writeAheadFile(layer, file);
  if (heldError) {
    // Kept for the next opening; the file is not synced past a write that did not go.
    uint32_t closeError = layer->host->close(file->handle);
    file->handle = FILE_CLOSED;
    ioErrorHandler(layer, file, heldError ? heldError : closeError);
    return;
  }
  uint32_t error = 0;
  if (!file->readOnly) error = layer->host->sync(file->handle);
  uint32_t closeError = layer->host->close(file->handle);
  file->handle = FILE_CLOSED;
  ioErrorHandler(layer, file, error ? error : closeError);
}

// Puts file at the front; `gap` is the slot it leaves (or the last slot when it enters).
void moveToFront(FileLayer* layer, uint32_t gap, FileControlBlock* file) {
  // The window is a run of slots that slides down a longer array, so that bringing a late entry
  // forward moves few pointers. With A B C D in slots 10 to 13 and C at gap 12, D moves to 12, the
  // start becomes 9 and C goes there: slots 9 to 12 now read C A B D.
  uint32_t start = layer->windowStart, limit = windowLimit(layer);
  uint32_t end = start + limit - 1;
  for (uint32_t i = gap; i < end; ++i) layer->window[i] = layer->window[i + 1];
  if (start > 0) {
    layer->windowStart = start - 1;
  } else {
    // Copy the remaining limit - 1 entries to the end of the array.
    uint32_t newStart = WINDOW_SLOTS - limit;
    // At slot 0 there is nothing in front, so the run jumps to the array's end, leaving its first
    // slot free for file. The two ranges overlap when the limit is more than half the array, hence
    // memmove.
    std::memmove(&layer->window[newStart + 1], &layer->window[0],
                 (limit - 1) * sizeof(FileControlBlock*));
    layer->windowStart = newStart;
  }
  layer->window[layer->windowStart] = file;
}

uint32_t openHandle(FileLayer* layer, FileControlBlock* file, uint32_t flags) {
  char path[FILE_NAME_SIZE + 256];
  if (!LocalPathOf(layer, file->fileName, path, sizeof path)) return HOST_ERROR_FILENAME_EXCED_RANGE;
  if (file->readOnly) flags |= HOST_FILE_READ_ONLY;
  else flags |= HOST_FILE_DENY_WRITE;
  int handle = FILE_CLOSED;
  uint32_t error = layer->host->open(path, flags, &handle);
  if (error) return error;
  uint64_t size = 0;
  error = layer->host->size(handle, &size);
  if (error) {
    layer->host->close(handle);
    return error;
  }
  // The block is changed after both the open and the size query have succeeded; a failed open
  // leaves it closed. The size is kept because WriteUnits needs it to tell what a failed write
  // added.
  file->handle = handle;
  file->knownSize = size;
  return 0;
}

// The window step of every operation, without opening.
void touchWindow(FileLayer* layer, FileControlBlock* file) {
  // Journal, lock and other files outside the ordinary role take no slot, so the window does not
  // close them to make room.
  if (file->role != FILE_ORDINARY) return;
  uint32_t start = layer->windowStart, limit = windowLimit(layer);
  for (uint32_t i = start; i < start + limit; ++i) {
    if (layer->window[i] != file) continue;
    uint32_t at = i - start;
    if (at == 0) return;
    // The shorter side is moved. With a limit of 8, an entry at place 2 shifts the two before it,
    // while one at place 6 goes through moveToFront and shifts the one behind it.
    if (at < limit / 2) {
      std::memmove(&layer->window[start + 1], &layer->window[start],
                   at * sizeof(FileControlBlock*));
      layer->window[start] = file;
    } else {
      moveToFront(layer, i, file);
    }
    return;
  }
  uint32_t last = start + limit - 1;
  // The least recently used file gives up its handle to make room. Its block lives on without a
  // slot and is opened again at its next use.
  FileControlBlock* leaving = layer->window[last];
  if (leaving && leaving->handle != FILE_CLOSED) closeHandle(layer, leaving);
  moveToFront(layer, last, file);
}

void forgetFile(FileLayer* layer, FileControlBlock* file) {
  uint32_t start = layer->windowStart, limit = windowLimit(layer);
  for (uint32_t i = start; i < start + limit; ++i) {
    if (layer->window[i] == file) {
      // The entries behind move up and an empty slot goes to the end, so the order of use is kept.
      // The window must not keep a pointer to a block that is about to vanish, such as the local
      // one in WriteNewFile.
      for (uint32_t j = i; j + 1 < start + limit; ++j) layer->window[j] = layer->window[j + 1];
      layer->window[start + limit - 1] = nullptr;
      return;
    }
  }
}

// A system error wins. A transfer that came back short without one gets the caller's own code, so
// no partial transfer counts as success.
uint32_t transferError(uint32_t error, uint32_t done, uint32_t asked, uint32_t shortError) {
  if (error) return error;
  return done < asked ? shortError : 0;
}

}  // namespace


// Turns a drive-letter or plain name into a host path with forward slashes. With the root "/srv",
// "C:\DATA\A.DAT" becomes "/srv/DATA/A.DAT"; the letter itself is dropped, so "D:\DATA\A.DAT"
// gives the same path. A name without a drive does not get the root: "DATA\A.DAT" becomes
// "DATA/A.DAT".
bool LocalPathOf(const FileLayer* layer, const char* name, char* path, size_t size) {
  const char* rest = name;
  const char* root = layer->driveRoot ? layer->driveRoot : "";
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  bool absolute = false;
  if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
      name[1] == ':') {
    rest = name + 2;
  } else {
    root = "";
    absolute = separator(name[0]);
  }
  // "." and ".." by name, never above where the path starts: a name cannot reach a file
  // outside the server's root.
  std::vector<std::string> names;
  for (const char* p = rest; *p;) {
    while (separator(*p)) ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && !separator(*p)) ++p;
    std::string component(start, static_cast<size_t>(p - start));
    if (component == ".") continue;
    if (component == "..") {
      // "A\..\B" becomes "B", but "A\..\..\B" is refused, because the second ".." has no component
      // left to remove.
      if (names.empty()) return false;
      names.pop_back();
      continue;
    }
    names.push_back(std::move(component));
  }
  std::string out = root;
  if (!out.empty() && out.back() != '/') out += '/';
  if (out.empty() && absolute) out = "/";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "/" : "") + names[i];
  if (out.empty()) out = ".";
  // The added one is the terminating zero. A path that does not fit is refused, not cut, since a
  // cut path could name another file.
  if (out.size() + 1 > size) return false;
  std::memcpy(path, out.c_str(), out.size() + 1);
  return true;
}

void PrepareFileBlock(FileControlBlock* file, const char* name, uint8_t role, bool readOnly) {
  std::memset(file, 0, sizeof *file);
  // Set after the memset, because the zeroed block would otherwise not be marked as closed. A name
  // longer than the field is cut by snprintf.
  file->handle = FILE_CLOSED;
  file->role = role;
  file->readOnly = readOnly ? 1 : 0;
  std::snprintf(file->fileName, sizeof file->fileName, "%s", name);
}

void InitFileLayer(FileLayer* layer, const HostFileMethods* host, uint32_t openFileLimit) {
  // Clears the held list and the window without closing or freeing anything, so it is meant for a
  // layer that has neither open files nor held writes.
  std::memset(layer, 0, sizeof *layer);
  layer->host = host;
  layer->driveRoot = "";
  // Zero or too large a limit falls back to the default. Keeping ten slots or more outside the run
  // gives moveToFront room to slide before it has to copy the run back to the end.
  if (openFileLimit == 0 || openFileLimit > WINDOW_SLOTS - 10) openFileLimit = DEFAULT_OPEN_FILE_LIMIT;
  layer->windowCount = openFileLimit;
  layer->windowStart = WINDOW_SLOTS - openFileLimit;
  layer->replyCapacity = REPLY_DATA_CAPACITY;
}

void SetOpenFileLimit(FileLayer* layer, uint32_t openFileLimit) {
  if (openFileLimit == 0 || openFileLimit > WINDOW_SLOTS - 10) openFileLimit = DEFAULT_OPEN_FILE_LIMIT;
  uint32_t start = layer->windowStart, limit = windowLimit(layer);
  // Files in the window are closed, their held writes included, before the run is laid out anew at
  // the array's end. They open again when next used. Each slot is emptied before its file is
  // closed.
  for (uint32_t i = start; i < start + limit; ++i) {
    FileControlBlock* file = layer->window[i];
    layer->window[i] = nullptr;
    if (file && file->handle != FILE_CLOSED) closeHandle(layer, file);
  }
  layer->windowCount = openFileLimit;
  layer->windowStart = WINDOW_SLOTS - openFileLimit;
}

void BeginFileRequest(FileLayer* layer, uint32_t replyCapacity) {
  // Until this is cleared, ioErrorHandler passes further failures through without trace, alert or
  // reply code. The call therefore belongs before the first file operation of a request.
  layer->failureReported = false;
  layer->returnCode = 0;
  layer->replyLength = 0;
  layer->replyCapacity = replyCapacity;
  layer->lastError = 0;
}

uint32_t ReportFileError(FileLayer* layer, FileControlBlock* file, uint32_t error) {
  return ioErrorHandler(layer, file, error);
}

// Tells an absent file from other failures. OpenExisting uses it to return absence quietly,
// DeleteClosedFile to count it as success. Zero is not among the codes.
bool IsMissingFileError(uint32_t error) {
  return error == 2 || error == 3 || error == 15 || error == 110;
}

uint32_t EnsureOpen(FileLayer* layer, FileControlBlock* file) {
  // Comes before the test for an open handle so that the use of an already open file counts too.
  // When a file must be opened, the window has by then given up its oldest handle.
  touchWindow(layer, file);
  if (file->handle != FILE_CLOSED) return 0;
  return ioErrorHandler(layer, file, openHandle(layer, file, 0));
}

uint32_t OpenExisting(FileLayer* layer, FileControlBlock* file, uint16_t unitSize) {
  file->unitSize = unitSize;
  file->position = 0;
  if (file->handle != FILE_CLOSED) return 0;
  uint32_t error = openHandle(layer, file, 0);
  // Absence is returned without a report, so failureReported stays clear and the caller may go on,
  // for instance by creating the file. While a file set is being opened, absence is reported like
  // other errors.
  if (error && IsMissingFileError(error) && !layer->fileSetOpening) {
    layer->lastError = error;
    return error;
  }
  // Here the window is touched after the open, so a file that could not be opened takes no slot.
  // For a moment one handle more than the limit can be open.
  if (error == 0) touchWindow(layer, file);
  return ioErrorHandler(layer, file, error);
}

uint32_t CreateFile(FileLayer* layer, FileControlBlock* file, uint16_t unitSize) {
  file->unitSize = unitSize;
  file->position = 0;
  // Closed before the held writes are cut: closing still issues those the journal covers, and the
  // cut drops the rest. A held write left over would otherwise land in the new, empty file.
  if (file->handle != FILE_CLOSED) closeHandle(layer, file);
  cutHeld(layer, file, 0);  // the file starts empty
  uint32_t error = openHandle(layer, file, HOST_FILE_CREATE);
  if (error == 0) touchWindow(layer, file);
  return ioErrorHandler(layer, file, error);
}

uint32_t CloseFile(FileLayer* layer, FileControlBlock* file) {
  closeHandle(layer, file);
  forgetFile(layer, file);
  return layer->lastError;
}

uint32_t WriteNewFile(FileLayer* layer, const char* name, const void* bytes, uint32_t size,
                      uint8_t role) {
  FileControlBlock f;
  PrepareFileBlock(&f, name, role);
  // With a unit size of 1 the count passed to WriteUnits is the number of bytes. The block is a
  // local variable, so CloseFile must run even after a failed write, to take it out of the window.
  // The write's error is preferred over the close's.
  uint32_t error = CreateFile(layer, &f, 1);
  if (error) return error;
  error = WriteUnits(layer, &f, bytes, size);
  uint32_t closeError = CloseFile(layer, &f);
  return error ? error : closeError;
}

uint32_t ReadUnits(FileLayer* layer, FileControlBlock* file, void* buffer, uint32_t count) {
  uint32_t error = EnsureOpen(layer, file);
  if (error) return error;
  // The product is kept in 32 bits, so count times the unit size must stay below 4 GB.
  uint32_t asked = count * file->unitSize, done = 0;
  error = layer->host->readAt(file->handle, buffer, asked, file->position, &done);
  // Held writes are newer than what the file gave and may lie past its present end. A read that
  // came back short can thus be made whole here, which is why the short-read test follows.
  if (!error && layer->held && writesAhead(layer, file)) {
    done = static_cast<uint32_t>(overlayHeld(layer, file, static_cast<uint8_t*>(buffer), file->position,
                                             asked, file->position + done) - file->position);
  }
  error = transferError(error, done, asked, ERROR_SHORT_READ);
  // The position moves on after a complete read and stays put after a failure, so the call can be
  // repeated from the same place.
  if (error == 0) file->position += asked;
  return ioErrorHandler(layer, file, error);
}

uint32_t WriteUnits(FileLayer* layer, FileControlBlock* file, const void* buffer,
                    uint32_t count) {
  uint32_t error = EnsureOpen(layer, file);
  if (error) return error;
  uint32_t asked = count * file->unitSize, done = 0;
  uint64_t before = file->knownSize;
  if (writesAhead(layer, file)) {
    uint64_t written = 0;
    uint64_t durable = durableCount(layer, &written);
    // One held write anywhere in the layer is enough to hold this one as well, even if the journal
    // has caught up. With 12 journal writes made and 10 durable, the write is held under ticket
    // 12.
    if (durable < written || layer->held) {
      // Held behind the journal (and behind earlier held writes, which keep their order).
      // The room a held write that grows the file needs is taken now: a full disk fails the
      // request that grows it, as a write would.
      uint64_t end = static_cast<uint64_t>(file->position) + asked;
      if (end > file->knownSize && layer->host->reserve) {
        error = layer->host->reserve(file->handle, file->position, asked);
        if (error) return ioErrorHandler(layer, file, error);
      }
      if (!layer->held) layer->held = new HeldWrites();
      const auto* bytes = static_cast<const uint8_t*>(buffer);
      // The bytes are copied, so the caller may reuse its buffer at once. The return of 0 means
      // accepted, not written: an error in the later write comes up when the file is drained,
      // flushed or closed.
      layer->held->list.push_back({file, file->position, written, std::vector<uint8_t>(bytes, bytes + asked)});
      if (end > file->knownSize) file->knownSize = end;
      file->position += asked;
      return 0;
    }
  }
  error = layer->host->writeAt(file->handle, buffer, asked, file->position, &done);
  error = transferError(error, done, asked, ERROR_SHORT_WRITE);
  if (error == 0) {
    uint64_t end = static_cast<uint64_t>(file->position) + asked;
    if (end > file->knownSize) file->knownSize = end;
    file->position += asked;
  } else if (static_cast<uint64_t>(file->position) + asked > before) {
    // What a failed append added is cut off again: the file stays as it was.
    layer->host->truncate(file->handle, before);
  }
  return ioErrorHandler(layer, file, error);
}

uint32_t SeekUnit(FileLayer* layer, FileControlBlock* file, uint32_t unit) {
  uint32_t error = EnsureOpen(layer, file);
  if (error) return error;
  // Just the block's position is set; the host is given an offset with each transfer and has no
  // seek of its own here. Unit 3 of 4096 bytes is position 12288, and the product must fit in 32
  // bits.
  file->position = unit * file->unitSize;
  return 0;
}

uint32_t SeekAndRead(FileLayer* layer, FileControlBlock* file, uint32_t unit, void* buffer,
                     uint32_t count) {
  uint32_t error = SeekUnit(layer, file, unit);
  return error ? error : ReadUnits(layer, file, buffer, count);
}

uint32_t FlushFile(FileLayer* layer, FileControlBlock* file) {
  uint32_t error = EnsureOpen(layer, file);
  if (error || file->readOnly) return error;
  // Journal and held writes go first, then the file's own sync. If a held write fails the sync is
  // skipped and that error is reported.
  error = writeAheadFile(layer, file);
  return ioErrorHandler(layer, file, error ? error : layer->host->sync(file->handle));
}

uint32_t DrainHeldWrites(FileLayer* layer) {
  if (!layer->held || !layer->writeAhead) return 0;
  uint64_t written = 0;
  uint64_t durable = durableCount(layer, &written);
  uint32_t first = 0;
  // File by file: opening one may close another, which issues that one's writes first.
  std::vector<FileControlBlock*> failed;
  // The list is searched from its start on each turn, because opening a file or issuing its writes
  // can reorder, shorten or delete it. A turn either issues one file's covered writes or puts the
  // file in failed, so the loop ends. This relies on tickets that do not fall from one write of a
  // file to the next.
  for (;;) {
    FileControlBlock* file = nullptr;
    if (layer->held) {
      for (const HeldWrite& w : layer->held->list) {
        if (w.ticket > durable) continue;
        bool skip = false;
        for (FileControlBlock* f : failed) skip = skip || f == w.file;
        if (!skip) {
          file = w.file;
          break;
        }
      }
    }
    if (!file) return first;
    uint32_t error = EnsureOpen(layer, file);
    if (!error) error = issueHeld(layer, file, durable);
    if (error) {
      ioErrorHandler(layer, file, error);
      // The first error is what the caller gets, but the other files are still drained; the failed
      // one is skipped for the rest of this call.
      if (!first) first = error;
      failed.push_back(file);
    }
  }
}

size_t HeldWriteCount(const FileLayer* layer) { return layer->held ? layer->held->list.size() : 0; }

uint32_t FileSizeInUnits(FileLayer* layer, FileControlBlock* file, uint32_t* units,
                         uint32_t* remainder) {
  uint32_t error = EnsureOpen(layer, file);
  if (error) return error;
  uint64_t size = 0;
  error = layer->host->size(file->handle, &size);
  if (error == 0) {
    // A held write may reach past the end the host knows, and callers must see the size the file
    // will have once it is issued. For example, 10000 bytes in units of 4096 give 2 units and a
    // remainder of 1808.
    if (layer->held) {
      for (const HeldWrite& w : layer->held->list) {
        if (w.file == file && w.offset + w.bytes.size() > size) size = w.offset + w.bytes.size();
      }
    }
    file->knownSize = size;
    uint32_t unit = file->unitSize ? file->unitSize : 1;
    *units = static_cast<uint32_t>(size / unit);
    if (remainder) *remainder = static_cast<uint32_t>(size % unit);
  }
  return ioErrorHandler(layer, file, error);
}

// Header and units.

namespace {

// One unit at unit n; a one-shot size replaces the unit size for this transfer only.
uint32_t transferUnit(FileLayer* layer, HeaderedFile* f, uint32_t unit, void* readInto,
                      const void* writeFrom, uint16_t oneShotSize) {
  FileControlBlock* file = &f->file;
  // The position is worked out with the real unit size before the one-shot size takes over. Unit 3
  // of 4096 bytes with a one-shot size of 4 thus covers bytes 12288 to 12291. Done the other way
  // round, the seek would land at 12.
  uint32_t error = SeekUnit(layer, file, unit);
  if (error) return error;
  uint16_t saved = file->unitSize;
  if (oneShotSize) {
    file->unitSize = oneShotSize;
    layer->transferUnitSize = saved;
  }
  error = readInto ? ReadUnits(layer, file, readInto, 1) : WriteUnits(layer, file, writeFrom, 1);
  // Restored after a failure as well; a one-shot size left behind would misplace later seeks of
  // the file.
  file->unitSize = saved;
  layer->transferUnitSize = 0;
  return error;
}

}  // namespace

uint32_t ReadUnit(FileLayer* layer, HeaderedFile* f, uint32_t unit, void* buffer,
                  uint16_t oneShotSize) {
  return transferUnit(layer, f, unit, buffer, nullptr, oneShotSize);
}

uint32_t WriteUnit(FileLayer* layer, HeaderedFile* f, uint32_t unit, const void* buffer,
                   uint16_t oneShotSize) {
  return transferUnit(layer, f, unit, nullptr, buffer, oneShotSize);
}

uint32_t WriteHeader(FileLayer* layer, HeaderedFile* f) {
  // The data the header speaks for reaches the disk before the header does.
  if (f->file.handle != FILE_CLOSED) {
    uint32_t error = FlushFile(layer, &f->file);
    if (error) return error;
  }
  // A copy is altered, so the state in memory stays as it is. Just the header's own bytes are
  // written, and the rest of unit 0 keeps what it has.
  FileHeader image = f->header;
  if (image.state == FILE_ALL_WRITTEN) image.state = FILE_CHANGED;  // 2 lives in memory only
  uint32_t error = WriteUnit(layer, f, 0, &image, sizeof image);
  return error ? error : FlushFile(layer, &f->file);
}

uint32_t CreateHeaderedFile(FileLayer* layer, HeaderedFile* f, uint16_t unitSize,
                            const FileIdentity& identity) {
  uint32_t error = CreateFile(layer, &f->file, unitSize);
  if (error) return error;
  FileHeader& h = f->header;
  std::memset(&h, 0, sizeof h);
  h.freeHead = LINK_CHAIN_END;
  h.freeCount = 0;
  // One field with two uses: for an index it is the root, 0 while the tree is empty, and for a
  // data file the journal end. CloseHeaderedFile follows the same split.
  h.rootOrJournal = identity.isIndex ? 0 : identity.journalEnd;
  h.closedNextUnit = 0;
  // Unit 0 holds the header, so 1 is the first unit that can be handed out.
  h.nextUnit = 1;
  h.isIndex = identity.isIndex ? 1 : 0;
  h.state = FILE_CLEAN;
  size_t nameLength = strnlen(identity.name, sizeof h.name);
  h.nameLength = static_cast<uint8_t>(nameLength);
  std::memset(h.name, ' ', sizeof h.name);
  std::memcpy(h.name, identity.name, nameLength);
  h.segmentLengthPlus2 = static_cast<uint16_t>(identity.segmentLength + 2);
  h.indexCount = identity.indexCount;
  h.checksum = identity.checksum;
  h.stampLength = 8;
  std::memcpy(h.stamp, identity.isIndex ? INDEX_FILE_STAMP : DATA_FILE_STAMP, 8);
  uint8_t fill[2048];
  std::memset(fill, 0xFF, sizeof fill);
  uint32_t left = unitSize, offset = 0;
  error = SeekUnit(layer, &f->file, 0);
  // Fills the whole of unit 0 so that the header is then written over existing bytes and unit 1
  // starts in its place. The unit size is set to the piece's length for each write and the
  // position by hand; a unit of 5000 bytes goes out as 2048, 2048 and 904.
  while (error == 0 && left > 0) {
    uint16_t piece = static_cast<uint16_t>(left < sizeof fill ? left : sizeof fill);
    uint16_t saved = f->file.unitSize;
    f->file.unitSize = piece;
    f->file.position = offset;
    error = WriteUnits(layer, &f->file, fill, 1);
    f->file.unitSize = saved;
    left -= piece;
    offset += piece;
  }
  return error ? error : WriteHeader(layer, f);
}

bool HeaderIsSound(const HeaderedFile* f, uint32_t fileUnits) {
  const FileHeader& h = f->header;
  if (h.stampLength != 8) return false;
  // The header occupies one unit, so nextUnit is at least 1, and it may not claim more units than
  // the file has. An empty chain must go with a count of 0. Otherwise, with nextUnit 10, both the
  // head and the count must lie between 1 and 9.
  if (h.nextUnit == 0 || h.nextUnit > fileUnits) return false;
  if (h.freeHead == LINK_CHAIN_END) return h.freeCount == 0;
  return h.freeHead >= 1 && static_cast<uint32_t>(h.freeHead) < h.nextUnit &&
         h.freeCount >= 1 && h.freeCount < h.nextUnit;
}

uint32_t OpenHeaderedFile(FileLayer* layer, HeaderedFile* f, uint16_t unitSize) {
  uint32_t error = OpenExisting(layer, &f->file, unitSize);
  if (error) return error;
  error = ReadUnit(layer, f, 0, &f->header, sizeof f->header);
  if (error) return error;
  uint32_t units = 0;
  error = FileSizeInUnits(layer, &f->file, &units, nullptr);
  if (error) return error;
  // The header's count is the one the file last closed with; the file's size decides.
  uint32_t claimed = f->header.nextUnit;
  // A header saying 40 in a file of 43 units gives 43, so units added after the last header write
  // are not handed out again. A trailing part of a unit is not counted. A header that claims 0 is
  // still refused below, whatever the size.
  f->header.nextUnit = units;
  if (!HeaderIsSound(f, units) || claimed == 0) {
    f->header.nextUnit = claimed;
    if (!layer->failureReported) {
      layer->failureReported = true;
      layer->returnCode = REPLY_FC;
      layer->replyLength = 0;
      if (layer->hooks.traceFreeChain) {
        layer->hooks.traceFreeChain(layer->hooks.context, f->file.fileName, f->header.freeHead);
      }
      if (layer->hooks.dumpTrace) layer->hooks.dumpTrace(layer->hooks.context);
    }
    CloseFile(layer, &f->file);
    return REPLY_FC;
  }
  return 0;
}

uint32_t CloseHeaderedFile(FileLayer* layer, HeaderedFile* f, uint32_t journalEnd) {
  // A block that was never opened has no header loaded, and its stamp length of 0 shows that. A
  // file that merely lost its handle to the window goes on, and WriteHeader opens it again.
  if (f->file.handle == FILE_CLOSED && f->header.stampLength == 0) return 0;
  f->header.closedNextUnit = f->header.nextUnit;
  if (!f->header.isIndex) f->header.rootOrJournal = journalEnd;
  f->header.state = FILE_CLEAN;
  uint32_t error = WriteHeader(layer, f);
  uint32_t closeError = CloseFile(layer, &f->file);
  return error ? error : closeError;
}

uint32_t MarkFileChanged(FileLayer* layer, HeaderedFile* f, bool writeNow) {
  // The header is written at the first change after a clean state, so the mark costs one write and
  // not one for each change. Lock files are marked in memory alone.
  if (f->header.state == FILE_CLEAN) {
    f->header.state = FILE_CHANGED;
    if (writeNow && f->file.role != FILE_LOCKS) return WriteHeader(layer, f);
    return 0;
  }
  // Also takes a file back from the all-written state, since the new change has not reached the
  // disk.
  f->header.state = FILE_CHANGED;
  return 0;
}

uint32_t WriteLinkWord(FileLayer* layer, HeaderedFile* f, uint32_t unit, int32_t link) {
  // A one-shot transfer of four bytes at the unit's start; whatever follows the link in the unit
  // stays as it is.
  return WriteUnit(layer, f, unit, &link, sizeof link);
}

namespace {

// The 64-bit parameter takes signed links and unsigned unit numbers alike: a negative link stays
// negative and fails, instead of wrapping to a large number. Unit 0, the header, fails too.
bool unitInFile(const FileHeader& h, int64_t unit) {
  return unit >= 1 && unit < static_cast<int64_t>(h.nextUnit);
}

// A damaged chain ends the request with "FC" and the purpose byte.
uint32_t freeChainDamaged(FileLayer* layer, HeaderedFile* f, uint8_t purpose) {
  if (!layer->failureReported) {
    layer->failureReported = true;
    const FileLayerHooks& h = layer->hooks;
    if (h.traceFreeChain) h.traceFreeChain(h.context, f->file.fileName, f->header.freeHead);
    if (h.dumpTrace) h.dumpTrace(h.context);
    layer->returnCode = REPLY_FC;
    layer->replyData[0] = purpose;
    layer->replyLength = layer->replyCapacity >= 1 ? 1 : 0;
  }
  return REPLY_FC;
}

}  // namespace

uint32_t AllocateUnit(FileLayer* layer, HeaderedFile* f, bool append, uint8_t purpose,
                      uint32_t* unit) {
  FileHeader& h = f->header;
  // Appending just counts nextUnit up; the file grows when the caller writes the unit. Otherwise
  // the head of the free chain is taken. Neither path writes the header, so the caller must mark
  // the file changed.
  if (append || h.freeHead == LINK_CHAIN_END) {
    *unit = h.nextUnit++;
    return 0;
  }
  if (!unitInFile(h, h.freeHead) || h.freeCount == 0) {
    return freeChainDamaged(layer, f, purpose);
  }
  int32_t link = 0;
  uint32_t error = ReadUnit(layer, f, static_cast<uint32_t>(h.freeHead), &link, sizeof link);
  if (error) return error;
  if (link != LINK_CHAIN_END && !unitInFile(h, link)) return freeChainDamaged(layer, f, purpose);
  // A unit linking to itself would be handed out twice.
  if (link == h.freeHead) return freeChainDamaged(layer, f, purpose);
  // Chain and count must run out together. From 7 to 3 to the end with a count of 2, the first
  // call gives 7 and leaves head 3 and count 1; the second gives 3 and leaves an empty chain. The
  // header is altered after all checks, so a refused call leaves it as it was.
  if ((link == LINK_CHAIN_END) != (h.freeCount == 1)) return freeChainDamaged(layer, f, purpose);
  *unit = static_cast<uint32_t>(h.freeHead);
  h.freeHead = link;
  h.freeCount--;
  return 0;
}

// Follows the chain without changing anything and stores the number of links if it ends properly.
// With nextUnit at 5 at most 4 units can be free, so a fifth link proves a cycle. When the walk
// fails, links is not set.
bool FreeChainWalks(FileLayer* layer, HeaderedFile* f, uint32_t* links) {
  int32_t unit = f->header.freeHead;
  uint32_t next = f->header.nextUnit, walked = 0;
  while (unit != LINK_CHAIN_END) {
    // A link outside the file, or more links than the file has units: a cycle.
    if (unit <= 0 || static_cast<uint32_t>(unit) >= next || ++walked >= next) return false;
    int32_t link = 0;
    if (ReadUnit(layer, f, static_cast<uint32_t>(unit), &link, 4)) return false;
    unit = link;
  }
  if (links) *links = walked;
  return true;
}

bool FreeUnit(FileLayer* layer, HeaderedFile* f, uint32_t unit, uint32_t* error) {
  FileHeader& h = f->header;
  *error = 0;
  // False with an error of 0 means that the unit was refused and nothing changed, so callers must
  // look at both results.
  if (!unitInFile(h, unit)) return false;
  if (!h.isIndex) {
    uint32_t units = 0;
    *error = FileSizeInUnits(layer, &f->file, &units, nullptr);
    if (*error || unit >= units) return false;  // beyond the end: nothing to free
    int32_t link = 0;
    *error = ReadUnit(layer, f, unit, &link, sizeof link);
    if (*error) return false;
    // Keeps a unit from entering the chain twice. With 7 linking to 3 and 3 ending the chain,
    // freeing 7 or 3 again finds neither a live nor a deleted mark. A link equal to the head is
    // let through: that is what the unit holds when its link was written but the head has not
    // moved yet.
    if (link != LINK_LIVE && link != LINK_DELETED_IN_UNIT && link != h.freeHead) return false;
  }
  if (layer->crossSystemMode && h.freeHead != LINK_CHAIN_END &&
      static_cast<int32_t>(unit) < h.freeHead) {
    // Descending order: after the last free unit larger than this one.
    int32_t previous = h.freeHead;
    // With a chain of 9, 6, 2 and unit 4 to free, the walk stops at 6, whose link 2 is below 4.
    // Unit 4 is linked to 2 first and 6 to 4 after that, so the chain is whole between the two
    // writes. The count bounds the walk, so a cycle ends in the damage report. A unit above the
    // head takes the ordinary path below and becomes the head.
    for (uint32_t steps = 0; steps < h.freeCount; ++steps) {
      int32_t next = 0;
      *error = ReadUnit(layer, f, static_cast<uint32_t>(previous), &next, sizeof next);
      if (*error) return false;
      if (next == LINK_CHAIN_END || next < static_cast<int32_t>(unit)) {
        *error = WriteLinkWord(layer, f, unit, next);
        if (*error == 0) *error = WriteLinkWord(layer, f, static_cast<uint32_t>(previous),
                                                static_cast<int32_t>(unit));
        if (*error) return false;
        h.freeCount++;
        return true;
      }
      if (!unitInFile(h, next)) {
        freeChainDamaged(layer, f, ALLOC_SINGLE);
        *error = REPLY_FC;
        return false;
      }
      previous = next;
    }
    freeChainDamaged(layer, f, ALLOC_SINGLE);
    *error = REPLY_FC;
    return false;
  }
  *error = WriteLinkWord(layer, f, unit, h.freeHead);
  if (*error) return false;
  // The head moves after the link has been written; had the write failed, the chain would still
  // start at the old head. Units freed this way come back last in, first out.
  h.freeHead = static_cast<int32_t>(unit);
  h.freeCount++;
  return true;
}

// Records.

namespace {

constexpr uint32_t CHAIN_FIELDS = 9;  // LinkWord, flags byte and next-unit word
constexpr uint8_t CHAIN_FIRST = 0x01, CHAIN_LAST = 0x02;
constexpr uint32_t MAX_UNIT = 65536;

uint32_t segmentOf(const HeaderedFile* f) { return f->file.unitSize - 4u; }
// The defined length decides, not the length of the record at hand, so all records of a file share
// one layout. With units of 512 bytes the segment is 508: a defined length of 508 is stored
// plainly, and 509 makes chains with 503 bytes of data in each unit.
bool chained(const HeaderedFile* f, uint32_t definedLength) {
  return definedLength > segmentOf(f);
}

struct TakenUnit {
  uint32_t unit;
  bool reused;  // taken from the free chain (else appended)
};

}  // namespace

uint32_t WriteUnitRuns(FileLayer* layer, HeaderedFile* f, const uint8_t* images,
                       const uint32_t* units, uint32_t count) {
  // Joins neighbouring unit numbers into one transfer: units 5, 6, 7 and 12 take two writes, one
  // of three units and one of a single unit. The images must lie in the same order as the numbers.
  // An error leaves the earlier runs written, and undoing them is up to the caller.
  uint32_t unitSize = f->file.unitSize;
  for (uint32_t i = 0; i < count;) {
    uint32_t run = 1;
    while (i + run < count && units[i + run] == units[i] + run) ++run;
    uint32_t error = SeekUnit(layer, &f->file, units[i]);
    if (error == 0) error = WriteUnits(layer, &f->file, images + i * unitSize, run);
    if (error) return error;
    i += run;
  }
  return 0;
}

uint32_t RecordUnitCount(const HeaderedFile* f, uint32_t definedLength, uint32_t length) {
  if (!chained(f, definedLength)) return 1;
  uint32_t perUnit = segmentOf(f) - 5;
  // A segment of five bytes has no room for data beside the chain fields; the 0 returned says that
  // no count is possible. Otherwise the division rounds up: 1000 bytes at 503 a unit take 2 units,
  // and an empty record still takes one.
  if (perUnit == 0) return 0;
  uint32_t count = (length + perUnit - 1) / perUnit;
  return count == 0 ? 1 : count;
}

void LayOutRecordUnits(const HeaderedFile* f, uint32_t definedLength, const void* record,
                       uint32_t length, const uint32_t* units, uint32_t count, uint8_t* images) {
  uint32_t unitSize = f->file.unitSize, perUnit = segmentOf(f) - 5;
  const uint8_t* bytes = static_cast<const uint8_t*>(record);
  std::memset(images, 0, count * unitSize);  // LinkWord 0: live
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* image = images + i * unitSize;
    if (!chained(f, definedLength)) {
      std::memcpy(image + 4, bytes, length);
      continue;
    }
    uint32_t offset = i * perUnit;
    uint32_t piece = length - offset < perUnit ? length - offset : perUnit;
    bool last = i + 1 == count;
    image[4] = static_cast<uint8_t>((i == 0 ? CHAIN_FIRST : 0) | (last ? CHAIN_LAST : 0));
    // The last unit has no successor, so its field holds the number of data bytes in it instead.
    // For 1000 bytes at 503 a unit, the first names the second unit and the second stores 497.
    // ReadRecord finds the length of a chained record from this.
    uint32_t next = last ? piece : units[i + 1];
    std::memcpy(image + 5, &next, 4);
    std::memcpy(image + CHAIN_FIELDS, bytes + offset, piece);
  }
}

uint32_t RecordUnits(FileLayer* layer, HeaderedFile* f, uint32_t definedLength,
                     uint32_t recordNumber, uint32_t* units, uint32_t capacity, uint32_t* count) {
  *count = 0;
  if (recordNumber == 0 || recordNumber >= f->header.nextUnit) {
    return ReportFileError(layer, &f->file, ERROR_FILE_CORRUPT);
  }
  if (!chained(f, definedLength)) {
    units[(*count)++] = recordNumber;
    return 0;
  }
  uint32_t perUnit = segmentOf(f) - 5;
  uint32_t most = (definedLength + perUnit - 1) / perUnit;
  uint32_t unit = recordNumber;
  // Reads nine bytes of each unit, not the data. A chain that has not ended within the units its
  // defined length allows, or within the caller's array, is reported as corrupt. The last-unit
  // flag is tested before next is used, because there it is a byte count and no unit number.
  for (uint32_t i = 0; i < most && i < capacity; ++i) {
    uint8_t fields[CHAIN_FIELDS];
    uint32_t error = ReadUnit(layer, f, unit, fields, CHAIN_FIELDS);
    if (error) return error;
    units[(*count)++] = unit;
    uint32_t next = 0;
    std::memcpy(&next, fields + 5, 4);
    if (fields[4] & CHAIN_LAST) return 0;
    if (next == 0 || next >= f->header.nextUnit) break;
    unit = next;
  }
  return ReportFileError(layer, &f->file, ERROR_FILE_CORRUPT);
}

uint32_t WriteNewRecord(FileLayer* layer, HeaderedFile* f, uint32_t definedLength,
                        const void* record, uint32_t length, uint32_t* recordNumber) {
  uint32_t unitSize = f->file.unitSize, segment = segmentOf(f);
  bool isChain = chained(f, definedLength);
  uint32_t perUnit = isChain ? segment - 5 : segment;
  if (length > definedLength || perUnit == 0) return ReportFileError(layer, &f->file, 87);
  uint32_t count = isChain ? (length + perUnit - 1) / perUnit : 1;
  if (count == 0) count = 1;
  // The ceiling is 65536 / 256 = 256 units, which is also the size of the numbers array below.
  if (count > MAX_UNIT / 256) return ReportFileError(layer, &f->file, 87);
  // The new images, then what the reused units held, to put back after a failed write.
  uint8_t* images = new (std::nothrow) uint8_t[2 * count * unitSize]();
  TakenUnit* units = new (std::nothrow) TakenUnit[count];
  if (!images || !units) {
    delete[] images;
    delete[] units;
    return HOST_ERROR_NOT_ENOUGH_MEMORY;
  }
  uint8_t* saved = images + count * unitSize;
  // Allocation changes the free head, the count and nextUnit in memory. This copy lets a failure
  // at a later step undo all of it with one assignment.
  FileHeader before = f->header;
  uint64_t sizeBefore = f->file.knownSize;
  uint32_t error = 0, taken = 0;
  for (; taken < count && error == 0; ++taken) {
    uint8_t purpose = !isChain ? ALLOC_SINGLE : (taken == 0 ? ALLOC_CHAIN_FIRST : ALLOC_CHAIN_NEXT);
    int32_t head = f->header.freeHead;
    error = AllocateUnit(layer, f, false, purpose, &units[taken].unit);
    if (error) break;
    // A unit equal to the head seen before the call came from the free chain. Its whole content is
    // read into saved, link word included, so that writing it back also repairs the chain. An
    // appended unit has nothing to save.
    units[taken].reused = head != LINK_CHAIN_END && units[taken].unit == static_cast<uint32_t>(head);
    if (units[taken].reused) error = ReadUnit(layer, f, units[taken].unit, saved + taken * unitSize);
  }
  if (error == 0) {
    uint32_t numbers[MAX_UNIT / 256];
    for (uint32_t i = 0; i < count; ++i) numbers[i] = units[i].unit;
    LayOutRecordUnits(f, definedLength, record, length, numbers, count, images);
    error = WriteUnitRuns(layer, f, images, numbers, count);
    if (error) {
      // Put back what the reused units held and cut off what was appended.
      for (uint32_t i = 0; i < count; ++i) {
        if (units[i].reused) WriteUnit(layer, f, units[i].unit, saved + i * unitSize);
      }
      if (f->file.handle != FILE_CLOSED && f->file.knownSize > sizeBefore) {
        // Held writes past the old end go as well, or they would bring the appended units back
        // when issued later. The known size is then set to match the cut.
        cutHeld(layer, &f->file, sizeBefore);
        layer->host->truncate(f->file.handle, sizeBefore);
        f->file.knownSize = sizeBefore;
      }
    }
  }
  if (error) {
    f->header = before;
  } else {
    *recordNumber = units[0].unit;
    error = MarkFileChanged(layer, f);
  }
  delete[] images;
  delete[] units;
  return error;
}

uint32_t ReadRecord(FileLayer* layer, HeaderedFile* f, uint32_t definedLength,
                    uint32_t recordNumber, void* buffer, uint32_t capacity, uint32_t* length) {
  uint32_t unitSize = f->file.unitSize, segment = segmentOf(f);
  *length = 0;
  if (recordNumber == 0 || recordNumber >= f->header.nextUnit) {
    return ReportFileError(layer, &f->file, ERROR_FILE_CORRUPT);
  }
  // Sized for the largest unit a 16-bit unit size can give, and kept on the stack, so the calling
  // thread needs more than 64 KB of stack to spare.
  uint8_t unitImage[65536 + 8];
  if (unitSize > sizeof unitImage) return ReportFileError(layer, &f->file, 87);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (!chained(f, definedLength)) {
    uint32_t error = ReadUnit(layer, f, recordNumber, unitImage);
    if (error) return error;
    // A plain record stores no length of its own. The defined length is returned, cut to the
    // buffer, and a shorter record comes back with the zeros that LayOutRecordUnits put behind it.
    uint32_t n = definedLength < capacity ? definedLength : capacity;
    std::memcpy(out, unitImage + 4, n);
    *length = n;
    return 0;
  }
  uint32_t perUnit = segment - 5;
  uint32_t most = (definedLength + perUnit - 1) / perUnit;
  uint32_t unit = recordNumber, total = 0;
  for (uint32_t i = 0;; ++i) {
    if (i >= most) return ReportFileError(layer, &f->file, ERROR_FILE_CORRUPT);
    uint32_t error = ReadUnit(layer, f, unit, unitImage);
    if (error) return error;
    uint8_t flags = unitImage[4];
    uint32_t next = 0;
    std::memcpy(&next, unitImage + 5, 4);
    bool first = flags & CHAIN_FIRST, last = flags & CHAIN_LAST;
    // The first-unit flag must be set on the starting unit and on no later one. This catches a
    // record number that points into the middle of a chain, and a chain that runs into another
    // record.
    if (first != (i == 0)) return ReportFileError(layer, &f->file, ERROR_FILE_CORRUPT);
    uint32_t piece = last ? next : perUnit;
    // Tested before the copy, so neither a damaged byte count nor an overlong chain can write past
    // the buffer. The caller's length stays 0 until the whole record has been read.
    if (piece > perUnit || total + piece > definedLength || total + piece > capacity) {
      return ReportFileError(layer, &f->file, ERROR_FILE_CORRUPT);
    }
    std::memcpy(out + total, unitImage + CHAIN_FIELDS, piece);
    total += piece;
    if (last) break;
    if (next == 0 || next >= f->header.nextUnit) {
      return ReportFileError(layer, &f->file, ERROR_FILE_CORRUPT);
    }
    unit = next;
  }
  *length = total;
  return 0;
}

uint32_t FreeRecord(FileLayer* layer, HeaderedFile* f, uint32_t definedLength,
                    uint32_t recordNumber) {
  uint32_t error = 0;
  if (!chained(f, definedLength)) {
    // The bool result is not used: a unit that FreeUnit refuses without an error is passed over,
    // and the call still succeeds.
    FreeUnit(layer, f, recordNumber, &error);
    return error ? error : MarkFileChanged(layer, f);
  }
  uint32_t perUnit = segmentOf(f) - 5;
  uint32_t most = (definedLength + perUnit - 1) / perUnit;
  uint32_t unit = recordNumber;
  for (uint32_t i = 0; i < most; ++i) {
    uint8_t fields[CHAIN_FIELDS];
    error = ReadUnit(layer, f, unit, fields, CHAIN_FIELDS);
    if (error) return error;
    uint32_t next = 0;
    std::memcpy(&next, fields + 5, 4);
    bool last = fields[4] & CHAIN_LAST;
    // Freeing overwrites the unit's link word alone. The flags and the next-unit field lie behind
    // it and were read beforehand, so the walk can go on from next.
    FreeUnit(layer, f, unit, &error);
    if (error) return error;
    if (last) break;
    if (next == 0 || next >= f->header.nextUnit) {
      return ReportFileError(layer, &f->file, ERROR_FILE_CORRUPT);
    }
    unit = next;
  }
  return MarkFileChanged(layer, f);
}

uint32_t DeleteClosedFile(FileLayer* layer, const FileControlBlock* file) {
  char path[FILE_NAME_SIZE + 256];
  // Returns 0 without removing anything if the file is open, has no name or maps to no path. A 0
  // therefore does not prove that a file was deleted, and an absent file counts as success as
  // well.
  if (file->handle != FILE_CLOSED || file->fileName[0] == 0) return 0;
  if (!LocalPathOf(layer, file->fileName, path, sizeof path)) return 0;
  if (!layer->host->remove) return 0;
  uint32_t error = layer->host->remove(path);
  return IsMissingFileError(error) ? 0 : error;
}

bool GiveBackLastUnit(FileLayer* layer, HeaderedFile* f, uint32_t unit, uint32_t* error) {
  FileHeader& h = f->header;
  *error = 0;
  // Shortens a data file by its last unit instead of putting that unit on the free chain. With
  // nextUnit at 10 just unit 9 qualifies, and the file must be exactly 10 units long; it is then
  // cut to 9. False with an error of 0 means that the case does not apply and nothing was cut.
  if (h.isIndex || unit == 0 || unit + 1 != h.nextUnit) return false;
  uint32_t units = 0, remainder = 0;
  *error = FileSizeInUnits(layer, &f->file, &units, &remainder);
  if (*error || units != h.nextUnit || remainder != 0) return false;
  *error = writeAheadFile(layer, &f->file);
  if (*error) return false;
  *error = ioErrorHandler(layer, &f->file,
                          layer->host->truncate(f->file.handle, static_cast<uint64_t>(unit) * f->file.unitSize));
  if (*error) return false;
  // Size and nextUnit are lowered after the cut has succeeded, so a failed cut leaves the header
  // matching the file.
  f->file.knownSize = static_cast<uint64_t>(unit) * f->file.unitSize;
  h.nextUnit = unit;
  return true;
}
