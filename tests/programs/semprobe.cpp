// Child for the cross-process semaphore tests. Prints the codes it got, one per line, and
// exits 0 when it ran (2 on bad usage, 3 when a step it needs failed).
//   semprobe open KIND NAME|#HANDLE    opens a semaphore (event, mutex, muxwait) by name or
//                                      handle; prints the open code
//   semprobe post NAME|#HANDLE         opens an event and posts it; prints both codes
//   semprobe hold MUTEX READY          requests MUTEX, posts event READY, sleeps until killed
//   semprobe keep NAME READY           opens event NAME, posts READY, sleeps until killed
//   semprobe own NAME READY            creates event NAME, posts READY, sleeps until killed
//   semprobe muxwait MUX PREFIX N READY  opens events PREFIX0..N-1 and muxwait MUX, posts
//                                      READY, waits on MUX; prints the code and user value
//   semprobe churn NAME N              creates and closes event NAME N times (a create that
//                                      finds the name still open elsewhere is skipped)
//   semprobe busy-exit                 ends (code 0) while two threads keep calling on their
//                                      own mutex and event semaphores
//   semprobe die STAGE [NAME]          takes "ORVSEM_SHARED_MUTEX", leaves a change of the
//                                      table half made (locked, taken, unlinking, freeing)
//                                      and kills itself
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/errors.h"
#include "host/objects.h"
#include "host/process.h"
#include "portability/semaphores.h"

namespace {

uint32_t openByArgument(const char* kind, const char* argument, uint32_t* handle) {
  const char* name = nullptr;
  *handle = 0;
  if (argument[0] == '#') *handle = static_cast<uint32_t>(std::strtoul(argument + 1, nullptr, 0));
  else name = argument;
  if (!std::strcmp(kind, "mutex")) return DosOpenMutexSem(name, handle);
  if (!std::strcmp(kind, "muxwait")) return DosOpenMuxWaitSem(name, handle);
  return DosOpenEventSem(name, handle);
}

void need(uint32_t rc, const char* step) {
  if (rc == 0) return;
  std::printf("%s %u\n", step, rc);
  std::fflush(stdout);
  std::exit(3);
}

void postReady(const char* name) {
  HEV ready = 0;
  need(DosOpenEventSem(name, &ready), "ready");
  need(DosPostEventSem(ready), "ready-post");
}

[[noreturn]] void sleepUntilKilled() {
  for (;;) pause();
}

SemTable* mapTable() {
  HostHandle mapping = hostOpenObject(SEM_TABLE_NAME, HOST_OBJECT_MAPPING);
  uint64_t size = 0;
  void* view = mapping ? hostMapView(mapping, &size, nullptr, false) : nullptr;
  if (!view) {
    std::printf("table %u\n", hostGetLastError());
    std::exit(3);
  }
  return static_cast<SemTable*>(view);
}

// The record of this process's open of a semaphore.
int32_t ownOpenRecord(SemTable* t, uint32_t handle) {
  for (int32_t o = 1; o < t->header.openHighWater; ++o)
    if (uint32_t(t->opens[o].semaphore) == handle && t->opens[o].processId == hostSelfPid()) return o;
  return 0;
}

int die(const char* stage, const char* name) {
  SemTable* t = mapTable();
  uint32_t handle = 0;
  if (!std::strcmp(stage, "unlinking")) need(DosOpenEventSem(name, &handle), "open");
  if (!std::strcmp(stage, "freeing")) need(DosCreateEventSem(nullptr, &handle, 0, 0), "create");
  HostHandle mutex = hostOpenObject(SEM_TABLE_MUTEX_NAME, HOST_OBJECT_MUTEX);
  if (!mutex || hostWaitObject(mutex, -1) != 0) return 3;
  SemTableHeader& h = t->header;
  if (!std::strcmp(stage, "taken")) {
    // Both records taken from the high-water marks, neither filled yet.
    h.semHighWater++;
    h.openHighWater++;
  } else if (!std::strcmp(stage, "unlinking")) {
    // This process's record is out of the semaphore's chain but not yet freed.
    int32_t o = ownOpenRecord(t, handle);
    SemRecord& s = t->semaphores[semHandleIndex(handle)];
    SemOpenRecord& r = t->opens[o];
    if (r.previous > 0) t->opens[r.previous].next = r.next;
    else s.head = r.next;
    if (r.next > 0) t->opens[r.next].previous = r.previous;
    else s.tail = r.previous;
  } else if (!std::strcmp(stage, "freeing")) {
    // The last open record is free and chained; the semaphore record is not freed yet.
    int32_t o = ownOpenRecord(t, handle);
    t->opens[o].semaphore = 0;
    t->opens[o].next = -1;
    if (h.openFreeTail > 0) t->opens[h.openFreeTail].next = o;
    else h.openFreeHead = o;
    h.openFreeTail = o;
  } else if (std::strcmp(stage, "locked") != 0) {
    return 2;
  }
  std::fflush(stdout);
  kill(getpid(), SIGKILL);
  sleepUntilKilled();
}

int muxwait(const char* mux, const char* prefix, uint32_t count, const char* ready) {
  for (uint32_t i = 0; i < count; ++i) {
    HEV member = 0;
    need(DosOpenEventSem((std::string(prefix) + std::to_string(i)).c_str(), &member), "member");
  }
  HMUX handle = 0;
  need(DosOpenMuxWaitSem(mux, &handle), "open");
  postReady(ready);
  uint32_t user = 0;
  uint32_t rc = DosWaitMuxWaitSem(handle, -1, &user);
  std::printf("wait %u\nuser %u\n", rc, user);
  return 0;
}

// The process detaches at its end while the threads still run, as a dispatcher thread does.
int busyExit() {
  auto busy = [] {
    HMTX mutex = 0;
    HEV event = 0;
    DosCreateMutexSem(nullptr, &mutex, 0, 0);
    DosCreateEventSem(nullptr, &event, 0, 0);
    for (uint32_t count = 0;;) {
      DosRequestMutexSem(mutex, -1);
      DosPostEventSem(event);
      DosQueryEventSem(event, &count);
      DosResetEventSem(event, &count);
      DosReleaseMutexSem(mutex);
    }
  };
  std::thread(busy).detach();
  std::thread(busy).detach();
  usleep(20000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string command = argv[1];
  uint32_t handle = 0;
  if (command == "open" && argc == 4) {
    std::printf("open %u\n", openByArgument(argv[2], argv[3], &handle));
    return 0;
  }
  if (command == "post" && argc == 3) {
    std::printf("open %u\n", openByArgument("event", argv[2], &handle));
    std::printf("post %u\n", DosPostEventSem(handle));
    return 0;
  }
  if (command == "hold" && argc == 4) {
    need(DosOpenMutexSem(argv[2], &handle), "open");
    need(DosRequestMutexSem(handle, -1), "request");
    postReady(argv[3]);
    sleepUntilKilled();
  }
  if (command == "keep" && argc == 4) {
    need(DosOpenEventSem(argv[2], &handle), "open");
    postReady(argv[3]);
    sleepUntilKilled();
  }
  if (command == "own" && argc == 4) {
    need(DosCreateEventSem(argv[2], &handle, 0, 0), "create");
    postReady(argv[3]);
    sleepUntilKilled();
  }
  if (command == "muxwait" && argc == 6)
    return muxwait(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)), argv[5]);
  if (command == "churn" && argc == 4) {
    for (long i = std::strtol(argv[3], nullptr, 10); i > 0; --i) {
      uint32_t rc = DosCreateEventSem(argv[2], &handle, 0, 0);
      if (rc == 285) continue;
      need(rc, "create");
      need(DosCloseEventSem(handle), "close");
    }
    return 0;
  }
  if (command == "busy-exit" && argc == 2) return busyExit();
  if (command == "die" && argc >= 3) return die(argv[2], argc > 3 ? argv[3] : "");
  return 2;
}
