// "SP", "QE", "TP": window notifications and their threads.
#include "runtime/notifications.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "portability/semaphores.h"
#include "portability/threads.h"
#include "portability/winqueue.h"
#include "runtime/attach.h"
#include "runtime/errorlog.h"
#include "runtime/multiwait.h"
#include "runtime/request_state.h"
#include "runtime/requests.h"
#include "runtime/supervisor_functions.h"
#include "runtime/trap_frame.h"

namespace {

constexpr ReturnCode RESULT_PARAMETER_SHORT = returnCode('P', '3');
constexpr ReturnCode RESULT_LIST_FULL = returnCode('P', '5');
constexpr ReturnCode RESULT_COUNTER_PASSED = returnCode('P', '7');
constexpr FunctionCode FUNCTION_CN = functionCode('C', 'N');  // the wait's cancel event

constexpr uint32_t NOTIFICATION_ENTRIES = 100;
constexpr uint32_t LIST_BUFFER_BYTES = 4096;
constexpr uint16_t LIST_MAX_BYTES = 1020;
constexpr uint16_t LIST_FULL_BYTES = 1014;  // a list longer than this takes no more items
constexpr uint16_t ITEM_BYTES = sizeof(WaitItem);
constexpr uint16_t PARAMETER_BYTES = 8;
constexpr uint16_t COUNTER_BYTES = 2;
constexpr uint32_t PROCESS_TYPE_WINDOW = 3;
constexpr uint32_t ENTRY_THREAD_STACK = 8192;
constexpr uint32_t ENTRY_THREAD_PAUSE_MS = 15;
constexpr uint16_t CANCEL_PARAMETER_BYTES = 5;  // "S" and the change event

struct NotificationEntry {
  uint32_t inUse;
  uint32_t window;
  uint32_t message;
  char* list;  // LIST_BUFFER_BYTES, zero behind the items
  uint16_t listLength;
  uint16_t counter;  // notifications sent so far
  char lastItem[ITEM_BYTES];
  uint32_t thread;
  bool threadRunning;  // the entry is not taken again until its thread has ended
  HEV changeEvent;
};

// Guards the table between the functions (which also hold their group mutex) and the
// entry threads, which drop it while they wait and while the window handles a message.
std::mutex tableLock;
NotificationEntry table[NOTIFICATION_ENTRIES];

uint16_t answer(CPRB* block, ReturnCode rc) {
  block->orvservrc = rc;
  return apiResult(rc);
}

bool windowProcess() {
  ProcessInfoBlock* process = nullptr;
  return DosGetInfoBlocks(nullptr, &process) == 0 && process &&
         process->processType == PROCESS_TYPE_WINDOW;
}

bool windowExists(uint32_t window) { return window != 0 && WinIsWindow(0, window) != 0; }

// Window and message of a request parameter of at least 8 bytes.
void readPair(const CPRB& block, uint32_t* window, uint32_t* message) {
  memcpy(window, block.orvqparm, 4);
  memcpy(message, static_cast<const char*>(block.orvqparm) + 4, 4);
}

NotificationEntry* entryOf(uint32_t window, uint32_t message) {
  for (NotificationEntry& e : table)
    if (e.inUse && e.window == window && e.message == message) return &e;
  return nullptr;
}

// Offset of the item in the entry's list, or -1.
int findItem(const NotificationEntry& e, const char* item) {
  for (uint16_t at = 0; at < e.listLength; at += ITEM_BYTES)
    if (memcmp(e.list + at, item, ITEM_BYTES) == 0) return at;
  return -1;
}

// The entry's thread takes up the change, or ends when the entry is free.
void postChange(const NotificationEntry& e) {
  uint32_t rc = DosPostEventSem(e.changeEvent);
  if (rc != 0 && rc != ERROR_CODE_ALREADY_POSTED) REQUEST_LOG(ERROR_TYPE_ERROR, rc, ERROR_CATEGORY_PLATFORM);
}

// Free for the functions; the thread still closes the change event and gives the entry up.
void freeEntry(NotificationEntry& e) {
  e.inUse = 0;
  free(e.list);
  e.list = nullptr;
  e.listLength = 0;
  postChange(e);
}

// The "WM" request the entry's thread waits with: its list (copied, so that a change of the
// entry cannot move the list under the wait), the change event as cancel event.
struct EntryWait {
  CPRB block;
  char parameter[CANCEL_PARAMETER_BYTES];
  char list[LIST_MAX_BYTES];
  char reported[ITEM_BYTES];
};

void buildWait(const NotificationEntry& e, EntryWait* wait) {
  CPRB& b = wait->block;
  b = newRequestBlock<CPRB>(FUNCTION_WM, SUPERVISOR_NAME);
  b.orvverb_type = CALL_STATE_IN_PROGRESS;
  wait->parameter[0] = 'S';
  memcpy(wait->parameter + 1, &e.changeEvent, 4);
  b.orvqparml = CANCEL_PARAMETER_BYTES;
  b.orvqparm = wait->parameter;
  memcpy(wait->list, e.list, e.listLength);
  b.orvqdatal = e.listLength;
  b.orvqdata = wait->list;
  memset(wait->reported, 0, ITEM_BYTES);
  b.orvrparml = ITEM_BYTES;
  b.orvrparm = wait->reported;
  memset(b.orvresource_origin, ' ', 8);
}

ReturnCode fullCode(const CPRB& block, uint16_t result) {
  if (block.orvretcode) return block.orvretcode;
  if (block.orvservrc) return block.orvservrc;
  return returnNumber(result);
}

void entryThread(uintptr_t parameter) {
  NotificationEntry& e = table[parameter];
  uint32_t queue = WinCreateMsgQueue(0, 0);
  WinCancelShutdown(queue, 1);
  EntryWait* wait = new EntryWait;
  std::unique_lock<std::mutex> hold(tableLock);
  while (e.inUse) {
    buildWait(e, wait);
    hold.unlock();
    // A traced process has the wait traced as a request of its own.
    uint16_t result = attachState().traceLevel != 0 ? RMTREQ32(&wait->block, nullptr)
                                                    : waitFunction(&wait->block, nullptr);
    hold.lock();
    if (!e.inUse) break;
    if (result != 0) {
      REQUEST_LOG(ERROR_TYPE_ERROR, fullCode(wait->block, result), ERROR_CATEGORY_PLATFORM);
      break;
    }
    FunctionCode code = 0;
    memcpy(&code, wait->reported, 2);
    if (code == FUNCTION_CN && memcmp(wait->reported + 2, SUPERVISOR_NAME, 8) == 0) {
      uint32_t posts = 0;
      DosResetEventSem(e.changeEvent, &posts);
    } else {
      memcpy(e.lastItem, wait->reported, ITEM_BYTES);
      uint16_t counter = ++e.counter;
      uint32_t window = e.window, message = e.message, name = 0;
      memcpy(&name, wait->reported + 2, 4);
      hold.unlock();
      WinSendMsg(window, message, uint32_t(code) << 16 | counter, name);
      hold.lock();
    }
    hold.unlock();
    DosSleep(ENTRY_THREAD_PAUSE_MS);
    hold.lock();
  }
  // A failed wait ends the notifications too.
  if (e.inUse) {
    e.inUse = 0;
    free(e.list);
    e.list = nullptr;
    e.listLength = 0;
  }
  if (uint32_t rc = DosCloseEventSem(e.changeEvent)) REQUEST_LOG(ERROR_TYPE_ERROR, rc, "Close");
  e.changeEvent = 0;
  e.threadRunning = false;
  hold.unlock();
  delete wait;
  WinDestroyMsgQueue(queue);
}

NotificationEntry* startEntry(uint32_t window, uint32_t message, const CPRB& block) {
  NotificationEntry* e = nullptr;
  for (NotificationEntry& candidate : table)
    if (!candidate.inUse && !candidate.threadRunning) {
      e = &candidate;
      break;
    }
  if (!e) return nullptr;
  e->list = static_cast<char*>(calloc(1, LIST_BUFFER_BYTES));
  if (!e->list) REQUEST_FATAL(RC_NO_MEMORY);
  e->window = window;
  e->message = message;
  memcpy(e->list, block.orvqdata, block.orvqdatal);
  e->listLength = block.orvqdatal;
  e->counter = 0;
  memset(e->lastItem, 0, ITEM_BYTES);
  if (uint32_t rc = DosCreateEventSem(nullptr, &e->changeEvent, 0, 0)) REQUEST_FATAL(rc);
  e->inUse = 1;
  e->threadRunning = true;
  // The thread waits for the table lock, which this caller holds until it has answered.
  if (uint32_t rc = DosCreateThread(&e->thread, inTrapFrameThread<entryThread>, uintptr_t(e - table), 0,
                                    ENTRY_THREAD_STACK))
    REQUEST_FATAL(rc);
  return e;
}

// Appends the items the list does not hold yet; "P5" once it is full.
ReturnCode appendItems(NotificationEntry& e, const CPRB& block) {
  const char* items = static_cast<const char*>(block.orvqdata);
  ReturnCode rc = RC_OK;
  bool changed = false;
  for (uint16_t at = 0; at < block.orvqdatal; at += ITEM_BYTES) {
    if (findItem(e, items + at) >= 0) continue;
    if (e.listLength > LIST_FULL_BYTES) {
      rc = RESULT_LIST_FULL;
      break;
    }
    memcpy(e.list + e.listLength, items + at, ITEM_BYTES);
    e.listLength += ITEM_BYTES;
    changed = true;
  }
  // Items appended before the list filled up are waited for as well.
  if (changed || rc == RC_OK) postChange(e);
  return rc;
}

// Takes one item off; an item of "HUB     " also in the order of its code swapped.
void takeItem(NotificationEntry& e, const char* item) {
  int at = findItem(e, item);
  if (at < 0 && memcmp(item + 2, SUPERVISOR_NAME, 8) == 0) {
    char swapped[ITEM_BYTES];
    memcpy(swapped, item, ITEM_BYTES);
    swapped[0] = item[1];
    swapped[1] = item[0];
    at = findItem(e, swapped);
  }
  if (at < 0) return;
  memmove(e.list + at, e.list + at + ITEM_BYTES, e.listLength - at - ITEM_BYTES);
  e.listLength -= ITEM_BYTES;
  memset(e.list + e.listLength, 0, ITEM_BYTES);
}

}  // namespace

uint16_t setNotificationFunction(CPRB* block, RequestControl*) {
  if (!windowProcess()) return answer(block, RC_P8);
  if (block->orvqparml < PARAMETER_BYTES || !block->orvqparm)
    return answer(block, RESULT_PARAMETER_SHORT);
  if (block->orvqdatal < ITEM_BYTES || block->orvqdatal > LIST_MAX_BYTES ||
      block->orvqdatal % ITEM_BYTES != 0 || !block->orvqdata)
    return answer(block, RC_P2);
  uint32_t window = 0, message = 0;
  readPair(*block, &window, &message);
  if (window == 0) return answer(block, RC_P4);
  std::lock_guard<std::mutex> hold(tableLock);
  NotificationEntry* e = entryOf(window, message);
  bool exists = windowExists(window);
  if (!e) {
    if (!exists) {
      // Only a full table is told apart from a window that is gone.
      for (const NotificationEntry& candidate : table)
        if (!candidate.inUse && !candidate.threadRunning) return answer(block, RC_P4);
      return answer(block, RC_P9);
    }
    return answer(block, startEntry(window, message, *block) ? RC_OK : RC_P9);
  }
  if (!exists) {
    freeEntry(*e);
    return answer(block, RC_P4);
  }
  return answer(block, appendItems(*e, *block));
}

uint16_t queryNotificationFunction(CPRB* block, RequestControl*) {
  if (!windowProcess()) return answer(block, RC_P8);
  if (block->orvrdatal < ITEM_BYTES || !block->orvrdata || block->orvqparml < PARAMETER_BYTES ||
      !block->orvqparm)
    return answer(block, RESULT_PARAMETER_SHORT);
  if (block->orvqdatal < COUNTER_BYTES || !block->orvqdata) return answer(block, RC_P2);
  uint32_t window = 0, message = 0;
  readPair(*block, &window, &message);
  uint16_t counter = 0;
  memcpy(&counter, block->orvqdata, COUNTER_BYTES);
  std::lock_guard<std::mutex> hold(tableLock);
  NotificationEntry* e = entryOf(window, message);
  if (!windowExists(window) || !e) return answer(block, RC_P4);
  if (counter != e->counter) return answer(block, RESULT_COUNTER_PASSED);
  memcpy(block->orvrdata, e->lastItem, ITEM_BYTES);
  block->orvreplddlen = ITEM_BYTES;
  return answer(block, RC_OK);
}

uint16_t takeNotificationFunction(CPRB* block, RequestControl*) {
  if (!windowProcess()) return answer(block, RC_P8);
  if (block->orvqparml < PARAMETER_BYTES || !block->orvqparm)
    return answer(block, RESULT_PARAMETER_SHORT);
  if (block->orvqdatal % ITEM_BYTES != 0) {
    block->orvretcode = RC_P2;
    return apiResult(RC_P2);
  }
  if (block->orvqdatal > LIST_MAX_BYTES || (block->orvqdatal && !block->orvqdata))
    return answer(block, RC_P2);
  uint32_t window = 0, message = 0;
  readPair(*block, &window, &message);
  std::lock_guard<std::mutex> hold(tableLock);
  NotificationEntry* e = entryOf(window, message);
  if (!windowExists(window) || !e) return answer(block, RC_P4);
  if (block->orvqdatal == 0) {
    freeEntry(*e);
    return answer(block, RC_OK);
  }
  const char* items = static_cast<const char*>(block->orvqdata);
  for (uint16_t at = 0; at < block->orvqdatal && e->listLength; at += ITEM_BYTES)
    takeItem(*e, items + at);
  if (e->listLength == 0)
    freeEntry(*e);
  else
    postChange(*e);
  return answer(block, RC_OK);
}

void notificationsTeardown() {
  std::lock_guard<std::mutex> hold(tableLock);
  for (NotificationEntry& e : table)
    if (e.inUse) freeEntry(e);
}
