/* Threads, processes, sessions and exit lists of ORVMAP: thread start and end, the
 * information blocks, priorities, the exit list that runs once per process (normal end,
 * kill, unhandled fault), kills and program and session starts. Every call returns a TOPA
 * error number (0 for success). */
#ifndef ORV_THREADS_H
#define ORV_THREADS_H

#include "orv/abi.h"

// ---- Threads -------------------------------------------------------------------------

typedef void (*ThreadStart)(uintptr_t parameter);

#pragma pack(push, 1)
// The 16-byte second-level block; only the thread id is filled.
typedef struct ThreadSecondBlock {
  uint32_t threadId;
  uint32_t reserved[3];
} ThreadSecondBlock;

// Made for every thread that has a ThreadEntry; only the second-level block is filled.
// The block keeps its 24 bytes, so its address field is unaligned: read it by value.
typedef struct ThreadInfoBlock {
  uint32_t reserved0[3];
  ThreadSecondBlock* secondBlock;  // the fourth word
  uint32_t reserved1;
} ThreadInfoBlock;

// DosGetPID's record.
typedef struct PidRecord {
  uint16_t processId;
  uint16_t threadId;
  uint16_t parentProcessId;  // 0
} PidRecord;
#pragma pack(pop)

ORV_STATIC_ASSERT(sizeof(ThreadSecondBlock) == 16, "ThreadSecondBlock size");
ORV_STATIC_ASSERT(offsetof(ThreadSecondBlock, threadId) == 0, "ThreadSecondBlock threadId");
ORV_STATIC_ASSERT(sizeof(ThreadInfoBlock) == 24, "ThreadInfoBlock size");
ORV_STATIC_ASSERT(offsetof(ThreadInfoBlock, secondBlock) == 12, "ThreadInfoBlock secondBlock");
ORV_STATIC_ASSERT(sizeof(PidRecord) == 6, "PidRecord size");
ORV_STATIC_ASSERT(offsetof(PidRecord, threadId) == 2, "PidRecord threadId");
ORV_STATIC_ASSERT(offsetof(PidRecord, parentProcessId) == 4, "PidRecord parentProcessId");

// Process types as DosGetInfoBlocks reports them.
#define PROCESS_TYPE_CONSOLE 2u
#define PROCESS_TYPE_DETACHED 4u  // no terminal on stdin, stdout or stderr

// The process's own block, never shared: native alignment for its addresses.
typedef struct ProcessInfoBlock {
  uint32_t processId;
  uint32_t parentProcessId;  // 0
  uint32_t moduleHandle;     // not filled
  const char* commandLine;   // one string: the arguments joined by blanks
  const char* environment;   // "NAME=VALUE" strings, each ended by a NUL, then a NUL
  uint32_t status;           // not filled
  uint32_t processType;
} ProcessInfoBlock;

ORV_STATIC_ASSERT(sizeof(ProcessInfoBlock) == 40, "ProcessInfoBlock size");
ORV_STATIC_ASSERT(offsetof(ProcessInfoBlock, parentProcessId) == 4, "ProcessInfoBlock parentProcessId");
ORV_STATIC_ASSERT(offsetof(ProcessInfoBlock, moduleHandle) == 8, "ProcessInfoBlock moduleHandle");
ORV_STATIC_ASSERT(offsetof(ProcessInfoBlock, commandLine) == 16, "ProcessInfoBlock commandLine");
ORV_STATIC_ASSERT(offsetof(ProcessInfoBlock, environment) == 24, "ProcessInfoBlock environment");
ORV_STATIC_ASSERT(offsetof(ProcessInfoBlock, status) == 32, "ProcessInfoBlock status");
ORV_STATIC_ASSERT(offsetof(ProcessInfoBlock, processType) == 36, "ProcessInfoBlock processType");

ORV_BEGIN_DECLS
// Starts a thread with the default stack (flags and stack size are not used); the thread
// id is the handle. 8 when the thread cannot be made.
ORV_API uint32_t DosCreateThread(uint32_t* threadId, ThreadStart start, uintptr_t parameter,
                                 uint32_t flags, uint32_t stackSize);
ORV_API uint32_t Dos16CreateThread(ThreadStart start, uint32_t* threadId);
// Action 0 ends the calling thread, 1 the process (with exitCode); any other action
// returns action - 1 and does nothing.
ORV_API uint32_t DosExit(uint32_t action, uint32_t exitCode);
// 99 for a null record, 77 when an id does not fit 16 bits.
ORV_API uint32_t DosGetPID(PidRecord* record);
// Scope 2 (thread) with id 0 only: class in the high byte, level in the low byte.
ORV_API uint32_t DosGetPrty(uint32_t scope, uint16_t* priority, uint32_t id);
ORV_API uint32_t DosSetPriority(uint32_t scope, uint32_t priorityClass, int32_t delta,
                                uint32_t id);
ORV_API uint32_t DosSleep(uint32_t milliseconds);
// Either output may be null. The thread block is null for a thread without a ThreadEntry.
ORV_API uint32_t DosGetInfoBlocks(ThreadInfoBlock** thread, ProcessInfoBlock** process);
ORV_END_DECLS

// ---- Exit list -----------------------------------------------------------------------

// Called with the reason: 0 normal end or kill, 1 unhandled exception, 2 unhandled access
// violation (SIGSEGV, SIGBUS).
typedef void (*ExitRoutine)(uint16_t reason);

#define EXIT_LIST_ADD 1u
#define EXIT_LIST_REMOVE 2u
#define EXIT_LIST_DONE 3u  // the routine has finished: accepted and ignored

// The low byte of the action word is the action, the next byte the order (ascending).
// 13 bad action or null routine, 183 an entry of that order exists, 127 not in the list,
// 8 no memory.
ORV_BEGIN_DECLS
ORV_API uint32_t DosExitList(uint32_t actionWord, ExitRoutine routine);
ORV_API uint32_t Dos16ExitList(uint32_t actionWord, ExitRoutine routine);
ORV_END_DECLS

// ---- Processes and sessions ----------------------------------------------------------

#define EXEC_ASYNC 1u
#define EXEC_BACKGROUND 4u

// DosExecPgm's result record.
typedef struct ExecResult {
  uint32_t processId;  // the platform process id, 0 when the program did not attach
  uint32_t result;     // 0
} ExecResult;

// The start record of DosStartSession. `length` says which fields are present, counted as
// in the record's documented 32-bit layout: 24, 30, 32, 50 or 60.
typedef struct StartSessionRecord {
  uint16_t length;
  uint16_t related;      // 1: a child session of the caller
  uint16_t foreground;
  uint16_t traceOption;  // 0 or 1
  const char* title;
  const char* programName;
  const char* programInputs;
  const char* terminationQueue;  // null: none
  const char* environment;       // from 30: "NAME=VALUE" strings ended by an empty one
  uint16_t inheritOption;        // from 30: 0 or 1
  uint16_t sessionType;          // from 50: 0 to 3
  const char* iconFile;
  uint32_t programHandle;
  uint16_t programControl;
  uint16_t initialX;
  uint16_t initialY;
  uint16_t initialWidth;
  uint16_t initialHeight;
  uint16_t reserved;
  char* objectBuffer;            // length 60: receives the program name of a failed start
  uint32_t objectBufferLength;
} StartSessionRecord;

#define START_SESSION_LENGTH_QUEUE ((uint16_t)24)
#define START_SESSION_LENGTH_INHERIT ((uint16_t)30)
#define START_SESSION_LENGTH_TYPE ((uint16_t)32)
#define START_SESSION_LENGTH_WINDOW ((uint16_t)50)
#define START_SESSION_LENGTH_FULL ((uint16_t)60)

// The 4-byte record named by the element a session's end writes to its termination queue.
#pragma pack(push, 1)
typedef struct SessionEndRecord {
  uint16_t processId;
  uint16_t exitCode;
} SessionEndRecord;
#pragma pack(pop)
ORV_STATIC_ASSERT(sizeof(SessionEndRecord) == 4, "SessionEndRecord size");
ORV_STATIC_ASSERT(offsetof(SessionEndRecord, exitCode) == 2, "SessionEndRecord exitCode");

#define SIGNAL_CTRL_C ((uint16_t)1)
#define SIGNAL_CTRL_BREAK ((uint16_t)4)

ORV_BEGIN_DECLS
// Signals the target's suicide event; the target runs its exit list and ends with code 0.
// 303 for a bad action or a process that is not running or does not hold the library.
ORV_API uint32_t DosKillProcess(uint32_t action, uint32_t processId);
// Starts a program detached (asynchronous or background only, else 11). argStrings are
// NUL-terminated strings ended by an empty one; environment likewise (null: this one).
ORV_API uint32_t DosExecPgm(char* objectBuffer, uint32_t objectBufferLength, uint32_t execFlag,
                            const char* argStrings, const char* environment,
                               ExecResult* result, const char* programName);
// Starts a program as a related (child) or unrelated session. With a termination queue the
// call waits for the program's end and writes one element to that queue.
ORV_API uint32_t DosStartSession(const StartSessionRecord* record, uint32_t* sessionId,
                                 uint32_t* processId);
// A null handler for Ctrl-C or Ctrl-Break: action 1 swallows both, 0 restores what was
// there before. 209 for another action or a failed system call.
ORV_API uint32_t DosSetSigHandler(void* handler, void** previousHandler,
                                  uint16_t* previousAction, uint16_t action,
                                     uint16_t signalNumber);
ORV_API uint32_t DosSetSession(uint32_t sessionId, void* status);  // 0
ORV_API uint32_t DosEnterMustComplete(uint32_t* nesting);          // 1
ORV_API uint32_t DosExitMustComplete(uint32_t* nesting);           // 1
/* The platform's own: never returns while a thread other than the caller is ending the
 * process (its exit list has begun); otherwise returns at once. The service wrapper calls
 * it before its program ends, so a kill's exit list on another thread is not cut short. */
ORV_API void exitListAwaitAnEndElsewhere(void);
/* The platform's own: in a child made by fork from a process that had loaded the platform,
 * makes the per-process state the child holds its own (its process id and uses, its
 * handles held in its name, its own watcher threads); the parent's shared entries are not
 * touched. Once per fork, before the child's first sign-on; does nothing elsewhere.
 * 0, or the code of the step that failed. ORVWINNT calls it at every sign-on. */
ORV_API uint32_t processRemakeAfterFork(void);
ORV_END_DECLS

#endif
