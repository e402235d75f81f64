// TOPA event, mutex and muxwait semaphores, the critical section, timers and 16-bit stubs.
// A handle means the same semaphore in every process of the workstation; calls return TOPA
// error numbers. The SemTable layout below is shared by every process and must not change.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "host/objects.h"
#include "host/process.h"

typedef uint32_t HEV;     // event semaphore
typedef uint32_t HMTX;    // mutex semaphore
typedef uint32_t HMUX;    // muxwait semaphore
typedef uint32_t HTIMER;  // timer started by DosAsyncTimer or DosStartTimer

// One member of a muxwait: a semaphore handle and the value the wait returns for it.
struct SEMRECORD {
  uint32_t hsemCur;
  uint32_t ulUser;
};

constexpr uint32_t DC_SEM_SHARED = 0x1;
constexpr uint32_t DCMW_WAIT_ANY = 0x2;
constexpr uint32_t DCMW_WAIT_ALL = 0x4;
constexpr int32_t SEM_INDEFINITE_WAIT = -1;
constexpr int32_t SEM_IMMEDIATE_RETURN = 0;

extern "C" {
// Time-outs are milliseconds; -1 (any negative value) waits without limit, 0 does not wait.
ORV_EXPORT uint32_t DosCreateEventSem(const char* name, HEV* handle, uint32_t attributes, uint32_t posted);
ORV_EXPORT uint32_t DosOpenEventSem(const char* name, HEV* handle);
ORV_EXPORT uint32_t DosCloseEventSem(HEV handle);
ORV_EXPORT uint32_t DosPostEventSem(HEV handle);
ORV_EXPORT uint32_t DosResetEventSem(HEV handle, uint32_t* postCount);
ORV_EXPORT uint32_t DosWaitEventSem(HEV handle, int32_t timeout);
ORV_EXPORT uint32_t DosQueryEventSem(HEV handle, uint32_t* postCount);

ORV_EXPORT uint32_t DosCreateMutexSem(const char* name, HMTX* handle, uint32_t attributes, uint32_t owned);
ORV_EXPORT uint32_t DosOpenMutexSem(const char* name, HMTX* handle);
ORV_EXPORT uint32_t DosCloseMutexSem(HMTX handle);
ORV_EXPORT uint32_t DosRequestMutexSem(HMTX handle, int32_t timeout);
ORV_EXPORT uint32_t DosReleaseMutexSem(HMTX handle);
ORV_EXPORT uint32_t DosQueryMutexSem(HMTX handle, uint32_t* ownerProcess, uint32_t* ownerThread,
                                     uint32_t* requestCount);
// For a mutex whose holder ended (105): waits for it, makes the caller its owner and clears
// the owner-died mark, so that the caller can mend what it guards and release it as usual.
// 0 (also when another taker cleared the mark first), 6, or 103.
ORV_EXPORT uint32_t DosResetMutexOwnerDied(HMTX handle);

ORV_EXPORT uint32_t DosCreateMuxWaitSem(const char* name, HMUX* handle, uint32_t count,
                                        SEMRECORD* members, uint32_t attributes);
ORV_EXPORT uint32_t DosOpenMuxWaitSem(const char* name, HMUX* handle);
ORV_EXPORT uint32_t DosCloseMuxWaitSem(HMUX handle);
ORV_EXPORT uint32_t DosAddMuxWaitSem(HMUX handle, SEMRECORD* member);
ORV_EXPORT uint32_t DosDeleteMuxWaitSem(HMUX handle, uint32_t member);
ORV_EXPORT uint32_t DosWaitMuxWaitSem(HMUX handle, int32_t timeout, uint32_t* user);
// Not a TOPA call, the library's own: the wait of a muxwait for any of count event
// semaphores (at most 64), made without one, so that nothing is created for a wait on the
// road of a request. 0 with the index of the first posted in *which, 640 time-out, 6 a
// handle that is not an event open here, 87.
ORV_EXPORT uint32_t semWaitAnyEvent(const HEV* events, uint32_t count, int32_t timeout,
                                    uint32_t* which);
ORV_EXPORT uint32_t WinWaitMuxWaitSem(HMUX handle, int32_t timeout, uint32_t* user);
ORV_EXPORT uint32_t DosQueryMuxWaitSem(HMUX handle, uint32_t* count, SEMRECORD* members,
                                       uint32_t* attributes);

// Wraps a host event this process holds as a shared event semaphore (0 on failure); the
// event is closed with the semaphore's last close in this process.
ORV_EXPORT uint32_t CreateMexHandle(HostHandle event);
ORV_EXPORT uint32_t ReleaseMexHandle(HEV handle);
// The host event behind an event semaphore open in this process; any other value unchanged.
ORV_EXPORT HostHandle GetNTEventHandle(uint32_t handle);

ORV_EXPORT uint32_t DosEnterCritSec();
ORV_EXPORT uint32_t DosExitCritSec();

ORV_EXPORT uint32_t DosAsyncTimer(uint32_t interval, HEV semaphore, HTIMER* timer);
ORV_EXPORT uint32_t DosStartTimer(uint32_t interval, HEV semaphore, HTIMER* timer);
ORV_EXPORT uint32_t DosStopTimer(HTIMER timer);

// 16-bit semaphores are not used by the platform: each returns 1 and does nothing.
ORV_EXPORT uint32_t DosFSRamSemClear(void* semaphore);
ORV_EXPORT uint32_t DosFSRamSemRequest(void* semaphore, int32_t timeout);
ORV_EXPORT uint32_t DosSemClear(void* semaphore);
ORV_EXPORT uint32_t DosSemSet(void* semaphore);
ORV_EXPORT uint32_t DosSemWait(void* semaphore, int32_t timeout);
}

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
// Marks a mutex's owner died, or makes the caller its owner, if it is still open here.
void semMutexOwnerDied(uint32_t handle);
void semMutexTaken(uint32_t handle);
// Frees every open record of a dead process (called by the layer's reaper; idempotent).
void semaphoresReapProcess(HostPid dead);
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
