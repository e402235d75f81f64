// Layout of a namespace's control file and the host-internal calls on it (not exported).
// The file is mapped whole by every attached process; the tables below are guarded by the
// header's robust table mutex. Byte 0 of the file carries the namespace lock, byte 1 + slot
// the liveness lock of each process slot, byte 1 + slots + slot its reaper's lock (OFD
// locks; the bytes' contents are unrelated).
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "host/objects.h"
#include "host/process.h"
#include "host/sync.h"

constexpr char CONTROL_MAGIC[8] = {'O', 'R', 'V', 'N', 'S', 'C', 'T', 'L'};
constexpr uint32_t CONTROL_LAYOUT_VERSION = 2;
constexpr uint32_t CONTROL_SLOTS = 1024;
constexpr uint32_t CONTROL_OBJECTS = 8192;
constexpr uint32_t CONTROL_PROGRAM_MAX = 256;
constexpr uint32_t CONTROL_MAPPING_PATH_MAX = 512;

// A handle is (generation << 13) | entry index; generations run 1 .. CONTROL_GENERATION_MAX,
// so a handle is never 0 nor all ones.
constexpr uint32_t CONTROL_INDEX_BITS = 13;
constexpr uint32_t CONTROL_INDEX_MASK = (1u << CONTROL_INDEX_BITS) - 1;
constexpr uint32_t CONTROL_GENERATION_MAX = (1u << (32 - CONTROL_INDEX_BITS)) - 2;
static_assert(CONTROL_OBJECTS == 1u << CONTROL_INDEX_BITS);

constexpr uint32_t CONTROL_SPINNERS = 5;

// A reserved slot holds the platform id of a child being started, until the child takes it
// at its attach or is gone.
enum ControlSlotState : uint32_t { SLOT_FREE = 0, SLOT_LIVE = 1, SLOT_RESERVED = 2 };

struct ControlHeader {
  char magic[8];
  uint32_t layoutVersion;
  uint32_t fileSize;
  std::atomic<uint32_t> reaperMask;  // every layer bit ever registered in the namespace
  uint16_t nextPid;
  uint16_t reserved0;
  uint32_t slotCount;
  uint32_t objectCount;
  uint64_t initTimeMs;
  pthread_mutex_t tableMutex;  // process-shared, robust
  std::atomic<uint32_t> reapCount;  // dead slots reaped so far
  std::atomic<uint32_t> attachCount;  // slots taken so far: a watch of the ends looks for newcomers

  // Threads of the namespace spinning on an event: each entry the monotonic ns its spin ends,
  // 0 when free. A spinner that died leaves an entry that has passed.
  std::atomic<int64_t> spinEnds[CONTROL_SPINNERS];
  uint16_t pidToSlot[65536];  // slot + 1 by platform pid, 0 when unused
};
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(offsetof(ControlHeader, layoutVersion) == 8);
static_assert(offsetof(ControlHeader, fileSize) == 12);
static_assert(offsetof(ControlHeader, reaperMask) == 16);
static_assert(offsetof(ControlHeader, nextPid) == 20);
static_assert(offsetof(ControlHeader, slotCount) == 24);
static_assert(offsetof(ControlHeader, objectCount) == 28);
static_assert(offsetof(ControlHeader, initTimeMs) == 32);
static_assert(offsetof(ControlHeader, tableMutex) == 40);
static_assert(offsetof(ControlHeader, reapCount) == 80);
static_assert(offsetof(ControlHeader, attachCount) == 84);
static_assert(offsetof(ControlHeader, spinEnds) == 88);
static_assert(offsetof(ControlHeader, pidToSlot) == 128);
static_assert(sizeof(ControlHeader) == 128 + 65536 * 2);

struct ControlSlot {
  std::atomic<uint32_t> state;  // ControlSlotState
  int32_t osPid;
  HostPid platformPid;
  HostPid reservedBy;  // a reserved slot: the platform id of the process starting the child
  std::atomic<uint32_t> reapedLayers;
  uint64_t startTimeMs;  // wall clock
  char program[CONTROL_PROGRAM_MAX];
  // The OS pid of a process reaping the slot, set while it holds the slot's lock: the lock
  // then no longer says that the owner lives.
  std::atomic<int32_t> reaperOsPid;
  uint8_t reserved1[4];
};
static_assert(offsetof(ControlSlot, osPid) == 4);
static_assert(offsetof(ControlSlot, platformPid) == 8);
static_assert(offsetof(ControlSlot, reapedLayers) == 12);
static_assert(offsetof(ControlSlot, startTimeMs) == 16);
static_assert(offsetof(ControlSlot, program) == 24);
static_assert(offsetof(ControlSlot, reaperOsPid) == 280);
static_assert(sizeof(ControlSlot) == 288);

struct ControlMapping {
  uint64_t size;
  uint32_t external;  // 1: path is an outside file; 0: a backing file in the run directory
  uint32_t reserved;
  char path[CONTROL_MAPPING_PATH_MAX];
};
static_assert(sizeof(ControlMapping) == 528);

// An event set whenever one of its holders is reaped (hostEventSetAtHolderReap).
constexpr uint32_t CONTROL_OBJECT_SET_AT_REAP = 1;

struct ControlObject {
  std::atomic<uint32_t> kind;  // HostObjectKind; published last on create, cleared first on free
  uint32_t generation;
  uint32_t holders;  // processes with a bit in holderBits
  uint32_t flags;    // CONTROL_OBJECT_*; 0 in a file of an earlier build
  char name[HOST_OBJECT_NAME_MAX + 1];
  uint64_t holderBits[CONTROL_SLOTS / 64];
  union {
    HostEventWord event;
    HostMutexWord mutex;
    ControlMapping mapping;
  };
};
static_assert(offsetof(ControlObject, generation) == 4);
static_assert(offsetof(ControlObject, holders) == 8);
static_assert(offsetof(ControlObject, flags) == 12);
static_assert(offsetof(ControlObject, name) == 16);
static_assert(offsetof(ControlObject, holderBits) == 144);
static_assert(offsetof(ControlObject, event) == 272);
static_assert(sizeof(ControlObject) == 800);

// Dense copies of each entry's kind and name hash, so that a lookup touches few pages.
struct ControlFile {
  ControlHeader header;
  uint8_t reserved[4096 - sizeof(ControlHeader) % 4096];
  uint32_t nameHash[CONTROL_OBJECTS];
  uint8_t objectKind[CONTROL_OBJECTS];
  ControlSlot slots[CONTROL_SLOTS];
  ControlObject objects[CONTROL_OBJECTS];
};
static_assert(offsetof(ControlFile, nameHash) % 4096 == 0);
static_assert(offsetof(ControlFile, objectKind) == offsetof(ControlFile, nameHash) + 4 * CONTROL_OBJECTS);
static_assert(offsetof(ControlFile, slots) % 64 == 0);
static_assert(offsetof(ControlFile, objects) % 16 == 0);
static_assert(sizeof(ControlFile) < (1u << 31));

// Host-internal state and calls shared by namespace.cpp, process.cpp and objects.cpp.
// Lock order inside a process: the reap lock, then the object-count lock of objects.cpp,
// then the table mutex. No lock is held across a wait.
struct HostNamespace {
  ControlFile* control;
  int controlFd;  // the control file is mapped from it; the reap locks
  int runDirFd;
  uint32_t slot;  // CONTROL_SLOTS while none is claimed
  HostPid pid;
  // The namespace lock and the slot locks, on a description of the control file of their
  // own, never mapped: a mapping lives as long as the process's memory, which a reader of its
  // /proc files may hold after it has ended (and the mapping stays after the detach at exit),
  // and a lock on the mapped description would make it look alive.
  int lockFd;
};
// The attached namespace, attaching first; nullptr (last error set) when it is unusable.
HostNamespace* hostNamespace();
// The namespace when attached, without attaching.
HostNamespace* hostNamespaceIfAttached();
// Takes the table mutex, recovering it when its owner died.
void controlLock(ControlFile* control);
void controlUnlock(ControlFile* control);
// One byte-range OFD lock operation on the control file: 0 or errno.
int controlLockByte(int fd, int command, short type, uint32_t byte);
constexpr uint32_t controlSlotByte(uint32_t slot) { return 1 + slot; }
// The byte a reaper of a slot locks (OFD), so that two never reap one slot at once. The
// liveness byte stays the owner's alone: a reaper that took it would make a dead slot look
// alive to everyone else for as long as it held it.
constexpr uint32_t controlReapByte(uint32_t slot) { return 1 + CONTROL_SLOTS + slot; }

// process.cpp: the process-local lock of all slot-lock work and of reaping (held by attach,
// detach and reaping; registered reapers run under it, so they must not attach or detach).
void hostReapLock();
void hostReapUnlock();
// True on a thread that is running reapers (it must not attach or detach).
bool hostReapingThread();
// Reaps like hostReapDead, but only when no other thread of this process is reaping: a call
// that met a dead owner may hold locks of its caller that a reaper needs, so it never waits.
void hostReapDeadSoon();
// The slot that names pid as its live owner, CONTROL_SLOTS when none; read without the
// table mutex (asked on every queue write), so only as fresh as the moment it was read.
uint32_t hostLiveSlotOf(ControlFile* control, HostPid pid);
// True while the slot's owner holds its liveness lock (own slot: true); a slot whose lock
// a reaper holds is dead.
bool hostSlotLive(HostNamespace* ns, uint32_t slot);
// Claims a slot at attach (reap lock held); frees this process's slot at detach.
uint32_t hostClaimSlot(HostNamespace* ns);
void hostReleaseSlot(HostNamespace* ns);
void hostProcessForgetAfterFork();

// objects.cpp: drop every hold of a dead slot (reaping), or of this process (detach).
void hostObjectsReapSlot(HostNamespace* ns, uint32_t slot);
// At process end the mutexes and events no other process holds stay held (other threads may
// still be at them) and go with the reap of the dead slot; returns whether any stayed.
void hostObjectsDetach(HostNamespace* ns);
bool hostObjectsDetachAtExit(HostNamespace* ns);
// Table mutex held, taken over from a holder that died: removes the backing files that no
// mapping entry names, left by a create or a free that it did not finish.
void hostObjectsSweepFiles(HostNamespace* ns);
// The child of a fork holds no object.
void hostObjectsForgetAfterFork();
