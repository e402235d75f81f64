// What the request calls share inside the library, per process: the reply-id table of
// requests sent with a ReplyNotification, the process-wide attach mutex, the end flag of a
// server, the error-log entry of a failed step and the request trace hook, and small
// helpers over the InfoPool (link routers, element addresses). Not exported.
#pragma once
#include <cstdint>
#include "runtime/attach.h"
#include "runtime/cprb.h"
#include "runtime/infopool.h"
#include "runtime/trace_client.h"

constexpr uint32_t REPLY_ID_SLOTS = 64;
constexpr uint32_t MESSAGE_PRIORITY = 15;
constexpr const char* SUPERVISOR_NAME = "HUB     ";
// Request words of the router queue and of the processes' queues.
constexpr uint32_t ROUTER_REQUEST = 1;
constexpr uint32_t ROUTER_REPLY = 2;
constexpr uint32_t ROUTER_ONE_WAY = 3;
constexpr uint32_t ROUTER_WAKE_UP = 4;
// The wake-up event of every reply wait, also posted by the sign-off.
constexpr uint32_t WAKE_UP_EVENT = 0;

struct ReplyIdSlot {
  uint32_t element;  // 0: free
  uint32_t window;
  uint32_t message;
  uint16_t seq;  // the request's, so that an element taken by another is not collected
  // The request's message while this process holds it (a server here); a collection that
  // finds the request gone lets go of it.
  uint32_t sentMessage;
};

struct RequestState {
  ReplyIdSlot replyIds[REPLY_ID_SLOTS];
  uint32_t attachMutex = 0;
  bool ending = false;  // handed an "ES" from the supervisor
  bool serverAttached = false;  // SRVINIT32 has attached a first name
  // The message each element's request came in, as GETREQ32 handed it to this server: a
  // reply for an element that was re-used meanwhile still releases its own message.
  uint32_t receivedMessages[INFOPOOL_ELEMENTS];
};

RequestState& requestState();

// One entry of the error log (OrvLogError, not fatal): class 'E' or 'F', the code, an
// 8-character category and the source line. requestFatal ends the process.
void requestLog(char errorClass, uint32_t code, const char* category, const char* file, int line);
[[noreturn]] void requestFatal(uint32_t code, const char* file, int line);
#define REQUEST_LOG(cls, code, category) requestLog((cls), (code), (category), __FILE__, __LINE__)
#define REQUEST_FATAL(code) requestFatal((code), __FILE__, __LINE__)

// The request trace record of a call at one call point (the trace client's kinds and points).
void requestTraceHook(uint8_t callKind, uint8_t callPoint, const CPRB& block);

// Makes the attach mutex once and takes it; 0 or the failure code.
uint32_t requestAttachLock();
void requestAttachUnlock();

// The attached pool (null when none is mapped).
inline InfoPool* requestPool() { return attachState().pool; }
bool isLocalWorkstation(const char* workstationId);
// This process is one of the registered link routers, or none is registered.
bool mayKeepPlatformCopy();
// The workstation entry of id, or null; and the index of the link router that serves a
// workstation: lanRouter for route 'L', otherRouter else.
const WorkstationEntry* workstationOf(const char* id);
uint16_t linkRouterFor(const WorkstationEntry* workstation);
// The element at a 32-bit address when it is one of the pool's, else null.
RequestElement* elementAt(uint32_t address);
// Index of an element of the pool, or -1.
int elementIndexOf(const RequestElement* element);
uint32_t addressOf(const void* p);
inline void* pointerAt(uint32_t address) { return reinterpret_cast<void*>(uintptr_t(address)); }
// The shared region as the block conversions need it.
SharedRange sharedRange();
// An element or message image as a block of this workstation, and back.
inline CPRB blockOf(const CprbImage& image) {
  CPRB block;
  cprbFromImage(image, &block);
  return block;
}
// Areas and element of block must lie in shared memory; false when they do not.
bool imageOf(const CPRB& block, CprbImage* image);
bool readWrite(const void* address, uint32_t length);
