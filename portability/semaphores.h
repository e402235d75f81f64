// TOPA event, mutex and muxwait semaphores, the critical section, timers and 16-bit stubs,
// and the SemTable behind them. A handle means the same semaphore in every process of the
// workstation; calls return TOPA error numbers. The SemTable layout below is shared by
// every process and must not change.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "host/objects.h"
#include "host/process.h"
#include "orv/semaphores.h"

// The handle types, SEMRECORD, the attribute and time-out values and the calls are the
// public ones (orv/semaphores.h).

// What DosPostEventSem answers besides 0 and 6, the post counted either way: the post count
// is at its limit, or the event was posted already. Neither is a failure of the poster.
constexpr uint32_t ERROR_TOO_MANY_POSTS = 298;
constexpr uint32_t ERROR_ALREADY_POSTED = 299;

// ---- The SemTable: "ORVSEM_SHARED_MEMORY", guarded by "ORVSEM_SHARED_MUTEX" ----

constexpr const char* SEM_TABLE_NAME = "ORVSEM_SHARED_MEMORY";
constexpr const char* SEM_TABLE_MUTEX_NAME = "ORVSEM_SHARED_MUTEX";
constexpr uint32_t SEM_TABLE_SIZE = 856064;
constexpr uint32_t SEM_RECORDS = 4096;        // record 0 unused; handles 1 to 4,095
constexpr uint32_t SEM_OPEN_RECORDS = 20480;  // record 0 unused
constexpr uint32_t SEM_MUXWAIT_MAX = 64;

// Kind flags of an open record (and, shifted by 8, of a muxwait's members).
constexpr uint32_t SEM_KIND_MUTEX = 1;
constexpr uint32_t SEM_KIND_EVENT = 2;
constexpr uint32_t SEM_KIND_MUXWAIT = 4;
constexpr uint32_t SEM_KIND_SHARED = 8;
constexpr uint32_t SEM_KIND_MASK = 7;

// A handle is the record index in its low 12 bits and the record's generation above them.
// A record's first life has generation 0, so its handle is the bare index.
constexpr uint32_t SEM_INDEX_BITS = 12;
constexpr uint32_t SEM_INDEX_MASK = 0xFFF;
inline uint32_t semHandleIndex(uint32_t handle) { return handle & SEM_INDEX_MASK; }
inline uint32_t semHandleGeneration(uint32_t handle) { return handle >> SEM_INDEX_BITS; }
inline uint32_t semMakeHandle(uint32_t index, uint16_t generation) {
  return index | (uint32_t(generation) << SEM_INDEX_BITS);
}

#pragma pack(push, 1)
struct SemTableHeader {
  int32_t semHighWater;   // initially 1
  int32_t semFreeHead;    // -1 empty
  int32_t semFreeTail;
  int32_t openHighWater;  // initially 1
  int32_t openFreeHead;
  int32_t openFreeTail;
};
static_assert(sizeof(SemTableHeader) == 24);

struct SemRecord {
  int32_t head;          // first open record; for a free record the next free one (-1 ends)
  int32_t tail;          // last open record
  int16_t nameAtom;      // 0 unnamed
  uint16_t generation;   // in the two bytes of alignment padding; counts the record's lives
  int32_t ownerProcess;  // mutex owner, 0 when free
  int32_t ownerThread;
  int32_t count;         // event: post count; mutex: request count
  uint32_t ownerDied;    // mutex: 1 once a holder ended without releasing it
};
static_assert(sizeof(SemRecord) == 28);
static_assert(offsetof(SemRecord, head) == 0);
static_assert(offsetof(SemRecord, tail) == 4);
static_assert(offsetof(SemRecord, nameAtom) == 8);
static_assert(offsetof(SemRecord, generation) == 10);
static_assert(offsetof(SemRecord, ownerProcess) == 12);
static_assert(offsetof(SemRecord, ownerThread) == 16);
static_assert(offsetof(SemRecord, count) == 20);
static_assert(offsetof(SemRecord, ownerDied) == 24);

struct SemOpenRecord {
  int32_t semaphore;        // handle of the semaphore; 0 for a free record
  int32_t kindFlags;
  int32_t previous;         // -1 ends
  int32_t next;             // also the free-chain link
  int32_t openCount;
  int32_t processId;
  uint32_t win32Handle;     // host event or mutex (the same number in every process)
  uint32_t muxwaitMapping;  // host mapping of the member record
  uint32_t muxwaitView;     // always 0: a view is a private address, kept per process
};
static_assert(sizeof(SemOpenRecord) == 36);
static_assert(offsetof(SemOpenRecord, semaphore) == 0);
static_assert(offsetof(SemOpenRecord, kindFlags) == 4);
static_assert(offsetof(SemOpenRecord, previous) == 8);
static_assert(offsetof(SemOpenRecord, next) == 12);
static_assert(offsetof(SemOpenRecord, openCount) == 16);
static_assert(offsetof(SemOpenRecord, processId) == 20);
static_assert(offsetof(SemOpenRecord, win32Handle) == 24);
static_assert(offsetof(SemOpenRecord, muxwaitMapping) == 28);
static_assert(offsetof(SemOpenRecord, muxwaitView) == 32);

struct SemTable {
  SemTableHeader header;
  SemRecord semaphores[SEM_RECORDS];
  SemOpenRecord opens[SEM_OPEN_RECORDS];
};
static_assert(offsetof(SemTable, semaphores) == 24);
static_assert(offsetof(SemTable, opens) == 114712);
static_assert(sizeof(SemTable) <= SEM_TABLE_SIZE);

// The member record of a muxwait (520 bytes, its own mapping named after it with "_MEM").
struct MuxWaitRecord {
  uint32_t count;
  uint32_t flags;  // bits 0-7 attributes; 8-15 members' kind flags; 0x1000 a holder died
  uint32_t members[SEM_MUXWAIT_MAX];
  uint32_t userValues[SEM_MUXWAIT_MAX];
};
static_assert(sizeof(MuxWaitRecord) == 520);
static_assert(offsetof(MuxWaitRecord, flags) == 4);
static_assert(offsetof(MuxWaitRecord, members) == 8);
static_assert(offsetof(MuxWaitRecord, userValues) == 264);
#pragma pack(pop)

constexpr uint32_t MUX_OWNER_DIED = 0x1000;

// ---- Inside ORVMAP ----

// Registers the calling thread in the ThreadList (once; a full list leaves it out).
void threadListAdd();
// A point where no lock of the library is held: a registered thread waits here while
// another thread of the process holds the critical section.
void critSecSafePoint();

// A semaphore open in this process, as a lookup yields it.
struct SemRef {
  uint32_t handle;
  uint32_t index;       // SemRecord
  uint32_t openRecord;  // this process's SemOpenRecord
  uint32_t kindFlags;
  HostHandle object;    // event, mutex or muxwait guard
  MuxWaitRecord* view;  // muxwait only
};

// Lookup in the SemHandleMap: 0, or 6 when the handle is not open here with one of the
// allowed kinds (and shared, when SEM_KIND_SHARED is among them).
uint32_t semLookup(uint32_t handle, uint32_t allowedKinds, SemRef* ref);
// A shared hold of the SemHandleMap around work on a muxwait's view, so that no close in
// this process unmaps it meanwhile; lookups inside the hold use semLookupHeld.
void semMapHoldShared();
void semMapReleaseShared();
uint32_t semLookupHeld(uint32_t handle, uint32_t allowedKinds, SemRef* ref);
// The shared record of a semaphore (no lock; fields that change outside the table mutex
// are read and written with the atomic helpers below).
SemRecord* semRecord(uint32_t index);
// Creates a semaphore of one kind with its host object (a muxwait's guard is owned by the
// caller on return), enters it in the table and in this process's map.
uint32_t semCreate(const char* name, uint32_t kind, uint32_t attributes, bool initial,
                   uint32_t* handle, SemRef* ref);
uint32_t semOpen(const char* name, uint32_t kind, uint32_t* handle);
uint32_t semClose(uint32_t handle, uint32_t kind);
// Post as DosPostEventSem does, holding the map lock so that a close cannot free the
// record under the post (used by timers too).
uint32_t semPost(uint32_t handle, uint32_t allowedKinds);
// Whether a handle taken from the atom table is a semaphore still in use (a segment's
// allocation asks before it takes over a name; table mutex taken here).
bool semNameHeld(uint32_t handle);
// Marks a mutex's owner died, or makes the caller its owner, if it is still open here.
void semMutexOwnerDied(uint32_t handle);
void semMutexTaken(uint32_t handle);
// Frees every open record of a dead process (called by the layer's reaper; idempotent).
bool semaphoresReapProcess(HostPid dead);
// Stops every timer of the process and waits for their threads (process detach).
void timersProcessDetach();
// Host wait time-out from a TOPA time-out.
inline int64_t semTimeout(int32_t timeout) { return timeout < 0 ? -1 : int64_t(timeout); }

// The window message queue sets this: a wait like hostWaitObjects that also ends, with
// *message set, when a message sent to the calling thread's windows arrives.
typedef uint32_t (*SemMessageWait)(const HostHandle* objects, uint32_t count, bool waitAll,
                                   int64_t timeoutMs, uint32_t* which, bool* message);
void semSetMessageWait(SemMessageWait wait);
SemMessageWait semMessageWait();

// Fields of a SemRecord that change outside the table mutex.
int32_t semLoad(SemRecord* record, size_t offset);
void semStore(SemRecord* record, size_t offset, int32_t value);
int32_t semAdd(SemRecord* record, size_t offset, int32_t delta);  // returns the new value
int32_t semExchange(SemRecord* record, size_t offset, int32_t value);
