// Thread message queues (see msgqueue.h). Each queue is a named mapping holding a ring of
// messages, a robust lock and an event that the owner waits on.
#include "host/msgqueue.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/clock.h"
#include "host/errors.h"
#include "host/objects.h"
#include "host/process.h"
#include "host/sync.h"

namespace {

// Carries messages between processes through one shared mapping per queue, found by a name built
// from the window number. The creating process keeps its view in ownQueues and is the one that can
// read; posters open the mapping on first use and cache the view in targets. tableMutex guards
// both lists within the process, while the lock in the mapping guards the ring between processes.
// A post fills a slot, then sets the ready event; the reader checks the ring first and waits only
// when it is empty.
constexpr uint32_t QUEUE_MAGIC = 0x5147534D;  // "MSGQ"
constexpr int64_t LOCK_TIMEOUT_MS = 1000;
constexpr size_t CACHED_TARGETS = 16;

// Every process that opens the queue maps these same bytes, so all must agree on the layout. head
// is the slot of the oldest message and count the number waiting, both changed under lock; alive
// is atomic because it is read without it.
struct QueueFile {
  uint32_t magic;
  uint32_t owner;  // platform pid
  std::atomic<uint32_t> alive;
  uint32_t head;
  uint32_t count;
  uint32_t reserved;  // the owner's signal event (hostMessageQueueSignal), 0 none
  HostMutexWord lock;
  HostEventWord ready;
  HostMessage ring[HOST_MESSAGE_QUEUE_SIZE];
};

struct QueueView {
  HostWindow window;
  HostHandle mapping;
  QueueFile* file;
  uint64_t size;
};

std::mutex tableMutex;
std::vector<QueueView> ownQueues;  // made by this process
std::vector<QueueView> targets;    // opened for posting
uint32_t nextNumber = 0;

void queueName(HostWindow window, char* name, size_t size) {
  std::snprintf(name, size, "\\MSGQUEUE\\%08X", window);
}

// Leaves the entry in its list; the caller erases it.
void closeView(QueueView* view) {
  hostUnmapView(view->file, view->size);
  hostCloseHandle(view->mapping);
}

// The pointer goes into the vector, so it holds only until that list changes and only under
// tableMutex.
QueueView* findIn(std::vector<QueueView>& views, HostWindow window) {
  for (QueueView& view : views)
    if (view.window == window) return &view;
  return nullptr;
}

// tableMutex held. A target whose owner is gone is dropped.
QueueView* openTarget(HostWindow window) {
  if (QueueView* own = findIn(ownQueues, window)) return own;
  QueueView* view = findIn(targets, window);
  // The flag covers a queue that was destroyed, the pid check an owner that ended without
  // destroying it.
  if (view && (!view->file->alive.load() || !hostProcessAlive(static_cast<HostPid>(view->file->owner)))) {
    closeView(view);
    targets.erase(targets.begin() + (view - targets.data()));
    view = nullptr;
  }
  if (view) return view;
  char name[32];
  queueName(window, name, sizeof name);
  HostHandle mapping = hostOpenObject(name, HOST_OBJECT_MAPPING);
  if (mapping == HOST_NO_HANDLE) return nullptr;
  uint64_t size = 0;
  void* address = hostMapView(mapping, &size, nullptr, false);
  QueueFile* file = static_cast<QueueFile*>(address);
  // The mapping may be found before its creator has filled it in, or after the owner has cleared
  // alive; both count as no queue.
  if (!file || size < sizeof(QueueFile) || file->magic != QUEUE_MAGIC || !file->alive.load()) {
    if (file) hostUnmapView(file, size);
    hostCloseHandle(mapping);
    return nullptr;
  }
  // Drops the view opened longest ago, however recently it was used; a later post to that window
  // opens it again.
  if (targets.size() >= CACHED_TARGETS) {
    closeView(&targets.front());
    targets.erase(targets.begin());
  }
  targets.push_back({window, mapping, file, size});
  return &targets.back();
}

uint32_t lockQueue(QueueFile* file) {
  uint32_t rc = hostMutexLock(&file->lock, LOCK_TIMEOUT_MS);
  return rc == HOST_WAIT_ABANDONED ? 0 : rc;  // the ring is sound between whole posts
}

}  // namespace

uint32_t hostMessageQueueCreate(HostWindow* window) {
  if (!window) return HOST_ERROR_INVALID_PARAMETER;
  HostPid pid = hostSelfPid();
  if (pid == 0) return hostGetLastError();
  std::lock_guard<std::mutex> guard(tableMutex);
  // Runs from 1 to 65535 and then back to 1, so the low half is never 0 and no queue gets window
  // 0, which posting refuses.
  nextNumber = nextNumber % 0xFFFF + 1;
  // Pid 0x12 and number 3 give 0x00120003, with the name "\MSGQUEUE\00120003".
  HostWindow made = (static_cast<uint32_t>(pid) << 16) | nextNumber;
  char name[32];
  queueName(made, name, sizeof name);
  bool existed = false;
  HostHandle mapping = hostCreateMapping(name, sizeof(QueueFile), &existed);
  if (mapping == HOST_NO_HANDLE) return hostGetLastError();
  // A mapping of that name belongs to another queue, so it is left untouched. The number has moved
  // on, so the next call tries another name.
  if (existed) {
    hostCloseHandle(mapping);
    return HOST_ERROR_ALREADY_EXISTS;
  }
  uint64_t size = 0;
  QueueFile* file = static_cast<QueueFile*>(hostMapView(mapping, &size, nullptr, false));
  if (!file || size < sizeof(QueueFile)) {
    uint32_t rc = file ? HOST_ERROR_INVALID_PARAMETER : hostGetLastError();
    if (file) hostUnmapView(file, size);
    hostCloseHandle(mapping);
    return rc;
  }
  file->owner = pid;
  file->head = 0;
  file->count = 0;
  hostMutexInit(&file->lock);
  hostEventInit(&file->ready, false, false);
  // magic and alive come last: openTarget turns the queue away until both are set, so no poster
  // meets an unready lock or event.
  file->magic = QUEUE_MAGIC;
  file->alive.store(1);
  ownQueues.push_back({made, mapping, file, size});
  *window = made;
  return 0;
}

uint32_t hostMessageQueueDestroy(HostWindow window) {
  std::lock_guard<std::mutex> guard(tableMutex);
  QueueView* view = findIn(ownQueues, window);
  if (!view) return HOST_ERROR_INVALID_WINDOW_HANDLE;
  // Cleared before the unmap, so that processes with a cached view see it and drop the queue.
  view->file->alive.store(0);
  closeView(view);
  ownQueues.erase(ownQueues.begin() + (view - ownQueues.data()));
  return 0;
}

uint32_t hostPostMessage(HostWindow window, uint32_t message, uint64_t wParam, uint64_t lParam) {
  if (window == 0) return HOST_ERROR_INVALID_WINDOW_HANDLE;
  std::lock_guard<std::mutex> guard(tableMutex);
  QueueView* view = openTarget(window);
  if (!view) return HOST_ERROR_INVALID_WINDOW_HANDLE;
  QueueFile* file = view->file;
  if (uint32_t rc = lockQueue(file)) return rc;
  uint32_t rc = 0;
  if (file->count >= HOST_MESSAGE_QUEUE_SIZE) {
    rc = HOST_ERROR_NOT_ENOUGH_QUOTA;
  } else {
    // In a ring of 8, head 6 and count 3 would give slot 1. The slot is filled before count grows,
    // so a poster that dies in between adds no half-written message.
    file->ring[(file->head + file->count) % HOST_MESSAGE_QUEUE_SIZE] = {window, message, wParam, lParam};
    ++file->count;
  }
  hostMutexUnlock(&file->lock);
  // Set after the unlock, so the woken owner does not run into a lock this thread still holds.
  if (rc == 0) hostEventSet(&file->ready);
  if (uint32_t signal = rc == 0 ? __atomic_load_n(&file->reserved, __ATOMIC_ACQUIRE) : 0) hostSetEvent(signal);
  return rc;
}

uint32_t hostGetMessage(HostWindow window, HostMessage* message, int64_t timeoutMs) {
  if (!message) return HOST_ERROR_INVALID_PARAMETER;
  QueueFile* file = nullptr;
  {
    // Held only for the lookup; keeping it through the wait would block this process's other
    // threads from posting.
    std::lock_guard<std::mutex> guard(tableMutex);
    QueueView* view = findIn(ownQueues, window);
    if (!view) return HOST_ERROR_INVALID_WINDOW_HANDLE;
    file = view->file;
  }
  uint64_t start = hostMonotonicMs();
  int64_t scaled = hostScaledTimeout(timeoutMs);
  for (;;) {
    if (uint32_t rc = lockQueue(file)) return rc;
    bool got = file->count > 0;
    if (got) {
      *message = file->ring[file->head];
      file->head = (file->head + 1) % HOST_MESSAGE_QUEUE_SIZE;
      --file->count;
    }
    hostMutexUnlock(&file->lock);
    if (got) return 0;
    int64_t wait = -1;  // an unscaled time-out: the wait scales it itself
    if (scaled >= 0) {
      int64_t spent = static_cast<int64_t>(hostMonotonicMs() - start);
      // With a scaled time-out of 0 this holds at once, so the queue is checked once without
      // waiting.
      if (spent >= scaled) return HOST_WAIT_TIMEOUT;
      // Turns the time left back into unscaled units: for 1000 scaled to 2000 with 500 spent, 1000
      // - 500 * 1000 / 2000 leaves 750.
      wait = scaled == 0 ? 0 : (timeoutMs - spent * timeoutMs / scaled);
      if (wait < 1 && scaled > 0) wait = 1;
    }
    uint32_t rc = hostEventWait(&file->ready, wait);
    // A time-out is not returned here: the loop looks at the ring once more, so a message that
    // came at the last moment is still delivered.
    if (rc != 0 && rc != HOST_WAIT_TIMEOUT) return rc;
  }
}

// Later posts set this event as well as ready; an event of 0 ends that. Messages already in the
// ring do not set it.
uint32_t hostMessageQueueSignal(HostWindow window, uint32_t event) {
  std::lock_guard<std::mutex> guard(tableMutex);
  QueueView* view = findIn(ownQueues, window);
  if (!view) return HOST_ERROR_INVALID_WINDOW_HANDLE;
  __atomic_store_n(&view->file->reserved, event, __ATOMIC_RELEASE);
  return 0;
}

bool hostMessageQueueExists(HostWindow window) {
  if (window == 0) return false;
  std::lock_guard<std::mutex> guard(tableMutex);
  // A queue of another process stays cached after this check, ready for a post.
  return openTarget(window) != nullptr;
}
