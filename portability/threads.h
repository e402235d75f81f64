// Threads, processes, sessions and exit lists of ORVMAP: thread start and end, the thread
// table (40 entries) and the information blocks, priorities, the exit list that runs once
// per process (normal end, kill, unhandled fault), kills through the suicide event, and
// program and session starts. Every call returns a TOPA error number (0 for success).
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/export.h"
#include "host/fault.h"

// ---- Threads -------------------------------------------------------------------------

typedef void (*ThreadStart)(uintptr_t parameter);

constexpr uint32_t THREAD_TABLE_SIZE = 40;

#pragma pack(push, 1)
// The 16-byte second-level block; only the thread id is filled.
struct ThreadSecondBlock {
  uint32_t threadId;
  uint32_t reserved[3];
};

// Made for every thread that has a ThreadEntry; only the second-level block is filled.
// The block keeps its 24 bytes, so its address field is unaligned: read it by value.
struct ThreadInfoBlock {
  uint32_t reserved0[3];
  ThreadSecondBlock* secondBlock;  // the fourth word
  uint32_t reserved1;
};

// DosGetPID's record.
struct PidRecord {
  uint16_t processId;
  uint16_t threadId;
  uint16_t parentProcessId;  // 0
};
#pragma pack(pop)

static_assert(sizeof(ThreadSecondBlock) == 16);
static_assert(offsetof(ThreadSecondBlock, threadId) == 0);
static_assert(sizeof(ThreadInfoBlock) == 24);
static_assert(offsetof(ThreadInfoBlock, secondBlock) == 12);
static_assert(sizeof(PidRecord) == 6);
static_assert(offsetof(PidRecord, threadId) == 2);
static_assert(offsetof(PidRecord, parentProcessId) == 4);

// Process types as DosGetInfoBlocks reports them.
constexpr uint32_t PROCESS_TYPE_CONSOLE = 2;
constexpr uint32_t PROCESS_TYPE_DETACHED = 4;  // no terminal on stdin, stdout or stderr

// The process's own block, never shared: native alignment for its addresses.
struct ProcessInfoBlock {
  uint32_t processId;
  uint32_t parentProcessId;  // 0
  uint32_t moduleHandle;     // not filled
  const char* commandLine;   // one string: the arguments joined by blanks
  const char* environment;   // "NAME=VALUE" strings, each ended by a NUL, then a NUL
  uint32_t status;           // not filled
  uint32_t processType;
};

static_assert(sizeof(ProcessInfoBlock) == 40);
static_assert(offsetof(ProcessInfoBlock, parentProcessId) == 4);
static_assert(offsetof(ProcessInfoBlock, moduleHandle) == 8);
static_assert(offsetof(ProcessInfoBlock, commandLine) == 16);
static_assert(offsetof(ProcessInfoBlock, environment) == 24);
static_assert(offsetof(ProcessInfoBlock, status) == 32);
static_assert(offsetof(ProcessInfoBlock, processType) == 36);

extern "C" {
// Starts a thread with the default stack (flags and stack size are not used); the thread
// id is the handle. 8 when the thread cannot be made.
ORV_EXPORT uint32_t DosCreateThread(uint32_t* threadId, ThreadStart start, uintptr_t parameter,
                                    uint32_t flags, uint32_t stackSize);
ORV_EXPORT uint32_t Dos16CreateThread(ThreadStart start, uint32_t* threadId);
// Action 0 ends the calling thread, 1 the process (with exitCode); any other action
// returns action - 1 and does nothing.
ORV_EXPORT uint32_t DosExit(uint32_t action, uint32_t exitCode);
// 99 for a null record, 77 when an id does not fit 16 bits.
ORV_EXPORT uint32_t DosGetPID(PidRecord* record);
// Scope 2 (thread) with id 0 only: class in the high byte, level in the low byte.
ORV_EXPORT uint32_t DosGetPrty(uint32_t scope, uint16_t* priority, uint32_t id);
ORV_EXPORT uint32_t DosSetPriority(uint32_t scope, uint32_t priorityClass, int32_t delta,
                                   uint32_t id);
ORV_EXPORT uint32_t DosSleep(uint32_t milliseconds);
// Either output may be null. The thread block is null for a thread without a ThreadEntry.
ORV_EXPORT uint32_t DosGetInfoBlocks(ThreadInfoBlock** thread, ProcessInfoBlock** process);
}

// ---- Exit list -----------------------------------------------------------------------

// Called with the reason: 0 normal end or kill, 1 unhandled exception, 2 unhandled access
// violation (SIGSEGV, SIGBUS).
typedef void (*ExitRoutine)(uint16_t reason);

constexpr uint32_t EXIT_LIST_ADD = 1;
constexpr uint32_t EXIT_LIST_REMOVE = 2;
constexpr uint32_t EXIT_LIST_DONE = 3;  // the routine has finished: accepted and ignored

// The low byte of the action word is the action, the next byte the order (ascending).
// 13 bad action or null routine, 183 an entry of that order exists, 127 not in the list,
// 8 no memory.
extern "C" {
ORV_EXPORT uint32_t DosExitList(uint32_t actionWord, ExitRoutine routine);
ORV_EXPORT uint32_t Dos16ExitList(uint32_t actionWord, ExitRoutine routine);
}

// ---- Processes and sessions ----------------------------------------------------------

constexpr uint32_t EXEC_ASYNC = 1;
constexpr uint32_t EXEC_BACKGROUND = 4;

// DosExecPgm's result record.
struct ExecResult {
  uint32_t processId;  // the platform process id, 0 when the program did not attach
  uint32_t result;     // 0
};

// The start record of DosStartSession. `length` says which fields are present, counted as
// in the record's documented 32-bit layout: 24, 30, 32, 50 or 60.
struct StartSessionRecord {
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
};

constexpr uint16_t START_SESSION_LENGTH_QUEUE = 24;
constexpr uint16_t START_SESSION_LENGTH_INHERIT = 30;
constexpr uint16_t START_SESSION_LENGTH_TYPE = 32;
constexpr uint16_t START_SESSION_LENGTH_WINDOW = 50;
constexpr uint16_t START_SESSION_LENGTH_FULL = 60;

// The 4-byte record named by the element a session's end writes to its termination queue.
#pragma pack(push, 1)
struct SessionEndRecord {
  uint16_t processId;
  uint16_t exitCode;
};
#pragma pack(pop)
static_assert(sizeof(SessionEndRecord) == 4);
static_assert(offsetof(SessionEndRecord, exitCode) == 2);

constexpr uint16_t SIGNAL_CTRL_C = 1;
constexpr uint16_t SIGNAL_CTRL_BREAK = 4;

extern "C" {
// Signals the target's suicide event; the target runs its exit list and ends with code 0.
// 303 for a bad action or a process that is not running or does not hold the library.
ORV_EXPORT uint32_t DosKillProcess(uint32_t action, uint32_t processId);
// Starts a program detached (asynchronous or background only, else 11). argStrings are
// NUL-terminated strings ended by an empty one; environment likewise (null: this one).
ORV_EXPORT uint32_t DosExecPgm(char* objectBuffer, uint32_t objectBufferLength, uint32_t execFlag,
                               const char* argStrings, const char* environment,
                               ExecResult* result, const char* programName);
// Starts a program as a related (child) or unrelated session. With a termination queue the
// call waits for the program's end and writes one element to that queue.
ORV_EXPORT uint32_t DosStartSession(const StartSessionRecord* record, uint32_t* sessionId,
                                    uint32_t* processId);
// A null handler for Ctrl-C or Ctrl-Break: action 1 swallows both, 0 restores what was
// there before. 209 for another action or a failed system call.
ORV_EXPORT uint32_t DosSetSigHandler(void* handler, void** previousHandler,
                                     uint16_t* previousAction, uint16_t action,
                                     uint16_t signalNumber);
ORV_EXPORT uint32_t DosSetSession(uint32_t sessionId, void* status);  // 0
ORV_EXPORT uint32_t DosEnterMustComplete(uint32_t* nesting);          // 1
ORV_EXPORT uint32_t DosExitMustComplete(uint32_t* nesting);           // 1
}

// ---- Inside ORVMAP: shared by threads.cpp, exitlist.cpp and processes.cpp -------------

// Makes the calling thread's ThreadEntry (once per thread; a full table gives none).
void threadEnter();
// The exit list for a kill: false (nothing done) when a normal end has already taken it;
// otherwise the list has run and the caller ends the process.
bool exitListRunForKill();
// The unhandled-exception filter of the process (installed at attach).
int exitListUnhandledFilter(HostExceptionPointers* pointers);
void exitListProcessAttach();
// Never returns while a thread other than the caller is ending the process (its exit list
// has begun); otherwise returns at once.
ORV_EXPORT void exitListAwaitAnEndElsewhere();
// The SuicideWatcher: its event and thread (none when the event exists or cannot be made).
void suicideWatcherStart();
void suicideWatcherStop();
