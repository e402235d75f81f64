// Window message queues over host/msgqueue. Each thread that makes windows has one auto-
// reset signal event that every post to its windows also sets; WinGetMsg and the message
// wait of WinWaitMuxWaitSem wait on it and then take what came into the thread's list of
// held messages, which keeps arrival order for the filters of WinGetMsg.
// A sent message travels as a post whose second word carries the sender's reply queue and a
// sequence number; the owner runs the procedure and posts the result back.
#include "portability/winqueue.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "host/clock.h"
#include "host/errors.h"
#include "host/msgqueue.h"
#include "host/objects.h"
#include "portability/attach.h"
#include "portability/semaphores.h"

namespace {

constexpr int64_t SEND_CHECK_MS = 100;  // how often a waiting sender checks its target lives
constexpr int64_t WAIT_SLICE_MS = 10;   // a wait for all members looks for messages this often

struct ThreadMessages;

struct Window {
  uint32_t handle;
  WindowProcedure procedure;
  ThreadMessages* owner;
};

// Never freed: threads may end while the library's statics are destroyed.
struct WindowTable {
  std::mutex lock;
  std::vector<Window> windows;
  bool waitSet = false;
};

WindowTable& table() {
  static WindowTable* t = new WindowTable();
  return *t;
}

struct ThreadMessages {
  std::vector<uint32_t> windows;  // guarded by the table's lock
  HostHandle signal = HOST_NO_HANDLE;
  HostWindow replyQueue = 0;
  uint32_t sequence = 0;
  std::deque<HostMessage> held;
  ~ThreadMessages();
};

thread_local ThreadMessages threadMessages;

bool lookup(uint32_t window, Window* found) {
  WindowTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  for (const Window& w : t.windows)
    if (w.handle == window) {
      if (found) *found = w;
      return true;
    }
  return false;
}

bool ownedHere(uint32_t window) {
  Window w;
  return lookup(window, &w) && w.owner == &threadMessages;
}

bool isSent(const HostMessage& m) { return (m.lParam >> 32) != 0; }

// Takes every message that came for the calling thread's windows into its held list.
void pullMessages(ThreadMessages& t) {
  std::vector<uint32_t> windows;
  {
    std::lock_guard<std::mutex> hold(table().lock);
    windows = t.windows;
  }
  for (uint32_t w : windows) {
    HostMessage m;
    while (hostGetMessage(w, &m, 0) == 0) t.held.push_back(m);
  }
}

uint32_t callProcedure(uint32_t window, uint32_t message, uint32_t first, uint32_t second) {
  Window w;
  if (!lookup(window, &w) || !w.procedure) return 0;
  return w.procedure(window, message, first, second);
}

// Runs every sent message held, in order, and answers each sender.
void answerSent(ThreadMessages& t) {
  for (auto it = t.held.begin(); it != t.held.end();) {
    if (!isSent(*it)) {
      ++it;
      continue;
    }
    HostMessage m = *it;
    it = t.held.erase(it);
    uint32_t result = callProcedure(m.window, m.message, uint32_t(m.wParam), uint32_t(m.wParam >> 32));
    hostPostMessage(HostWindow(m.lParam >> 32), 0, result, m.lParam & 0xFFFFFFFF);
    it = t.held.begin();  // the procedure may have taken held messages itself
  }
}

uint32_t ensureSignal(ThreadMessages& t) {
  if (t.signal) return 0;
  t.signal = hostCreateEvent(nullptr, false, false, nullptr);
  return t.signal ? 0 : hostGetLastError();
}

// The wait of WinWaitMuxWaitSem: also ends when a message for one of the calling
// thread's windows is held. Threads without windows wait as usual.
uint32_t messageWait(const HostHandle* objects, uint32_t count, bool waitAll, int64_t timeoutMs, uint32_t* which,
                     bool* message) {
  ThreadMessages& t = threadMessages;
  bool hasWindows;
  {
    std::lock_guard<std::mutex> hold(table().lock);
    hasWindows = !t.windows.empty() && t.signal;
  }
  if (!hasWindows) return hostWaitObjects(objects, count, waitAll, timeoutMs, which);
  uint64_t start = hostMonotonicMs();
  int64_t scaled = hostScaledTimeout(timeoutMs);
  auto messageHeld = [&] {
    pullMessages(t);
    answerSent(t);
    return !t.held.empty();
  };
  for (;;) {
    if (messageHeld()) {
      *message = true;
      return 0;
    }
    int64_t left = -1;
    if (scaled >= 0) {
      int64_t spent = int64_t(hostMonotonicMs() - start);
      if (spent >= scaled && scaled > 0) return HOST_WAIT_TIMEOUT;
      left = scaled == 0 ? 0 : std::max<int64_t>(1, (scaled - spent) * timeoutMs / scaled);
    }
    uint32_t rc, index = 0;
    if (!waitAll && count < HOST_WAIT_MAX) {
      HostHandle all[HOST_WAIT_MAX];
      std::copy(objects, objects + count, all);
      all[count] = t.signal;
      rc = hostWaitObjects(all, count + 1, false, left, &index);
      if ((rc == 0) && index == count) continue;  // a message came: take it and look
    } else {
      // The host waits for all of the members, or for any of at most its limit, but not
      // also for a message: wait in slices and look for messages between them.
      int64_t slice = left < 0 ? WAIT_SLICE_MS : std::min<int64_t>(left, WAIT_SLICE_MS);
      rc = hostWaitObjects(objects, count, waitAll, slice, &index);
      if (rc == HOST_WAIT_TIMEOUT && (left < 0 || slice < left)) continue;
    }
    if (which) *which = index;
    return rc;
  }
}

ThreadMessages::~ThreadMessages() {
  if (portabilityProcessEnding()) return;  // the host layer may be gone already
  std::vector<uint32_t> mine;
  {
    WindowTable& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    mine = windows;
    windows.clear();
    t.windows.erase(std::remove_if(t.windows.begin(), t.windows.end(), [&](const Window& w) { return w.owner == this; }),
                    t.windows.end());
  }
  for (uint32_t w : mine) hostMessageQueueDestroy(w);
  if (replyQueue) hostMessageQueueDestroy(replyQueue);
  if (signal) hostCloseHandle(signal);
}

bool filterMatches(const HostMessage& m, uint32_t window, uint32_t first, uint32_t last) {
  if (window && m.window != window) return false;
  if (first == 0 && last == 0) return true;
  return m.message >= first && m.message <= last;
}

// The sender's side of a send to a window of another thread: post, then wait for the
// answer, answering messages sent to this thread's own windows meanwhile.
uint32_t sendAcross(uint32_t window, uint32_t message, uint32_t first, uint32_t second) {
  ThreadMessages& t = threadMessages;
  if (uint32_t rc = ensureSignal(t)) {
    hostSetLastError(rc);
    return 0;
  }
  if (!t.replyQueue) {
    if (uint32_t rc = hostMessageQueueCreate(&t.replyQueue)) {
      hostSetLastError(rc);
      return 0;
    }
    hostMessageQueueSignal(t.replyQueue, t.signal);
  }
  uint32_t sequence = ++t.sequence;
  if (sequence == 0) sequence = ++t.sequence;
  uint64_t words = uint64_t(first) | (uint64_t(second) << 32);
  if (uint32_t rc = hostPostMessage(window, message, words, (uint64_t(t.replyQueue) << 32) | sequence)) {
    hostSetLastError(rc);
    return 0;
  }
  for (;;) {
    HostMessage reply;
    while (hostGetMessage(t.replyQueue, &reply, 0) == 0)
      if (reply.lParam == sequence) return uint32_t(reply.wParam);  // older answers are dropped
    pullMessages(t);
    answerSent(t);
    if (!hostMessageQueueExists(window)) {
      hostSetLastError(HOST_ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    hostWaitObject(t.signal, SEND_CHECK_MS);
  }
}

}  // namespace

uint32_t winCreateWindow(WindowProcedure procedure, uint32_t* window) {
  if (!window) return HOST_ERROR_INVALID_PARAMETER;
  ThreadMessages& t = threadMessages;
  if (uint32_t rc = ensureSignal(t)) return rc;
  HostWindow made = 0;
  if (uint32_t rc = hostMessageQueueCreate(&made)) return rc;
  if (uint32_t rc = hostMessageQueueSignal(made, t.signal)) {
    hostMessageQueueDestroy(made);
    return rc;
  }
  WindowTable& w = table();
  {
    std::lock_guard<std::mutex> hold(w.lock);
    w.windows.push_back({made, procedure, &t});
    t.windows.push_back(made);
    if (!w.waitSet) semSetMessageWait(messageWait);
    w.waitSet = true;
  }
  *window = made;
  return 0;
}

uint32_t winDestroyWindow(uint32_t window) {
  WindowTable& w = table();
  {
    std::lock_guard<std::mutex> hold(w.lock);
    auto it = std::find_if(w.windows.begin(), w.windows.end(), [&](const Window& x) { return x.handle == window; });
    if (it == w.windows.end()) return HOST_ERROR_INVALID_WINDOW_HANDLE;
    std::vector<uint32_t>& owned = it->owner->windows;
    owned.erase(std::remove(owned.begin(), owned.end(), window), owned.end());
    w.windows.erase(it);
  }
  return hostMessageQueueDestroy(window);
}

uint32_t WinSendMsg(uint32_t window, uint32_t message, uint32_t first, uint32_t second) {
  if (ownedHere(window)) return callProcedure(window, message, first, second);
  return sendAcross(window, message, first, second);
}

uint32_t WinPostMsg(uint32_t window, uint32_t message, uint32_t first, uint32_t second) {
  uint32_t rc = hostPostMessage(window, message, first, second);
  if (rc) hostSetLastError(rc);
  return rc == 0;
}

uint32_t WinIsWindow(uint32_t, uint32_t window) {
  return window != 0 && (lookup(window, nullptr) || hostMessageQueueExists(window));
}

uint32_t WinGetMsg(uint32_t, QueueMessage* message, uint32_t window, uint32_t first, uint32_t last) {
  ThreadMessages& t = threadMessages;
  bool any;
  {
    std::lock_guard<std::mutex> hold(table().lock);
    any = !t.windows.empty();
  }
  if (!message || !any || (window && !ownedHere(window))) {
    hostSetLastError(message ? HOST_ERROR_INVALID_WINDOW_HANDLE : HOST_ERROR_INVALID_PARAMETER);
    return 0xFFFFFFFF;
  }
  critSecSafePoint();
  for (;;) {
    pullMessages(t);
    answerSent(t);
    auto it = std::find_if(t.held.begin(), t.held.end(),
                           [&](const HostMessage& m) { return filterMatches(m, window, first, last); });
    if (it != t.held.end()) {
      *message = {it->window, it->message, uint32_t(it->wParam), uint32_t(it->lParam),
                  uint32_t(hostMonotonicMs()), 0, 0};
      t.held.erase(it);
      return message->message == WINDOW_MESSAGE_QUIT ? 0 : 1;
    }
    hostWaitObject(t.signal, -1);
  }
}

// No keyboard messages reach these queues, so there is nothing to translate.
uint32_t WinDispatchMsg(uint32_t, const QueueMessage* message) {
  if (!message) return 0;
  return callProcedure(message->window, message->message, message->firstParameter, message->secondParameter);
}

uint32_t WinGetLastError(uint32_t) { return hostGetLastError(); }

uint32_t WinInitialize(uint32_t) { return 1; }
uint32_t WinTerminate(uint32_t) { return 1; }
uint32_t WinCreateMsgQueue(uint32_t, int32_t) { return 1; }
uint32_t WinDestroyMsgQueue(uint32_t) { return 1; }
uint32_t WinCancelShutdown(uint32_t, uint32_t) { return 1; }
uint32_t WinQueryCpList(uint32_t, uint32_t, uint32_t*) { return 0; }
