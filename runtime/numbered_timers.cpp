// "T0" to "T9": the numbered timers of a process, each a running bit, a start event, an
// expiry event and the repeating timer that posts the expiry event.
#include "runtime/numbered_timers.h"

#include <ctime>
#include <mutex>

#include "portability/semaphores.h"
#include "runtime/attach.h"
#include "runtime/codes.h"
#include "runtime/request_state.h"
#include "runtime/supervisor_functions.h"
#include "runtime/wait_sources.h"

namespace {

constexpr ReturnCode RC_P3 = returnCode('P', '3');  // timer already running, or not running
constexpr ReturnCode RC_P6 = returnCode('P', '6');  // no keyboard source
constexpr uint8_t TIMER_RUNNING_BIT = 0x02;
constexpr uint32_t START_EVENT = 0;
constexpr uint32_t EXPIRY_EVENT = 1;
constexpr uint32_t ONE_SHOT_TIMER = 9;  // armed and fired by hand, no interval
constexpr uint32_t ERROR_ALREADY_RESET = 300;
constexpr uint16_t MINUTES_FORM_LENGTH = 4;
constexpr uint16_t HOURS_FORM_LENGTH = 6;
constexpr uint32_t MINUTES_FORM_LIMIT = 3600;

struct NumberedTimer {
  uint8_t flags;
  HTIMER timer;
};

// Never freed: a watcher or the exit clean-up may still ask after static destruction.
struct TimerTable {
  std::mutex lock;  // the entries; the events are made under it too
  NumberedTimer entries[NUMBERED_TIMERS] = {};
};

TimerTable& table() {
  static TimerTable* made = new TimerTable();
  return *made;
}

constexpr uint32_t ERROR_TIMER_SEMAPHORE = 323;  // the timer cannot post that event

// The event, made here when the attach has not made it (table lock held). Shared, as the
// repeating timer posts only a shared event.
HEV timerEventLocked(uint32_t n, uint32_t which) {
  uint32_t& event = attachState().timerEvents[n][which];
  if (event == 0)
    if (uint32_t rc = DosCreateEventSem(nullptr, &event, DC_SEM_SHARED, 0)) REQUEST_FATAL(rc);
  return event;
}

// Starts the repeating timer; an expiry event the timer cannot post is made anew first.
void startRepeatingTimer(uint32_t n, uint32_t interval, HTIMER* timer) {
  uint32_t rc = DosStartTimer(interval * 1000, timerEventLocked(n, EXPIRY_EVENT), timer);
  if (rc == ERROR_TIMER_SEMAPHORE) {
    uint32_t& event = attachState().timerEvents[n][EXPIRY_EVENT];
    DosCloseEventSem(event);
    event = 0;
    rc = DosStartTimer(interval * 1000, timerEventLocked(n, EXPIRY_EVENT), timer);
  }
  if (rc) REQUEST_FATAL(rc);
}

HEV timerEvent(uint32_t n, uint32_t which) {
  std::lock_guard<std::mutex> hold(table().lock);
  return timerEventLocked(n, which);
}

void postEvent(HEV event) {
  uint32_t rc = DosPostEventSem(event);
  if (rc != 0 && rc != ERROR_ALREADY_POSTED) REQUEST_FATAL(rc);
}

void resetEvent(HEV event) {
  uint32_t posts = 0;
  uint32_t rc = DosResetEventSem(event, &posts);
  if (rc != 0 && rc != ERROR_ALREADY_RESET) REQUEST_FATAL(rc);
}

uint32_t bigEndian16(const uint8_t* at) { return uint32_t(at[0]) << 8 | at[1]; }

uint32_t secondsOfDayNow() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return uint32_t(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

// The interval in seconds from the request data, or false when it is out of limits.
bool readInterval(const uint8_t* data, uint16_t length, bool timeOfDay, uint32_t* interval) {
  if (length == MINUTES_FORM_LENGTH) {
    uint32_t minutes = bigEndian16(data), seconds = bigEndian16(data + 2);
    if (seconds > 59 || minutes * 60 + seconds > MINUTES_FORM_LIMIT) return false;
    *interval = minutes * 60 + seconds;
    return true;
  }
  uint32_t hours = bigEndian16(data), minutes = bigEndian16(data + 2), seconds = bigEndian16(data + 4);
  if (seconds > 59 || minutes * 60 + seconds > 3599 || hours * 3600 + minutes * 60 + seconds > SECONDS_PER_DAY)
    return false;
  uint32_t total = hours * 3600 + minutes * 60 + seconds;
  *interval = timeOfDay ? timeOfDayInterval(total, secondsOfDayNow()) : total;
  return true;
}

ReturnCode startOrStop(uint32_t n, uint32_t interval) {
  TimerTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  NumberedTimer& entry = t.entries[n];
  bool running = entry.flags & TIMER_RUNNING_BIT;
  if (interval != 0 && !running) {
    resetEvent(timerEventLocked(n, EXPIRY_EVENT));
    startRepeatingTimer(n, interval, &entry.timer);
    entry.flags |= TIMER_RUNNING_BIT;
    postEvent(timerEventLocked(n, START_EVENT));
    return 0;
  }
  if (interval == 0 && running) {
    if (entry.timer != 0) DosStopTimer(entry.timer);
    entry.timer = 0;
    postEvent(timerEventLocked(n, EXPIRY_EVENT));  // a waiter wakes and sees it stopped
    entry.flags &= uint8_t(~TIMER_RUNNING_BIT);
    return 0;
  }
  return RC_P3;
}

uint16_t failWith(CPRB* block, ReturnCode code) {
  block->orvservrc = code;
  return apiResult(code);
}

uint16_t oneShotTimer(CPRB* block) {
  if (block->orvqparml < 1) {
    block->orvretcode = RC_PARAMETER_SHORT;
    return apiResult(RC_PARAMETER_SHORT);
  }
  TimerTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  HEV expiry = timerEventLocked(ONE_SHOT_TIMER, EXPIRY_EVENT);
  if (static_cast<const uint8_t*>(block->orvqparm)[0] != 0)
    resetEvent(expiry);
  else
    postEvent(expiry);
  t.entries[ONE_SHOT_TIMER].flags |= TIMER_RUNNING_BIT;
  block->orvservrc = 0;
  return 0;
}

}  // namespace

uint32_t timeOfDayInterval(uint32_t target, uint32_t now) {
  return target > now ? target - now : target + SECONDS_PER_DAY - now;
}

uint16_t timerFunction(CPRB* block, RequestControl* control) {
  uint32_t n = block->orvfunct & 0x0F;
  if (n >= NUMBERED_TIMERS) return supervisorFunctionNotSupported(block, control);
  if (n == ONE_SHOT_TIMER) return oneShotTimer(block);
  if (block->orvqparml < 2) {
    block->orvretcode = RC_PARAMETER_SHORT;
    return apiResult(RC_PARAMETER_SHORT);
  }
  if (block->orvqdatal != MINUTES_FORM_LENGTH && block->orvqdatal != HOURS_FORM_LENGTH) {
    block->orvretcode = RC_UNEXPECTED_DATA;
    return apiResult(RC_UNEXPECTED_DATA);
  }
  const char* parameter = static_cast<const char*>(block->orvqparm);
  bool timeOfDay = false;
  if (block->orvqdatal == HOURS_FORM_LENGTH) {
    if (parameter[0] != 'L' || (parameter[1] != ' ' && parameter[1] != 'T')) return failWith(block, RC_P2);
    timeOfDay = parameter[1] == 'T';
  }
  uint32_t interval = 0;
  if (!readInterval(static_cast<const uint8_t*>(block->orvqdata), block->orvqdatal, timeOfDay, &interval))
    return failWith(block, RC_P2);
  if (n != 0 || !textProcess()) {
    if (ReturnCode rc = startOrStop(n, interval)) return failWith(block, rc);
    block->orvservrc = 0;
    return 0;
  }

  // In a text process timer 0 also wakes a reader of the keyboard with the configured key;
  // its key thread acts under the same mutex, so it sees a start or stop whole.
  HMTX mutex = sourceMutex();
  if (uint32_t rc = DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT)) REQUEST_FATAL(rc);
  if (ReturnCode rc = startOrStop(n, interval)) {
    DosReleaseMutexSem(mutex);
    return failWith(block, rc);
  }
  block->orvservrc = 0;
  bool available = startKeyboardSource();
  if (available) startTimerKeyThread();
  DosReleaseMutexSem(mutex);
  return available ? 0 : failWith(block, RC_P6);
}

TimerReadiness timerReadiness(uint32_t n) {
  if (n >= NUMBERED_TIMERS || (n == 0 && textProcess())) return TIMER_INVALID;
  TimerTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  if (!(t.entries[n].flags & TIMER_RUNNING_BIT)) return n == 0 ? TIMER_FIRED : TIMER_STOPPED;
  uint32_t posts = 0;
  if (uint32_t rc = DosQueryEventSem(timerEventLocked(n, EXPIRY_EVENT), &posts)) REQUEST_FATAL(rc);
  return posts != 0 ? TIMER_FIRED : TIMER_RUNNING;
}

uint32_t timerExpiryEvent(uint32_t n) { return n < NUMBERED_TIMERS ? timerEvent(n, EXPIRY_EVENT) : 0; }
uint32_t timerStartEvent(uint32_t n) { return n < NUMBERED_TIMERS ? timerEvent(n, START_EVENT) : 0; }

bool timerRunning(uint32_t n) {
  if (n >= NUMBERED_TIMERS) return false;
  TimerTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.entries[n].flags & TIMER_RUNNING_BIT;
}

void timerReportedFired(uint32_t n) {
  if (n >= NUMBERED_TIMERS) return;
  TimerTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  NumberedTimer& entry = t.entries[n];
  if (n != ONE_SHOT_TIMER && (entry.flags & TIMER_RUNNING_BIT) && entry.timer != 0) {
    DosStopTimer(entry.timer);
    entry.timer = 0;
  }
  entry.flags &= uint8_t(~TIMER_RUNNING_BIT);
}

void timersTeardown() {
  TimerTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  AttachState& state = attachState();
  for (uint32_t n = 0; n < NUMBERED_TIMERS; ++n) {
    NumberedTimer& entry = t.entries[n];
    if (entry.timer != 0) DosStopTimer(entry.timer);
    entry = {};
    for (uint32_t& event : state.timerEvents[n]) {
      if (event == 0) continue;
      DosPostEventSem(event);  // the key thread wakes, finds the timer stopped and ends
      DosCloseEventSem(event);
      event = 0;
    }
  }
}
