/* Event, mutex and muxwait semaphores of ORVMAP, the critical section, timers and the
 * 16-bit stubs. A handle means the same semaphore in every process of the workstation;
 * calls return TOPA error numbers. Time-outs are milliseconds: -1 (any negative value)
 * waits without limit, 0 does not wait. */
#ifndef ORV_SEMAPHORES_H
#define ORV_SEMAPHORES_H

#include "orv/abi.h"

typedef uint32_t HEV;    /* event semaphore */
typedef uint32_t HMTX;   /* mutex semaphore */
typedef uint32_t HMUX;   /* muxwait semaphore */
typedef uint32_t HTIMER; /* timer started by DosAsyncTimer or DosStartTimer */

/* One member of a muxwait: a semaphore handle and the value the wait returns for it. */
typedef struct SEMRECORD {
  uint32_t hsemCur;
  uint32_t ulUser;
} SEMRECORD;
ORV_STATIC_ASSERT(sizeof(SEMRECORD) == 8, "SEMRECORD size");
ORV_STATIC_ASSERT(offsetof(SEMRECORD, ulUser) == 4, "SEMRECORD ulUser");

#define DC_SEM_SHARED 0x1u
#define DCMW_WAIT_ANY 0x2u
#define DCMW_WAIT_ALL 0x4u
#define SEM_INDEFINITE_WAIT ((int32_t)-1)
#define SEM_IMMEDIATE_RETURN ((int32_t)0)

ORV_BEGIN_DECLS

ORV_API uint32_t DosCreateEventSem(const char* name, HEV* handle, uint32_t attributes, uint32_t posted);
ORV_API uint32_t DosOpenEventSem(const char* name, HEV* handle);
ORV_API uint32_t DosCloseEventSem(HEV handle);
ORV_API uint32_t DosPostEventSem(HEV handle);
ORV_API uint32_t DosResetEventSem(HEV handle, uint32_t* postCount);
ORV_API uint32_t DosWaitEventSem(HEV handle, int32_t timeout);
ORV_API uint32_t DosQueryEventSem(HEV handle, uint32_t* postCount);

ORV_API uint32_t DosCreateMutexSem(const char* name, HMTX* handle, uint32_t attributes, uint32_t owned);
ORV_API uint32_t DosOpenMutexSem(const char* name, HMTX* handle);
/* The last close in a process of a mutex that another live thread of the process holds
 * answers 301 and keeps the handle open. */
ORV_API uint32_t DosCloseMutexSem(HMTX handle);
ORV_API uint32_t DosRequestMutexSem(HMTX handle, int32_t timeout);
ORV_API uint32_t DosReleaseMutexSem(HMTX handle);
ORV_API uint32_t DosQueryMutexSem(HMTX handle, uint32_t* ownerProcess, uint32_t* ownerThread,
                                  uint32_t* requestCount);
/* The platform's own: for a mutex whose holder ended (105), waits for it, makes the caller
 * its owner and clears the owner-died mark, so that the caller can mend what it guards and
 * release it as usual. 0 (also when another taker cleared the mark first), 6, or 103. */
ORV_API uint32_t DosResetMutexOwnerDied(HMTX handle);

ORV_API uint32_t DosCreateMuxWaitSem(const char* name, HMUX* handle, uint32_t count,
                                     SEMRECORD* members, uint32_t attributes);
ORV_API uint32_t DosOpenMuxWaitSem(const char* name, HMUX* handle);
ORV_API uint32_t DosCloseMuxWaitSem(HMUX handle);
ORV_API uint32_t DosAddMuxWaitSem(HMUX handle, SEMRECORD* member);
ORV_API uint32_t DosDeleteMuxWaitSem(HMUX handle, uint32_t member);
ORV_API uint32_t DosWaitMuxWaitSem(HMUX handle, int32_t timeout, uint32_t* user);
/* The platform's own: the wait of a muxwait for any of count event semaphores (at most 64),
 * made without one, so that nothing is created for a wait on the road of a request. 0 with
 * the index of the first posted in *which, 640 time-out, 6 a handle that is not an event
 * open here, 87. */
ORV_API uint32_t semWaitAnyEvent(const HEV* events, uint32_t count, int32_t timeout,
                                 uint32_t* which);
ORV_API uint32_t WinWaitMuxWaitSem(HMUX handle, int32_t timeout, uint32_t* user);
ORV_API uint32_t DosQueryMuxWaitSem(HMUX handle, uint32_t* count, SEMRECORD* members,
                                    uint32_t* attributes);

/* Wraps a host event this process holds as a shared event semaphore (0 on failure); the
 * event is closed with the semaphore's last close in this process. */
ORV_API uint32_t CreateMexHandle(uint32_t event);
ORV_API uint32_t ReleaseMexHandle(HEV handle);
/* The host event behind an event semaphore open in this process; any other value unchanged. */
ORV_API uint32_t GetNTEventHandle(uint32_t handle);

ORV_API uint32_t DosEnterCritSec(void);
ORV_API uint32_t DosExitCritSec(void);

ORV_API uint32_t DosAsyncTimer(uint32_t interval, HEV semaphore, HTIMER* timer);
ORV_API uint32_t DosStartTimer(uint32_t interval, HEV semaphore, HTIMER* timer);
ORV_API uint32_t DosStopTimer(HTIMER timer);

/* 16-bit semaphores are not used by the platform: each returns 1 and does nothing. */
ORV_API uint32_t DosFSRamSemClear(void* semaphore);
ORV_API uint32_t DosFSRamSemRequest(void* semaphore, int32_t timeout);
ORV_API uint32_t DosSemClear(void* semaphore);
ORV_API uint32_t DosSemSet(void* semaphore);
ORV_API uint32_t DosSemWait(void* semaphore, int32_t timeout);

ORV_END_DECLS

#endif
