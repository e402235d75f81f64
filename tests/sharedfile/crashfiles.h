// A file layer for crash tests: it counts writes and syncs and ends the process with SIGKILL
// at a chosen one, before it (a kill), after half of a write (a torn write) or with every
// write that no sync has made durable dropped (a power loss: such writes are held in memory
// until a sync of their file, and die with the process); in the harshest power loss the
// unsynced writes of file headers (offset 0) reached the disk early and only the others are
// lost; in another the kernel wrote every data and index page it was given and only the
// journals' unsynced writes are lost (a page written ahead of the records describing it
// would survive). Write-through files count as synced at each write. Real syncs are left
// out: a killed process keeps what reached the kernel.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/files.h"

enum CrashKind {
  CRASH_KILL = 0,
  CRASH_TORN = 1,
  CRASH_POWER = 2,
  CRASH_POWER_HEADERS_EARLY = 3,
  CRASH_POWER_DATA_EARLY = 4,
};

struct CrashPlan {
  CrashKind kind = CRASH_KILL;
  int crashAt = -1;  // 0-based write or sync; -1 never
  int writes = 0;    // writes and syncs so far
};

struct PendingWrite {
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

struct CrashFiles {
  CrashPlan plan;
  std::map<int, std::string> paths;
  std::map<int, bool> through;
  std::map<std::string, std::vector<PendingWrite>> pending;  // by path: survives a close
};

inline CrashFiles& crashFiles() {
  static CrashFiles state;
  return state;
}

inline void crashNow() {
  kill(getpid(), SIGKILL);
  _exit(137);
}

inline bool holdsWrites(CrashKind kind) {
  return kind == CRASH_POWER || kind == CRASH_POWER_HEADERS_EARLY || kind == CRASH_POWER_DATA_EARLY;
}

inline bool isJournalPath(const std::string& path) {
  auto endsWith = [&path](const char* tail) {
    size_t n = std::strlen(tail);
    return path.size() >= n && path.compare(path.size() - n, n, tail) == 0;
  };
  return endsWith("LOG.DAT") || endsWith("LOG2.DAT");
}

inline uint32_t crashFlush(const std::string& path, int handle) {
  auto& list = crashFiles().pending[path];
  for (const PendingWrite& w : list) {
    uint32_t done = 0;
    uint32_t error = hostFiles()->writeAt(handle, w.bytes.data(), static_cast<uint32_t>(w.bytes.size()),
                                          w.offset, &done);
    if (error) return error;
  }
  list.clear();
  return 0;
}

// The crash point of a write or a sync.
inline void crashPoint() {
  CrashFiles& c = crashFiles();
  if (c.plan.writes++ != c.plan.crashAt) return;
  if (c.plan.kind == CRASH_POWER_HEADERS_EARLY || c.plan.kind == CRASH_POWER_DATA_EARLY) {
    bool dataEarly = c.plan.kind == CRASH_POWER_DATA_EARLY;
    for (auto& [path, list] : c.pending) {
      if (dataEarly && isJournalPath(path)) continue;
      int handle = -1;
      if (hostFiles()->open(path.c_str(), 0, &handle)) continue;
      for (const PendingWrite& w : list) {
        uint32_t done = 0;
        if (w.offset == 0 || dataEarly)
          hostFiles()->writeAt(handle, w.bytes.data(), static_cast<uint32_t>(w.bytes.size()), w.offset, &done);
      }
      hostFiles()->close(handle);
    }
  }
  crashNow();
}

inline uint32_t crashOpen(const char* path, uint32_t flags, int* handle) {
  uint32_t error = hostFiles()->open(path, flags & ~HOST_FILE_WRITE_THROUGH, handle);
  if (error) return error;
  CrashFiles& c = crashFiles();
  c.paths[*handle] = path;
  c.through[*handle] = (flags & HOST_FILE_WRITE_THROUGH) != 0;
  if (flags & HOST_FILE_CREATE) c.pending[path].clear();
  return 0;
}

inline uint32_t crashSize(int handle, uint64_t* size) {
  uint32_t error = hostFiles()->size(handle, size);
  if (error) return error;
  for (const PendingWrite& w : crashFiles().pending[crashFiles().paths[handle]]) {
    if (w.offset + w.bytes.size() > *size) *size = w.offset + w.bytes.size();
  }
  return 0;
}

inline uint32_t crashRead(int handle, void* buffer, uint32_t size, uint64_t offset, uint32_t* done) {
  uint32_t error = hostFiles()->readAt(handle, buffer, size, offset, done);
  if (error) return error;
  uint64_t end = offset + *done;
  auto* out = static_cast<uint8_t*>(buffer);
  for (const PendingWrite& w : crashFiles().pending[crashFiles().paths[handle]]) {
    uint64_t from = w.offset > offset ? w.offset : offset;
    uint64_t to = w.offset + w.bytes.size() < offset + size ? w.offset + w.bytes.size() : offset + size;
    if (from >= to) continue;
    if (from > end) std::memset(out + (end - offset), 0, from - end);
    std::memcpy(out + (from - offset), w.bytes.data() + (from - w.offset), to - from);
    if (to > end) end = to;
  }
  *done = static_cast<uint32_t>(end - offset);
  return 0;
}

inline uint32_t crashWrite(int handle, const void* buffer, uint32_t size, uint64_t offset,
                           uint32_t* done) {
  CrashFiles& c = crashFiles();
  if (c.plan.writes == c.plan.crashAt && c.plan.kind == CRASH_TORN && size > 1) {
    uint32_t half = 0;
    hostFiles()->writeAt(handle, buffer, size / 2, offset, &half);
  }
  crashPoint();
  if (!holdsWrites(c.plan.kind)) return hostFiles()->writeAt(handle, buffer, size, offset, done);
  const std::string& path = c.paths[handle];
  if (c.through[handle]) {
    // Durable at once, and so is everything written to the file before it.
    uint32_t error = crashFlush(path, handle);
    return error ? error : hostFiles()->writeAt(handle, buffer, size, offset, done);
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  c.pending[path].push_back({offset, std::vector<uint8_t>(bytes, bytes + size)});
  *done = size;
  return 0;
}

inline uint32_t crashSync(int handle) {
  crashPoint();
  return crashFlush(crashFiles().paths[handle], handle);
}

inline uint32_t crashTruncate(int handle, uint64_t size) {
  uint32_t error = crashFlush(crashFiles().paths[handle], handle);
  return error ? error : hostFiles()->truncate(handle, size);
}

inline uint32_t crashClose(int handle) {
  crashFiles().paths.erase(handle);
  crashFiles().through.erase(handle);
  return hostFiles()->close(handle);
}

inline const HostFileMethods* crashingFiles() {
  static HostFileMethods methods = [] {
    HostFileMethods m = *hostFiles();
    m.open = crashOpen;
    m.readAt = crashRead;
    m.writeAt = crashWrite;
    m.sync = crashSync;
    m.size = crashSize;
    m.truncate = crashTruncate;
    m.close = crashClose;
    return m;
  }();
  return &methods;
}
