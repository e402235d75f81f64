// The keyboard and mouse sources: a watcher thread each, started once per process, that
// posts the source's event under the source mutex; and the timer-0 key thread. The watchers
// of one start end once closeWaitSources has run, at their next look.
#include "runtime/trap_frame.h"
#include "runtime/wait_sources.h"

#include <atomic>
#include <mutex>

#include "portability/console.h"
#include "portability/semaphores.h"
#include "portability/threads.h"
#include "runtime/attach.h"
#include "runtime/numbered_timers.h"
#include "runtime/request_state.h"

namespace {

constexpr uint32_t PROCESS_TYPE_FULL_SCREEN = 0;
constexpr uint32_t PROCESS_TYPE_TEXT_WINDOW = 2;
constexpr uint32_t POLL_MS = 25;
constexpr uint32_t KBD_TRY_AGAIN = 447;
constexpr uint32_t KBD_DETACHED = 464;
constexpr uint32_t ERROR_OWNER_DIED = 105;
constexpr uint32_t KEY_THREAD_STACK = 8192;
constexpr uint16_t MONITOR_BUFFER = 128;
constexpr uint32_t PRIORITY_SCOPE_THREAD = 2;
constexpr uint32_t PRIORITY_CLASS_TIME_CRITICAL = 3;
constexpr int32_t PRIORITY_TIME_CRITICAL_DELTA = 2;
constexpr uint8_t KEY_PACKET_STATUS = 0x40;
constexpr uint16_t KEY_RELEASE = 0x40;
constexpr int32_t CLOSE_MUTEX_WAIT_MS = 2000;  // the exit clean-up must not hang on a dead holder

struct Source {
  bool started;
  bool available;
  bool monitorOpen;
  uint16_t monitor;
  HEV event;
};

// Never freed: watcher threads may look after static destruction.
struct Sources {
  std::mutex made;  // the making of the source mutex
  HMTX mutex = 0;
  Source keyboard = {};
  Source mouse = {};
  bool keyThreadRuns = false;
  std::atomic<uint32_t> generation{0};  // a new start after closeWaitSources
  // The poll consumes the mouse event it finds: the watcher keeps it for the wait it wakes.
  std::atomic<bool> mouseTaken{false};
  uint8_t keyboardIn[MONITOR_BUFFER] = {MONITOR_BUFFER};
  uint8_t keyboardOut[MONITOR_BUFFER] = {MONITOR_BUFFER};
};

Sources& sources() {
  static Sources* made = new Sources();
  return *made;
}

// A thread that ended holding the mutex left nothing half done: the sources are flags.
void lockSources() {
  uint32_t rc = DosRequestMutexSem(sourceMutex(), SEM_INDEFINITE_WAIT);
  if (rc == ERROR_OWNER_DIED) rc = DosResetMutexOwnerDied(sourceMutex());
  if (rc) REQUEST_FATAL(rc);
}

void unlockSources() { DosReleaseMutexSem(sourceMutex()); }

HEV sourceEvent(Source& source) {
  if (source.event == 0)
    if (uint32_t rc = DosCreateEventSem(nullptr, &source.event, 0, 0)) REQUEST_FATAL(rc);
  return source.event;
}

// Posts the source's event unless its watcher belongs to an earlier start.
bool postSource(Source& source, uint32_t generation) {
  Sources& s = sources();
  lockSources();
  bool current = s.generation.load() == generation;
  if (current) {
    uint32_t rc = DosPostEventSem(source.event);
    if (rc != 0 && rc != ERROR_ALREADY_POSTED) REQUEST_FATAL(rc);
  }
  unlockSources();
  return current;
}

uint32_t peekKey(KeyRecord* key) {
  uint32_t rc;
  do rc = KbdPeek(key, 0);
  while (rc == KBD_TRY_AGAIN);
  return rc;
}

// Both watchers poll: this host's monitors hand a written packet back to their own reader,
// so reading and writing back through a monitor would go round for ever.
void keyboardWatcher(uintptr_t generation) {
  Sources& s = sources();
  while (s.generation.load() == generation) {
    KeyRecord key = {};
    if (uint32_t rc = peekKey(&key)) {
      REQUEST_LOG('E', rc, "OS ERROR");
      return;
    }
    if ((key.status & KEY_STATUS_CHARACTER) && !postSource(s.keyboard, uint32_t(generation))) return;
    DosSleep(POLL_MS);
  }
}

void mouseWatcher(uintptr_t generation) {
  Sources& s = sources();
  while (s.generation.load() == generation) {
    uint16_t count = 0;
    if (uint32_t rc = MouGetNumQueEl(&count, 0)) {
      REQUEST_LOG('E', rc, "OS ERROR");
      return;
    }
    if (count != 0) {
      s.mouseTaken.store(true);
      if (!postSource(s.mouse, uint32_t(generation))) return;
    }
    DosSleep(POLL_MS);
  }
}

void startThread(ThreadStart run, uintptr_t parameter, uint32_t stack) {
  uint32_t thread = 0;
  if (uint32_t rc = DosCreateThread(&thread, run, parameter, 0, stack)) REQUEST_FATAL(rc);
}

// A full-screen process watches its keyboard through the monitor "KBD$"; a refused
// registration leaves it without a keyboard source.
bool registerKeyboardMonitor(Source& source) {
  Sources& s = sources();
  if (DosMonOpen("KBD$", &source.monitor) != 0) return false;
  uint16_t before = 0;
  bool restore = DosGetPrty(PRIORITY_SCOPE_THREAD, &before, 0) == 0;
  DosSetPriority(PRIORITY_SCOPE_THREAD, PRIORITY_CLASS_TIME_CRITICAL, PRIORITY_TIME_CRITICAL_DELTA, 0);
  uint32_t rc = DosMonReg(source.monitor, s.keyboardIn, s.keyboardOut, 0, 0);
  if (restore) DosSetPriority(PRIORITY_SCOPE_THREAD, before >> 8, 0, 0);
  if (rc != 0) {  // 165: the monitor chain refuses another monitor
    DosMonClose(source.monitor);
    return false;
  }
  source.monitorOpen = true;
  return true;
}

// Timer 0 has run out or been stopped: the configured key goes into the keyboard stream,
// press and release. "T0" starts and stops the timer under the source mutex, so a wake
// whose event a new start has reset since is not acted on: the thread serves the new run.
void timerKeyThread(uintptr_t expiryEvent) {
  Sources& s = sources();
  for (;;) {
    uint32_t rc = DosWaitEventSem(HEV(expiryEvent), SEM_INDEFINITE_WAIT);
    lockSources();
    uint32_t posts = 0;
    bool live = rc == 0 && attachState().attached && DosQueryEventSem(HEV(expiryEvent), &posts) == 0;
    if (live && posts == 0) {
      unlockSources();
      continue;
    }
    s.keyThreadRuns = false;
    if (live) {
      DosSetPriority(PRIORITY_SCOPE_THREAD, PRIORITY_CLASS_TIME_CRITICAL, PRIORITY_TIME_CRITICAL_DELTA, 0);
      AttachState& state = attachState();
      MonitorPacket packet = {};
      packet.character = state.wakeChar;
      packet.scanCode = state.wakeScan;
      packet.status = KEY_PACKET_STATUS;
      DosMonWrite(s.keyboardOut, &packet, sizeof packet);
      packet.deviceFlags = KEY_RELEASE;
      DosMonWrite(s.keyboardOut, &packet, sizeof packet);
      if (s.keyboard.event != 0) DosPostEventSem(s.keyboard.event);
      // The repeating timer is stopped with the running bit, so a later "T0" starts afresh.
      timerReportedFired(0);
    }
    unlockSources();
    return;
  }
}

}  // namespace

bool textProcess() {
  uint32_t type = attachState().processType;
  return type == PROCESS_TYPE_FULL_SCREEN || type == PROCESS_TYPE_TEXT_WINDOW;
}

uint32_t sourceMutex() {
  Sources& s = sources();
  std::lock_guard<std::mutex> hold(s.made);
  if (s.mutex == 0)
    if (uint32_t rc = DosCreateMutexSem(nullptr, &s.mutex, 0, 0)) REQUEST_FATAL(rc);
  return s.mutex;
}

bool startKeyboardSource() {
  Sources& s = sources();
  Source& source = s.keyboard;
  if (source.started) return source.available;
  source.started = true;
  uint32_t type = attachState().processType;
  if (type == PROCESS_TYPE_FULL_SCREEN && !registerKeyboardMonitor(source)) return false;
  if (type != PROCESS_TYPE_FULL_SCREEN && type != PROCESS_TYPE_TEXT_WINDOW) return false;
  sourceEvent(source);
  startThread(inTrapFrameThread<keyboardWatcher>, s.generation.load(), 0);
  source.available = true;
  return true;
}

bool startMouseSource() {
  Sources& s = sources();
  Source& source = s.mouse;
  if (source.started) return source.available;
  source.started = true;
  uint32_t type = attachState().processType;
  if (type != PROCESS_TYPE_FULL_SCREEN && type != PROCESS_TYPE_TEXT_WINDOW) return false;
  sourceEvent(source);
  startThread(inTrapFrameThread<mouseWatcher>, s.generation.load(), 0);
  source.available = true;
  return true;
}

void keyboardSourceRefused() {
  Source& source = sources().keyboard;
  if (source.started) return;
  source.started = true;
  source.available = false;
}

bool keyboardSourceExists() { return sources().keyboard.available; }
bool mouseSourceExists() { return sources().mouse.available; }

uint32_t keyboardEvent() {
  lockSources();
  HEV event = sourceEvent(sources().keyboard);
  unlockSources();
  return event;
}

uint32_t mouseEvent() {
  lockSources();
  HEV event = sourceEvent(sources().mouse);
  unlockSources();
  return event;
}

SourceReadiness keyboardReadiness(uint32_t* error) {
  *error = 0;
  KeyRecord key = {};
  uint32_t rc = peekKey(&key);
  if (rc == KBD_DETACHED) return SOURCE_NOT_AVAILABLE;
  if (rc != 0) {
    *error = rc;
    return SOURCE_ERROR;
  }
  return (key.status & KEY_STATUS_CHARACTER) ? SOURCE_READY : SOURCE_NOT_READY;
}

SourceReadiness mouseReadiness() {
  if (sources().mouseTaken.exchange(false)) return SOURCE_READY;
  uint16_t count = 0;
  if (MouGetNumQueEl(&count, 0) != 0) return SOURCE_NOT_READY;
  return count != 0 ? SOURCE_READY : SOURCE_NOT_READY;
}

void startTimerKeyThread() {
  Sources& s = sources();
  if (s.keyThreadRuns) return;
  s.keyThreadRuns = true;
  startThread(inTrapFrameThread<timerKeyThread>, timerExpiryEvent(0), KEY_THREAD_STACK);
}

void closeWaitSources() {
  Sources& s = sources();
  bool held = DosRequestMutexSem(sourceMutex(), CLOSE_MUTEX_WAIT_MS) == 0;
  s.generation.fetch_add(1);
  s.mouseTaken.store(false);
  for (Source* source : {&s.keyboard, &s.mouse}) {
    if (source->monitorOpen) DosMonClose(source->monitor);
    source->monitorOpen = false;
    source->started = false;
    source->available = false;
  }
  if (held) DosReleaseMutexSem(s.mutex);
}
