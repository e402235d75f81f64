// Named events, mutexes and mappings in the control file's object table. Each process counts
// its own opens per entry and holds the entry's holder bit of its slot while the count is
// not zero; the entry is freed with its backing file when no slot holds it any more.
#include "host/objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/control.h"
#include "host/errors.h"
#include "host/sync.h"

namespace {

// Opens of this process per entry; guarded by countMutex (taken before the table mutex).
pthread_mutex_t countMutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t openCount[CONTROL_OBJECTS];

struct CreateRequest {
  HostObjectKind kind;
  bool manualReset;
  bool initialState;
  bool initialOwner;
  uint64_t size;
  std::string path;  // a file mapping's outside file, absolute
};

HostHandle fail(uint32_t error) {
  hostSetLastError(error);
  return HOST_NO_HANDLE;
}

uint32_t failCode(uint32_t error) {
  hostSetLastError(error);
  return error;
}

uint32_t nameHashOf(const char* name) {
  uint32_t hash = 2166136261u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) hash = (hash ^ *p) * 16777619u;
  return hash;
}

HostHandle handleOf(uint32_t index, uint32_t generation) {
  return (generation << CONTROL_INDEX_BITS) | index;
}

// The live entry a handle names, nullptr when the handle is stale or malformed. Safe without
// the table mutex: create publishes the kind after the generation, free clears it first.
ControlObject* resolve(ControlFile* control, HostHandle handle, uint32_t* index) {
  uint32_t generation = handle >> CONTROL_INDEX_BITS;
  if (generation == 0 || generation > CONTROL_GENERATION_MAX) return nullptr;
  ControlObject* object = &control->objects[handle & CONTROL_INDEX_MASK];
  if (object->kind.load(std::memory_order_acquire) == HOST_OBJECT_FREE) return nullptr;
  if (__atomic_load_n(&object->generation, __ATOMIC_ACQUIRE) != generation) return nullptr;
  if (index) *index = handle & CONTROL_INDEX_MASK;
  return object;
}

ControlObject* resolveKind(HostNamespace* ns, HostHandle handle, HostObjectKind kind) {
  ControlObject* object = resolve(ns->control, handle, nullptr);
  return object && object->kind.load(std::memory_order_acquire) == kind ? object : nullptr;
}

bool holds(const ControlObject& object, uint32_t slot) {
  return (object.holderBits[slot / 64] >> (slot % 64)) & 1;
}

// Table mutex held. The kind goes first, so a half-done free leaves only a stale entry.
void freeEntry(HostNamespace* ns, uint32_t index) {
  ControlFile* control = ns->control;
  ControlObject& object = control->objects[index];
  HostObjectKind kind = static_cast<HostObjectKind>(object.kind.load());
  control->objectKind[index] = HOST_OBJECT_FREE;
  object.kind.store(HOST_OBJECT_FREE, std::memory_order_release);
  control->nameHash[index] = 0;
  if (kind == HOST_OBJECT_MUTEX) {
    // A thread that frees the mutex it owns gives it up first, so the mutex never stays on
    // that thread's robust list after its memory is reused.
    while (hostMutexUnlock(&object.mutex) == 0) {}
    hostMutexDestroy(&object.mutex);
  } else if (kind == HOST_OBJECT_MAPPING && !object.mapping.external) {
    unlinkat(ns->runDirFd, object.mapping.path, 0);
  }
  memset(object.name, 0, sizeof object.name);
  memset(object.holderBits, 0, sizeof object.holderBits);
  object.holders = 0;
  object.flags = 0;
}

// Table mutex held: the slot stops holding the entry; the last holder frees it.
void dropHolder(HostNamespace* ns, uint32_t index, uint32_t slot) {
  ControlObject& object = ns->control->objects[index];
  if (!holds(object, slot)) return;
  object.holderBits[slot / 64] &= ~(uint64_t(1) << (slot % 64));
  if (object.holders > 0) --object.holders;
  if (object.holders == 0) freeEntry(ns, index);
}

// Table mutex held: a dead slot stops holding the entry. An event marked for it is set
// first, in case the dead process was about to set it (a rare path: the wake under the
// table mutex costs nothing on any road).
void dropDeadHolder(HostNamespace* ns, uint32_t index, uint32_t slot) {
  ControlObject& object = ns->control->objects[index];
  if (!holds(object, slot)) return;
  if (ns->control->objectKind[index] == HOST_OBJECT_EVENT &&
      (__atomic_load_n(&object.flags, __ATOMIC_ACQUIRE) & CONTROL_OBJECT_SET_AT_REAP))
    hostEventSet(&object.event);
  dropHolder(ns, index, slot);
}

// Count mutex and table mutex held.
void addOpen(HostNamespace* ns, uint32_t index) {
  ControlObject& object = ns->control->objects[index];
  if (openCount[index]++ == 0 && !holds(object, ns->slot)) {
    object.holderBits[ns->slot / 64] |= uint64_t(1) << (ns->slot % 64);
    ++object.holders;
  }
}

// Table mutex held: the entry of that name, or -1 (its holders may all be dead).
int32_t findNamed(ControlFile* control, const char* name) {
  uint32_t hash = nameHashOf(name);
  for (uint32_t i = 0; i < CONTROL_OBJECTS; ++i) {
    if (control->nameHash[i] != hash || control->objectKind[i] == HOST_OBJECT_FREE) continue;
    if (strncmp(control->objects[i].name, name, sizeof control->objects[i].name) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

// Table mutex held. A dead holder's hold ends here already (the reaping of its slot does
// the same, so doing it first is harmless): an object whose every holder is dead no longer
// exists. Returns whether the entry is still live; *metDead tells that a reap is due.
bool dropDeadHolders(HostNamespace* ns, uint32_t index, bool* metDead) {
  ControlObject& object = ns->control->objects[index];
  for (uint32_t word = 0; word < CONTROL_SLOTS / 64; ++word) {
    for (uint64_t bits = object.holderBits[word]; bits; bits &= bits - 1) {
      uint32_t slot = word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      if (hostSlotLive(ns, slot)) continue;
      *metDead = true;
      dropDeadHolder(ns, index, slot);
      if (ns->control->objectKind[index] == HOST_OBJECT_FREE) return false;
    }
  }
  return true;
}

// Table mutex held: the live named object of that name, or -1.
int32_t findLiveNamed(HostNamespace* ns, const char* name, bool* metDead) {
  int32_t found = findNamed(ns->control, name);
  if (found >= 0 && !dropDeadHolders(ns, found, metDead)) found = -1;
  return found;
}

// Table mutex held: one more open of a live entry, if it is of the kind asked for.
uint32_t openEntry(HostNamespace* ns, int32_t found, HostObjectKind kind, HostHandle* handle) {
  ControlObject& object = ns->control->objects[found];
  if (object.kind.load() != kind) return HOST_ERROR_INVALID_HANDLE;
  addOpen(ns, found);
  *handle = handleOf(found, object.generation);
  return 0;
}

int32_t allocateEntry(ControlFile* control) {
  for (uint32_t i = 0; i < CONTROL_OBJECTS; ++i)
    if (control->objectKind[i] == HOST_OBJECT_FREE) return static_cast<int32_t>(i);
  return -1;
}

// Table mutex held: fills a free entry (kind still FREE). 0 or a Win32 error.
uint32_t fillEntry(HostNamespace* ns, uint32_t index, uint32_t generation, const CreateRequest& request) {
  ControlObject& object = ns->control->objects[index];
  memset(static_cast<void*>(&object.mapping), 0, sizeof object.mapping);
  switch (request.kind) {
    case HOST_OBJECT_EVENT:
      hostEventInit(&object.event, request.manualReset, request.initialState);
      return 0;
    case HOST_OBJECT_MUTEX: {
      uint32_t rc = hostMutexInit(&object.mutex);
      if (rc == 0 && request.initialOwner) rc = hostMutexLock(&object.mutex, 0);
      return rc;
    }
    case HOST_OBJECT_MAPPING:
      break;
    default:
      return HOST_ERROR_INVALID_PARAMETER;
  }
  ControlMapping& mapping = object.mapping;
  mapping.size = request.size;
  if (!request.path.empty()) {
    struct stat st;
    if (stat(request.path.c_str(), &st) != 0) return hostErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode)) return HOST_ERROR_ACCESS_DENIED;
    if (mapping.size == 0) mapping.size = static_cast<uint64_t>(st.st_size);
    if (mapping.size == 0 || static_cast<uint64_t>(st.st_size) < mapping.size) return HOST_ERROR_INVALID_PARAMETER;
    mapping.external = 1;
    memcpy(mapping.path, request.path.c_str(), request.path.size() + 1);
    return 0;
  }
  // The generation is part of the name, so a file left by a free that did not finish never
  // meets the entry's next mapping.
  snprintf(mapping.path, sizeof mapping.path, "map-%u-%u", index, generation);
  int fd = openat(ns->runDirFd, mapping.path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return hostErrorFromErrno(errno);
  uint32_t rc = 0;
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(mapping.size)) != 0) rc = hostErrorFromErrno(errno);
  close(fd);
  if (rc != 0) unlinkat(ns->runDirFd, mapping.path, 0);
  return rc;
}

HostHandle createObject(const char* name, const CreateRequest& request, bool* existed) {
  if (existed) *existed = false;
  if (!name) name = "";
  size_t length = strlen(name);
  if (length > HOST_OBJECT_NAME_MAX) return fail(HOST_ERROR_FILENAME_EXCED_RANGE);
  HostNamespace* ns = hostNamespace();
  if (!ns) return HOST_NO_HANDLE;
  ControlFile* control = ns->control;
  bool metDead = false;
  uint32_t error = 0;
  HostHandle handle = HOST_NO_HANDLE;
  for (int attempt = 0; attempt < 2; ++attempt) {
    pthread_mutex_lock(&countMutex);
    controlLock(control);
    int32_t found = length ? findLiveNamed(ns, name, &metDead) : -1;
    int32_t index = found >= 0 ? found : allocateEntry(control);
    if (index < 0) {
      error = HOST_ERROR_NOT_ENOUGH_MEMORY;
    } else if (found >= 0) {
      error = openEntry(ns, found, request.kind, &handle);
      if (error == 0) {
        error = HOST_ERROR_ALREADY_EXISTS;
        if (existed) *existed = true;
      }
    } else {
      ControlObject& object = control->objects[index];
      uint32_t generation = object.generation + 1;
      if (generation > CONTROL_GENERATION_MAX) generation = 1;
      __atomic_store_n(&object.generation, generation, __ATOMIC_RELEASE);
      memset(object.name, 0, sizeof object.name);
      memcpy(object.name, name, length);
      memset(object.holderBits, 0, sizeof object.holderBits);
      object.holders = 0;
      object.flags = 0;
      error = fillEntry(ns, index, generation, request);
      if (error == 0) {
        addOpen(ns, index);
        control->nameHash[index] = length ? nameHashOf(name) : 0;
        control->objectKind[index] = static_cast<uint8_t>(request.kind);
        object.kind.store(request.kind, std::memory_order_release);
        handle = handleOf(index, generation);
      }
    }
    controlUnlock(control);
    pthread_mutex_unlock(&countMutex);
    // A full table may hold entries of dead processes only: reap them and try once more.
    if (index >= 0 || attempt > 0) break;
    hostReapDeadSoon();
    metDead = false;
  }
  if (metDead) hostReapDeadSoon();
  hostSetLastError(error);
  return handle;
}

}  // namespace

HostHandle hostCreateEvent(const char* name, bool manualReset, bool initialState, bool* existed) {
  CreateRequest request = {HOST_OBJECT_EVENT, manualReset, initialState, false, 0, {}};
  return createObject(name, request, existed);
}

HostHandle hostCreateMutex(const char* name, bool initialOwner, bool* existed) {
  CreateRequest request = {HOST_OBJECT_MUTEX, false, false, initialOwner, 0, {}};
  return createObject(name, request, existed);
}

HostHandle hostCreateMapping(const char* name, uint64_t size, bool* existed) {
  if (existed) *existed = false;
  if (size == 0 || size > static_cast<uint64_t>(INT64_MAX)) return fail(HOST_ERROR_INVALID_PARAMETER);
  CreateRequest request = {HOST_OBJECT_MAPPING, false, false, false, size, {}};
  return createObject(name, request, existed);
}

HostHandle hostCreateFileMapping(const char* name, const char* path, uint64_t size, bool* existed) {
  if (existed) *existed = false;
  if (!path || !*path || size > static_cast<uint64_t>(INT64_MAX)) return fail(HOST_ERROR_INVALID_PARAMETER);
  CreateRequest request = {HOST_OBJECT_MAPPING, false, false, false, size, path};
  // Every process maps the same file, whatever its current directory.
  if (path[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return fail(hostSetLastErrorFromErrno());
    request.path = std::string(cwd) + "/" + path;
  }
  if (request.path.size() >= CONTROL_MAPPING_PATH_MAX) return fail(HOST_ERROR_FILENAME_EXCED_RANGE);
  return createObject(name, request, existed);
}

HostHandle hostOpenObject(const char* name, HostObjectKind kind) {
  if (!name || !*name || kind == HOST_OBJECT_FREE || kind > HOST_OBJECT_MAPPING) return fail(HOST_ERROR_INVALID_PARAMETER);
  if (strlen(name) > HOST_OBJECT_NAME_MAX) return fail(HOST_ERROR_FILENAME_EXCED_RANGE);
  HostNamespace* ns = hostNamespace();
  if (!ns) return HOST_NO_HANDLE;
  ControlFile* control = ns->control;
  bool metDead = false;
  uint32_t error = 0;
  HostHandle handle = HOST_NO_HANDLE;
  pthread_mutex_lock(&countMutex);
  controlLock(control);
  int32_t found = findLiveNamed(ns, name, &metDead);
  error = found < 0 ? HOST_ERROR_FILE_NOT_FOUND : openEntry(ns, found, kind, &handle);
  controlUnlock(control);
  pthread_mutex_unlock(&countMutex);
  if (metDead) hostReapDeadSoon();
  hostSetLastError(error);
  return handle;
}

uint32_t hostDuplicateHandle(HostHandle handle) {
  HostNamespace* ns = hostNamespace();
  if (!ns) return hostGetLastError();
  pthread_mutex_lock(&countMutex);
  controlLock(ns->control);
  uint32_t index = 0;
  bool live = resolve(ns->control, handle, &index) != nullptr;
  if (live) addOpen(ns, index);
  controlUnlock(ns->control);
  pthread_mutex_unlock(&countMutex);
  return live ? 0 : failCode(HOST_ERROR_INVALID_HANDLE);
}

uint32_t hostCloseHandle(HostHandle handle) {
  HostNamespace* ns = hostNamespace();
  if (!ns) return hostGetLastError();
  pthread_mutex_lock(&countMutex);
  controlLock(ns->control);
  uint32_t index = 0;
  bool open = resolve(ns->control, handle, &index) != nullptr && openCount[index] > 0;
  if (open && --openCount[index] == 0) dropHolder(ns, index, ns->slot);
  controlUnlock(ns->control);
  pthread_mutex_unlock(&countMutex);
  return open ? 0 : failCode(HOST_ERROR_INVALID_HANDLE);
}

HostObjectKind hostObjectKind(HostHandle handle) {
  HostNamespace* ns = hostNamespace();
  ControlObject* object = ns ? resolve(ns->control, handle, nullptr) : nullptr;
  return object ? static_cast<HostObjectKind>(object->kind.load()) : HOST_OBJECT_FREE;
}

namespace {
// The live object of a handle of one kind, or nullptr with *rc set to the call's error.
ControlObject* liveObject(HostHandle handle, HostObjectKind kind, uint32_t* rc) {
  HostNamespace* ns = hostNamespace();
  if (!ns) {
    *rc = hostGetLastError();
    return nullptr;
  }
  ControlObject* object = resolveKind(ns, handle, kind);
  if (!object) *rc = failCode(HOST_ERROR_INVALID_HANDLE);
  return object;
}
}  // namespace

uint32_t hostSetEvent(HostHandle event) {
  uint32_t woken = 0;
  return hostSetEventWaking(event, &woken);
}

uint32_t hostSetEventWaking(HostHandle event, uint32_t* woken) {
  uint32_t rc = 0;
  *woken = 0;
  if (ControlObject* object = liveObject(event, HOST_OBJECT_EVENT, &rc)) *woken = hostEventSetWaking(&object->event);
  return rc;
}

uint32_t hostEventSetAtHolderReap(HostHandle event) {
  uint32_t rc = 0;
  if (ControlObject* object = liveObject(event, HOST_OBJECT_EVENT, &rc))
    __atomic_or_fetch(&object->flags, CONTROL_OBJECT_SET_AT_REAP, __ATOMIC_RELEASE);
  return rc;
}

uint32_t hostResetEvent(HostHandle event) {
  uint32_t rc = 0;
  if (ControlObject* object = liveObject(event, HOST_OBJECT_EVENT, &rc)) hostEventReset(&object->event);
  return rc;
}

uint32_t hostEventIsSet(HostHandle event, bool* set) {
  uint32_t rc = 0;
  ControlObject* object = liveObject(event, HOST_OBJECT_EVENT, &rc);
  if (!object) return rc;
  if (!set) return failCode(HOST_ERROR_INVALID_PARAMETER);
  *set = hostEventIsSetWord(&object->event);
  return 0;
}

uint32_t hostWaitObject(HostHandle handle, int64_t timeoutMs) {
  return hostWaitObjects(&handle, 1, false, timeoutMs, nullptr);
}

uint32_t hostReleaseMutex(HostHandle mutex) {
  uint32_t rc = 0;
  ControlObject* object = liveObject(mutex, HOST_OBJECT_MUTEX, &rc);
  if (!object) return rc;
  rc = hostMutexUnlock(&object->mutex);
  return rc ? failCode(rc) : 0;
}

uint32_t hostWaitObjects(const HostHandle* objects, uint32_t count, bool waitAll, int64_t timeoutMs,
                         uint32_t* which) {
  if (!objects || count == 0 || count > HOST_WAIT_MAX) return failCode(HOST_ERROR_INVALID_PARAMETER);
  HostNamespace* ns = hostNamespace();
  if (!ns) return hostGetLastError();
  HostWaitItem items[HOST_WAIT_MAX];
  for (uint32_t i = 0; i < count; ++i) {
    ControlObject* object = resolve(ns->control, objects[i], nullptr);
    uint32_t kind = object ? object->kind.load() : HOST_OBJECT_FREE;
    if (kind == HOST_OBJECT_EVENT) {
      items[i] = {HOST_WAIT_EVENT, &object->event};
    } else if (kind == HOST_OBJECT_MUTEX) {
      items[i] = {HOST_WAIT_MUTEX, &object->mutex};
    } else {
      return failCode(HOST_ERROR_INVALID_HANDLE);
    }
  }
  uint32_t index = 0;
  uint32_t rc = count == 1 ? (items[0].kind == HOST_WAIT_EVENT
                                  ? hostEventWait(static_cast<HostEventWord*>(items[0].word), timeoutMs)
                                  : hostMutexLock(static_cast<HostMutexWord*>(items[0].word), timeoutMs))
                           : hostWaitMany(items, count, waitAll, timeoutMs, &index);
  if (which && (rc == 0 || rc == HOST_WAIT_ABANDONED)) *which = index;
  // No reap here, though the owner of an abandoned mutex died: the caller now holds that
  // mutex and perhaps others, and a reaper that waits for a lock whose holder waits for one
  // of them would never end. The next reap takes what the dead owner held.
  return rc;
}

void* hostMapView(HostHandle mapping, uint64_t* size, void* fixedAddress, bool replace) {
  HostNamespace* ns = hostNamespace();
  if (!ns) return nullptr;
  ControlFile* control = ns->control;
  controlLock(control);
  ControlObject* object = resolveKind(ns, mapping, HOST_OBJECT_MAPPING);
  ControlMapping view = {};
  if (object) view = object->mapping;
  controlUnlock(control);
  if (!object) {
    hostSetLastError(HOST_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  int fd = view.external ? open(view.path, O_RDWR | O_CLOEXEC)
                         : openat(ns->runDirFd, view.path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    hostSetLastErrorFromErrno();
    return nullptr;
  }
  // A file cut short since the mapping was made would fault past its end; refuse instead.
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < view.size) {
    close(fd);
    hostSetLastError(HOST_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int flags = MAP_SHARED;
  if (fixedAddress) flags |= replace ? MAP_FIXED : MAP_FIXED_NOREPLACE;
  void* address = mmap(fixedAddress, view.size, PROT_READ | PROT_WRITE, flags, fd, 0);
  int err = errno;
  close(fd);
  if (address == MAP_FAILED) {
    hostSetLastError(err == EEXIST ? HOST_ERROR_INVALID_ADDRESS : hostErrorFromErrno(err));
    return nullptr;
  }
  if (fixedAddress && address != fixedAddress) {
    munmap(address, view.size);
    hostSetLastError(HOST_ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  if (size) *size = view.size;
  return address;
}

uint32_t hostUnmapView(void* address, uint64_t size) {
  if (!address || size == 0) return failCode(HOST_ERROR_INVALID_PARAMETER);
  if (munmap(address, size) != 0) return failCode(hostSetLastErrorFromErrno());
  return 0;
}

uint64_t hostMappingSize(HostHandle mapping) {
  HostNamespace* ns = hostNamespace();
  if (!ns) return 0;
  controlLock(ns->control);
  ControlObject* object = resolveKind(ns, mapping, HOST_OBJECT_MAPPING);
  uint64_t size = object ? object->mapping.size : 0;
  controlUnlock(ns->control);
  if (!object) hostSetLastError(HOST_ERROR_INVALID_HANDLE);
  return size;
}

void hostObjectsReapSlot(HostNamespace* ns, uint32_t slot) {
  ControlFile* control = ns->control;
  controlLock(control);
  for (uint32_t i = 0; i < CONTROL_OBJECTS; ++i)
    if (control->objectKind[i] != HOST_OBJECT_FREE) dropDeadHolder(ns, i, slot);
  controlUnlock(control);
}

void hostObjectsSweepFiles(HostNamespace* ns) {
  int fd = openat(ns->runDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) close(fd);
    return;
  }
  ControlFile* control = ns->control;
  while (dirent* entry = readdir(dir)) {
    unsigned index = 0, generation = 0;
    char rest = 0;
    if (sscanf(entry->d_name, "map-%u-%u%c", &index, &generation, &rest) != 2) continue;
    const ControlObject* object = index < CONTROL_OBJECTS ? &control->objects[index] : nullptr;
    bool named = object && object->kind.load() == HOST_OBJECT_MAPPING && !object->mapping.external &&
                 strncmp(object->mapping.path, entry->d_name, sizeof object->mapping.path) == 0;
    if (!named) unlinkat(ns->runDirFd, entry->d_name, 0);
  }
  closedir(dir);
}

void hostObjectsDetach(HostNamespace* ns) {
  pthread_mutex_lock(&countMutex);
  // A detach is no death: nothing is set for it.
  ControlFile* control = ns->control;
  controlLock(control);
  for (uint32_t i = 0; i < CONTROL_OBJECTS; ++i)
    if (control->objectKind[i] != HOST_OBJECT_FREE) dropHolder(ns, i, ns->slot);
  controlUnlock(control);
  memset(openCount, 0, sizeof openCount);
  pthread_mutex_unlock(&countMutex);
}

bool hostObjectsDetachAtExit(HostNamespace* ns) {
  bool kept = false;
  pthread_mutex_lock(&countMutex);
  ControlFile* control = ns->control;
  controlLock(control);
  for (uint32_t i = 0; i < CONTROL_OBJECTS; ++i) {
    if (control->objectKind[i] == HOST_OBJECT_FREE || !holds(control->objects[i], ns->slot)) continue;
    // A thread can be inside a mutex or an event only; a mapping's views outlive its entry.
    bool waitable = control->objectKind[i] == HOST_OBJECT_MUTEX || control->objectKind[i] == HOST_OBJECT_EVENT;
    if (waitable && control->objects[i].holders == 1) kept = true;
    else dropHolder(ns, i, ns->slot);
  }
  controlUnlock(control);
  memset(openCount, 0, sizeof openCount);
  pthread_mutex_unlock(&countMutex);
  return kept;
}

void hostObjectsForgetAfterFork() {
  countMutex = PTHREAD_MUTEX_INITIALIZER;
  memset(openCount, 0, sizeof openCount);
}
