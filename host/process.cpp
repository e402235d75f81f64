// The process table: slot claim and release, platform pids, liveness by the slot's OFD
// lock, and reaping of dead slots by every layer registered in the namespace.
#include "host/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/control.h"
#include "host/errors.h"
#include "host/spawn.h"

namespace {

// All OFD locks of this process live on one open file description, where they never
// conflict with each other: one lock keeps two threads from working on slots at once.
pthread_mutex_t reapMutex = PTHREAD_MUTEX_INITIALIZER;
thread_local bool reaping = false;

std::atomic<HostReaper> reapers[32];
std::atomic<uint32_t> registeredLayers{HOST_REAP_HOST};

uint64_t wallClockMs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void readProgramPath(char* buffer, size_t size) {
  ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
  buffer[n > 0 ? n : 0] = '\0';
}

// A platform pid that no non-free slot uses (table mutex held); 0 when none is left.
HostPid allocatePid(ControlHeader& header) {
  for (uint32_t tries = 0; tries < 65536; ++tries) {
    HostPid pid = header.nextPid++;
    if (pid != 0 && header.pidToSlot[pid] == 0) return pid;
  }
  return 0;
}

// Table mutex held. The pid map goes first, the state last, so a half-done free is redone.
void freeSlot(ControlFile* control, uint32_t slot) {
  ControlSlot& s = control->slots[slot];
  if (s.platformPid != 0 && control->header.pidToSlot[s.platformPid] == slot + 1)
    control->header.pidToSlot[s.platformPid] = 0;
  s.state.store(SLOT_FREE);
}

// Takes a slot whose lock this process holds and which is free. Table mutex not held.
uint32_t takeSlot(HostNamespace* ns, uint32_t slot) {
  ControlFile* control = ns->control;
  ControlSlot& s = control->slots[slot];
  char program[CONTROL_PROGRAM_MAX];
  readProgramPath(program, sizeof program);
  controlLock(control);
  // A slot reserved for a child since it was seen free is not ours to take.
  if (s.state.load() != SLOT_FREE) {
    controlUnlock(control);
    return HOST_ERROR_BUSY;
  }
  HostPid pid = allocatePid(control->header);
  if (pid == 0) {
    controlUnlock(control);
    return HOST_ERROR_NOT_ENOUGH_MEMORY;
  }
  s.osPid = getpid();
  s.reservedBy = 0;
  s.platformPid = pid;
  s.reapedLayers.store(0);
  s.reaperOsPid.store(0);
  s.startTimeMs = wallClockMs();
  memcpy(s.program, program, sizeof program);
  control->header.pidToSlot[pid] = static_cast<uint16_t>(slot + 1);
  s.state.store(SLOT_LIVE);
  control->header.attachCount.fetch_add(1);
  controlUnlock(control);
  ns->slot = slot;
  ns->pid = pid;
  return 0;
}

// Frees the ids reserved by a process that is gone or detaching (table mutex held): a child
// that attaches later takes an id of its own.
void freeReservationsOf(ControlFile* control, HostPid starter) {
  for (uint32_t slot = 0; slot < CONTROL_SLOTS; ++slot) {
    ControlSlot& s = control->slots[slot];
    if (s.state.load() == SLOT_RESERVED && s.reservedBy == starter) freeSlot(control, slot);
  }
}

// The child's own reserved slot, taken as its live slot; 0 done, else the attach goes on as
// any other. The child is the one the id was reserved for when the starter tied it to this
// process, or, before it has, when the starter is this process's parent.
uint32_t takeReservedSlot(HostNamespace* ns) {
  const char* named = getenv(HOST_CHILD_PID_VARIABLE);
  long value = named ? strtol(named, nullptr, 10) : 0;
  if (value <= 0 || value > 0xFFFF) return HOST_ERROR_FILE_NOT_FOUND;
  HostPid pid = static_cast<HostPid>(value);
  ControlFile* control = ns->control;
  uint32_t index = __atomic_load_n(&control->header.pidToSlot[pid], __ATOMIC_ACQUIRE);
  if (index == 0 || index > CONTROL_SLOTS) return HOST_ERROR_FILE_NOT_FOUND;
  uint32_t slot = index - 1;
  // A claimer passing over the slot holds its lock for a moment only.
  int locked = -1;
  for (int tries = 0; tries < 1000 && locked != 0; ++tries) {
    locked = controlLockByte(ns->lockFd, F_OFD_SETLK, F_WRLCK, controlSlotByte(slot));
    if (locked != 0) usleep(100);
  }
  if (locked != 0) return HOST_ERROR_BUSY;
  char program[CONTROL_PROGRAM_MAX];
  readProgramPath(program, sizeof program);
  controlLock(control);
  ControlSlot& s = control->slots[slot];
  bool ours = s.state.load() == SLOT_RESERVED && s.platformPid == pid &&
              control->header.pidToSlot[pid] == index;
  if (ours && s.osPid != getpid()) {
    uint32_t starter = hostLiveSlotOf(control, s.reservedBy);
    ours = s.osPid == 0 && starter < CONTROL_SLOTS && control->slots[starter].osPid == getppid();
  }
  if (ours) {
    s.osPid = getpid();
    s.reservedBy = 0;
    s.reapedLayers.store(0);
    s.reaperOsPid.store(0);
    s.startTimeMs = wallClockMs();
    memcpy(s.program, program, sizeof program);
    s.state.store(SLOT_LIVE);
  }
  controlUnlock(control);
  if (!ours) {
    controlLockByte(ns->lockFd, F_OFD_SETLK, F_UNLCK, controlSlotByte(slot));
    return HOST_ERROR_FILE_NOT_FOUND;
  }
  ns->slot = slot;
  ns->pid = pid;
  return 0;
}

// Reaps a dead slot whose lock this process now holds (reap lock held, no host lock):
// host objects first, then each layer registered here that has not reaped it yet. The
// slot is free once every layer known in the namespace has.
void reapSlot(HostNamespace* ns, uint32_t slot) {
  ControlFile* control = ns->control;
  ControlSlot& s = control->slots[slot];
  HostPid dead = s.platformPid;
  s.reaperOsPid.store(getpid());
  reaping = true;
  if (!(s.reapedLayers.load() & HOST_REAP_HOST)) {
    hostObjectsReapSlot(ns, slot);
    s.reapedLayers.fetch_or(HOST_REAP_HOST);
  }
  for (uint32_t bit = 1; bit < 32; ++bit) {
    HostReaper reaper = reapers[bit].load();
    uint32_t layer = 1u << bit;
    if (!reaper || (s.reapedLayers.load() & layer)) continue;
    if (reaper(dead)) s.reapedLayers.fetch_or(layer);
  }
  reaping = false;
  controlLock(control);
  freeReservationsOf(control, dead);
  uint32_t known = control->header.reaperMask.load();
  if (s.state.load() == SLOT_LIVE && (s.reapedLayers.load() & known) == known) freeSlot(control, slot);
  controlUnlock(control);
  control->header.reapCount.fetch_add(1);
  s.reaperOsPid.store(0);
}

}  // namespace

void hostReapLock() { pthread_mutex_lock(&reapMutex); }
void hostReapUnlock() { pthread_mutex_unlock(&reapMutex); }
bool hostReapingThread() { return reaping; }

void hostProcessForgetAfterFork() {
  reapMutex = PTHREAD_MUTEX_INITIALIZER;
  reaping = false;
}

bool hostSlotLive(HostNamespace* ns, uint32_t slot) {
  if (slot == ns->slot) return true;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = controlSlotByte(slot);
  lock.l_len = 1;
  // A failed query says nothing: count the slot as live rather than reap a live process.
  if (fcntl(ns->lockFd, F_OFD_GETLK, &lock) != 0) return true;
  if (lock.l_type == F_UNLCK) return false;
  // Held by a process that claims the slot and reaps it first (every slot was taken): only
  // a dead owner's lock can be taken.
  return ns->control->slots[slot].reaperOsPid.load() == 0;
}

// First a free slot, never trying the liveness byte of one in use: a dead one's taken even
// for a moment would look alive. Only when every slot is taken are dead ones reaped here,
// before the process is attached (their other reapers then run with attach refused to them).
uint32_t hostClaimSlot(HostNamespace* ns) {
  ControlFile* control = ns->control;
  control->header.reaperMask.fetch_or(registeredLayers.load());
  if (takeReservedSlot(ns) == 0) return 0;
  for (uint32_t slot = 0; slot < CONTROL_SLOTS; ++slot) {
    if (control->slots[slot].state.load() != SLOT_FREE) continue;
    if (controlLockByte(ns->lockFd, F_OFD_SETLK, F_WRLCK, controlSlotByte(slot)) != 0) continue;
    if (control->slots[slot].state.load() == SLOT_FREE) {
      uint32_t rc = takeSlot(ns, slot);
      if (rc != HOST_ERROR_BUSY) return rc;
    }
    controlLockByte(ns->lockFd, F_OFD_SETLK, F_UNLCK, controlSlotByte(slot));
  }
  for (uint32_t slot = 0; slot < CONTROL_SLOTS; ++slot) {
    if (controlLockByte(ns->controlFd, F_OFD_SETLK, F_WRLCK, controlReapByte(slot)) != 0) continue;
    uint32_t rc = HOST_ERROR_BUSY;
    if (controlLockByte(ns->lockFd, F_OFD_SETLK, F_WRLCK, controlSlotByte(slot)) == 0) {
      if (control->slots[slot].state.load() == SLOT_LIVE) reapSlot(ns, slot);
      if (control->slots[slot].state.load() == SLOT_FREE) rc = takeSlot(ns, slot);
      if (rc != 0) controlLockByte(ns->lockFd, F_OFD_SETLK, F_UNLCK, controlSlotByte(slot));
    }
    controlLockByte(ns->controlFd, F_OFD_SETLK, F_UNLCK, controlReapByte(slot));
    if (rc != HOST_ERROR_BUSY) return rc;
  }
  return HOST_ERROR_NOT_ENOUGH_MEMORY;
}

void hostReleaseSlot(HostNamespace* ns) {
  controlLock(ns->control);
  freeReservationsOf(ns->control, ns->pid);
  freeSlot(ns->control, ns->slot);
  controlUnlock(ns->control);
  controlLockByte(ns->lockFd, F_OFD_SETLK, F_UNLCK, controlSlotByte(ns->slot));
  ns->slot = CONTROL_SLOTS;
  ns->pid = 0;
}

namespace {

// Reap lock held. A dead slot is reaped under its reaper's byte, its liveness byte untouched.
void reapAll() {
  HostNamespace* ns = hostNamespaceIfAttached();  // a detach may have come first
  if (!ns) return;
  ControlFile* control = ns->control;
  for (uint32_t slot = 0; slot < CONTROL_SLOTS; ++slot) {
    if (slot == ns->slot || control->slots[slot].state.load() != SLOT_LIVE) continue;
    if (controlLockByte(ns->controlFd, F_OFD_SETLK, F_WRLCK, controlReapByte(slot)) != 0) continue;
    if (control->slots[slot].state.load() == SLOT_LIVE && !hostSlotLive(ns, slot)) reapSlot(ns, slot);
    controlLockByte(ns->controlFd, F_OFD_SETLK, F_UNLCK, controlReapByte(slot));
  }
}

}  // namespace

void hostReapDead() {
  if (reaping || !hostNamespace()) return;
  hostReapLock();
  reapAll();
  hostReapUnlock();
}

void hostReapDeadSoon() {
  if (reaping || !hostNamespaceIfAttached()) return;
  if (pthread_mutex_trylock(&reapMutex) != 0) return;  // another thread is at it
  reapAll();
  hostReapUnlock();
}

void hostRegisterReaper(uint32_t layerBit, HostReaper reaper) {
  if (!reaper || layerBit == HOST_REAP_HOST || layerBit == 0 || (layerBit & (layerBit - 1)) != 0) return;
  reapers[__builtin_ctz(layerBit)].store(reaper);
  registeredLayers.fetch_or(layerBit);
  if (HostNamespace* ns = hostNamespaceIfAttached()) ns->control->header.reaperMask.fetch_or(layerBit);
}

uint32_t hostReapCount() {
  HostNamespace* ns = hostNamespaceIfAttached();
  return ns ? ns->control->header.reapCount.load(std::memory_order_relaxed) : 0;
}

HostPid hostSelfPid() {
  HostNamespace* ns = hostNamespace();
  return ns ? ns->pid : 0;
}

bool hostProcessAlive(HostPid pid) {
  HostNamespace* ns = hostNamespace();
  if (!ns || pid == 0) return false;
  if (pid == ns->pid) return true;
  // Asked on every queue write: the table is read without its mutex, which would go stale
  // the moment it was let go anyway. The slot's lock below is what says the owner lives.
  uint32_t slot = hostLiveSlotOf(ns->control, pid);
  return slot < CONTROL_SLOTS && hostSlotLive(ns, slot);
}

uint32_t hostLiveSlotOf(ControlFile* control, HostPid pid) {
  uint32_t index = pid ? __atomic_load_n(&control->header.pidToSlot[pid], __ATOMIC_ACQUIRE) : 0;
  if (index == 0 || index > CONTROL_SLOTS) return CONTROL_SLOTS;
  const ControlSlot& s = control->slots[index - 1];
  if (s.state.load() != SLOT_LIVE || __atomic_load_n(&s.platformPid, __ATOMIC_RELAXED) != pid) return CONTROL_SLOTS;
  return index - 1;
}

int hostOsPidOf(HostPid pid) {
  HostNamespace* ns = hostNamespace();
  if (!ns || pid == 0) return 0;
  controlLock(ns->control);
  uint32_t slot = hostLiveSlotOf(ns->control, pid);
  int osPid = slot < CONTROL_SLOTS ? ns->control->slots[slot].osPid : 0;
  controlUnlock(ns->control);
  return slot < CONTROL_SLOTS && hostSlotLive(ns, slot) ? osPid : 0;
}

HostPid hostPidOfOsPid(int osPid) {
  HostNamespace* ns = hostNamespace();
  if (!ns || osPid <= 0) return 0;
  if (osPid == getpid()) return ns->pid;
  // A dead slot may still carry a reused OS pid; only a live one counts.
  ControlFile* control = ns->control;
  uint16_t candidates[CONTROL_SLOTS];
  HostPid pids[CONTROL_SLOTS];
  uint32_t count = 0;
  controlLock(control);
  for (uint32_t slot = 0; slot < CONTROL_SLOTS; ++slot) {
    const ControlSlot& s = control->slots[slot];
    if (s.state.load() != SLOT_LIVE || s.osPid != osPid) continue;
    candidates[count] = static_cast<uint16_t>(slot);
    pids[count++] = s.platformPid;
  }
  controlUnlock(control);
  for (uint32_t i = 0; i < count; ++i)
    if (hostSlotLive(ns, candidates[i])) return pids[i];
  return 0;
}

bool hostProcessProgram(HostPid pid, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  HostNamespace* ns = hostNamespace();
  if (!ns || pid == 0) return false;
  controlLock(ns->control);
  uint32_t slot = hostLiveSlotOf(ns->control, pid);
  if (slot < CONTROL_SLOTS) {
    const char* program = ns->control->slots[slot].program;
    size_t n = strnlen(program, CONTROL_PROGRAM_MAX - 1);
    if (n >= size) n = size - 1;
    memcpy(buffer, program, n);
    buffer[n] = '\0';
  }
  controlUnlock(ns->control);
  if (slot < CONTROL_SLOTS && hostSlotLive(ns, slot)) return true;
  buffer[0] = '\0';
  return false;
}

HostPid hostReserveChildPid() {
  HostNamespace* ns = hostNamespace();
  if (!ns) return 0;
  ControlFile* control = ns->control;
  HostPid pid = 0;
  controlLock(control);
  for (uint32_t slot = 0; slot < CONTROL_SLOTS && pid == 0; ++slot) {
    ControlSlot& s = control->slots[slot];
    if (s.state.load() != SLOT_FREE) continue;
    pid = allocatePid(control->header);
    if (pid == 0) break;
    s.osPid = 0;
    s.platformPid = pid;
    s.reservedBy = ns->pid;
    s.reapedLayers.store(0);
    s.reaperOsPid.store(0);
    s.program[0] = '\0';
    control->header.pidToSlot[pid] = static_cast<uint16_t>(slot + 1);
    s.state.store(SLOT_RESERVED);
  }
  controlUnlock(control);
  return pid;
}

namespace {

// The slot of an id this process reserved and its child has not taken (table mutex held).
ControlSlot* reservation(HostNamespace* ns, HostPid pid) {
  uint32_t index = pid ? ns->control->header.pidToSlot[pid] : 0;
  if (index == 0 || index > CONTROL_SLOTS) return nullptr;
  ControlSlot& s = ns->control->slots[index - 1];
  if (s.state.load() != SLOT_RESERVED || s.platformPid != pid || s.reservedBy != ns->pid) return nullptr;
  return &s;
}

}  // namespace

void hostChildPidStarted(HostPid pid, const HostChild* child) {
  HostNamespace* ns = hostNamespaceIfAttached();
  if (!ns || !child) return;
  controlLock(ns->control);
  if (ControlSlot* s = reservation(ns, pid)) s->osPid = child->osPid;
  controlUnlock(ns->control);
}

void hostReleaseChildPid(HostPid pid, const HostChild* child) {
  HostNamespace* ns = hostNamespaceIfAttached();
  if (!ns) return;
  controlLock(ns->control);
  ControlSlot* s = reservation(ns, pid);
  if (s && (!child || s->osPid == 0 || s->osPid == child->osPid))
    freeSlot(ns->control, static_cast<uint32_t>(s - ns->control->slots));
  controlUnlock(ns->control);
}
