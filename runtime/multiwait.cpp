// The multi-source wait and "WM", and the report of ready sources "AA".
#include "runtime/multiwait.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "portability/queues.h"
#include "runtime/attach.h"
#include "runtime/dispatcher.h"
#include "runtime/elements.h"
#include "runtime/lookups.h"
#include "runtime/numbered_timers.h"
#include "runtime/registered_semaphores.h"
#include "runtime/registrations.h"
#include "runtime/request_state.h"
#include "runtime/supervisor_watch.h"
#include "runtime/supervisor_functions.h"
#include "runtime/wait_sources.h"

namespace {

constexpr FunctionCode FUNCTION_CN = functionCode('C', 'N');
constexpr FunctionCode FUNCTION_TE = functionCode('T', 'E');
constexpr FunctionCode FUNCTION_KB = functionCode('K', 'B');
constexpr FunctionCode FUNCTION_MO = functionCode('M', 'O');
constexpr FunctionCode FUNCTION_ANY = functionCode('#', '#');
constexpr FunctionCode FUNCTION_PC = functionCode('P', 'C');
constexpr FunctionCode FUNCTION_CP = functionCode('C', 'P');
constexpr ReturnCode RC_SIGNED_OFF = 0x01000402;
constexpr ReturnCode RC_PLATFORM_ENDED = 0x01000404;
constexpr uint32_t WAIT_INTERRUPTED = 95;
constexpr uint32_t WAIT_TIMED_OUT = 640;
constexpr uint32_t SEM_TIMED_OUT = 121;
constexpr uint32_t MUX_FULL = 100;
constexpr uint32_t ALREADY_MEMBER = 284;
constexpr uint32_t END_USER_VALUE = 0;
constexpr uint32_t SNAPSHOT_MAX = 102;
constexpr uint32_t SLOTS_MAX = 64;  // reply and registered-semaphore slots
constexpr uint32_t TIMERS = 10;
// "T" and three big-endian u16 values; "S" and a handle.
constexpr uint32_t LIMIT_PARAMETER_MIN = 7;
constexpr uint32_t CANCEL_PARAMETER_LENGTH = 5;
constexpr uint32_t LONGEST_LIMIT_SECONDS = 86400;
constexpr uint32_t REPLIED_PARAMETER_LENGTH = 10;
constexpr const char* UNKNOWN_ORIGIN = "????????";
const char ANY_NAME[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};

enum SourceKind { KIND_TIMER, KIND_KEYBOARD, KIND_MOUSE, KIND_REPLY, KIND_SEMAPHORE, KIND_REQUEST };

struct Source {
  SourceKind kind;
  uint32_t n;      // timer 0-9, slot 1-64
  char character;  // the item's own character for the slot or timer
};

bool blankName(const char* name) {
  for (int i = 0; i < 8; ++i)
    if (name[i] != ' ') return false;
  return true;
}

bool holdsHash(const char* name, FunctionCode code) {
  if (functionFirst(code) == '#' || functionSecond(code) == '#') return true;
  return memchr(name, '#', 8) != nullptr;
}

bool isSupervisor(const char* name) { return memcmp(name, SUPERVISOR_NAME, 8) == 0; }

// The character paired with letter in code, in either order, or 0.
char pairedWith(FunctionCode code, char letter) {
  if (functionFirst(code) == letter) return functionSecond(code);
  if (functionSecond(code) == letter) return functionFirst(code);
  return 0;
}

bool eitherOrder(FunctionCode code, char a, char b) {
  return code == functionCode(a, b) || code == functionCode(b, a);
}

uint32_t replyElement(uint32_t n);

Source classify(const WaitItem& item, bool keyboardItems) {
  if (!isSupervisor(item.name)) return {KIND_REQUEST, 0, 0};
  char t = pairedWith(item.code, 'T');
  if (t >= '0' && t <= '9' && timerReadiness(uint32_t(t - '0')) != TIMER_INVALID)
    return {KIND_TIMER, uint32_t(t - '0'), t};
  if (keyboardItems && eitherOrder(item.code, 'K', 'B')) return {KIND_KEYBOARD, 0, 0};
  if (eitherOrder(item.code, 'M', 'O')) return {KIND_MOUSE, 0, 0};
  char r = pairedWith(item.code, 'R');
  char s = pairedWith(item.code, 'S');
  // "R" with "S" reads both ways: reply slot 35 or registered slot 34; the one in use wins.
  bool registered = r == 'S' && registeredSemaphore(uint32_t(s - '0')) != 0 &&
                    replyElement(uint32_t(r - '0')) == 0;
  if (r > '0' && uint32_t(r - '0') <= SLOTS_MAX && !registered)
    return {KIND_REPLY, uint32_t(r - '0'), r};
  if (s > '0' && uint32_t(s - '0') <= SLOTS_MAX) return {KIND_SEMAPHORE, uint32_t(s - '0'), s};
  return {KIND_REQUEST, 0, 0};
}

// The item's name replaced by its alias target when the alias table has it.
WaitItem aliased(const WaitItem& item) {
  WaitItem out = item;
  int16_t index = 0;
  InfoPool* pool = requestPool();
  if (pool != nullptr && FINDALIAS(item.name, &index) == LOOKUP_EXACT)
    memcpy(out.name, pool->aliases[index].target, 8);
  return out;
}

// A notice for a source of the process, built whole.
void sourceNotice(CPRB* r, FunctionCode code, const char* origin = SUPERVISOR_NAME) {
  AttachState& state = attachState();
  *r = newRequestBlock<CPRB>(code, state.registrationName);
  r->orvverb_type = CALL_STATE_ONE_WAY;
  r->orvpid_dest = uint16_t(state.processId);
  if (InfoPool* pool = requestPool()) memcpy(r->orvdest_pc_id, pool->workstationId, 2);
  memcpy(r->orvresource_origin, origin, 8);
}

// "TE", "EJ" and "ES" change only their code, the origin and the return code.
ReturnCode endNotice(CPRB* r, FunctionCode code, ReturnCode rc) {
  r->orvfunct = code;
  memcpy(r->orvresource_origin, SUPERVISOR_NAME, 8);
  if (code == FUNCTION_TE) r->orvservrc = 0;
  else r->orvretcode = rc;
  return rc;
}

}  // namespace

ReturnCode platformEndNotice(CPRB* result) { return endNotice(result, FUNCTION_ES, RC_PLATFORM_ENDED); }

namespace {

void entryNotice(CPRB* r, const ResourceKey& key, const char* origin, uint8_t* data,
                 uint16_t length) {
  sourceNotice(r, key.code, origin);
  if (data != nullptr && length > 0) {
    r->orvqdatal = length;
    r->orvqdata = data;
  }
  r->orvelement = nullptr;
}

// Asks the event itself: a registered event posted under another handle has no count here.
bool eventPosted(HEV event) { return event != 0 && DosWaitEventSem(event, 0) == 0; }

// The element of reply slot n (1 to 64), or 0 when the slot is not in use.
uint32_t replyElement(uint32_t n) {
  uint32_t lock = attachState().replyIdMutex;
  DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT);
  uint32_t element = requestState().replyIds[n - 1].element;
  DosReleaseMutexSem(lock);
  return element;
}

HEV replyEvent(uint32_t element) {
  RequestElement* e = elementAt(element);
  return e == nullptr ? 0 : e->routing.event;
}

struct SourceLock {
  HMTX mutex = sourceMutex();
  SourceLock() {
    if (mutex)
      if (uint32_t rc = DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT)) REQUEST_FATAL(rc);
  }
  ~SourceLock() {
    if (mutex) DosReleaseMutexSem(mutex);
  }
};

// One wait in progress.
struct Wait {
  const WaitItem* list;
  uint32_t count;
  uint32_t mode;
  CPRB* result;
  HMUX mux;
  HEV cancel;
  HEV waiterEvent;
  uint32_t nextUser;
  uint32_t* message;
  // The registered event each semaphore slot had when it was added: a slot dropped and
  // registered again has another, and the closed one must leave the mux-wait.
  HEV semaphores[SLOTS_MAX];
};

// Adds a member; one already there changes nothing. 0, or the refusal of a mux-wait that
// cannot take another member.
uint32_t addMember(Wait& w, HEV event, uint32_t user) {
  if (event == 0) return 0;
  SEMRECORD member{event, user};
  uint32_t rc = DosAddMuxWaitSem(w.mux, &member);
  if (rc == 0 || rc == ALREADY_MEMBER) return 0;
  if (rc == MUX_FULL) return rc;
  REQUEST_FATAL(rc);
}

uint32_t addSource(Wait& w, HEV event) { return addMember(w, event, w.nextUser++); }

constexpr ReturnCode KEEP_LOOKING = 0xFFFFFFFF;

ReturnCode timerItem(Wait& w, uint32_t n, char character) {
  TimerReadiness readiness = timerReadiness(n);
  if (readiness == TIMER_FIRED) {
    sourceNotice(w.result, functionCode('T', character));
    timerReportedFired(n);
    return 0;
  }
  uint32_t rc = 0;
  if (readiness == TIMER_RUNNING) {
    rc = addSource(w, timerExpiryEvent(n));
    // Its start, which woke an earlier pass, is no source any more.
    DosDeleteMuxWaitSem(w.mux, timerStartEvent(n));
  } else {
    // A timer stopped during the wait leaves its posted expiry event behind.
    DosDeleteMuxWaitSem(w.mux, timerExpiryEvent(n));
    uint32_t posts = 0;
    DosResetEventSem(timerStartEvent(n), &posts);
    // A start between the look above and the reset took its post with it: look again.
    if (timerReadiness(n) != TIMER_STOPPED) return timerItem(w, n, character);
    rc = addSource(w, timerStartEvent(n));
  }
  return rc != 0 ? rc : KEEP_LOOKING;
}

ReturnCode keyboardItem(Wait& w) {
  if (!keyboardSourceExists()) {
    w.result->orvservrc = RC_P6;
    return RC_P6;
  }
  uint32_t error = 0;
  if (keyboardReadiness(&error) == SOURCE_READY) {
    sourceNotice(w.result, FUNCTION_KB);
    return 0;
  }
  uint32_t posts = 0;
  DosResetEventSem(keyboardEvent(), &posts);
  if (uint32_t rc = addSource(w, keyboardEvent())) return rc;
  return KEEP_LOOKING;
}

ReturnCode mouseItem(Wait& w) {
  if (!mouseSourceExists()) {
    w.result->orvservrc = RC_P6;
    return RC_P6;
  }
  if (mouseReadiness() == SOURCE_READY) {
    sourceNotice(w.result, FUNCTION_MO);
    return 0;
  }
  uint32_t posts = 0;
  DosResetEventSem(mouseEvent(), &posts);
  if (uint32_t rc = addSource(w, mouseEvent())) return rc;
  return KEEP_LOOKING;
}

ReturnCode slotNotInUse(Wait& w, char letter, char character) {
  REQUEST_LOG('E', RC_P4, "ZAVEL/NT");
  w.result->orvservrc = RC_P4;
  w.result->orvfunct = functionCode(letter, character);
  memcpy(w.result->orvresource_origin, SUPERVISOR_NAME, 8);
  return RC_P4;
}

ReturnCode replyItem(Wait& w, uint32_t n, char character) {
  uint32_t element = replyElement(n);
  HEV event = replyEvent(element);
  if (element == 0 || event == 0) return slotNotInUse(w, 'R', character);
  if (eventPosted(event)) {
    sourceNotice(w.result, functionCode('R', character));
    return 0;
  }
  // Not reset: the reply's collection waits on the same event.
  if (uint32_t rc = addSource(w, event)) return rc;
  return KEEP_LOOKING;
}

ReturnCode semaphoreItem(Wait& w, uint32_t n, char character) {
  HEV event = registeredSemaphore(n);
  HEV& added = w.semaphores[n - 1];
  if (added != 0 && added != event) {
    DosDeleteMuxWaitSem(w.mux, added);
    added = 0;
  }
  if (event == 0) return slotNotInUse(w, 'S', character);
  if (eventPosted(event)) {
    sourceNotice(w.result, functionCode('S', character));
    return 0;
  }
  if (uint32_t rc = addSource(w, event)) return rc;
  added = event;
  return KEEP_LOOKING;
}

// Reads the hit at position out of the queue into the result: true when delivered.
// *gone: another waiter took the element first.
bool deliverHit(Wait& w, uint32_t position, bool* gone) {
  uint32_t message = 0;
  DeliverResult delivered = deliverQueued(w.result, position, &message);
  if (delivered == DELIVERED && w.message != nullptr) *w.message = message;
  *gone = delivered == DELIVER_GONE;
  return delivered == DELIVERED;
}

// The queue's first element that the mode takes for key, delivered: 0, or KEEP_LOOKING.
ReturnCode scanQueue(Wait& w, const ResourceKey& key, bool* hit) {
  *hit = false;
  for (;;) {
    ResourceKey k = key;
    char workstation[2] = {0, 0};
    uint32_t position = 0;
    if (queueScan(attachState().requestQueue, &position, &k, workstation, w.mode) != 0)
      return KEEP_LOOKING;
    bool gone = false;
    if (deliverHit(w, position, &gone)) {
      *hit = true;
      return 0;
    }
    if (gone) return KEEP_LOOKING;
  }
}

ReturnCode requestItem(Wait& w, const WaitItem& own, const WaitItem& item) {
  ResourceKey key{item.code, {}};
  memcpy(key.name, item.name, 8);
  uint8_t* data = nullptr;
  uint16_t length = 0;
  if (registrationTakePending(&key, false, &data, &length) == 0) {
    const char* origin = holdsHash(own.name, own.code) ? key.name : own.name;
    entryNotice(w.result, key, origin, data, length);
    return 0;
  }
  key = ResourceKey{item.code, {}};
  memcpy(key.name, item.name, 8);
  bool hit = false;
  scanQueue(w, key, &hit);
  if (hit) {
    // Only a '#' in the item's name keeps the element's origin; a "##" code does not.
    if ((w.mode == WAIT_MODE_ONE_WAY || w.mode == WAIT_MODE_NO_LIST) &&
        memchr(own.name, '#', 8) == nullptr)
      memcpy(w.result->orvresource_origin, own.name, 8);
    return 0;
  }
  if (uint32_t rc = addSource(w, w.waiterEvent)) return rc;
  return KEEP_LOOKING;
}

// The origin of an element taken without a list: the server entry's name, unless that
// matches only through a '#'; "????????" when there is none.
void originOfEntry(CPRB* r) {
  int16_t index = 0;
  InfoPool* pool = requestPool();
  uint16_t found = FINDRESOURCE(r->orvresource_origin, r->orvpc_id, &index);
  if (pool == nullptr || found == LOOKUP_NOT_FOUND) {
    memcpy(r->orvresource_origin, UNKNOWN_ORIGIN, 8);
    return;
  }
  const char* name = pool->servers[index].name;
  if (MOREGENERAL(r->orvresource_origin, name, 8) == LOOKUP_EXACT)
    memcpy(r->orvresource_origin, name, 8);
}

// One examination of every source; 0 or a code when the wait ends, else KEEP_LOOKING with
// every source's event in the mux-wait.
ReturnCode examine(Wait& w) {
  InfoPool* pool = requestPool();
  if (uint32_t rc = addMember(w, pool->endEvent, END_USER_VALUE)) return rc;
  if (uint32_t rc = addSource(w, w.cancel)) return rc;
  // Reset before anything is looked at: an element passed on meanwhile posts it again. It
  // joins the wait only where a request was looked for, so that elements for others do not
  // start the time limit afresh.
  uint32_t posts = 0;
  DosResetEventSem(w.waiterEvent, &posts);
  if (w.list != nullptr) {
    for (uint32_t i = 0; i < w.count; ++i) {
      const WaitItem& own = w.list[i];
      if (blankName(own.name)) continue;
      WaitItem item = aliased(own);
      Source source = classify(item, w.mode == WAIT_MODE_ONE_WAY);
      ReturnCode rc = KEEP_LOOKING;
      switch (source.kind) {
        case KIND_TIMER: rc = timerItem(w, source.n, source.character); break;
        case KIND_KEYBOARD: rc = keyboardItem(w); break;
        case KIND_MOUSE: rc = mouseItem(w); break;
        case KIND_REPLY: rc = replyItem(w, source.n, source.character); break;
        case KIND_SEMAPHORE: rc = semaphoreItem(w, source.n, source.character); break;
        case KIND_REQUEST: rc = requestItem(w, own, item); break;
      }
      if (rc != KEEP_LOOKING) return rc;
    }
    // Every wait with a list holds its slot's event, whatever its items: a sign-off and a
    // dropped semaphore slot wake it through it.
    if (uint32_t rc = addSource(w, w.waiterEvent)) return rc;
    return KEEP_LOOKING;
  }
  if (w.mode == WAIT_MODE_NO_LIST) {
    ResourceKey key{};
    uint8_t* data = nullptr;
    uint16_t length = 0;
    if (registrationTakePending(&key, true, &data, &length) == 0) {
      entryNotice(w.result, key, key.name, data, length);
      return 0;
    }
    for (uint32_t n = 1; n < TIMERS; ++n) {
      if (timerReadiness(n) == TIMER_INVALID) continue;
      ReturnCode rc = timerItem(w, n, char('0' + n));
      if (rc != KEEP_LOOKING) return rc;
    }
    if (keyboardSourceExists()) {
      ReturnCode rc = keyboardItem(w);
      if (rc != KEEP_LOOKING) return rc;
    }
  }
  ResourceKey key{FUNCTION_ANY, {}};
  memcpy(key.name, ANY_NAME, 8);
  bool hit = false;
  scanQueue(w, key, &hit);
  if (hit) {
    originOfEntry(w.result);
    return 0;
  }
  if (uint32_t rc = addSource(w, w.waiterEvent)) return rc;
  return KEEP_LOOKING;
}

using Clock = std::chrono::steady_clock;

// Waits on the mux-wait for the limit; a wait the system interrupts goes on for the rest.
uint32_t waitPass(HMUX mux, int32_t limitMs, uint32_t* user) {
  Clock::time_point start = Clock::now();
  int32_t left = limitMs;
  for (;;) {
    uint32_t rc = DosWaitMuxWaitSem(mux, left, user);
    if (rc != WAIT_INTERRUPTED) return rc;
    if (limitMs < 0) continue;
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    left = int32_t(limitMs - seconds * 1000);
    if (left < 0) left = 0;
  }
}

}  // namespace

ReturnCode multiWait(const WaitItem* list, uint32_t count, uint32_t mode, CPRB* result,
                     int32_t limitMs, HMUX mux, HEV cancel, uint32_t* message) {
  if (message != nullptr) *message = 0;
  if (eventPosted(cancel)) {
    sourceNotice(result, FUNCTION_CN);
    return 0;
  }
  int slot = waiterSlotTake();
  if (slot < 0) {
    REQUEST_LOG('E', RC_P7, "ZAVEL/NT");
    return RC_P7;
  }
  Wait w{list, count, mode, result, mux, cancel, waiterSlotEvent(slot), 1, message};
  {
    // Only a wait that looks for elements is woken by each element passed on: the others
    // would start their time limit afresh for elements they never take.
    SourceLock lock;
    bool elements = list == nullptr;
    for (uint32_t i = 0; i < count && !elements; ++i)
      elements = !blankName(list[i].name) &&
                 classify(aliased(list[i]), mode == WAIT_MODE_ONE_WAY).kind == KIND_REQUEST;
    waiterSlotLooksForElements(slot, elements);
  }
  ReturnCode rc = 0;
  for (;;) {
    {
      SourceLock lock;
      rc = examine(w);
    }
    if (rc == MUX_FULL) {
      // More sources than the system waits on at once.
      REQUEST_LOG('E', rc, "OS ERROR");
      result->orvservrc = rc;
      break;
    }
    // A sign-off meanwhile (its teardown posts the slot after the mark): nothing to sleep
    // for, and a source it closed under the look is no fault of the wait.
    if (list != nullptr && rc != 0 && !attachState().attached) {
      rc = endNotice(result, FUNCTION_EJ, RC_SIGNED_OFF);
      break;
    }
    if (rc != KEEP_LOOKING) break;
    uint32_t user = 0;
    uint32_t waited = waitPass(mux, limitMs, &user);
    if (eventPosted(cancel)) {
      sourceNotice(result, FUNCTION_CN);
      rc = 0;
      break;
    }
    if (list != nullptr && !attachState().attached) {
      rc = endNotice(result, FUNCTION_EJ, RC_SIGNED_OFF);
      break;
    }
    if (waited != 0 && waited != WAIT_TIMED_OUT && waited != SEM_TIMED_OUT) REQUEST_FATAL(waited);
    if (waited != 0) {
      rc = endNotice(result, FUNCTION_TE, 0);
      break;
    }
    if (user == END_USER_VALUE) {
      rc = platformEndNotice(result);
      break;
    }
  }
  waiterSlotRelease(slot);
  return rc;
}

namespace {

struct Report {
  uint8_t* area;
  uint32_t room;
  uint32_t used;
};

// Appends one item: false (the call ends with "P3") when it does not fit.
bool report(Report& r, FunctionCode code, const char* name) {
  if (r.used + sizeof(WaitItem) > r.room) return false;
  WaitItem item{code, {}};
  memcpy(item.name, name, 8);
  memcpy(r.area + r.used, &item, sizeof item);
  r.used += sizeof(WaitItem);
  return true;
}

struct Snapshot {
  CprbImage blocks[SNAPSHOT_MAX];
  uint32_t count;
  bool taken;
};

// The request queue's blocks, read once per call; unreadable ones are logged and removed.
void takeSnapshot(Snapshot& s) {
  if (s.taken) return;
  s.taken = true;
  s.count = 0;
  uint32_t queue = attachState().requestQueue, code = 0;
  while (s.count < SNAPSHOT_MAX) {
    RequestData request{};
    uint32_t length = 0, address = 0, at = code;
    uint8_t priority = 0;
    if (DosPeekQueue(queue, &request, &length, &address, &at, QUE_NOWAIT, &priority, 0) != 0)
      return;
    if (!readWrite(pointerAt(address), CPRB_LENGTH)) {
      if (!supervisorEndMark(address, length)) REQUEST_LOG('E', RC_BAD_ELEMENT, "ZAVEL/NT");
      DosReadQueue(queue, &request, &length, &address, at, QUE_NOWAIT, &priority, 0);
      continue;
    }
    memcpy(&s.blocks[s.count++], pointerAt(address), CPRB_LENGTH);
    code = at;
  }
}

bool isNotice(FunctionCode code) {
  return code == FUNCTION_RESOURCES_UP || code == FUNCTION_RESOURCES_DOWN;
}

bool matches(const WaitItem& item, const CprbImage& block) {
  ResourceKey key{item.code, {}};
  memcpy(key.name, item.name, 8);
  char workstation[2] = {0, 0};
  return keyMatch(KEY_MATCH_WAIT, &key, workstation, block) == 0;
}

// Every pending entry whose name matches pattern (all of them for null).
ReturnCode reportEntries(Report& r, const char* pattern) {
  uint32_t lock = attachState().registrationMutex;
  if (lock) DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT);
  ReturnCode rc = 0;
  const ZTableEntry* table = registrationTable();
  for (uint32_t i = 0; rc == 0 && i < registrationUsedEntries(); ++i) {
    const ZTableEntry& e = table[i];
    if (!e.inUse || !e.pending) continue;
    if (pattern != nullptr && MOREGENERAL(e.name, pattern, 8) == LOOKUP_NOT_FOUND) continue;
    if (!report(r, functionCode(e.eventId[0], e.eventId[1]), e.name)) rc = RC_P3;
  }
  if (lock) DosReleaseMutexSem(lock);
  return rc;
}

// A source of the process: 0 reported (or not ready: *ready false), or a code.
ReturnCode reportSource(Report& r, const Source& source, const WaitItem& item, bool* ready) {
  *ready = false;
  FunctionCode code = 0;
  switch (source.kind) {
    case KIND_TIMER:
      *ready = timerReadiness(source.n) == TIMER_FIRED;
      code = functionCode('T', source.character);
      break;
    case KIND_KEYBOARD: {
      uint32_t error = 0;
      if (!keyboardSourceExists()) return RC_P6;
      SourceReadiness readiness = keyboardReadiness(&error);
      if (readiness == SOURCE_NOT_AVAILABLE) return RC_P6;
      *ready = readiness == SOURCE_READY;
      code = FUNCTION_KB;
      break;
    }
    case KIND_MOUSE:
      if (!mouseSourceExists()) return RC_P6;
      *ready = mouseReadiness() == SOURCE_READY;
      code = FUNCTION_MO;
      break;
    case KIND_REPLY:
      *ready = eventPosted(replyEvent(replyElement(source.n)));
      code = functionCode('R', source.character);
      break;
    case KIND_SEMAPHORE:
      *ready = eventPosted(registeredSemaphore(source.n));
      code = functionCode('S', source.character);
      break;
    case KIND_REQUEST:
      return 0;
  }
  (void)item;
  if (*ready && !report(r, code, SUPERVISOR_NAME)) return RC_P3;
  return 0;
}

ReturnCode reportQueued(Report& r, Snapshot& s, const WaitItem& own, const WaitItem& item) {
  takeSnapshot(s);
  bool every = memchr(item.name, '#', 8) != nullptr;
  for (uint32_t i = 0; i < s.count; ++i) {
    const CprbImage& block = s.blocks[i];
    if (!matches(item, block)) continue;
    if (!report(r, block.orvfunct, every ? block.orvresource_origin : own.name)) return RC_P3;
    if (!every) return 0;
  }
  return 0;
}

ReturnCode reportList(Report& r, const WaitItem* list, uint32_t count) {
  static thread_local Snapshot snapshot;
  snapshot.taken = false;
  for (uint32_t i = 0; i < count; ++i) {
    const WaitItem& own = list[i];
    if (blankName(own.name)) continue;
    WaitItem item = aliased(own);
    bool hash = memchr(item.name, '#', 8) != nullptr;
    if (item.code == FUNCTION_PC || item.code == FUNCTION_CP || item.code == FUNCTION_ANY) {
      if (hash) {
        if (ReturnCode rc = reportEntries(r, item.name)) return rc;
      } else {
        ResourceKey key{item.code, {}};
        memcpy(key.name, item.name, 8);
        uint8_t* data = nullptr;
        uint16_t length = 0;
        if (registrationTakePending(&key, false, &data, &length) == 0 &&
            !report(r, key.code, own.name))
          return RC_P3;
        continue;
      }
    } else {
      Source source = classify(item, true);
      if (source.kind != KIND_REQUEST) {
        bool ready = false;
        if (ReturnCode rc = reportSource(r, source, item, &ready)) return rc;
        if (ready) continue;
      }
    }
    if (ReturnCode rc = reportQueued(r, snapshot, own, item)) return rc;
  }
  return 0;
}

ReturnCode reportAll(Report& r) {
  if (ReturnCode rc = reportEntries(r, nullptr)) return rc;
  for (uint32_t n = 1; n < TIMERS; ++n)
    if (timerReadiness(n) == TIMER_FIRED && !report(r, functionCode('T', char('0' + n)), SUPERVISOR_NAME))
      return RC_P3;
  // The keyboard is looked at whether or not its source was started.
  if (textProcess()) {
    uint32_t error = 0;
    SourceReadiness readiness = keyboardReadiness(&error);
    if (readiness == SOURCE_ERROR) return error;
    if (readiness == SOURCE_READY && !report(r, FUNCTION_KB, SUPERVISOR_NAME)) return RC_P3;
  }
  uint32_t queue = attachState().requestQueue, code = 0;
  for (;;) {
    RequestData request{};
    uint32_t length = 0, address = 0, at = code;
    uint8_t priority = 0;
    if (DosPeekQueue(queue, &request, &length, &address, &at, QUE_NOWAIT, &priority, 0) != 0)
      return 0;
    if (!readWrite(pointerAt(address), CPRB_LENGTH)) {
      if (!supervisorEndMark(address, length)) REQUEST_LOG('E', RC_BAD_ELEMENT, "ZAVEL/NT");
      DosReadQueue(queue, &request, &length, &address, at, QUE_NOWAIT, &priority, 0);
      continue;
    }
    code = at;
    const CprbImage& block = *static_cast<const CprbImage*>(pointerAt(address));
    if (block.orvverb_type != CALL_STATE_ONE_WAY || isNotice(block.orvfunct)) continue;
    CPRB copy{};
    memcpy(copy.orvresource_origin, block.orvresource_origin, 8);
    memcpy(copy.orvpc_id, block.orvpc_id, 2);
    originOfEntry(&copy);
    if (!report(r, block.orvfunct, copy.orvresource_origin)) return RC_P3;
  }
}

// The time limit and cancel event of a "WM" parameter: 0 or "P2".
ReturnCode waitParameter(const CPRB& block, int32_t* limitMs, HEV* cancel) {
  *limitMs = SEM_INDEFINITE_WAIT;
  *cancel = 0;
  const uint8_t* p = static_cast<const uint8_t*>(block.orvqparm);
  uint32_t length = block.orvqparml;
  if (p == nullptr || length == 0) return 0;
  if (p[0] == 'T' && length >= LIMIT_PARAMETER_MIN) {
    uint32_t hours = uint32_t(p[1] << 8 | p[2]), minutes = uint32_t(p[3] << 8 | p[4]),
             seconds = uint32_t(p[5] << 8 | p[6]);
    uint32_t total = hours * 3600 + minutes * 60 + seconds;
    if (seconds > 59 || minutes * 60 + seconds > 3599 || total > LONGEST_LIMIT_SECONDS) return RC_P2;
    *limitMs = int32_t(total * 1000);
  } else if (p[0] == 'S' && length == CANCEL_PARAMETER_LENGTH) {
    memcpy(cancel, p + 1, 4);
    // The handle comes from the caller: one that is no event of this process is refused
    // here, before the wait would end the process on it.
    uint32_t posts = 0;
    if (*cancel == 0 || DosQueryEventSem(*cancel, &posts) != 0) {
      *cancel = 0;
      return RC_P2;
    }
  }
  return 0;
}

bool listHolds(const WaitItem* list, uint32_t count, char a, char b) {
  for (uint32_t i = 0; i < count; ++i)
    if (eitherOrder(list[i].code, a, b) && isSupervisor(list[i].name)) return true;
  return false;
}

uint16_t refuse(CPRB* block, ReturnCode rc, bool inRetcode) {
  if (inRetcode) block->orvretcode = rc;
  else block->orvservrc = rc;
  return apiResult(rc);
}

// The replied parameter: blanks, the result's code and its origin up to a zero byte.
void writeRepliedParameter(CPRB* block, const CPRB& result) {
  uint8_t* area = static_cast<uint8_t*>(block->orvrparm);
  memset(area, ' ', block->orvrparml);
  memcpy(area, &result.orvfunct, 2);
  for (uint32_t i = 0; i < 8 && result.orvresource_origin[i] != 0; ++i)
    area[2 + i] = uint8_t(result.orvresource_origin[i]);
  block->orvrepldplen = REPLIED_PARAMETER_LENGTH;
}

}  // namespace

uint16_t waitFunction(CPRB* block, RequestControl*) {
  int32_t limitMs = SEM_INDEFINITE_WAIT;
  HEV cancel = 0;
  if (waitParameter(*block, &limitMs, &cancel) != 0) return refuse(block, RC_P2, false);
  uint32_t length = block->orvqdata == nullptr ? 0 : block->orvqdatal;
  if (length > WAIT_LIST_MAX_BYTES) return refuse(block, RC_P2, false);
  if (length % sizeof(WaitItem) != 0) return refuse(block, RC_UNEXPECTED_DATA, true);
  if (block->orvrparm == nullptr || block->orvrparml < REPLIED_PARAMETER_LENGTH)
    return refuse(block, RC_P3, false);
  uint32_t count = length / sizeof(WaitItem);
  WaitItem* list = nullptr;
  if (count > 0) {
    list = static_cast<WaitItem*>(malloc(length));
    if (list == nullptr) REQUEST_FATAL(RC_NO_MEMORY);
    memcpy(list, block->orvqdata, length);
  }
  {
    SourceLock lock;
    if (list == nullptr || listHolds(list, count, 'K', 'B')) startKeyboardSource();
    if (list != nullptr && listHolds(list, count, 'M', 'O')) startMouseSource();
  }
  HMUX mux = 0;
  SEMRECORD none{};
  if (uint32_t rc = DosCreateMuxWaitSem(nullptr, &mux, 0, &none, DCMW_WAIT_ANY)) REQUEST_FATAL(rc);
  CPRB result{};
  uint32_t message = 0;
  ReturnCode rc = multiWait(list, count, list ? WAIT_MODE_ONE_WAY : WAIT_MODE_NO_LIST, &result,
                            limitMs, mux, cancel, &message);
  DosCloseMuxWaitSem(mux);
  block->orvretcode = result.orvretcode;
  block->orvservrc = result.orvservrc;
  block->orvrepldplen = REPLIED_PARAMETER_LENGTH;
  uint32_t data = result.orvqdata == nullptr ? 0 : result.orvqdatal;
  if (data > 0 && block->orvrdata != nullptr) {
    uint32_t copied = data > block->orvrdatal ? block->orvrdatal : data;
    memcpy(block->orvrdata, result.orvqdata, copied);
    block->orvreplddlen = uint16_t(copied);
    if (copied < data) {
      block->orvservrc = RC_P2;
      rc = RC_P2;
    }
  } else {
    block->orvreplddlen = 0;
    if (data > 0) {
      block->orvservrc = RC_P2;
      rc = RC_P2;
    }
  }
  // A delivered one-way element's message is this process's to release.
  if (message != 0) messageRelease(message);
  writeRepliedParameter(block, result);
  free(list);
  return apiResult(rc);
}

uint16_t readySourcesFunction(CPRB* block, RequestControl*) {
  uint32_t length = block->orvqdata == nullptr ? 0 : block->orvqdatal;
  if (length % sizeof(WaitItem) != 0) return refuse(block, RC_UNEXPECTED_DATA, true);
  uint32_t room = block->orvrdata == nullptr ? 0 : block->orvrdatal;
  if (room < sizeof(WaitItem)) return refuse(block, RC_P3, false);
  if (room > WAIT_LIST_MAX_BYTES) return refuse(block, RC_P2, false);
  uint32_t reported = 0;
  ReturnCode rc = readySources(static_cast<const WaitItem*>(block->orvqdata),
                               length / sizeof(WaitItem), static_cast<uint8_t*>(block->orvrdata),
                               room, &reported);
  block->orvreplddlen = uint16_t(reported);
  block->orvrepldplen = 0;
  if (rc != 0) block->orvservrc = rc;
  return apiResult(rc);
}

ReturnCode readySources(const WaitItem* list, uint32_t count, uint8_t* area, uint32_t room,
                        uint32_t* reported) {
  Report r{area, room, 0};
  ReturnCode rc = 0;
  {
    SourceLock lock;
    rc = list != nullptr && count > 0 ? reportList(r, list, count) : reportAll(r);
  }
  *reported = r.used;
  return rc;
}

void waitersTeardown() { waiterSlotsClose(); }
