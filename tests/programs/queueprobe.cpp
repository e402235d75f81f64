// Child for the cross-process queue tests and benchmarks. Prints the codes it got, one per
// line, and exits 0 when it ran (2 on bad usage, 3 when a step it needs failed).
//   queueprobe write NAME COUNT TAG   opens NAME, writes COUNT elements (request TAG*100000+i,
//                                     length i, address TAG), retrying while the queue is full
//   queueprobe post NAME REQUEST      opens NAME and writes one element
//   queueprobe try NAME               opens NAME; prints open, read, peek and create codes
//   queueprobe own NAME REPLY         creates NAME, reports on queue REPLY, then reads NAME
//                                     until killed
//   queueprobe echo IN OUT            creates IN, reports on OUT, then copies every element of
//                                     IN to OUT until request 0xFFFFFFFF
//   queueprobe die NAME STAGE         takes NAME's mutex, leaves a change half made
//                                     (locked, taken, linked, unlinking) and kills itself;
//                                     "written" opens NAME, appends element 777 whole,
//                                     releases the mutex and is killed before it sets the
//                                     queue's event, as a writer killed inside DosWriteQueue
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/objects.h"
#include "host/process.h"
#include "portability/queues.h"

namespace {

constexpr uint32_t STOP = 0xFFFFFFFF;

uint32_t number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

uint32_t openQueue(const char* name) {
  uint32_t owner = 0, handle = 0;
  uint32_t rc = DosOpenQueue(&owner, &handle, name);
  if (rc != 0) {
    std::printf("open %u\n", rc);
    std::exit(3);
  }
  return handle;
}

uint32_t readWaiting(uint32_t handle, RequestData* request) {
  uint32_t length = 0, address = 0;
  uint8_t priority = 0;
  return DosReadQueue(handle, request, &length, &address, 0, QUE_WAIT, &priority, 0);
}

int write(const char* name, uint32_t count, uint32_t tag) {
  uint32_t handle = openQueue(name);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t rc;
    // The owner reads while we write; a full queue only means it is behind.
    while ((rc = DosWriteQueue(handle, tag * 100000 + i, i, tag, 0)) == 334) sched_yield();
    if (rc != 0) {
      std::printf("write %u\n", rc);
      return 3;
    }
  }
  return 0;
}

int post(const char* name, uint32_t request) {
  uint32_t handle = openQueue(name);
  std::printf("%u\n", DosWriteQueue(handle, request, 0, 0, 0));
  return 0;
}

// Everything a process that is not the owner may try.
int tryAll(const char* name) {
  uint32_t owner = 0, handle = 0;
  std::printf("%u\n", DosOpenQueue(&owner, &handle, name));
  RequestData request = {};
  uint32_t length = 0, address = 0, code = 0;
  uint8_t priority = 0;
  std::printf("%u\n", DosReadQueue(handle, &request, &length, &address, 0, QUE_NOWAIT, &priority, 0));
  std::printf("%u\n", DosPeekQueue(handle, &request, &length, &address, &code, QUE_NOWAIT, &priority, 0));
  uint32_t created = 0;
  std::printf("%u\n", DosCreateQueue(&created, QUE_FIFO, name));
  return 0;
}

// Reports its own creation (request 1, address the create's code) on the reply queue.
uint32_t createAndReport(const char* name, const char* reply) {
  uint32_t handle = 0;
  uint32_t rc = DosCreateQueue(&handle, QUE_FIFO, name);
  uint32_t out = openQueue(reply);
  DosWriteQueue(out, 1, hostSelfPid(), rc, 0);
  if (rc != 0) std::exit(3);
  return handle;
}

int own(const char* name, const char* reply) {
  uint32_t handle = createAndReport(name, reply);
  RequestData request;
  for (;;) readWaiting(handle, &request);
}

int echo(const char* in, const char* out) {
  uint32_t handle = createAndReport(in, out);
  uint32_t target = openQueue(out);
  for (;;) {
    RequestData request;
    if (readWaiting(handle, &request) != 0) return 3;
    if (request.requestWord == STOP) return 0;
    DosWriteQueue(target, request.requestWord, 0, 0, 0);
  }
}

// What a writer or reader killed inside the queue mutex may leave behind.
int die(const char* name, const std::string& stage) {
  std::string base = name;
  for (char& c : base)
    if (c == '\\' || c == '/') c = '_';
  HostHandle mapping = hostOpenObject((base + "_FILEMAP").c_str(), HOST_OBJECT_MAPPING);
  HostHandle mutex = hostOpenObject((base + "_MUTEX").c_str(), HOST_OBJECT_MUTEX);
  uint64_t size = 0;
  auto* q = static_cast<QueueMapping*>(mapping ? hostMapView(mapping, &size, nullptr, false) : nullptr);
  if (!q || !mutex || hostWaitObject(mutex, -1) != 0) return 3;
  QueueHeader& h = q->header;
  if (stage == "written") {
    // Holds the queue as a writer does, its event among its objects.
    uint32_t owner = 0, handle = 0;
    if (DosOpenQueue(&owner, &handle, name) != 0) return 3;
    int16_t s = h.freeHead != -1 ? h.freeHead : h.nextNewSlot;
    if (s == h.freeHead) h.freeHead = q->slots[s].next;
    else ++h.nextNewSlot;
    q->slots[s] = {777, hostSelfPid(), 0, 0, 0, h.tail, -1};
    if (h.tail == -1) h.head = s;
    else q->slots[h.tail].next = s;
    h.tail = s;
    ++h.count;
    hostReleaseMutex(mutex);
    std::fflush(stdout);
    raise(SIGKILL);
    return 3;
  }
  if (stage == "taken" || stage == "linked") {
    // A new element at the tail: its slot taken and filled...
    int16_t s = h.freeHead != -1 ? h.freeHead : h.nextNewSlot;
    if (s == h.freeHead) h.freeHead = q->slots[s].next;
    else ++h.nextNewSlot;
    q->slots[s] = {777, hostSelfPid(), 0, 0, 0, h.tail, -1};
    // ...and published by the tail's link, but the tail and the count not yet updated.
    if (stage == "linked") q->slots[h.tail].next = s;
  } else if (stage == "unlinking") {
    // The head taken out of the list, its slot not yet freed nor the count lowered.
    h.head = q->slots[h.head].next;
  } else if (stage != "locked") {
    return 2;
  }
  std::fflush(stdout);
  raise(SIGKILL);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string op = argc > 1 ? argv[1] : "";
  if (op == "write" && argc == 5) return write(argv[2], number(argv[3]), number(argv[4]));
  if (op == "post" && argc == 4) return post(argv[2], number(argv[3]));
  if (op == "try" && argc == 3) return tryAll(argv[2]);
  if (op == "own" && argc == 4) return own(argv[2], argv[3]);
  if (op == "echo" && argc == 4) return echo(argv[2], argv[3]);
  if (op == "die" && argc == 4) return die(argv[2], argv[3]);
  return 2;
}
