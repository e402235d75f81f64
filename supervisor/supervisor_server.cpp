// The supervisor thread (see supervisor_server.h).
#include "supervisor/supervisor_server.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "portability/memory.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/codes.h"
#include "runtime/elements.h"
#include "runtime/loader.h"
#include "runtime/lookups.h"
#include "runtime/messages.h"
#include "host/clock.h"
#include "supervisor/forwarding.h"
#include "supervisor/hub_log.h"
#include "supervisor/hub_messages.h"
#include "supervisor/hub_state.h"
#include "supervisor/hub_trace.h"
#include "supervisor/process_ends.h"
#include "supervisor/queue_checks.h"
#include "supervisor/router.h"
#include "supervisor/server_info.h"

namespace {

constexpr uint32_t ERROR_QUE_OWNER_GONE = 337;
// A queue that is full: its reader has stopped taking elements. One process that does not
// read must not end the workstation, so this is logged and the element dropped.
constexpr uint32_t ERROR_QUE_FULL = 334;
constexpr uint32_t ERROR_GIVE_NO_PROCESS = 5;
constexpr uint32_t ERROR_GIVE_NO_MEMORY = 8;
constexpr uint32_t ERROR_GIVE_PROCESS_GONE = 303;
constexpr uint32_t START_ALREADY_LOADED = 70;
constexpr uint32_t TRACE_POINT_IN = 1;
constexpr uint32_t MESSAGE_ACCESS = PAG_READ | PAG_WRITE;

constexpr ReturnCode RC_P3 = returnCode('P', '3');
constexpr ReturnCode RC_NOT_FOUND = 0xFFFF;
constexpr FunctionCode FUNCTION_BD = functionCode('B', 'D');
constexpr FunctionCode FUNCTION_RS = functionCode('R', 'S');
constexpr FunctionCode FUNCTION_SD = functionCode('S', 'D');

constexpr const char* MANAGER_NAME = "SMGR    ";
constexpr const char* TRACE_WRITER_NAME = "ORVTRACW";
constexpr const char* VDM_MANAGER_NAME = "ORVVDMGR";
// The request parameter of the supervisor's "IN": two zero bytes and the level text.
constexpr char INIT_PARAMETER[8] = {0, 0, '6', '0', '0', '0', '0', '4'};
constexpr uint16_t INIT_REPLY_PARAMETER = 2;
constexpr uint32_t MANAGER_ID_LENGTH = 8;

bool sameName(const char* a, const char* b) { return memcmp(a, b, 8) == 0; }
bool sameId(const char* a, const char* b) { return memcmp(a, b, 2) == 0; }

InfoPool* pool() { return hubState().pool; }
const char* localId() { return hubState().pool->workstationId; }
bool isLocal(const char* workstationId) { return sameId(workstationId, localId()); }

void lockPool() {
  if (uint32_t rc = poolLock(pool()->poolMutex)) HUB_FATAL(LOG_OS_ERROR, rc);
}
void unlockPool() {
  if (uint32_t rc = poolUnlock(pool()->poolMutex)) HUB_FATAL(LOG_OS_ERROR, rc);
}

bool processGone(uint32_t rc) { return rc == ERROR_GIVE_NO_PROCESS || rc == ERROR_GIVE_PROCESS_GONE; }

// Changes of the server table are told to the programs that asked for it with "SI".
void NotifyListeners();

// Set once the supervisor accepts "ES" for itself: the exit routine then answers that
// request and leaves the servers to the shutdown.
std::atomic<bool> supervisorExitFlag{false};

uint16_t levelOfPlatform(char platform) {
  switch (platform) {
    case '0': return 0x0100;
    case '2': return 0x2100;
    case '3': return 0x3100;
    default: return CPRB_LEVEL;  // '1', '4'
  }
}

// The entry of name on workstationId, exactly or by pattern; -1 none.
int findEntry(const char* name, const char* workstationId) {
  int16_t index = 0;
  if (SEARCHLTABLE(name, workstationId, 0, &index, LOOKUP_BY_NAME) == LOOKUP_NOT_FOUND) return -1;
  return index;
}

// The entry of name on workstationId served by processId; -1 none.
int findEntryOfProcess(const char* name, const char* workstationId, uint32_t processId) {
  int16_t index = 0;
  if (WHILE_SEARCHLTABLE(processId, name, workstationId, 0, &index, LOOKUP_BY_NAME) ==
      LOOKUP_NOT_FOUND)
    return -1;
  return index;
}

bool knownWorkstation(const char* workstationId) {
  if (isLocal(workstationId)) return true;
  const InfoPool* p = pool();
  uint16_t count = p->workstationCount;  // packed: read once, by value
  if (count > INFOPOOL_WORKSTATIONS) count = INFOPOOL_WORKSTATIONS;
  for (uint16_t i = 0; i < count; ++i)
    if (sameId(p->workstations[i].id, workstationId)) return true;
  return false;
}

// The notice "&&" or "**" about an entry of this workstation.
CprbImage noticeFor(const ServerEntry& entry, FunctionCode code) {
  CprbImage notice{};
  notice.orvcprblen = CPRB_LENGTH;
  notice.orvlevel = levelOfPlatform(entry.platform);
  notice.orvfunct = code;
  notice.orvverb_type = CALL_STATE_ONE_WAY;
  memcpy(notice.orvpc_id, entry.workstationId, 2);
  memcpy(notice.orvresource_origin, entry.name, 8);
  notice.orvpid_origin = static_cast<uint16_t>(entry.processId);
  memcpy(notice.orvdest_pc_id, localId(), 2);
  notice.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  return notice;
}

// Writes a 104-byte notice into the input queue of the entry's process with code 3. The
// message is given to that process and the supervisor's own hold released.
void sendNotice(const CprbImage& notice, const ServerEntry& to) {
  uint32_t message = 0;
  if (messageAllocate(&message, CPRB_LENGTH) != RC_OK) {
    HUB_LOG(LOG_OS_ERROR, RC_NO_MEMORY);
    return;
  }
  CprbImage* block = sharedPointer<CprbImage>(message);
  *block = notice;
  block->orvelement = message;
  GivenMessage given{};
  uint32_t rc = GiveMessageUndoable(message, to.processId, MESSAGE_ACCESS, &given);
  if (ReleaseMessage(message) != 0) HUB_FATAL(LOG_OS_ERROR, RC_LB);
  if (processGone(rc) || rc == ERROR_GIVE_NO_MEMORY) {
    HUB_LOG(LOG_PLATFORM, RC_L5);
    return;
  }
  if (rc != 0) HUB_FATAL(LOG_OS_ERROR, rc);
  rc = DosWriteQueue(to.inputQueue, ROUTER_ONE_WAY, CPRB_LENGTH, message, NOTICE_PRIORITY);
  if (rc == ERROR_QUE_OWNER_GONE || rc == ERROR_QUE_FULL)
    HUB_LOG(LOG_PLATFORM, RC_L5);
  else if (rc != 0)
    HUB_FATAL(LOG_OS_ERROR, rc);
  // Not queued: the process never hears of the notice, so it must not hold its message.
  if (rc != 0) TakeBackMessage(given);
}

// ---- Listeners of the server table ----

#pragma pack(push, 1)
struct ListenerSlot {
  uint8_t inUse;
  char name[8];
  uint32_t processId;
  char workstationId[2];
  char blanks[8];
};
#pragma pack(pop)
static_assert(sizeof(ListenerSlot) == 23);
static_assert(offsetof(ListenerSlot, processId) == 9);
static_assert(offsetof(ListenerSlot, workstationId) == 13);

constexpr uint32_t LISTENER_SLOTS = 100;
constexpr uint16_t NOTICE_LEVEL = 0x1103;

// Only the supervisor thread reads or changes the table; it lives in this process.
ListenerSlot listeners[LISTENER_SLOTS];
bool listenersAllocated = false;
bool noticeDue = false;

void AddListener(const CprbImage& requester) {
  lockPool();
  if (!listenersAllocated) {
    memset(listeners, 0, sizeof listeners);
    listenersAllocated = true;
  }
  for (ListenerSlot& slot : listeners) {
    if (slot.inUse) continue;
    slot.inUse = 1;
    memcpy(slot.name, requester.orvresource_origin, 8);
    slot.processId = requester.orvpid_origin;
    memcpy(slot.workstationId, requester.orvpc_id, 2);
    memset(slot.blanks, ' ', sizeof slot.blanks);
    break;
  }
  noticeDue = true;
  unlockPool();
}

void NotifyListeners() {
  if (!noticeDue) return;
  InfoPool* p = pool();
  for (const ListenerSlot& slot : listeners) {
    if (!slot.inUse) continue;
    // The router delivers the notice, through a communication server for a listener
    // elsewhere; without one it cannot travel.
    if (!isLocal(slot.workstationId) &&
        communicationServerFor(p, slot.workstationId) >= INFOPOOL_SERVERS) {
      HUB_LOG(LOG_PLATFORM, RC_L5);
      continue;
    }
    uint32_t message = 0;
    if (messageAllocate(&message, CPRB_LENGTH) != RC_OK) {
      HUB_LOG(LOG_OS_ERROR, RC_NO_MEMORY);
      continue;
    }
    CprbImage notice{};
    notice.orvcprblen = CPRB_LENGTH;
    notice.orvlevel = NOTICE_LEVEL;
    notice.orvfunct = FUNCTION_ZA;
    notice.orvverb_type = CALL_STATE_ONE_WAY;
    notice.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
    notice.orvpid_origin = static_cast<uint16_t>(hubState().processId);
    notice.orvpid_dest = static_cast<uint16_t>(slot.processId);
    memcpy(notice.orvdest_pc_id, slot.workstationId, 2);
    memcpy(notice.orvserver, slot.name, 8);
    memcpy(notice.orvresource_origin, SUPERVISOR_NAME, 8);
    memcpy(notice.orvpc_id, localId(), 2);
    notice.orvelement = message;
    *sharedPointer<CprbImage>(message) = notice;
    // The router gives the message on and lets go of the supervisor's hold.
    uint32_t rc = DosWriteQueue(hubState().routerQueue, ROUTER_ONE_WAY, CPRB_LENGTH, message,
                                NOTICE_PRIORITY);
    if (rc != 0) {
      ReleaseMessage(message);
      HUB_LOG(LOG_OS_ERROR, rc);
    }
  }
  memset(listeners, 0, sizeof listeners);
  listenersAllocated = false;
  noticeDue = false;
}

// ---- Requests of the supervisor to other processes ----

// The element's block for a request of the supervisor to the entry at index, with its
// message of messageLength bytes (request parameter or data at message + 104).
void buildRequest(RequestElement* element, FunctionCode code, int index, uint32_t message,
                  uint32_t messageLength) {
  InfoPool* p = pool();
  const ServerEntry& entry = p->servers[index];
  CprbImage block = newRequestBlock<CprbImage>(code, entry.name);
  block.orvverb_type = CALL_STATE_IN_PROGRESS;
  block.orvpid_origin = static_cast<uint16_t>(hubState().processId);
  block.orvpid_dest = static_cast<uint16_t>(entry.processId);
  block.orvseq = seq_num(&p->sequence);
  block.orvload_stamp = p->loadStamp;
  memcpy(block.orvpc_id, localId(), 2);
  memcpy(block.orvdest_pc_id, entry.workstationId, 2);
  memcpy(block.orvresource_origin, SUPERVISOR_NAME, 8);
  block.orvelement = sharedAddressOf(element);
  element->cprb = block;
  element->kind = ELEMENT_REQUEST;
  element->routing.requesterPid = static_cast<uint16_t>(hubState().processId);
  element->routing.serverIndex = static_cast<uint16_t>(index);
  element->routing.requesterCprb = 0;
  element->routing.message = message;
  element->routing.messageLength = static_cast<uint16_t>(messageLength);
  memcpy(element->routing.targetWorkstation, entry.workstationId, 2);
}

void freeElement(RequestElement* element) {
  uint32_t record = sharedAddressOf(element);
  GaltFreePool(&record);
}

RequestElement* takeRouterElement() {
  uint32_t record = 0;
  if (GaltAllocPool(&record, ELEMENT_RANGE_ROUTER) != RC_OK) HUB_FATAL(LOG_PLATFORM, RC_LG);
  return sharedPointer<RequestElement>(record);
}

// A send whose receiver has gone: its message and element go back and the code is logged.
ReturnCode dropSend(uint32_t message, RequestElement* element, ReturnCode code) {
  ReleaseMessage(message);
  freeElement(element);
  HUB_LOG(LOG_PLATFORM, code);
  return code;
}

// Sends the supervisor's request code (with the "IN" parameter for "IN") straight into the
// input queue of the entry's process: 0, or "L5" when the process has gone.
ReturnCode sendDirectRequest(int index, FunctionCode code) {
  const ServerEntry& entry = pool()->servers[index];
  RequestElement* element = takeRouterElement();
  uint32_t message = 0;
  // Only "IN" carries a parameter behind its block.
  uint32_t size = code == FUNCTION_IN ? INIT_MESSAGE_SIZE : CPRB_LENGTH;
  if (messageAllocate(&message, size) != RC_OK) HUB_FATAL(LOG_OS_ERROR, RC_NO_MEMORY);
  uint32_t rc = GiveMessage(message, entry.processId, MESSAGE_ACCESS);
  if (processGone(rc)) {
    return dropSend(message, element, RC_L5);
  }
  if (rc != 0) HUB_FATAL(LOG_OS_ERROR, rc);
  buildRequest(element, code, index, message, size);
  CprbImage& block = element->cprb;
  uint32_t parameter = message + CPRB_LENGTH;
  if (code == FUNCTION_IN) {
    memcpy(sharedPointer<void>(parameter), INIT_PARAMETER, sizeof INIT_PARAMETER);
    block.orvqparml = sizeof INIT_PARAMETER;
    block.orvqparm = parameter;
    block.orvrparml = INIT_REPLY_PARAMETER;
    block.orvrparm = parameter;
  }
  *sharedPointer<CprbImage>(message) = block;
  noteGiven(element, entry.processId);
  rc = DosWriteQueue(entry.inputQueue, ROUTER_REQUEST, message, sharedAddressOf(element), 0);
  if (rc == ERROR_QUE_OWNER_GONE || rc == ERROR_QUE_FULL) {
    return dropSend(message, element, RC_L5);
  }
  if (rc != 0) HUB_FATAL(LOG_OS_ERROR, rc);
  // The reply to a stop carries nothing back: the server's hold on the message is enough.
  // Its element stays taken until the router has seen the reply (or the server's end), so
  // that a reply arriving late never lands in an element given to another request.
  if (code == FUNCTION_ES && ReleaseMessage(message) != 0) HUB_FATAL(LOG_OS_ERROR, RC_LB);
  return 0;
}

void SendInit(int index) { sendDirectRequest(index, FUNCTION_IN); }

void UnlinkResources(const CprbImage& resource, bool exactToo);

// The entries served by the process of the entry at index (aliases, '#' patterns) are
// reset: they must not stay active with a process that is being ended.
void unlinkServed(int index) {
  UnlinkResources(noticeFor(pool()->servers[index], FUNCTION_RESOURCES_DOWN), true);
}

// The stop of a server, without waiting for it to end.
ReturnCode SendStop(int index) {
  ReturnCode rc = sendDirectRequest(index, FUNCTION_ES);
  unlinkServed(index);
  return rc;
}

// "BD" to each registered communication server, carrying a notice about a local resource.
void NotifyRouters(FunctionCode code, const char* name, uint32_t processId) {
  InfoPool* p = pool();
  for (uint16_t router : {p->lanRouter, p->otherRouter}) {
    if (router >= INFOPOOL_SERVERS) continue;
    const ServerEntry& entry = p->servers[router];
    RequestElement* element = takeRouterElement();
    uint32_t message = 0;
    if (messageAllocate(&message, CPRB_LENGTH) != RC_OK) HUB_FATAL(LOG_OS_ERROR, RC_NO_MEMORY);
    uint32_t rc = GiveMessage(message, entry.processId, MESSAGE_ACCESS);
    if (processGone(rc)) {
      dropSend(message, element, RC_LE);
      continue;
    }
    if (rc != 0) HUB_FATAL(LOG_OS_ERROR, rc);
    buildRequest(element, FUNCTION_BD, router, message, CPRB_LENGTH);
    element->cprb.orvqdata = message;
    element->cprb.orvqdatal = CPRB_LENGTH;
    CprbImage notice = newRequestBlock<CprbImage>(code, SUPERVISOR_NAME);
    notice.orvverb_type = CALL_STATE_ONE_WAY;
    notice.orvpid_origin = static_cast<uint16_t>(processId);
    memcpy(notice.orvpc_id, localId(), 2);
    memcpy(notice.orvresource_origin, name, 8);
    // The receiver takes a message that names other numbers than its element for a request
    // given up, and drops it: the notice carries those of the "BD".
    notice.orvseq = element->cprb.orvseq;
    notice.orvload_stamp = element->cprb.orvload_stamp;
    *sharedPointer<CprbImage>(message) = notice;
    if (ReleaseMessage(message) != 0) HUB_FATAL(LOG_OS_ERROR, RC_LB);
    noteGiven(element, entry.processId);
    rc = DosWriteQueue(entry.requestQueue, ROUTER_REQUEST, message, sharedAddressOf(element),
                       NOTICE_PRIORITY);
    if (rc == ERROR_QUE_OWNER_GONE || rc == ERROR_QUE_FULL) {
      freeElement(element);
      HUB_LOG(LOG_PLATFORM, RC_LE);
    } else if (rc != 0) {
      HUB_FATAL(LOG_OS_ERROR, rc);
    } else {
      // Its GETREQ32 may be the reader of its input queue, asleep on that one.
      DosWriteQueue(entry.inputQueue, 0, 0, 0, 0);
    }
  }
}

// "RS" to a system manager of this workstation while an identification is kept.
void CheckManager(const char* name, const char* workstationId) {
  InfoPool* p = pool();
  static const uint8_t none[MANAGER_ID_LENGTH] = {};
  if (memcmp(p->managerId, none, MANAGER_ID_LENGTH) == 0 || !sameName(name, MANAGER_NAME)) return;
  int16_t index = 0;
  if (SEARCHLTABLE(MANAGER_NAME, workstationId, 1, &index, LOOKUP_BY_NAME) == LOOKUP_NOT_FOUND)
    return;
  // A system manager elsewhere is reached through the communication server, which the
  // router hands the request to; without one the request is not sent.
  uint32_t holder = p->servers[index].processId;
  if (!isLocal(workstationId)) {
    uint16_t router = communicationServerFor(p, workstationId);
    if (router >= INFOPOOL_SERVERS) {
      HUB_LOG(LOG_PLATFORM, RC_LE);
      return;
    }
    holder = p->servers[router].processId;
  }
  RequestElement* element = takeRouterElement();
  uint32_t message = 0;
  if (messageAllocate(&message, INIT_MESSAGE_SIZE) != RC_OK) HUB_FATAL(LOG_OS_ERROR, RC_NO_MEMORY);
  uint32_t rc = GiveMessage(message, holder, MESSAGE_ACCESS);
  if (rc != 0) {
    ReleaseMessage(message);
    freeElement(element);
    if (!processGone(rc)) HUB_FATAL(LOG_OS_ERROR, rc);
    HUB_LOG(LOG_PLATFORM, RC_L5);
    return;
  }
  buildRequest(element, FUNCTION_RS, index, message, INIT_MESSAGE_SIZE);
  CprbImage& block = element->cprb;
  block.orv_flags = CPRB_FLAG_ACCESS_CONTROL;
  memcpy(sharedPointer<void>(message + CPRB_LENGTH), p->managerId, MANAGER_ID_LENGTH);
  block.orvqdata = message + CPRB_LENGTH;
  block.orvqdatal = MANAGER_ID_LENGTH;
  *sharedPointer<CprbImage>(message) = block;
  rc = DosWriteQueue(hubState().routerQueue, ROUTER_REQUEST, message, sharedAddressOf(element), 0);
  if (rc == ERROR_QUE_FULL) {
    dropSend(message, element, RC_L5);
  } else if (rc != 0) {
    HUB_FATAL(LOG_OS_ERROR, rc);
  }
}

// ---- Announcements ----

void AnnounceServers(int newIndex) {
  InfoPool* p = pool();
  const ServerEntry& fresh = p->servers[newIndex];
  for (const ServerEntry& entry : p->servers) {
    if (entry.kind == SERVER_FREE || entry.state != 1) continue;
    if (entry.processId == fresh.processId && sameId(entry.workstationId, fresh.workstationId))
      continue;
    if (entry.type != 'S' && entry.type != 'V') continue;
    if (entry.kind != SERVER_ROUTABLE && !sameName(entry.name, TRACE_WRITER_NAME)) continue;
    CprbImage notice = noticeFor(entry, FUNCTION_RESOURCES_UP);
    notice.orvpid_dest = static_cast<uint16_t>(fresh.processId);
    memcpy(notice.orvserver, fresh.target, 8);
    sendNotice(notice, fresh);
  }
}

// The notice "&&" or "**" of a workstation, from its supervisor to this workstation.
CprbImage workstationNotice(const WorkstationEntry& station, FunctionCode code) {
  CprbImage notice{};
  notice.orvcprblen = CPRB_LENGTH;
  notice.orvlevel = station.level;
  notice.orvfunct = code;
  notice.orvverb_type = CALL_STATE_ONE_WAY;
  notice.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
  memcpy(notice.orvpc_id, station.id, 2);
  memcpy(notice.orvresource_origin, SUPERVISOR_NAME, 8);
  memcpy(notice.orvdest_pc_id, localId(), 2);
  return notice;
}

void AnnounceWorkstations(int newIndex) {
  InfoPool* p = pool();
  const ServerEntry& fresh = p->servers[newIndex];
  for (const WorkstationEntry& station : p->workstations) {
    if (station.up != 1) continue;
    CprbImage notice = workstationNotice(station, FUNCTION_RESOURCES_UP);
    notice.orvpid_dest = static_cast<uint16_t>(fresh.processId);
    memcpy(notice.orvserver, fresh.target, 8);
    sendNotice(notice, fresh);
  }
}

// A resource name with '#' matches a target when every other character is the same; only
// the eight characters of each name are read, and exact equality does not count.
bool matchesByPattern(const char* name, const char* target) {
  bool exact = true;
  for (int i = 0; i < 8; ++i) {
    if (name[i] == target[i]) continue;
    if (name[i] != '#') return false;
    exact = false;
  }
  return !exact;
}

// The entry goes back to the state of one that no process serves.
void resetEntry(ServerEntry& entry);

// The entry is reset and its end told to the listeners and, by "**", to the servers.
void announceEntryGone(ServerEntry& entry) {
  CprbImage notice = noticeFor(entry, FUNCTION_RESOURCES_DOWN);
  lockPool();
  resetEntry(entry);
  unlockPool();
  NotifyListeners();
  Broadcast(notice, FUNCTION_RESOURCES_DOWN, false);
}

// Entries served by another entry's process (aliases, '#' patterns) follow the resource
// they name: when it comes up they take its process and, for a local one, its queues.
void LinkResources(const CprbImage& resource) {
  InfoPool* p = pool();
  const char* name = resource.orvresource_origin;
  int own = findEntryOfProcess(name, resource.orvpc_id, resource.orvpid_origin);
  bool local = own >= 0 && isLocal(resource.orvpc_id);
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < int(INFOPOOL_SERVERS); ++i) {
      ServerEntry& entry = p->servers[i];
      if (entry.kind == SERVER_FREE || i == own || !sameId(entry.workstationId, resource.orvpc_id))
        continue;
      bool byPattern = pass == 0 && entry.processId == 0 && matchesByPattern(name, entry.target);
      bool byTarget = pass == 1 && entry.link == 0 && sameName(entry.target, name);
      if (!byPattern && !byTarget) continue;
      lockPool();
      entry.processId = resource.orvpid_origin;
      entry.inputQueue = local ? p->servers[own].inputQueue : 0;
      entry.requestQueue = local ? p->servers[own].requestQueue : 0;
      entry.link = 2;
      entry.state = 1;
      unlockPool();
      NotifyListeners();
      Broadcast(noticeFor(entry, FUNCTION_RESOURCES_UP), FUNCTION_RESOURCES_UP, false);
    }
  }
}

// When the resource goes down the entries it served are reset; after an exact unlink the
// communication servers hear of it too.
void UnlinkResources(const CprbImage& resource, bool exactToo) {
  InfoPool* p = pool();
  const char* name = resource.orvresource_origin;
  for (int pass = 0; pass < (exactToo ? 2 : 1); ++pass) {
    bool any = false;
    for (ServerEntry& entry : p->servers) {
      if (entry.kind == SERVER_FREE || entry.link != 2 ||
          !sameId(entry.workstationId, resource.orvpc_id))
        continue;
      bool match = pass == 0 ? matchesByPattern(name, entry.target) : sameName(entry.target, name);
      if (!match) continue;
      announceEntryGone(entry);
      any = true;
    }
    if (pass == 1 && any)
      NotifyRouters(FUNCTION_RESOURCES_DOWN, name, resource.orvpid_origin);
  }
}

void MarkActive(int index) {
  InfoPool* p = pool();
  lockPool();
  ServerEntry& entry = p->servers[index];
  entry.state = 1;
  entry.link = 1;
  ++p->activeCount;
  unlockPool();
  NotifyListeners();
  CprbImage notice = noticeFor(entry, FUNCTION_RESOURCES_UP);
  LinkResources(notice);
  if (entry.kind == SERVER_ROUTABLE || sameName(entry.name, TRACE_WRITER_NAME))
    Broadcast(notice, FUNCTION_RESOURCES_UP, false);
  bool routerRegistered = p->lanRouter != NO_ROUTER || p->otherRouter != NO_ROUTER;
  bool isRouter = index == p->lanRouter || index == p->otherRouter;
  if (routerRegistered && !isRouter && !sameName(entry.name, VDM_MANAGER_NAME) &&
      !sameName(entry.name, TRACE_WRITER_NAME))
    NotifyRouters(FUNCTION_RESOURCES_UP, entry.name, entry.processId);
  if (entry.type != 'V') {
    AnnounceWorkstations(index);
    AnnounceServers(index);
  }
}

// ---- Handlers of the supervisor's queue ----

// A notice carries its block at the start of its message, parameter and data behind it.
struct Notice {
  CprbImage* block;
  uint32_t message;
  uint32_t size;
};

void closeQueue(uint32_t handle) {
  if (handle) DosCloseQueue(handle);
}

// The queue handles this process opened for the server table. An entry of a process that
// ended without its notice is cleared by the runtime, which cannot close the supervisor's
// handles: they are closed here once no entry holds them, or the handle table would fill.
uint32_t openedQueues[INFOPOOL_SERVERS * 2];
uint32_t openedCount = 0;

void closeUnheldQueues() {
  const InfoPool* p = pool();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < openedCount; ++i) {
    uint32_t handle = openedQueues[i];
    bool held = false;
    for (const ServerEntry& entry : p->servers)
      if (entry.kind != SERVER_FREE && (entry.inputQueue == handle || entry.requestQueue == handle))
        held = true;
    if (held)
      openedQueues[kept++] = handle;
    else
      DosCloseQueue(handle);
  }
  openedCount = kept;
}

void rememberQueue(uint32_t handle) {
  if (openedCount < sizeof openedQueues / sizeof openedQueues[0]) openedQueues[openedCount++] = handle;
}

void RegisterServer(const Notice& notice) {
  InfoPool* p = pool();
  const CprbImage& block = *notice.block;
  uint32_t processId = block.orvpid_origin;
  int16_t index = 0;
  if (!isLocal(block.orvpc_id) || FINDPID(localId(), processId, &index) == LOOKUP_NOT_FOUND) {
    HUB_LOG(LOG_PLATFORM, RC_L5);
    return;
  }
  closeUnheldQueues();
  char inputName[QUEUE_NAME_LENGTH], requestName[QUEUE_NAME_LENGTH];
  create_queues_name(inputName, requestName, processId, nullptr);
  uint32_t owner = 0, input = 0, request = 0;
  if (DosOpenQueue(&owner, &input, inputName) != 0) {
    HUB_LOG(LOG_PLATFORM, RC_L5);
    return;
  }
  if (DosOpenQueue(&owner, &request, requestName) != 0) {
    closeQueue(input);
    HUB_LOG(LOG_PLATFORM, RC_L5);
    return;
  }
  int found = findEntryOfProcess(block.orvresource_origin, localId(), processId);
  if (found < 0) {
    closeQueue(input);
    closeQueue(request);
    HUB_LOG(LOG_PLATFORM, RC_L5);
    return;
  }
  lockPool();
  ServerEntry& entry = p->servers[found];
  entry.inputQueue = input;
  entry.requestQueue = request;
  char type = entry.type;
  unlockPool();
  rememberQueue(input);
  rememberQueue(request);
  switch (type) {
    case 'S':
      SendInit(found);
      break;
    case 'V':
      MarkActive(found);
      break;
    case 'A':
      lockPool();
      entry.state = 1;
      ++p->activeCount;
      unlockPool();
      NotifyListeners();
      AnnounceServers(found);
      break;
    default:
      HUB_LOG(LOG_PLATFORM, RC_L5);
  }
}

void activateFound(ServerEntry& entry) {
  lockPool();
  entry.state = 1;
  entry.link = 1;
  ++pool()->activeCount;
  unlockPool();
  NotifyListeners();
}

// ---- Other workstations ----

constexpr uint8_t FLAG_FROM_LAN_ROUTER = 0x04;  // a workstation notice of the server at lanRouter

// The route letter of the communication server that reports a workstation notice, and the
// letter of the other one.
char reportingRoute(const CprbImage& notice) {
  return (notice.orv_flags & FLAG_FROM_LAN_ROUTER) ? ROUTE_LAN : ROUTE_OTHER;
}
char otherRoute(char route) { return route == ROUTE_LAN ? ROUTE_OTHER : ROUTE_LAN; }

// Tells the other workstation of each local server through the communication server that
// reaches it; its supervisor marks them active there.
void AnnounceLocalServers(const CprbImage& station) {
  InfoPool* p = pool();
  uint16_t lan = p->lanRouter, other = p->otherRouter;  // packed: by value
  uint16_t router = reportingRoute(station) == ROUTE_LAN ? lan : other;
  if (router >= INFOPOOL_SERVERS) return;
  for (const ServerEntry& entry : p->servers) {
    if (entry.kind == SERVER_FREE || entry.state != 1 || !isLocal(entry.workstationId)) continue;
    if (entry.type != 'S' && entry.type != 'V') continue;
    if (sameName(entry.name, VDM_MANAGER_NAME) || sameName(entry.name, TRACE_WRITER_NAME)) continue;
    uint32_t message = 0;
    if (messageAllocate(&message, CPRB_LENGTH) != RC_OK) {
      HUB_LOG(LOG_OS_ERROR, RC_NO_MEMORY);
      return;
    }
    CprbImage notice = noticeFor(entry, FUNCTION_RESOURCES_UP);
    memcpy(notice.orvdest_pc_id, station.orvpc_id, 2);
    memcpy(notice.orvserver, SUPERVISOR_NAME, 8);
    notice.orvelement = message;
    *sharedPointer<CprbImage>(message) = notice;
    GivenMessage given{};
    uint32_t rc = GiveMessageUndoable(message, p->servers[router].processId, MESSAGE_ACCESS,
                                      &given);
    if (rc == 0) {
      // A notice for the other supervisor (kind 0): nothing comes back for it but a refusal.
      Forwarding what{0, nullptr, message, CPRB_LENGTH, station.orvpc_id, 0, 0, 0};
      rc = sendForwarding(router, what);
      if (rc == ERROR_QUE_OWNER_GONE) HUB_LOG(LOG_PLATFORM, RC_LE);
      else if (rc != 0) HUB_LOG(LOG_OS_ERROR, rc);
      if (rc != 0) TakeBackMessage(given);
    } else if (processGone(rc)) {
      HUB_LOG(LOG_PLATFORM, RC_LE);
    } else {
      HUB_FATAL(LOG_OS_ERROR, rc);
    }
    if (ReleaseMessage(message) != 0) HUB_FATAL(LOG_OS_ERROR, RC_LB);
  }
}

// Every entry of a workstation that has gone is reset and announced gone.
void WorkstationGone(const char* workstationId) {
  InfoPool* p = pool();
  for (ServerEntry& entry : p->servers) {
    if (entry.kind == SERVER_FREE || entry.state != 1 || !sameId(entry.workstationId, workstationId))
      continue;
    announceEntryGone(entry);
  }
}

// Requests still outstanding for a workstation that has gone end with "L2"; their
// requesters free the elements.
void failRequestsTo(const char* workstationId) {
  InfoPool* p = pool();
  lockPool();
  for (uint32_t i = 0; i < ROUTER_ELEMENT_FIRST; ++i) {
    RequestElement& element = p->elements[i];
    if (!element.allocated || !sameId(element.cprb.orvdest_pc_id, workstationId)) continue;
    element.cprb.orvretcode = RC_L2;
    element.cprb.orvverb_type = CALL_STATE_COMPLETED;
    postRequester(element);
  }
  unlockPool();
}

// Marks a workstation down; its notice goes to the local servers.
void markWorkstationDown(WorkstationEntry& station, const CprbImage& notice, bool excludeApplications) {
  lockPool();
  station.up = 0;
  station.route = ROUTE_NONE;
  unlockPool();
  char id[2];
  memcpy(id, station.id, 2);
  WorkstationGone(id);
  Broadcast(notice, FUNCTION_RESOURCES_DOWN, excludeApplications);
  failRequestsTo(id);
}

void WorkstationUp(CprbImage& notice) {
  WorkstationEntry* station = workstationEntry(pool(), notice.orvpc_id);
  if (station == nullptr || isLocal(notice.orvpc_id)) return;
  notice.orvlevel = station->level;
  char route = reportingRoute(notice);
  if (station->route == otherRoute(route)) return;
  lockPool();
  station->up = 1;
  station->route = route;
  unlockPool();
  AnnounceLocalServers(notice);
  Broadcast(notice, FUNCTION_RESOURCES_UP, true);
}

void WorkstationDown(CprbImage& notice) {
  WorkstationEntry* station = workstationEntry(pool(), notice.orvpc_id);
  if (station == nullptr || isLocal(notice.orvpc_id)) return;
  notice.orvlevel = station->level;
  if (station->route == otherRoute(reportingRoute(notice))) return;
  markWorkstationDown(*station, notice, true);
}

// The communication server at index has ended: the workstations it reached are down.
void CommunicationServerGone(int index, const CprbImage& notice) {
  InfoPool* p = pool();
  char route = index == p->lanRouter ? ROUTE_LAN : ROUTE_OTHER;
  lockPool();
  if (index == p->lanRouter) p->lanRouter = NO_ROUTER;
  else p->otherRouter = NO_ROUTER;
  unlockPool();
  uint16_t count = p->workstationCount;  // packed: read once, by value
  if (count > INFOPOOL_WORKSTATIONS) count = INFOPOOL_WORKSTATIONS;
  for (uint16_t i = 0; i < count; ++i) {
    WorkstationEntry& station = p->workstations[i];
    if (station.up != 1 || station.route != route) continue;
    CprbImage down = workstationNotice(station, FUNCTION_RESOURCES_DOWN);
    markWorkstationDown(station, down, false);
  }
  for (uint16_t i = 0; i < count; ++i)
    if (p->workstations[i].up == 1) {
      NotifyRouters(FUNCTION_RESOURCES_DOWN, notice.orvresource_origin, notice.orvpid_origin);
      break;
    }
}

// A server that another workstation's supervisor announced under a name this workstation
// places nowhere there (a pair's name that moved with a takeover) gets an entry of its own:
// the table then holds its process, by which its requests are known. Plain lookups only, so
// routing by name alone still follows the configuration; its "**" or its workstation's end
// frees it. False when the table is full.
bool addFarEntry(const CprbImage& block) {
  InfoPool* p = pool();
  uint16_t capacity = p->serverCapacity;  // packed: read once, by value
  if (capacity > INFOPOOL_SERVERS) capacity = INFOPOOL_SERVERS;
  lockPool();
  for (uint16_t i = 0; i < capacity; ++i) {
    ServerEntry& entry = p->servers[i];
    if (entry.kind != SERVER_FREE) continue;
    entry = ServerEntry{};
    entry.kind = SERVER_LOCAL;
    memcpy(entry.name, block.orvresource_origin, 8);
    memcpy(entry.target, block.orvresource_origin, 8);
    memcpy(entry.program, block.orvresource_origin, 8);
    memcpy(entry.workstationId, block.orvpc_id, 2);
    entry.platform = '4';
    entry.processId = block.orvpid_origin;
    entry.type = 'S';
    entry.link = 1;
    entry.state = 1;
    ++p->activeCount;
    unlockPool();
    NotifyListeners();
    return true;
  }
  unlockPool();
  return false;
}

void ResourceUp(const Notice& notice) {
  CprbImage& block = *notice.block;
  if (!knownWorkstation(block.orvpc_id)) return;
  if (sameName(block.orvresource_origin, SUPERVISOR_NAME)) {
    WorkstationUp(block);
    return;
  }
  InfoPool* p = pool();
  int index = findEntry(block.orvresource_origin, block.orvpc_id);
  if (index >= 0) {
    ServerEntry& entry = p->servers[index];
    // An entry of another workstation records the process its supervisor named: the notices
    // to servers that register later name it, and its "**" finds the entry by it.
    if (!isLocal(block.orvpc_id)) {
      lockPool();
      entry.processId = block.orvpid_origin;
      unlockPool();
    }
    activateFound(entry);
    if (entry.kind == SERVER_ROUTABLE) Broadcast(block, FUNCTION_RESOURCES_UP, false);
  } else {
    int16_t byTarget = 0;
    if (FINDRESOURCE(block.orvresource_origin, block.orvpc_id, &byTarget) != LOOKUP_NOT_FOUND) {
      activateFound(p->servers[byTarget]);
      Broadcast(block, FUNCTION_RESOURCES_UP, false);
    } else if (!isLocal(block.orvpc_id) && block.orvpid_origin != 0 && addFarEntry(block)) {
      Broadcast(block, FUNCTION_RESOURCES_UP, false);
    }
  }
  LinkResources(block);
}

void resetEntry(ServerEntry& entry) {
  InfoPool* p = pool();
  if (entry.state == 2) return;
  if (entry.state == 1 && p->activeCount > 0) --p->activeCount;
  entry.state = 0;
  entry.link = 0;
  entry.type = 'S';
  entry.processId = 0;
  entry.inputQueue = 0;  // closed by closeUnheldQueues, once no other entry shares them
  entry.requestQueue = 0;
  if (entry.kind != SERVER_ROUTABLE) entry.kind = SERVER_FREE;
}

// Requests sent to the ended resource end with "L5"; those it had sent end with "L8".
void endRequestsOf(const CprbImage& notice) {
  InfoPool* p = pool();
  if (notice.orvpid_origin == 0) return;  // names no process
  lockPool();
  for (uint32_t i = 0; i < ROUTER_ELEMENT_FIRST; ++i) {
    RequestElement& element = p->elements[i];
    if (!element.allocated) continue;
    CprbImage& block = element.cprb;
    bool sentTo = block.orvpid_dest == notice.orvpid_origin &&
                  sameId(block.orvdest_pc_id, notice.orvpc_id) &&
                  MOREGENERAL(notice.orvresource_origin, block.orvserver, 8) != LOOKUP_NOT_FOUND;
    bool sentBy = block.orvpid_origin == notice.orvpid_origin &&
                  sameId(block.orvpc_id, notice.orvpc_id) &&
                  sameName(block.orvresource_origin, notice.orvresource_origin);
    if (sentTo) {
      // Answered already, its reply perhaps not yet collected: it keeps the server's codes.
      if (block.orvverb_type == CALL_STATE_COMPLETED) continue;
      block.orvretcode = RC_L5;
      // Completed, so that an entry of it still on the router's queue is not delivered
      // again once the requester has reused the element.
      block.orvverb_type = CALL_STATE_COMPLETED;
      if (element.routing.message) ReleaseMessage(element.routing.message);
      postRequester(element);
    } else if (sentBy) {
      block.orvretcode = RC_L8;
      element.allocated = 0;
      block.orvseq = 0;
      block.orvload_stamp = 0;
    }
  }
  unlockPool();
  // A stop, forwarding request or notice the process did not answer before it ended: its
  // element is free again.
  HubState& hub = hubState();
  for (uint32_t i = ROUTER_ELEMENT_FIRST; i < INFOPOOL_ELEMENTS; ++i) {
    RequestElement& element = p->elements[i];
    const CprbImage& block = element.cprb;
    bool ownRequest = block.orvfunct == FUNCTION_ES || block.orvfunct == FUNCTION_SD ||
                      block.orvfunct == FUNCTION_BD;
    if (element.allocated && ownRequest &&
        element.routing.requesterPid == hub.processId &&
        block.orvpid_dest == notice.orvpid_origin && sameId(block.orvdest_pc_id, notice.orvpc_id))
      freeElement(&element);
  }
}

void ResourceDown(const Notice& notice) {
  CprbImage& block = *notice.block;
  if (!knownWorkstation(block.orvpc_id)) return;
  if (sameName(block.orvresource_origin, SUPERVISOR_NAME)) {
    WorkstationDown(block);
    return;
  }
  InfoPool* p = pool();
  int index = findEntryOfProcess(block.orvresource_origin, block.orvpc_id, block.orvpid_origin);
  bool hadOwnLink = false;
  if (index >= 0 && block.orvpid_origin != 0) {
    ServerEntry& entry = p->servers[index];
    hadOwnLink = entry.link == 1;
    bool routable = entry.kind == SERVER_ROUTABLE || sameName(entry.name, TRACE_WRITER_NAME);
    if (index == p->lanRouter || index == p->otherRouter) {
      CommunicationServerGone(index, block);
    } else if (isLocal(block.orvpc_id)) {
      NotifyRouters(FUNCTION_RESOURCES_DOWN, block.orvresource_origin, block.orvpid_origin);
    }
    lockPool();
    resetEntry(entry);
    unlockPool();
    NotifyListeners();
    Broadcast(block, FUNCTION_RESOURCES_DOWN, !routable);
  } else {
    bool any = false;
    lockPool();
    for (ServerEntry& entry : p->servers) {
      // A notice that names its process speaks for that process's entries only: the late
      // notice of a process whose entry was already cleared leaves a successor alone.
      if (entry.kind == SERVER_FREE || entry.state != 1 ||
          !sameId(entry.workstationId, block.orvpc_id) ||
          MOREGENERAL(block.orvresource_origin, entry.target, 8) == LOOKUP_NOT_FOUND ||
          (block.orvpid_origin != 0 && entry.processId != block.orvpid_origin))
        continue;
      resetEntry(entry);
      any = true;
    }
    unlockPool();
    if (any) NotifyListeners();
    Broadcast(block, FUNCTION_RESOURCES_DOWN, !any);
  }
  UnlinkResources(block, hadOwnLink);
  closeUnheldQueues();
  endRequestsOf(block);
}

void PassToApplication(const Notice& notice) {
  InfoPool* p = pool();
  int16_t index = 0;
  if (FINDRAS('A', &index) == LOOKUP_NOT_FOUND) {
    HUB_LOG(LOG_PLATFORM, RC_L5);
    return;
  }
  const ServerEntry& entry = p->servers[index];
  GivenMessage given{};
  uint32_t rc = GiveMessageUndoable(notice.message, entry.processId, MESSAGE_ACCESS, &given);
  if (processGone(rc)) {
    HUB_LOG(LOG_PLATFORM, RC_L5);
    return;
  }
  if (rc != 0) HUB_FATAL(LOG_OS_ERROR, rc);
  CprbImage& block = *notice.block;
  block.orvqparm = notice.message + CPRB_LENGTH;
  block.orvqdata = block.orvqparm + block.orvqparml;
  uint32_t size = CPRB_LENGTH + uint32_t(block.orvqparml) + block.orvqdatal;
  rc = DosWriteQueue(entry.inputQueue, ROUTER_ONE_WAY, size, notice.message, NOTICE_PRIORITY);
  if (rc == ERROR_QUE_OWNER_GONE || rc == ERROR_QUE_FULL)
    HUB_LOG(LOG_PLATFORM, RC_L5);
  else if (rc != 0)
    HUB_FATAL(LOG_OS_ERROR, rc);
  if (rc != 0) TakeBackMessage(given);
}

#pragma pack(push, 1)
struct DateTimeData {
  uint8_t hours, minutes, seconds, day, month;
  uint16_t year;
};
#pragma pack(pop)
static_assert(sizeof(DateTimeData) == 7);
static_assert(offsetof(DateTimeData, month) == 4);
static_assert(offsetof(DateTimeData, year) == 5);

// The workstation's date and time; where the system does not let this process set the
// clock, or the date does not exist, the failure is logged and the clock left alone.
void SetDateTime(const Notice& notice) {
  const CprbImage& block = *notice.block;
  if (block.orvqdatal < sizeof(DateTimeData)) {
    HUB_LOG(LOG_PLATFORM, RC_PARAMETER_SHORT);
    return;
  }
  DateTimeData when{};
  memcpy(&when, sharedPointer<const uint8_t>(notice.message) + CPRB_LENGTH + block.orvqparml,
         sizeof when);
  if (int rc = hostSetLocalClock(when.year, when.month, when.day, when.hours, when.minutes,
                                 when.seconds))
    HUB_LOG(LOG_OS_ERROR, uint32_t(rc));
}

using NoticeHandler = void (*)(const Notice&);
struct NoticeRow {
  FunctionCode code;
  NoticeHandler handler;
};
const NoticeRow NOTICE_HANDLERS[] = {
    {FUNCTION_IS, RegisterServer},        {FUNCTION_RESOURCES_UP, ResourceUp},
    {FUNCTION_RESOURCES_DOWN, ResourceDown}, {FUNCTION_Z1, PassToApplication},
    {FUNCTION_Z3, PassToApplication},     {FUNCTION_Z5, PassToApplication},
    {FUNCTION_Z7, SetDateTime},
};

// A request of another process: the element with its message.
struct Request {
  RequestElement* element;
  uint32_t message;
};

// The request area [address, address + length) when it lies inside the request's message.
const uint8_t* requestArea(const Request& request, uint32_t address, uint16_t length) {
  uint64_t first = request.message, end = first + request.element->routing.messageLength;
  if (length == 0 || address < first || uint64_t(address) + length > end ||
      !areaMapped(address, length, false))
    return nullptr;
  return sharedPointer<const uint8_t>(address);
}

void handleUp(CprbImage& notice);

ReturnCode ChangeResource(const Request& request) {
  CprbImage& block = request.element->cprb;
  const uint8_t* parameter = requestArea(request, block.orvqparm, block.orvqparml);
  if (block.orvqparml != 12 || parameter == nullptr) {
    // A refused request: the call's own return code, as the in-process "CR" gives it.
    block.orvretcode = RC_PARAMETER_SHORT;
    return 0;
  }
  const char* name = reinterpret_cast<const char*>(parameter);
  const char* workstationId = name + 8;
  uint16_t processId = static_cast<uint16_t>(parameter[10] | (parameter[11] << 8));
  InfoPool* p = pool();
  bool found = false;
  lockPool();
  for (ServerEntry& entry : p->servers) {
    if (entry.kind == SERVER_FREE || !sameName(entry.name, name)) continue;
    memcpy(entry.workstationId, workstationId, 2);
    found = true;
  }
  unlockPool();
  if (processId != 0) {
    CprbImage notice = block;
    notice.orvfunct = FUNCTION_RESOURCES_UP;
    notice.orvpid_origin = processId;
    memcpy(notice.orvresource_origin, name, 8);
    memcpy(notice.orvpc_id, workstationId, 2);
    notice.orvqparml = 0;
    notice.orvqdatal = 0;
    handleUp(notice);
  }
  return found ? 0 : RC_NOT_FOUND;
}

ReturnCode SetManagerFilter(const Request& request) {
  CprbImage& block = request.element->cprb;
  const uint8_t* parameter = requestArea(request, block.orvqparm, block.orvqparml);
  InfoPool* p = pool();
  if (block.orvqparml != 1 || parameter == nullptr) {
    HUB_LOG(LOG_PLATFORM, RC_P3);
    return RC_P3;
  }
  if (parameter[0] == 0) {
    p->managerFilter = 0;
    memset(p->managerId, 0, sizeof p->managerId);
  } else if (parameter[0] == 1) {
    p->managerFilter = 1;
    const uint8_t* data = requestArea(request, block.orvqdata, block.orvqdatal);
    if (block.orvqdatal == MANAGER_ID_LENGTH && data) memcpy(p->managerId, data, MANAGER_ID_LENGTH);
  } else {
    HUB_LOG(LOG_PLATFORM, RC_P3);
    return RC_P3;
  }
  return 0;
}

ReturnCode Unsupported(const Request& request) {
  (void)request;
  HUB_LOG(LOG_PLATFORM, RC_P1);
  return RC_P1;
}

// The reply areas [address, address + length) when they lie inside the request's message.
uint8_t* replyArea(const Request& request, uint32_t address, uint16_t length) {
  uint64_t first = request.message, end = first + request.element->routing.messageLength;
  if (length == 0 || address < first || uint64_t(address) + length > end ||
      !areaMapped(address, length, true))
    return nullptr;
  return sharedPointer<uint8_t>(address);
}

// Answered later, by the supervisor's exit routine.
constexpr ReturnCode ANSWER_LATER = 0xFFFFFFFF;
constexpr uint8_t LISTEN_BIT = 0x01;

ReturnCode ServerInformation(const Request& request) {
  CprbImage& block = request.element->cprb;
  // The requester's copy of the block at the head of its message, when it sent one.
  bool ownCopy = request.message && areaMapped(request.message, CPRB_LENGTH, true);
  CprbImage* messageBlock = ownCopy ? sharedPointer<CprbImage>(request.message) : &block;
  uint8_t* data = replyArea(request, block.orvrdata, block.orvrdatal);
  uint16_t dataLength = data ? block.orvrdatal : 0;
  if (dataLength > 0) memset(data, 0, dataLength);
  uint8_t* parameter = replyArea(request, block.orvrparml >= 2 ? block.orvrparm : 0, 2);
  if (parameter == nullptr) {
    block.orvretcode = RC_P3;
    messageBlock->orvretcode = RC_P3;
    return 0;
  }
  const uint8_t* asked = requestArea(request, block.orvqparm, block.orvqparml);
  bool listen = asked && block.orvqparml == 1 && (asked[0] & LISTEN_BIT);
  lockPool();
  ServerInfoResult list = WriteServerInfo(pool(), data, dataLength);
  unlockPool();
  memcpy(parameter, &list.count, sizeof list.count);
  for (CprbImage* b : {&block, messageBlock}) {
    b->orvrepldplen = sizeof list.count;
    b->orvreplddlen = list.repliedLength;
  }
  if (dataLength < sizeof(ServerInfoEntry) + sizeof(ServerInfoTrailer))
    return dataLength == 0 ? 0 : RC_P2;
  if (!list.whole) return RC_P3;
  if (listen) AddListener(block);
  return 0;
}

// Ends a process of this workstation at once; one that has already gone is only logged.
void endProcess(uint32_t processId) {
  uint32_t rc = DosKillProcess(1, processId);
  if (rc == ERROR_GIVE_PROCESS_GONE)
    HUB_LOG(LOG_PLATFORM, RC_L5);
  else if (rc != 0)
    HUB_LOG(LOG_OS_ERROR, rc);
}

bool isLocalServer(const ServerEntry& entry) {
  return entry.kind != SERVER_FREE && entry.state == 1 && entry.link == 1 &&
         isLocal(entry.workstationId) && entry.processId != hubState().processId;
}

bool isCommunicationServer(uint32_t processId) {
  const InfoPool* p = pool();
  for (uint16_t router : {p->lanRouter, p->otherRouter})
    if (router < INFOPOOL_SERVERS && p->servers[router].processId == processId) return true;
  return false;
}

void ForcedStop() {
  InfoPool* p = pool();
  for (int i = INFOPOOL_SERVERS - 1; i >= 0; --i) {
    const ServerEntry& entry = p->servers[i];
    if (isLocalServer(entry) && (entry.type == 'S' || entry.type == 'V')) {
      unlinkServed(i);
      endProcess(entry.processId);
    }
  }
}

bool serversRemain() {
  for (const ServerEntry& entry : pool()->servers)
    if (entry.kind != SERVER_FREE && entry.state == 1 && entry.type != 'A' &&
        isLocal(entry.workstationId) && entry.processId != hubState().processId)
      return true;
  return false;
}

constexpr uint32_t TRACE_WRITER_PAUSE_MS = 2002;
constexpr uint32_t SHUTDOWN_POLL_MS = 500;

// The ordered end: servers last to first, then the communication servers, the trace
// writer last of all; whoever has not ended after the default time-out is ended by force.
void Shutdown() {
  InfoPool* p = pool();
  int traceWriter = -1;
  for (int i = INFOPOOL_SERVERS - 1; i >= 0; --i) {
    const ServerEntry& entry = p->servers[i];
    if (!isLocalServer(entry) || entry.type != 'S' || isCommunicationServer(entry.processId))
      continue;
    if (sameName(entry.name, TRACE_WRITER_NAME))
      traceWriter = i;
    else
      SendStop(i);
  }
  for (uint16_t router : {p->lanRouter, p->otherRouter})
    if (router < INFOPOOL_SERVERS) SendStop(router);
  if (traceWriter >= 0) {
    DosSleep(TRACE_WRITER_PAUSE_MS);
    SendStop(traceWriter);
  }
  auto started = std::chrono::steady_clock::now();
  while (serversRemain()) {
    DosSleep(SHUTDOWN_POLL_MS);
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    if (waited.count() < p->defaultTimeout) continue;
    for (int i = INFOPOOL_SERVERS - 1; i >= 0; --i) {
      const ServerEntry& entry = p->servers[i];
      if (isLocalServer(entry) && (entry.type == 'S' || entry.type == 'V'))
        endProcess(entry.processId);
    }
    return;
  }
}

constexpr uint32_t SUPERVISOR_END_PAUSE_MS = 1000;
constexpr uint16_t STOP_BY_PROCESS_LENGTH = 2;

// The entry named by name on workstationId: as a server name, then as a program name.
int stopTarget(const char* name, const char* workstationId) {
  int index = findEntry(name, workstationId);
  if (index >= 0) return index;
  const InfoPool* p = pool();
  for (int i = 0; i < int(INFOPOOL_SERVERS); ++i) {
    const ServerEntry& entry = p->servers[i];
    if (entry.kind != SERVER_FREE && sameName(entry.program, name) &&
        sameId(entry.workstationId, workstationId))
      return i;
  }
  return -1;
}

ReturnCode HandleStop(const Request& request) {
  CprbImage& block = request.element->cprb;
  InfoPool* p = pool();
  const uint8_t* parameter = requestArea(request, block.orvqparm, block.orvqparml);
  const uint8_t* data = requestArea(request, block.orvqdata, block.orvqdatal);
  bool forced = parameter && parameter[0] == 'F';
  int index = -1;
  if (parameter && block.orvqparml == STOP_BY_PROCESS_LENGTH && parameter[1] == 'P') {
    int16_t found = 0;
    if (data && block.orvqdatal >= 2 &&
        FINDPID(block.orvpc_id, uint16_t(data[0] | (data[1] << 8)), &found) != LOOKUP_NOT_FOUND)
      index = found;
  } else {
    // "HUB     " only without data; a shorter name is blank-padded.
    char name[8];
    memcpy(name, SUPERVISOR_NAME, 8);
    if (block.orvqdatal != 0) {
      memset(name, ' ', 8);
      if (data) memcpy(name, data, block.orvqdatal < 8 ? block.orvqdatal : 8);
    }
    index = data || block.orvqdatal == 0 ? stopTarget(name, block.orvpc_id) : -1;
  }
  // A name of the server list that no process serves has nothing to stop.
  if (index < 0 || !isLocal(p->servers[index].workstationId) || p->servers[index].processId == 0)
    return RC_L1;
  ServerEntry& entry = p->servers[index];
  bool self = entry.processId == hubState().processId;
  uint32_t processId = entry.processId;
  lockPool();
  entry.state = 0;
  unlockPool();
  NotifyListeners();
  if (!self) {
    if (forced) {
      unlinkServed(index);
      endProcess(processId);
    } else {
      SendStop(index);
    }
    return 0;
  }
  p->stopping = 1;
  supervisorExitFlag.store(true);
  if (forced) {
    ForcedStop();
  } else {
    Shutdown();
    DosSleep(SUPERVISOR_END_PAUSE_MS);
  }
  // The process ends with the router; its exit routine answers this request.
  hubState().stopRouter.store(true);
  WakeRouter();
  return ANSWER_LATER;
}

using RequestHandler = ReturnCode (*)(const Request&);
struct RequestRow {
  FunctionCode code;
  RequestHandler handler;
};
const RequestRow REQUEST_HANDLERS[] = {
    {FUNCTION_CR, ChangeResource},
    {FUNCTION_SS, SetManagerFilter},
    {FUNCTION_SI, ServerInformation},
    {FUNCTION_ES, HandleStop},
};

void HandleInitReply(RequestElement* element, uint32_t message) {
  CprbImage& block = element->cprb;
  int index = findEntryOfProcess(block.orvserver, localId(), block.orvpid_dest);
  ReturnCode result = 0;
  ReturnCode serverCode = block.orvretcode != 0 ? block.orvretcode : block.orvservrc;
  if (serverCode != 0) {
    if (index >= 0) SendStop(index);
    HUB_LOG(LOG_PLATFORM, serverCode);
    result = serverCode;
  } else if (index >= 0 && isLocal(block.orvpc_id)) {
    MarkActive(index);
  } else {
    HUB_LOG(LOG_PLATFORM, RC_L5);
    result = RC_L5;
  }
  if (result == 0) CheckManager(block.orvserver, localId());
  uint32_t serverProcess = block.orvpid_dest;
  if (message) ReleaseMessage(message);
  freeElement(element);
  LoaderMessage loader{serverProcess, result == 0 ? LOADER_KIND_LOADED : LOADER_KIND_FAILED, result};
  ORVMESSAGE32(nullptr, &loader);
}

void handleReply(RequestElement* element, uint32_t message) {
  CprbImage& block = element->cprb;
  InfoPool* p = pool();
  if (block.orvfunct == FUNCTION_IN) {
    HandleInitReply(element, message);
    return;
  }
  if (block.orvfunct == FUNCTION_BD) {
    if (block.orvservrc != 0) HUB_LOG(LOG_PLATFORM, block.orvservrc);
  } else if (block.orvfunct == FUNCTION_RS) {
    if (block.orvretcode != 0 || block.orvservrc != 0) {
      p->managerFilter = 0;
      memset(p->managerId, 0, sizeof p->managerId);
    }
    if (message) ReleaseMessage(message);
  }
  freeElement(element);
}

void handleRequest(RequestElement* element, uint32_t message, uint8_t priority) {
  Request request{element, message};
  RequestHandler handler = Unsupported;
  for (const RequestRow& row : REQUEST_HANDLERS)
    if (row.code == element->cprb.orvfunct) handler = row.handler;
  ReturnCode result = handler(request);
  if (result == ANSWER_LATER) return;
  element->cprb.orvservrc = result;
  element->cprb.orvverb_type = CALL_STATE_COMPLETED;
  // The requester gave the message to this process as to any server: answered, the hold
  // goes. A requester here is woken after it, and finds the message held by itself alone; a
  // reply that travels on is written into the message first.
  bool release = message != 0 && element->routing.requesterPid != hubState().processId;
  bool local = isLocal(element->cprb.orvpc_id);
  if (release && local && ReleaseMessage(message) != 0) HUB_LOG(LOG_PLATFORM, RC_LB);
  RouteReply(element, message, priority);
  if (release && !local && ReleaseMessage(message) != 0) HUB_LOG(LOG_PLATFORM, RC_LB);
}

void handleUp(CprbImage& notice) {
  Notice n{&notice, 0, CPRB_LENGTH};
  ResourceUp(n);
}

// block: the message's, as queuedOneWay found it.
void handleNotice(CprbImage* block, uint32_t message, uint32_t size) {
  Notice notice{block, message, size};
  NoticeHandler handler = nullptr;
  for (const NoticeRow& row : NOTICE_HANDLERS)
    if (row.code == block->orvfunct) handler = row.handler;
  if (handler)
    handler(notice);
  else
    HUB_LOG(LOG_PLATFORM, RC_P1);
  releaseQueued(message);
}

void SupervisorExit(uint16_t) {
  EndPlatform();
  DosExitList(EXIT_LIST_DONE, SupervisorExit);
}

void logElementError(char errorClass, uint32_t code, const char* category) {
  ORV_LOG_ERROR(category && *category ? category : LOG_PLATFORM, errorClass, code, 0);
}

uint32_t RegisterSupervisor() {
  HubState& hub = hubState();
  uint32_t queue = 0;
  if (DosCreateQueue(&queue, QUE_FIFO, SUPERVISOR_QUEUE_NAME) != 0) return START_ALREADY_LOADED;
  hub.supervisorQueue = queue;
  if (uint32_t rc = GETINFOPOOL()) HUB_FATAL(LOG_OS_ERROR, rc);
  InfoPool* p = attachState().pool;
  lookupsUsePool(p);
  elementsUsePool(p);
  elementsSetRouterQueue(hub.routerQueue);
  elementsSetErrorLog(logElementError);
  lockPool();
  p->supervisorQueue = queue;
  ++p->activeCount;
  ServerEntry& entry = p->servers[0];
  entry.kind = SERVER_ROUTABLE;
  memcpy(entry.name, SUPERVISOR_NAME, 8);
  memcpy(entry.target, SUPERVISOR_NAME, 8);
  memcpy(entry.program, SUPERVISOR_NAME, 8);
  memcpy(entry.workstationId, p->workstationId, 2);
  entry.platform = '4';
  entry.processId = hub.processId;
  entry.link = 1;
  entry.inputQueue = queue;
  entry.requestQueue = queue;
  entry.state = 1;
  entry.type = 'R';
  unlockPool();
  DosExitList(SUPERVISOR_EXIT_ACTION, SupervisorExit);
  return 0;
}

void serveQueue() {
  HubState& hub = hubState();
  for (;;) {
    RequestData request{};
    uint32_t length = 0, address = 0;
    uint8_t priority = 0;
    uint32_t rc = DosReadQueue(hub.supervisorQueue, &request, &length, &address, 0, QUE_WAIT,
                               &priority, 0);
    if (rc != 0 && hub.ending.load()) return;
    if (rc != 0) HUB_FATAL(LOG_OS_ERROR, rc);
    // Only the router writes here; what another process wrote passed none of its checks.
    if (!writtenHere(request.processId)) {
      HUB_LOG(LOG_PLATFORM, RC_BAD_ELEMENT);
      continue;
    }
    switch (request.requestWord) {
      case ROUTER_ONE_WAY: {
        CprbImage* block = queuedOneWay(address, length);
        if (block == nullptr) {
          // Not this process's to read or to let go.
          HUB_LOG(LOG_PLATFORM, RC_BAD_ELEMENT);
          break;
        }
        hubTraceBlock(TRACE_SUPERVISOR, TRACE_POINT_IN, block);
        handleNotice(block, address, length);
        break;
      }
      case ROUTER_REQUEST:
      case ROUTER_REPLY: {
        RequestElement* element = queuedElement(pool(), address);
        if (element == nullptr) {
          HUB_LOG(LOG_PLATFORM, RC_BAD_ELEMENT);
          // Given up by its requester since the router passed it: its message was this
          // process's as the server's.
          if (request.requestWord == ROUTER_REQUEST && length != 0 && ReleaseMessage(length) != 0)
            HUB_LOG(LOG_PLATFORM, RC_LB);
          break;
        }
        bool quietReply = element->cprb.orvfunct == FUNCTION_BD && hub.traceLevel != 1;
        if (request.requestWord == ROUTER_REQUEST || !quietReply)
          hubTraceElement(TRACE_SUPERVISOR, TRACE_POINT_IN, element);
        if (request.requestWord == ROUTER_REQUEST)
          handleRequest(element, length, priority);
        else
          handleReply(element, length);
        break;
      }
      default:
        HUB_LOG(LOG_PLATFORM, RC_BAD_ELEMENT);
    }
    // Stopped for the whole workstation: the process ends with the router, and nothing that
    // arrives meanwhile (the servers' end notices) changes what its exit routine answers.
    if (supervisorExitFlag.load()) return;
  }
}

}  // namespace

void Broadcast(const CprbImage& notice, FunctionCode code, bool excludeApplications) {
  InfoPool* p = pool();
  for (const ServerEntry& entry : p->servers) {
    if (entry.kind == SERVER_FREE || entry.state != 1 || entry.link != 1) continue;
    if (entry.type == 'R' || entry.type == 'V') continue;
    if (excludeApplications && entry.type == 'A') continue;
    if (!isLocal(entry.workstationId)) continue;
    CprbImage copy = notice;
    copy.orvfunct = code;
    copy.orvcprblen = CPRB_LENGTH;
    copy.orvservnamlen = CPRB_SERVER_NAME_LENGTH;
    copy.orvqparml = 0;
    copy.orvqdatal = 0;
    copy.orvpid_dest = static_cast<uint16_t>(entry.processId);
    memcpy(copy.orvdest_pc_id, localId(), 2);
    memcpy(copy.orvserver, entry.target, 8);
    sendNotice(copy, entry);
  }
}

namespace {
// Kept apart from the exception frame's function: nothing here lives across its sigsetjmp.
__attribute__((noinline)) void supervisorBody() {
  if (uint32_t rc = RegisterSupervisor()) HUB_FATAL(LOG_PLATFORM, rc);
  uint32_t rc = DosPostEventSem(hubState().initEvent);
  if (rc != 0 && rc != ERROR_ALREADY_POSTED && rc != ERROR_TOO_MANY_POSTS)
    HUB_FATAL(LOG_OS_ERROR, rc);
  if (uint32_t rc = StartProcessEndWatch()) HUB_LOG(LOG_OS_ERROR, rc);
  serveQueue();
  StopProcessEndWatch();
  hubState().supervisorDone.store(true);
}
}  // namespace

namespace {
// Every request still outstanding ends here: a stop of the whole workstation was carried
// out, anything else can no longer be answered.
void failOutstandingRequests(InfoPool* p) {
  bool exiting = supervisorExitFlag.load();
  for (RequestElement& element : p->elements) {
    if (!element.allocated) continue;
    CprbImage& block = element.cprb;
    if (exiting && block.orvfunct == FUNCTION_ES && sameName(block.orvserver, SUPERVISOR_NAME))
      block.orvservrc = 0;
    else
      block.orvretcode = RC_NOT_LOADED;
    postRequester(element);
  }
}
}  // namespace

void EndPlatform() {
  HubState& hub = hubState();
  if (hub.ending.exchange(true)) return;
  if (InfoPool* p = hub.pool) {
    p->loaded = 0;
    p->loadStamp = 0;
    DosPostEventSem(p->endEvent);
    // Held by this thread only if it ended inside the pool; an attach waiting on the
    // platform mutex must not wait for a supervisor that has gone.
    poolUnlock(p->poolMutex);
    if (hub.platformMutex) {
      DosReleaseMutexSem(hub.platformMutex);
      DosCloseMutexSem(hub.platformMutex);
      hub.platformMutex = 0;
    }
    if (!supervisorExitFlag.load()) {
      for (int i = INFOPOOL_SERVERS - 1; i >= 0; --i) {
        const ServerEntry& entry = p->servers[i];
        if (isLocalServer(entry) && (entry.type == 'S' || entry.type == 'V'))
          DosKillProcess(1, entry.processId);
      }
    }
    failOutstandingRequests(p);
  }
  elementsSetEntriesGone(nullptr);
  elementsSetRouterQueue(0);
  if (hub.routerQueue) DosCloseQueue(hub.routerQueue);
  if (hub.supervisorQueue) DosCloseQueue(hub.supervisorQueue);
}

CprbImage NoticeFor(const ServerEntry& entry, FunctionCode code) { return noticeFor(entry, code); }

void SupervisorLoop(uintptr_t) {
  HostExceptionFrame frame;
  if (HOST_FRAME_ENTER(frame, OrvTermHandler) == 0) {
    supervisorBody();
    hostPopFrame(&frame);
  }
}
