// Child program of the sign-off tests: carries out each argument in turn and prints one
// line for each. Arguments:
//   srv,NAMES   SRVINIT32 with the ';'-separated names
//   in          the sign-on "IN" to "HUB     "
//   ej,NAME     the sign-off "EJ" naming NAME ("-" for blanks)
//   ejdata      "EJ" with two bytes of request data
//   ii          "II" "L" (a request that needs the process attached)
//   iit,NAME,WS "II" "T", then the entry of NAME on workstation WS as "iit NAME WS state S
//               process P" (or "iit NAME WS none")
//   ej-arm,V    the sign-off "EJ" (blanks) while another thread arms the one-shot timer
//               ("Z4" with 1) once the sign-off holds the dispatcher lock; with V not 0 the
//               timer was armed with V before. Then "ej-arm arming=HHHH" with that result.
//   fork-getreq  forks; the child calls GETREQ32 on the queues it was forked with, without
//               a sign-on of its own: "fork-getreq result=HHHH srv=HHHHHHHH", or "fork-getreq
//               none" when it has not returned within five seconds (it is then killed)
//   closerq     closes the process's own request queue
//   fillrq      writes empty elements (request word 7) into the process's own request queue
//               until it is full: the line's result is the write that failed
//   opens       "opens N": the opens of semaphores this process holds, counted in the
//               semaphore table
//   peekfail,C  GETREQ32 while every peek at the process's request queue fails with code C:
//               "peekfail result=HHHH srv=HHHHHHHH peeks=N", or "peekfail none peeks=N"
//               when it has not returned within five seconds
//   slowis,NAME,MS  the notice "IS" of NAME waits, its attach going on around it, until
//               the process's end has begun (at most ten seconds) and MS milliseconds more
//   hold        waits to be ended
// Line form: "STEP result=HHHH ret=HHHHHHHH srv=HHHHHHHH attached=N".
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/objects.h"
#include "host/process.h"
#include "orv/threads.h"
#include "portability/queues.h"
#include "portability/semaphores.h"
#include "runtime/attach.h"
#include "runtime/request_state.h"
#include "runtime/requests.h"
#include "tests/programs/fields.h"

namespace {

// A failure the queue layer gives every peek at the request queue, while not 0.
std::atomic<uint32_t> injectedPeekFailure{0};
std::atomic<uint32_t> failedPeeks{0};

// The name whose "IS" is held back, and for how long after the end began (0: none).
char slowNoticeName[8] = {};
std::atomic<uint32_t> slowNoticeMs{0};
std::atomic<bool> endBegun{false};

// First in the exit list, before the platform's clean-up.
void noteEndBegun(uint16_t) {
  endBegun = true;
  DosExitList(EXIT_LIST_DONE, noteEndBegun);
}

}  // namespace

// The runtime's writes come here first; the chosen "IS" on its way to the router waits.
extern "C" uint32_t DosWriteQueue(uint32_t handle, uint32_t request, uint32_t length,
                                  uint32_t address, uint32_t priority) {
  using Write = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
  static Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "DosWriteQueue"));
  if (uint32_t ms = slowNoticeMs.load(); ms != 0 && handle == attachState().routerQueue &&
                                         request == ROUTER_ONE_WAY && address != 0) {
    const CprbImage* block = reinterpret_cast<const CprbImage*>(uintptr_t(address));
    if (block->orvfunct == FUNCTION_IS && memcmp(block->orvresource_origin, slowNoticeName, 8) == 0) {
      for (int i = 0; i < 10000 && !endBegun; ++i) usleep(1000);
      usleep(ms * 1000);
    }
  }
  return next(handle, request, length, address, priority);
}

// The runtime's peeks come here first; all but the failing ones go on to the queue layer.
extern "C" uint32_t DosPeekQueue(uint32_t handle, RequestData* request, uint32_t* length,
                                 uint32_t* address, uint32_t* elementCode, uint32_t wait,
                                 uint8_t* priority, uint32_t eventSem) {
  using Peek = uint32_t (*)(uint32_t, RequestData*, uint32_t*, uint32_t*, uint32_t*, uint32_t,
                            uint8_t*, uint32_t);
  static Peek next = reinterpret_cast<Peek>(dlsym(RTLD_NEXT, "DosPeekQueue"));
  if (uint32_t code = injectedPeekFailure.load(); code != 0 && handle == attachState().requestQueue) {
    ++failedPeeks;
    usleep(1000);  // as a real call takes a little while
    return code;
  }
  return next(handle, request, length, address, elementCode, wait, priority, eventSem);
}

namespace {

CPRB hubBlock(const char* code) {
  CPRB block{};
  memcpy(block.orvserver, "HUB     ", 8);
  memset(block.orvresource_origin, ' ', 8);
  block.orvfunct = functionCode(code[0], code[1]);
  block.orvtimeout = 5;
  return block;
}

void print(const std::string& step, uint16_t result, const CPRB& block) {
  printf("%s result=%04X ret=%08X srv=%08X attached=%d\n", step.c_str(), result,
         block.orvretcode, block.orvservrc, attachState().attached ? 1 : 0);
  fflush(stdout);
}

void step(const std::vector<std::string>& f) {
  const std::string& what = f[0];
  if (what == "srv" && f.size() > 1) {
    ServerNames names{uint32_t(f[1].size() < 8 ? 8 : f[1].size() + 1), f[1].c_str()};
    CPRB none{};
    print(what, SRVINIT32(0, 0, 0, &names), none);
  } else if (what == "in") {
    CPRB block = hubBlock("IN");
    print(what, RMTREQ32(&block, nullptr), block);
  } else if (what == "ej" || what == "ejdata") {
    CPRB block = hubBlock("EJ");
    if (f.size() > 1 && f[1] != "-")
      memcpy(block.orvresource_origin, f[1].data(), std::min<size_t>(f[1].size(), 8));
    char data[2] = {1, 2};
    if (what == "ejdata") {
      block.orvqdata = data;
      block.orvqdatal = sizeof data;
    }
    print(what, RMTREQ32(&block, nullptr), block);
  } else if (what == "ii") {
    CPRB block = hubBlock("II");
    char parameter = 'L', reply[10] = {};
    block.orvqparm = &parameter;
    block.orvqparml = 1;
    block.orvrdata = reply;
    block.orvrdatal = sizeof reply;
    print(what, RMTREQ32(&block, nullptr), block);
  } else if (what == "iit" && f.size() > 2) {
    CPRB block = hubBlock("II");
    static uint8_t reply[2500];
    char parameter = 'T';
    uint16_t needed = 0;
    block.orvqparm = &parameter;
    block.orvqparml = 1;
    block.orvrparm = &needed;
    block.orvrparml = sizeof needed;
    block.orvrdata = reply;
    block.orvrdatal = sizeof reply;
    if (uint16_t rc = RMTREQ32(&block, nullptr)) return print(what, rc, block);
    std::string name = (f[1] + "        ").substr(0, 8), station = (f[2] + " ").substr(0, 2);
    for (uint32_t at = 0; at + 25 <= block.orvreplddlen; at += 25) {
      const uint8_t* e = reply + at;  // kind, target, name, workstation, platform, state, process
      if (memcmp(e + 9, name.data(), 8) != 0 || memcmp(e + 17, station.data(), 2) != 0) continue;
      uint32_t process = 0;
      memcpy(&process, e + 21, 4);
      printf("iit %s %s state %u process %u\n", f[1].c_str(), f[2].c_str(), e[20], process);
      return;
    }
    printf("iit %s %s none\n", f[1].c_str(), f[2].c_str());
  } else if (what == "ej-arm" && f.size() > 1) {
    auto arm = [](uint16_t value) {
      CPRB block = hubBlock("Z4");
      block.orvqparm = &value;
      block.orvqparml = sizeof value;
      return RMTAREQ32(&block, nullptr);
    };
    if (uint16_t before = uint16_t(atoi(f[1].c_str()))) arm(before);
    std::atomic<bool> signingOff{false};
    uint16_t arming = 0xFFFF;
    std::thread other([&] {
      while (!signingOff.load()) usleep(100);
      // The sign-off holds the lock through its pause, any other thread only for moments.
      uint32_t process = 0, thread = 0, count = 0, heldBy = 0;
      for (int i = 0, held = 0; i < 20000 && held < 200; ++i) {
        if (DosQueryMutexSem(attachState().replyIdMutex, &process, &thread, &count) != 0) count = 0;
        held = count != 0 && thread == heldBy ? held + 1 : 0;
        heldBy = count != 0 ? thread : 0;
        usleep(50);
      }
      arming = arm(1);
    });
    CPRB block = hubBlock("EJ");
    signingOff.store(true);
    print("ej", RMTREQ32(&block, nullptr), block);
    other.join();
    printf("ej-arm arming=%04X\n", arming);
  } else if (what == "fork-getreq") {
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      CPRB block{};
      uint16_t result = GETREQ32(&block, nullptr);
      printf("fork-getreq result=%04X srv=%08X\n", result, block.orvservrc);
      fflush(stdout);
      _exit(0);
    }
    int status = 0;
    for (int i = 0; i < 500 && child > 0 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (child > 0 && waitpid(child, &status, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      printf("fork-getreq none\n");
    }
  } else if (what == "closerq") {
    CPRB none{};
    print(what, uint16_t(DosCloseQueue(attachState().requestQueue)), none);
  } else if (what == "fillrq") {
    uint32_t rc = 0;
    for (int i = 0; i < 5000 && rc == 0; ++i) rc = DosWriteQueue(attachState().requestQueue, 7, 0, 0, 0);
    CPRB none{};
    print(what, uint16_t(rc), none);
  } else if (what == "opens") {
    HostHandle mapping = hostOpenObject(SEM_TABLE_NAME, HOST_OBJECT_MAPPING);
    uint64_t size = 0;
    const SemTable* table =
        static_cast<const SemTable*>(mapping ? hostMapView(mapping, &size, nullptr, false) : nullptr);
    long opens = -1;
    if (table != nullptr) {
      opens = 0;
      for (int32_t o = 1; o < table->header.openHighWater; ++o)
        if (table->opens[o].semaphore != 0 && table->opens[o].processId == int32_t(hostSelfPid()))
          opens += table->opens[o].openCount;
    }
    printf("opens %ld\n", opens);
    fflush(stdout);
  } else if (what == "peekfail" && f.size() > 1) {
    injectedPeekFailure = uint32_t(atoi(f[1].c_str()));
    failedPeeks = 0;
    std::atomic<bool> returned{false};
    CPRB block{};
    uint16_t result = 0;
    std::thread intake([&] {
      result = GETREQ32(&block, nullptr);
      returned = true;
    });
    for (int i = 0; i < 500 && !returned; ++i) usleep(10000);
    if (!returned) {
      printf("peekfail none peeks=%u\n", failedPeeks.load());
      fflush(stdout);
      _exit(0);
    }
    intake.join();
    injectedPeekFailure = 0;
    printf("peekfail result=%04X srv=%08X peeks=%u\n", result, block.orvservrc, failedPeeks.load());
    fflush(stdout);
  } else if (what == "slowis" && f.size() > 2) {
    memset(slowNoticeName, ' ', 8);
    memcpy(slowNoticeName, f[1].data(), std::min<size_t>(f[1].size(), 8));
    slowNoticeMs = uint32_t(atoi(f[2].c_str()));
    DosExitList(0x0100 | EXIT_LIST_ADD, noteEndBegun);
  } else if (what == "hold") {
    for (;;) pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) step(splitFields(argv[i]));
  return 0;
}
