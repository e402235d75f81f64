// Attachment of a process to its workstation's platform and the state the library keeps
// per process (never shared): the InfoPool mapping and its use count, the load-stamp test,
// the queue names, the registration in the server table and the start-up helpers.
#pragma once
#include <cstdint>
#include "host/export.h"
#include "orv/pool.h"
#include "runtime/codes.h"
#include "runtime/infopool.h"

#if defined(ORV_BUILDING_ORVWINNT)
#define ORV_ATTACH_API ORV_EXPORT
#else
#define ORV_ATTACH_API
#endif

constexpr const char* ROUTER_QUEUE_NAME = "\\QUEUES\\ZAVEL\\ROUTER.ORV";
constexpr const char* QUEUE_NAME_PREFIX = "\\QUEUES\\ZAVEL\\";
constexpr const char* PLATFORM_MUTEX_NAME = "\\SEM32\\ORVINREQ";
constexpr uint32_t QUEUE_NAME_LENGTH = ORV_QUEUE_NAME_LENGTH;
// The clean-up's exit-list entry: add, order 0x30.
constexpr uint32_t EXIT_ROUTINE_ACTION = 0x3001;
constexpr uint32_t EXIT_CLEAR_WAIT_MS = 500;
constexpr uint32_t STALE_SIGN_OFF_PAUSE_MS = 1000;
// The exit list is retried while the system has no memory for it.
constexpr uint32_t EXIT_LIST_TRIES = 10;
constexpr uint32_t EXIT_LIST_RETRY_MS = 1000;
constexpr uint16_t LIBRARY_VERSION = 29;
constexpr uint16_t LIBRARY_BASE_VERSION = 6;

// Registration types.
constexpr char REGISTER_SERVER = 'S';
constexpr char REGISTER_FURTHER_NAME = 'V';
constexpr char REGISTER_APPLICATION = 'A';

constexpr uint32_t PRIVATE_EVENTS = 4;  // the first is the wake-up event of every reply wait
constexpr uint32_t TIMER_EVENT_PAIRS = 10;

struct AttachState {
  bool attached = false;
  bool signedOnBefore = false;
  bool createdOnce = false;  // semaphores and queues exist from an earlier attach
  uint32_t processId = 0;
  uint32_t processType = 0;
  char programName[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  char registrationName[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  uint32_t routerQueue = 0;
  uint32_t routerOwner = 0;
  uint32_t inputQueue = 0;
  uint32_t requestQueue = 0;
  uint16_t traceLevel = 0;
  uint16_t defaultTimeout = 0;
  uint8_t wakeChar = 0;
  uint8_t wakeScan = 0;
  uint32_t loadStamp = 0;
  char traceWorkstationId[2] = {' ', ' '};
  bool traceRecording = false;
  // Private semaphores, created at the first attach; the events are reset at a later one.
  uint32_t registrationMutex = 0;
  uint32_t replyIdMutex = 0;
  uint32_t events[PRIVATE_EVENTS] = {};
  uint32_t timerEvents[TIMER_EVENT_PAIRS][2] = {};
  InfoPool* pool = nullptr;
  void* sriuBuffer = nullptr;
  uint32_t poolUses = 0;
  bool attachmentPoolUse = false;  // the use that createOnce takes for the attachment
  // The pool's semaphores as this attachment opened them, once for all its names, and
  // closed by these handles: the pool's own fields may have been written over since.
  struct PoolSemaphores {
    bool open = false;
    uint32_t loadStamp = 0;
    uint32_t elementEvents[ROUTER_ELEMENT_FIRST] = {};  // 0: could not be opened
    uint32_t bufferMutex = 0, poolMutex = 0, endEvent = 0;
  } poolSemaphores;
};

// This process's state; read by the request calls.
ORV_ATTACH_API AttachState& attachState();

// The 8-character program name of a command line's first word (drive, directory and
// extension dropped, upper case, blank-padded); false when it gives no name.
ORV_ATTACH_API bool attachProgramName(const char* commandLine, char* name);

// Registers (name, workstation id, process id, type) in the server table under poolMutex:
// 0, 65 (table full) or 66 (name in use).
ORV_ATTACH_API uint32_t attachRegister(InfoPool* pool, const char* name, const char* workstationId,
                                       uint32_t processId, char type, const char* program);

// Frees (or, for a routable entry, deactivates) one server entry; poolMutex held.
ORV_ATTACH_API void attachClearEntry(ServerEntry* entry);

// Whether the end of its process is announced for an entry with "**" (its own link or a
// linked one), rather than the entry cleared without a word.
inline bool attachEntryAnnounced(const ServerEntry& entry) { return entry.link == 1 || entry.link == 2; }

// Ends the attachment after the sign-off of the process's last entry: the dispatcher is
// woken to end, the router queue, the wait sources, the notifications, the trace client,
// the pool's semaphores and the private semaphores are closed, the exit-list clean-up is
// taken out. The next attach makes again what it needs.
ORV_ATTACH_API void attachTearDown();

// The attach routine: 0, 65, 66, 68, RC_NOT_LOADED, or a failure of a system call.
// name is 8 characters or null. Callers serialise it (attachSerialised does).
ORV_ATTACH_API uint32_t attachProcess(char type, const char* name);
// attachProcess under "\SEM32\ORVINREQ", released on every path; a platform that is not
// loaded (no such mutex) gives 69, another failure to open or take it is fatal. Before the
// first attach it adds the clean-up that frees the process's server entries when it ends:
// 68 when the exit list cannot take it, and *exitListFailed is set.
ORV_ATTACH_API uint32_t attachSerialised(char type, const char* name,
                                         bool* exitListFailed = nullptr);
// Opens "\SEM32\ORVINREQ": 0, or 69 when it does not exist; any other failure is fatal.
ORV_ATTACH_API uint32_t attachOpenPlatformMutex(uint32_t* platform);

// GETINFOPOOL, FREEINFOPOOL, create_queues_name, CHECK_GALT_VERSION, set_pc_id and
// ORVTOPA_Start are declared in orv/pool.h.
extern "C" {
// 0, or RC_NOT_ATTACHED when the platform was reloaded or has ended.
ORV_ATTACH_API uint32_t attachLoadStampTest();
}
